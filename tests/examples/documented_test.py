"""The examples of the README and the man pages, run as they are shown, so that none can drift
from what the programs do: each transcript ("$ command" and the lines it prints) and each shown
output is produced again in a scratch folder holding the example record and small fixtures, with
the programs of this build found by their names, and compared line by line ("..." stands for
lines left out). Fences that show no example (usages, make commands that build or run whole
databases) are not run.

usage: documented_test.py SOURCE LEADSCAN LEADEXPORT TRENDSTRIP builtin|system
"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE = sys.argv[1]
PROGRAMS = dict(zip(("leadscan", "leadexport", "trendstrip"), sys.argv[2:5]))
BUILTINREADER = sys.argv[5] == "builtin"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def fences(path):
    """The fenced blocks of a Markdown file: (info string, lines)."""
    blocks, block, info = [], None, ""
    with open(path, encoding="utf-8") as text:
        for line in text:
            stripped = line.strip()
            if stripped.startswith("```"):
                if block is None:
                    block, info = [], stripped[3:]
                else:
                    blocks.append((info, block))
                    block = None
                continue
            if block is not None:
                block.append(line.rstrip("\n"))
    # Blocks inside a list are indented with it.
    return [(info, [l[min(len(x) - len(x.lstrip()) for x in b if x.strip()):] for l in b]) for info, b in blocks if b]


def manexample(path):
    """The lines of a man page's EXAMPLE section, roff escapes undone."""
    with open(path, encoding="utf-8") as text:
        page = text.read()
    section = page.split(".SH EXAMPLE\n", 1)[1].split("\n.SH ", 1)[0]
    lines = [l for l in section.splitlines() if l not in (".nf", ".fi")]
    return [l.replace("\\-", "-").replace("\\&", "") for l in lines]


def transcript(lines):
    """The commands of a transcript and the lines shown after each."""
    steps = []
    for line in lines:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    return steps


BIN = []  # the folder where the programs are found by their names


def run(command, folder):
    return subprocess.run(
        ["bash", "-o", "pipefail", "-c", command],
        cwd=folder,
        capture_output=True,
        text=True,
        env=dict(os.environ, PATH=BIN[0] + ":" + os.environ["PATH"]),
    )


def same(shown, printed, what):
    """The lines shown are the lines printed (trailing blanks aside; "..." ends what is shown)."""
    got = [l.rstrip() for l in printed.splitlines()]
    want = [l.rstrip() for l in shown]
    if "..." in want:
        cut = want.index("...")
        got, want = got[:cut], want[:cut]
    check(got == want, f"{what}: shows {want}, prints {got}")


def replay(steps, folder, what):
    for command, shown in steps:
        done = run(command, folder)
        check(done.returncode == 0, f"{what}: {command}: status {done.returncode}: {done.stderr}")
        same(shown, done.stdout, f"{what}: {command}")


def scratch():
    folder = tempfile.mkdtemp(prefix="documented-")
    os.chmod(folder, 0o755)
    shutil.copytree(os.path.join(SOURCE, "examples"), os.path.join(folder, "examples"))
    os.mkdir(os.path.join(folder, "bin"))
    BIN.append(os.path.join(folder, "bin"))
    for name, path in PROGRAMS.items():
        os.symlink(os.path.abspath(path), os.path.join(folder, "bin", name))
    with open(os.path.join(folder, "examples", "example-ecg.txt"), "rb") as text:
        with gzip.open(os.path.join(folder, "ecg.txt.gz"), "wb") as packed:
            packed.write(text.read())
    return folder


def write(folder, name, data):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data.encode() if isinstance(data, str) else data)
    return path


def block(blocks, first):
    """The block whose first line is first."""
    found = [lines for _, lines in blocks if lines and lines[0].strip() == first]
    check(len(found) == 1, f"README: one block starting {first!r}, found {len(found)}")
    return found[0] if found else []


def main():
    folder = scratch()
    try:
        # The man pages' examples, each a transcript on the example record.
        for page in ("leadscan/leadscan.1", "leadexport/leadexport.1", "trendstrip/trendstrip.1"):
            steps = transcript(manexample(os.path.join(SOURCE, page)))
            check(len(steps) >= 2, f"{page}: an example of at least two commands")
            replay(steps, folder, page)

        blocks = fences(os.path.join(SOURCE, "README.md"))
        # The first analysis: a transcript.
        consoles = [lines for info, lines in blocks if info == "console"]
        check(len(consoles) >= 1, "README: the first analysis is a console transcript")
        for lines in consoles:
            replay(transcript(lines), folder, "README")

        # leadscan's report and channel information file, shown for a record 100 of three signals
        # (the second unclassified) starting at 08:26:04 on 26/10/1994.
        write(
            folder,
            "100.hea",
            "100 3 250 1000 8:26:04 26/10/1994\n100.dat 16 200 16 0 0 0 0 ECG lead I\n"
            "100.dat 16 200 16 0 0 0 0 RESP\n100.dat 16 200 16 0 0 0 0 ABP\n",
        )
        write(folder, "100.dat", bytes(3 * 2 * 1000))
        done = run("leadscan 100 out-", folder)
        check(done.returncode == 0, f"README: leadscan 100 out-: {done.stderr}")
        same(block(blocks, "Record 100"), done.stdout, "README: leadscan's report")
        with open(os.path.join(folder, "out-channelsinform.txt")) as channels:
            same(block(blocks, "samplingfreq 250"), channels.read(), "README: the channel file")

        # leadexport --describe on the example's ECG.
        done = run("leadexport --describe examples/example 0", folder)
        check(done.returncode == 0, f"README: leadexport --describe: {done.stderr}")
        same(block(blocks, "description ECG"), done.stdout, "README: leadexport --describe")

        # The built-in reader's messages, each from a record that gives it (a real WFDB library
        # words them its own way).
        if BUILTINREADER:
            write(folder, "time/100.hea", "100 1 250 1000 25:00:00\n100.dat 16 200 16 0 0 0 0 ECG\n")
            header = "100 1 250 1000\n100.dat 16 200 16 0 0 0 0 ECG\n"
            write(folder, "big/100.hea", header + "#" * (16 * 2**20 - len(header)) + "\n")
            write(folder, "closed/100.hea", header)
            os.chmod(os.path.join(folder, "closed", "100.hea"), 0)
            write(folder, "zero.hea", "zero 0 250\n")
            write(folder, "1003.hea", "1003 1 250 1000\n1003.dat 16 200 16 0 0 0 0 ECG\n")
            cases = {
                "init: can't open header for record 100x": ".:100x",
                "init: can't open header for record 100: 100.hea: Permission denied": "closed:100",
                "init: header of record 100: line 1: bad base time '25:00:00'": "time:100",
                "init: can't open header for record 100: 100.hea: header is larger than 16 MiB":
                    "big:100",
                "init: record zero defines no signals": ".:zero",
                "isigopen: none of the signals for record 1003 is readable": ".:1003",
            }
            shown = block(blocks, "init: can't open header for record 100x")
            check(sorted(shown) == sorted(cases), f"README: the reader's messages are {shown}")
            for message in shown:
                where, record = cases.get(message, ".:?").split(":")
                if where == "closed" and os.geteuid() == 0:
                    continue  # root reads a header of mode 0
                done = run(f"leadscan {record} out-", os.path.join(folder, where))
                check(done.returncode == 2, f"README: {message}: status {done.returncode}")
                check(done.stderr == message + "\n", f"README: {message}: printed {done.stderr!r}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
