#!/usr/bin/env python3
"""A caller of Marvolan: runs it on some images with a report of its own, then
reads the report back into one record per image.

    examples/caller.py [--json] PROGRAM [WORD...] -- IMAGE...

PROGRAM and its words are how to start the program (for example
`marvolan.exe`, or `scripts/wine-run marvolan.exe` on Linux). Each call has a
report of its own, in a fresh folder made inside the working folder and
named relative to it (so the same name serves the program and this script,
under Wine too), which goes once the report is read: callers side by side in
one folder never meet. Prints one tab-separated line per image: the path as
given here, tie point, pixel scale, width, height and error, or the path and
`missing`. The report is Windows-1253, where a character the code page lacks
is "?": the caller's own path list names each entry, in order.

With --json it asks for the full report (-j) instead, UTF-8 JSON, and prints
per image the path, why it could not be read, where its transform came from,
the six coefficients and the CRS codes; numbers as float.hex() writes them,
so that two callers can be held to the very same doubles.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

LABELS = ["Model Tie Point", "Pixel Scale", "Image Width", "Image Height"]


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


def placement_line(image, entry):
    """One image's placement, as --json prints it."""
    transform = entry["transform"]
    coefficients = " ".join(float(v).hex() for v in transform["coefficients"]) if transform else "-"
    crs = " ".join(str(entry["crs"][k]) for k in ("projected", "geographic", "vertical"))
    return "\t".join([image, entry["errorCode"], transform["source"] if transform else "none", coefficients, crs])


def main(argv):
    full = bool(argv) and argv[0] == "--json"
    if full:
        argv = argv[1:]
    split = argv.index("--")
    program, images = argv[:split], argv[split + 1:]
    folder = tempfile.mkdtemp(prefix="marvolan-call-", dir=".")
    try:
        report = os.path.join(os.path.basename(folder), "report.json" if full else "report.txt")
        mode = ["-b"] if len(images) == 1 else ["-a"]
        run = subprocess.run(program + (["-j"] if full else []) + ["-o", report] + mode + images,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if run.returncode != 0:
            # No new report; the message says why.
            sys.stderr.write(run.stderr.decode("utf-8", "replace"))
            return run.returncode
        with open(report, "rb") as f:
            data = f.read()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if full:
        for image, entry in zip(images, json.loads(data.decode("utf-8"))["images"]):
            print(placement_line(image, entry))
        return 0
    entries = parse_report(data)
    # One entry per image, in order: each is named by the caller's own path.
    for image, (_, values, error) in zip(images, entries):
        print("\t".join([image, "missing"] if values is None else [image] + values + [error]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
