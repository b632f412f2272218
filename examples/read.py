#!/usr/bin/env python3
"""Reads images in process with the marvolan Python package and writes for
each the report entry marvolan.exe would write for it.

    examples/read.py IMAGE...

The package is python/ in this repository (`pip install ./python`); run from
the source tree, this script takes it from there. It finds libmarvolan as the
package says: MARVOLAN_LIBRARY, else where the system finds libraries.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import marvolan  # noqa: E402


def main(paths):
    out = sys.stdout.buffer
    for path in paths:
        out.write(marvolan.report_entry(path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
