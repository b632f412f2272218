"""An image read through marvolan_reader: the library says which range it
needs, the source fetches it (a file, a callable, bytes, an HTTP server, an
object store) and gives the bytes as they come, and the record is ready when
the library asks for nothing more. The step logic is Reading's, once; drive
and adrive are the loop around it, one waiting for each fetch, the other
awaiting it.

A source is an object with fetch(offset, size, sink), which gives the
range's bytes from its start on through sink.give(piece) and, where it
learns it, the image's whole length through sink.total(length); size(),
asked only when the library needs the length and was not told it; and the
async twins afetch and asize. A failure that belongs to the image (a
missing file, an HTTP error) is a SourceFailure or an OSError; any other
exception is the caller's and is raised.
"""
import asyncio
import contextlib
import ctypes
import functools
import os
import threading
import time
import weakref
from typing import Callable, Optional

# The library's read error codes a source may give (marvolan.h).
READ_OK, READ_MISSING, READ_NO_PERMISSION, READ_SYSTEM = 0, 1, 2, 7
_OK, _OUT_OF_MEMORY = 0, 2
# What Reading.wanted gives when the library needs the image's length next.
SIZE = "size"


class SourceFailure(Exception):
    """A read that failed in a way the image's record should say: code is one
    of READ_MISSING, READ_NO_PERMISSION, READ_SYSTEM."""

    def __init__(self, code: int, reason: str):
        super().__init__(reason)
        self.code, self.reason = code, reason


def failure_of(error: BaseException) -> Optional[SourceFailure]:
    """The image's failure an exception stands for, None for one that is the caller's to see."""
    if isinstance(error, SourceFailure):
        return error
    if isinstance(error, OSError):
        code = READ_MISSING if isinstance(error, FileNotFoundError) else \
            READ_NO_PERMISSION if isinstance(error, PermissionError) else READ_SYSTEM
        return SourceFailure(code, str(error) or type(error).__name__)
    return None


def _pointer(piece):
    """piece as give's bytes argument, copying only what ctypes cannot point at."""
    if isinstance(piece, bytes):
        return piece
    if isinstance(piece, bytearray):
        return (ctypes.c_char * len(piece)).from_buffer(piece) if piece else b""
    return bytes(piece)


class TooManyBytes(ValueError):
    """A source gave more bytes than the range asked for."""


class Reading:
    """One marvolan_reader and where it stands: the range asked for, how
    much of it came, and whether the library needs the length next. It is
    the sink a source gives bytes to."""

    def __init__(self, lib, name: bytes, flags: int):
        self._lib = lib
        self._reader = ctypes.c_void_p()
        _check(lib.marvolan_reader_new(name, flags, ctypes.byref(self._reader)))
        self._offset = self._size = self._got = 0
        self._rounds = 0
        self._told = self._needs_size = False
        self._place, self._count = ctypes.c_uint64(), ctypes.c_size_t()

    def wanted(self):
        """What to fetch next: (offset, size), SIZE, or None when the record is ready."""
        if self._needs_size:
            return SIZE
        _check(self._lib.marvolan_reader_next(self._reader, self._place, self._count))
        if self._count.value == 0:
            return None
        self._offset, self._size, self._got = self._place.value, self._count.value, 0
        self._rounds += 1
        return self._offset, self._size

    def give(self, piece) -> None:
        """The next bytes of the range asked for, after those given before."""
        n = len(piece) if isinstance(piece, (bytes, bytearray)) else memoryview(piece).nbytes
        if self._got + n > self._size:
            raise TooManyBytes("the source gave %d bytes for a read of at most %d" % (self._got + n, self._size))
        if n:
            _check(self._lib.marvolan_reader_give(self._reader, self._offset + self._got, _pointer(piece), n))
            self._got += n

    def total(self, length: Optional[int]) -> None:
        """The image's whole length, as an answer told it."""
        if length is not None and 0 <= length < 2 ** 64:
            _check(self._lib.marvolan_reader_length(self._reader, length))
            self._told = True

    def answered(self) -> None:
        """The range's answer is whole. The library asks for the length only
        after a first range that came back whole, so only then is the source
        asked for it, and only where no answer told it."""
        self._needs_size = self._rounds == 1 and self._got == self._size and not self._told

    def sized(self, length: Optional[int]) -> None:
        self._needs_size = False
        self.total(length)

    def wants(self):
        """What to fetch, one after the other, until the record is ready."""
        want = self.wanted()
        while want is not None:
            yield want
            want = self.wanted()

    @contextlib.contextmanager
    def answering(self, want):
        """Around one fetch: a range's answer is whole when the fetch returns;
        a failure of the image's ends the range with it; any other exception
        is the caller's, and goes on."""
        try:
            yield
        except Exception as e:
            failure = failure_of(e)
            if failure is None:
                raise
            self.fail(failure)
        else:
            if want is not SIZE:
                self.answered()

    def fail(self, failure: SourceFailure) -> None:
        if self._needs_size:  # a length that cannot be had: the library says what that means
            self._needs_size = False
            return
        reason = failure.reason.encode("utf-8", "replace")
        _check(self._lib.marvolan_reader_fail(self._reader, failure.code, reason))

    def record(self) -> ctypes.c_void_p:
        record = ctypes.c_void_p()
        _check(self._lib.marvolan_reader_record(self._reader, ctypes.byref(record)))
        return record

    def close(self) -> None:
        self._lib.marvolan_reader_free(self._reader)
        self._reader = ctypes.c_void_p()


def _check(result: int) -> None:
    if result == _OUT_OF_MEMORY:
        raise MemoryError("libmarvolan: out of memory")
    if result != _OK:
        # A reader refusing what the package gave it is the package's fault, never the image's.
        raise AssertionError("libmarvolan's reader refused a step (code %d)" % result)


def drive(reading: Reading, source) -> None:
    """Fetches what the reader asks for until its record is ready."""
    for want in reading.wants():
        with reading.answering(want):
            reading.sized(source.size()) if want is SIZE else source.fetch(want[0], want[1], reading)


async def adrive(reading: Reading, source) -> None:
    """drive, awaiting each fetch."""
    for want in reading.wants():
        with reading.answering(want):
            reading.sized(await source.asize()) if want is SIZE else await source.afetch(want[0], want[1], reading)


class _Local:
    """A source whose reads wait on nothing remote: the async read calls the sync one."""

    async def afetch(self, offset: int, size: int, sink) -> None:
        self.fetch(offset, size, sink)

    async def asize(self) -> Optional[int]:
        return self.size()

    def finish(self) -> None:
        pass


# One lock per file-like object, so that reads of the same object from
# several threads (read_many([f] * 8)) do not seek between each other's seek
# and read. An object that cannot be weakly referred to shares one lock with
# every other such object.
_file_locks = weakref.WeakKeyDictionary()  # type: weakref.WeakKeyDictionary
_file_locks_guard = threading.Lock()
_unreferable_lock = threading.Lock()


def _lock_for(file) -> threading.Lock:
    with _file_locks_guard:
        try:
            return _file_locks.setdefault(file, threading.Lock())
        except TypeError:
            return _unreferable_lock


class FileSource(_Local):
    """A binary file-like object with seek and read (an fsspec file among
    them). Each read seeks first, so the object's position before the call
    does not matter; it is put back afterwards where the object can say it.
    The async read hands an object that is not a local file (an fsspec
    file's reads may wait on a network) to a thread."""

    def __init__(self, file):
        self._file = file
        self._lock = _lock_for(file)
        try:
            self._start = file.tell()
        except (OSError, AttributeError):
            self._start = None
        try:
            file.fileno()
            self._local = True
        except (OSError, AttributeError, ValueError):
            self._local = not hasattr(file, "fs")

    def fetch(self, offset: int, size: int, sink) -> None:
        with self._lock:
            self._file.seek(offset)
            got = 0
            while got < size:
                # A raw file may give fewer bytes than asked before its end.
                part = self._file.read(size - got)
                if part is None:
                    raise OSError("the file-like object has no bytes ready (a non-blocking stream)")
                if not isinstance(part, (bytes, bytearray, memoryview)):
                    raise TypeError("the file-like object's read gave %s, not bytes: open it in binary mode" %
                                    type(part).__name__)
                if not len(part):
                    break
                sink.give(part)
                got += memoryview(part).nbytes

    def size(self) -> Optional[int]:
        with self._lock:
            end = self._file.seek(0, os.SEEK_END)
            return end if isinstance(end, int) else self._file.tell()

    async def afetch(self, offset: int, size: int, sink) -> None:
        if self._local:
            self.fetch(offset, size, sink)
        else:
            await in_thread(self.fetch, offset, size, sink)

    async def asize(self) -> Optional[int]:
        return self.size() if self._local else await in_thread(self.size)

    def finish(self) -> None:
        if self._start is not None:
            with self._lock:
                try:
                    self._file.seek(self._start)
                except OSError:
                    pass


class CallableSource(_Local):
    """A callable read(offset, size) -> bytes (or, for aread, an awaitable of
    them), with the size the caller gives (None: found by a short read)."""

    def __init__(self, read: Callable, size: Optional[int]):
        self._read, self._size = read, size

    @staticmethod
    def _bytes(data):
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("the read callable gave %s, not bytes" % type(data).__name__)
        return data

    def fetch(self, offset: int, size: int, sink) -> None:
        sink.give(self._bytes(self._read(offset, size)))

    async def afetch(self, offset: int, size: int, sink) -> None:
        data = self._read(offset, size)
        if hasattr(data, "__await__"):
            data = await data
        sink.give(self._bytes(data))

    def size(self) -> Optional[int]:
        return self._size


class BytesSource(_Local):
    """An image's bytes, held by the caller."""

    def __init__(self, data):
        self._data = memoryview(data).cast("B")

    def fetch(self, offset: int, size: int, sink) -> None:
        sink.give(self._data[offset:offset + size])

    def size(self) -> Optional[int]:
        return len(self._data)


async def in_thread(function, *arguments):
    """function(*arguments) in the loop's thread pool (asyncio.to_thread, which Python 3.8 lacks)."""
    return await asyncio.get_running_loop().run_in_executor(None, functools.partial(function, *arguments))


def left(deadline: float) -> float:
    """What is left of a deadline, in seconds; a TimeoutError once it has passed."""
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        raise TimeoutError("timed out")
    return remaining
