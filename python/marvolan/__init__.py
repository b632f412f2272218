"""The georeferencing and size of TIFF, JPEG and PNG images, read in process
by libmarvolan (libmarvolan.so.2 on Linux, marvolan.dll on Windows).

    import marvolan
    image = marvolan.read("sheet1.tif")
    image.ok, image.error              # True, "" (False and why, for one that could not be read)
    image.width, image.height          # 640, 480 (None when the image does not say)
    image.tie_point, image.pixel_scale # the numbers as the file holds them
    image.texts["Image Width"]         # "640": what the report shows
    geo = image.georeferencing
    geo.transform, geo.crs             # (x0, dx, rx, y0, ry, dy), {"projected": 32633, ...}
    geo.affine                         # (dx, rx, x0, ry, dy, y0): rasterio's Affine(a, b, c, d, e, f)
    marvolan.read("gone.tif").raise_for_error()   # ImageError: open gone.tif: No such file or directory

Besides a path, `read` takes an http://, https:// or s3:// address, a path
in an object store or fsspec file system (store=, filesystem=), a binary
file-like object, a callable read(offset, size) -> bytes, or an image's
bytes with name=; `aread` and `aread_many` read the same on an asyncio loop:

    marvolan.read("https://example.org/maps/sheet1.tif")   # a range request or two
    marvolan.read(url, headers={"Authorization": "Bearer ..."}, cafile="ca.pem")
    marvolan.read("s3://bucket/sheet1.tif")                 # boto3, the standard AWS credentials
    marvolan.read("gs://bucket/sheet1.tif", filesystem=fs)  # any fsspec file system
    marvolan.read(open("sheet1.tif", "rb"))                 # under the object's name
    marvolan.read(lambda offset, size: blob[offset:offset + size], name="sheet1.tif", size=len(blob))
    marvolan.read_many(addresses, workers=8)                # many at once, in the order given
    await marvolan.aread_many(addresses, concurrency=256)   # at most 256 in flight

An address that cannot be read (HTTP 404, a time-out, a cut connection) is
an Image that says why, as a missing file is; see Library.read and
Library.read_many.

The library is found by the path given to `Library`, else the
MARVOLAN_LIBRARY environment variable, else in the package's own folder
(where `pip install ./python` puts the one it builds), else where the system
finds libraries (ld.so's paths, the program's folder on Windows), else the
usual install folders (~/.local/lib, /usr/local/lib); it must be this
package's version or a later 2.x. Nothing is kept between calls but a few
idle HTTP connections (close_connections closes them), and threads may
read at once.

`python -m marvolan PATH... [-l LIST] [--pretty]` prints the JSON report
that `marvolan -j` writes.
"""
import asyncio
import ctypes
import ctypes.util
import enum
import errno
import os
import sys
import threading
from dataclasses import dataclass, field
from typing import BinaryIO, Callable, Dict, Iterable, List, Literal, Optional, Tuple, TypedDict, Union

from . import _catalogue, _http, _reader, _sources, _stores
from ._catalogue import Band, Directory, Structure, stac_catalogue

__all__ = ["Band", "Directory", "FieldState", "GeoKey", "Georeferencing", "Image", "ImageError", "KeyType", "Library",
           "MarvolanError", "RasterType", "ReadError", "ReadManyError", "Structure", "TransformSource", "aread",
           "aread_many", "close_connections", "json_entry", "read", "read_bytes", "read_many", "report_entry",
           "stac_catalogue", "version"]

# The library this package was written for (MARVOLAN_VERSION_NUMBER of the
# header it ships with): it calls what that version has, and a later 2.x has
# all of it.
_VERSION_NUMBER = 20800


class _Spelling(str, enum.Enum):
    """A value the JSON report spells as a string. Each is that string as
    well (a str), equal to it, hashed, printed and formatted as it, so code
    written when these were plain strings (image.read_error == "missing", a
    dict keyed by them, "%s" % value, json.dumps) does as it did."""

    # The str's own, not Enum's "ReadError.MISSING"; format() and f-strings follow it, and hashing and
    # comparing are the str's already.
    def __str__(self) -> str:
        return str.__str__(self)


# Each enumeration lists its members in the order of the library's codes (0, 1, ...).
class ReadError(_Spelling):
    """Why an image could not be read, the same on every system."""
    NONE = "none"
    MISSING = "missing"               # the path names nothing, or a folder on the way is missing; HTTP 404
    NO_PERMISSION = "noPermission"    # the file may not be opened; HTTP 401, 403
    NOT_AN_IMAGE = "notAnImage"       # a folder or device, or the wrong signature for its extension
    CUT_SHORT = "cutShort"            # the file ends before what it must hold
    DAMAGED = "damaged"               # it starts as its kind does, but the size is not found
    UNSUPPORTED = "unsupported"       # the extension names no reader
    SYSTEM = "system"                 # the system (or the source) failed otherwise
    FAULT = "fault"                   # a reader gave up (see Image.fault)


class FieldState(_Spelling):
    """Whether a georeferencing field is in the file, and whether it could be read."""
    ABSENT = "absent"
    READ = "read"
    UNREADABLE = "unreadable"


class TransformSource(_Spelling):
    """Where the affine transform came from."""
    NONE = "none"
    TIE_POINT_AND_SCALE = "tiePointAndScale"
    TRANSFORMATION = "transformation"  # ModelTransformationTag
    WORLD_FILE = "worldFile"


class RasterType(_Spelling):
    """What a tie point names: the corner of its pixel or the centre (None when the file does not say)."""
    AREA = "area"
    POINT = "point"


class KeyType(_Spelling):
    """Where a GeoKey's value is kept."""
    SHORT = "short"
    DOUBLE = "double"
    ASCII = "ascii"


# The fields of a record, in the report's order, with the report's labels.
_FIELDS = {"Model Tie Point": 0, "Pixel Scale": 1, "Image Width": 2, "Image Height": 3, "Error": 4}
_OK, _OUT_OF_MEMORY = 0, 2
_FLAG_GEOREFERENCING, _FLAG_WORLD_FILE, _FLAG_BIGTIFF = 2, 4, 8
_TRANSFORMATION, _GEOKEYS, _WORLD_FILE = 5, 6, 7
# The library's codes as Python's values (None for JSON's null): the one
# translation of each.
_READ_ERRORS = dict(enumerate(ReadError))
_FIELD_STATES = dict(enumerate(FieldState))
_SOURCES = dict(enumerate(TransformSource))
_KEY_TYPES = {3: KeyType.SHORT, 12: KeyType.DOUBLE, 2: KeyType.ASCII}
_RASTER_TYPES = {0: None, 1: RasterType.AREA, 2: RasterType.POINT}
_CRS_KEYS = {"projected": 3072, "geographic": 2048, "vertical": 4096}
_UNITS_KEYS = {"projectedLinear": 3076, "geographicLinear": 2052, "geographicAngular": 2054, "vertical": 4099}
_GEOREFERENCING_FIELDS = {"tiePoint": 0, "pixelScale": 1, "transformation": _TRANSFORMATION, "geoKeys": _GEOKEYS,
                          "worldFile": _WORLD_FILE}
# A CRS key's value: its EPSG code, "userDefined" (the file defines it by keys of its own), or None.
CrsCode = Union[int, Literal["userDefined"], None]
Crs = TypedDict("Crs", {"projected": CrsCode, "geographic": CrsCode, "vertical": CrsCode})
# A units key's unit: its code (9001 for metres), and its English name, None for a code not known.
Units = TypedDict("Units", {"code": int, "name": Optional[str]})


def _crs(kind: int, code: int) -> CrsCode:
    """A CRS key's value from marvolan_crs: None, its EPSG code, or "userDefined"."""
    return {0: None, 1: code, 2: "userDefined"}[kind]


class MarvolanError(Exception):
    """The library could not be loaded, or refused a call (a path that is not
    valid UTF-8, say, or no memory left); and the base of ImageError."""


class ImageError(MarvolanError):
    """Raised by Image.raise_for_error for an image that could not be read:
    image is the Image, read_error why (a ReadError), and the message its
    error text."""

    def __init__(self, image: "Image"):
        super().__init__(image.error or "%s: %s" % (image.path, image.read_error))
        self.image, self.read_error = image, image.read_error


class ReadManyError(MarvolanError):
    """Raised by read_many, once every item has been read, when reading some
    raised (a bad argument, say; an image that cannot be read is no error).
    results holds what read_many would have returned, with the exception in
    the place of each item that raised; errors lists (index, exception) for
    those, in order. The first is also the exception's __cause__."""

    def __init__(self, results: list, errors: List[Tuple[int, BaseException]]):
        index, first = errors[0]
        super().__init__("%d of %d items could not be read; the first, item %d: %s: %s" %
                         (len(errors), len(results), index, type(first).__name__, first))
        self.results, self.errors = results, errors


def _raise_for_items(results: list, raised: Dict[int, BaseException]) -> None:
    """ReadManyError for the items that raised, in the items' order, the first as its cause."""
    if raised:
        errors = sorted(raised.items(), key=lambda pair: pair[0])
        raise ReadManyError(results, errors) from errors[0][1]


@dataclass(frozen=True)
class GeoKey:
    """One key of the GeoKey directory, as the file lists it."""
    id: int                                      # 1024 for GTModelTypeGeoKey, and so on
    type: KeyType                                # "short", "double" or "ascii"
    count: int                                   # as the directory says it
    values: Tuple[float, ...] = ()               # a SHORT or DOUBLE key's numbers
    text: Optional[str] = None                   # an ASCII key's text, without its closing "|"
    unreadable: str = ""                         # why the value could not be taken; "" when it was

    def as_json(self) -> dict:
        """The key as marvolan.exe's JSON report writes it."""
        key = {"id": self.id, "type": self.type, "count": self.count}
        if self.unreadable:
            key["unreadable"] = self.unreadable
        elif self.type == "ascii":
            key["text"] = self.text
        else:
            key["values"] = list(self.values)
        return key


@dataclass(frozen=True)
class Georeferencing:
    """Where an image lies: its affine transform, coordinate systems and keys."""
    transform: Optional[Tuple[float, ...]]       # x = t[0] + col*t[1] + row*t[2], y = t[3] + col*t[4] + row*t[5]
    transform_source: TransformSource            # "none", "tiePointAndScale", "transformation" or "worldFile"
    crs: Crs                                     # "projected", "geographic", "vertical": EPSG code, "userDefined" or None
    model_type: Optional[int]                    # 1 projected, 2 geographic, 3 geocentric
    raster_type: Optional[RasterType]            # "area", "point", or None when the file does not say
    transformation: Tuple[float, ...]            # ModelTransformationTag's 16 numbers
    keys: Tuple[GeoKey, ...]
    fields: Dict[str, Tuple[FieldState, str]]    # each field's state ("absent", "read", "unreadable") and why
    world_file: Optional[str]                    # the world file found beside the image
    # "projectedLinear", "geographicLinear", "geographicAngular", "vertical": each units key as
    # {"code": 9001, "name": "metre"} (name None for a code not known), or None when absent
    units: Dict[str, Optional[Units]] = field(default_factory=dict)

    @property
    def affine(self) -> Optional[Tuple[float, float, float, float, float, float]]:
        """The transform in the affine order (a, b, c, d, e, f), x = a*column +
        b*row + c and y = d*column + e*row + f: rasterio's
        Affine(*g.affine), STAC's proj:transform. None without a transform."""
        if self.transform is None:
            return None
        t0, t1, t2, t3, t4, t5 = self.transform
        return t1, t2, t0, t4, t5, t3

    @property
    def epsg(self) -> Optional[int]:
        """The EPSG code of the CRS the transform's coordinates are in: the
        projected CRS's for a projected model, the geographic CRS's for a
        geographic one (without a model type: the projected CRS's when the
        file names one, else the geographic's). None when the file defines
        that CRS by keys of its own, names none, or is geocentric. A file with
        a projected model that names only its geographic CRS gives None, not
        that code: its coordinates are not in degrees."""
        kind = {1: "projected", 2: "geographic"}.get(self.model_type) if self.model_type else \
            "projected" if self.crs.get("projected") is not None else "geographic"
        code = self.crs.get(kind) if kind else None
        return code if isinstance(code, int) else None


@dataclass(frozen=True)
class Image(_catalogue.CatalogueMixin):
    """What was read of one image; its bands, layout and STAC Item by the
    catalogue faces (bands, data_type, nodata, block_size, compression,
    overviews, is_cog, stac_item, stac_asset: see marvolan._catalogue)."""
    path: str
    found: bool                                  # False when the path named nothing ("? File not found")
    texts: Dict[str, str] = field(default_factory=dict)  # each field as the report shows it, by its label
    error: str = ""                              # why values are missing, or the path named nothing; "" when neither
    tie_point: Tuple[float, ...] = ()            # ModelTiepointTag's numbers, six a tie point
    pixel_scale: Tuple[float, ...] = ()          # ModelPixelScaleTag's numbers
    width: Optional[int] = None
    height: Optional[int] = None
    fault: str = ""                              # a fault the library contained inside a reader; "" for none
    read_error: ReadError = ReadError.NONE       # why it could not be read, the same on every system
    georeferencing: Optional[Georeferencing] = None
    structure: Optional[Structure] = None        # the raster's bands, layout and overviews

    @property
    def ok(self) -> bool:
        """Whether the image was read: read_error is "none". An image read
        whole may still hold no georeferencing, or not say its size."""
        return self.read_error == ReadError.NONE

    def raise_for_error(self) -> "Image":
        """Raises ImageError for an image that could not be read (not ok),
        else gives the image back, so that a read that must succeed is one
        line: image = marvolan.read(path).raise_for_error()."""
        if not self.ok:
            raise ImageError(self)
        return self

    def stac_projection(self) -> Tuple[Dict[str, object], Dict[str, str]]:
        """The fields of STAC's projection extension (version 2) for this
        image, and for each field it cannot give, why:

            fields, missing = image.stac_projection()
            fields   # {"proj:code": "EPSG:32633", "proj:shape": [480, 640],
                     #  "proj:transform": [10.0, 0.0, 500000.0, 0.0, -10.0, 4600000.0],
                     #  "proj:bbox": [500000.0, 4595200.0, 506400.0, 4600000.0]}
            missing  # {} here; {"proj:code": "the file defines its own CRS"} for one that does

        proj:shape is rows before columns; proj:transform is the affine
        a, b, c, d, e, f with x = a*column + b*row + c, y = d*column + e*row + f
        (Georeferencing.affine), half a pixel moved for
        PixelIsPoint as everywhere; proj:bbox is the smallest box around the
        image's four corners, in its CRS. proj:code is None for an image that
        names no CRS (a photo placed by a world file), as the extension asks;
        it is missing, with the reason, for a CRS the file defines itself and
        for a compound CRS (a horizontal and a vertical one), whose own code
        only the EPSG database knows."""
        fields: Dict[str, object] = {}
        missing: Dict[str, str] = {}
        g = self.georeferencing
        epsg = g.epsg if g else None
        vertical = g.crs.get("vertical") if g else None
        keys_state, keys_reason = g.fields.get("geoKeys", ("absent", "")) if g else ("absent", "")
        if vertical is None and epsg is None and keys_state == "unreadable":
            missing["proj:code"] = "the GeoKeys are there but cannot be read: " + keys_reason
        elif vertical is not None:
            missing["proj:code"] = ("a compound CRS (horizontal %s, vertical %s): its own code needs the EPSG "
                                    "database" % (epsg or "of the file's own", vertical))
        elif epsg is not None:
            fields["proj:code"] = "EPSG:%d" % epsg
        elif g and any(v is not None for v in g.crs.values()):
            missing["proj:code"] = "the file defines its own CRS, or one that has no EPSG code of its own"
        else:
            fields["proj:code"] = None
        if self.width is not None and self.height is not None:
            fields["proj:shape"] = [self.height, self.width]
        else:
            missing["proj:shape"] = "the image does not say its size"
        if g and g.transform:
            t0, t1, t2, t3, t4, t5 = g.transform
            fields["proj:transform"] = list(g.affine)
            if "proj:shape" in fields:
                corners = [(t0 + c * t1 + r * t2, t3 + c * t4 + r * t5)
                           for c, r in ((0, 0), (self.width, 0), (self.width, self.height), (0, self.height))]
                xs, ys = [x for x, _ in corners], [y for _, y in corners]
                fields["proj:bbox"] = [min(xs), min(ys), max(xs), max(ys)]
            else:
                missing["proj:bbox"] = "the image does not say its size"
        else:
            unreadable = ["%s: %s" % (name, why) for name, (state, why) in (g.fields.items() if g else [])
                          if state == "unreadable" and name != "geoKeys"]
            why = ("the fields that would give the transform cannot be read (%s)" % "; ".join(unreadable)
                   if unreadable else "the image has no transform: no tie point and scale, matrix or world file")
            missing["proj:transform"] = why
            missing["proj:bbox"] = why
        return fields, missing


# What read takes: a path, an http://, https:// or s3:// address (or a path
# in a store=), a binary file-like object with seek and read, a callable
# read(offset, size) -> bytes, or an image's bytes with name=.
Source = Union[str, bytes, os.PathLike, BinaryIO, Callable[[int, int], bytes], bytearray, memoryview]
# The headers read sends with each request: a dict, or (name, value) pairs.
Headers = Union[Dict[str, str], Iterable[Tuple[str, str]], None]


def _candidates():
    named = os.environ.get("MARVOLAN_LIBRARY")
    if named:
        yield named
        return
    own = os.path.dirname(os.path.abspath(__file__))
    if sys.platform == "win32":
        yield os.path.join(own, "marvolan.dll")
        yield "marvolan.dll"
        return
    yield os.path.join(own, "libmarvolan.so.2")
    yield "libmarvolan.so.2"
    found = ctypes.util.find_library("marvolan")
    if found:
        yield found
    for folder in (os.path.expanduser("~/.local/lib"), "/usr/local/lib"):
        yield os.path.join(folder, "libmarvolan.so.2")


# The C functions the package calls, as include/marvolan.h declares them
# (tests/python/binding holds each to the header): result, then arguments.
# A text the library keeps (const char*) is a c_char_p; a buffer it hands
# over (char*, given back with marvolan_free) stays an address, a c_void_p.
_RECORD = _READER = ctypes.c_void_p
_OUT = ctypes.POINTER
_NUMBERS = _OUT(_OUT(ctypes.c_double))
_PROTOTYPES = {
    "marvolan_version": (ctypes.c_char_p, []),
    "marvolan_version_number": (ctypes.c_int, []),
    "marvolan_result_text": (ctypes.c_char_p, [ctypes.c_int]),
    "marvolan_read_file_texts": (ctypes.c_int, [ctypes.c_char_p, _OUT(_RECORD)]),
    "marvolan_read_file_flags": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_uint, _OUT(_RECORD)]),
    "marvolan_read_memory_flags": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_uint,
                                                  _OUT(_RECORD)]),
    "marvolan_reader_new": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_uint, _OUT(_READER)]),
    "marvolan_reader_next": (ctypes.c_int, [_READER, _OUT(ctypes.c_uint64), _OUT(ctypes.c_size_t)]),
    "marvolan_reader_give": (ctypes.c_int, [_READER, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t]),
    "marvolan_reader_length": (ctypes.c_int, [_READER, ctypes.c_uint64]),
    "marvolan_reader_fail": (ctypes.c_int, [_READER, ctypes.c_int, ctypes.c_char_p]),
    "marvolan_reader_record": (ctypes.c_int, [_READER, _OUT(_RECORD)]),
    "marvolan_reader_free": (None, [_READER]),
    "marvolan_free_record": (None, [_RECORD]),
    "marvolan_found": (ctypes.c_int, [_RECORD]),
    "marvolan_text": (ctypes.c_char_p, [_RECORD, ctypes.c_int]),
    "marvolan_fault": (ctypes.c_char_p, [_RECORD]),
    "marvolan_numbers": (ctypes.c_size_t, [_RECORD, ctypes.c_int, _NUMBERS]),
    "marvolan_size": (ctypes.c_int, [_RECORD, ctypes.c_int, _OUT(ctypes.c_ulong)]),
    "marvolan_report_entry": (ctypes.c_int, [ctypes.c_char_p, _RECORD, _OUT(ctypes.c_void_p), _OUT(ctypes.c_size_t)]),
    "marvolan_read_error": (ctypes.c_int, [_RECORD]),
    "marvolan_field_state": (ctypes.c_int, [_RECORD, ctypes.c_int, _OUT(ctypes.c_char_p)]),
    "marvolan_geokey_count": (ctypes.c_size_t, [_RECORD]),
    "marvolan_geokey": (ctypes.c_int, [_RECORD, ctypes.c_size_t, _OUT(ctypes.c_int), _OUT(ctypes.c_size_t),
                                       _OUT(ctypes.c_char_p)]),
    "marvolan_geokey_numbers": (ctypes.c_size_t, [_RECORD, ctypes.c_size_t, _NUMBERS]),
    "marvolan_geokey_text": (ctypes.c_char_p, [_RECORD, ctypes.c_size_t]),
    "marvolan_model_type": (ctypes.c_int, [_RECORD]),
    "marvolan_raster_type": (ctypes.c_int, [_RECORD]),
    "marvolan_crs": (ctypes.c_int, [_RECORD, ctypes.c_int, _OUT(ctypes.c_int)]),
    "marvolan_units": (ctypes.c_int, [_RECORD, ctypes.c_int, _OUT(ctypes.c_char_p)]),
    "marvolan_transform": (ctypes.c_int, [_RECORD, _OUT(ctypes.c_double)]),
    "marvolan_world_file": (ctypes.c_char_p, [_RECORD]),
    "marvolan_json_entry": (ctypes.c_int, [ctypes.c_char_p, _RECORD, _OUT(ctypes.c_void_p), _OUT(ctypes.c_size_t)]),
    "marvolan_free": (None, [ctypes.c_void_p]),
}
_PROTOTYPES.update(_catalogue.PROTOTYPES)
# Every call but a path's read takes microseconds and touches no file, so it
# keeps the interpreter's lock: letting it go and taking it back costs a
# thread among busy threads up to the switch interval (5 ms) each time, which
# made eight threads reading over HTTP five times slower than one. A
# source's callbacks let the lock go in their own socket calls. A path's
# read may wait on a disk or a network share, so it lets the lock go.
_LETTING_GO = {"marvolan_read_file_texts", "marvolan_read_file_flags"}


class _Functions:
    """The library's functions this package declares, and no others: one it
    does not declare (whose arguments ctypes would guess) is no attribute."""

    def __init__(self, path: str):
        keeping, letting_go = ctypes.PyDLL(path), ctypes.CDLL(path)
        self._name = keeping._name
        for name, (result, arguments) in _PROTOTYPES.items():
            # None for one a library older than the package lacks: Library refuses that library.
            function = getattr(letting_go if name in _LETTING_GO else keeping, name, None)
            if function is not None:
                function.restype, function.argtypes = result, arguments
            setattr(self, name, function)


class Library:
    """libmarvolan, loaded once; `read` and the other functions of this
    module use one made on first use."""

    def __init__(self, path: Optional[str] = None):
        errors = []
        for candidate in [path] if path else _candidates():
            try:
                self._lib = _Functions(candidate)
                break
            except OSError as e:
                errors.append("%s: %s" % (candidate, e))
        else:
            how = "" if path else " (set MARVOLAN_LIBRARY to its path)"
            raise MarvolanError("libmarvolan could not be loaded%s: %s" % (how, "; ".join(errors)))
        lib = self._lib
        if lib.marvolan_version is None:
            raise MarvolanError("%s is not libmarvolan" % lib._name)
        # Before 2.5 a library had no number; it is older than any this package takes.
        number = lib.marvolan_version_number() if lib.marvolan_version_number else 0
        major = _VERSION_NUMBER // 10000
        if not _VERSION_NUMBER <= number < (major + 1) * 10000:
            raise MarvolanError("%s is libmarvolan %s; this package needs %d.%d or a later %d.x" %
                                (lib._name, self.version(), major, _VERSION_NUMBER // 100 % 100, major))

    def version(self) -> str:
        """The library's version, "<major>.<minor>"."""
        return self._lib.marvolan_version().decode()

    def read(self, path: "Source", name: Optional[str] = None, *, size: Optional[int] = None,
             timeout: float = 30.0, headers: "Headers" = None, cafile: Optional[str] = None, verify: bool = True,
             retries: int = 3, store=None, filesystem=None, endpoint_url: Optional[str] = None) -> Image:
        """Reads the image at path, choosing the reader by the name's extension
        as marvolan.exe does. A missing or unreadable file is no exception:
        the Image says so (ok, read_error, error; raise_for_error raises
        for it). The georeferencing includes a world file beside the image
        when it has no transform of its own. A BigTIFF is read as a TIFF.
        An image's bytes given as path without name= are a ValueError that
        says to use read_bytes.

        path may also be:
        - an http:// or https:// address (a str): read by range requests, one
          for most images, within timeout seconds for the whole image (name
          lookup, redirects and retries included); the Image's path is the
          address as given, and the library reads it under the address
          without its query, fragment or password (its path's extension
          picks the reader; name= picks another). headers= (a dict or pairs)
          goes with each request, credentials (Authorization, Cookie) to the
          address's own origin only; cafile= names the certificate
          authorities to trust (else the system's, or SSL_CERT_FILE's),
          verify=False trusts any certificate; 429 and 5xx answers are asked
          again up to retries times, waiting as Retry-After says;
          HTTP_PROXY, HTTPS_PROXY and NO_PROXY are taken as urllib takes them;
        - an s3://bucket/key address, read through boto3 with the standard
          AWS credentials, at endpoint_url= or AWS_ENDPOINT_URL where given;
        - with store= (an object store's client with get_range(path,
          start=, end=) and head(path)) or filesystem= (an fsspec file
          system, cat_file(path, start, end)): a path or address in it, as
          gs://, az:// and every other scheme are read; size= spares asking
          the store for the length;
        - a binary file-like object with seek and read: under its name
          attribute (an fsspec file's path), or name=; its position is put
          back afterwards;
        - a callable read(offset, size) -> bytes, giving up to size bytes
          from offset on (fewer only at the end): under name=, which it
          needs, with size= its length in bytes where it knows it (an image
          larger than the library's first read needs it);
        - an image's bytes (bytes, bytearray, memoryview) with name=.
        An address that cannot be read (HTTP 404, a missing key, a time-out,
        a cut connection), or a source's OSError, is no exception either: the
        Image says why, with read_error "missing" (found False then),
        "noPermission" or "system". An address whose scheme nothing
        installed reads is a ValueError naming what to install. Any other
        exception raised by a file-like object, callable or store is raised
        here, as is a TypeError for one that gives no bytes and a
        ValueError for one that gives more than asked. No world file is
        looked for beside these."""
        call = self._call_for(timeout, headers, cafile, verify, retries, store, filesystem, endpoint_url)
        return self._read(path, name, size, call)

    def read_many(self, paths: "Iterable[Union[Source, tuple]]", workers: int = 8, *, timeout: float = 30.0,
                  headers: "Headers" = None, cafile: Optional[str] = None, verify: bool = True, retries: int = 3,
                  store=None, filesystem=None, endpoint_url: Optional[str] = None) -> List[Image]:
        """Reads many images at once on up to workers threads, and returns their
        Images in the order given. Each item is anything read takes as path,
        or a tuple of read's arguments, (path, name) or (path, name, size);
        the keywords are read's, for every item. An image that cannot be
        read is an Image that says why, as read gives it.

        Reading an item that raises (a bad argument, a callable's own
        exception) does not stop the others:
        once all are done, a ReadManyError is raised whose results holds
        every Image, with the exception in the place of each item that
        raised, and whose errors lists (index, exception) for those, in the
        items' order. Ctrl-C (or another BaseException) is raised at once;
        reads not yet started are dropped. The call keeps at most workers
        HTTP connections open between requests besides those in use, and
        closes them when it returns."""
        items = list(paths)
        if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
            raise ValueError("workers must be a whole number of 1 or more, not %r" % (workers,))
        if not items:
            return []
        call = self._call_for(timeout, headers, cafile, verify, retries, store, filesystem, endpoint_url,
                              _http.Pool(workers))
        results: list = [None] * len(items)
        raised: Dict[int, BaseException] = {}
        # Each thread takes the next item until none is left or one raised
        # what is not an Exception (Ctrl-C in a callable, say).
        order, taking = iter(range(len(items))), threading.Lock()
        stop: List[BaseException] = []

        def work():
            try:
                while not stop:
                    with taking:
                        index = next(order, None)
                    if index is None:
                        return
                    try:
                        results[index] = self._item(items[index], call)
                    except Exception as e:
                        results[index] = raised[index] = e
            except BaseException as e:
                stop.append(e)

        threads = [threading.Thread(target=work, name="marvolan_%d" % n)
                   for n in range(min(workers, len(items)))]
        try:
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        except BaseException as e:
            # Ctrl-C: the reads not started are dropped; those running end within their time-outs.
            stop.append(e)
            raise
        finally:
            for thread in threads:
                if thread.ident is not None:
                    thread.join()
            call.close()
        if stop:
            raise stop[0]
        _raise_for_items(results, raised)
        return results

    async def aread(self, path: "Source", name: Optional[str] = None, *, size: Optional[int] = None,
                    timeout: float = 30.0, headers: "Headers" = None, cafile: Optional[str] = None,
                    verify: bool = True, retries: int = 3, store=None, filesystem=None,
                    endpoint_url: Optional[str] = None) -> Image:
        """read, awaited on the running asyncio loop: http(s):// through
        aiohttp where it is installed (else http.client in a thread), an
        object store through its async methods where it has them, boto3 and
        other blocking reads in a thread; a callable may give an awaitable."""
        call = self._call_for(timeout, headers, cafile, verify, retries, store, filesystem, endpoint_url, limit=8)
        try:
            return await self._aread(path, name, size, call)
        finally:
            await call.aclose()

    async def aread_many(self, paths: "Iterable[Union[Source, tuple]]", concurrency: int = 64, *,
                         timeout: float = 30.0, headers: "Headers" = None, cafile: Optional[str] = None,
                         verify: bool = True, retries: int = 3, store=None, filesystem=None,
                         endpoint_url: Optional[str] = None) -> List[Image]:
        """read_many on the running asyncio loop: at most concurrency images
        in flight (and as many HTTP connections in use, and idle), the Images
        in the order given, a ReadManyError as read_many raises it."""
        items = list(paths)
        if isinstance(concurrency, bool) or not isinstance(concurrency, int) or concurrency < 1:
            raise ValueError("concurrency must be a whole number of 1 or more, not %r" % (concurrency,))
        call = self._call_for(timeout, headers, cafile, verify, retries, store, filesystem, endpoint_url,
                              _http.Pool(concurrency), limit=concurrency)
        results: list = [None] * len(items)
        raised: Dict[int, BaseException] = {}
        order = iter(range(len(items)))

        async def work():
            # Each worker takes the next item: concurrency of them bound the images in flight.
            for index in order:
                try:
                    results[index] = await self._aitem(items[index], call)
                except Exception as e:
                    results[index] = raised[index] = e

        workers = [asyncio.ensure_future(work()) for _ in range(min(concurrency, len(items)))]
        try:
            await asyncio.gather(*workers)
        finally:
            for worker in workers:
                worker.cancel()
            await asyncio.gather(*workers, return_exceptions=True)
            await call.aclose()
        _raise_for_items(results, raised)
        return results

    @staticmethod
    def _call_for(timeout, headers, cafile, verify, retries, store, filesystem, endpoint_url, pool=None,
                  limit=8) -> "_sources.Call":
        if store is not None and filesystem is not None:
            raise ValueError("store= and filesystem= name the same thing, a store to read paths in: give one")
        store = store if store is not None else filesystem
        if store is not None and not _stores.is_store(store):
            raise TypeError("a store has get_range(path, start=, end=) or an fsspec file system's cat_file; %s has "
                            "neither" % type(store).__name__)
        return _sources.Call(_sources.options(timeout, headers, cafile, verify, retries), pool, limit, store,
                             endpoint_url)

    @staticmethod
    def _arguments(item) -> tuple:
        """An item of read_many as (path, name, size)."""
        if isinstance(item, tuple):
            if not 1 <= len(item) <= 3:
                raise TypeError("a tuple given to read_many is (path, name) or (path, name, size), not %d items" %
                                len(item))
            return (item + (None, None))[:3]
        return item, None, None

    def _item(self, item, call) -> Image:
        return self._read(*self._arguments(item), call)

    async def _aitem(self, item, call) -> Image:
        return await self._aread(*self._arguments(item), call)

    @staticmethod
    def _names_itself(path, name, size, call) -> bool:
        """Whether path is a file's path rather than a source; a path takes no name= or size=."""
        if call.store is not None or not _sources.names_a_file(path):
            return False
        if isinstance(path, bytes) and name is not None:
            return False  # an image's bytes, named
        if name is not None or size is not None:
            raise ValueError("name= and size= are for addresses, file-like objects and callables; "
                             "a path names itself")
        return True

    def _read(self, path, name, size, call) -> Image:
        flags = _FLAG_WORLD_FILE | _FLAG_BIGTIFF | _catalogue._FLAG_STRUCTURE
        if self._names_itself(path, name, size, call):
            return self._image(path, lambda record: self._lib.marvolan_read_file_flags(
                _utf8(path), flags, ctypes.byref(record)))
        source, named, shown = _sources.make(path, name, size, call)
        return self._image(shown, lambda record: self._from_source(source, _utf8(named), flags, record), True)

    async def _aread(self, path, name, size, call) -> Image:
        if self._names_itself(path, name, size, call):
            # A local file's read waits on a disk, so it waits in a thread.
            return await _reader.in_thread(self._read, path, name, size, call)
        source, named, shown = _sources.make(path, name, size, call, asynchronous=True)
        flags = _FLAG_WORLD_FILE | _FLAG_BIGTIFF | _catalogue._FLAG_STRUCTURE
        reading = _reader.Reading(self._lib, _utf8(named), flags)
        try:
            await _reader.adrive(reading, source)
            record = reading.record()
        finally:
            reading.close()
            source.finish()
        try:
            return self._from_record(os.fsdecode(shown), record, True)
        finally:
            self._lib.marvolan_free_record(record)

    def _from_source(self, source, name: bytes, flags: int, record) -> int:
        """The record marvolan_reader gives for source's bytes, fetched as it asks."""
        reading = _reader.Reading(self._lib, name, flags)
        try:
            _reader.drive(reading, source)
            record.value = reading.record().value
        finally:
            reading.close()
            source.finish()
        return _OK

    def read_bytes(self, data: bytes, name: str) -> Image:
        """Reads an image held in memory; name picks the reader by its extension
        and stands for the file in error texts."""
        data = bytes(data)
        return self._image(name, lambda record: self._lib.marvolan_read_memory_flags(
            data, len(data), _utf8(name), _FLAG_GEOREFERENCING | _FLAG_BIGTIFF | _catalogue._FLAG_STRUCTURE,
            ctypes.byref(record)))

    def report_entry(self, path: str) -> bytes:
        """The report entry marvolan.exe writes for the image at path:
        Windows-1253 bytes with CR LF line ends."""
        name = _utf8(path)
        return self._entry(name, lambda r: self._lib.marvolan_read_file_texts(name, ctypes.byref(r)),
                           self._lib.marvolan_report_entry)

    def json_entry(self, path: "Source", name: Optional[str] = None, *, size: Optional[int] = None,
                   timeout: float = 30.0, **options) -> bytes:
        """The entry `marvolan -j` writes for the image at path, as UTF-8
        bytes: one JSON object (see docs/library.md), read as the program
        reads it (a BigTIFF as a TIFF, with its structure). path may be anything read takes,
        with the same name=, size=, timeout= and other keywords; the entry's
        path is then the address or name as read's Image gives it."""
        flags = _FLAG_WORLD_FILE | _FLAG_BIGTIFF | _catalogue._FLAG_STRUCTURE
        call = self._call_for(timeout, options.pop("headers", None), options.pop("cafile", None),
                              options.pop("verify", True), options.pop("retries", 3), options.pop("store", None),
                              options.pop("filesystem", None), options.pop("endpoint_url", None))
        if options:
            raise TypeError("json_entry() got an unexpected keyword argument %r" % next(iter(options)))
        if self._names_itself(path, name, size, call):
            raw = _utf8(path)
            return self._entry(raw, lambda r: self._lib.marvolan_read_file_flags(raw, flags, ctypes.byref(r)),
                               self._lib.marvolan_json_entry)
        source, named, shown = _sources.make(path, name, size, call)
        return self._entry(_utf8(shown), lambda r: self._from_source(source, _utf8(named), flags, r),
                           self._lib.marvolan_json_entry)

    def _entry(self, name, reading, writing) -> bytes:
        """The bytes writing (marvolan_report_entry or _json_entry) makes of
        the record reading gives, each freed on every way out."""
        record = self._call(reading)
        try:
            entry, size = ctypes.c_void_p(), ctypes.c_size_t()
            self._check(writing(name, record, ctypes.byref(entry), ctypes.byref(size)))
            try:
                return ctypes.string_at(entry, size.value)
            finally:
                self._lib.marvolan_free(entry)
        finally:
            self._lib.marvolan_free_record(record)

    def _check(self, result):
        if result == _OUT_OF_MEMORY:
            raise MemoryError("libmarvolan: out of memory")
        if result != _OK:
            raise MarvolanError("libmarvolan refused the call (code %d): %s" %
                                (result, self._lib.marvolan_result_text(result).decode()))

    def _call(self, reading):
        record = ctypes.c_void_p()
        self._check(reading(record))
        return record

    def _image(self, path, reading, from_source: bool = False) -> Image:
        record = self._call(reading)
        try:
            return self._from_record(os.fsdecode(path), record, from_source)
        finally:
            self._lib.marvolan_free_record(record)

    def _from_record(self, path: str, record, from_source: bool = False) -> Image:
        """The Image of a record, from the getters: each double as the
        record holds it (NaN, the infinities and -0.0 among them), each
        text from its bytes. An out-value is passed as itself, which ctypes
        passes by reference at half byref's cost."""
        lib = self._lib
        text = lib.marvolan_text
        texts = {label: text(record, k).decode("utf-8") for label, k in _FIELDS.items()}
        error = texts.pop("Error")
        found = bool(lib.marvolan_found(record))
        if not found:
            # The report shows nothing for a path that names nothing, so the record has no words for it.
            error = "open %s: %s" % (path, os.strerror(errno.ENOENT))
        value, size = ctypes.c_ulong(), lib.marvolan_size
        width = value.value if size(record, 2, value) else None
        height = value.value if size(record, 3, value) else None
        read_error = _READ_ERRORS[lib.marvolan_read_error(record)]
        # A source that says there is no such image (HTTP 404, a missing key) is a missing file, with its words.
        found = found and not (from_source and read_error == ReadError.MISSING)
        return Image(path=path, found=found, texts=texts, error=error,
                     tie_point=self._numbers(record, 0), pixel_scale=self._numbers(record, 1),
                     width=width, height=height, fault=lib.marvolan_fault(record).decode("utf-8"),
                     read_error=read_error,
                     georeferencing=self._georeferencing(record),
                     structure=_catalogue.read_structure(lib, record, lambda which: self._state(record, which)))

    def _state(self, record, which) -> Tuple["FieldState", str]:
        reason = ctypes.c_char_p()
        state = self._lib.marvolan_field_state(record, which, reason)
        return _FIELD_STATES[state], reason.value.decode("utf-8", "replace")

    def _numbers(self, record, field) -> Tuple[float, ...]:
        values = _OUT(ctypes.c_double)()
        count = self._lib.marvolan_numbers(record, field, values)
        return tuple(values[:count])

    def _georeferencing(self, record) -> Georeferencing:
        lib = self._lib
        keys = []
        kind, count, reason, values = ctypes.c_int(), ctypes.c_size_t(), ctypes.c_char_p(), _OUT(ctypes.c_double)()
        for k in range(lib.marvolan_geokey_count(record)):
            key = lib.marvolan_geokey(record, k, kind, count, reason)
            kept = _KEY_TYPES[kind.value]
            if kept == KeyType.ASCII:
                keys.append(GeoKey(id=key, type=kept, count=count.value, values=(),
                                   text=_fileText(lib.marvolan_geokey_text(record, k)),
                                   unreadable=reason.value.decode()))
            else:
                n = lib.marvolan_geokey_numbers(record, k, values)
                keys.append(GeoKey(id=key, type=kept, count=count.value, values=tuple(values[:n]), text=None,
                                   unreadable=reason.value.decode()))
        code = ctypes.c_int()
        crs = {}
        for label, which in _CRS_KEYS.items():
            crs[label] = _crs(lib.marvolan_crs(record, which, code), code.value)
        fields = {}
        for label, which in _GEOREFERENCING_FIELDS.items():
            state = lib.marvolan_field_state(record, which, reason)
            fields[label] = (_FIELD_STATES[state], reason.value.decode("utf-8", "replace"))
        units = {}
        for label, which in _UNITS_KEYS.items():
            unit = lib.marvolan_units(record, which, reason)
            units[label] = {"code": unit, "name": reason.value and reason.value.decode()} if unit else None
        t = (ctypes.c_double * 6)()
        source = _SOURCES[lib.marvolan_transform(record, t)]
        world = lib.marvolan_world_file(record).decode("utf-8", "surrogateescape")
        return Georeferencing(transform=tuple(t) if source != TransformSource.NONE else None,
                              transform_source=source, crs=crs, model_type=lib.marvolan_model_type(record) or None,
                              raster_type=_RASTER_TYPES[lib.marvolan_raster_type(record)],
                              transformation=self._numbers(record, _TRANSFORMATION), keys=tuple(keys),
                              fields=fields, world_file=world or None, units=units)


def _fileText(raw: bytes) -> str:
    """A text from a file: UTF-8, else each byte as its Latin-1 character, as the JSON report has it."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def _utf8(path: "Union[str, bytes, os.PathLike]") -> bytes:
    """A path as the library takes it: UTF-8, from a str, bytes or any
    os.PathLike. A path with a 0 byte is a ValueError, as Python's own open()
    makes it (C would read the name only up to it), and bytes with one are
    taken for an image's, given where its path belongs; a name that is not
    UTF-8 (which the library does not take) is a MarvolanError naming it."""
    path = os.fspath(path)
    raw = path if isinstance(path, bytes) else path.encode("utf-8", "surrogateescape")
    if b"\0" in raw:
        if isinstance(path, bytes):
            raise ValueError("%d bytes with a 0 byte in them were given as a path: an image's bytes, it seems; "
                             "read_bytes(data, name) reads an image held in memory" % len(path))
        raise ValueError("a path with a 0 byte in it: %r" % (path,))
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError:
        raise MarvolanError("the path %r is not valid UTF-8, which libmarvolan needs: rename the file" % (path,)) \
            from None
    return raw


_default: Optional[Library] = None


def _library() -> Library:
    global _default
    if _default is None:
        _default = Library()
    return _default


def version() -> str:
    """The library's version, "<major>.<minor>"."""
    return _library().version()


def read(path: "Source", name: Optional[str] = None, *, size: Optional[int] = None, timeout: float = 30.0,
         **options) -> Image:
    """Reads the image at path (a path, an http://, https:// or s3://
    address, a path in a store=, a binary file-like object, a callable
    read(offset, size) -> bytes, or an image's bytes with name=) with the
    library found as the module says; options are Library.read's other
    keywords (headers=, cafile=, verify=, retries=, store=, filesystem=,
    endpoint_url=)."""
    return _library().read(path, name, size=size, timeout=timeout, **options)


def read_many(paths: "Iterable[Union[Source, tuple]]", workers: int = 8, *, timeout: float = 30.0,
              **options) -> List[Image]:
    """Reads many images on up to workers threads, in the order given; see Library.read_many."""
    return _library().read_many(paths, workers, timeout=timeout, **options)


async def aread(path: "Source", name: Optional[str] = None, *, size: Optional[int] = None, timeout: float = 30.0,
                **options) -> Image:
    """read, awaited on the running asyncio loop; see Library.aread."""
    return await _library().aread(path, name, size=size, timeout=timeout, **options)


async def aread_many(paths: "Iterable[Union[Source, tuple]]", concurrency: int = 64, *, timeout: float = 30.0,
                     **options) -> List[Image]:
    """Reads many images with at most concurrency in flight on the running asyncio loop, in the order
    given; see Library.aread_many."""
    return await _library().aread_many(paths, concurrency, timeout=timeout, **options)


def close_connections() -> None:
    """Closes the HTTP connections that single reads keep open between
    reads of addresses; the next read opens them again. read_many closes
    its own."""
    _http.shared.close()


def read_bytes(data: bytes, name: str) -> Image:
    """Reads an image held in memory; name picks the reader by its extension."""
    return _library().read_bytes(data, name)


def report_entry(path: str) -> bytes:
    """The report entry marvolan.exe writes for the image at path."""
    return _library().report_entry(path)


def json_entry(path: "Source", name: Optional[str] = None, *, size: Optional[int] = None,
               timeout: float = 30.0, **options) -> bytes:
    """The entry `marvolan -j` writes for the image at path, as UTF-8 bytes; see Library.json_entry."""
    return _library().json_entry(path, name, size=size, timeout=timeout, **options)
