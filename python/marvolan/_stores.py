"""Images in byte stores read by path: an object store's client with a
ranged read (get_range(path, start=, end=) and get_range_async, with
head(path) for the length, as object-store clients in Python offer them),
an fsspec file system (cat_file(path, start, end) and _cat_file, size(path)),
and s3://bucket/key through boto3 with the standard AWS credentials.
"""
import os
import threading
from typing import Optional

from ._http import given_range
from ._reader import READ_MISSING, READ_NO_PERMISSION, READ_SYSTEM, SourceFailure, in_thread


def is_store(store) -> bool:
    return callable(getattr(store, "get_range", None)) or callable(getattr(store, "cat_file", None))


def _length(meta) -> Optional[int]:
    """An object's size from what head gives: a mapping with "size", or an object with .size."""
    size = meta.get("size") if isinstance(meta, dict) else getattr(meta, "size", None)
    return size if isinstance(size, int) and not isinstance(size, bool) else None


class StoreSource:
    """One path in a store. Stores give only bytes, so the image's length,
    which the library needs for an image larger than its first range, is
    asked of the store (head, size) unless the caller gave it (size=)."""

    def __init__(self, store, path: str, size: Optional[int]):
        self._store, self._path, self._size = store, path, size
        self._ranged = callable(getattr(store, "get_range", None))

    def _checked(self, data, offset: int, size: int):
        if not isinstance(data, (bytes, bytearray, memoryview)):
            try:
                data = memoryview(data)  # a store's own buffer type
            except TypeError:
                raise TypeError("the store gave %s, not bytes" % type(data).__name__) from None
        n = len(data) if isinstance(data, (bytes, bytearray)) else memoryview(data).nbytes
        if n > size:
            raise SourceFailure(READ_SYSTEM, "the store gave %d bytes for bytes %d-%d" % (n, offset, offset + size - 1))
        return data

    def fetch(self, offset: int, size: int, sink) -> None:
        if self._ranged:
            data = self._store.get_range(self._path, start=offset, end=offset + size)
        else:
            data = self._store.cat_file(self._path, start=offset, end=offset + size)
        sink.give(self._checked(data, offset, size))

    def size(self) -> Optional[int]:
        if self._size is not None:
            return self._size
        if self._ranged:
            head = getattr(self._store, "head", None)
            return _length(head(self._path)) if callable(head) else None
        return self._store.size(self._path)

    def _asynchronous(self, name: str):
        """The store's async twin of a method, where it has one it can run on this loop."""
        if self._ranged:
            return getattr(self._store, name + "_async", None)
        # An fsspec file system's coroutines run on the loop it was made for: one made with asynchronous=True.
        return getattr(self._store, "_" + name, None) if getattr(self._store, "asynchronous", False) else None

    async def afetch(self, offset: int, size: int, sink) -> None:
        fetching = self._asynchronous("get_range" if self._ranged else "cat_file")
        if fetching is None:
            await in_thread(self.fetch, offset, size, sink)
            return
        if self._ranged:
            data = await fetching(self._path, start=offset, end=offset + size)
        else:
            data = await fetching(self._path, start=offset, end=offset + size)
        sink.give(self._checked(data, offset, size))

    async def asize(self) -> Optional[int]:
        if self._size is not None:
            return self._size
        sizing = self._asynchronous("head" if self._ranged else "size")
        if sizing is None:
            return await in_thread(self.size)
        got = await sizing(self._path)
        return _length(got) if self._ranged else got

    def finish(self) -> None:
        pass


# s3:// ---------------------------------------------------------------------

try:
    import boto3
    import botocore.config
    import botocore.exceptions
except ImportError:
    boto3 = None

S3_MISSING = ("s3:// addresses are read through boto3, which is not installed: install it (Debian's python3-boto3, "
              "or pip install boto3), or pass filesystem= an fsspec file system for s3 (s3fs's S3FileSystem)")
# The codes S3 gives for an object or bucket that is not there, and for one that may not be read.
_MISSING = {"NoSuchKey", "NoSuchBucket", "NotFound", "404"}
_DENIED = {"AccessDenied", "InvalidAccessKeyId", "SignatureDoesNotMatch", "AllAccessDisabled", "403", "401"}


class S3:
    """The boto3 client of one call, made on first use: the standard AWS
    credentials and region, an endpoint from endpoint_url= or
    AWS_ENDPOINT_URL (AWS_ENDPOINT_URL_S3 first), as newer AWS tools read
    them; each request's connection and each of its reads bounded by the
    call's time-out, and botocore's own retries bounded by its retries."""

    def __init__(self, endpoint_url: Optional[str], timeout: float, retries: int):
        self._endpoint = endpoint_url or os.environ.get("AWS_ENDPOINT_URL_S3") or os.environ.get("AWS_ENDPOINT_URL")
        self._timeout, self._retries = timeout, retries
        self._client = None
        self._lock = threading.Lock()

    def client(self):
        with self._lock:
            if self._client is None:
                session = boto3.session.Session()
                settings = dict(connect_timeout=self._timeout, read_timeout=self._timeout,
                                retries={"max_attempts": self._retries + 1, "mode": "standard"})
                if self._endpoint:
                    # S3-compatible servers on an address of their own take the bucket in the path.
                    settings["s3"] = {"addressing_style": "path"}
                self._client = session.client("s3", endpoint_url=self._endpoint,
                                              region_name=session.region_name or "us-east-1",
                                              config=botocore.config.Config(**settings))
            return self._client


def s3_parts(address: str) -> tuple:
    """s3://bucket/key as (bucket, key), the key as written."""
    bucket, _, key = address[5:].partition("/")
    if not bucket or not key:
        raise ValueError("an s3:// address is s3://bucket/key, not %r" % address)
    return bucket, key


class S3Source:
    """An object in S3 (or a server that speaks its protocol), read by
    ranged GETs; the length comes with the first answer's Content-Range."""

    def __init__(self, address: str, s3: S3):
        self._address = address
        self._bucket, self._key = s3_parts(address)
        self._s3 = s3
        self._total: Optional[int] = None

    def fetch(self, offset: int, size: int, sink) -> None:
        client = self._s3.client()
        try:
            answer = client.get_object(Bucket=self._bucket, Key=self._key,
                                       Range="bytes=%d-%d" % (offset, offset + size - 1))
        except botocore.exceptions.ClientError as e:
            error = e.response.get("Error", {})
            code = str(error.get("Code", ""))
            status = str(e.response.get("ResponseMetadata", {}).get("HTTPStatusCode", ""))
            if code == "InvalidRange" or status == "416":
                return  # a range wholly past the end: the object ends before offset
            kind = READ_MISSING if code in _MISSING or status == "404" else \
                READ_NO_PERMISSION if code in _DENIED or status in ("401", "403") else READ_SYSTEM
            raise SourceFailure(kind, "S3 %s: %s" % (code or status, error.get("Message") or code)) from None
        except botocore.exceptions.BotoCoreError as e:
            raise SourceFailure(READ_SYSTEM, str(e)) from None
        body = answer["Body"]
        try:
            content_range = answer.get("ContentRange")
            want, total = given_range(self._address, offset, size, content_range) if content_range else \
                (answer.get("ContentLength"), None)
            got = 0
            while want is None or got < want:
                part = body.read(min(256 * 1024, want - got) if want is not None else 256 * 1024)
                if not part:
                    break
                if got + len(part) > size:
                    raise SourceFailure(READ_SYSTEM, "S3 gave more than bytes %d-%d" % (offset, offset + size - 1))
                sink.give(part)
                got += len(part)
            if want is not None and got < want:
                raise SourceFailure(READ_SYSTEM, "the connection was cut after %d of the %d bytes of %d-%d" %
                                    (got, want, offset, offset + want - 1))
            if total is not None:
                if self._total is not None and total != self._total:
                    raise SourceFailure(READ_SYSTEM, "S3 said the object holds %d bytes, then %d" %
                                        (self._total, total))
                self._total = total
                sink.total(total)
        except botocore.exceptions.BotoCoreError as e:
            raise SourceFailure(READ_SYSTEM, str(e)) from None
        finally:
            body.close()

    def size(self) -> Optional[int]:
        return self._total

    async def afetch(self, offset: int, size: int, sink) -> None:
        await in_thread(self.fetch, offset, size, sink)

    async def asize(self) -> Optional[int]:
        return self._total

    def finish(self) -> None:
        pass
