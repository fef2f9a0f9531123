"""Counting the instructions of a benchmark's loops with valgrind's callgrind.

The benchmark runs itself again under callgrind with ``--inside`` and its arguments. There it
prints ``LOOP <label fields, tab-separated>`` before each loop and runs the loop through
``exec``; callgrind counts only inside ``exec`` and dumps its count after each one.
"""

import contextlib
import glob
import os
import pathlib
import re
import subprocess
import sys
import tempfile


def count_loops(script, arguments):
    """[(label fields, instructions)] for each loop ``script --inside *arguments`` ran, in order."""
    with profiled_loops(script, arguments) as loops:
        return [(labels, total(part)) for labels, part in loops]


@contextlib.contextmanager
def profiled_loops(script, arguments):
    """[(label fields, the path of the loop's profile part)] for each loop, as ``count_loops``
    runs them; the parts are removed when the ``with`` block ends."""
    with tempfile.TemporaryDirectory() as out_dir:
        command = [
            "valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=builtin_exec",
            "--dump-after=builtin_exec", f"--callgrind-out-file={out_dir}/callgrind.out",
            sys.executable, script, "--inside", *arguments,
        ]  # fmt: skip
        env = {**os.environ, "PYTHONHASHSEED": "0"}
        result = subprocess.run(command, capture_output=True, text=True, env=env, check=True)
        labels = [line[5:].split("\t") for line in result.stdout.splitlines() if line.startswith("LOOP ")]
        parts = sorted(glob.glob(f"{out_dir}/callgrind.out.*"), key=lambda part: int(part.rsplit(".", 1)[1]))
        # The last parts are the loops: imports exec too.
        yield list(zip(labels, parts[len(parts) - len(labels) :], strict=True))


def total(part):
    """The instructions a profile part counted."""
    text = pathlib.Path(part).read_text(errors="replace")
    match = re.search(r"^(?:summary|totals): (\d+)", text, re.MULTILINE)
    return int(match.group(1)) if match else 0


def inclusive_from_python(part, function):
    """{name: instructions} of the calls that Python code made (not another call of this kind,
    deeper in the stack) to the functions whose names ``function`` (a compiled pattern)
    matches, keyed by its first group: what each cost with what it called, from a profile
    part. The part's call counts are no use here: callgrind counts calls while it is not
    counting instructions too."""
    names = {}
    caller = callee = ""
    after_calls = False
    found = {}
    with open(part, errors="replace") as file:
        for line in file:
            if line.startswith(("fn=", "cfn=")):
                key, _, rest = line.rstrip("\n").partition("=")
                number, _, name = rest.partition(" ")
                if name:
                    names[number] = name
                if key == "fn":
                    caller = names.get(number, number)
                else:
                    callee = names.get(number, number)
            elif line.startswith("calls="):
                after_calls = True
            elif after_calls:  # the call's cost: a position, then the instructions
                after_calls = False
                match = function.search(callee)
                # Recursion shows in the caller's name ('2): a call from inside another such call.
                if match and "'" not in caller:
                    found[match.group(1)] = found.get(match.group(1), 0) + int(line.split()[-1])
    return found
