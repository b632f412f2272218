"""What read and aread were given, other than a path, made into a source
for the reader (see _reader): an http:// or https:// address, an s3://
address, a path in a store the caller passes, a binary file-like object (an
fsspec file among them), a callable, or an image's bytes. A Call holds what
one read or one read_many shares among its images: the options, the HTTP
connections, the S3 client.
"""
import os
import re
import threading
from typing import Optional

from . import _http, _reader, _stores

# An address's scheme, as in s3://bucket/key; a Windows path (C:\a.tif) has none.
_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.-]+)://")
_MOST_TIMEOUT = 1000000
# The doors to the stores of other schemes, as a clear error names them.
_FSSPEC = {"gs": "gcsfs", "gcs": "gcsfs", "az": "adlfs", "abfs": "adlfs", "abfss": "adlfs", "adl": "adlfs"}


class UnservedScheme(ValueError):
    """An address whose scheme no installed part reads."""


def scheme_of(source) -> Optional[str]:
    if not isinstance(source, str):
        return None
    match = _SCHEME.match(source)
    return match.group(1).lower() if match else None


def names_a_file(source) -> bool:
    """Whether source is a local path: a str, bytes or os.PathLike that is no address."""
    return isinstance(source, (str, bytes, os.PathLike)) and scheme_of(source) is None


class Call:
    """What one read or read_many (or aread, aread_many) shares among its
    images: how it reads addresses, its HTTP connections (a Pool of its own,
    or the single reads' shared one), its aiohttp session, its S3 client,
    the store paths are read in."""

    def __init__(self, options: _http.Options, pool: Optional[_http.Pool] = None, limit: int = 8, store=None,
                 endpoint_url: Optional[str] = None):
        self.options, self.pool, self.store = options, pool or _http.shared, store
        self._limit, self._endpoint = limit, endpoint_url
        self._client: Optional[_http.AsyncClient] = None
        self._s3: Optional[_stores.S3] = None
        self._lock = threading.Lock()

    def s3(self) -> "_stores.S3":
        with self._lock:
            if self._s3 is None:
                self._s3 = _stores.S3(self._endpoint, self.options.timeout, self.options.retries)
            return self._s3

    def client(self) -> "_http.AsyncClient":
        if self._client is None:
            self._client = _http.AsyncClient(self.options, self._limit)
        return self._client

    def close(self) -> None:
        if self.pool is not _http.shared:
            self.pool.close()

    async def aclose(self) -> None:
        if self._client is not None:
            await self._client.close()
        self.close()


def options(timeout, headers, cafile, verify, retries) -> _http.Options:
    """The options a call was given, checked."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 < timeout <= _MOST_TIMEOUT:
        raise ValueError("timeout must be a number of seconds above 0 and at most %d, not %r" % (_MOST_TIMEOUT, timeout))
    if isinstance(retries, bool) or not isinstance(retries, int) or not 0 <= retries <= 100:
        raise ValueError("retries must be a whole number from 0 to 100, not %r" % (retries,))
    pairs = list(headers.items()) if hasattr(headers, "items") else list(headers or ())
    for pair in pairs:
        if not (isinstance(pair, tuple) and len(pair) == 2 and all(isinstance(p, str) for p in pair)) or \
                any(c in pair[0] + pair[1] for c in "\r\n\0") or not pair[0].strip():
            raise ValueError("headers= holds names and values as texts without line ends, not %r" % (pair,))
        if pair[0].lower() in ("host", "range", "accept-encoding"):
            raise ValueError("headers= may not set %s: the read sets it" % pair[0])
    if cafile is not None and not isinstance(cafile, (str, os.PathLike)):
        raise TypeError("cafile= is a path, not %s" % type(cafile).__name__)
    return _http.Options(timeout=float(timeout), headers=tuple(pairs), cafile=os.fspath(cafile) if cafile else None,
                         verify=bool(verify), retries=retries)


def make(source, name, size: Optional[int], call: Call, asynchronous: bool = False):
    """The source for what read() was given (not a path), the name the
    library reads it under, and the path its Image carries."""
    if size is not None and (isinstance(size, bool) or not isinstance(size, int) or not 0 <= size < 2 ** 64):
        raise ValueError("size must be a number of bytes, 0 or more and below 2**64, not %r" % (size,))
    if name is not None and not isinstance(name, str):
        raise TypeError("name= is a str, not %s" % type(name).__name__)
    scheme = scheme_of(source)
    if isinstance(source, (str, os.PathLike)) and call.store is not None:
        path = os.fspath(source)
        return _stores.StoreSource(call.store, path, size), name if name is not None else path, path
    if scheme is not None:
        if size is not None:
            raise ValueError("size= is for a read callable, bytes or a store's path; an address finds its own")
        return _address(source, scheme, name, call, asynchronous)
    if isinstance(source, (bytes, bytearray, memoryview)):
        if name is None:
            raise TypeError("an image's bytes are read with name= (its extension picks the reader), or by "
                            "read_bytes(data, name)")
        return _reader.BytesSource(source), name, name
    kind = "file" if callable(getattr(source, "read", None)) and callable(getattr(source, "seek", None)) else \
        "callable" if callable(source) else None
    if kind is None:
        raise TypeError("marvolan reads a path, an http://, https:// or s3:// address, a binary file-like object "
                        "with seek and read, a callable read(offset, size) -> bytes, or an image's bytes with name=; "
                        "not %s" % type(source).__name__)
    if kind == "file":
        if size is not None:
            raise ValueError("size= is for a read callable, bytes or a store's path; a file-like object finds its own")
        if name is None:
            # An fsspec file has no name but its path in its file system.
            for own in (getattr(source, "name", None), getattr(source, "path", None)):
                if isinstance(own, (str, bytes, os.PathLike)):
                    name = os.fsdecode(own)
                    break
        if name is None:
            raise ValueError("a file-like object with no name needs name=: its extension picks the reader")
        return _reader.FileSource(source), name, name
    if name is None:
        raise ValueError("a read callable needs name=: its extension picks the reader")
    return _reader.CallableSource(source, size), name, name


def _address(address: str, scheme: str, name, call: Call, asynchronous: bool):
    named = name if name is not None else _http.shown(address)
    if scheme in ("http", "https"):
        if asynchronous and _http.aiohttp is not None:
            return _http.AsyncHttpSource(address, call.options, call.client()), named, address
        return _http.HttpSource(address, call.options, call.pool), named, address
    if scheme == "s3":
        if _stores.boto3 is None:
            raise UnservedScheme(_stores.S3_MISSING)
        return _stores.S3Source(address, call.s3()), name if name is not None else address, address
    door = _FSSPEC.get(scheme)
    raise UnservedScheme("%s:// addresses are read through an fsspec file system the caller passes: "
                         "read(%r, filesystem=fs) with %s" %
                         (scheme, address, "%s's file system (pip install %s)" % (door, door) if door else
                          "fsspec.filesystem(%r) (install fsspec and the package that serves %s://)" %
                          (scheme, scheme)))

