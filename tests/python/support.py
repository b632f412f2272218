"""What the Python tests share: the package from this repository, loaded
with the library under test, a builder of GeoTIFFs, and a comparison to the
last bit.

The tests take the library from MARVOLAN_LIBRARY and the program from
MARVOLAN_PROGRAM, as ctest gives them (tests/native.cmake); by hand:

    MARVOLAN_LIBRARY=build/check/libmarvolan.so.2 MARVOLAN_PROGRAM=build/check/marvolan \\
        python3 -m unittest -v tests/python/test_image.py          # or test_image.Exactness.test_nan
"""
import dataclasses
import os
import struct
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, "tests", "data")
LIBRARY = os.environ.get("MARVOLAN_LIBRARY", "")
PROGRAM = os.environ.get("MARVOLAN_PROGRAM", "")
if not LIBRARY:
    raise unittest.SkipTest("MARVOLAN_LIBRARY names no library to test")
sys.path.insert(0, os.path.join(ROOT, "python"))
import marvolan  # noqa: E402


def not_installed(what: str):
    """A test that needs what is not here is skipped, with that reason; where
    every part must be there (scripts/test sets MARVOLAN_NEED_ALL=1, after it
    has installed them), it fails instead, so nothing is left untested unseen."""
    reason = "not installed: %s (scripts/install-deps installs it)" % what
    if os.environ.get("MARVOLAN_NEED_ALL") == "1":
        raise AssertionError(reason)
    raise unittest.SkipTest(reason)


def contents(path) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def identical(a, b, where="") -> str:
    """Where a and b differ, "" where they are the same to the last bit:
    types, each double's bits (so -0.0 is not 0.0, and NaN is NaN), the
    order of each dict's keys."""
    if type(a) is not type(b):
        return "%s: %r (%s) and %r (%s)" % (where, a, type(a).__name__, b, type(b).__name__)
    if isinstance(a, float):
        return "" if struct.pack("<d", a) == struct.pack("<d", b) else "%s: %r and %r" % (where, a, b)
    if dataclasses.is_dataclass(a):
        pairs = [(f.name, getattr(a, f.name), getattr(b, f.name)) for f in dataclasses.fields(a)]
    elif isinstance(a, dict):
        if list(a) != list(b):
            return "%s: keys %s and %s" % (where, list(a), list(b))
        pairs = [(repr(k), a[k], b[k]) for k in a]
    elif isinstance(a, tuple):
        if len(a) != len(b):
            return "%s: %d and %d items" % (where, len(a), len(b))
        pairs = [(str(i), x, y) for i, (x, y) in enumerate(zip(a, b))]
    else:
        return "" if a == b else "%s: %r and %r" % (where, a, b)
    for name, x, y in pairs:
        differs = identical(x, y, "%s.%s" % (where, name) if where else name)
        if differs:
            return differs
    return ""


class Case(unittest.TestCase):
    maxDiff = None

    def assertSameImage(self, got, local, what=""):
        """got is the local read's Image to the last bit, but for the path."""
        differs = identical(dataclasses.replace(got, path=local.path), local)
        self.assertFalse(differs, "%s: the record differs from the local file's at %s:\n  got   %r\n  local %r" %
                         (what, differs, got, local))


def geotiff(tie=None, scale=None, keys=(), doubles=None, ascii=None, matrix=None, at=None) -> bytes:
    """A little-endian GeoTIFF of 64 x 48 8-bit pixels with the georeferencing
    given: keys as (id, location, count, value or offset), doubles for
    GeoDoubleParams, ascii (bytes) for GeoAsciiParams; its directory at at
    (just after the pixels when None)."""
    pixels = bytes(range(256)) * 12
    at = at or 8 + len(pixels)
    entries = [(256, 3, 1, struct.pack("<H", 64)), (257, 3, 1, struct.pack("<H", 48)),
               (258, 3, 1, struct.pack("<H", 8)), (259, 3, 1, struct.pack("<H", 1)),
               (262, 3, 1, struct.pack("<H", 1)), (273, 4, 1, struct.pack("<I", 8)),
               (277, 3, 1, struct.pack("<H", 1)), (278, 3, 1, struct.pack("<H", 48)),
               (279, 4, 1, struct.pack("<I", len(pixels)))]  # (tag, type, count, value bytes)
    for tag, numbers in ((33550, scale), (33922, tie), (34264, matrix)):
        if numbers is not None:
            entries.append((tag, 12, len(numbers), struct.pack("<%dd" % len(numbers), *numbers)))
    if keys:
        # An ASCII key's count of None: the rest of the text from its offset.
        keys = [(i, where, len(ascii) - offset if count is None else count, offset) for i, where, count, offset in keys]
        directory = [1, 1, 0, len(keys)] + [n for key in keys for n in key]
        entries.append((34735, 3, len(directory), struct.pack("<%dH" % len(directory), *directory)))
    if doubles is not None:
        entries.append((34736, 12, len(doubles), struct.pack("<%dd" % len(doubles), *doubles)))
    if ascii is not None:
        entries.append((34737, 2, len(ascii) + 1, ascii + b"\0"))
    extra = at + 2 + 12 * len(entries) + 4
    table, values = b"", b""
    for tag, kind, count, value in sorted(entries):
        if len(value) <= 4:
            table += struct.pack("<HHI", tag, kind, count) + value.ljust(4, b"\0")
        else:
            table += struct.pack("<HHII", tag, kind, count, extra + len(values))
            values += value + b"\0" * (len(value) % 2)
    head = b"II*\0" + struct.pack("<I", at) + pixels
    return head.ljust(at, b"\0") + struct.pack("<H", len(entries)) + table + struct.pack("<I", 0) + values


# GTModelTypeGeoKey 1 (projected), GTRasterTypeGeoKey 1 (area), ProjectedCSTypeGeoKey 32633, metres.
PROJECTED = [(1024, 0, 1, 1), (1025, 0, 1, 1), (3072, 0, 1, 32633), (3076, 0, 1, 9001)]
TIE, SCALE = (0, 0, 0, 500000, 4600000, 0), (10, 10, 0)

# A NaN with its sign set and a payload of its own, which only the record's own bits can carry.
SIGNED_NAN = struct.unpack("<d", bytes.fromhex("230100000000f8ff"))[0]
CITATION = [(1026, 34737, None, 0)]  # GTCitationGeoKey: the whole of GeoAsciiParams
# GeoTIFFs that hold what a record may give: (case, the builder's arguments, the citation's text as the
# Image must give it, or None for none). Each double must come back with its very bits; a text that is
# not UTF-8 comes back a character a byte (Latin-1), as the JSON report writes it.
EXACT = [
    ("plain", dict(tie=TIE, scale=SCALE, keys=PROJECTED), None),
    # Doubles in the fewest digits, fixed and with exponents, as integers past 2**53, the least above 0.
    ("digits", dict(tie=(0.1, 1 / 3, 0, 0.1 + 0.2, 2.0 ** 70, 1e300), scale=(2.5e-5, 1e-7, 5e-324),
                    keys=PROJECTED), None),
    ("large", dict(tie=(0, 0, 0, 123456789012345680.0, -9007199254740993.0, 1e16), scale=(1e15 + 0.5, 3, 0),
                   keys=PROJECTED), None),
    ("negative zero", dict(tie=(0, 0, 0, -0.0, 4600000, 0), scale=(10, -0.0, 0), keys=PROJECTED), None),
    ("not a number", dict(tie=(0, 0, 0, float("nan"), 4600000, 0), scale=SCALE, keys=PROJECTED), None),
    ("signed NaN with a payload", dict(tie=(0, 0, 0, SIGNED_NAN, 4600000, 0), scale=SCALE, keys=PROJECTED), None),
    ("infinity", dict(tie=TIE, scale=(float("inf"), -float("inf"), 0), keys=PROJECTED), None),
    ("matrix", dict(matrix=(0.866, -0.5, 0, 300000, 0.5, 0.866, 0, 5000000, 0, 0, 1, 0, 0, 0, 0, 1),
                    keys=PROJECTED), None),
    ("matrix with NaN", dict(matrix=(float("nan"), -0.0, 0, 300000, 0.5, 0.866, 0, 5000000, 0, 0, 1, 0, 0, 0, 0, 1),
                             keys=PROJECTED), None),
    ("utf-8 citation", dict(tie=TIE, scale=SCALE, keys=PROJECTED + CITATION,
                            ascii="Zone 33N \u00b0 \u00e9t\u00e9 \u2014|".encode()), "Zone 33N \u00b0 \u00e9t\u00e9 \u2014"),
    ("quotes", dict(tie=TIE, scale=SCALE, keys=PROJECTED + CITATION, ascii=b'say "hi" \\ back|'), 'say "hi" \\ back'),
    ("latin-1 citation", dict(tie=TIE, scale=SCALE, keys=PROJECTED + CITATION, ascii=b"caf\xe9|"), "caf\u00e9"),
    ("utf-8 and a stray byte", dict(tie=TIE, scale=SCALE, keys=PROJECTED + CITATION, ascii=b"\xc3\xa9t\xe9|"),
     "\u00c3\u00a9t\u00e9"),
    ("zero byte", dict(tie=TIE, scale=SCALE, keys=PROJECTED + CITATION, ascii=b"ab\0cd|"), "ab"),
    ("control characters", dict(tie=TIE, scale=SCALE, keys=PROJECTED + CITATION, ascii=b"a\tb\x01\x7f|"),
     "a\tb\x01\x7f"),
    # Keys whose values cannot be taken, each with its reason; an ASCII one gives "" as its text.
    ("unreadable keys", dict(tie=TIE, scale=SCALE, ascii=b"short|",
                             keys=PROJECTED + [(1026, 34737, 10, 500), (2057, 34736, 1, 0), (2058, 34735, 3, 99),
                                               (4000, 12345, 1, 0)]), ""),
    # User-defined, vertical and geographic CRSs, units of each kind, double keys, PixelIsPoint.
    ("crs kinds", dict(tie=TIE, scale=SCALE, doubles=(6378137.0, 298.257223563),
                       keys=[(1024, 0, 1, 1), (1025, 0, 1, 2), (2048, 0, 1, 4326), (2054, 0, 1, 9102),
                             (2057, 34736, 1, 0), (2059, 34736, 1, 1), (3072, 0, 1, 32767), (3076, 0, 1, 9003),
                             (4096, 0, 1, 5773), (4099, 0, 1, 9001)]), None),
    ("odd model", dict(tie=TIE, scale=SCALE, keys=[(1024, 0, 1, 7), (1025, 0, 1, 9), (2052, 0, 1, 1234)]), None),
]
