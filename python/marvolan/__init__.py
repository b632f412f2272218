"""The georeferencing and size of TIFF, JPEG and PNG images, read in process
by libmarvolan (libmarvolan.so.2 on Linux, marvolan.dll on Windows).

    import marvolan
    image = marvolan.read("sheet1.tif")
    image.width, image.height          # 640, 480 (None when the image does not say)
    image.tie_point, image.pixel_scale # the numbers as the file holds them
    image.texts["Image Width"]         # "640": what the report shows

The library is found by the path given to `Library`, else the
MARVOLAN_LIBRARY environment variable, else where the system finds libraries
(ld.so's paths, the program's folder on Windows), else the usual install
folders (~/.local/lib, /usr/local/lib). Nothing is kept between calls, and
threads may read at once.
"""
import ctypes
import ctypes.util
import os
import sys
from dataclasses import dataclass, field
from typing import Dict, Optional, Tuple

__all__ = ["Image", "Library", "MarvolanError", "read", "read_bytes", "report_entry", "version"]

# The fields of a record, in the report's order, with the report's labels.
_FIELDS = {"Model Tie Point": 0, "Pixel Scale": 1, "Image Width": 2, "Image Height": 3, "Error": 4}
_OK, _INVALID_ARGUMENT, _OUT_OF_MEMORY = 0, 1, 2


class MarvolanError(Exception):
    """The library could not be loaded, or refused a call (a path that is not
    valid UTF-8, say, or no memory left)."""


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


def _candidates():
    named = os.environ.get("MARVOLAN_LIBRARY")
    if named:
        yield named
        return
    if sys.platform == "win32":
        yield "marvolan.dll"
        return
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
                self._lib = ctypes.CDLL(candidate)
                break
            except OSError as e:
                errors.append("%s: %s" % (candidate, e))
        else:
            raise MarvolanError("libmarvolan not found (set MARVOLAN_LIBRARY to its path): " + "; ".join(errors))
        lib, record = self._lib, ctypes.c_void_p
        lib.marvolan_version.restype = ctypes.c_char_p
        lib.marvolan_version.argtypes = []
        for name in ("marvolan_read_file", "marvolan_read_file_texts"):
            getattr(lib, name).argtypes = [ctypes.c_char_p, ctypes.POINTER(record)]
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

    def version(self) -> str:
        """The library's version, "<major>.<minor>"."""
        return self._lib.marvolan_version().decode()

    def read(self, path: str) -> Image:
        """Reads the image at path, choosing the reader by the name's extension
        as marvolan.exe does. A missing or unreadable file is no exception:
        the Image says so (found, error)."""
        return self._image(path, lambda record: self._lib.marvolan_read_file(_utf8(path), ctypes.byref(record)))

    def read_bytes(self, data: bytes, name: str) -> Image:
        """Reads an image held in memory; name picks the reader by its extension
        and stands for the file in error texts."""
        data = bytes(data)
        return self._image(name, lambda record: self._lib.marvolan_read_memory(
            data, len(data), _utf8(name), ctypes.byref(record)))

    def report_entry(self, path: str) -> bytes:
        """The report entry marvolan.exe writes for the image at path:
        Windows-1253 bytes with CR LF line ends."""
        record = self._call(lambda r: self._lib.marvolan_read_file_texts(_utf8(path), ctypes.byref(r)))
        try:
            entry, size = ctypes.c_void_p(), ctypes.c_size_t()
            self._check(self._lib.marvolan_report_entry(_utf8(path), record, ctypes.byref(entry), ctypes.byref(size)))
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
            raise MarvolanError("libmarvolan refused the call (code %d)" % result)

    def _call(self, reading):
        record = ctypes.c_void_p()
        self._check(reading(record))
        return record

    def _image(self, path, reading) -> Image:
        lib, record = self._lib, self._call(reading)
        try:
            texts = {label: lib.marvolan_text(record, k).decode("utf-8") for label, k in _FIELDS.items()}
            numbers = {}
            for label in ("Model Tie Point", "Pixel Scale"):
                values = ctypes.POINTER(ctypes.c_double)()
                count = lib.marvolan_numbers(record, _FIELDS[label], ctypes.byref(values))
                numbers[label] = tuple(values[i] for i in range(count))
            sizes = {}
            for label in ("Image Width", "Image Height"):
                value = ctypes.c_ulong()
                sizes[label] = value.value if lib.marvolan_size(record, _FIELDS[label], ctypes.byref(value)) else None
            return Image(path=path, found=bool(lib.marvolan_found(record)), texts=texts, error=texts.pop("Error"),
                         tie_point=numbers["Model Tie Point"], pixel_scale=numbers["Pixel Scale"],
                         width=sizes["Image Width"], height=sizes["Image Height"],
                         fault=lib.marvolan_fault(record).decode("utf-8"))
        finally:
            lib.marvolan_free_record(record)


def _utf8(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


_default: Optional[Library] = None


def _library() -> Library:
    global _default
    if _default is None:
        _default = Library()
    return _default


def version() -> str:
    """The library's version, "<major>.<minor>"."""
    return _library().version()


def read(path: str) -> Image:
    """Reads the image at path with the library found as the module says."""
    return _library().read(path)


def read_bytes(data: bytes, name: str) -> Image:
    """Reads an image held in memory; name picks the reader by its extension."""
    return _library().read_bytes(data, name)


def report_entry(path: str) -> bytes:
    """The report entry marvolan.exe writes for the image at path."""
    return _library().report_entry(path)
