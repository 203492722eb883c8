"""HTTPS through the SSL agent, as real clients see it: curl, Python's
ssl + http.client and openssl s_client reach pages, HEAD, 304, listings, a
protected area, a CGI program (which sees the client certificate's
subject), a 10 MB file byte for byte, keep-alive over TLS, the protocols,
ALPN and session resumption."""

import hashlib
import http.client
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ssl"))

from httpsfixture import HttpsTestCase  # noqa: E402

BIG = bytes(range(256)) * (10 * 1024 * 1024 // 256) + b"tail"

ENV_PROGRAM = "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nprintf 'user=%s\\n' \"$REMOTE_USER\"\n"

AREAS = """
[/private]
    realm  = Private area
    tester = $(TVTEST_PASSWORD)
"""


class HttpsPages(HttpsTestCase):
    SSL_EXTRA = "    verify-client = 1\n    ca-cert-file = {pki}/ca.pem\n"
    PASSWORDS = AREAS
    ENV = {"TVTEST_PASSWORD": "pw-1234"}
    FILES = {
        "webpages/files/big.bin": BIG,
        "webpages/listed/a.txt": "a\n",
        "webpages/listed/b.txt": "b\n",
        "webpages/private/page.htm": "<P>private page</P>\n",
        "cgi-bin/who.sh": ENV_PROGRAM,
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.chmod(cls.server.path("cgi-bin/who.sh"), 0o755)

    def test_curl_gets_pages_head_and_304(self):
        result = self.server.https_curl("--include")
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn(b"200 Ok", result.stdout)
        self.assertIn(b"Tarvex/Pro is running", result.stdout)
        head = self.server.https_curl("--head")
        self.assertIn(b"200 Ok", head.stdout)
        self.assertNotIn(b"Tarvex/Pro is running", head.stdout)
        modified = re.search(rb"Last-Modified: ([^\r\n]+)", head.stdout).group(1).decode()
        again = self.server.https_curl("--include", "-H", "If-Modified-Since: " + modified)
        self.assertIn(b"304", again.stdout.split(b"\r\n")[0])
        missing = self.server.https_curl("--include", path="/no-such-page.htm")
        self.assertIn(b"404", missing.stdout.split(b"\r\n")[0])

    def test_listing_and_protected_area(self):
        listing = self.server.https_curl(path="/listed/")
        self.assertIn(b"a.txt", listing.stdout)
        self.assertIn(b"b.txt", listing.stdout)
        refused = self.server.https_curl("--include", path="/private/page.htm")
        self.assertIn(b"401", refused.stdout.split(b"\r\n")[0])
        admitted = self.server.https_curl("--user", "tester:pw-1234", path="/private/page.htm")
        self.assertIn(b"private page", admitted.stdout)

    def test_client_certificate_admits_and_reaches_cgi(self):
        cert = ("--cert", self.server.pki.path("client.pem"), "--key", self.server.pki.path("client.key"))
        who = self.server.https_curl(*cert, path="/cgi-bin/who.sh")
        self.assertEqual(0, who.returncode, who.stderr)
        self.assertIn(b"user=/O=Tarvex Tests/CN=tester", who.stdout)
        # Without a certificate the program sees no user.
        self.assertIn(b"user=-", self.server.https_curl(path="/cgi-bin/who.sh").stdout)

    def test_big_file_is_byte_identical_over_python_ssl(self):
        connection = http.client.HTTPSConnection("localhost", self.server.ssl_port,
                                                 context=self.server.client_context(), timeout=60)
        connection.request("GET", "/files/big.bin")
        response = connection.getresponse()
        body = response.read()
        connection.close()
        self.assertEqual(200, response.status)
        self.assertEqual(len(BIG), len(body))
        self.assertEqual(hashlib.sha256(BIG).hexdigest(), hashlib.sha256(body).hexdigest())

    def test_keep_alive_serves_many_requests_on_one_tls_connection(self):
        connection = http.client.HTTPSConnection("localhost", self.server.ssl_port,
                                                 context=self.server.client_context(), timeout=30)
        sockets = set()
        for path in ["/", "/listed/a.txt", "/files/big.bin", "/listed/b.txt", "/"]:
            connection.request("GET", path, headers={"Connection": "Keep-Alive"})
            response = connection.getresponse()
            body = response.read()
            self.assertEqual(200, response.status, path)
            self.assertEqual(int(response.getheader("Content-Length")), len(body))
            sockets.add(id(connection.sock))
        connection.close()
        self.assertEqual(1, len(sockets))

    def test_s_client_protocols_cipher_and_alpn(self):
        request = b"GET / HTTP/1.0\r\n\r\n"
        code, out = self.server.s_client("-tls1_3", "-ign_eof", "-alpn", "h2,http/1.1", data=request)
        self.assertIn("New, TLSv1.3, Cipher is TLS_", out)
        self.assertIn("ALPN protocol: http/1.1", out)
        self.assertIn("Verify return code: 0 (ok)", out)
        self.assertIn("Tarvex/Pro is running", out)
        code, out = self.server.s_client("-tls1_2", "-ign_eof", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256",
                                         data=request)
        self.assertIn("New, TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256", out)
        # Below TLS 1.2 nothing is offered.
        code, out = self.server.s_client("-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", data=request)
        self.assertNotEqual(0, code)
        self.assertNotIn("Tarvex/Pro is running", out)
        self.server.assert_serving(self)

    def test_s_client_resumes_sessions(self):
        code, out = self.server.s_client("-tls1_2", "-reconnect")
        self.assertGreaterEqual(out.count("Reused, TLSv1.2"), 5, out[-2000:])
        # A TLS 1.3 ticket arrives after the handshake: the first client reads
        # an answer (so that it has the ticket) and keeps the session.
        session = os.path.join(self.server.pki.dir, "session.pem")
        request = b"GET / HTTP/1.0\r\n\r\n"
        code, out = self.server.s_client("-tls1_3", "-ign_eof", "-sess_out", session, data=request)
        self.assertIn("New, TLSv1.3", out)
        code, out = self.server.s_client("-tls1_3", "-ign_eof", "-sess_in", session, data=request)
        self.assertIn("Reused, TLSv1.3", out)
        self.assertIn("Tarvex/Pro is running", out)


if __name__ == "__main__":
    unittest.main()
