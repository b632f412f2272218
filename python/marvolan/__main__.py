"""python -m marvolan: the JSON report `marvolan -j` writes, on standard output.

    python -m marvolan a.tif b.png           # the images named
    python -m marvolan -l list.txt c.jpg     # the list's images first, then c.jpg
    find . -name '*.tif' | python -m marvolan -l -
    python -m marvolan --pretty a.tif        # the same, indented for reading

A list holds one path a line (UTF-8, a byte-order mark and CR LF line ends
allowed, blank lines skipped); relative paths are taken from the working
folder, as the program takes them. The bytes are the program's, entry for
entry; --pretty indents them. The exit codes are the program's where the
same thing happens: 3 for a list that cannot be read or names no image, 4
for a path that is not UTF-8 or holds a control character or a quote
(checked before anything is written), 6 when the report cannot be written.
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
    if not args.list and not args.paths:
        parser.print_usage(sys.stderr)
        return 2
    try:
        paths = (_listed(args.list) if args.list else []) + args.paths
    except OSError as e:
        print("marvolan: cannot read the image list: %s" % e, file=sys.stderr)
        return 3
    if not paths:
        print("marvolan: the image list names no image", file=sys.stderr)
        return 3
    for path in paths:
        raw = os.fsencode(path)
        try:
            raw.decode("utf-8")
        except UnicodeDecodeError:
            print("marvolan: a path is not valid UTF-8: %r" % (path,), file=sys.stderr)
            return 4
        if any(b < 0x20 for b in raw) or b'"' in raw or b"'" in raw:
            print("marvolan: a path holds a control character or a quote: %r" % (path,), file=sys.stderr)
            return 4
    try:
        library = Library()
        report = (b'{"marvolan":"' + library.version().encode() + b'","images":[\n' +
                  b",\n".join(library.json_entry(p) for p in paths) + b"\n]}\n")
    except MarvolanError as e:
        print("marvolan: %s" % e, file=sys.stderr)
        return 1
    if args.pretty:
        report = (json.dumps(json.loads(report), indent=2, ensure_ascii=False) + "\n").encode()
    try:
        sys.stdout.buffer.write(report)
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        # The reader stopped reading: nothing to say to it; no second complaint at exit either.
        sys.stdout = None
        return 0
    except OSError as e:
        print("marvolan: the report could not be written: %s" % e, file=sys.stderr)
        return 6
    return 0


if __name__ == "__main__":
    sys.exit(main())
