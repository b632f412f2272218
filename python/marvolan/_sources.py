"""Bytes from elsewhere than a path, for marvolan_read_source:
an HTTP(S) address, a binary file-like object, or a callable
read(offset, size) -> bytes. Each is a Python object with read_at(offset,
size) and size(), which Bridge hands to the library as the C source's two
callbacks, and finish(), called once the library has returned.

The library asks for few, large ranges (the first 16 KiB of a TIFF, 64 KiB
of a JPEG, 4 KiB of a PNG, and for a TIFF whose values lie past that one
more range), so each read here is one request: nothing is read ahead or
kept between images.
"""
import base64
import ctypes
import http
import math
import os
import re
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import weakref
from typing import Callable, Dict, List, Optional, Set, Tuple
from urllib.parse import quote, unquote, urljoin, urlsplit, urlunsplit

from . import _reader

# The library's read error codes a source may give (marvolan.h).
READ_OK, READ_MISSING, READ_NO_PERMISSION, READ_SYSTEM = 0, 1, 2, 7

_READ = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t,
                         ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_void_p))
_SIZE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint64))


class CSource(ctypes.Structure):
    """marvolan_source."""
    _fields_ = [("read", _READ), ("size", _SIZE), ("context", ctypes.c_void_p)]


SourceFailure = _reader.SourceFailure


class Bridge:
    """One source as the C side sees it, for one marvolan_read_source call.
    It owns the callbacks, the structure and every reason text handed out,
    so all of them live until the call returns. No exception crosses into
    C: a SourceFailure or an OSError becomes the image's read error (as a
    file that cannot be read is no exception); anything else (a bug in a
    caller's callable, Ctrl-C) is kept, the read is failed, and `error`
    holds it for the caller to raise once the library has returned."""

    def __init__(self, source):
        self._source = source
        self._reasons: List[ctypes.Array] = []
        self.error: Optional[BaseException] = None
        self._read, self._size = _READ(self._on_read), _SIZE(self._on_size)
        self.c = CSource(self._read, self._size, None)

    def _fail(self, reason_out, code: int, reason: str) -> int:
        text = ctypes.create_string_buffer(reason.encode("utf-8", "replace"))
        self._reasons.append(text)
        if reason_out:
            reason_out[0] = ctypes.addressof(text)
        return code

    def _on_read(self, _context, offset, buffer, size, got, reason_out):
        got[0] = 0
        if self.error is not None:
            return self._fail(reason_out, READ_SYSTEM, "an earlier read raised %s" % type(self.error).__name__)
        try:
            data = self._source.read_at(offset, size)
            if not isinstance(data, bytes):
                data = bytes(data)  # a memoryview's len() counts its items, not its bytes
            if len(data) > size:
                raise ValueError("the source gave %d bytes for a read of at most %d" % (len(data), size))
            if data:
                ctypes.memmove(buffer, data, len(data))
            got[0] = len(data)
            return READ_OK
        except SourceFailure as e:
            return self._fail(reason_out, e.code, e.reason)
        except OSError as e:
            code = READ_MISSING if isinstance(e, FileNotFoundError) else \
                READ_NO_PERMISSION if isinstance(e, PermissionError) else READ_SYSTEM
            return self._fail(reason_out, code, str(e) or type(e).__name__)
        except BaseException as e:  # even Ctrl-C: nothing may unwind through the library's frames
            self.error = e
            return self._fail(reason_out, READ_SYSTEM, "%s: %s" % (type(e).__name__, e))

    def _on_size(self, _context, size_out):
        if self.error is not None:
            return 0
        try:
            size = self._source.size()
        except OSError:
            return 0  # a stream that cannot seek to its end: the library then goes by short reads
        except BaseException as e:
            self.error = e
            return 0
        if size is None:
            return 0
        size_out[0] = size
        return 1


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


class FileSource:
    """A binary file-like object with seek and read. Each read seeks first,
    so the object's position before the call does not matter; it is put back
    afterwards where the object can say it (tell)."""

    def __init__(self, file):
        self._file = file
        self._lock = _lock_for(file)
        try:
            self._start = file.tell()
        except (OSError, AttributeError):
            self._start = None

    def read_at(self, offset: int, size: int) -> bytes:
        with self._lock:
            return self._read_at(offset, size)

    def _read_at(self, offset: int, size: int) -> bytes:
        self._file.seek(offset)
        parts, got = [], 0
        while got < size:
            # A raw file may give fewer bytes than asked before its end.
            part = self._file.read(size - got)
            if part is None:
                raise OSError("the file-like object has no bytes ready (a non-blocking stream)")
            if not isinstance(part, (bytes, bytearray, memoryview)):
                raise TypeError("the file-like object's read gave %s, not bytes: open it in binary mode" %
                                type(part).__name__)
            if not part:
                break
            parts.append(bytes(part))
            got += len(part)
        return b"".join(parts)

    def size(self) -> Optional[int]:
        with self._lock:
            end = self._file.seek(0, os.SEEK_END)
            return end if isinstance(end, int) else self._file.tell()

    def finish(self) -> None:
        if self._start is not None:
            with self._lock:
                try:
                    self._file.seek(self._start)
                except OSError:
                    pass


class CallableSource:
    """A callable read(offset, size) -> bytes, with the size the caller gives
    (None: found by a short read)."""

    def __init__(self, read: Callable[[int, int], bytes], size: Optional[int]):
        self._read, self._size = read, size

    def read_at(self, offset: int, size: int) -> bytes:
        data = self._read(offset, size)
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("the read callable gave %s, not bytes" % type(data).__name__)
        return data

    def size(self) -> Optional[int]:
        return self._size

    def finish(self) -> None:
        pass


# HTTP ---------------------------------------------------------------------
#
# A small HTTP/1.1 client of its own on the socket module: the library asks
# for one or two ranges an image, so what a request costs in Python is what
# the package costs. A request is one prebuilt byte string, sent at once; its
# answer is received into the connection's own buffer, and of its headers
# only the few a range read needs are looked at.

_REDIRECTS = (301, 302, 303, 307, 308)
_MOST_REDIRECTS = 5
# An error or redirect answer's body is read (so the connection can serve the
# next request) up to this much; a longer one costs the connection instead.
_SMALL_BODY = 64 * 1024
_CHUNK = 256 * 1024
# Each connection's receive buffer: an answer's headers and most bodies (the
# library's first read is 4 to 64 KiB) land in it in one or two receives.
_BUFFER = 256 * 1024
# An answer's status line and headers, at most; a chunk's size line or a
# trailer, at most. No image server comes near; a broken one is cut off.
_MOST_HEAD = 64 * 1024
_MOST_LINE = 4096
_CONTENT_RANGE = re.compile(r"\s*bytes\s+(?:(\d+)-(\d+)|\*)/(\d+|\*)\s*$", re.IGNORECASE)
_HEX = re.compile(rb"[0-9A-Fa-f]{1,16}")
# The headers looked at, by their lower-case names; every other is skipped.
_WANTED = {name.encode(): name for name in ("content-range", "content-length", "transfer-encoding", "connection",
                                            "location", "content-encoding")}
# A connection the server closed while it lay idle shows as one of these at
# the next request (or as its end before any byte of the answer); that
# request is sent once more on a new connection.
_CLOSED_WHILE_IDLE = (ConnectionResetError, ConnectionAbortedError, BrokenPipeError)
# poll where there is one: select's sets end at descriptor 1023 on Linux.
_POLL = hasattr(select, "poll")
# Linux's struct timeval, for the system's own time-outs (see _Connection); None elsewhere.
_TIMEVAL: Optional[struct.Struct] = struct.Struct("@ll") if sys.platform.startswith("linux") else None
_tls: Optional[ssl.SSLContext] = None
_tls_lock = threading.Lock()


def is_url(source) -> bool:
    return isinstance(source, str) and source[:8].lower().startswith(("http://", "https://"))


def shown(url: str) -> str:
    """An address as error texts give it: without a user's password, query
    or fragment (which may hold a signature), so the records and logs do
    not; its path keeps the extension that picks the reader."""
    try:
        parts = urlsplit(url)
    except ValueError:
        return url.split("?", 1)[0].split("#", 1)[0]
    host = parts.hostname or ""
    if ":" in host:
        host = "[%s]" % host
    try:
        port = parts.port
    except ValueError:  # a port that is no number, or out of range: as the address spells it
        port = parts.netloc.rpartition("@")[2].rpartition(":")[2]
    if port is not None:
        host += ":%s" % port
    return urlunsplit((parts.scheme, host, parts.path, "", ""))


def _tls_context() -> ssl.SSLContext:
    global _tls
    with _tls_lock:
        if _tls is None:
            _tls = ssl.create_default_context()
        return _tls


class _BadAnswer(Exception):
    """An answer that cannot be read as HTTP, or not as a range read needs
    it: its text says how, and the connection goes."""


class _Ended(Exception):
    """The connection ended before an answer's headers were whole; got is
    how many bytes of them had come."""

    def __init__(self, got: int):
        super().__init__("the server closed the connection without answering" if got == 0 else
                         "the connection was cut inside the answer's headers")
        self.got = got


def _header_text(value: str) -> str:
    """A header's value as its sender meant it: headers are read as Latin-1,
    byte for byte, and a value that is UTF-8 (a Location naming café.tif)
    is taken as such, so that it is escaped once, not twice."""
    try:
        return value.encode("latin-1").decode("utf-8")
    except UnicodeError:
        return value


# The longest time-out a wait can be given (poll takes milliseconds in 32 bits): about eleven days.
_MOST_TIMEOUT = 1000000


def _origin(parts) -> tuple:
    """Scheme, host and port, the port as the scheme's default where none is
    given: credentials go to this one place only, never in clear to another."""
    scheme = parts.scheme.lower()
    try:
        port = parts.port
    except ValueError:
        port = -1
    return scheme, (parts.hostname or "").lower(), port or (443 if scheme == "https" else 80)


def _left(deadline: float) -> float:
    left = deadline - time.monotonic()
    if left <= 0:
        raise socket.timeout("timed out")
    return left


def _timeval(seconds: float) -> bytes:
    """A struct timeval of Linux, never all 0 (which would mean no time-out at all)."""
    whole = int(seconds)
    micro = int((seconds - whole) * 1e6)
    return _TIMEVAL.pack(whole, micro if whole or micro else 1)


def block_signals() -> None:
    """Blocks in the calling thread (one of read_many's) the signals that no
    fault of its own raises, where its connections may use the system's
    time-outs (see _Connection): Python runs a signal's handler in the main
    thread whichever thread the signal lands in, and a fault's signal must
    still reach faulthandler and the like in the thread that faulted."""
    if _TIMEVAL is None or not hasattr(signal, "pthread_sigmask"):
        return
    faults = {getattr(signal, name) for name in ("SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGTRAP", "SIGSYS",
                                                  "SIGABRT") if hasattr(signal, name)}
    signal.pthread_sigmask(signal.SIG_BLOCK, set(signal.valid_signals()) - faults)


def _system_timeouts(sock: socket.socket, deadline: float) -> bool:
    """Makes sock blocking with the system's time-outs, where they can be
    had: on Linux, where the time-out set reads back as set (a system that
    took it and ignored it would leave a request unbounded)."""
    if _TIMEVAL is None:
        return False
    try:
        sock.settimeout(None)
        for option in (socket.SO_RCVTIMEO, socket.SO_SNDTIMEO):
            sock.setsockopt(socket.SOL_SOCKET, option, _timeval(_left(deadline)))
            if not any(sock.getsockopt(socket.SOL_SOCKET, option, _TIMEVAL.size)):
                return False
    except socket.timeout:
        raise
    except OSError:
        return False
    return True


class _Connection:
    """One kept connection: its socket and the buffer its answers are
    received into (start to end holds what came and is not taken yet).

    Every socket call lets the interpreter's lock go, and a thread among
    busy threads waits for it to come back, so a request here makes as few
    as it can. A socket with a Python time-out waits in poll before each
    send and receive, and settimeout is one more such call each time. Here
    the socket is non-blocking, and a receive that finds nothing waits in
    one poll (select where there is none) for what is left of the request's
    time: a request is a send, a poll and a receive.

    In read_many's threads on Linux (system_timeouts) the socket blocks
    instead, with the system's own time-outs (SO_RCVTIMEO, SO_SNDTIMEO) set
    to what is left before each call: a send and a receive, which at eight
    threads at once made 15% more images a second. Only there: a signal
    that interrupts a blocking receive has Python start it again with the
    time-out it had, so signals coming faster than that would stretch the
    request without end, and those threads block the signals (see
    block_signals), whose handlers Python runs in the main thread anyway.
    On one thread poll was as fast. A TLS connection keeps to poll (see
    open)."""
    __slots__ = ("sock", "tls", "system", "timed", "buffer", "view", "start", "end", "answered", "_poll")

    def __init__(self, system_timeouts: bool = False):
        self.sock: Optional[socket.socket] = None
        self.system = system_timeouts  # may use the system's time-outs (only a thread that blocks signals)
        self.tls = self.timed = False
        self.buffer = bytearray(_BUFFER)
        self.view = memoryview(self.buffer)
        self.start = self.end = 0
        self.answered = False  # whether it has given an answer whole: only then is a silent end "closed while idle"
        self._poll = None

    def open(self, scheme: str, host: str, port: int, deadline: float) -> None:
        sock = socket.create_connection((host, port), timeout=_left(deadline))
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if scheme == "https":
                sock.settimeout(_left(deadline))  # the handshake, within what is left
                sock = _tls_context().wrap_socket(sock, server_hostname=host)
            # Not for TLS: on a blocking socket Python's TLS layer takes the system's time-out
            # running out for "nothing yet" and receives again, past the request's deadline.
            self.timed = self.system and scheme != "https" and _system_timeouts(sock, deadline)
            if not self.timed:
                sock.setblocking(False)
        except BaseException:
            sock.close()
            raise
        self.sock, self.tls = sock, scheme == "https"
        if _POLL:
            # Waits for an answer on a non-blocking socket, and stale() on any: select
            # cannot watch a descriptor of 1024 or more.
            self._poll = select.poll()
            self._poll.register(sock.fileno(), select.POLLIN)

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        self.start = self.end = 0

    def _arm(self, option: int, deadline: float) -> None:
        """The system's time-out for the next call: what is left of the request's time."""
        self.sock.setsockopt(socket.SOL_SOCKET, option, _timeval(_left(deadline)))

    def wait(self, writing: bool, deadline: float) -> None:
        """Until the non-blocking socket can be read (or written), or the deadline: then socket.timeout."""
        left = _left(deadline)
        if _POLL:
            if writing:
                poll = select.poll()
                poll.register(self.sock.fileno(), select.POLLOUT)
            else:
                poll = self._poll
            ready = poll.poll(max(1, math.ceil(left * 1000)))
        else:
            ready = select.select([] if writing else [self.sock], [self.sock] if writing else [], [], left)
            ready = ready[0] or ready[1]
        if not ready:
            raise socket.timeout("timed out")

    def send(self, data: bytes, deadline: float) -> None:
        sent = 0
        while sent < len(data):
            if self.timed:
                self._arm(socket.SO_SNDTIMEO, deadline)
            try:
                sent += self.sock.send(data if sent == 0 else memoryview(data)[sent:])
            except (BlockingIOError, ssl.SSLWantWriteError):
                # The system's time-out ran out (_arm raises once the deadline has passed), or nothing could go yet.
                if not self.timed:
                    self.wait(True, deadline)
            except ssl.SSLWantReadError:
                if not self.timed:
                    self.wait(False, deadline)

    def stale(self) -> bool:
        """Whether a kept connection has something on it before a request is
        sent: bytes the server sent unasked while it lay idle (a 408 before
        closing, say), or its end. Either way it serves no further request,
        and what came must not be read as the next answer."""
        if self.end > self.start or (self.tls and self.sock.pending()):
            return True
        try:
            if _POLL:
                return bool(self._poll.poll(0))
            return bool(select.select([self.sock], [], [], 0)[0])
        except (OSError, ValueError):
            return True

    def receive(self, into, deadline: float, asked: bool = False) -> int:
        """One receive into into (not empty): its count, 0 where the connection
        ended. asked: a request has just gone, so nothing can have come yet."""
        if self.timed:
            while True:
                self._arm(socket.SO_RCVTIMEO, deadline)
                try:
                    return self.sock.recv_into(into)
                except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass  # the system's time-out ran out: _arm raises once the deadline has passed
        # A server that never stops sending (interim answers, trailers
        # without end) must not hold a request past its deadline either.
        _left(deadline)
        if asked and not self.tls:
            # A receive first would only fail (a TLS socket may hold bytes decrypted already).
            self.wait(False, deadline)
        while True:
            try:
                return self.sock.recv_into(into)
            except (BlockingIOError, ssl.SSLWantReadError):
                self.wait(False, deadline)
            except ssl.SSLWantWriteError:
                self.wait(True, deadline)

    def _compact(self) -> None:
        have = self.end - self.start
        if self.start:
            self.buffer[:have] = self.buffer[self.start:self.end]
        self.start, self.end = 0, have

    def head(self, deadline: float, asked: bool) -> bytes:
        """The next answer's status line and headers, without the empty line
        that ends them (bare line feeds are taken, as most clients take them)."""
        buffer, scan, first = self.buffer, self.start, asked
        while True:
            if self.end > scan:
                ends = buffer.find(b"\n\r\n", scan, self.end), buffer.find(b"\n\n", scan, self.end)
                if ends[0] >= 0 and (ends[1] < 0 or ends[0] < ends[1]):
                    at, after = ends[0], ends[0] + 3
                elif ends[1] >= 0:
                    at, after = ends[1], ends[1] + 2
                else:
                    at = -1
                if at >= 0:
                    head = bytes(self.view[self.start:at])
                    self.start = after
                    return head
                if self.end - self.start > _MOST_HEAD:
                    raise _BadAnswer("the answer's headers run past %d KiB" % (_MOST_HEAD // 1024))
                scan = max(self.start, self.end - 2)  # an end split across receives
            if self.end == len(buffer):
                scan -= self.start
                self._compact()
            got = self.receive(self.view[self.end:], deadline, first)
            first = False
            if not got:
                raise _Ended(self.end - self.start)
            self.end += got

    def take(self, want: int, deadline: float) -> bytes:
        """want bytes, fewer only where the connection ended."""
        have = self.end - self.start
        if have >= want:
            start = self.start
            self.start = start + want
            return bytes(self.view[start:start + want])
        if want <= len(self.buffer):
            if self.start + want > len(self.buffer):
                self._compact()
            while self.end - self.start < want:
                got = self.receive(self.view[self.end:], deadline)
                if not got:
                    break
                self.end += got
            start = self.start
            self.start = min(self.end, start + want)
            return bytes(self.view[start:self.start])
        # More than the buffer holds: received straight into the bytes given.
        out = bytearray(want)
        out[:have] = self.view[self.start:self.end]
        self.start = self.end = 0
        into, got = memoryview(out), have
        while got < want:
            n = self.receive(into[got:], deadline)
            if not n:
                break
            got += n
        into.release()
        return bytes(out) if got == want else bytes(out[:got])

    def line(self, deadline: float) -> Optional[bytes]:
        """The next line, without its line end; None where the connection ended first."""
        scan = self.start
        while True:
            at = self.buffer.find(b"\n", scan, self.end)
            if at >= 0:
                line = bytes(self.view[self.start:at])
                self.start = at + 1
                return line[:-1] if line.endswith(b"\r") else line
            if self.end - self.start > _MOST_LINE:
                raise _BadAnswer("a line of the answer runs past %d bytes" % _MOST_LINE)
            if self.end == len(self.buffer):
                self._compact()
            scan = self.end
            got = self.receive(self.view[self.end:], deadline)
            if not got:
                return None
            self.end += got


class _Answer:
    """One answer: its status, the headers looked at, and its body as they
    frame it (a length, chunks, or until the connection ends)."""
    __slots__ = ("conn", "status", "reason", "headers", "keep", "left", "chunked", "chunk_left", "done", "cut",
                 "refused")

    def __init__(self, conn: _Connection, head: bytes):
        self.conn = conn
        lines = head.split(b"\n")
        status = lines[0].strip()
        parts = status.split(None, 2)
        if len(parts) < 2 or not parts[0].startswith(b"HTTP/1.") or len(parts[1]) != 3 or not parts[1].isdigit():
            raise _BadAnswer("the server's answer does not start with an HTTP/1 status line: %r" % status[:80])
        self.status = int(parts[1])
        if self.status < 100:
            raise _BadAnswer("the answer's status %03d is no HTTP status" % self.status)
        self.reason = parts[2].decode("latin-1").strip() if len(parts) > 2 else ""
        headers: Dict[str, str] = {}
        name = None
        for line in lines[1:]:
            if line[:1] in (b" ", b"\t"):
                # A header folded onto further lines (an old form): one value.
                if name is not None:
                    headers[name] += " " + line.strip().decode("latin-1")
                continue
            key, colon, value = line.partition(b":")
            name = _WANTED.get(key.strip().lower()) if colon else None
            if name is not None:
                value = value.strip().decode("latin-1")
                # Repeated, as one value listed: a repeated Content-Range then is not understood, as it should not be.
                headers[name] = headers[name] + ", " + value if name in headers else value
        self.headers = headers
        tokens = [t.strip() for t in headers.get("connection", "").lower().split(",")]
        self.keep = "keep-alive" in tokens if parts[0] == b"HTTP/1.0" else "close" not in tokens
        self.chunked, self.chunk_left, self.done, self.cut, self.refused = False, 0, False, False, ""
        self.left: Optional[int] = None  # the body's bytes not read yet, where its length is known
        coding = headers.get("transfer-encoding")
        if self.status in (204, 304) or 100 <= self.status < 200:
            self.left = 0
        elif coding is not None:
            if [t.strip().lower() for t in coding.split(",")] == ["chunked"]:
                self.chunked = True
            else:
                self.refused, self.keep = coding, False
        elif "content-length" in headers:
            lengths = {v.strip() for v in headers["content-length"].split(",")}
            if len(lengths) > 1:
                raise _BadAnswer("the answer has Content-Lengths that differ: %s" % headers["content-length"])
            length = lengths.pop()
            if length.isascii() and length.isdigit():
                self.left = int(length)
        if (self.left is None and not self.chunked) or self.status == 101:
            self.keep = False  # the body ends where the connection does, or the connection is no longer HTTP

    def length(self) -> Optional[int]:
        """The body's length as its headers give it (None: chunks, or until the connection ends)."""
        return self.left if not self.chunked and not self.refused else None

    def read(self, want: int, deadline: float) -> bytes:
        """Up to want bytes of the body: fewer only where it ended (or was cut: then cut)."""
        if self.refused:
            raise _BadAnswer("the server sent the body with Transfer-Encoding %s, which is not read here (only "
                             "chunked is)" % self.refused)
        if self.chunked:
            return self._chunks(want, deadline)
        if self.left is not None:
            want = min(want, self.left)
        if want <= 0:
            return b""
        data = self.conn.take(want, deadline)
        if self.left is not None:
            self.left -= len(data)
            self.cut = len(data) < want
        return data

    def _chunks(self, want: int, deadline: float) -> bytes:
        parts, got, conn = [], 0, self.conn
        while got < want and not self.done and not self.cut:
            if self.chunk_left == 0 and not self._next(deadline):
                break
            ask = min(want - got, self.chunk_left)
            part = conn.take(ask, deadline)
            if part:
                parts.append(part)
                got += len(part)
                self.chunk_left -= len(part)
            if len(part) < ask:
                self.cut = True  # the connection ended inside the chunk
                break
            if self.chunk_left == 0:
                end = conn.line(deadline)
                if end is None:
                    self.cut = True
                elif end:
                    raise _BadAnswer("a chunk of the body runs past the size its line gave")
        return parts[0] if len(parts) == 1 else b"".join(parts)

    def _next(self, deadline: float) -> bool:
        """Reads the next chunk's size line: whether a chunk with bytes follows."""
        line = self.conn.line(deadline)
        if line is None:
            self.cut = True
            return False
        size = line.split(b";", 1)[0].strip()
        if not _HEX.fullmatch(size):
            raise _BadAnswer("a chunk's size line is not a hexadecimal number: %r" % line[:80])
        self.chunk_left = int(size, 16)
        if self.chunk_left:
            return True
        while True:  # the last chunk: trailers up to an empty line
            trailer = self.conn.line(deadline)
            if not trailer:
                break
        self.done = True
        return False

    def whole(self, deadline: float) -> bool:
        """Whether the body has been read to its end, as its headers frame it:
        after a chunked body's last bytes asked, its last chunk is read for that."""
        if self.refused or self.cut:
            return False
        if self.chunked:
            if not self.done and self.chunk_left == 0:
                self._next(deadline)
            return self.done
        return self.left == 0

    def phrase(self) -> str:
        if self.reason:
            # The server's own words, as it meant them, with nothing that could steer a terminal.
            return "".join(c if c.isprintable() else "?" for c in _header_text(self.reason))
        try:
            return http.HTTPStatus(self.status).phrase
        except ValueError:
            return ""


class Connections:
    """HTTP connections kept for reuse: one per thread and host, so threads
    never share one. read_many makes a set of its own, which it closes when
    it ends, with system_timeouts for its threads, which block signals;
    single reads share the module's, closed by close() in the thread that
    uses them, or with that thread."""

    def __init__(self, tracked: bool = False, system_timeouts: bool = False):
        self._system = system_timeouts
        self._local = threading.local()
        self._lock = threading.Lock()
        # Every connection open in any thread, for close(); one dropped leaves it.
        self._tracked: Optional[Set[_Connection]] = set() if tracked else None

    def _open(self) -> Dict[tuple, _Connection]:
        held = getattr(self._local, "open", None)
        if held is None:
            held = self._local.open = {}
        return held

    def get(self, key: tuple) -> _Connection:
        """This thread's connection to key's host (not open yet where it is new)."""
        held = self._open()
        conn = held.get(key)
        if conn is None:
            conn = held[key] = _Connection(self._system)
            if self._tracked is not None:
                with self._lock:
                    self._tracked.add(conn)
        return conn

    def drop(self, key: tuple) -> None:
        conn = self._open().pop(key, None)
        if conn is not None:
            conn.close()
            if self._tracked is not None:
                with self._lock:
                    self._tracked.discard(conn)

    def close(self) -> None:
        """Closes this thread's connections, and with tracking every one made."""
        for key in list(self._open()):
            self.drop(key)
        if self._tracked is not None:
            with self._lock:
                made = list(self._tracked)
                self._tracked.clear()
            for conn in made:
                conn.close()


shared = Connections()


class HttpSource:
    """An image at an http:// or https:// address, read by range requests
    (Range: bytes=a-b), one per read the library asks for.

    Its length comes from the first answer's Content-Range, so the size the
    library asks after that read costs no request. Redirects are followed
    (five at most) and the address they lead to is kept for the image's
    further reads. A server that ignores Range and sends the whole body is
    read only as far as the range asked for, and that connection is then
    closed instead of reading the rest. Each request has timeout seconds,
    in all, for its connection, its headers and its body."""

    def __init__(self, url: str, timeout: float, connections: Connections):
        self._given = self._url = url
        self._timeout, self._connections = timeout, connections
        self._total: Optional[int] = None
        self._requests: Dict[str, tuple] = {}
        self._auth = None
        if "@" in url:
            parts = urlsplit(url)
            if parts.username is not None:
                # Credentials in the address go to its own host only, never to one a redirect names.
                pair = "%s:%s" % (unquote(parts.username), unquote(parts.password or ""))
                self._auth = (_origin(parts), b"Basic " + base64.b64encode(pair.encode()))

    def size(self) -> Optional[int]:
        return self._total

    def finish(self) -> None:
        pass

    def read_at(self, offset: int, size: int) -> bytes:
        if size == 0:
            return b""
        deadline = time.monotonic() + self._timeout
        url = self._url
        ranged = b"Range: bytes=%d-%d\r\n\r\n" % (offset, offset + size - 1)
        for _ in range(_MOST_REDIRECTS + 1):
            key, head = self._requests.get(url) or self._request(url)
            try:
                conn, answer = self._ask(key, head + ranged, deadline)
                if answer.status in _REDIRECTS:
                    location = answer.headers.get("location")
                    self._finish(key, answer, deadline)
                    if not location:
                        raise SourceFailure(READ_SYSTEM, "HTTP %d %s with no Location%s" %
                                            (answer.status, answer.phrase(), self._at(url)))
                    try:
                        url = urljoin(url, _header_text(location.strip()))
                    except ValueError:
                        raise SourceFailure(READ_SYSTEM, "redirected to %r, which is no address%s" %
                                            (location.strip(), self._at(url))) from None
                    if not is_url(url):
                        raise SourceFailure(READ_SYSTEM, "redirected to %s, which is not an http:// or https:// "
                                                         "address" % shown(url))
                    continue
                data = self._answer(key, answer, url, offset, size, deadline)
                # Later reads of the image go where the redirects led.
                self._url = url
                return data
            except socket.timeout:
                self._connections.drop(key)
                raise SourceFailure(READ_SYSTEM, "timed out: the answer took more than %g s%s" %
                                    (self._timeout, self._at(url))) from None
            except (OSError, _BadAnswer, _Ended, UnicodeError) as e:
                self._connections.drop(key)
                raise SourceFailure(READ_SYSTEM, "%s%s" % (str(e) or type(e).__name__, self._at(url))) from None
            except SourceFailure:
                raise  # said of a whole answer: the connection stays as it is
            except BaseException:
                # Ctrl-C, or any other way out part-way through an answer:
                # what is left of it must not be read as the next answer.
                self._connections.drop(key)
                raise
        raise SourceFailure(READ_SYSTEM, "more than %d redirects" % _MOST_REDIRECTS)

    def _at(self, url: str) -> str:
        """Where an answer came from, when a redirect led away from the address the record names."""
        return "" if url == self._given or shown(url) == shown(self._given) else " (at %s)" % shown(url)

    def _request(self, url: str) -> tuple:
        """The connection's key and the request's bytes but its Range, for url; kept for the image's next read."""
        parts = urlsplit(url)
        scheme = parts.scheme.lower()
        host = parts.hostname
        if not host:
            raise SourceFailure(READ_SYSTEM, "the address %s names no host" % shown(url))
        try:
            port = parts.port or (443 if scheme == "https" else 80)
        except ValueError:
            raise SourceFailure(READ_SYSTEM, "the address %s has a port that is not a number" % shown(url)) from None
        # A path may hold characters a request line cannot; those already escaped stay as they are.
        target = quote(parts.path or "/", safe="/%:@!$&'()*+,;=-._~") + \
            ("?" + quote(parts.query, safe="/%:@!$&'()*+,;=-._~?") if parts.query else "")
        try:
            named = host.encode("ascii")
        except UnicodeError:
            try:
                named = host.encode("idna")
            except UnicodeError:
                raise SourceFailure(READ_SYSTEM, "the address %s names a host that cannot be looked up" %
                                    shown(url)) from None
        if any(c <= 32 or c == 127 for c in named):
            raise SourceFailure(READ_SYSTEM, "the address %s names a host with characters a request cannot hold" %
                                shown(url))
        if b":" in named:
            named = b"[" + named + b"]"
        if port != (443 if scheme == "https" else 80):
            named += b":%d" % port
        head = b"GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: marvolan-python\r\nAccept-Encoding: identity\r\n" \
               b"Connection: keep-alive\r\n" % (target.encode("ascii"), named)
        if self._auth and self._auth[0] == _origin(parts):
            head += b"Authorization: " + self._auth[1] + b"\r\n"
        made = self._requests[url] = ((scheme, host, port), head)
        return made

    def _ask(self, key: tuple, request: bytes, deadline: float) -> Tuple[_Connection, _Answer]:
        """Sends the request on this thread's connection to the host, and
        reads its answer's headers; a connection the server closed while it
        lay idle is opened again, once."""
        for attempt in (0, 1):
            conn = self._connections.get(key)
            if conn.sock is not None and conn.stale():
                self._connections.drop(key)
                conn = self._connections.get(key)
            used = conn.answered
            try:
                if conn.sock is None:
                    conn.open(key[0], key[1], key[2], deadline)
                conn.send(request, deadline)
                asked = True
                while True:
                    answer = _Answer(conn, conn.head(deadline, asked))
                    asked = False
                    # An interim answer (103 Early Hints, say) comes before the one asked for.
                    if answer.status >= 200 or answer.status == 101:
                        break
                return conn, answer
            except (_CLOSED_WHILE_IDLE + (_Ended,)) as e:
                self._connections.drop(key)
                if not used or attempt or (isinstance(e, _Ended) and e.got):
                    raise
        raise AssertionError("unreachable")

    def _keep(self, key, answer: _Answer, deadline: float) -> None:
        """Keeps the connection for the next request where this answer was
        read whole, it allows so, and nothing came after it; else it goes."""
        conn = answer.conn
        if not (answer.keep and answer.whole(deadline) and conn.start == conn.end):
            self._connections.drop(key)
        else:
            conn.start = conn.end = 0
            conn.answered = True

    def _finish(self, key, answer: _Answer, deadline: float) -> None:
        """Reads an answer's short body so the connection can serve the next
        request; a long or unsized one is cut off with its connection."""
        length = answer.length()
        if not answer.keep or (length is None and not answer.chunked) or (length or 0) > _SMALL_BODY:
            self._connections.drop(key)
            return
        answer.read(_SMALL_BODY + 1, deadline)
        self._keep(key, answer, deadline)

    def _answer(self, key, answer: _Answer, url, offset, size, deadline) -> bytes:
        status = answer.status
        if status == 416:
            # A range wholly past the end: the source ends before offset.
            total = _content_range(answer)
            if total and total[2] is not None:
                self._total = total[2]
            self._finish(key, answer, deadline)
            return b""
        if status not in (200, 206):
            self._finish(key, answer, deadline)
            code = READ_MISSING if status in (404, 410) else READ_NO_PERMISSION if status in (401, 403) \
                else READ_SYSTEM
            raise SourceFailure(code, "HTTP %d %s%s" % (status, answer.phrase(), self._at(url)))
        encoding = answer.headers.get("content-encoding", "identity").strip().lower()
        if encoding != "identity":
            self._connections.drop(key)
            raise SourceFailure(READ_SYSTEM, "the server sent the bytes %s-encoded%s" % (encoding, self._at(url)))
        if status == 206:
            return self._ranged(key, answer, url, offset, size, deadline)
        return self._whole(key, answer, url, offset, size, deadline)

    def _ranged(self, key, answer: _Answer, url, offset, size, deadline) -> bytes:
        asked = (offset, offset + size - 1)
        given = _content_range(answer)
        if given is None or given[0] is None:
            self._connections.drop(key)
            raise SourceFailure(READ_SYSTEM, "HTTP 206 without a Content-Range for bytes %d-%d%s" %
                                (asked + (self._at(url),)))
        first, last, total = given
        # Fewer bytes than asked only where the resource ends; anything else is another range than this one.
        ends = total is not None and last == total - 1
        if first != offset or last > asked[1] or (last != asked[1] and not ends) or \
                (total is not None and last >= total) or last < first:
            self._connections.drop(key)
            raise SourceFailure(READ_SYSTEM, "asked %s for bytes %d-%d, the server sent %s" %
                                (shown(url), asked[0], asked[1], answer.headers["content-range"].strip()))
        if total is not None:
            self._total = total
        want = last - first + 1
        data = answer.read(want, deadline)
        if len(data) < want:
            self._connections.drop(key)
            raise SourceFailure(READ_SYSTEM, "the connection was cut after %d of the %d bytes of %d-%d%s" %
                                (len(data), want, first, last, self._at(url)))
        self._keep(key, answer, deadline)
        return data

    def _whole(self, key, answer: _Answer, url, offset, size, deadline) -> bytes:
        # The server ignored Range: its body is the whole resource, read only up to the range's end.
        total = answer.length()
        if total is not None:
            self._total = total
        skipped = 0
        while skipped < offset:
            part = answer.read(min(_CHUNK, offset - skipped), deadline)
            if not part:
                break
            skipped += len(part)
        data = answer.read(size, deadline) if skipped == offset else b""
        end = skipped + len(data)
        ended = len(data) < size
        # Whatever is left is not read: the connection goes instead.
        self._connections.drop(key)
        if total is not None and ended and end < total:
            raise SourceFailure(READ_SYSTEM, "the connection was cut after %d of the %d bytes%s" %
                                (end, total, self._at(url)))
        if total is None and ended:
            if answer.cut:
                raise SourceFailure(READ_SYSTEM, "the connection was cut after %d bytes, inside a chunk%s" %
                                    (end, self._at(url)))
            self._total = end
        return data


def _content_range(answer: _Answer) -> Optional[Tuple[Optional[int], Optional[int], Optional[int]]]:
    """Content-Range as (first, last, total), each None where it says "*"; None when absent or not understood."""
    match = _CONTENT_RANGE.match(answer.headers.get("content-range", ""))
    if not match:
        return None
    first, last, total = match.groups()
    return (int(first) if first else None, int(last) if last else None, int(total) if total != "*" else None)


def close_connections() -> None:
    """Closes the HTTP connections the calling thread keeps for single reads."""
    shared.close()


def make(source, name, size: Optional[int], timeout: float, connections: Connections):
    """The source object for what read() was given (not a path), the name the
    library reads it under, and the path its Image carries."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 < timeout <= _MOST_TIMEOUT:
        raise ValueError("timeout must be a number of seconds above 0 and at most %d, not %r" % (_MOST_TIMEOUT, timeout))
    if size is not None and (isinstance(size, bool) or not isinstance(size, int) or not 0 <= size < 2 ** 64):
        raise ValueError("size must be a number of bytes, 0 or more and below 2**64, not %r" % (size,))
    kind = "url" if is_url(source) else \
        "file" if callable(getattr(source, "read", None)) and callable(getattr(source, "seek", None)) else \
        "callable" if callable(source) else None
    if kind is None:
        raise TypeError("marvolan reads a path, an http:// or https:// address, a binary file-like object with seek "
                        "and read, or a callable read(offset, size) -> bytes; not %s" % type(source).__name__)
    if size is not None and kind != "callable":
        raise ValueError("size= is for a read callable; an address or file-like object finds its own")
    if name is not None and not isinstance(name, str):
        raise TypeError("name= is a str, not %s" % type(name).__name__)
    if kind == "url":
        return _Stepped(HttpSource(source, float(timeout), connections)), \
            name if name is not None else shown(source), source
    if kind == "file":
        if name is None:
            own = getattr(source, "name", None)
            if isinstance(own, (str, bytes, os.PathLike)):
                name = os.fsdecode(own)
        if name is None:
            raise ValueError("a file-like object with no name needs name=: its extension picks the reader")
        return _reader.FileSource(source), name, name
    if name is None:
        raise ValueError("a read callable needs name=: its extension picks the reader")
    return _reader.CallableSource(source, size), name, name


class _Stepped:
    """An HttpSource as the reader's source."""

    def __init__(self, source):
        self._source = source

    def fetch(self, offset, size, sink):
        try:
            sink.give(self._source.read_at(offset, size))
        finally:
            sink.total(self._source.size())

    def size(self):
        return self._source.size()

    def finish(self):
        pass
