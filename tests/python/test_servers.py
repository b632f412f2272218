"""The package against real servers on the loopback (servers.py): nginx
over http and https (a certificate authority of the test's own), tinyproxy
as the proxy HTTP_PROXY and HTTPS_PROXY name, s3rver for s3:// (checking
each request's signature), fsspec's memory file system and an object
store's ranged read by path. Each read both ways, read and aread, gives the
local file's record; what must fail fails as the image's record, with its
reason."""
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import servers
from served import GOOD, far_tiff
from support import DATA, ROOT, Case, contents, marvolan, not_installed


def both(address, **options):
    """The Image read gives, after checking that aread gives the same one."""
    got = marvolan.read(address, **options)
    awaited = asyncio.run(marvolan.aread(address, **options))
    return got, awaited


class Served(Case):
    """A case whose class has the test images and far.tif in a folder of its own."""

    @classmethod
    def make_folder(cls):
        cls.folder = tempfile.mkdtemp(prefix="marvolan-served-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        os.chmod(cls.folder, 0o755)
        for name in GOOD:
            shutil.copy(os.path.join(DATA, name), cls.folder)
        with open(os.path.join(cls.folder, "far.tif"), "wb") as f:
            f.write(far_tiff())
        cls.names = GOOD + ["far.tif"]
        for name in cls.names:
            os.chmod(os.path.join(cls.folder, name), 0o644)

    def local(self, name):
        return marvolan.read(os.path.join(self.folder, name))


def environment(test, **values):
    """Sets environment variables for the test, put back as they were at its end."""
    for key, value in values.items():
        test.addCleanup(lambda k=key, v=os.environ.get(key): os.environ.__setitem__(k, v) if v is not None
                        else os.environ.pop(k, None))
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value


NO_PROXIES = dict(HTTP_PROXY=None, HTTPS_PROXY=None, http_proxy=None, https_proxy=None, NO_PROXY=None,
                  no_proxy=None, ALL_PROXY=None, all_proxy=None)


class Nginx(Served):
    @classmethod
    def setUpClass(cls):
        cls.make_folder()
        cls.nginx = servers.Nginx(cls.folder)
        cls.addClassCleanup(cls.nginx.stop)

    def setUp(self):
        environment(self, **NO_PROXIES)

    def rounds(self, name):
        """How many ranges the library asks of name's bytes."""
        body, asked = contents(os.path.join(self.folder, name)), []
        marvolan.read(lambda o, s: asked.append(o) or body[o:o + s], name=name, size=len(body))
        return len(asked)

    def test_each_image_as_the_local_file_in_the_librarys_requests(self):
        for scheme in ("http", "https"):
            for name in self.names:
                with self.subTest(scheme=scheme, image=name):
                    address = self.nginx.url("/data/%s?one=%s" % (name, scheme), scheme)
                    before = len(self.nginx.requests())
                    for got in both(address, cafile=self.nginx.ca):
                        self.assertEqual(got.path, address)
                        self.assertSameImage(got, self.local(name), address)
                    expected = before + 2 * self.rounds(name)
                    self.assertEqual(len(self.nginx.requests(expected)), expected)
            with self.subTest(scheme=scheme, many=True):
                addresses = [self.nginx.url("/data/%s" % name, scheme) for name in self.names] * 3
                for results in (marvolan.read_many(addresses, 4, cafile=self.nginx.ca),
                                asyncio.run(marvolan.aread_many(addresses, 4, cafile=self.nginx.ca))):
                    for address, got in zip(addresses, results):
                        self.assertSameImage(got, self.local(address.rpartition("/")[2]), address)

    def test_certificates(self):
        address = self.nginx.url("/data/geo-le.tif", "https")
        for got in both(address):
            self.assertEqual(got.read_error, "system")
            self.assertIn("certificate verify failed", got.error)
        for got in both(address, verify=False):
            self.assertSameImage(got, self.local("geo-le.tif"), "verify=False")
        # SSL_CERT_FILE names the authorities to trust, as it does for the ssl module.
        said = subprocess.run([sys.executable, "-c", "import asyncio, marvolan, sys; a = sys.argv[1]; "
                               "print(marvolan.read(a).ok, asyncio.run(marvolan.aread(a)).ok)", address],
                              capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, SSL_CERT_FILE=self.nginx.ca,
                                       PYTHONPATH=os.path.join(ROOT, "python")))
        self.assertEqual(said.stdout, "True True\n", said.stderr)

    def test_headers_go_with_each_request_and_credentials_stay_with_their_origin(self):
        for address, headers, sent in [
                (self.nginx.url("/to-other/geo-le.tif?h"), {"Authorization": "Bearer t0ken", "X-Marvolan": "yes"},
                 "Bearer t0ken"),
                (self.nginx.url("/to-other/geo-le.tif?u").replace("//", "//alice:s3cret@"), {"X-Marvolan": "yes"},
                 "Basic YWxpY2U6czNjcmV0")]:
            before = len(self.nginx.requests())
            for way, got in zip(("read", "aread"), both(address, headers=headers)):
                with self.subTest(address=address, way=way):
                    self.assertSameImage(got, self.local("geo-le.tif"), address)
            logged = self.nginx.requests(before + 4)[before:]
            here = [r for r in logged if r[0] == str(self.nginx.http)]
            there = [r for r in logged if r[0] == str(self.nginx.other)]
            self.assertEqual(len(here), 2, logged)
            self.assertEqual(len(there), 2, logged)
            self.assertEqual({(r[3], r[4]) for r in here}, {(sent, "yes")}, "the redirecting server's requests")
            self.assertEqual({(r[3], r[4]) for r in there}, {("-", "yes")}, "the other host's: no credentials")

    def test_a_compressed_body_is_refused(self):
        address = self.nginx.url("/gzipped/geo-le.tif")
        for got in both(address):
            self.assertEqual(got.read_error, "system")
            self.assertIn("the server sent the bytes gzip-encoded", got.error)

    def test_a_missing_image_is_a_missing_file(self):
        address = self.nginx.url("/data/absent.tif")
        for got in both(address):
            self.assertEqual((got.found, got.read_error, got.error), (False, "missing",
                                                                      "read %s: HTTP 404 Not Found" % address))


# How many hosts ManyHosts reads at once, each an address of its own, and the descriptors each process may open.
HOSTS, DESCRIPTORS = 1500, 256
MANY = """
import asyncio, resource, sys
import marvolan
resource.setrlimit(resource.RLIMIT_NOFILE, (%d, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
addresses = sys.argv[1:]
for way, results in (("read_many", lambda: marvolan.read_many(addresses, 16)),
                     ("aread_many", lambda: asyncio.run(marvolan.aread_many(addresses, 64)))):
    images = results()
    print(way, sum(i.ok and i.width == 64 for i in images), sorted({i.error for i in images if not i.ok})[:3])
""" % DESCRIPTORS


class ManyHosts(Served):
    """Connections are bounded a call: reading from more hosts than the
    process may open descriptors runs out of none."""

    @classmethod
    def setUpClass(cls):
        cls.make_folder()
        cls.nginx = servers.Nginx(cls.folder, hosts=HOSTS)
        cls.addClassCleanup(cls.nginx.stop)

    def test_more_hosts_than_descriptors(self):
        environment(self, **NO_PROXIES)
        addresses = ["http://%s:%d/data/geo-le.tif" % (host, self.nginx.http) for host in self.nginx.hosts]
        said = subprocess.run([sys.executable, "-c", MANY] + addresses, capture_output=True, text=True, timeout=280,
                              env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")))
        self.assertEqual(said.stdout, "read_many %d []\naread_many %d []\n" % (HOSTS, HOSTS), said.stderr[-3000:])


class Proxy(Served):
    """HTTP_PROXY and HTTPS_PROXY (tinyproxy) carry the reads, NO_PROXY
    sends them past it; tinyproxy's log says what passed through it."""

    @classmethod
    def setUpClass(cls):
        cls.make_folder()
        cls.nginx = servers.Nginx(cls.folder)
        cls.addClassCleanup(cls.nginx.stop)
        cls.proxy = servers.TinyProxy()
        cls.addClassCleanup(cls.proxy.stop)

    def test_through_the_proxy_and_past_it(self):
        proxy = self.proxy.address
        environment(self, **dict(NO_PROXIES, HTTP_PROXY=proxy, HTTPS_PROXY=proxy))
        plain, secure = self.nginx.url("/data/far.tif?proxied"), self.nginx.url("/data/far.tif?proxied", "https")
        rounds = Nginx.rounds(self, "far.tif")
        before = len(self.proxy.passed())
        for got in both(plain) + both(secure, cafile=self.nginx.ca):
            self.assertSameImage(got, self.local("far.tif"), got.path)
        passed = self.proxy.passed()[before:]
        self.assertEqual(passed.count("GET " + plain), 2 * rounds, passed)
        # One tunnel for each connection, and each read makes at least one.
        tunnels = passed.count("CONNECT 127.0.0.1:%d" % self.nginx.https)
        self.assertTrue(2 <= tunnels <= 2 * rounds, passed)
        self.assertEqual(len(passed), 2 * rounds + tunnels, passed)
        environment(self, NO_PROXY="127.0.0.1")
        before = len(self.proxy.passed())
        for got in both(plain) + both(secure, cafile=self.nginx.ca):
            self.assertSameImage(got, self.local("far.tif"), got.path)
        self.assertEqual(self.proxy.passed()[before:], [], "NO_PROXY names the host, yet the reads went through")


BUCKET = "maps"


class S3(Served):
    """s3:// through boto3 against s3rver, which checks every signature."""

    @classmethod
    def setUpClass(cls):
        try:
            import boto3
        except ImportError:
            not_installed("boto3 (Debian's python3-boto3)")
        cls.make_folder()
        cls.s3 = servers.S3rver(BUCKET)
        cls.addClassCleanup(cls.s3.stop)
        client = boto3.session.Session(aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER").client(
            "s3", endpoint_url=cls.s3.endpoint, region_name="us-east-1")
        for name in cls.names:
            client.put_object(Bucket=BUCKET, Key="sheets/" + name, Body=contents(os.path.join(cls.folder, name)))

    def setUp(self):
        # The standard credentials, from the environment; none of the user's own files.
        nowhere = os.path.join(self.folder, "none")
        environment(self, AWS_CONFIG_FILE=nowhere, AWS_SHARED_CREDENTIALS_FILE=nowhere, AWS_PROFILE=None,
                    AWS_ENDPOINT_URL=None, AWS_ENDPOINT_URL_S3=None, AWS_SESSION_TOKEN=None, **NO_PROXIES,
                    **servers.S3_KEYS)

    def test_each_image_as_the_local_file(self):
        for name in self.names:
            with self.subTest(name):
                for got in both("s3://%s/sheets/%s" % (BUCKET, name), endpoint_url=self.s3.endpoint):
                    self.assertEqual(got.path, "s3://%s/sheets/%s" % (BUCKET, name))
                    self.assertSameImage(got, self.local(name), name)
        environment(self, AWS_ENDPOINT_URL=self.s3.endpoint)
        for got in both("s3://%s/sheets/far.tif" % BUCKET):
            self.assertSameImage(got, self.local("far.tif"), "AWS_ENDPOINT_URL")

    def test_failures(self):
        for address, keys, read_error, reason in [
                ("s3://%s/sheets/absent.tif" % BUCKET, {}, "missing", "NoSuchKey"),
                ("s3://nobucket/sheets/geo-le.tif", {}, "missing", "NoSuchBucket"),
                # s3rver 3.7 checks the key's id (it took a wrong secret with the right id here).
                ("s3://%s/sheets/geo-le.tif" % BUCKET, {"AWS_ACCESS_KEY_ID": "NOBODY"}, "noPermission",
                 "InvalidAccessKeyId")]:
            with self.subTest(address, keys=keys):
                environment(self, **dict(servers.S3_KEYS, **keys))
                for got in both(address, endpoint_url=self.s3.endpoint, retries=0):
                    self.assertEqual((got.read_error, got.found), (read_error, read_error != "missing"), got.error)
                    self.assertTrue(got.error.startswith("read %s: S3 %s" % (address, reason)), got.error)


class RangedStore:
    """An object store's client as the caller has it: get_range(path, start=, end=) and head(path), over a
    dict; lie (offset, size, bytes) -> bytes gives other bytes than asked."""

    def __init__(self, objects, lie=None):
        self.objects, self.lie, self.asked = objects, lie, []

    def get_range(self, path, *, start, end):
        self.asked.append((path, start, end))
        if path not in self.objects:
            raise FileNotFoundError(path)
        data = self.objects[path][start:end]
        return self.lie(start, end - start, data) if self.lie else data

    def head(self, path):
        return {"size": len(self.objects[path])}


class Stores(Served):
    @classmethod
    def setUpClass(cls):
        cls.make_folder()

    def test_a_ranged_store_and_an_fsspec_file_system(self):
        objects = {name: contents(os.path.join(self.folder, name)) for name in self.names}
        store = RangedStore(objects)
        for name in self.names:
            with self.subTest(name):
                for got in both(name, store=store):
                    self.assertEqual(got.path, name)
                    self.assertSameImage(got, self.local(name), "store")
        try:
            import fsspec
        except ImportError:
            not_installed("fsspec (Debian's python3-fsspec)")
        fs = fsspec.filesystem("memory")
        self.addCleanup(fs.rm, "/marvolan-test", True)
        for name in self.names:
            fs.pipe("/marvolan-test/" + name, objects[name])
            with self.subTest(name, fsspec=True):
                for got in both("memory://marvolan-test/" + name, filesystem=fs):
                    self.assertSameImage(got, self.local(name), "fsspec")
                with fs.open("/marvolan-test/" + name, "rb") as f:
                    self.assertSameImage(marvolan.read(f), self.local(name), "an fsspec file, by its path")
        missing = marvolan.read("memory://marvolan-test/absent.tif", filesystem=fs)
        self.assertEqual((missing.found, missing.read_error), (False, "missing"), missing.error)

    def test_a_store_that_gives_other_bytes_than_asked(self):
        body = contents(os.path.join(self.folder, "far.tif"))
        for case, lie, read_error, reason in [
                ("more", lambda o, s, data: data + b"x", "system", "the store gave"),
                ("fewer", lambda o, s, data: data[:10], "cutShort", ""),
                ("raises", lambda o, s, data: (_ for _ in ()).throw(PermissionError("no")), "noPermission", "no")]:
            with self.subTest(case):
                for got in both("far.tif", store=RangedStore({"far.tif": body}, lie)):
                    self.assertEqual(got.read_error, read_error, got.error)
                    self.assertIn(reason, got.error)
        got = marvolan.read("absent.tif", store=RangedStore({}))
        self.assertEqual((got.found, got.read_error), (False, "missing"))

    def test_schemes_nothing_serves(self):
        for address, named in (("gs://bucket/a.tif", "gcsfs"), ("az://container/a.tif", "adlfs"),
                               ("ftp://host/a.tif", "fsspec.filesystem('ftp')")):
            with self.subTest(address):
                with self.assertRaises(ValueError) as raised:
                    marvolan.read(address)
                self.assertIn(address.partition(":")[0] + "://", str(raised.exception))
                self.assertIn(named, str(raised.exception))
                with self.assertRaises(marvolan.ReadManyError):
                    asyncio.run(marvolan.aread_many([os.path.join(DATA, "png8.png"), address]))


if __name__ == "__main__":
    unittest.main()
