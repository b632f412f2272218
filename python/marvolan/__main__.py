"""python -m marvolan: the JSON report `marvolan -j` writes, on standard output.

    python -m marvolan a.tif b.png           # the images named
    python -m marvolan -l list.txt c.jpg     # the list's images first, then c.jpg
    find . -name '*.tif' | python -m marvolan -l -
    python -m marvolan --pretty a.tif        # the same, indented for reading

A list holds one path a line (UTF-8, a byte-order mark and CR LF line ends
allowed, blank lines skipped); relative paths are taken from the working
folder, as the program takes them. The bytes are the program's, entry for
entry; --pretty indents them.
"""
import argparse
import json
import os
import sys

from . import Library, MarvolanError


def _listed(name: str) -> list:
    raw = sys.stdin.buffer.read() if name == "-" else open(name, "rb").read()
    if raw.startswith(b"\xef\xbb\xbf"):
        raw = raw[3:]
    lines = [line[:-1] if line.endswith(b"\r") else line for line in raw.split(b"\n")]
    return [os.fsdecode(line) for line in lines if line]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m marvolan",
                                     description="The JSON report of marvolan -j for the images named.")
    parser.add_argument("paths", nargs="*", help="image files")
    parser.add_argument("-l", dest="list", metavar="LIST", help="a file naming one image a line (- for standard input)")
    parser.add_argument("--pretty", action="store_true", help="indent the JSON for reading")
    args = parser.parse_args(argv)
    try:
        paths = (_listed(args.list) if args.list else []) + args.paths
    except OSError as e:
        print("marvolan: cannot read the image list: %s" % e, file=sys.stderr)
        return 3
    if not paths:
        parser.print_usage(sys.stderr)
        return 2
    try:
        library = Library()
        report = (b'{"marvolan":"' + library.version().encode() + b'","images":[\n' +
                  b",\n".join(library.json_entry(p) for p in paths) + b"\n]}\n")
    except MarvolanError as e:
        print("marvolan: %s" % e, file=sys.stderr)
        return 1
    if args.pretty:
        report = (json.dumps(json.loads(report), indent=2, ensure_ascii=False) + "\n").encode()
    sys.stdout.buffer.write(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
