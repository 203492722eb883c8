"""The FTP service with lftp: a small tree mirrored down by the anonymous
user, mirrored up into /incoming by the shipped `upload` user, and removed
again with a recursive delete; every file arrives byte for byte."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

from tvserver import LOOPBACK, ServerTestCase

PASSWORD = "lftp-%08x" % random.getrandbits(32)
TREE = {
    "a.txt": b"first\n",
    "sub/b.bin": bytes(random.getrandbits(8) for _ in range(50000)),
    "sub/deeper/c.txt": b"",
}


def files_below(root):
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


@unittest.skipUnless(shutil.which("lftp"), "lftp is not installed")
class FtpLftpTest(ServerTestCase):
    SETTINGS = "\n[ftp]\n    enabled = 1\n"
    FILES = {"ftproot/pub/tree/" + name: data for name, data in TREE.items()}
    ENV = {"TARVEX_FTP_PASSWORD": PASSWORD}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.wait_ready(port=21 + cls.server.base)

    def lftp(self, user, commands):
        script = "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 10; %s; quit" % commands
        return subprocess.run(
            ["lftp", "-u", user, "-e", script, "ftp://%s:%d" % (LOOPBACK, 21 + self.server.base)],
            capture_output=True,
            timeout=60,
            stdin=subprocess.DEVNULL,
        )

    def test_mirror_down_up_and_remove(self):
        scratch = tempfile.mkdtemp(prefix="ftplftp-")
        self.addCleanup(shutil.rmtree, scratch)
        down = os.path.join(scratch, "down")
        done = self.lftp("anonymous,me@example.com", "mirror /pub/tree " + down)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertEqual(TREE, files_below(down))
        refused = self.lftp("anonymous,me@example.com", "mirror -R %s /incoming/tree" % down)
        self.assertNotEqual(0, refused.returncode)
        done = self.lftp("upload," + PASSWORD, "mirror -R %s /incoming/tree" % down)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertEqual(TREE, files_below(self.server.path("ftproot/incoming/tree")))
        done = self.lftp("upload," + PASSWORD, "rm -r /incoming/tree")
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertFalse(os.path.exists(self.server.path("ftproot/incoming/tree")))
