"""The FTP service with curl as the README shows it: listing, downloads in
passive and active mode (curl asks for EPSV and EPRT first), an upload with
-T into /incoming by the shipped `upload` user (password from
TARVEX_FTP_PASSWORD), and a download and an upload resumed with -C -."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

from tvserver import LOOPBACK, ServerTestCase

PASSWORD = "curl-%08x" % random.getrandbits(32)
DATA = bytes(random.getrandbits(8) for _ in range(200000))


@unittest.skipUnless(shutil.which("curl"), "curl is not installed")
class FtpCurlTest(ServerTestCase):
    SETTINGS = "\n[ftp]\n    enabled = 1\n"
    FILES = {"ftproot/pub/data.bin": DATA}
    ENV = {"TARVEX_FTP_PASSWORD": PASSWORD}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.wait_ready(port=21 + cls.server.base)

    def url(self, path):
        return "ftp://%s:%d%s" % (LOOPBACK, 21 + self.server.base, path)

    def curl(self, *args):
        done = subprocess.run(
            ["curl", "--silent", "--show-error", "--max-time", "20", *args],
            capture_output=True,
            timeout=60,
        )
        return done

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="ftpcurl-")
        self.addCleanup(shutil.rmtree, self.scratch)

    def test_listing_and_downloads(self):
        listing = self.curl(self.url("/pub/"))
        self.assertEqual(0, listing.returncode, listing.stderr)
        self.assertRegex(listing.stdout, rb"(?m)^-rw.* 200000 .* data.bin\r?$")
        # curl asks for the extended forms first: EPSV, and EPRT for active mode.
        for mode, asked in (([], b"< 229 Entering Extended Passive Mode"),
                            (["--ftp-port", "-"], b"> EPRT |1|127.0.0.1|")):
            with self.subTest(mode=mode):
                got = self.curl("-v", *mode, self.url("/pub/data.bin"))
                self.assertEqual(0, got.returncode, got.stderr)
                self.assertEqual(DATA, got.stdout)
                self.assertIn(asked, got.stderr)

    def test_upload_and_resume(self):
        source = os.path.join(self.scratch, "notes.bin")
        with open(source, "wb") as f:
            f.write(DATA)
        done = self.curl("-u", "upload:" + PASSWORD, "-T", source, self.url("/incoming/"))
        self.assertEqual(0, done.returncode, done.stderr)
        with open(self.server.path("ftproot/incoming/notes.bin"), "rb") as f:
            self.assertEqual(DATA, f.read())
        # An upload resumed with -C - (SIZE, then APPE of the rest).
        with open(self.server.path("ftproot/incoming/notes.bin"), "wb") as f:
            f.write(DATA[:50000])
        resumed_up = self.curl("-C", "-", "-u", "upload:" + PASSWORD, "-T", source, self.url("/incoming/"))
        self.assertEqual(0, resumed_up.returncode, resumed_up.stderr)
        with open(self.server.path("ftproot/incoming/notes.bin"), "rb") as f:
            self.assertEqual(DATA, f.read())
        refused = self.curl("-u", "upload:wrong", "-T", source, self.url("/incoming/"))
        self.assertNotEqual(0, refused.returncode)
        partial = os.path.join(self.scratch, "partial.bin")
        with open(partial, "wb") as f:
            f.write(DATA[:70000])
        resumed = self.curl("-C", "-", "-o", partial, self.url("/pub/data.bin"))
        self.assertEqual(0, resumed.returncode, resumed.stderr)
        with open(partial, "rb") as f:
            self.assertEqual(DATA, f.read())
