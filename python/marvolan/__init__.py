"""The georeferencing and size of TIFF, JPEG and PNG images, read in process
by libmarvolan (libmarvolan.so.2 on Linux, marvolan.dll on Windows).

    import marvolan
    image = marvolan.read("sheet1.tif")
    image.width, image.height          # 640, 480 (None when the image does not say)
    image.tie_point, image.pixel_scale # the numbers as the file holds them
    image.texts["Image Width"]         # "640": what the report shows
    geo = image.georeferencing
    geo.transform, geo.crs             # (x0, dx, rx, y0, ry, dy), {"projected": 32633, ...}

Besides a path, `read` takes an http:// or https:// address, a binary
file-like object, or a callable read(offset, size) -> bytes (library 2.7):

    marvolan.read("https://example.org/maps/sheet1.tif")   # a range request or two
    marvolan.read(open("sheet1.tif", "rb"))                 # under the object's name
    marvolan.read(lambda offset, size: blob[offset:offset + size], name="sheet1.tif", size=len(blob))
    marvolan.read_many(addresses, workers=8)                # many at once, in the order given

An address that cannot be read (HTTP 404, a time-out, a cut connection) is
an Image that says why, as a missing file is; see Library.read and
Library.read_many.

The library is found by the path given to `Library`, else the
MARVOLAN_LIBRARY environment variable, else in the package's own folder
(where `pip install ./python` puts the one it builds), else where the system
finds libraries (ld.so's paths, the program's folder on Windows), else the
usual install folders (~/.local/lib, /usr/local/lib). Nothing is kept
between calls but an open HTTP connection a thread and host, and threads may
read at once.

`python -m marvolan PATH... [-l LIST] [--pretty]` prints the JSON report
that `marvolan -j` writes.
"""
import ctypes
import ctypes.util
import json
import os
import sys
import threading
from dataclasses import dataclass, field
from typing import BinaryIO, Callable, Dict, Iterable, List, Optional, Tuple, Union

from . import _sources

__all__ = ["GeoKey", "Georeferencing", "Image", "Library", "MarvolanError", "ReadManyError", "close_connections",
           "json_entry", "read", "read_bytes", "read_many", "report_entry", "version"]

# The fields of a record, in the report's order, with the report's labels.
_FIELDS = {"Model Tie Point": 0, "Pixel Scale": 1, "Image Width": 2, "Image Height": 3, "Error": 4}
_OK, _INVALID_ARGUMENT, _OUT_OF_MEMORY = 0, 1, 2
# What a read gives besides the texts: the 2.5 bits, and the 2.4 levels for a library without them.
_FLAG_GEOREFERENCING, _FLAG_WORLD_FILE, _FLAG_BIGTIFF = 2, 4, 8
_WITH_GEOREFERENCING, _WITH_WORLD_FILE = 2, 3
_TRANSFORMATION, _GEOKEYS, _WORLD_FILE = 5, 6, 7
# The library's codes as the JSON report writes them: the one translation of
# each into Python's values (None for JSON's null).
_READ_ERRORS = {0: "none", 1: "missing", 2: "noPermission", 3: "notAnImage", 4: "cutShort", 5: "damaged",
                6: "unsupported", 7: "system", 8: "fault"}
_FIELD_STATES = {0: "absent", 1: "read", 2: "unreadable"}
_SOURCES = {0: "none", 1: "tiePointAndScale", 2: "transformation", 3: "worldFile"}
_KEY_TYPES = {3: "short", 12: "double", 2: "ascii"}
_RASTER_TYPES = {0: None, 1: "area", 2: "point"}
_CRS_KEYS = {"projected": 3072, "geographic": 2048, "vertical": 4096}
_UNITS_KEYS = {"projectedLinear": 3076, "geographicLinear": 2052, "geographicAngular": 2054, "vertical": 4099}


def _crs(kind: int, code: int) -> object:
    """A CRS key's value from marvolan_crs: None, its EPSG code, or "userDefined"."""
    return {0: None, 1: code, 2: "userDefined"}[kind]


class MarvolanError(Exception):
    """The library could not be loaded, or refused a call (a path that is not
    valid UTF-8, say, or no memory left)."""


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


@dataclass(frozen=True)
class GeoKey:
    """One key of the GeoKey directory, as the file lists it."""
    id: int                                      # 1024 for GTModelTypeGeoKey, and so on
    type: str                                    # "short", "double" or "ascii"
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
    transform_source: str                        # "none", "tiePointAndScale", "transformation" or "worldFile"
    crs: Dict[str, object]                       # "projected", "geographic", "vertical": EPSG code, "userDefined" or None
    model_type: Optional[int]                    # 1 projected, 2 geographic, 3 geocentric
    raster_type: Optional[str]                   # "area", "point", or None when the file does not say
    transformation: Tuple[float, ...]            # ModelTransformationTag's 16 numbers
    keys: Tuple[GeoKey, ...]
    fields: Dict[str, Tuple[str, str]]           # each field's state ("absent", "read", "unreadable") and why
    world_file: Optional[str]                    # the world file found beside the image
    # "projectedLinear", "geographicLinear", "geographicAngular", "vertical": each units key as
    # {"code": 9001, "name": "metre"} (name None for a code not known), or None when absent; empty
    # with a library before 2.6
    units: Dict[str, Optional[Dict[str, object]]] = field(default_factory=dict)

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
class Image:
    """What was read of one image."""
    path: str
    found: bool                                  # False when the path named nothing ("? File not found")
    texts: Dict[str, str] = field(default_factory=dict)  # each field as the report shows it, by its label
    error: str = ""                              # why values are missing: "" when nothing is
    tie_point: Tuple[float, ...] = ()            # ModelTiepointTag's numbers, six a tie point
    pixel_scale: Tuple[float, ...] = ()          # ModelPixelScaleTag's numbers
    width: Optional[int] = None
    height: Optional[int] = None
    fault: str = ""                              # a fault the library contained inside a reader; "" for none
    read_error: str = "none"                     # why it could not be read, the same on every system
    georeferencing: Optional[Georeferencing] = None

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
        (the transform's t1, t2, t0, t4, t5, t3), half a pixel moved for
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
            fields["proj:transform"] = [t1, t2, t0, t4, t5, t3]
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


# What read takes: a path, an http:// or https:// address, a binary file-like
# object with seek and read, or a callable read(offset, size) -> bytes.
Source = Union[str, bytes, os.PathLike, BinaryIO, Callable[[int, int], bytes]]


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


class Library:
    """libmarvolan, loaded once; `read` and the other functions of this
    module use one made on first use."""

    def __init__(self, path: Optional[str] = None):
        errors = []
        for candidate in [path] if path else _candidates():
            try:
                # Every call but a path's read takes microseconds and touches
                # no file, so it keeps the interpreter's lock: letting it go
                # and taking it back costs a thread among busy threads up to
                # the switch interval (5 ms) each time, which made eight
                # threads reading over HTTP five times slower than one. A
                # source's callbacks let the lock go in their own socket
                # calls. A path's read may wait on a disk or a network
                # share, so it lets the lock go, through a second handle.
                self._lib = ctypes.PyDLL(candidate)
                self._files = ctypes.CDLL(candidate)
                break
            except OSError as e:
                errors.append("%s: %s" % (candidate, e))
        else:
            how = "" if path else " (set MARVOLAN_LIBRARY to its path)"
            raise MarvolanError("libmarvolan could not be loaded%s: %s" % (how, "; ".join(errors)))
        lib, record = self._lib, ctypes.c_void_p
        if not hasattr(lib, "marvolan_version"):
            raise MarvolanError("%s is not libmarvolan" % lib._name)
        lib.marvolan_version.restype = ctypes.c_char_p
        lib.marvolan_version.argtypes = []
        major = lib.marvolan_version().decode().split(".")[0]
        if major != "2":
            raise MarvolanError("%s is libmarvolan %s; this package needs version 2" %
                                (lib._name, lib.marvolan_version().decode()))
        for name in ("marvolan_read_file", "marvolan_read_file_texts"):
            getattr(self._files, name).argtypes = [ctypes.c_char_p, ctypes.POINTER(record)]
        lib.marvolan_read_memory.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.POINTER(record)]
        lib.marvolan_free_record.argtypes = [record]
        lib.marvolan_found.argtypes = [record]
        lib.marvolan_text.argtypes = [record, ctypes.c_int]
        lib.marvolan_text.restype = ctypes.c_char_p
        lib.marvolan_fault.argtypes = [record]
        lib.marvolan_fault.restype = ctypes.c_char_p
        lib.marvolan_numbers.argtypes = [record, ctypes.c_int, ctypes.POINTER(ctypes.POINTER(ctypes.c_double))]
        lib.marvolan_numbers.restype = ctypes.c_size_t
        lib.marvolan_size.argtypes = [record, ctypes.c_int, ctypes.POINTER(ctypes.c_ulong)]
        lib.marvolan_report_entry.argtypes = [ctypes.c_char_p, record, ctypes.POINTER(ctypes.c_void_p),
                                              ctypes.POINTER(ctypes.c_size_t)]
        lib.marvolan_free.argtypes = [ctypes.c_void_p]
        self._files.marvolan_read_file_with.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(record)]
        lib.marvolan_read_memory_with.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_int,
                                                  ctypes.POINTER(record)]
        lib.marvolan_read_error.argtypes = [record]
        lib.marvolan_field_state.argtypes = [record, ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
        lib.marvolan_geokey_count.argtypes = [record]
        lib.marvolan_geokey_count.restype = ctypes.c_size_t
        lib.marvolan_geokey.argtypes = [record, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int),
                                        ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_char_p)]
        lib.marvolan_geokey_numbers.argtypes = [record, ctypes.c_size_t, ctypes.POINTER(ctypes.POINTER(ctypes.c_double))]
        lib.marvolan_geokey_numbers.restype = ctypes.c_size_t
        lib.marvolan_geokey_text.argtypes = [record, ctypes.c_size_t]
        lib.marvolan_geokey_text.restype = ctypes.c_char_p
        lib.marvolan_model_type.argtypes = [record]
        lib.marvolan_raster_type.argtypes = [record]
        lib.marvolan_crs.argtypes = [record, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        lib.marvolan_transform.argtypes = [record, ctypes.POINTER(ctypes.c_double)]
        lib.marvolan_world_file.argtypes = [record]
        lib.marvolan_world_file.restype = ctypes.c_char_p
        # Since 2.5; a 2.4 library is read through the levels, and its refusals have no text.
        # Since 2.6.
        self._units = hasattr(lib, "marvolan_units")
        if self._units:
            lib.marvolan_units.argtypes = [record, ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
            lib.marvolan_json_entry.argtypes = [ctypes.c_char_p, record, ctypes.POINTER(ctypes.c_void_p),
                                                ctypes.POINTER(ctypes.c_size_t)]
        self._flags = hasattr(lib, "marvolan_read_file_flags")
        if self._flags:
            self._files.marvolan_read_file_flags.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.POINTER(record)]
            lib.marvolan_read_memory_flags.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_uint,
                                                       ctypes.POINTER(record)]
            lib.marvolan_result_text.argtypes = [ctypes.c_int]
            lib.marvolan_result_text.restype = ctypes.c_char_p
        self._number = lib.marvolan_version_number() if hasattr(lib, "marvolan_version_number") else 20400
        # Since 2.7: sources of the caller's own, and BigTIFF, asked for by the same reads.
        self._sources = self._number >= 20700 and hasattr(lib, "marvolan_read_source")
        if self._sources:
            lib.marvolan_read_source.argtypes = [ctypes.POINTER(_sources.CSource), ctypes.c_char_p, ctypes.c_uint,
                                                 ctypes.POINTER(record)]
        self._bigtiff = _FLAG_BIGTIFF if self._sources else 0

    def version(self) -> str:
        """The library's version, "<major>.<minor>"."""
        return self._lib.marvolan_version().decode()

    def read(self, path: "Source", name: Optional[str] = None, *, size: Optional[int] = None,
             timeout: float = 30.0) -> Image:
        """Reads the image at path, choosing the reader by the name's extension
        as marvolan.exe does. A missing or unreadable file is no exception:
        the Image says so (found, error). The georeferencing includes a
        world file beside the image when it has no transform of its own.
        With a library of 2.7 or later a BigTIFF is read as a TIFF.

        path may also be (library 2.7 or later; an older one is a MarvolanError):
        - an http:// or https:// address (a str): read by range requests, one
          for most images, each with timeout seconds; the Image's path is the
          address as given, and the library reads it under the address
          without its query, fragment or password (its path's extension
          picks the reader; name= picks another);
        - a binary file-like object with seek and read: under its name
          attribute, or name=; its position is put back afterwards;
        - a callable read(offset, size) -> bytes, giving up to size bytes
          from offset on (fewer only at the end): under name=, which it
          needs, with size= its length in bytes where it knows it (an image
          larger than the library's first read needs it).
        An address that cannot be read (HTTP 404, a time-out, a cut
        connection), or a file-like object's or callable's OSError, is no
        exception either: the Image says why, with read_error "missing",
        "noPermission" or "system". Any other exception raised by a
        file-like object or callable is raised here, once the library has
        returned, as is a TypeError for one that gives no bytes and a
        ValueError for one that gives more than asked. No world file is
        looked for beside these."""
        return self._read(path, name, size, timeout, _sources.shared)

    def read_many(self, paths: "Iterable[Union[Source, tuple]]", workers: int = 8, *,
                  timeout: float = 30.0) -> List[Image]:
        """Reads many images at once on up to workers threads, and returns their
        Images in the order given. Each item is anything read takes as path,
        or a tuple of read's arguments, (path, name) or (path, name, size);
        timeout is each address's, as for read. An image that cannot be read
        is an Image that says why, as read gives it.

        Reading an item that raises (a bad argument, a library too old for
        addresses, a callable's own exception) does not stop the others:
        once all are done, a ReadManyError is raised whose results holds
        every Image, with the exception in the place of each item that
        raised, and whose errors lists (index, exception) for those. Ctrl-C
        (or another BaseException) is raised at once; reads not yet started
        are dropped. Each thread keeps one connection a host, and the
        connections are closed when the call returns."""
        items = list(paths)
        if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
            raise ValueError("workers must be a whole number of 1 or more, not %r" % (workers,))
        if not items:
            return []
        results: list = [None] * len(items)
        raised: Dict[int, BaseException] = {}
        connections = _sources.Connections(tracked=True, system_timeouts=True)
        # Each thread takes the next item until none is left or one raised
        # what is not an Exception (Ctrl-C in a callable, say). A pool of
        # futures cost each item a future, a lock and the waking of the
        # caller's thread, all under the interpreter's lock that the reads
        # themselves are bound by.
        order, taking = iter(range(len(items))), threading.Lock()
        stop: List[BaseException] = []

        def work():
            try:
                _sources.block_signals()
                while not stop:
                    with taking:
                        index = next(order, None)
                    if index is None:
                        return
                    try:
                        results[index] = self._item(items[index], timeout, connections)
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
            connections.close()
        if stop:
            raise stop[0]
        if raised:
            errors = sorted(raised.items())
            raise ReadManyError(results, errors) from errors[0][1]
        return results

    def _item(self, item, timeout, connections) -> Image:
        if isinstance(item, tuple):
            if not 1 <= len(item) <= 3:
                raise TypeError("a tuple given to read_many is (path, name) or (path, name, size), not %d items" %
                                len(item))
            path, name, size = (item + (None, None))[:3]
            return self._read(path, name, size, timeout, connections)
        return self._read(item, None, None, timeout, connections)

    @staticmethod
    def _names_itself(path, name, size) -> bool:
        """Whether path is a file's path rather than a source; a path takes no name= or size=."""
        if not isinstance(path, (str, bytes, os.PathLike)) or _sources.is_url(path):
            return False
        if name is not None or size is not None:
            raise ValueError("name= and size= are for addresses, file-like objects and callables; "
                             "a path names itself")
        return True

    def _read(self, path, name, size, timeout, connections) -> Image:
        if self._names_itself(path, name, size):
            if self._flags:
                return self._image(path, lambda record: self._files.marvolan_read_file_flags(
                    _utf8(path), _FLAG_WORLD_FILE | self._bigtiff, ctypes.byref(record)))
            return self._image(path, lambda record: self._files.marvolan_read_file_with(
                _utf8(path), _WITH_WORLD_FILE, ctypes.byref(record)))
        source, named, shown = self._source(path, name, size, timeout, connections)
        return self._image(shown, lambda record: self._from_source(
            source, named, _FLAG_WORLD_FILE | self._bigtiff, record))

    def _source(self, path, name, size, timeout, connections):
        made = _sources.make(path, name, size, timeout, connections)
        if not self._sources:
            raise MarvolanError("libmarvolan %s cannot read from an address, a file-like object or a callable: "
                                "that needs 2.7 or later" % self.version())
        return made[0], _utf8(made[1]), made[2]

    def _from_source(self, source, name: bytes, flags: int, record) -> int:
        """marvolan_read_source over source; an exception its callbacks kept
        is raised here, after the library returned, with the record freed."""
        bridge = _sources.Bridge(source)
        try:
            result = self._lib.marvolan_read_source(ctypes.byref(bridge.c), name, flags, ctypes.byref(record))
        finally:
            source.finish()
        if bridge.error is not None:
            self._lib.marvolan_free_record(record)
            record.value = None
            error, bridge.error = bridge.error, None
            raise error
        return result

    def read_bytes(self, data: bytes, name: str) -> Image:
        """Reads an image held in memory; name picks the reader by its extension
        and stands for the file in error texts."""
        data = bytes(data)
        if self._flags:
            return self._image(name, lambda record: self._lib.marvolan_read_memory_flags(
                data, len(data), _utf8(name), _FLAG_GEOREFERENCING | self._bigtiff, ctypes.byref(record)))
        return self._image(name, lambda record: self._lib.marvolan_read_memory_with(
            data, len(data), _utf8(name), _WITH_GEOREFERENCING, ctypes.byref(record)))

    def report_entry(self, path: str) -> bytes:
        """The report entry marvolan.exe writes for the image at path:
        Windows-1253 bytes with CR LF line ends."""
        name = _utf8(path)
        return self._entry(name, lambda r: self._files.marvolan_read_file_texts(name, ctypes.byref(r)),
                           self._lib.marvolan_report_entry)

    def json_entry(self, path: "Source", name: Optional[str] = None, *, size: Optional[int] = None,
                   timeout: float = 30.0) -> bytes:
        """The entry `marvolan -j` writes for the image at path, as UTF-8
        bytes: one JSON object (see docs/library.md), read as the program
        reads it (a BigTIFF as a TIFF, with a library of 2.7 or later, as the
        JSON report reads it). Needs a library of 2.6 or later. path may be
        anything read takes (2.7 or later), with the same name=, size= and
        timeout=; the entry's path is then the address or name as read's
        Image gives it."""
        if not self._units:
            raise MarvolanError("libmarvolan %s has no JSON entries (2.6 and later have)" % self.version())
        flags = _FLAG_WORLD_FILE | self._bigtiff
        if self._names_itself(path, name, size):
            raw = _utf8(path)
            return self._entry(raw, lambda r: self._files.marvolan_read_file_flags(raw, flags, ctypes.byref(r)),
                               self._lib.marvolan_json_entry)
        source, named, shown = self._source(path, name, size, timeout, _sources.shared)
        return self._entry(_utf8(shown), lambda r: self._from_source(source, named, flags, r),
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
            why = ": " + self._lib.marvolan_result_text(result).decode() if self._flags else ""
            raise MarvolanError("libmarvolan refused the call (code %d)%s" % (result, why))

    def _call(self, reading):
        record = ctypes.c_void_p()
        self._check(reading(record))
        return record

    def _image(self, path, reading) -> Image:
        record = self._call(reading)
        try:
            return self._from_record(path, record)
        finally:
            self._lib.marvolan_free_record(record)

    def _from_record(self, path, record) -> Image:
        """The Image of a record: from its JSON entry where that gives every
        value exactly as the getters do (eight foreign calls where the
        getters make forty or more, each costing more than its work), else
        from the getters."""
        image = self._from_entry(path, record) if self._units else None
        return image if image is not None else self._from_calls(path, record)

    def _texts(self, record) -> Dict[str, str]:
        text = self._lib.marvolan_text
        return {label: text(record, k).decode("utf-8") for label, k in _FIELDS.items()}

    def _from_entry(self, path, record) -> Optional[Image]:
        """The Image from marvolan_json_entry, or None where the entry would
        not give the getters' values. The entry writes each double in the
        fewest digits that read back as the same double (std::to_chars),
        which json reads back exactly, and every text as the getters give it,
        but for three things: NaN and the infinities (null), -0.0 ("-0",
        which json reads as the integer 0), and a text with a byte that is
        not UTF-8 or a control character (a \\u escape, where a getter gives
        the bytes as they are, or up to a 0 byte). Any of those sends the
        record to the getters; the texts of the report come from
        marvolan_text either way."""
        lib = self._lib
        entry, size = ctypes.c_void_p(), ctypes.c_size_t()
        if lib.marvolan_json_entry(b"", record, ctypes.byref(entry), ctypes.byref(size)) != _OK:
            return None
        try:
            raw = ctypes.string_at(entry, size.value)
        finally:
            lib.marvolan_free(entry)
        if b"\\u" in raw or b"-0," in raw or b"-0]" in raw:
            return None
        try:
            j = json.loads(raw)
        except ValueError:  # UnicodeDecodeError among them: bytes the library took for UTF-8 and Python does not
            return None
        tie_point, pixel_scale, matrix = (_doubles(j[name]) for name in ("tiePoint", "pixelScale", "transformation"))
        transform = j["transform"]
        coefficients = _doubles(transform["coefficients"]) if transform else ()
        if None in (tie_point, pixel_scale, matrix, coefficients):
            return None
        keys = []
        for key in j["geoKeys"]:
            values = _doubles(key.get("values"))
            if values is None:
                return None
            kind, unreadable = key["type"], key.get("unreadable", "")
            # marvolan_geokey_text: an ASCII key's text, "" where it could not be taken; None for a number key.
            keys.append(GeoKey(id=key["id"], type=kind, count=key["count"], values=values,
                               text=key.get("text", "") if kind == "ascii" else None, unreadable=unreadable))
        texts = self._texts(record)
        return Image(path=os.fsdecode(path), found=j["found"], texts=texts, error=texts.pop("Error"),
                     tie_point=tie_point, pixel_scale=pixel_scale, width=j["width"], height=j["height"],
                     fault=j["fault"], read_error=j["errorCode"],
                     georeferencing=Georeferencing(
                         transform=coefficients if transform else None,
                         transform_source=transform["source"] if transform else "none", crs=j["crs"],
                         model_type=j["modelType"], raster_type=j["rasterType"], transformation=matrix,
                         keys=tuple(keys),
                         fields={name: (state["state"], state.get("reason", ""))
                                 for name, state in j["fields"].items()},
                         world_file=j["worldFile"], units=j["units"]))

    def _from_calls(self, path, record) -> Image:
        lib = self._lib
        texts = self._texts(record)
        numbers = {label: self._numbers(record, _FIELDS[label]) for label in ("Model Tie Point", "Pixel Scale")}
        sizes = {}
        for label in ("Image Width", "Image Height"):
            value = ctypes.c_ulong()
            sizes[label] = value.value if lib.marvolan_size(record, _FIELDS[label], ctypes.byref(value)) else None
        return Image(path=os.fsdecode(path), found=bool(lib.marvolan_found(record)), texts=texts, error=texts.pop("Error"),
                     tie_point=numbers["Model Tie Point"], pixel_scale=numbers["Pixel Scale"],
                     width=sizes["Image Width"], height=sizes["Image Height"],
                     fault=lib.marvolan_fault(record).decode("utf-8"),
                     read_error=_READ_ERRORS[lib.marvolan_read_error(record)],
                     georeferencing=self._georeferencing(record))

    def _numbers(self, record, field):
        values = ctypes.POINTER(ctypes.c_double)()
        count = self._lib.marvolan_numbers(record, field, ctypes.byref(values))
        return tuple(values[i] for i in range(count))

    def _georeferencing(self, record) -> Georeferencing:
        lib = self._lib
        keys = []
        for k in range(lib.marvolan_geokey_count(record)):
            kind, count, reason = ctypes.c_int(), ctypes.c_size_t(), ctypes.c_char_p()
            key = lib.marvolan_geokey(record, k, ctypes.byref(kind), ctypes.byref(count), ctypes.byref(reason))
            values = ctypes.POINTER(ctypes.c_double)()
            n = lib.marvolan_geokey_numbers(record, k, ctypes.byref(values))
            text = lib.marvolan_geokey_text(record, k)
            keys.append(GeoKey(id=key, type=_KEY_TYPES[kind.value], count=count.value,
                               values=tuple(values[i] for i in range(n)),
                               text=None if text is None else _fileText(text), unreadable=reason.value.decode()))
        crs = {}
        for label, which in _CRS_KEYS.items():
            code = ctypes.c_int()
            kind = lib.marvolan_crs(record, which, ctypes.byref(code))
            crs[label] = _crs(kind, code.value)
        fields = {}
        for label, field in (("tiePoint", 0), ("pixelScale", 1), ("transformation", _TRANSFORMATION),
                             ("geoKeys", _GEOKEYS), ("worldFile", _WORLD_FILE)):
            reason = ctypes.c_char_p()
            state = lib.marvolan_field_state(record, field, ctypes.byref(reason))
            fields[label] = (_FIELD_STATES[state], reason.value.decode("utf-8", "replace"))
        units = {}
        if self._units:
            for label, which in _UNITS_KEYS.items():
                name = ctypes.c_char_p()
                code = lib.marvolan_units(record, which, ctypes.byref(name))
                units[label] = {"code": code, "name": name.value and name.value.decode()} if code else None
        t = (ctypes.c_double * 6)()
        source = _SOURCES[lib.marvolan_transform(record, t)]
        raster = lib.marvolan_raster_type(record)
        world = lib.marvolan_world_file(record).decode("utf-8", "surrogateescape")
        return Georeferencing(transform=tuple(t) if source != "none" else None, transform_source=source, crs=crs,
                              model_type=lib.marvolan_model_type(record) or None,
                              raster_type=_RASTER_TYPES[raster],
                              transformation=self._numbers(record, _TRANSFORMATION), keys=tuple(keys), fields=fields,
                              world_file=world or None, units=units)


def _doubles(values: Optional[list]) -> Optional[Tuple[float, ...]]:
    """A JSON entry's list of doubles as the getters give them: () for none
    (null), None where one is null (not a finite number). A double written
    without a fraction is read by json as an int, whose float is that double:
    both name the same decimal number, and each conversion rounds correctly."""
    if not values:
        return ()
    if None in values:
        return None
    return tuple([float(v) for v in values])


def _fileText(raw: bytes) -> str:
    """A text from a file: UTF-8, else each byte as its Latin-1 character, as the JSON report has it."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def _utf8(path: "Union[str, bytes, os.PathLike]") -> bytes:
    """A path as the library takes it: UTF-8, from a str, bytes or any
    os.PathLike. A path with a 0 byte is a ValueError, as Python's own open()
    makes it (C would read the name only up to it); a name that is not UTF-8
    (which the library does not take) is a MarvolanError naming it."""
    path = os.fspath(path)
    raw = path if isinstance(path, bytes) else path.encode("utf-8", "surrogateescape")
    if b"\0" in raw:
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


def read(path: "Source", name: Optional[str] = None, *, size: Optional[int] = None, timeout: float = 30.0) -> Image:
    """Reads the image at path (a path, an http:// or https:// address, a
    binary file-like object or a callable read(offset, size) -> bytes) with
    the library found as the module says; see Library.read."""
    return _library().read(path, name, size=size, timeout=timeout)


def read_many(paths: "Iterable[Union[Source, tuple]]", workers: int = 8, *, timeout: float = 30.0) -> List[Image]:
    """Reads many images on up to workers threads, in the order given; see Library.read_many."""
    return _library().read_many(paths, workers, timeout=timeout)


def close_connections() -> None:
    """Closes the HTTP connections the calling thread keeps open between
    reads of addresses (one a host); the next read opens them again.
    read_many closes its own."""
    _sources.close_connections()


def read_bytes(data: bytes, name: str) -> Image:
    """Reads an image held in memory; name picks the reader by its extension."""
    return _library().read_bytes(data, name)


def report_entry(path: str) -> bytes:
    """The report entry marvolan.exe writes for the image at path."""
    return _library().report_entry(path)


def json_entry(path: "Source", name: Optional[str] = None, *, size: Optional[int] = None,
               timeout: float = 30.0) -> bytes:
    """The entry `marvolan -j` writes for the image at path, as UTF-8 bytes; see Library.json_entry."""
    return _library().json_entry(path, name, size=size, timeout=timeout)
