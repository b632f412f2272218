"""The Python package reading images from an HTTP server on the loopback
(served.py), from a file-like object and from a callable. Each good image
is read in one request, with the record the local file gives; redirects, a
server that ignores Range, 404, 403 and 500, another range than the one
asked for, a cut body, a time-out and a connection the server closed between
requests are each that image's record, never an exception or a hang.
Answers written byte for byte (chunked bodies, headers in odd case, folded
or split across receives, bare line feeds, HTTP/1.0, an interim 103, a
status line without its reason) read as the honest ones do, keeping the
connection where they allow it; those that cannot be read (not HTTP, a
Transfer-Encoding other than chunked, bad chunks, headers past 64 KiB,
Content-Lengths that differ) are the image's record with their reason.
read_many keeps the input's order; python -m marvolan writes the program's
JSON report byte for byte, BigTIFF included. Each served case runs once a
pass (served.PASSES): with the system's time-outs on Linux, with poll, and
over https."""
import io
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import served
from served import GOOD, PADDING, each_pass, world
from support import DATA, EXACT, PROGRAM, ROOT, Case, contents, geotiff, marvolan


def tearDownModule():
    served.close_world()


def json_alike(test, got_entry, local_entry, what):
    got, local = json.loads(got_entry), json.loads(local_entry)
    got["path"] = local["path"]
    test.assertEqual(got, local, "%s: the JSON entry differs from the local file's" % what)


class Records(Case):
    """Good images over HTTP: the local file's record, in the fewest requests."""

    @each_pass
    def test_each_image_in_one_request(self, server, url):
        self.read(url("/data/png8.png?way"))
        before = server.connections
        for name in GOOD:
            with self.subTest(name):
                local_path = os.path.join(DATA, name)
                local = marvolan.read(local_path)
                self.assertTrue(local.read_error == "none" and local.width, local)
                target = "/data/%s?case=record" % name
                got = self.read(url(target))
                self.assertEqual(got.path, url(target), "the Image's path is not the address given")
                self.assertSameImage(got, local, name)
                self.assertEqual(server.asked(target), 1)
                target = "/data/%s?case=json" % name
                json_alike(self, marvolan.json_entry(url(target), cafile=world().certificate[0]),
                           marvolan.json_entry(local_path), name)
                self.assertEqual(server.asked(target), 1, "JSON")
        if not self.asynchronous:  # each aread has a session of its own
            self.assertEqual(server.connections - before, 0, "one thread read %d images on more than its one "
                             "connection" % len(GOOD))

    @each_pass
    def test_far_values_in_the_librarys_reads(self, server, url):
        # A TIFF whose values lie far past the first read: as many requests as the library asks reads.
        far = world().far
        local = marvolan.read(far)
        self.assertTrue(local.width == 64 and local.georeferencing.crs["projected"] == 32632, local)
        body = server.files["far.tif"]
        reads = []

        def counted(offset, size):
            reads.append((offset, size))
            return body[offset:offset + size]

        self.assertSameImage(marvolan.read(counted, name=far, size=len(body)), local, "through a callable")
        self.assertGreaterEqual(len(reads), 2, "the library asked one read, so the case tests nothing")
        got = marvolan.read(lambda offset, size: body[offset:offset + size], name=far)
        self.assertEqual((got.read_error, got.error), ("system", "read %s: the source does not say its size" % far))
        for prefix in ("data", "whole"):
            with self.subTest(prefix):
                target = "/%s/far.tif?case=far" % prefix
                server.whole_done.clear()
                self.assertSameImage(self.read(url(target)), local, target)
                self.assertEqual(server.asked(target), len(reads), "requests for the library's reads")

    @each_pass
    def test_a_range_past_the_end_is_the_end(self, server, url):
        # A range wholly past the end (416) is the end, not a failure.
        pool = marvolan._http.Pool()
        try:
            options = marvolan._http.Options(timeout=20, cafile=world().certificate[0])
            source = marvolan._http.HttpSource(url("/data/png8.png"), options, pool)
            size = len(server.files["png8.png"])
            sink = Sink()
            source.fetch(size + 10, 100, sink)
            self.assertEqual((sink.given, sink.told), (b"", size), "no bytes, and the size from its Content-Range")
        finally:
            pool.close()

    @each_pass
    def test_every_value_as_the_local_files(self, server, url):
        # Every test image, and GeoTIFFs that hold NaN, -0.0 and texts that are not UTF-8, over HTTP.
        for name in sorted(os.listdir(DATA)):
            if name in server.files:
                with self.subTest(name):
                    self.assertSameImage(self.read(url("/data/%s?exact" % name)),
                                         marvolan.read(os.path.join(DATA, name)), name)
        with tempfile.TemporaryDirectory() as work:
            for case, fields, _ in EXACT:
                with self.subTest(case):
                    name = case.replace(" ", "-") + ".tif"
                    path = os.path.join(work, name)
                    with open(path, "wb") as f:
                        f.write(geotiff(**fields))
                    server.files[name] = contents(path)
                    self.assertSameImage(self.read(url("/data/" + name)), marvolan.read(path), case)


class Redirects(Case):
    """Redirects, relative and to a full address, and a server that ignores Range, sized or not."""

    @each_pass
    def test_followed(self, server, url):
        local = marvolan.read(os.path.join(DATA, "geo-le.tif"))
        for target, requests in (("/hop/1/geo-le.tif", 2), ("/hop/5/geo-le.tif", 6), ("/elsewhere/geo-le.tif", 2),
                                 ("/unsized/geo-le.tif", 1)):
            with self.subTest(target):
                before = sum(server.requests.values())
                self.assertSameImage(self.read(url(target)), local, target)
                self.assertEqual(sum(server.requests.values()) - before, requests)
        server.whole_done.clear()
        self.assertSameImage(self.read(url("/whole/geo-le.tif")), local, "/whole/geo-le.tif")
        self.assertTrue(server.whole_done.wait(20), "/whole/: the server still writes the body 20 s later: the "
                        "client reads on")
        self.assertLess(server.whole_sent, PADDING, "/whole/: the server wrote all its bytes: the client read the "
                        "whole body")

    @each_pass
    def test_retried_as_retry_after_says(self, server, url):
        # 503 twice, then the file: read as the local file, in three requests; with no retries, the 503.
        local = marvolan.read(os.path.join(DATA, "geo-le.tif"))
        self.assertSameImage(self.read(url("/flaky/2/geo-le.tif")), local, "/flaky/2/")
        self.assertEqual(server.asked("/flaky/2/geo-le.tif"), 3)
        got = self.read(url("/flaky/1/geo-le.tif?none"), retries=0)
        self.assertEqual((got.read_error, server.asked("/flaky/1/geo-le.tif?none")), ("system", 1), got.error)
        self.assertIn("HTTP 503", got.error)

    @each_pass
    def test_a_utf8_location_is_escaped_once(self, server, url):
        # The server is asked for café, not for its bytes read as Latin-1.
        got = self.read(url("/utf8/geo-le.tif"))
        self.assertEqual(server.asked("/data/caf%C3%A9-geo-le.tif"), 1, sorted(t for t in server.requests if "caf" in t))
        self.assertIn("caf\u00e9-geo-le.tif", got.error)

    def test_credentials_go_to_their_own_origin(self):
        # Never in clear after a redirect from https to http, nor to another port: those in the address,
        # and the caller's own Authorization and Cookie; other headers go everywhere.
        mine = (("Authorization", "Bearer t0ken"), ("Cookie", "session=1"), ("X-Trace", "7"))
        for given, header in (("https://alice:s3cret@127.0.0.1:4443/a.tif", ()), ("https://127.0.0.1:4443/a.tif", mine)):
            address = marvolan._http.Address(given, marvolan._http.Options(timeout=5, headers=header))
            for to, sent in (("https://127.0.0.1:4443/b.tif", True), ("http://127.0.0.1:4443/b.tif", False),
                             ("https://127.0.0.1:4444/b.tif", False), ("https://127.0.0.1/b.tif", False)):
                with self.subTest(given=given, to=to):
                    names = [name for name, _ in address.target(to).headers]
                    self.assertEqual("Authorization" in names, sent, names)
                    if header:
                        self.assertEqual("Cookie" in names, sent, names)
                        self.assertIn("X-Trace", names)


class Answers(Case):
    """Answers an honest server may give besides the usual: each read as the
    honest ones are, in the library's requests, and the connection kept for
    the next request where the answer allows it. Each case starts from a
    kept connection and ends with an honest read on whatever it leaves."""

    @each_pass
    def test_read_as_the_honest_ones(self, server, url):
        far = world().far
        locals_ = {"geo-le.tif": marvolan.read(os.path.join(DATA, "geo-le.tif")), "far.tif": marvolan.read(far)}
        body = server.files["far.tif"]
        reads = []
        marvolan.read(lambda offset, size: reads.append(offset) or body[offset:offset + size], name=far, size=len(body))
        for case, name, kept in [
                ("chunked", "geo-le.tif", True), ("chunked", "far.tif", True), ("chunked-split", "geo-le.tif", True),
                ("chunked-whole", "geo-le.tif", False), ("odd-case", "geo-le.tif", True),
                ("odd-case-chunked", "far.tif", True), ("no-reason", "geo-le.tif", True),
                ("http10", "geo-le.tif", False), ("http10-kept", "far.tif", True), ("bare-lf", "geo-le.tif", True),
                ("folded", "geo-le.tif", True), ("interim", "geo-le.tif", True), ("split-status", "geo-le.tif", True),
                ("split-header", "geo-le.tif", True), ("split-end", "geo-le.tif", True),
                ("split-end-cr", "geo-le.tif", True), ("split-end-lf", "geo-le.tif", True),
                ("split-body", "far.tif", True), ("close", "geo-le.tif", False), ("junk-after", "geo-le.tif", False)]:
            target = "/raw/%s/%s" % (case, name)
            with self.subTest(target):
                self.read(url("/data/png8.png?before=%s-%s" % (case, name)))
                before = server.connections
                self.assertSameImage(self.read(url(target)), locals_[name], target)
                requests = len(reads) if name == "far.tif" else 1
                self.assertEqual(server.asked(target), requests)
                self.read(url("/data/png8.png?after=%s-%s" % (case, name)))
                opened = server.connections - before
                if name == "far.tif" and not kept:
                    opened -= requests - 1
                if not self.asynchronous:  # each aread has a session, and so connections, of its own
                    self.assertEqual(opened, 0 if kept else 1, "connections opened for it and the read after it")

    @each_pass
    def test_bytes_sent_unasked_cost_the_connection(self, server, url):
        # They are never read as the next request's answer: that request goes
        # on a new connection, silently. The read after waits until they have
        # come (or the end has).
        local = marvolan.read(os.path.join(DATA, "geo-le.tif"))
        png_local = marvolan.read(os.path.join(DATA, "png8.png"))
        for case in ("unasked", "idle-408"):
            with self.subTest(case):
                server.raw_sent.clear()
                target = "/raw/%s/geo-le.tif" % case
                self.assertSameImage(self.read(url(target)), local, target)
                self.assertTrue(server.raw_sent.wait(20), "the server never wrote its unasked bytes")
                if not self.asynchronous:
                    kept = [c.wrapped.sock for held in marvolan._http.shared._idle.values() for c in held]
                    self.assertEqual(len(kept), 1)
                    self.assertTrue(select.select(kept, [], [], 20)[0], "the unasked bytes never came")
                self.assertSameImage(self.read(url("/data/png8.png?after=%s" % case)), png_local, "the read after")


class BadAnswers(Case):
    """Answers that cannot be read, and servers that do not answer: each the
    image's record, naming the address without its query, and no exception."""

    @each_pass
    def test_each_the_images_record(self, server, url):
        size = os.path.getsize(os.path.join(DATA, "geo-le.tif"))
        for target, read_error, reason in [
                ("/data/absent.tif", "missing", "HTTP 404 Not Found"),
                ("/status/403/geo-le.tif", "noPermission", "HTTP 403 Forbidden"),
                ("/status/401/geo-le.tif", "noPermission", "HTTP 401 Unauthorized"),
                ("/status/500/geo-le.tif", "system", "HTTP 500 Internal Server Error"),
                ("/status/418/geo-le.tif", "system", "HTTP 418"),
                ("/shifted/geo-le.tif", "system", "asked %s for bytes 0-16383, the server sent bytes 100-%d/%d" %
                 (url("/shifted/geo-le.tif"), size - 1, size)),
                ("/cut/geo-le.tif", "system", ("the connection was cut after %d of the %d bytes" % (size // 2, size),
                                                  "the body was cut")),
                ("/loop/geo-le.tif", "system", "more than 5 redirects"),
                ("/busy/geo-le.tif", "system", "HTTP 429 Too Many Requests (asked 4 times)"),
                ("/raw/short-range/geo-le.tif", "system", "asked %s for bytes 0-16383, the server sent bytes 0-99/%d" %
                 (url("/raw/short-range/geo-le.tif"), size)),
                ("/raw/lying-total/far.tif", "system", "the server said the image holds %d bytes, then %d" %
                 (len(server.files["far.tif"]) + 5, len(server.files["far.tif"]))),
                ("/raw/no-reason-404/geo-le.tif", "missing", "HTTP 404 Not Found"),
                ("/raw/gzip-chunked/geo-le.tif", "system", "Transfer-Encoding gzip, chunked, which is not read here"),
                ("/raw/bad-chunk/geo-le.tif", "system", ("cut, or its chunks do not add up",
                                                            "cannot be read as HTTP: Invalid character in chunk")),
                ("/raw/chunk-overrun/geo-le.tif", "system", ("cut, or its chunks do not add up",
                                                            "cannot be read as HTTP: Invalid character in chunk")),
                ("/raw/chunk-cut/geo-le.tif", "system", "cut, or its chunks do not add up"),
                ("/raw/not-http/geo-le.tif", "system", "the server's answer cannot be read as HTTP"),
                ("/raw/two-lengths/geo-le.tif", "system", "the server's answer cannot be read as HTTP"),
                ("/raw/length-and-chunks/geo-le.tif", "system", "the server's answer cannot be read as HTTP"),
                ("/raw/long-head/geo-le.tif", "system", "the server's answer cannot be read as HTTP"),
                # Headers cut before their end read as headers that end there, which lack what a range read needs.
                ("/raw/cut-head/geo-le.tif", "system", ("HTTP 206 without a Content-Range",
                                                          "the server closed the connection before its answer")),
                ("/raw/silent/geo-le.tif", "system", "the server closed the connection before its answer was whole")]:
            with self.subTest(target):
                got = self.read(url(target + "?q=secret"))
                self.assertEqual(got.read_error, read_error, got.error)
                self.assertTrue(got.error.startswith("read %s: " % url(target)), got.error)
                # http.client and aiohttp may each say it in their own words.
                self.assertTrue(any(r in got.error for r in ((reason,) if isinstance(reason, str) else reason)),
                                got.error)
                self.assertNotIn("secret", got.error)
                self.assertEqual(got.path, url(target + "?q=secret"))
                self.assertFalse(got.ok)
        self.assertEqual(server.asked("/loop/geo-le.tif?q=secret"), 6, "/loop/: not the first and five redirects")
        self.assertEqual(server.asked("/busy/geo-le.tif?q=secret"), 4, "/busy/: not the first and three retries")
        if self.way[1]:
            # The certificate names 127.0.0.1 alone: the host's name is checked, and the image's record says so.
            named = "https://localhost:%d/data/png8.png" % server.server_port
            got = marvolan.read(named)
            self.assertEqual(got.read_error, "system")
            self.assertTrue(got.error.startswith("read %s: " % named), got.error)
            self.assertIn("certificate verify failed", got.error)

    @each_pass
    def test_time_outs_hold(self, server, url):
        # For an answer that never comes, one that trickles, and interim answers without end: bounded by the
        # request's deadline, and the image's record.
        for target in ("/slow/geo-le.tif", "/trickle/geo-le.tif", "/raw/endless-interim/geo-le.tif"):
            with self.subTest(target):
                started = time.monotonic()
                got = self.read(url(target), timeout=1)
                took = time.monotonic() - started
                self.assertLess(took, 20, "a 1 s time-out returned after %.1f s" % took)
                self.assertEqual(got.read_error, "system")
                if "interim" in target:
                    self.assertIn("timed out", got.error)
                else:
                    self.assertEqual(got.error, "read %s: timed out: the image took more than 1 s" % url(target))


class Interrupts(Case):
    @each_pass
    def test_ctrl_c_drops_the_connection_it_was_asked_on(self, server, url):
        # So that answer, when it comes, is never read as the next one's.
        signal.signal(signal.SIGINT, signal.default_int_handler)  # a runner may have left it ignored
        timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            with self.assertRaises(KeyboardInterrupt, msg="/slow/: the interrupt did not reach the read"):
                self.read(url("/slow/geo-le.tif?case=interrupted"), timeout=30)
        finally:
            timer.cancel()
        server.release.set()
        png = os.path.join(DATA, "png8.png")
        self.assertSameImage(self.read(url("/data/png8.png?case=after-interrupt")), marvolan.read(png),
                             "a read after an interrupted one")

    @each_pass
    def test_a_connection_closed_unsaid_is_asked_again(self, server, url):
        # The server closes the connection after each answer without saying so: the next request is sent again.
        local = marvolan.read(os.path.join(DATA, "geo-le.tif"))
        marvolan.close_connections()
        before = server.connections
        for n in range(3):
            target = "/once/geo-le.tif?n=%d" % n
            self.assertSameImage(self.read(url(target)), local, target)
        self.assertEqual(server.connections - before, 3)


class Sink:
    """What a source gives the reader, as a Reading takes it."""

    def __init__(self):
        self.given, self.told = b"", None

    def give(self, piece):
        self.given += bytes(piece)

    def total(self, length):
        self.told = length


def raising(error):
    def read(offset, size):
        raise error
    return read


class Sources(Case):
    """A file-like object and a callable: the path's record."""

    def test_the_paths_record(self):
        for name in GOOD:
            with self.subTest(name):
                path = os.path.join(DATA, name)
                local = marvolan.read(path)
                raw = contents(path)
                with open(path, "rb") as f:
                    f.seek(7)
                    self.assertSameImage(marvolan.read(f), local, "as an open file")
                    self.assertEqual(f.tell(), 7, "the open file's position was not put back")
                self.assertSameImage(marvolan.read(io.BytesIO(raw), name=path), local, "as a BytesIO")
                self.assertSameImage(marvolan.read(lambda offset, size: raw[offset:offset + size], name=path), local,
                                     "as a callable")
                json_alike(self, marvolan.json_entry(io.BytesIO(raw), name=path), marvolan.json_entry(path),
                           "as a BytesIO")

    def test_one_file_object_shared_by_many_reads(self):
        # Each read's seek and read go together, so no read meets another's position.
        far = world().far
        local = marvolan.read(far)
        with open(far, "rb") as shared:
            results = marvolan.read_many([shared] * 64, workers=8)
        for k, image in enumerate(results):
            self.assertSameImage(image, local, "item %d" % k)

    def test_what_a_callable_raises(self):
        # An OSError is the image's; anything else is raised, after the library returned.
        interrupt = KeyboardInterrupt()
        bug = ValueError("a bug in the caller's code")
        for what, source, expected in [
                ("OSError", raising(OSError("the disk went away")), ("system", "read a.tif: the disk went away")),
                ("FileNotFoundError", raising(FileNotFoundError("gone")), ("missing", "read a.tif: gone")),
                ("PermissionError", raising(PermissionError("denied")), ("noPermission", "read a.tif: denied")),
                ("ValueError", raising(bug), bug),
                ("KeyboardInterrupt", raising(interrupt), interrupt),
                ("a str", lambda offset, size: "text", TypeError),
                ("too many bytes", lambda offset, size: bytes(size + 1), ValueError)]:
            with self.subTest(what):
                try:
                    got = marvolan.read(source, name="a.tif")
                    self.assertIsInstance(expected, tuple, "nothing raised")
                    self.assertEqual((got.read_error, got.error), expected)
                except BaseException as e:  # the KeyboardInterrupt case among them
                    if isinstance(e, self.failureException):
                        raise
                    self.assertTrue(e is expected or (isinstance(expected, type) and isinstance(e, expected)),
                                    "%r raised, not %r" % (e, expected))

    def test_arguments_refused_before_anything_is_read(self):
        for what, call, error in [
                ("no name for a callable", lambda: marvolan.read(lambda o, s: b""), ValueError),
                ("no name for a BytesIO", lambda: marvolan.read(io.BytesIO(b"")), ValueError),
                ("a name for a path", lambda: marvolan.read(os.path.join(DATA, "png8.png"), name="x.png"), ValueError),
                ("a size for an address", lambda: marvolan.read("http://127.0.0.1:9/png8.png", size=3), ValueError),
                ("a number", lambda: marvolan.read(42), TypeError),
                ("a time-out of 0", lambda: marvolan.read("http://127.0.0.1:9/png8.png", timeout=0), ValueError)]:
            with self.subTest(what), self.assertRaises(error):
                call()


class ReadMany(Case):
    @each_pass
    def test_in_order_on_its_workers_connections(self, server, url):
        # Every third missing, in the input's order, on at most its workers' connections.
        locals_ = {name: marvolan.read(os.path.join(DATA, name)) for name in GOOD}
        items, expected = [], []
        for i in range(60):
            name = GOOD[i % len(GOOD)]
            if i % 3 == 2:
                items.append(url("/data/absent-%d.tif" % i))
                expected.append(None)
            else:
                items.append(url("/data/%s?many=%d" % (name, i)))
                expected.append(locals_[name])
        before = server.connections
        results = self.read_many(items, 4)
        self.assertEqual(len(results), len(items))
        for item, got, local in zip(items, results, expected):
            with self.subTest(item):
                self.assertEqual(got.path, item)
                if local is None:
                    self.assertEqual(got.read_error, "missing")
                    self.assertIn("HTTP 404", got.error)
                else:
                    self.assertSameImage(got, local, item)
        self.assertTrue(1 <= server.connections - before <= 4, "read_many on 4 workers opened %d connections" %
                        (server.connections - before))

    @each_pass
    def test_items_that_raise_are_given_with_the_rest(self, server, url):
        png = os.path.join(DATA, "png8.png")
        mixed = [url("/data/png8.png"), 42, (io.BytesIO(contents(png)), "b.png"), (lambda o, s: b"", None), png]
        with self.assertRaises(marvolan.ReadManyError) as raised:
            self.read_many(mixed, 2)
        e = raised.exception
        self.assertEqual([type(r).__name__ for r in e.results], ["Image", "TypeError", "Image", "ValueError", "Image"])
        self.assertEqual([i for i, _ in e.errors], [1, 3])
        self.assertEqual(e.results[2].width, marvolan.read(png).width, "the BytesIO's record")
        self.assertEqual(marvolan.read_many([]), [])

    def test_a_keyboard_interrupt_in_an_item(self):
        # Raised as it is, once the reads running have ended, the rest not started, and none of its threads left.
        interrupt = KeyboardInterrupt()
        started = []
        png = contents(os.path.join(DATA, "png8.png"))

        def interrupting(offset, size):
            raise interrupt

        def counted_read(offset, size):
            started.append(offset)
            return png[offset:offset + size]
        with self.assertRaises(KeyboardInterrupt) as raised:
            marvolan.read_many([(counted_read, "a.png")] * 2 + [(interrupting, "b.png")] +
                               [(counted_read, "c.png")] * 200, workers=2)
        self.assertIs(raised.exception, interrupt)
        self.assertLess(len(started), 200, "read_many read on after a callable raised KeyboardInterrupt")
        self.assertEqual([t.name for t in threading.enumerate() if t.name.startswith("marvolan_")], [])


class JsonReport(Case):
    def test_python_m_marvolan_writes_the_programs_bytes(self):
        if not PROGRAM:
            self.skipTest("MARVOLAN_PROGRAM names no program to compare with")
        paths = [os.path.join(DATA, name) for name in GOOD]
        with tempfile.TemporaryDirectory() as work:
            report = os.path.join(work, "report.json")
            subprocess.run([PROGRAM, "-j", "-o", report] + paths, check=True, capture_output=True, timeout=120)
            written = subprocess.run([sys.executable, "-m", "marvolan"] + paths, check=True, capture_output=True,
                                     timeout=120, env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))).stdout
            self.assertEqual(written.decode(errors="replace"), contents(report).decode(errors="replace"))
            self.assertEqual(json.loads(contents(report))["images"][GOOD.index("bigtiff.tif")]["width"], 64,
                             "the program's JSON report reads no BigTIFF, so the comparison tests nothing for it")


if __name__ == "__main__":
    unittest.main()
