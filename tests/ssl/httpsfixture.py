"""Shared fixture of the HTTPS service tests: a test CA made with the openssl
command at test time, certificates it signs (two servers, one client), a
client certificate from a second, unrelated CA, and a tvpro whose SSL
configuration names them and listens on a port the test chose.

Nothing here is a secret: every key is made fresh in a temporary directory
and removed with it.
"""

import os
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "service"))

from tvserver import LOOPBACK, TVPRO, PortReservation, TvServer, wait_until  # noqa: E402

SECOND_HOST = "second.test"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


class TestPki:
    """The test's certificates, in one temporary directory:
    ca.pem/ca.key (the test CA), server.pem/server.key (localhost,
    127.0.0.1), second.pem/second.key (second.test), client.pem/client.key
    (CN=tester, signed by the test CA), stranger.pem/stranger.key (CN=tester,
    signed by another CA), otherca.pem."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tvpki-")
        self.dir = self._tmp.name
        self._ca("ca", "Tarvex Test CA")
        self._ca("otherca", "Unrelated CA")
        self._leaf("server", "ca", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        self._leaf("second", "ca", "/CN=" + SECOND_HOST, "subjectAltName=DNS:" + SECOND_HOST)
        self._leaf("client", "ca", "/O=Tarvex Tests/CN=tester", "extendedKeyUsage=clientAuth")
        self._leaf("stranger", "otherca", "/O=Tarvex Tests/CN=tester", "extendedKeyUsage=clientAuth")

    def _key(self, name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key", cwd=self.dir)

    def _ca(self, name, cn):
        self._key(name)
        openssl("req", "-x509", "-new", "-key", name + ".key", "-days", "2", "-subj", "/CN=" + cn,
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign",
                "-out", name + ".pem", cwd=self.dir)

    def _leaf(self, name, ca, subject, extension):
        self._key(name)
        openssl("req", "-new", "-key", name + ".key", "-subj", subject, "-out", name + ".csr", cwd=self.dir)
        with open(os.path.join(self.dir, name + ".ext"), "w") as f:
            f.write(extension + "\n")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem", cwd=self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def cleanup(self):
        self._tmp.cleanup()


def ssl_settings(pki, port, ssl_extra="", server_extra="", hosts=""):
    """The text of an SSL configuration file for the test's port.  In the
    extra texts "{pki}" stands for the certificates' directory."""
    ssl_extra, server_extra, hosts = (t.replace("{pki}", pki.dir) for t in (ssl_extra, server_extra, hosts))
    return """
[server]
    port = %d
    ipaddress = *
    refresh = 0
%s
[ssl]
    cert-file = %s
    cert-key = %s
    handshake-timeout = 3
%s
[virtual-hosts]
%s
""" % (port, server_extra, pki.path("server.pem"), pki.path("server.key"), ssl_extra, hosts)


class HttpsServer(TvServer):
    """A TvServer with HTTPS switched on; the SSL configuration (written as
    "sslhttp-test.cfs") is given as text, with the port reserved here."""

    def __init__(self, pki, ssl_config=None, **kwargs):
        self.ssl_reservation = PortReservation(offsets=(0,))
        self.ssl_port = self.ssl_reservation.base
        settings = kwargs.pop("settings", "")
        settings += "\n[ssl-http]\n    enabled = 1\n    config-file = sslhttp-test.cfs\n"
        super().__init__(settings=settings, **kwargs)
        text = ssl_config(self.ssl_port) if callable(ssl_config) else ssl_config
        self.write("sslhttp-test.cfs", text or ssl_settings(pki, self.ssl_port))
        self.pki = pki

    def start(self, wait=True):
        super().start(wait=wait)
        if wait:
            self.wait_ready(port=self.ssl_port)
        return self

    def cleanup(self):
        super().cleanup()
        if self.ssl_reservation is not None:
            self.ssl_reservation.release()
            self.ssl_reservation = None

    def https_url(self, path="/", host=LOOPBACK):
        return "https://%s:%d%s" % (host, self.ssl_port, path)

    def client_context(self, cert=None):
        context = ssl.create_default_context(cafile=self.pki.path("ca.pem"))
        if cert:
            context.load_cert_chain(self.pki.path(cert + ".pem"), self.pki.path(cert + ".key"))
        return context

    def tls_connect(self, server_name="localhost", cert=None, address=LOOPBACK, timeout=10.0):
        raw = socket.create_connection((address, self.ssl_port), timeout=timeout)
        try:
            return self.client_context(cert).wrap_socket(raw, server_hostname=server_name)
        except BaseException:
            raw.close()
            raise

    def https_curl(self, *args, path="/", host="localhost"):
        return subprocess.run(
            ["curl", "--silent", "--show-error", "--max-time", "30", "--cacert", self.pki.path("ca.pem"),
             "--resolve", "%s:%d:127.0.0.1" % (host, self.ssl_port), "--resolve",
             "%s:%d:127.0.0.1" % (SECOND_HOST, self.ssl_port), *args,
             "https://%s:%d%s" % (host, self.ssl_port, path)],
            capture_output=True, timeout=60,
        )

    def s_client(self, *args, data=b"", server_name="localhost", address=LOOPBACK, timeout=30):
        """openssl s_client against the secure port; (return code, output)."""
        result = subprocess.run(
            ["openssl", "s_client", "-connect", "%s:%d" % (address, self.ssl_port), "-servername", server_name,
             "-CAfile", self.pki.path("ca.pem"), *args],
            input=data, capture_output=True, timeout=timeout,
        )
        return result.returncode, (result.stdout + result.stderr).decode("latin-1", "replace")


class HttpsTestCase(unittest.TestCase):
    """Shares one HTTPS server (and one test CA) among a class's cases.
    Subclasses set SSL_EXTRA (lines of the [ssl] section), HOSTS (lines of
    [virtual-hosts]), SETTINGS, PASSWORDS, FILES, ENV, and may give SSL_CONFIG
    (a function of (pki, port) returning the whole file)."""

    SSL_EXTRA = ""
    SERVER_EXTRA = ""
    HOSTS = ""
    SSL_CONFIG = None
    SETTINGS = ""
    PASSWORDS = ""
    FILES = {}
    ENV = {}

    @classmethod
    def setUpClass(cls):
        if not TVPRO:
            raise unittest.SkipTest("TVPRO names the tvpro binary under test")
        cls.pki = TestPki()
        make = cls.SSL_CONFIG or (lambda pki, port: ssl_settings(pki, port, cls.SSL_EXTRA, cls.SERVER_EXTRA, cls.HOSTS))
        cls.server = HttpsServer(cls.pki, lambda port: make(cls.pki, port), settings=cls.SETTINGS,
                                 passwords=cls.PASSWORDS, files=cls.files(), env=cls.ENV)
        try:
            cls.server.start()
        except BaseException:
            cls.server.cleanup()
            cls.pki.cleanup()
            raise

    @classmethod
    def files(cls):
        return dict(cls.FILES)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop()
        finally:
            cls.pki.cleanup()


__all__ = ["HttpsServer", "HttpsTestCase", "SECOND_HOST", "TestPki", "ssl_settings", "wait_until", "LOOPBACK"]
