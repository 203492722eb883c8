"""HTTPS across restarts (SIGHUP): the secure port keeps listening, so a
loop of requests on fresh connections loses none while restarts come; a
large download sent through the SSL agent to a slow reader arrives whole
across a restart; the next connections get the new certificate; a new
secure port in the SSL file moves the service (the old port closes);
ssl-http:enabled 0 closes the secure port and 1 opens it again."""

import hashlib
import os
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ssl"))

from httpsfixture import SECOND_HOST, HttpsServer, TestPki, ssl_settings, wait_until  # noqa: E402
from tvserver import LOOPBACK, TVPRO, read_until_closed  # noqa: E402

BIG = os.urandom(10 * 1000 * 1000)


def refused(port):
    try:
        with socket.create_connection((LOOPBACK, port), timeout=2):
            return False
    except ConnectionRefusedError:
        return True


def fetch(server, path="/", port=None):
    """One request on a fresh TLS connection: (status line, body)."""
    raw = socket.create_connection((LOOPBACK, port or server.ssl_port), timeout=10)
    with server.client_context().wrap_socket(raw, server_hostname="localhost") as tls:
        tls.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
        data = read_until_closed(tls)
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], body


def subject(server, server_name="localhost"):
    code, out = server.s_client("-ign_eof", data=b"GET / HTTP/1.0\r\n\r\n", server_name=server_name)
    return out


class Load(threading.Thread):
    """Requests on fresh connections, one after the other, until stopped."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.stopping = threading.Event()
        self.answers = 0
        self.failures = []

    def run(self):
        while not self.stopping.is_set():
            try:
                status, body = fetch(self.server)
                if b" 200 " not in status or b"Tarvex/Pro is running" not in body:
                    self.failures.append(status)
                else:
                    self.answers += 1
            except OSError as error:
                self.failures.append(repr(error))

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.join(30)


@unittest.skipUnless(TVPRO, "TVPRO names the tvpro binary under test")
class HttpsRestart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = TestPki()

    @classmethod
    def tearDownClass(cls):
        cls.pki.cleanup()

    def start(self, make=None, files=None):
        server = HttpsServer(self.pki, make or (lambda port: ssl_settings(self.pki, port)), files=files)
        self.addCleanup(server.cleanup)
        return server.start()

    def restarts(self, server):
        return server.read("logs/tarvex.log").count("arkhttp: restart complete")

    def restart(self, server):
        before = self.restarts(server)
        server.signal(signal.SIGHUP)
        wait_until(lambda: self.restarts(server) > before, 20, 0.05, "the restart to complete")

    def test_requests_on_fresh_connections_lose_nothing_while_restarts_come(self):
        server = self.start()
        baseline = server.settled_fds()
        with Load(server) as load:
            for _ in range(6):
                time.sleep(0.3)
                self.restart(server)
            time.sleep(0.3)
        self.assertEqual([], load.failures[:10])
        self.assertGreater(load.answers, 20)
        # The listening socket was handed on, never doubled or left behind.
        server.assert_fds_back_to(baseline)
        self.assertEqual(0, server.stdout().count("arkssl: Closing SSL connections"))
        server.stop()

    def test_a_large_download_to_a_slow_reader_arrives_whole_across_a_restart(self):
        server = self.start(files={"webpages/big.bin": BIG})
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        raw.settimeout(30)
        raw.connect((LOOPBACK, server.ssl_port))
        with server.client_context().wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
            data = tls.recv(16384)
            # The server waits on a full socket while the restart happens.
            before = self.restarts(server)
            server.signal(signal.SIGHUP)
            wait_until(lambda: self.restarts(server) > before, 20, 0.05, "the restart to complete")
            # Slowly still, until the SSL agent has had the restart.
            slow_until = time.monotonic() + 0.5
            while time.monotonic() < slow_until:
                data += tls.recv(16384)
                time.sleep(0.02)
            data += read_until_closed(tls, timeout=60)
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertIn(b" 200 ", head.split(b"\r\n")[0])
        self.assertEqual(len(BIG), len(body))
        self.assertEqual(hashlib.sha256(BIG).digest(), hashlib.sha256(body).digest())
        server.stop()

    def test_the_new_certificate_is_served_after_the_restart(self):
        server = self.start()
        self.assertIn("subject=CN = localhost", subject(server))
        # refresh is 0: only the restart reads the SSL file again.
        text = server.read("sslhttp-test.cfs").replace(self.pki.path("server."), self.pki.path("second."))
        server.write("sslhttp-test.cfs", text)
        self.restart(server)
        wait_until(lambda: "subject=CN = " + SECOND_HOST in subject(server, SECOND_HOST), 20, 0.2,
                   "the new certificate")
        self.assertIn("Tarvex/Pro is running", subject(server, SECOND_HOST))

    def test_a_new_secure_port_moves_the_service(self):
        server = self.start()
        baseline = server.settled_fds()
        old_port = server.ssl_port
        with socket.socket() as probe:  # a port that nobody uses now
            probe.bind((LOOPBACK, 0))
            new_port = probe.getsockname()[1]
        server.write("sslhttp-test.cfs", ssl_settings(self.pki, new_port))
        self.restart(server)
        wait_until(lambda: not refused(new_port), 20, 0.1, "the new secure port")
        self.assertIn(b" 200 ", fetch(server, port=new_port)[0])
        self.assertTrue(refused(old_port))
        server.assert_fds_back_to(baseline)
        server.stop()

    def test_switching_https_off_and_on_closes_and_opens_the_secure_port(self):
        server = self.start()
        server.append("defaults.cfg", "\n[ssl-http]\n    enabled = 0\n")
        self.restart(server)
        wait_until(lambda: refused(server.ssl_port), 20, 0.1, "the secure port to close")
        self.assertEqual(200, server.get("/").status)  # plain HTTP goes on
        server.append("defaults.cfg", "\n[ssl-http]\n    enabled = 1\n")
        self.restart(server)
        wait_until(lambda: not refused(server.ssl_port), 20, 0.1, "the secure port to open again")
        self.assertIn(b" 200 ", fetch(server)[0])
        server.stop()


if __name__ == "__main__":
    unittest.main()
