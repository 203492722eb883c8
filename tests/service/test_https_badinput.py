"""Hostile and broken clients on the HTTPS port: plain HTTP, a ClientHello
cut short, random bytes, a client that goes silent after its handshake, a
client that stops reading during a 10 MB download, renegotiation attempts,
and 1,000 connections that never begin a handshake.  Each is dropped, no
descriptor is left behind, and the next client is served."""

import os
import resource
import socket
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ssl"))

from httpsfixture import LOOPBACK, HttpsTestCase, wait_until  # noqa: E402

BIG = os.urandom(1024 * 1024) * 10


def closed_by_server(sock, timeout):
    """True when the server ends the connection within timeout seconds
    (whatever it sends before, such as an alert)."""
    sock.settimeout(0.5)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            continue
        except (ConnectionResetError, ssl.SSLError, OSError):
            return True
    return False


class HostileClients(HttpsTestCase):
    # Short time-outs keep the test quick: three seconds for a handshake
    # (the fixture's) and for a read or write that waits (the web server's
    # own, and the SSL agent's for the bytes it sends).
    SETTINGS = "[server]\n    timeout = 3\n"
    SERVER_EXTRA = "    timeout = 3\n"
    FILES = {"webpages/files/big.bin": BIG}

    def setUp(self):
        self.baseline = self.server.settled_fds()

    def tearDown(self):
        self.assert_served()
        self.server.assert_fds_back_to(self.baseline, timeout=20)

    def assert_served(self):
        result = self.server.https_curl()
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn(b"Tarvex/Pro is running", result.stdout)

    def raw(self):
        return socket.create_connection((LOOPBACK, self.server.ssl_port), timeout=10)

    def test_bytes_that_are_no_handshake_are_dropped(self):
        hello = client_hello()
        cases = {
            "plain HTTP": b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n",
            "random bytes": os.urandom(4096),
            "a ClientHello cut short, then nothing": hello[: len(hello) // 2],
            "a record header announcing more than a record may hold": b"\x16\x03\x01\xff\xff" + b"\x00" * 64,
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.raw() as sock:
                    sock.sendall(data)
                    self.assertTrue(closed_by_server(sock, 10), name)
        with self.raw() as sock:
            sock.sendall(hello[:40])
        self.assert_served()

    def test_silent_client_after_the_handshake_is_dropped(self):
        with self.server.tls_connect() as tls:
            self.assertTrue(closed_by_server(tls, 15))

    def test_client_that_stops_reading_is_dropped_and_others_are_served(self):
        tls = self.server.tls_connect()
        tls.sendall(b"GET /files/big.bin HTTP/1.0\r\n\r\n")
        received = tls.recv(65536)
        self.assertIn(b"200", received.split(b"\r\n")[0])
        # Reading stops here; the server must not wait for this client.
        self.assert_served()
        wait_until(lambda: self.server.open_fds() <= self.baseline, timeout=20, message="the stalled connection to end")
        tls.close()

    def test_renegotiation_is_refused(self):
        code, out = self.server.s_client("-tls1_2", data=b"R\n", timeout=30)
        self.assertIn("RENEGOTIATING", out)
        self.assertIn("no renegotiation", out)
        # TLS 1.3 has no renegotiation; a key update is answered or the
        # connection ends, and the server goes on either way.
        code, out = self.server.s_client("-tls1_3", data=b"K\n", timeout=30)
        self.assertIn("New, TLSv1.3", out)

    def test_a_thousand_idle_connections_time_out_while_others_are_served(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 1200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        idle = []
        try:
            for _ in range(1000):
                idle.append(self.raw())
            self.assert_served()
            started = time.monotonic()
            for sock in idle:
                left = max(1.0, 30 - (time.monotonic() - started))
                self.assertTrue(closed_by_server(sock, left))
        finally:
            for sock in idle:
                sock.close()


def client_hello():
    """The first flight of a real TLS client (Python's), captured from a
    memory BIO pair."""
    context = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    engine = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        engine.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


if __name__ == "__main__":
    unittest.main()
