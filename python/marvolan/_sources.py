"""Bytes from elsewhere than a path, for marvolan_read_source (library 2.7):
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
import http.client
import os
import re
import socket
import ssl
import threading
import time
from typing import Callable, Dict, List, Optional, Tuple
from urllib.parse import quote, unquote, urljoin, urlsplit, urlunsplit

# The library's read error codes a source may give (marvolan.h).
READ_OK, READ_MISSING, READ_NO_PERMISSION, READ_SYSTEM = 0, 1, 2, 7

_READ = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t,
                         ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_void_p))
_SIZE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint64))


class CSource(ctypes.Structure):
    """marvolan_source."""
    _fields_ = [("read", _READ), ("size", _SIZE), ("context", ctypes.c_void_p)]


class SourceFailure(Exception):
    """A read that failed in a way the image's record should say: code is one
    of READ_MISSING, READ_NO_PERMISSION, READ_SYSTEM."""

    def __init__(self, code: int, reason: str):
        super().__init__(reason)
        self.code, self.reason = code, reason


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


class FileSource:
    """A binary file-like object with seek and read. Each read seeks first,
    so the object's position before the call does not matter; it is put back
    afterwards where the object can say it (tell)."""

    def __init__(self, file):
        self._file = file
        try:
            self._start = file.tell()
        except (OSError, AttributeError):
            self._start = None

    def read_at(self, offset: int, size: int) -> bytes:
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
        end = self._file.seek(0, os.SEEK_END)
        return end if isinstance(end, int) else self._file.tell()

    def finish(self) -> None:
        if self._start is not None:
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

_REDIRECTS = (301, 302, 303, 307, 308)
_MOST_REDIRECTS = 5
# An error or redirect answer's body is read (so the connection can serve the
# next request) up to this much; a longer one costs the connection instead.
_SMALL_BODY = 64 * 1024
_CHUNK = 256 * 1024
_CONTENT_RANGE = re.compile(r"\s*bytes\s+(?:(\d+)-(\d+)|\*)/(\d+|\*)\s*$", re.IGNORECASE)
# A connection the server closed while it lay idle shows as one of these at
# the next request (http.client's RemoteDisconnected is a ConnectionResetError);
# that request is sent once more on a new connection.
_CLOSED_WHILE_IDLE = (ConnectionResetError, ConnectionAbortedError, BrokenPipeError)
_tls: Optional[ssl.SSLContext] = None
_tls_lock = threading.Lock()


def is_url(source) -> bool:
    return isinstance(source, str) and source[:8].lower().startswith(("http://", "https://"))


def shown(url: str) -> str:
    """An address as error texts give it: without a user's password, query
    or fragment (which may hold a signature), so the records and logs do
    not; its path keeps the extension that picks the reader."""
    parts = urlsplit(url)
    host = parts.hostname or ""
    if ":" in host:
        host = "[%s]" % host
    if parts.port is not None:
        host += ":%d" % parts.port
    return urlunsplit((parts.scheme, host, parts.path, "", ""))


def _tls_context() -> ssl.SSLContext:
    global _tls
    with _tls_lock:
        if _tls is None:
            _tls = ssl.create_default_context()
        return _tls


class Connections:
    """HTTP connections kept for reuse: one per thread and host, so threads
    never share one. read_many makes a set of its own, which it closes when
    it ends; single reads share the module's, closed by close() in the
    thread that uses them, or with that thread."""

    def __init__(self, tracked: bool = False):
        self._local = threading.local()
        self._lock = threading.Lock()
        self._tracked: Optional[List[http.client.HTTPConnection]] = [] if tracked else None

    def _open(self) -> Dict[tuple, http.client.HTTPConnection]:
        if not hasattr(self._local, "open"):
            self._local.open = {}
        return self._local.open

    def get(self, key: tuple) -> Tuple[http.client.HTTPConnection, bool]:
        """This thread's connection to key's host, and whether it has answered before."""
        scheme, host, port = key
        held = self._open()
        conn = held.get(key)
        if conn is not None:
            return conn, True
        if scheme == "https":
            conn = http.client.HTTPSConnection(host, port, context=_tls_context())
        else:
            conn = http.client.HTTPConnection(host, port)
        held[key] = conn
        if self._tracked is not None:
            with self._lock:
                self._tracked.append(conn)
        return conn, False

    def drop(self, key: tuple) -> None:
        conn = self._open().pop(key, None)
        if conn is not None:
            conn.close()

    def close(self) -> None:
        """Closes this thread's connections, and with tracking every one made."""
        for key in list(self._open()):
            self.drop(key)
        if self._tracked is not None:
            with self._lock:
                made, self._tracked[:] = list(self._tracked), []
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
        self._sock: Optional[socket.socket] = None
        parts = urlsplit(url)
        self._auth = None
        if parts.username is not None:
            # Credentials in the address go to its own host only, never to one a redirect names.
            pair = "%s:%s" % (unquote(parts.username), unquote(parts.password or ""))
            self._auth = ((parts.hostname, parts.port), "Basic " + base64.b64encode(pair.encode()).decode())

    def size(self) -> Optional[int]:
        return self._total

    def finish(self) -> None:
        pass

    def read_at(self, offset: int, size: int) -> bytes:
        if size == 0:
            return b""
        deadline = time.monotonic() + self._timeout
        url = self._url
        for _ in range(_MOST_REDIRECTS + 1):
            key, target, headers = self._request(url, offset, size)
            try:
                conn, response = self._send(key, target, headers, deadline)
                if response.status in _REDIRECTS:
                    location = response.getheader("Location")
                    self._finish(key, conn, response, deadline)
                    if not location:
                        raise SourceFailure(READ_SYSTEM, "HTTP %d %s with no Location%s" %
                                            (response.status, _phrase(response), self._at(url)))
                    url = urljoin(url, location.strip())
                    if not is_url(url):
                        raise SourceFailure(READ_SYSTEM, "redirected to %s, which is not an http:// or https:// "
                                                         "address" % shown(url))
                    continue
                data = self._answer(key, conn, response, url, offset, size, deadline)
                # Later reads of the image go where the redirects led.
                self._url = url
                return data
            except socket.timeout:
                self._connections.drop(key)
                raise SourceFailure(READ_SYSTEM, "timed out: the answer took more than %g s%s" %
                                    (self._timeout, self._at(url))) from None
            except (OSError, http.client.HTTPException, UnicodeError) as e:
                self._connections.drop(key)
                raise SourceFailure(READ_SYSTEM, "%s%s" % (_said(e), self._at(url))) from None
        raise SourceFailure(READ_SYSTEM, "more than %d redirects" % _MOST_REDIRECTS)

    def _at(self, url: str) -> str:
        """Where an answer came from, when a redirect led away from the address the record names."""
        return "" if shown(url) == shown(self._given) else " (at %s)" % shown(url)

    def _request(self, url: str, offset: int, size: int):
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
        headers = {"Range": "bytes=%d-%d" % (offset, offset + size - 1), "Accept-Encoding": "identity",
                   "User-Agent": "marvolan-python"}
        if self._auth and self._auth[0] == (parts.hostname, parts.port):
            headers["Authorization"] = self._auth[1]
        return (scheme, host, port), target, headers

    def _send(self, key, target, headers, deadline):
        for attempt in (0, 1):
            conn, used = self._connections.get(key)
            try:
                _arm(conn, deadline)
                conn.request("GET", target, headers=headers)
                # The body's reads go through this socket even once a closing
                # answer has taken it from the connection.
                self._sock = conn.sock
                _arm(conn, deadline)
                return conn, conn.getresponse()
            except _CLOSED_WHILE_IDLE:
                self._connections.drop(key)
                if not used or attempt:
                    raise
        raise AssertionError("unreachable")

    def _finish(self, key, conn, response, deadline) -> None:
        """Reads an answer's short body so the connection can serve the next
        request; a long or unsized one is cut off with its connection."""
        length = response.getheader("Content-Length")
        if response.chunked or length is None or not length.strip().isdigit() or int(length) > _SMALL_BODY:
            self._connections.drop(key)
            return
        self._body(response, int(length), deadline)
        if not response.isclosed():
            self._connections.drop(key)

    def _answer(self, key, conn, response, url, offset, size, deadline) -> bytes:
        status = response.status
        if status == 416:
            # A range wholly past the end: the source ends before offset.
            total = _content_range(response)
            if total and total[2] is not None:
                self._total = total[2]
            self._finish(key, conn, response, deadline)
            return b""
        if status not in (200, 206):
            self._finish(key, conn, response, deadline)
            code = READ_MISSING if status in (404, 410) else READ_NO_PERMISSION if status in (401, 403) \
                else READ_SYSTEM
            raise SourceFailure(code, "HTTP %d %s%s" % (status, _phrase(response), self._at(url)))
        encoding = (response.getheader("Content-Encoding") or "identity").strip().lower()
        if encoding != "identity":
            self._connections.drop(key)
            raise SourceFailure(READ_SYSTEM, "the server sent the bytes %s-encoded%s" % (encoding, self._at(url)))
        if status == 206:
            return self._ranged(key, conn, response, url, offset, size, deadline)
        return self._whole(key, conn, response, url, offset, size, deadline)

    def _ranged(self, key, conn, response, url, offset, size, deadline) -> bytes:
        asked = (offset, offset + size - 1)
        given = _content_range(response)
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
                                (shown(url), asked[0], asked[1], response.getheader("Content-Range").strip()))
        if total is not None:
            self._total = total
        want = last - first + 1
        data = self._body(response, want, deadline)
        if len(data) < want:
            self._connections.drop(key)
            raise SourceFailure(READ_SYSTEM, "the connection was cut after %d of the %d bytes of %d-%d%s" %
                                (len(data), want, first, last, self._at(url)))
        if not response.isclosed():
            self._connections.drop(key)
        return data

    def _whole(self, key, conn, response, url, offset, size, deadline) -> bytes:
        # The server ignored Range: its body is the whole resource, read only up to the range's end.
        length = response.getheader("Content-Length")
        total = int(length) if length and length.strip().isdigit() and not response.chunked else None
        if total is not None:
            self._total = total
        skipped = 0
        while skipped < offset:
            part = self._body(response, min(_CHUNK, offset - skipped), deadline)
            if not part:
                break
            skipped += len(part)
        data = self._body(response, size, deadline) if skipped == offset else b""
        end = skipped + len(data)
        ended = len(data) < size
        # Whatever is left is not read: the connection goes instead.
        self._connections.drop(key)
        if total is not None and ended and end < total:
            raise SourceFailure(READ_SYSTEM, "the connection was cut after %d of the %d bytes%s" %
                                (end, total, self._at(url)))
        if total is None and ended:
            self._total = end
        return data

    def _body(self, response, want: int, deadline: float) -> bytes:
        """Up to want bytes of the body: fewer only where it ended. One
        receive at a time (read1), each given what is left of the request's
        time, so a server that trickles its bytes cannot stretch it."""
        parts, got = [], 0
        while got < want:
            left = _left(deadline)
            if self._sock is not None:
                self._sock.settimeout(left)
            part = response.read1(min(_CHUNK, want - got))
            if not part:
                break
            parts.append(part)
            got += len(part)
        if response.length == 0 and not response.chunked:
            # read1 leaves an answer read to its end open; read() of its
            # nothing left closes it, so the connection serves the next.
            response.read()
        return b"".join(parts)


def _left(deadline: float) -> float:
    left = deadline - time.monotonic()
    if left <= 0:
        raise socket.timeout("timed out")
    return left


def _arm(conn: http.client.HTTPConnection, deadline: float) -> None:
    """Gives the connection's next step what is left of the request's time."""
    left = _left(deadline)
    conn.timeout = left
    if conn.sock is not None:
        conn.sock.settimeout(left)


def _content_range(response) -> Optional[Tuple[Optional[int], Optional[int], Optional[int]]]:
    """Content-Range as (first, last, total), each None where it says "*"; None when absent or not understood."""
    match = _CONTENT_RANGE.match(response.getheader("Content-Range") or "")
    if not match:
        return None
    first, last, total = match.groups()
    return (int(first) if first else None, int(last) if last else None, int(total) if total != "*" else None)


def _phrase(response) -> str:
    if response.reason:
        return response.reason.strip()
    try:
        return http.HTTPStatus(response.status).phrase
    except ValueError:
        return ""


def _said(error: BaseException) -> str:
    if isinstance(error, http.client.IncompleteRead):
        return "the connection was cut after %d bytes" % len(error.partial)
    if isinstance(error, http.client.RemoteDisconnected):
        return "the server closed the connection without answering"
    return str(error) or type(error).__name__


def close_connections() -> None:
    """Closes the HTTP connections the calling thread keeps for single reads."""
    shared.close()


def make(source, name, size: Optional[int], timeout: float, connections: Connections):
    """The source object for what read() was given (not a path), the name the
    library reads it under, and the path its Image carries."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
        raise ValueError("timeout must be a number of seconds above 0, not %r" % (timeout,))
    if size is not None and (isinstance(size, bool) or not isinstance(size, int) or size < 0):
        raise ValueError("size must be a number of bytes, 0 or more, not %r" % (size,))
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
        return HttpSource(source, float(timeout), connections), name if name is not None else shown(source), source
    if kind == "file":
        if name is None:
            own = getattr(source, "name", None)
            if isinstance(own, (str, bytes, os.PathLike)):
                name = os.fsdecode(own)
        if name is None:
            raise ValueError("a file-like object with no name needs name=: its extension picks the reader")
        return FileSource(source), name, name
    if name is None:
        raise ValueError("a read callable needs name=: its extension picks the reader")
    return CallableSource(source, size), name, name
