"""The FTP service over IPv6: one listening socket for both families when
server:ipaddress is "*", ftplib and curl over [::1] in passive (EPSV) and
active (EPRT |2|) mode, the refusals of PASV, PORT and the other network
protocol on an IPv6 connection, IPv4 clients of the same socket served as
before, IPv6 addresses in the FTP access and error logs, host masks with
IPv6 prefixes, and an IPv6 literal as server:ipaddress.  Everything is
skipped on a machine without the IPv6 loopback address."""

import ftplib
import io
import random
import re
import shutil
import socket
import subprocess
import unittest

from tvserver import LOOPBACK, TVPRO, ServerTestCase, TvServer, wait_until


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


skip_without_ipv6 = unittest.skipUnless(have_ipv6_loopback(), "this machine has no ::1")

PASSWORD = "ftp6-%08x" % random.getrandbits(32)
DATA = bytes(random.getrandbits(8) for _ in range(200000))
TEXT = b"first line\nsecond line\n"

SETTINGS = """
[server]
    ipaddress = *
[ftp]
    enabled = 1
    timeout = 10
"""


def reply_to(ftp, command):
    """The reply to a command, whatever its code."""
    try:
        return ftp.sendcmd(command)
    except ftplib.Error as error:
        return str(error)


def refused(host, port):
    try:
        socket.create_connection((host, port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


class FtpClients(ServerTestCase):
    SETTINGS = SETTINGS
    FILES = {"ftproot/pub/data.bin": DATA, "ftproot/pub/text.txt": TEXT}
    ENV = {"TARVEX_FTP_PASSWORD": PASSWORD}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.port = 21 + cls.server.base
        cls.server.wait_ready(port=cls.port)

    def connect(self, host="::1", user="anonymous", password="tester@example.com", passive=True):
        ftp = ftplib.FTP()
        ftp.connect(host, self.port, timeout=10)
        self.addCleanup(ftp.close)
        ftp.login(user, password)
        ftp.set_pasv(passive)
        return ftp

    @staticmethod
    def download(ftp, name):
        out = io.BytesIO()
        ftp.retrbinary("RETR " + name, out.write)
        return out.getvalue()


@skip_without_ipv6
class FtpOverIPv6(FtpClients):
    def test_passive_mode(self):
        ftp = self.connect()
        self.assertEqual(socket.AF_INET6, ftp.sock.family)
        self.assertIn("data.bin", ftp.nlst("/pub"))  # ftplib asks EPSV over IPv6
        self.assertEqual(DATA, self.download(ftp, "/pub/data.bin"))
        ftp.voidcmd("TYPE A")
        with ftp.transfercmd("RETR /pub/text.txt") as conn:
            text = b"".join(iter(lambda: conn.recv(65536), b""))
        ftp.voidresp()
        self.assertEqual(TEXT.replace(b"\n", b"\r\n"), text)
        # The passive port listens on the control connection's address, IPv6
        # only; the client connects to the control connection's address.
        reply = ftp.sendcmd("EPSV")
        self.assertRegex(reply, r"^229 Entering Extended Passive Mode \(\|\|\|\d+\|\)$")
        port = ftplib.parse229(reply, ftp.sock.getpeername())[1]
        self.assertTrue(refused(LOOPBACK, port))
        with socket.create_connection(("::1", port), timeout=10) as conn:
            ftp.sendcmd("NLST /pub")
            names = b"".join(iter(lambda: conn.recv(65536), b""))
        ftp.voidresp()
        self.assertIn(b"data.bin\r\n", names)

    def test_active_mode(self):
        ftp = self.connect(user="upload", password=PASSWORD, passive=False)
        self.assertEqual(DATA, self.download(ftp, "/pub/data.bin"))  # ftplib sends EPRT |2|::1|
        name = "/incoming/ipv6-%08x.bin" % random.getrandbits(32)
        self.assertTrue(ftp.storbinary("STOR " + name, io.BytesIO(DATA[:5000])).startswith("226"))
        self.assertEqual(DATA[:5000], self.download(ftp, name))
        ftp.delete(name)

    def test_refusals_and_help(self):
        ftp = self.connect()
        cases = [
            ("PASV", "500 PASV is for IPv4 connections: use EPSV"),
            ("PORT 127,0,0,1,4,1", "501 PORT is for IPv4 connections: use EPRT"),
            ("EPRT |1|127.0.0.1|5000|", "522 Network protocol not supported, use (2)"),
            ("EPSV 1", "522 Network protocol not supported, use (2)"),
            ("EPRT |2|::2|5000|", "501 "),  # not the client's address
            ("EPRT |2|::ffff:127.0.0.1|5000|", "501 "),
            ("EPRT |2|::1|0|", "501 "),
            ("EPRT |2|::1|5000|", "200 "),
            ("EPRT |2|0:0:0:0:0:0:0:1|5000|", "200 "),
            ("EPSV ALL", "200 "),
            ("EPSV 2", "229 "),
        ]
        for command, expected in cases:
            with self.subTest(command=command):
                reply = reply_to(ftp, command)
                self.assertTrue(reply.startswith(expected), reply)
        help_text = ftp.sendcmd("HELP")
        self.assertRegex(help_text, r"\n {4}EPSV {4}EPRT\n214 ")
        self.assertIn("data.bin", ftp.nlst("/pub"))  # the session goes on

    def test_ipv4_client_of_the_same_socket(self):
        ftp = self.connect(host=LOOPBACK)
        self.assertEqual(socket.AF_INET, ftp.sock.family)
        host, _ = ftplib.parse227(ftp.sendcmd("PASV"))
        self.assertEqual(LOOPBACK, host)
        reply = reply_to(ftp, "EPRT |2|::1|5000|")
        self.assertTrue(reply.startswith("522 Network protocol not supported, use (1)"), reply)
        self.assertEqual(DATA, self.download(ftp, "/pub/data.bin"))
        ftp.set_pasv(False)  # PORT
        self.assertEqual(DATA, self.download(ftp, "/pub/data.bin"))

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl(self):
        url = "ftp://[::1]:%d/pub/" % self.port

        def curl(*args):
            return subprocess.run(
                ["curl", "--silent", "--show-error", "--max-time", "20", "-g", "-v", *args],
                capture_output=True,
                timeout=60,
            )

        listing = curl(url)
        self.assertEqual(0, listing.returncode, listing.stderr)
        self.assertRegex(listing.stdout, rb"(?m)^-rw.* 200000 .* data.bin\r?$")
        self.assertIn(b"< 229 Entering Extended Passive Mode", listing.stderr)
        for mode, asked in (([], b"> EPSV"), (["--ftp-port", "-"], b"> EPRT |2|::1|")):
            with self.subTest(mode=mode):
                got = curl(*mode, url + "data.bin")
                self.assertEqual(0, got.returncode, got.stderr)
                self.assertEqual(DATA, got.stdout)
                self.assertIn(asked, got.stderr)

    def test_log_lines(self):
        ftp = self.connect()
        with self.assertRaises(ftplib.error_perm):
            self.download(ftp, "/pub/missing-v6.txt")
        self.download(ftp, "/pub/text.txt")
        ftp.quit()
        old = self.connect(host=LOOPBACK)
        self.download(old, "/pub/text.txt")
        old.quit()
        access = lambda: self.server.read("logs/access.log")
        retrievals = lambda: [
            l for l in access().splitlines() if '"RETR ' in l and "pub/text.txt" in l
        ]
        wait_until(lambda: len(retrievals()) >= 2, 10, message="two RETR lines")
        starts = {line.split(" ", 1)[0] for line in retrievals()}
        self.assertEqual({"::1", LOOPBACK}, starts)
        ipv6 = [l for l in retrievals() if l.startswith("::1 ")][0]
        self.assertIn(' 226 %d "ftp://[::1]/' % len(TEXT), ipv6)
        self.assertNotIn("::ffff:", access())
        errors = lambda: self.server.read("logs/errors.log")
        wait_until(lambda: "missing-v6.txt" in errors(), 10, message="the 550 line")
        line = [l for l in errors().splitlines() if "missing-v6.txt" in l][0]
        self.assertTrue(re.match(r"::1 - anonymous \[[^]]+\] 550 ", line), line)


class MaskCase:
    """Admission by the host's webmask; ADMITTED: the clients that get in."""

    ADMITTED = ()

    def test_admission(self):
        for host in ("::1", LOOPBACK):
            with self.subTest(host=host):
                if host in self.ADMITTED:
                    self.assertIn("pub", self.connect(host).nlst())
                else:
                    ftp = ftplib.FTP()
                    self.addCleanup(ftp.close)
                    with self.assertRaises(ftplib.error_temp) as caught:
                        ftp.connect(host, self.port, timeout=10)
                    self.assertTrue(str(caught.exception).startswith("421"))


@skip_without_ipv6
class FtpIPv6PrefixRefused(MaskCase, FtpClients):
    """An IPv6 prefix refuses ::1; the IPv4 prefix after it admits 127.0.0.1."""

    SETTINGS = SETTINGS + "[security]\n    webmask = !::/112, 127.0.0.0/8\n"
    ADMITTED = (LOOPBACK,)


@skip_without_ipv6
class FtpIPv6AddressOnly(MaskCase, FtpClients):
    """An IPv6 literal admits that one address, however it is written."""

    SETTINGS = SETTINGS + "[security]\n    webmask = 0:0::0:1\n"
    ADMITTED = ("::1",)


@skip_without_ipv6
class FtpOnIPv6Literal(unittest.TestCase):
    """server:ipaddress ::1: FTP listens there, IPv6 only."""

    @classmethod
    def setUpClass(cls):
        if not TVPRO:
            raise unittest.SkipTest("TVPRO names the tvpro binary under test")
        cls.server = TvServer(settings="\n[server]\n    ipaddress = ::1\n[ftp]\n    enabled = 1\n")
        cls.port = 21 + cls.server.base
        try:
            cls.server.start(wait=False)

            def accepts():
                if cls.server.process.poll() is not None:
                    raise AssertionError("tvpro ended:\n" + cls.server.output())
                try:
                    socket.create_connection(("::1", cls.port), timeout=1).close()
                    return True
                except OSError:
                    return False

            wait_until(accepts, 30, 0.05, "FTP to accept on [::1]:%d" % cls.port)
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_ipv6_served_ipv4_refused(self):
        ftp = ftplib.FTP()
        ftp.connect("::1", self.port, timeout=10)
        self.addCleanup(ftp.close)
        ftp.login("anonymous", "tester@example.com")
        self.assertIn("pub", ftp.nlst())
        self.assertTrue(refused(LOOPBACK, self.port))


if __name__ == "__main__":
    unittest.main()
