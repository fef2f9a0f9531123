"""Counting the instructions of a benchmark's loops with valgrind's callgrind.

The benchmark runs itself again under callgrind with ``--inside`` and its arguments. There it
prints ``LOOP <label fields, tab-separated>`` before each loop and runs the loop through
``exec``; callgrind counts only inside ``exec`` and dumps its count after each one.
"""

import glob
import os
import pathlib
import re
import subprocess
import sys
import tempfile


def count_loops(script, arguments):
    """[(label fields, instructions)] for each loop ``script --inside *arguments`` ran, in order."""
    with tempfile.TemporaryDirectory() as out_dir:
        command = [
            "valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=builtin_exec",
            "--dump-after=builtin_exec", f"--callgrind-out-file={out_dir}/callgrind.out",
            sys.executable, script, "--inside", *arguments,
        ]  # fmt: skip
        env = {**os.environ, "PYTHONHASHSEED": "0"}
        result = subprocess.run(command, capture_output=True, text=True, env=env, check=True)
        labels = [line[5:].split("\t") for line in result.stdout.splitlines() if line.startswith("LOOP ")]
        counts = _totals(out_dir)[-len(labels) :]  # the last dumps are the loops: imports exec too
    return list(zip(labels, counts, strict=True))


def _totals(out_dir):
    parts = sorted(glob.glob(f"{out_dir}/callgrind.out.*"), key=lambda part: int(part.rsplit(".", 1)[1]))
    counts = []
    for part in parts:
        text = pathlib.Path(part).read_text(errors="replace")
        match = re.search(r"^(?:summary|totals): (\d+)", text, re.MULTILINE)
        counts.append(int(match.group(1)) if match else 0)
    return counts
