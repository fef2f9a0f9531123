"""The README's usage example runs as written."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_readme_usage_example_runs(keys):
    text = README.read_text()
    (example,) = re.findall(r"## Usage\n\n```python\n(.*?)```", text, re.S)
    exec(compile(example, str(README), "exec"), {"__name__": "readme_example"})


def test_the_demo_runs_the_whole_cycle():
    import subprocess
    import sys

    demo = README.parent / "examples" / "demo.py"
    result = subprocess.run([sys.executable, str(demo)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "request on mail after the access token ran out: 200 OK" in result.stdout
    assert "request on mail after logout: 401 UNAUTHORIZED" in result.stdout
    assert "'login': False" in result.stdout
