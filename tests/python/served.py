"""A loopback HTTP server for the Python tests, in the test's own threads:
it serves tests/data's images (and those a test adds) honestly under
/data/, and under the other paths the answers a server may give, good and
bad, written byte for byte where HTTP's own spelling is the case (/raw/). It
counts each request and connection. serving() gives one for a pass of a
test: each pass reads with one transport (read's http.client, aread's
aiohttp) over http or https (with a certificate openssl makes), and a test
decorated with each_pass runs once a pass, as a subTest named by it. The server is shut down on every way out."""
import asyncio
import contextlib
import functools
import http.server
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from support import DATA, contents, geotiff, marvolan

GOOD = ["geo-le.tif", "geo-be.tif", "baseline.jpg", "png8.png", "camera.jpg", "bigtiff.tif"]
# Where the server's deliberately slow answer waits: far past the time-out the test gives.
SLOW_WAIT = 60
PADDING = 64 * 1024 * 1024


def far_tiff() -> bytes:
    """A GeoTIFF whose directory and values lie past 40,000 bytes, beyond the library's first read of a TIFF."""
    return geotiff(tie=(0, 0, 0, 300000, 5000000, 0), scale=(2.5, 2.5, 0),
                   keys=[(1024, 0, 1, 1), (1025, 0, 1, 1), (3072, 0, 1, 32632)], at=40000)


def chunks(data, sizes=(1, 7, 1000)) -> bytes:
    """data as chunks of the sizes given and then the rest, one size line
    with an extension, the last chunk with a trailer."""
    out, at = [], 0
    for n in list(sizes) + [len(data)]:
        piece = data[at:at + n]
        if not piece:
            continue
        out.append(b"%x%s\r\n%s\r\n" % (len(piece), b";note=1" if len(out) == 1 else b"", piece))
        at += len(piece)
    return b"".join(out) + b"0\r\nX-Checksum: none\r\n\r\n"


def ranged(piece, span, extra=b"", status=b"HTTP/1.1 206 Partial Content", end=b"\r\n"):
    """A 206 answer's head, its lines ended by end, and its body."""
    lines = [status, b"Content-Range: " + span, b"Content-Length: %d" % len(piece)] + ([extra] if extra else [])
    return end.join(lines) + end + end + piece


# Made-up answers the server writes byte for byte (/raw/<case>/<image>), each
# a list of parts sent with a pause between them (so each comes in a receive
# of its own) and whether the server then closes the connection. Each is
# given the bytes asked for, their Content-Range and the whole file.
RAW = {
    # Read as the honest server's answers are.
    "chunked": lambda piece, span, whole: ([b"HTTP/1.1 206 Partial Content\r\nContent-Range: " + span +
                                            b"\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks(piece)], False),
    "chunked-split": lambda piece, span, whole: (
        [b"HTTP/1.1 206 Partial Content\r\nContent-Range: " + span + b"\r\nTransfer-Encoding: chunked\r\n\r\n" +
         chunks(piece)[:5], chunks(piece)[5:20], chunks(piece)[20:]], False),
    "chunked-whole": lambda piece, span, whole: (
        [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks(whole, (100, 1000))], False),
    "odd-case": lambda piece, span, whole: ([b"HTTP/1.1 206 Partial Content\r\ncontent-RANGE: " + span +
                                             b"\r\nCONTENT-LENGTH: %d\r\ncOnNeCtIoN: Keep-Alive\r\n\r\n" %
                                             len(piece) + piece], False),
    "odd-case-chunked": lambda piece, span, whole: ([b"HTTP/1.1 206 Partial Content\r\ncontent-range: " + span +
                                                     b"\r\ntransfer-ENCODING: CHUNKED\r\n\r\n" + chunks(piece)],
                                                    False),
    "no-reason": lambda piece, span, whole: ([ranged(piece, span, status=b"HTTP/1.1 206")], False),
    "http10": lambda piece, span, whole: ([ranged(piece, span, status=b"HTTP/1.0 206 Partial Content")], True),
    "http10-kept": lambda piece, span, whole: (
        [ranged(piece, span, b"Connection: keep-alive", status=b"HTTP/1.0 206 Partial Content")], False),
    "bare-lf": lambda piece, span, whole: ([ranged(piece, span, end=b"\n")], False),
    "folded": lambda piece, span, whole: ([ranged(piece, span).replace(b"Content-Range: ", b"Content-Range:\r\n\t")],
                                          False),
    "interim": lambda piece, span, whole: ([b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n",
                                            ranged(piece, span)], False),
    "split-status": lambda piece, span, whole: ([ranged(piece, span)[:11], ranged(piece, span)[11:]], False),
    "split-header": lambda piece, span, whole: ([ranged(piece, span)[:40], ranged(piece, span)[40:]], False),
    "split-end": lambda piece, span, whole: split_at_end(ranged(piece, span), 2),
    "split-end-cr": lambda piece, span, whole: split_at_end(ranged(piece, span), 3),
    "split-end-lf": lambda piece, span, whole: split_at_end(ranged(piece, span), 1),
    "split-body": lambda piece, span, whole: split_at_end(ranged(piece, span), -100),
    "close": lambda piece, span, whole: ([ranged(piece, span, b"Connection: close")], True),
    "junk-after": lambda piece, span, whole: ([ranged(piece, span) + b"HTTP/1.1 200 OK\r\n\r\n"], False),
    # Refused, each with its reason. Chunks would override a Content-Length, but both may be a split answer.
    "length-and-chunks": lambda piece, span, whole: ([b"HTTP/1.1 206 Partial Content\r\ncontent-range: " + span +
                                                      b"\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                      chunks(piece)], True),
    "gzip-chunked": lambda piece, span, whole: ([b"HTTP/1.1 206 Partial Content\r\nContent-Range: " + span +
                                                 b"\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunks(piece)],
                                                False),
    "bad-chunk": lambda piece, span, whole: ([b"HTTP/1.1 206 Partial Content\r\nContent-Range: " + span +
                                              b"\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"], False),
    "chunk-overrun": lambda piece, span, whole: (
        [b"HTTP/1.1 206 Partial Content\r\nContent-Range: " + span + b"\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"%x\r\n" % (len(piece) - 3) + piece + b"\r\n0\r\n\r\n"], False),
    "chunk-cut": lambda piece, span, whole: (
        [b"HTTP/1.1 206 Partial Content\r\nContent-Range: " + span + b"\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"%x\r\n" % len(piece) + piece[:len(piece) // 2]], True),
    "not-http": lambda piece, span, whole: ([b"SSH-2.0-OpenSSH_9.2\r\n\r\n"], True),
    "two-lengths": lambda piece, span, whole: ([ranged(piece, span, b"Content-Length: %d" % (len(piece) + 1))], False),
    "long-head": lambda piece, span, whole: (
        [b"HTTP/1.1 206 Partial Content\r\n" + b"X-Pad: %s\r\n" % (b"a" * 100) * 700], True),
    "cut-head": lambda piece, span, whole: ([ranged(piece, span)[:30]], True),
    "silent": lambda piece, span, whole: ([], True),
    "no-reason-404": lambda piece, span, whole: ([b"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n"], False),
    # Sent unasked once the answer is whole, while the connection lies idle: an
    # answer to nothing, and a 408 before the server closes it.
    "unasked": lambda piece, span, whole: ([ranged(piece, span), ranged(whole[:4], b"bytes 0-3/%d" % len(whole))],
                                           False),
    "idle-408": lambda piece, span, whole: (
        [ranged(piece, span), b"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"],
        True),
    # A 206 that stops short of the range asked, far before the file's end: the server's failure, no end.
    "short-range": lambda piece, span, whole: ([ranged(piece[:100], b"bytes 0-99/%d" % len(whole))], False),
    # The first answer says the file is longer than the later ones do.
    "lying-total": lambda piece, span, whole: ([ranged(piece, span.replace(b"/%d" % len(whole), b"/%d" % (
        len(whole) + 5)) if span.startswith(b"bytes 0-") else span)], False),
    # Interim answers without end: the request's deadline holds all the same.
    "endless-interim": lambda piece, span, whole: ([b"HTTP/1.1 100 Continue\r\n\r\n" * 5000] * 400, True),
}


def split_at_end(answer, at):
    """The answer in two parts: at bytes before its head's end (a negative at: -at bytes after it)."""
    cut = answer.index(b"\r\n\r\n") + 4 - at
    return [answer[:cut], answer[cut:]], False


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, files, tls=None):
        super().__init__(("127.0.0.1", 0), Handler)
        self.scheme = "https" if tls else "http"
        if tls:
            # Each connection's handshake comes with its first read, in its handler's thread.
            self.socket = tls.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)
        self.files = files
        self.lock = threading.Lock()
        self.requests = {}          # the path and query asked, and how many times
        self.connections = 0
        self.release = threading.Event()      # ends the slow answer's wait
        self.raw_sent = threading.Event()     # a raw answer was written whole
        self.whole_done = threading.Event()   # the padded whole body stopped
        self.whole_sent = 0

    def handle_error(self, request, client_address):
        # A client that refused the certificate, or dropped a TLS connection the cases had it drop: no
        # fault of the server's to print.
        if not isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):
            super().handle_error(request, client_address)

    def count(self, target):
        with self.lock:
            self.requests[target] = self.requests.get(target, 0) + 1

    def asked(self, target):
        with self.lock:
            return self.requests.get(target, 0)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Each of a raw answer's parts leaves at once, so that it comes in a receive of its own.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.server.lock:
            self.server.connections += 1

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.count(self.path)
        path = self.path.split("?")[0]
        kind, _, rest = path.lstrip("/").partition("/")
        getattr(self, "answer_" + kind, self.answer_unknown)(rest)

    # The honest server: one range, 206 with its Content-Range, 416 past the end.
    def answer_data(self, name, close=False):
        body = self.server.files.get(name)
        if body is None:
            return self.status(404)
        wanted = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if not wanted:
            return self.send(200, body, close=close)
        first, last = int(wanted.group(1)), min(int(wanted.group(2)), len(body) - 1)
        if first >= len(body):
            return self.send(416, b"", {"Content-Range": "bytes */%d" % len(body)})
        self.send(206, body[first:last + 1], {"Content-Range": "bytes %d-%d/%d" % (first, last, len(body))},
                  close=close)

    def answer_raw(self, rest):
        case, _, name = rest.partition("/")
        body = self.server.files[name]
        wanted = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        first, last = int(wanted.group(1)), min(int(wanted.group(2)), len(body) - 1)
        parts, close = RAW[case](body[first:last + 1], b"bytes %d-%d/%d" % (first, last, len(body)), body)
        try:
            for i, part in enumerate(parts):
                if i:
                    time.sleep(0.05)
                self.wfile.write(part)
                self.wfile.flush()
        except OSError:
            close = True  # the client gave up on the answer, as it should have
        self.close_connection = close
        self.server.raw_sent.set()

    def answer_hop(self, rest):
        count, _, name = rest.partition("/")
        if int(count) == 0:
            return self.answer_data(name)
        self.send(302, b"moved", {"Location": "/hop/%d/%s" % (int(count) - 1, name)})

    # 503 with Retry-After for the first n requests of the address, then the file.
    def answer_flaky(self, rest):
        count, _, name = rest.partition("/")
        if self.server.asked(self.path) <= int(count):
            return self.send(503, b"busy", {"Retry-After": "0"})
        self.answer_data(name)

    def answer_busy(self, name):
        self.send(429, b"slow down", {"Retry-After": "0"})

    def answer_loop(self, name):
        self.send(307, b"", {"Location": self.path})

    # A Location in UTF-8, as servers send it, raw.
    def answer_utf8(self, name):
        self.wfile.write(b"HTTP/1.1 302 Found\r\nLocation: /data/caf\xc3\xa9-" + name.encode() +
                         b"\r\nContent-Length: 0\r\n\r\n")
        self.wfile.flush()

    def answer_elsewhere(self, name):
        self.send(301, b"", {"Location": "%s://127.0.0.1:%d/data/%s" % (self.server.scheme, self.server.server_port,
                                                                         name)})

    def answer_status(self, rest):
        self.status(int(rest.partition("/")[0]))

    # Another range than asked: a hundred bytes on.
    def answer_shifted(self, name):
        body = self.server.files[name]
        self.send(206, body[100:], {"Content-Range": "bytes 100-%d/%d" % (len(body) - 1, len(body))})

    def whole_range_head(self, body):
        """The head of a 206 answer that gives the whole of body."""
        self.send_response(206)
        self.send_header("Content-Range", "bytes 0-%d/%d" % (len(body) - 1, len(body)))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()

    # A body cut at half what its headers promise, and the connection closed.
    def answer_cut(self, name):
        body = self.server.files[name]
        self.whole_range_head(body)
        self.wfile.write(body[:len(body) // 2])
        self.wfile.flush()
        self.close_connection = True

    def answer_slow(self, name):
        self.server.release.wait(SLOW_WAIT)
        try:
            self.answer_data(name)
        except OSError:
            self.close_connection = True  # the client gave up, as it should have

    # The right headers, then the body a byte at a time: all of it would take 35 s.
    def answer_trickle(self, name):
        body = self.server.files[name]
        self.whole_range_head(body)
        try:
            for i in range(len(body)):
                if self.server.release.is_set():
                    break
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(0.01)
        except OSError:
            pass
        self.close_connection = True

    # Range ignored: the whole file and a long tail, written until the client goes away.
    def answer_whole(self, name):
        body = self.server.files[name]
        self.send_response(200)
        self.send_header("Content-Length", str(len(body) + PADDING))
        self.end_headers()
        sent = 0
        try:
            self.wfile.write(body)
            sent = len(body)
            zeros = bytes(65536)
            while sent < len(body) + PADDING:
                self.wfile.write(zeros)
                sent += len(zeros)
        except OSError:
            self.close_connection = True
        finally:
            self.server.whole_sent = sent
            self.server.whole_done.set()

    # Range ignored, no Content-Length: the body ends where the connection does.
    def answer_unsized(self, name):
        body = self.server.files[name]
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    # An honest answer, after which the server closes the connection without saying so.
    def answer_once(self, name):
        self.answer_data(name, close=True)

    def answer_unknown(self, _):
        self.status(404)

    def status(self, code):
        self.send(code, ("no: %d\n" % code).encode())

    def send(self, code, body, headers=None, close=False):
        self.send_response(code)
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        if close:
            self.close_connection = True


class World:
    """What the passes share, made once a process and removed at its end:
    a folder with far.tif, and the certificate for 127.0.0.1 alone (None
    where there is no openssl to make one)."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="marvolan-http-")
        self.far = os.path.join(self.folder, "far.tif")
        with open(self.far, "wb") as f:
            f.write(far_tiff())
        cert, key = os.path.join(self.folder, "cert.pem"), os.path.join(self.folder, "key.pem")
        try:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, capture_output=True, timeout=60)
            self.certificate = cert, key
        except (OSError, subprocess.SubprocessError):
            self.certificate = None

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


_world = None
# The passes each served case runs in: (name, https, async): read over http.client, and aread over aiohttp
# (http.client in a thread where aiohttp is not installed), each over http and https.
PASSES = [("http", False, False), ("https", True, False), ("http, async", False, True), ("https, async", True, True)]


def world() -> World:
    global _world
    if _world is None:
        _world = World()
    return _world


def close_world():
    global _world
    if _world is not None:
        _world.close()
        _world = None


@contextlib.contextmanager
def serving(way, files=None):
    """A server of its own for one pass (the tests count its requests and
    connections). Yields the server and the address of a path on it."""
    _, tls, _ = way
    made = world()
    served = {name: contents(os.path.join(DATA, name)) for name in GOOD}
    served["far.tif"] = contents(made.far)
    served.update(files or {})
    server_tls = None
    if tls:
        server_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_tls.load_cert_chain(*made.certificate)
    server = Server(served, server_tls)
    thread = threading.Thread(target=server.serve_forever, name="server", daemon=True)
    thread.start()
    try:
        yield server, lambda target: "%s://127.0.0.1:%d%s" % (server.scheme, server.server_port, target)
    finally:
        server.release.set()
        marvolan.close_connections()
        server.shutdown()
        server.server_close()
        thread.join(20)


def each_pass(test):
    """Runs test(self, server, url) once a pass, each a subTest named by it;
    self.read and self.read_many read as the pass does (the https passes
    trusting the test's certificate), self.asynchronous says which."""
    @functools.wraps(test)
    def run(self):
        for way in PASSES:
            with self.subTest(way=way[0]):
                if way[1] and not world().certificate:
                    self.skipTest("https not tested: no openssl to make a certificate with")
                with serving(way) as (server, url):
                    self.way, self.asynchronous = way, way[2]
                    trust = {"cafile": world().certificate[0]} if way[1] else {}

                    def read(address, **options):
                        options = dict(trust, **options)
                        if way[2]:
                            return asyncio.run(marvolan.aread(address, **options))
                        return marvolan.read(address, **options)

                    def read_many(items, workers=8, **options):
                        options = dict(trust, **options)
                        if way[2]:
                            return asyncio.run(marvolan.aread_many(items, workers, **options))
                        return marvolan.read_many(items, workers, **options)

                    self.read, self.read_many = read, read_many
                    test(self, server, url)
    return run
