"""Where a request ends, over raw sockets: the head ends at its first empty
line whatever the line ends, field lines that readers could split
differently are refused, a request line without a version is answered at
once, bytes that cannot begin a request close the connection at once, and a
Host that is not host[:port] is refused.  After every case the server holds
no more descriptors than before and the next client is served."""

import base64
import unittest

from tvserver import ServerTestCase, parse_response, read_until_closed

PASSWORD = "framing-pw"
GOOD_CREDENTIALS = b"Authorization: Basic " + base64.b64encode(b"tester:" + PASSWORD.encode())
DEFAULT_HOME = b"Tarvex/Pro is running"
OTHER_HOME = b"other host home"
PRIVATE_PAGE = b"private page"
README = "webpages/files/readme.txt"

# A ClientHello of TLS 1.2 as a browser opens it, cut after its first bytes
# (the server must not wait for the rest).
TLS_CLIENT_HELLO = bytes.fromhex(
    "16030100f8010000f40303" + "00" * 32 + "20" + "11" * 32 + "0008130213031301c02f0100"
)
SSL2_CLIENT_HELLO = bytes.fromhex("802e0103010015000000100100800300800700c0")


class Framing(ServerTestCase):
    # A time-out far above every wait of these tests: an answer that comes
    # only when the server gives up on the connection fails the test.
    SETTINGS = """
[server]
    timeout = 120
    keep-alive = 1
[virtual-hosts]
    other.test = other.cfg
"""
    PASSWORDS = "\n[/private]\n    tester = " + PASSWORD + "\n"
    FILES = {
        "other.cfg": "[server]\n    webpages = other\n",
        "other/index.htm": OTHER_HOME + b"\n",
        "webpages/private/index.htm": b"<P>" + PRIVATE_PAGE + b"</P>\n",
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.get("/")
        cls.server.get("/missing.htm")
        cls.baseline = cls.server.settled_fds()

    def tearDown(self):
        self.server.assert_fds_back_to(self.baseline)
        self.server.assert_serving(self)

    def readme(self):
        with open(self.server.path(README), "rb") as f:
            return f.read()

    def responses(self, data):
        """Sends data on one connection (its sending half left open) and
        returns every response that comes back until the server closes it."""
        with self.server.connect() as sock:
            sock.sendall(data)
            raw = read_until_closed(sock, 20)
        answers = []
        while raw:
            response = parse_response(raw)
            length = int(response.header("content-length", "0"))
            raw = response.body[length:]
            response.body = response.body[:length]
            answers.append(response)
        return answers

    def test_body_lines_never_become_fields(self):
        private_body = GOOD_CREDENTIALS + b"\n"
        host_body = b"Host: other.test\n"
        cases = [
            # Bare LF line ends, a body whose lines look like fields.
            (b"GET /private/ HTTP/1.0\nContent-Length: %d\n\n" % len(private_body) + private_body,
             401, b""),
            (b"GET / HTTP/1.0\nContent-Length: %d\n\n" % len(host_body) + host_body, 200, DEFAULT_HOME),
            # Mixed line ends: the first empty line (bare LF) ends the head.
            (b"GET /private/ HTTP/1.0\r\nX-A: 1\n\n" + GOOD_CREDENTIALS + b"\r\n\r\n", 401, b""),
            (b"GET / HTTP/1.0\r\nX-A: 1\n\r\nHost: other.test\r\n\r\n", 200, DEFAULT_HOME),
            # The same fields in the head are honoured, with either line end.
            (b"GET /private/ HTTP/1.0\n" + GOOD_CREDENTIALS + b"\n\n", 200, PRIVATE_PAGE),
            (b"GET / HTTP/1.0\nHost: other.test\n\n", 200, OTHER_HOME),
            (b"GET / HTTP/1.0\r\nHost: other.test\n\r\n", 200, OTHER_HOME),
        ]
        for data, status, content in cases:
            with self.subTest(data=data):
                response = parse_response(self.server.exchange(data))
                self.assertEqual(status, response.status, response)
                self.assertIn(content, response.body)

    def test_pipelined_requests_after_a_body_keep_their_bounds(self):
        # The body is itself request text: read one byte off, or read as
        # fields, it would change the answers that follow.
        body = b"GET /missing.htm HTTP/1.0\n\n"
        second = b"GET /files/readme.txt HTTP/1.0\r\n\r\n"
        heads = [
            b"GET /index.htm HTTP/1.0\nConnection: Keep-Alive\nContent-Length: %d\n\n",
            b"GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: %d\r\n\n",
            b"GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\nContent-Length: %d\n\r\n",
        ]
        for head in heads:
            with self.subTest(head=head):
                first, readme = self.responses(head % len(body) + body + second)
                self.assertEqual(200, first.status, first)
                self.assertIn(DEFAULT_HOME, first.body)
                self.assertEqual("Keep-Alive", first.header("connection"))
                self.assertEqual(200, readme.status, readme)
                self.assertEqual(self.readme(), readme.body)

    def test_mixed_line_ends_never_join_two_requests(self):
        second_private = b"GET /private/ HTTP/1.0\r\n" + GOOD_CREDENTIALS + b"\r\n\r\n"
        # A head ended by a bare LF, then a request with CR LF line ends:
        # both are answered, each with its own fields.
        first, private = self.responses(
            b"GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\n\n" + second_private
        )
        self.assertEqual(200, first.status, first)
        self.assertEqual(200, private.status, private)
        self.assertIn(PRIVATE_PAGE, private.body)
        # The second request's credentials never reach the first.
        (refused,) = self.responses(
            b"GET /private/ HTTP/1.0\r\nConnection: Keep-Alive\r\n\n"
            b"GET /index.htm HTTP/1.0\r\n" + GOOD_CREDENTIALS + b"\r\n\r\n"
        )
        self.assertEqual(401, refused.status, refused)

    def test_field_lines_that_readers_split_differently_are_refused(self):
        cases = [
            b"Content-Length : 5\r\n",
            b"Content-Length\t: 5\r\n",
            b"Transfer-Encoding : chunked\r\nContent-Length: 5\r\n",
            b"Content-Length: 5\r\nTransfer-Encoding : chunked\r\n",
            b"Host : other.test\r\n",
            b"Content Length: 5\r\n",
            # Obsolete line folding, also before the first field.
            b"X-A: 1\r\n 2\r\n",
            b"X-A: 1\r\n\tContent-Length: 5\r\n",
            b" Content-Length: 5\r\n",
            # A CR that ends no line.
            b"X-A: 1\rContent-Length: 5\r\n",
        ]
        for fields in cases:
            with self.subTest(fields=fields):
                raw = self.server.exchange(
                    b"POST /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n"
                    + fields
                    + b"\r\nabcdeGET /files/readme.txt HTTP/1.0\r\n\r\n"
                )
                self.assertEqual("HTTP/1.0 400 Bad request", parse_response(raw).status_line)
                self.assertEqual(1, raw.count(b"HTTP/1.0 "), raw)

    def test_request_line_without_version_is_answered_at_once(self):
        cases = [
            (b"GET /index.htm\r\n", 200, DEFAULT_HOME),
            (b"GET /index.htm\n", 200, DEFAULT_HOME),
            (b"\r\nGET /files/readme.txt\r\n", 200, b"list of its files"),
            (b"GET /missing.htm\r\n", 404, b""),
            (b"BREW /pot\r\n", 501, b""),
            (b"GET\r\n", 400, b""),
            # What follows the request line is not read as its fields.
            (b"GET /private/\r\n" + GOOD_CREDENTIALS + b"\r\n\r\n", 401, b""),
        ]
        for data, status, content in cases:
            with self.subTest(data=data):
                # The sending half stays open: the answer must not wait for
                # the header that an HTTP/0.9 client never sends.
                with self.server.connect() as sock:
                    sock.sendall(data)
                    raw = read_until_closed(sock, 20)
                response = parse_response(raw)
                self.assertEqual("HTTP/1.0", response.version)
                self.assertEqual(status, response.status, response)
                self.assertIn(content, response.body)

    def test_bytes_that_cannot_begin_a_request_close_at_once(self):
        cases = [
            TLS_CLIENT_HELLO,
            TLS_CLIENT_HELLO[:1],
            SSL2_CLIENT_HELLO,
            b"\r\n\r\n" + TLS_CLIENT_HELLO,
            b"\x00\x00\x00\x01",
            b"\xff\xfe\xfd",
            b"(GET) / HTTP/1.0\r\n\r\n",
            b"GET\x00/index.htm HTTP/1.0\r\n\r\n",
            b"G\xc3\x89T / HTTP/1.0\r\n\r\n",
        ]
        for data in cases:
            with self.subTest(data=data[:12]):
                with self.server.connect() as sock:
                    sock.sendall(data)
                    self.assertEqual(b"", read_until_closed(sock, 20))

    def test_host_that_is_not_host_and_port_is_a_bad_request(self):
        cases = [
            (b"Host: a b", 400),
            (b'Host: evil"x', 400),
            (b"Host: <script>", 400),
            (b"Host: other.test/x", 400),
            (b"Host: user@other.test", 400),
            (b"Host: other.test:99999", 400),
            (b"Host: other.test:8o", 400),
            (b"Host: [::1", 400),
            (b"Host: a\x01b", 400),
            (b"Host: a\x1b[31m", 400),
            (b"Host: other.test\r\nHost: other.test", 400),
            (b"Host: www.example.com:80", 302),
            (b"Host: [::1]:8080", 302),
            (b"Host: 127.0.0.1", 302),
            (b"Host:", 302),
        ]
        for field, status in cases:
            with self.subTest(field=field):
                raw = self.server.exchange(b"GET /files HTTP/1.0\r\n" + field + b"\r\n\r\n")
                response = parse_response(raw)
                self.assertEqual(status, response.status, raw[:300])
                if status == 302:
                    # A directory without its slash: redirected, the host kept.
                    self.assertTrue(response.header("location").endswith("/files/"), response)
                else:
                    self.assertNotIn(b"Location:", raw)


if __name__ == "__main__":
    unittest.main()
