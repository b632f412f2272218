"""A resolver that never answers: the deadline of a read holds through the
name lookup, on both transports, and the program that read ends when its
reads have, not when the resolver gives up. Run as root, in a mount and
network namespace of the test's own, whose resolv.conf names a resolver on
its loopback that takes every question and answers none."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from support import LIBRARY, ROOT, Case

# What the child runs inside the namespaces: the silent resolver, then one
# read of each kind through it, timed; its last line is what it saw.
CHILD = r"""
import asyncio, json, os, socket, subprocess, sys, time
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["mount", "--bind", sys.argv[1], "/etc/resolv.conf"], check=True)
silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
silent.bind(("127.0.0.1", 53))
import marvolan
seen = {}
started = time.monotonic()
image = marvolan.read("http://stuck.example.net/a.tif", timeout=1)
seen["read"] = [time.monotonic() - started, image.error]
started = time.monotonic()
image = asyncio.run(marvolan.aread("http://stuck.example.net/a.tif", timeout=1))
seen["aread"] = [time.monotonic() - started, image.error]
print(json.dumps(seen), flush=True)
"""

# The resolver would hold each lookup this long: far past every bound below.
RESOLVER = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n"


class SilentResolver(Case):
    def test_the_deadline_and_the_end_hold(self):
        if os.geteuid() != 0:
            self.skipTest("a network namespace of the test's own needs root")
        for program in ("unshare", "ip", "mount"):
            if not shutil.which(program):
                self.skipTest("no %s to make the namespace with" % program)
        with tempfile.TemporaryDirectory() as work:
            conf = os.path.join(work, "resolv.conf")
            with open(conf, "w") as f:
                f.write(RESOLVER)
            environment = dict(os.environ, MARVOLAN_LIBRARY=LIBRARY, PYTHONPATH=os.path.join(ROOT, "python"),
                               PYTHONDONTWRITEBYTECODE="1")
            started = time.monotonic()
            try:
                done = subprocess.run(["unshare", "--mount", "--net", sys.executable, "-c", CHILD, conf],
                                      env=environment, capture_output=True, text=True, timeout=120)
            except subprocess.TimeoutExpired:
                self.fail("the reading program had not ended after 120 s")
            took = time.monotonic() - started
        if done.returncode != 0 and "unshare" in done.stderr.split(":", 1)[0]:
            self.skipTest("the system refuses a namespace of the test's own: %s" % done.stderr.strip())
        self.assertEqual(0, done.returncode, done.stderr)
        seen = json.loads(done.stdout.strip().splitlines()[-1])
        for way in ("read", "aread"):
            elapsed, error = seen[way]
            self.assertLess(elapsed, 20, "%s waited for the resolver" % way)
            self.assertIn("timed out", error, way)
        # Each lookup would have held its thread for a minute: the program did not wait for them.
        self.assertLess(took, 40, "the program ended only when the resolver gave up")


if __name__ == "__main__":
    unittest.main()
