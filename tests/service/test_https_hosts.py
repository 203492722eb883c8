"""Secure virtual hosts and client certificates: a host chosen by the name
the client asks for (SNI) and by the address it reached, each with its own
certificate; verify-client 2 without a certificate, with one from the right
CA and with one from another CA; a changed configuration picked up at the
refresh check; a missing or unreadable key stopping the start-up."""

import os
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ssl"))

from httpsfixture import SECOND_HOST, HttpsServer, HttpsTestCase, TestPki, ssl_settings, wait_until  # noqa: E402
from tvserver import TVPRO, read_response  # noqa: E402

REQUEST = b"GET / HTTP/1.0\r\n\r\n"
WHO = "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nprintf 'user=%s\\n' \"$REMOTE_USER\"\n"


def second_host_file(pki):
    return "[ssl]\n    cert-file = %s\n    cert-key = %s\n" % (pki.path("second.pem"), pki.path("second.key"))


class SecureVirtualHosts(HttpsTestCase):
    HOSTS = "    %s = second.cfs\n    127.0.0.2 = second.cfs\n    missing.test = no-such-file.cfs\n" % SECOND_HOST

    @classmethod
    def files(cls):
        return {"second.cfs": second_host_file(cls.pki)}

    def subject(self, **kwargs):
        code, out = self.server.s_client("-ign_eof", data=REQUEST, **kwargs)
        self.assertIn("Tarvex/Pro is running", out)
        return [line for line in out.splitlines() if line.startswith("subject=")][0]

    def test_sni_chooses_the_named_host(self):
        self.assertEqual("subject=CN = " + SECOND_HOST, self.subject(server_name=SECOND_HOST))
        self.assertEqual("subject=CN = localhost", self.subject(server_name="localhost"))
        # A name without a secure host of its own keeps the address's host.
        self.assertEqual("subject=CN = localhost", self.subject(server_name="other.test"))

    def test_address_chooses_the_host_without_sni(self):
        self.assertEqual("subject=CN = " + SECOND_HOST, self.subject(server_name="other.test", address="127.0.0.2"))
        result = self.server.https_curl(host=SECOND_HOST)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn(b"Tarvex/Pro is running", result.stdout)

    def test_a_missing_host_file_is_reported(self):
        self.assertIn("arkssl: Config file 'no-such-file.cfs' not found", self.server.stdout())


class RequiredClientCertificates(HttpsTestCase):
    SSL_EXTRA = "    verify-client = 2\n    verify-depth = 1\n    ca-cert-file = {pki}/ca.pem\n"
    FILES = {"cgi-bin/who.sh": WHO}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.chmod(cls.server.path("cgi-bin/who.sh"), 0o755)

    def cert(self, name):
        return ("--cert", self.server.pki.path(name + ".pem"), "--key", self.server.pki.path(name + ".key"))

    def test_without_a_certificate_the_handshake_fails(self):
        before = self.server.read("logs/access.log")
        result = self.server.https_curl()
        self.assertNotEqual(0, result.returncode)
        code, out = self.server.s_client("-ign_eof", data=REQUEST)
        self.assertNotIn("Tarvex/Pro is running", out)
        self.assertEqual(before, self.server.read("logs/access.log"))

    def test_a_certificate_of_the_right_ca_is_served_with_its_subject(self):
        result = self.server.https_curl(*self.cert("client"), path="/cgi-bin/who.sh")
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn(b"user=/O=Tarvex Tests/CN=tester", result.stdout)

    def test_a_certificate_of_another_ca_is_refused(self):
        result = self.server.https_curl(*self.cert("stranger"))
        self.assertNotEqual(0, result.returncode)
        self.assertNotIn(b"Tarvex/Pro is running", result.stdout)
        # The next client is served.
        self.assertEqual(0, self.server.https_curl(*self.cert("client")).returncode)


@unittest.skipUnless(TVPRO, "TVPRO names the tvpro binary under test")
class ConfigurationChanges(unittest.TestCase):
    def setUp(self):
        self.pki = TestPki()
        self.addCleanup(self.pki.cleanup)

    def test_a_changed_certificate_is_used_after_the_refresh(self):
        server = HttpsServer(self.pki, lambda port: ssl_settings(self.pki, port, server_extra="    refresh = 5\n"))
        server.start()
        try:
            code, out = server.s_client("-ign_eof", data=REQUEST)
            self.assertIn("subject=CN = localhost", out)
            text = server.read("sslhttp-test.cfs").replace(self.pki.path("server."), self.pki.path("second."))
            server.write("sslhttp-test.cfs", text)
            server.touch_later("sslhttp-test.cfs")

            def second_certificate():
                code, out = server.s_client("-ign_eof", data=REQUEST, server_name=SECOND_HOST)
                return "subject=CN = " + SECOND_HOST in out and "Tarvex/Pro is running" in out

            wait_until(second_certificate, timeout=30, interval=0.5, message="the new certificate")
        finally:
            server.stop()

    def test_ciphers_are_used_as_given_and_resumption_can_be_switched_off(self):
        extra = "    required-ciphers = ECDHE-ECDSA-CHACHA20-POLY1305\n    session-tickets = 0\n"
        server = HttpsServer(self.pki, lambda port: ssl_settings(self.pki, port, extra))
        server.start()
        try:
            code, out = server.s_client("-tls1_2", "-ign_eof", data=REQUEST)
            self.assertIn("New, TLSv1.2, Cipher is ECDHE-ECDSA-CHACHA20-POLY1305", out)
            self.assertIn("Tarvex/Pro is running", out)
            code, out = server.s_client("-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", data=REQUEST)
            self.assertNotEqual(0, code)
            code, out = server.s_client("-tls1_2", "-reconnect")
            self.assertEqual(0, out.count("Reused, "), out[-1500:])
            self.assertGreaterEqual(out.count("New, TLSv1.2"), 5)
        finally:
            server.stop()

    def test_a_restart_opens_the_secure_port_again(self):
        server = HttpsServer(self.pki, lambda port: ssl_settings(self.pki, port))
        server.start()
        try:
            self.assertEqual(0, server.https_curl().returncode)
            # A keep-alive connection served before the restart...
            kept = server.tls_connect()
            kept.sendall(b"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
            self.assertEqual(200, read_response(kept).status)
            server.signal(signal.SIGHUP)
            wait_until(lambda: server.stdout().count("arkssl: ready for SSL connections") >= 2, timeout=20,
                       message="the listener after the restart")
            result = server.https_curl()
            self.assertEqual(0, result.returncode, result.stderr)
            self.assertIn(b"Tarvex/Pro is running", result.stdout)
            # ... is served on after it: a restart cuts no connection.
            kept.sendall(b"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
            self.assertEqual(200, read_response(kept).status)
            kept.close()
        finally:
            server.stop()

    def test_a_taken_secure_port_is_reported_and_http_goes_on(self):
        server = HttpsServer(self.pki, lambda port: ssl_settings(self.pki, port))
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", server.ssl_port))
        holder.listen(1)
        try:
            server.start(wait=False)
            server.wait_ready()
            server.wait_output("arkssl: could not open SSL port %d" % server.ssl_port)
            server.assert_serving(self)
        finally:
            holder.close()
            server.stop()

    def test_a_missing_or_unreadable_key_stops_the_start(self):
        garbage = self.pki.path("garbage.key")
        with open(garbage, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n")
        cases = [
            ("base host, missing key", "    cert-key = %s\n" % self.pki.path("none.key"), "", {}),
            ("base host, unreadable key", "    cert-key = %s\n" % garbage, "", {}),
            ("secure host, missing key", "", "    %s = bad.cfs\n" % SECOND_HOST,
             {"bad.cfs": "[ssl]\n    cert-key = %s\n" % self.pki.path("none.key")}),
        ]
        for name, ssl_extra, hosts, files in cases:
            with self.subTest(name):
                server = HttpsServer(self.pki, lambda port: ssl_settings(self.pki, port, ssl_extra, "", hosts),
                                     files=files)
                try:
                    server.start(wait=False)
                    server.wait_exit()
                    self.assertIn("arkssl: Missing server private key", server.stdout())
                finally:
                    server.cleanup()
        server = HttpsServer(self.pki, lambda port: ssl_settings(self.pki, port, "    cert-file = %s\n"
                                                                 % self.pki.path("none.pem")))
        try:
            server.start(wait=False)
            server.wait_exit()
            self.assertIn("arkssl: server certificate '%s' not found" % self.pki.path("none.pem"), server.stdout())
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
