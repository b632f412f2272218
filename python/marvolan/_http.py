"""http:// and https:// images, by range requests (Range: bytes=a-b), one
for each range the library asks for: through the standard library's
http.client for read and read_many, through aiohttp for aread and
aread_many. What an answer means is decided once (_plan), for both.

Both take the proxies urllib takes (HTTP_PROXY, HTTPS_PROXY, NO_PROXY),
headers of the caller's, a certificate authority file or no verification,
and retry 429 and 5xx a bounded number of times, waiting as Retry-After
says or twice as long each time. One deadline holds for the whole image:
its name lookups, connections, redirects, retries and bodies together.
"""
import asyncio
import base64
import collections
import email.utils
import http.client
import io
import ipaddress
import random
import re
import select
import socket
import ssl
import threading
import time
import urllib.request
from dataclasses import dataclass
from typing import Dict, Optional, Tuple
from urllib.parse import quote, unquote, urljoin, urlsplit, urlunsplit

from ._reader import READ_MISSING, READ_NO_PERMISSION, READ_SYSTEM, SourceFailure, in_thread, left

_REDIRECTS = (301, 302, 303, 307, 308)
_MOST_REDIRECTS = 5
# An error or redirect answer's body is read (so the connection can serve the
# next request) up to this much; a longer one costs the connection instead.
_SMALL_BODY = 64 * 1024
_PIECE = 256 * 1024
_CONTENT_RANGE = re.compile(r"\s*bytes\s+(?:(\d+)-(\d+)|\*)/(\d+|\*)\s*$", re.IGNORECASE)
# Headers that carry who the caller is: sent to their own origin only.
_CREDENTIALS = {"authorization", "cookie", "proxy-authorization"}
# The longest wait a retry takes, whatever Retry-After says (the deadline bounds it too).
_MOST_WAIT = 60.0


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


def _origin(parts) -> tuple:
    """Scheme, host and port, the port as the scheme's default where none is
    given: credentials go to this one place only, never in clear to another."""
    scheme = parts.scheme.lower()
    try:
        port = parts.port
    except ValueError:
        port = -1
    return scheme, (parts.hostname or "").lower(), port or (443 if scheme == "https" else 80)


def _header_text(value: str) -> str:
    """A header's value as its sender meant it: headers are read as Latin-1,
    byte for byte, and a value that is UTF-8 (a Location naming café.tif)
    is taken as such, so that it is escaped once, not twice."""
    try:
        return value.encode("latin-1").decode("utf-8")
    except UnicodeError:
        return value


@dataclass(frozen=True)
class Options:
    """How a call reads its addresses."""
    timeout: float = 30.0
    headers: Tuple[Tuple[str, str], ...] = ()
    cafile: Optional[str] = None
    verify: bool = True
    retries: int = 3

    def tls(self) -> ssl.SSLContext:
        return _tls_context(self.cafile, self.verify)


_contexts: Dict[tuple, ssl.SSLContext] = {}
_contexts_lock = threading.Lock()


def _tls_context(cafile: Optional[str], verify: bool) -> ssl.SSLContext:
    """The system's certificates (SSL_CERT_FILE and SSL_CERT_DIR name others,
    as for the ssl module), or cafile's, or none checked; one context each,
    made once."""
    with _contexts_lock:
        made = _contexts.get((cafile, verify))
        if made is None:
            if verify:
                made = ssl.create_default_context(cafile=cafile)
            else:
                made = ssl.create_default_context()
                made.check_hostname = False
                made.verify_mode = ssl.CERT_NONE
            _contexts[(cafile, verify)] = made
        return made


class Target:
    """One address as it is asked: where to connect (the host itself, or a
    proxy), the request's target and headers but its Range."""

    def __init__(self, url: str, options: Options, credentials: Optional[tuple]):
        parts = urlsplit(url)
        self.url, self.scheme = url, parts.scheme.lower()
        self.host = parts.hostname
        if not self.host:
            raise SourceFailure(READ_SYSTEM, "the address %s names no host" % shown(url))
        try:
            self.port = parts.port or (443 if self.scheme == "https" else 80)
        except ValueError:
            raise SourceFailure(READ_SYSTEM, "the address %s has a port that is not a number" % shown(url)) from None
        try:
            named = self.host.encode("idna").decode("ascii") if not self.host.isascii() else self.host
        except UnicodeError:
            raise SourceFailure(READ_SYSTEM, "the address %s names a host that cannot be looked up" %
                                shown(url)) from None
        if any(ord(c) <= 32 or ord(c) == 127 for c in named):
            raise SourceFailure(READ_SYSTEM, "the address %s names a host with characters a request cannot hold" %
                                shown(url))
        self.host = named
        # A path may hold characters a request line cannot; those already escaped stay as they are.
        self.path = quote(parts.path or "/", safe="/%:@!$&'()*+,;=-._~") + \
            ("?" + quote(parts.query, safe="/%:@!$&'()*+,;=-._~?") if parts.query else "")
        authority = "[%s]" % named if ":" in named else named
        if self.port != (443 if self.scheme == "https" else 80):
            authority += ":%d" % self.port
        self.authority = authority
        own = credentials is not None and credentials[0] == _origin(parts)
        self.headers = [("Host", authority), ("User-Agent", "marvolan-python"), ("Accept-Encoding", "identity")]
        self.headers += [(k, v) for k, v in options.headers
                         if own or k.lower() not in _CREDENTIALS]
        if own and credentials[1] is not None:
            self.headers.append(("Authorization", credentials[1]))
        self.proxy = _proxy_for(self.scheme, named)

    def absolute(self) -> str:
        return "%s://%s%s" % (self.scheme, self.authority, self.path)


def _proxy_for(scheme: str, host: str) -> Optional[tuple]:
    """The proxy urllib would take for scheme and host (HTTP_PROXY,
    HTTPS_PROXY, NO_PROXY): (host, port, Proxy-Authorization or None), or None."""
    proxies = urllib.request.getproxies()
    named = proxies.get(scheme)
    if not named or urllib.request.proxy_bypass(host):
        return None
    parts = urlsplit(named if "://" in named else "http://" + named)
    if not parts.hostname:
        return None
    auth = None
    if parts.username is not None:
        pair = "%s:%s" % (unquote(parts.username), unquote(parts.password or ""))
        auth = "Basic " + base64.b64encode(pair.encode()).decode()
    try:
        port = parts.port or 80
    except ValueError:
        raise SourceFailure(READ_SYSTEM, "the proxy %s has a port that is not a number" % shown(named)) from None
    return parts.hostname, port, auth


def _content_range(value: Optional[str]):
    """Content-Range as (first, last, total), each None where it says "*"; None when absent or not understood."""
    match = _CONTENT_RANGE.match(value or "")
    if not match:
        return None
    first, last, total = match.groups()
    return (int(first) if first else None, int(last) if last else None, int(total) if total != "*" else None)


def _retry_after(value: Optional[str], attempt: int) -> float:
    """How long to wait before asking again: Retry-After's seconds or date, else 0.1 s doubled each time, jittered."""
    if value:
        value = value.strip()
        if value.isdigit():
            return min(float(value), _MOST_WAIT)
        try:
            when = email.utils.parsedate_to_datetime(value)
            return max(0.0, min(when.timestamp() - time.time(), _MOST_WAIT))
        except (TypeError, ValueError, OverflowError):
            pass
    return min(0.1 * 2 ** attempt * (0.5 + random.random()), _MOST_WAIT)


def _retried(status: int) -> bool:
    # 501 and 505 say what the server cannot do, which asking again does not change.
    return status == 429 or (500 <= status < 600 and status not in (501, 505))


def _phrase(status: int, reason: str) -> str:
    if reason:
        # The server's own words, as it meant them, with nothing that could steer a terminal.
        return "".join(c if c.isprintable() else "?" for c in _header_text(reason))
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


class Plan:
    """What an answer's status and headers say to do, for the sync and async reads alike:
    kind "redirect" (to), "retry" (wait), "fail" (failure), "end" (a range past the end),
    "range" (want: the bytes to read) or "whole" (the server ignored Range: skip, want)."""
    __slots__ = ("kind", "to", "wait", "failure", "total", "want", "skip")

    def __init__(self, kind, **fields):
        self.kind, self.to, self.wait, self.failure = kind, None, 0.0, None
        self.total, self.want, self.skip = None, 0, 0
        for name, value in fields.items():
            setattr(self, name, value)


def plan(address, url: str, status: int, reason: str, header, headers_all, offset: int, size: int,
         attempt: int) -> Plan:
    """What to do with an answer from url to a request for size bytes from offset on.
    header(name) gives a header's value (None when absent), headers_all(name) all of them."""

    def failure(text: str, code: int = READ_SYSTEM) -> SourceFailure:
        return SourceFailure(code, text + address.at(url))
    if status in _REDIRECTS:
        location = header("location")
        if not location:
            return Plan("fail", failure=failure("HTTP %d %s with no Location" % (status, _phrase(status, reason))))
        try:
            to = urljoin(url, _header_text(location.strip()))
        except ValueError:
            return Plan("fail", failure=failure("redirected to %r, which is no address" % location.strip()))
        if not is_url(to):
            return Plan("fail", failure=SourceFailure(READ_SYSTEM, "redirected to %s, which is not an http:// or "
                                                                   "https:// address" % shown(to)))
        return Plan("redirect", to=to)
    if _retried(status) and attempt < address.options.retries:
        return Plan("retry", wait=_retry_after(header("retry-after"), attempt))
    if status == 416:
        given = _content_range(header("content-range"))
        return Plan("end", total=given[2] if given else None)
    if status not in (200, 206):
        code = READ_MISSING if status in (404, 410) else READ_NO_PERMISSION if status in (401, 403) else READ_SYSTEM
        tried = " (asked %d times)" % (attempt + 1) if _retried(status) and attempt else ""
        return Plan("fail", failure=failure("HTTP %d %s%s" % (status, _phrase(status, reason), tried), code))
    encoding = (header("content-encoding") or "identity").strip().lower()
    if encoding != "identity":
        return Plan("fail", failure=failure("the server sent the bytes %s-encoded, though asked for them as "
                                                   "they are" % encoding))
    coding = header("transfer-encoding")
    if coding is not None and [t.strip().lower() for t in coding.split(",")] != ["chunked"]:
        return Plan("fail", failure=failure("the server sent the body with Transfer-Encoding %s, which is not "
                                                   "read here (only chunked is)" % coding))
    lengths = {v.strip() for v in headers_all("content-length")}
    if len(lengths) > 1:
        return Plan("fail", failure=failure("the server's answer cannot be read as HTTP: Content-Lengths that "
                                            "differ (%s)" % ", ".join(sorted(lengths))))
    if lengths and coding is not None:
        # Chunks would override the length, but a sender that gives both may be splitting answers.
        return Plan("fail", failure=failure("the server's answer cannot be read as HTTP: both a Content-Length and "
                                            "Transfer-Encoding"))
    length = int(lengths.pop()) if lengths and next(iter(lengths)).isdigit() and coding is None else None
    if status == 200:
        return Plan("whole", total=length, skip=offset, want=size)
    # Fewer bytes than asked only where the resource ends; anything else is another range than this one.
    want, total = given_range(url, offset, size, header("content-range"), length)
    return Plan("range", total=total, want=want)


def given_range(url: str, offset: int, size: int, value: Optional[str], length: Optional[int] = None) -> tuple:
    """The bytes a 206 answer's Content-Range gives, and the image's length
    (None where it says "*"), for a request for size bytes from offset on;
    a SourceFailure for another range than that, or one that stops short of
    it before the image's end."""
    given = _content_range(value)
    last_asked = offset + size - 1
    if given is None or given[0] is None:
        raise SourceFailure(READ_SYSTEM, "HTTP 206 without a Content-Range for bytes %d-%d" % (offset, last_asked))
    first, last, total = given
    ends = total is not None and last == total - 1
    if first != offset or last > last_asked or (last != last_asked and not ends) or \
            (total is not None and last >= total) or last < first:
        raise SourceFailure(READ_SYSTEM, "asked %s for bytes %d-%d, the server sent %s" %
                            (shown(url), offset, last_asked, value.strip()))
    want = last - first + 1
    if length is not None and length != want:
        raise SourceFailure(READ_SYSTEM, "the answer's Content-Length %d is not the %d bytes of its Content-Range "
                                         "%d-%d" % (length, want, first, last))
    return want, total


class Address:
    """What an image's reads share, sync or async: the address as given and
    where its redirects led, the options, the credentials in the address
    (for its own origin only), the length the first answer told, and the
    image's deadline."""

    def __init__(self, url: str, options: Options):
        self.given = self.url = url
        self.options = options
        self.deadline = time.monotonic() + options.timeout
        self.total: Optional[int] = None
        self._targets: Dict[str, Target] = {}
        self._credentials = None
        parts = urlsplit(url)
        if parts.username is not None:
            pair = "%s:%s" % (unquote(parts.username), unquote(parts.password or ""))
            self._credentials = (_origin(parts), "Basic " + base64.b64encode(pair.encode()).decode())
        else:
            self._credentials = (_origin(parts), None)

    def target(self, url: str) -> Target:
        made = self._targets.get(url)
        if made is None:
            made = self._targets[url] = Target(url, self.options, self._credentials)
        return made

    def at(self, url: Optional[str] = None) -> str:
        """Where an answer came from, when a redirect led away from the address the record names."""
        url = url or self.url
        return "" if url == self.given or shown(url) == shown(self.given) else " (at %s)" % shown(url)

    def failure(self, reason: str, code: int = READ_SYSTEM) -> SourceFailure:
        return SourceFailure(code, reason + self.at())

    def timed_out(self) -> SourceFailure:
        return SourceFailure(READ_SYSTEM, "timed out: the image took more than %g s%s" %
                             (self.options.timeout, self.at()))

    def range_ended(self, chosen: Plan, got: int, offset: int, more: bool, sink) -> None:
        """After a 206's body: as many bytes as its Content-Range said, and no more."""
        if got < chosen.want:
            raise self.failure("the connection was cut after %d of the %d bytes of %d-%d" %
                               (got, chosen.want, offset, offset + chosen.want - 1))
        if more:
            raise self.failure("the server sent more bytes than its Content-Range %d-%d holds" %
                               (offset, offset + chosen.want - 1))
        self.told(chosen.total, sink)

    def whole_ended(self, chosen: Plan, got: int, end: int, sink) -> None:
        """After a whole body (the server ignored Range), read as far as the
        range's end: one that ends short of its length was cut; one without a
        length ends the image where it ends."""
        ended = got < chosen.want
        if chosen.total is not None:
            if ended and end < chosen.total:
                raise self.failure("the connection was cut after %d of the %d bytes" % (end, chosen.total))
            self.told(chosen.total, sink)
        elif ended:
            self.told(end, sink)

    def told(self, total: Optional[int], sink) -> None:
        """The length an answer told, which every answer of the image must agree with."""
        if total is None:
            return
        if self.total is not None and total != self.total:
            raise self.failure("the server said the image holds %d bytes, then %d" % (self.total, total))
        self.total = total
        sink.total(total)


# The synchronous read ------------------------------------------------------

# Name lookups wait on the system's resolver, which no time-out of Python's
# bounds; each runs in a thread of its own, so a read waits for one only until
# its deadline. A lookup that outlives it ends on the resolver's own time, in
# a daemon thread, which the interpreter does not wait for at exit (a pool's
# threads it does: a script that read from a resolver that never answers
# ended only when the resolver gave up); at most this many wait at once.
_lookup_slots = threading.BoundedSemaphore(8)


def lookup(host: str, port: int, deadline: float) -> list:
    """The system's addresses for host, or TimeoutError at the deadline."""
    if not _lookup_slots.acquire(timeout=max(left(deadline), 0)):
        raise TimeoutError("timed out looking up %s" % host)
    done, found = threading.Event(), {}

    def ask():
        try:
            found["addresses"] = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
        except BaseException as e:  # handed to the read that asked
            found["error"] = e
        finally:
            _lookup_slots.release()
            done.set()

    threading.Thread(target=ask, name="marvolan-lookup", daemon=True).start()
    if not done.wait(max(left(deadline), 0)):
        raise TimeoutError("timed out looking up %s" % host)
    if "error" in found:
        raise found["error"]
    return found["addresses"]


def _addresses(host: str, port: int, deadline: float) -> list:
    try:
        ipaddress.ip_address(host)
        numeric = True
    except ValueError:
        numeric = False
    if numeric:
        return socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_NUMERICHOST)
    return lookup(host, port, deadline)


def _connect(host: str, port: int, deadline: float) -> socket.socket:
    error: Optional[BaseException] = None
    for family, kind, protocol, _, address in _addresses(host, port, deadline):
        sock = socket.socket(family, kind, protocol)
        try:
            sock.settimeout(left(deadline))
            sock.connect(address)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock
        except OSError as e:
            sock.close()
            error = e
    raise error or OSError("%s has no address" % host)


class _Timed(io.RawIOBase):
    """A socket's bytes for http.client, each receive bounded by what is
    left of the deadline, so that no answer (a trickle, interim answers
    without end) outlasts it. probing: answer "nothing yet" at once."""

    def __init__(self, sock: socket.socket):
        self.sock, self.deadline, self.probing = sock, 0.0, False

    def readable(self) -> bool:
        return True

    def readinto(self, into) -> Optional[int]:
        if self.probing:
            return None
        self.sock.settimeout(left(self.deadline))
        return self.sock.recv_into(into)


class _Buffered(io.BufferedReader):
    """One reader for all a connection's answers, so that bytes after one
    answer stay with the connection (and cost it) instead of vanishing with
    that answer's reader; an answer's end closes nothing."""

    def close(self) -> None:
        pass

    def holds(self) -> bool:
        """Whether bytes came that no answer took."""
        raw = self.raw
        raw.probing = True
        try:
            return bool(self.peek(1))
        except (BlockingIOError, OSError, ValueError):
            return True
        finally:
            raw.probing = False


class _Socket:
    """What http.client sees as the connection's socket."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.raw = _Timed(sock)
        self.reader = _Buffered(self.raw, 64 * 1024)

    def makefile(self, mode: str):
        return self.reader

    def sendall(self, data) -> None:
        self.sock.settimeout(left(self.raw.deadline))
        self.sock.sendall(data)

    def close(self) -> None:
        pass  # http.client closes a connection whose answer ends it before that answer is read: Connection.drop


class _Response(http.client.HTTPResponse):
    def _read_status(self):
        # Interim answers (102, 103) come before the one asked for, as many as the deadline allows; 100 is
        # passed over by http.client itself.
        while True:
            version, status, reason = super()._read_status()
            if not 101 < status < 200:
                return version, status, reason
            http.client._read_headers(self.fp)


class Connection(http.client.HTTPConnection):
    """One connection to a host, or through a proxy to it, opened within a deadline."""
    response_class = _Response

    def __init__(self, target: Target, options: Options):
        super().__init__(target.host, target.port)
        self._target, self._options = target, options
        self.deadline = 0.0
        self.wrapped: Optional[_Socket] = None
        self.answered = False  # whether it gave an answer whole: only then is a silent end "closed while idle"
        self.kept = False  # whether it lies in a Pool

    def drop(self) -> None:
        """Closes the connection, its socket with it."""
        if self.wrapped is not None:
            self.wrapped.sock.close()
            self.wrapped = None
        self.close()

    def set_deadline(self, deadline: float) -> None:
        self.deadline = deadline
        if self.wrapped is not None:
            self.wrapped.raw.deadline = deadline

    def connect(self) -> None:
        target, deadline = self._target, self.deadline
        proxy = target.proxy
        sock = _connect(proxy[0], proxy[1], deadline) if proxy else _connect(target.host, target.port, deadline)
        try:
            if proxy and target.scheme == "https":
                self._tunnel_through(sock, proxy)
            if target.scheme == "https":
                sock = self._handshake(sock)
        except BaseException:
            sock.close()
            raise
        self.sock = self.wrapped = _Socket(sock)
        self.wrapped.raw.deadline = deadline

    def _tunnel_through(self, sock: socket.socket, proxy: tuple) -> None:
        target = self._target
        lines = ["CONNECT %s:%d HTTP/1.1" % (target.host, target.port), "Host: %s:%d" % (target.host, target.port)]
        if proxy[2]:
            lines.append("Proxy-Authorization: " + proxy[2])
        wrapped = _Socket(sock)
        wrapped.raw.deadline = self.deadline
        wrapped.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("ascii"))
        answer = _Response(wrapped, method="CONNECT")
        version, status, reason = answer._read_status()
        http.client._read_headers(answer.fp)
        if status != 200:
            raise SourceFailure(READ_SYSTEM, "the proxy %s:%d refused to tunnel to %s:%d: HTTP %d %s" %
                                (proxy[0], proxy[1], target.host, target.port, status, _phrase(status, reason)))
        if wrapped.reader.holds():
            raise SourceFailure(READ_SYSTEM, "the proxy %s:%d sent bytes before the tunnel's handshake" % proxy[:2])

    def _handshake(self, sock: socket.socket) -> ssl.SSLSocket:
        """TLS within the deadline, however the server spreads its handshake."""
        sock.setblocking(False)
        tls = self._options.tls().wrap_socket(sock, server_hostname=self._target.host, do_handshake_on_connect=False)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                ready = select.select([tls], [], [], left(self.deadline))[0]
            except ssl.SSLWantWriteError:
                ready = select.select([], [tls], [], left(self.deadline))[1]
            if not ready:
                raise TimeoutError("timed out")
        tls.setblocking(True)
        return tls

    def stale(self) -> bool:
        """Whether a kept connection has something on it before a request:
        bytes the server sent unasked while it lay idle (a 408 before
        closing, say), or its end. Either way it serves no further request,
        and what came must not be read as the next answer."""
        wrapped = self.wrapped
        if wrapped is None:
            return False
        if wrapped.reader.holds() or (isinstance(wrapped.sock, ssl.SSLSocket) and wrapped.sock.pending()):
            return True
        try:
            return bool(select.select([wrapped.sock], [], [], 0)[0])
        except (OSError, ValueError):
            return True


class Pool:
    """Connections kept between requests, for one read_many or for the
    single reads: at most `most` of them lying idle, the longest idle closed
    first, so a call over thousands of hosts holds no more than its workers
    use and `most` more. Threads share it; a connection is used by one at a
    time."""

    def __init__(self, most: int = 8):
        self._most = most
        self._idle: "collections.OrderedDict[tuple, list]" = collections.OrderedDict()
        self._count = 0
        self._lock = threading.Lock()

    def take(self, key: tuple) -> Optional[Connection]:
        with self._lock:
            kept = self._idle.get(key)
            if not kept:
                return None
            conn = kept.pop()
            if not kept:
                del self._idle[key]
            self._count -= 1
            conn.kept = False
            return conn

    def keep(self, key: tuple, conn: Connection) -> None:
        closing = []
        conn.kept = True
        with self._lock:
            self._idle.setdefault(key, []).append(conn)
            self._idle.move_to_end(key)
            self._count += 1
            while self._count > self._most:
                oldest, kept = next(iter(self._idle.items()))
                closing.append(kept.pop(0))
                if not kept:
                    del self._idle[oldest]
                self._count -= 1
        for old in closing:
            old.drop()

    def close(self) -> None:
        with self._lock:
            kept = [conn for conns in self._idle.values() for conn in conns]
            self._idle.clear()
            self._count = 0
        for conn in kept:
            conn.drop()


shared = Pool()

# A connection the server closed while it lay idle shows as one of these at
# the next request; that request is sent once more on a new connection.
_CLOSED_WHILE_IDLE = (http.client.RemoteDisconnected, ConnectionResetError, ConnectionAbortedError, BrokenPipeError)


class HttpSource:
    """An image at an http:// or https:// address, read by http.client."""

    def __init__(self, url: str, options: Options, pool: Pool):
        self._address = Address(url, options)
        self._pool = pool

    def fetch(self, offset: int, size: int, sink) -> None:
        address = self._address
        url, attempt, redirects = address.url, 0, 0
        while True:
            target = address.target(url)
            key = (target.scheme, target.host, target.port, target.proxy)
            try:
                conn, answer = self._ask(key, target, offset, size)
                try:
                    chosen = plan(address, url, answer.status, answer.reason, answer.getheader,
                                  lambda name: answer.headers.get_all(name) or [], offset, size, attempt)
                    if chosen.kind == "redirect":
                        redirects += 1
                        if redirects > _MOST_REDIRECTS:
                            raise SourceFailure(READ_SYSTEM, "more than %d redirects" % _MOST_REDIRECTS)
                        self._finish(key, conn, answer)
                        url = chosen.to
                        continue
                    if chosen.kind == "retry":
                        self._finish(key, conn, answer)
                        attempt += 1
                        if chosen.wait >= left(address.deadline):
                            raise address.timed_out()
                        time.sleep(chosen.wait)
                        continue
                    if chosen.kind == "fail":
                        self._finish(key, conn, answer)
                        raise chosen.failure
                    address.url = url  # later reads of the image go where the redirects led
                    if chosen.kind == "end":
                        self._finish(key, conn, answer)
                        address.told(chosen.total, sink)
                        return
                    self._body(key, conn, answer, chosen, offset, sink)
                    return
                except BaseException:
                    if not conn.kept:
                        conn.drop()
                    raise
            except (TimeoutError, socket.timeout):
                raise address.timed_out() from None
            except (http.client.HTTPException, OSError, UnicodeError) as e:
                raise address.failure(_said(e)) from None

    def _ask(self, key: tuple, target: Target, offset: int, size: int):
        """Sends the request on a kept connection to the host or a new one,
        and reads its answer's headers; a connection the server closed while
        it lay idle is opened again, once."""
        ranged = "bytes=%d-%d" % (offset, offset + size - 1)
        deadline = self._address.deadline
        while True:
            conn = self._pool.take(key)
            reused = conn is not None
            if reused and conn.stale():
                conn.drop()
                continue
            if conn is None:
                conn = Connection(target, self._address.options)
            conn.set_deadline(deadline)
            try:
                conn.putrequest("GET", target.absolute() if target.proxy and target.scheme == "http" else target.path,
                                skip_host=True, skip_accept_encoding=True)
                for name, value in target.headers:
                    conn.putheader(name, value)
                if target.proxy and target.scheme == "http" and target.proxy[2]:
                    conn.putheader("Proxy-Authorization", target.proxy[2])
                conn.putheader("Range", ranged)
                conn.endheaders()
                return conn, conn.getresponse()
            except _CLOSED_WHILE_IDLE:
                conn.drop()
                if not (reused and conn.answered):
                    raise
            except BaseException:
                conn.drop()
                raise

    def _keep(self, key: tuple, conn: Connection, answer) -> None:
        """Keeps the connection for the next request where this answer was
        read whole, it allows so, and nothing came after it; else it goes."""
        whole = answer.isclosed() or (not answer.chunked and answer.length == 0)
        if whole and not answer.will_close and not conn.wrapped.reader.holds():
            answer.close()  # http.client sends the next request only once it is closed; its reader stays open
            conn.answered = True
            self._pool.keep(key, conn)
        else:
            conn.drop()

    def _finish(self, key: tuple, conn: Connection, answer) -> None:
        """Reads an answer's short body so the connection can serve the next
        request; a long or unsized one is cut off with its connection."""
        if answer.will_close or answer.length is None and not answer.chunked or (answer.length or 0) > _SMALL_BODY:
            conn.drop()
            return
        answer.read(_SMALL_BODY + 1)
        self._keep(key, conn, answer)

    def _body(self, key: tuple, conn: Connection, answer, chosen: Plan, offset: int, sink) -> None:
        address = self._address
        skipped = 0
        while skipped < chosen.skip:
            part = answer.read1(min(_PIECE, chosen.skip - skipped))
            if not part:
                break
            skipped += len(part)
        got = 0
        if skipped == chosen.skip:
            while got < chosen.want:
                part = answer.read1(min(_PIECE, chosen.want - got))
                if not part:
                    break
                sink.give(part)
                got += len(part)
        if chosen.kind == "range":
            more = got == chosen.want and answer.chunked and not answer.isclosed() and bool(answer.read1(1))
            if got < chosen.want or more:
                conn.drop()
            address.range_ended(chosen, got, offset, more, sink)
            self._keep(key, conn, answer)
            return
        # The server ignored Range: its body is the whole resource, read only up to the range's end.
        conn.drop()
        address.whole_ended(chosen, got, skipped + got, sink)

    def size(self) -> Optional[int]:
        return self._address.total

    async def afetch(self, offset: int, size: int, sink) -> None:
        await in_thread(self.fetch, offset, size, sink)

    async def asize(self) -> Optional[int]:
        return self._address.total

    def finish(self) -> None:
        pass


def _said(error: BaseException) -> str:
    """What went wrong with an exchange, in a reader's words."""
    if isinstance(error, http.client.RemoteDisconnected):
        return "the server closed the connection before its answer was whole"
    if isinstance(error, http.client.IncompleteRead):
        return "the body was cut, or its chunks do not add up, after %d bytes" % len(error.partial)
    if isinstance(error, http.client.BadStatusLine):
        return "the server's answer cannot be read as HTTP: no HTTP/1 status line (%r)" % (str(error)[:80],)
    if isinstance(error, http.client.HTTPException) and not isinstance(error, http.client.IncompleteRead):
        return "the server's answer cannot be read as HTTP: %s" % error
    if isinstance(error, ssl.SSLCertVerificationError):
        return "certificate verify failed: %s" % error.verify_message
    return str(error) or type(error).__name__


# The asynchronous read ------------------------------------------------------

try:
    import aiohttp
    import aiohttp.abc
    import yarl
except ImportError:  # aread then reads each address with http.client, in a thread of its own
    aiohttp = None


if aiohttp is not None:
    class _Resolver(aiohttp.abc.AbstractResolver):
        """aiohttp's lookups in daemon threads, as lookup's: its own resolver
        asks the loop's default executor, whose threads asyncio.run and the
        interpreter wait for at their end, so a resolver that never answered
        kept the caller's program from ending long after its reads had."""

        async def resolve(self, host: str, port: int = 0, family: int = socket.AF_INET) -> list:
            loop = asyncio.get_running_loop()
            while not _lookup_slots.acquire(blocking=False):
                await asyncio.sleep(0.005)
            answer = loop.create_future()

            def hand(result, error):
                if not answer.done():
                    answer.set_exception(error) if error else answer.set_result(result)

            def ask():
                result, error = None, None
                try:
                    result = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, family=family)
                except BaseException as e:  # handed to the read that asked
                    error = e
                finally:
                    _lookup_slots.release()
                try:
                    loop.call_soon_threadsafe(hand, result, error)
                except RuntimeError:  # the loop has ended: no one waits
                    pass

            threading.Thread(target=ask, name="marvolan-lookup", daemon=True).start()
            found = await answer
            flags = socket.AI_NUMERICHOST | socket.AI_NUMERICSERV
            return [{"hostname": host, "host": address[0], "port": address[1], "family": kind, "proto": proto,
                     "flags": flags} for kind, _, proto, _, address in found]

        async def close(self) -> None:
            pass

    class _Bounded(aiohttp.TCPConnector):
        """aiohttp's connector, keeping at most `most` connections idle, the
        longest idle closed first: its own limit counts only those in use,
        and a call over thousands of hosts would keep one open for each."""

        def __init__(self, most: int, **settings):
            super().__init__(**settings)
            self._most = most

        def _release(self, *args, **kwargs):
            super()._release(*args, **kwargs)
            idle = getattr(self, "_conns", None)
            if not isinstance(idle, dict):
                return
            count = sum(len(held) for held in idle.values())
            while count > self._most:
                # Each host's list holds (protocol, when it was put there), oldest first.
                oldest = min(idle, key=lambda key: idle[key][0][1])
                protocol, _ = idle[oldest].pop(0)
                if not idle[oldest]:
                    del idle[oldest]
                protocol.close()
                count -= 1


class AsyncClient:
    """The aiohttp session of one aread or aread_many call, made on first
    use on the running loop, with at most `limit` connections in use and as
    many idle; HTTP(S)_PROXY and NO_PROXY are taken (trust_env)."""

    def __init__(self, options: Options, limit: int):
        self.options, self._limit = options, limit
        self._session = None

    def session(self):
        if self._session is None:
            connector = _Bounded(self._limit, limit=self._limit, ssl=self.options.tls(), resolver=_Resolver())
            self._session = aiohttp.ClientSession(connector=connector, trust_env=True, auto_decompress=False,
                                                  timeout=aiohttp.ClientTimeout(total=None))
        return self._session

    async def close(self) -> None:
        if self._session is not None:
            await self._session.close()
            self._session = None


class AsyncHttpSource:
    """An image at an http:// or https:// address, read by aiohttp; the
    deadline holds for the whole image, name lookups included."""

    def __init__(self, url: str, options: Options, client: AsyncClient):
        self._address = Address(url, options)
        self._client = client

    async def afetch(self, offset: int, size: int, sink) -> None:
        address = self._address
        try:
            await asyncio.wait_for(self._fetch(offset, size, sink), left(address.deadline))
        except (asyncio.TimeoutError, TimeoutError):
            raise address.timed_out() from None
        except aiohttp.ClientPayloadError:
            raise address.failure("the body was cut, or its chunks do not add up") from None
        except aiohttp.ServerDisconnectedError:
            raise address.failure("the server closed the connection before its answer was whole") from None
        except aiohttp.ClientResponseError as e:  # an answer aiohttp's parser refused
            raise address.failure("the server's answer cannot be read as HTTP: %s" % e.message) from None
        except aiohttp.ClientError as e:
            raise address.failure(str(e) or type(e).__name__) from None

    async def _fetch(self, offset: int, size: int, sink) -> None:
        address, session = self._address, self._client.session()
        url, attempt, redirects = address.url, 0, 0
        while True:
            target = address.target(url)
            headers = target.headers + [("Range", "bytes=%d-%d" % (offset, offset + size - 1))]
            async with session.get(yarl.URL(target.absolute(), encoded=True), headers=headers,
                                   allow_redirects=False) as answer:
                chosen = plan(address, url, answer.status, answer.reason or "", answer.headers.get,
                              lambda name: answer.headers.getall(name, []), offset, size, attempt)
                if chosen.kind in ("redirect", "retry", "fail", "end"):
                    await _drain(answer)
                if chosen.kind == "redirect":
                    redirects += 1
                    if redirects > _MOST_REDIRECTS:
                        raise SourceFailure(READ_SYSTEM, "more than %d redirects" % _MOST_REDIRECTS)
                    url = chosen.to
                    continue
                if chosen.kind == "retry":
                    attempt += 1
                    if chosen.wait >= left(address.deadline):
                        raise address.timed_out()
                    await asyncio.sleep(chosen.wait)
                    continue
                if chosen.kind == "fail":
                    raise chosen.failure
                address.url = url
                if chosen.kind == "end":
                    address.told(chosen.total, sink)
                    return
                await self._body(answer, chosen, offset, sink)
                return

    async def _body(self, answer, chosen: Plan, offset: int, sink) -> None:
        address, content = self._address, answer.content
        skipped = got = 0
        while skipped < chosen.skip:
            part = await content.read(min(_PIECE, chosen.skip - skipped))
            if not part:
                break
            skipped += len(part)
        if skipped == chosen.skip:
            while got < chosen.want:
                part = await content.read(min(_PIECE, chosen.want - got))
                if not part:
                    break
                sink.give(part)
                got += len(part)
        if chosen.kind == "range":
            more = got == chosen.want and bool(await content.read(1))
            if got < chosen.want or more:
                answer.close()
            address.range_ended(chosen, got, offset, more, sink)
            answer.release()
            return
        answer.close()  # the rest of a whole body is not read: the connection goes instead
        address.whole_ended(chosen, got, skipped + got, sink)

    async def asize(self) -> Optional[int]:
        return self._address.total

    def finish(self) -> None:
        pass


async def _drain(answer) -> None:
    """Reads a short body so its connection serves the next request; a long or unsized one costs it."""
    length = answer.content_length
    if length is not None and length <= _SMALL_BODY:
        await answer.read()
    else:
        answer.close()
