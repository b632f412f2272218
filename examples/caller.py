#!/usr/bin/env python3
"""A caller of Marvolan: runs it on some images with a report of its own, then
reads the report back into one record per image.

    examples/caller.py PROGRAM [WORD...] -- IMAGE...

PROGRAM and its words are how to start the program (for example
`marvolan.exe`, or `scripts/wine-run marvolan.exe` on Linux). The report goes
to `marvolan-report.txt` in the working folder, named relative to it, so the
same name serves the program and this script. Prints one tab-separated line
per image: path, tie point, pixel scale, width, height and error, or the path
and `missing`.
"""
import subprocess
import sys

LABELS = ["Model Tie Point", "Pixel Scale", "Image Width", "Image Height"]
REPORT = "marvolan-report.txt"


def parse_report(data: bytes):
    """The report's entries, in order: (path, None) for a file that was not
    found, else (path, [tie point, pixel scale, width, height], error)."""
    lines = data.decode("cp1253").split("\r\n")
    if lines and lines[-1] == "":
        lines.pop()  # the last line's CR LF
    entries, at = [], 0
    while at < len(lines):
        path = lines[at]
        if at + 1 < len(lines) and lines[at + 1] == "? File not found":
            # A missing file's entry is two lines, with no empty line after it.
            entries.append((path, None, ""))
            at += 2
            continue
        values = []
        for k, label in enumerate(LABELS):
            line = lines[at + 1 + k]
            # Labels are padded to 30 characters: values start in column 33.
            assert line[:32] == label.ljust(30) + ": ", line
            values.append(line[32:])
        at += 1 + len(LABELS)
        error = ""
        if lines[at].startswith("Error" + " " * 25 + ": "):
            error = lines[at][32:]
            at += 1
        assert lines[at] == "", lines[at]  # every other entry ends with an empty line
        entries.append((path, values, error))
        at += 1
    return entries


def main(argv):
    split = argv.index("--")
    program, images = argv[:split], argv[split + 1:]
    run = subprocess.run(program + ["-o", REPORT, "-b"] + images[:1] if len(images) == 1
                         else program + ["-o", REPORT, "-a"] + images,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if run.returncode != 0:
        # No new report: whatever the name held before is still there.
        sys.stderr.write(run.stderr.decode("utf-8", "replace"))
        return run.returncode
    with open(REPORT, "rb") as report:
        for path, values, error in parse_report(report.read()):
            print("\t".join([path, "missing"] if values is None else [path] + values + [error]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
