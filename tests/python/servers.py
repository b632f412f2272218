"""Real servers on the loopback for the Python tests, each a process the
test starts and ends: Debian's nginx (http and https, with a certificate
authority the test makes by openssl, and an access log to count requests
by), Debian's tinyproxy (a forwarding and CONNECT proxy, whose log counts
what passed through it), and the npm registry's s3rver (an S3 server that
checks signatures), which scripts/install-deps puts in build/node. Each
start waits, with a limit, for the server to listen; a port chosen free and
taken meanwhile is chosen again. stop() ends the process and removes its
folder on every way out."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from support import ROOT, not_installed

S3RVER = os.path.join(ROOT, "build", "node", "node_modules", ".bin", "s3rver")
# s3rver's keys, which it checks every request's signature with.
S3_KEYS = {"AWS_ACCESS_KEY_ID": "S3RVER", "AWS_SECRET_ACCESS_KEY": "S3RVER"}
# How long a server may take to listen, on a machine as busy as it gets.
START_LIMIT = 60


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port: int, host: str = "127.0.0.1") -> bool:
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def needs(program: str) -> str:
    found = shutil.which(program) or (os.path.exists(program) and program)
    if not found:
        not_installed(program)
    return found


class Process:
    """A server process in a folder of its own."""

    def __init__(self, prefix: str):
        self.folder = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.folder, 0o755)
        self.process = None

    def launch(self, command, ports, host="127.0.0.1"):
        """Starts command and waits until it listens on every port; False when it ended first (a port taken)."""
        log = open(os.path.join(self.folder, "process.log"), "ab")
        self.process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        cwd=self.folder, start_new_session=True)
        log.close()
        waited = time.monotonic() + START_LIMIT
        while time.monotonic() < waited:
            if self.process.poll() is not None:
                self.process = None
                return False
            if all(listening(p, host) for p in ports):
                return True
            time.sleep(0.05)
        self.stop()
        raise AssertionError("%s did not listen within %d s: %s" % (command[0], START_LIMIT, self.said()))

    def said(self) -> str:
        try:
            with open(os.path.join(self.folder, "process.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def stop(self):
        try:
            if self.process is not None:
                # The whole session it started: a server's own children still
                # writing in its folder would leave it behind.
                self._signal(signal.SIGTERM)
                try:
                    self.process.wait(30)
                except subprocess.TimeoutExpired:
                    self._signal(signal.SIGKILL)
                    self.process.wait(30)
                self.process = None
        finally:
            for _ in range(20):
                shutil.rmtree(self.folder, ignore_errors=True)
                if not os.path.exists(self.folder):
                    break
                time.sleep(0.05)

    def _signal(self, which):
        try:
            os.killpg(self.process.pid, which)
        except ProcessLookupError:
            pass


def certificate_authority(folder: str) -> tuple:
    """A certificate authority of the test's own and a server certificate it signed for 127.0.0.1:
    (the authority's certificate, the server's certificate, its key)."""
    ca_key, ca, key, request, cert = (os.path.join(folder, n) for n in ("ca.key", "ca.pem", "server.key",
                                                                      "server.csr", "server.pem"))
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, timeout=120)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=marvolan test authority")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1")
    extensions = os.path.join(folder, "san.cnf")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", extensions)
    return ca, cert, key


class Nginx(Process):
    """nginx serving folder at /data/ on http and https (and at /gzipped/,
    saying its bytes are gzip-encoded, which they are not; /to-other/,
    redirecting to the second http port), logging each request's path,
    Range, Authorization and X-Marvolan. hosts: as many more addresses of
    127.0.x.y, each listening on the first port."""

    def __init__(self, data: str, hosts: int = 0):
        super().__init__("marvolan-nginx-")
        nginx = needs("nginx")
        self.ca, cert, key = certificate_authority(self.folder)
        self.log = os.path.join(self.folder, "access.log")
        self.hosts = ["127.0.%d.%d" % (1 + k // 250, 1 + k % 250) for k in range(hosts)]
        for _ in range(5):
            self.http, self.https, self.other = free_port(), free_port(), free_port()
            extra = "".join("    listen %s:%d;\n" % (h, self.http) for h in self.hosts)
            with open(os.path.join(self.folder, "nginx.conf"), "w") as f:
                f.write(NGINX % dict(folder=self.folder, data=data, http=self.http, https=self.https,
                                     other=self.other, cert=cert, key=key, log=self.log, extra=extra))
            if self.launch([nginx, "-p", self.folder, "-c", os.path.join(self.folder, "nginx.conf")],
                           [self.http, self.https, self.other]):
                return
        raise AssertionError("nginx did not start: %s" % self.said())

    def url(self, path: str, scheme: str = "http", port: int = None) -> str:
        return "%s://127.0.0.1:%d%s" % (scheme, port or (self.https if scheme == "https" else self.http), path)

    def requests(self, at_least: int = 0) -> list:
        """Each request logged so far: (port, path and query, Range, Authorization, X-Marvolan). nginx
        logs a request once its answer has gone, so a client may have it first: at_least waits, with a
        limit, until that many are logged."""
        waited = time.monotonic() + START_LIMIT
        while True:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                logged = [tuple(line.rstrip("\n").split("\t")) for line in f if line.endswith("\n")]
            if len(logged) >= at_least or time.monotonic() > waited:
                return logged
            time.sleep(0.02)


NGINX = """
daemon off;
master_process off;
worker_rlimit_nofile 8192;
error_log %(folder)s/error.log;
pid %(folder)s/nginx.pid;
events { worker_connections 4096; }
http {
  log_format marvolan "$server_port\\t$request_uri\\t$http_range\\t$http_authorization\\t$http_x_marvolan";
  access_log %(log)s marvolan;
  client_body_temp_path %(folder)s/body;
  proxy_temp_path %(folder)s/proxy;
  fastcgi_temp_path %(folder)s/fastcgi;
  uwsgi_temp_path %(folder)s/uwsgi;
  scgi_temp_path %(folder)s/scgi;
  keepalive_requests 10000;
  server {
    listen 127.0.0.1:%(http)d;
%(extra)s    listen 127.0.0.1:%(https)d ssl;
    ssl_certificate %(cert)s;
    ssl_certificate_key %(key)s;
    location /data/ { alias %(data)s/; }
    location /gzipped/ { alias %(data)s/; add_header Content-Encoding gzip; }
    location ~ ^/to-other/(.*)$ { return 302 http://127.0.0.1:%(other)d/data/$1; }
  }
  server {
    listen 127.0.0.1:%(other)d;
    location /data/ { alias %(data)s/; }
  }
}
"""


class TinyProxy(Process):
    """tinyproxy on a loopback port, forwarding http requests and tunnelling
    CONNECT; its log tells what passed through it."""

    def __init__(self):
        super().__init__("marvolan-tinyproxy-")
        tinyproxy = needs("tinyproxy")
        self.log = os.path.join(self.folder, "tinyproxy.log")
        for _ in range(5):
            self.port = free_port()
            conf = os.path.join(self.folder, "tinyproxy.conf")
            with open(conf, "w") as f:
                # As root, tinyproxy runs as User; its log is in a folder that user may write.
                f.write("User nobody\nGroup nogroup\nPort %d\nListen 127.0.0.1\nTimeout 60\nLogFile \"%s\"\n"
                        "LogLevel Connect\nMaxClients 200\nAllow 127.0.0.1\nDisableViaHeader Yes\n" %
                        (self.port, self.log))
            os.chmod(self.folder, 0o777)
            if self.launch([tinyproxy, "-d", "-c", conf], [self.port]):
                return
        raise AssertionError("tinyproxy did not start: %s" % self.said())

    @property
    def address(self) -> str:
        return "http://127.0.0.1:%d" % self.port

    def passed(self) -> list:
        """The request lines that came through, in order: "GET http://..." or "CONNECT host:port"."""
        try:
            with open(self.log, errors="replace") as f:
                return [m.group(1) for m in re.finditer(r"Request \(file descriptor \d+\): (\S+ \S+)", f.read())]
        except FileNotFoundError:
            return []


class S3rver(Process):
    """s3rver on a loopback port, with one bucket, checking each request's signature."""

    def __init__(self, bucket: str):
        # From the npm registry, which a machine may not reach: scripts/install-deps says so when it cannot.
        if not os.path.exists(S3RVER):
            raise unittest.SkipTest("s3rver is not installed: scripts/install-deps installs it from the npm registry")
        needs("node")
        super().__init__("marvolan-s3rver-")
        data = os.path.join(self.folder, "objects")
        os.makedirs(data)
        log = os.path.join(self.folder, "process.log")
        self.process = subprocess.Popen([S3RVER, "-d", data, "-a", "127.0.0.1", "-p", "0", "--configure-bucket",
                                         bucket], stdout=open(log, "wb"), stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        waited = time.monotonic() + START_LIMIT
        while time.monotonic() < waited and self.process.poll() is None:
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.said())
            if found and listening(int(found.group(1))):
                self.port = int(found.group(1))
                return
            time.sleep(0.05)
        said = self.said()
        self.stop()
        raise AssertionError("s3rver did not listen within %d s: %s" % (START_LIMIT, said))

    @property
    def endpoint(self) -> str:
        return "http://127.0.0.1:%d" % self.port
