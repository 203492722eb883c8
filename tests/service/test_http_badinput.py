"""Hostile and malformed input over raw sockets.  Every case gets its answer
or is dropped; afterwards the server holds no more descriptors than before
and the next client is served normally."""

import base64
import os
import signal
import socket
import struct
import unittest

from tvserver import ServerTestCase, parse_response, read_until_closed, wait_until

PASSWORD = "bad-input-pw"
LARGE_SIZE = 20 * 1024 * 1024
OUTSIDE_MARKER = b"OUTSIDE-THE-WEB-ROOT"


def stalled_download(server):
    """A connection that asks for the large file and reads nothing: small
    buffers, so that the server's writes soon wait."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", server.port))
    sock.sendall(b"GET /large.bin HTTP/1.0\r\n\r\n")
    return sock


def files_open(server, name):
    """How many of the server's descriptors name a file ending in `name`."""
    directory = "/proc/%d/fd" % server.pid
    count = 0
    for fd in os.listdir(directory):
        try:
            if os.readlink(os.path.join(directory, fd)).endswith(name):
                count += 1
        except OSError:
            pass
    return count


def serves(server):
    """True once the server answers a request (a restart takes a moment)."""
    try:
        return server.get("/").status == 200
    except (AssertionError, OSError):
        return False


class BadInput(ServerTestCase):
    SETTINGS = "\n[server]\n    timeout = 60\n"
    PASSWORDS = "\n[/private]\n    tester = " + PASSWORD + "\n"
    FILES = {
        "outside.txt": OUTSIDE_MARKER + b"\n",
        "webpages/private/index.htm": "<P>private</P>\n",
        "webpages/large.bin": b"\x5a" * LARGE_SIZE,
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Open the logs once (an answer and an error) before counting.
        cls.server.get("/")
        cls.server.get("/missing.htm")
        cls.baseline = cls.server.settled_fds()

    def tearDown(self):
        self.server.assert_fds_back_to(self.baseline)
        # Spooled request bodies and listings leave no file behind.
        wait_until(
            lambda: [n for n in os.listdir(self.server.path("temp")) if n != ".keep"] == [],
            message="the temporary directory to be empty",
        )
        self.server.assert_serving(self)

    def answer(self, data):
        """The response to raw bytes; the server must close the connection."""
        raw = self.server.exchange(data)
        return parse_response(raw)

    def assert_answer_or_drop(self, data, statuses):
        raw = self.server.exchange(data)
        if raw:
            self.assertIn(parse_response(raw).status, statuses, raw[:300])

    def test_header_of_32000_bytes_without_blank_line_is_too_large(self):
        prefix = b"GET /index.htm HTTP/1.0\r\nX-Fill: "
        response = self.answer(prefix + b"a" * (32000 - len(prefix)))
        self.assertEqual("HTTP/1.0 413 Request entity too large", response.status_line)

    def test_header_just_below_the_limit_is_served(self):
        prefix = b"GET /index.htm HTTP/1.0\r\nX-Fill: "
        data = prefix + b"a" * (31999 - len(prefix) - 4) + b"\r\n\r\n"
        self.assertEqual(31999, len(data))
        self.assertEqual(200, self.answer(data).status)

    def test_leading_blank_lines_and_bare_line_feeds(self):
        for data in (
            b"\r\n\r\n\n  GET /index.htm HTTP/1.0\r\n\r\n",
            b"GET /index.htm HTTP/1.0\nUser-Agent: lf\nHost: 127.0.0.1\n\n",
            b"get /index.htm HTTP/1.0\r\n\r\n",  # methods are case-insensitive
        ):
            with self.subTest(data=data):
                response = self.answer(data)
                self.assertEqual("HTTP/1.0 200 Ok", response.status_line)
                self.assertIn(b"Tarvex/Pro is running", response.body)

    def test_unknown_method_is_not_implemented(self):
        for method in (b"BREW", b"OPTIONS", b"TRACE", b"GETX"):
            with self.subTest(method=method):
                self.assertEqual(501, self.answer(method + b" /index.htm HTTP/1.0\r\n\r\n").status)

    def test_request_line_without_url(self):
        for data in (b"GET\r\n\r\n", b"GET \r\n\r\n", b"HEAD\r\nHost: x\r\n\r\n"):
            with self.subTest(data=data):
                self.assert_answer_or_drop(data, range(400, 600))

    def test_url_longer_than_255_characters_is_too_large(self):
        cases = [
            ("/" + "a" * 254, 404),  # 255 characters: looked up
            ("/" + "a" * 255, 413),
            ("/" + "%61" * 255, 413),  # counted after decoding
            ("/" + "a" * 5000, 413),
        ]
        for url, status in cases:
            with self.subTest(length=len(url), status=status):
                self.assertEqual(status, self.answer(b"GET %s HTTP/1.0\r\n\r\n" % url.encode()).status)

    def test_paths_cannot_climb_above_the_web_root(self):
        for url in (
            "/../outside.txt",
            "/files/../../outside.txt",
            "/./../outside.txt",
            "/%2e%2e/outside.txt",
            "/%2E%2E%2Foutside.txt",
            "/files/%2e%2e/%2e%2e/outside.txt",
            "/..%2foutside.txt",
            "/..%5coutside.txt",
            "/%5c..%5coutside.txt",
            "/..\\outside.txt",
            "/files/..%5c..%5coutside.txt",
            "/../tarvex.aut",
            "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        ):
            with self.subTest(url=url):
                raw = self.server.exchange(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
                response = parse_response(raw)
                self.assertIn(response.status, (400, 403, 404), raw[:300])
                self.assertNotIn(OUTSIDE_MARKER, raw)
                self.assertNotIn(b"[/private]", raw)
                self.assertNotIn(b"root:", raw)

    def test_dot_segments_inside_the_root_resolve_there(self):
        response = self.answer(b"GET /files/%2e%2e/index.htm HTTP/1.0\r\n\r\n")
        self.assertEqual(200, response.status)
        self.assertIn(b"Tarvex/Pro is running", response.body)

    def test_nul_in_the_path_is_a_bad_request(self):
        for url in (b"/index.htm%00.txt", b"/index%00.htm", b"/%00", b"/files/%00/readme.txt"):
            with self.subTest(url=url):
                self.assertEqual(400, self.answer(b"GET %s HTTP/1.0\r\n\r\n" % url).status)

    def test_raw_nul_byte_is_never_served(self):
        self.assert_answer_or_drop(b"GET /index.htm\x00.txt HTTP/1.0\r\n\r\n", range(400, 600))

    def test_transfer_encoding_is_not_implemented(self):
        # In HTTP/1.0 (HTTP/1.1 decodes chunked bodies: test_http11_edges).
        for data in (
            b"POST /index.htm HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            # The body must never be read as a second request.
            b"GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"0\r\n\r\nGET /files/readme.txt HTTP/1.0\r\n\r\n",
        ):
            with self.subTest(data=data[:40]):
                raw = self.server.exchange(data)
                self.assertEqual(501, parse_response(raw).status)
                self.assertEqual(1, raw.count(b"HTTP/1.0 "), raw)

    def test_bad_content_length_is_a_bad_request(self):
        for lengths in (("3", "4"), ("abc",), ("-1",), ("3x",), ("0x3",), ("+3",)):
            with self.subTest(lengths=lengths):
                fields = b"".join(b"Content-Length: %s\r\n" % n.encode() for n in lengths)
                raw = self.server.exchange(b"GET /index.htm HTTP/1.0\r\n" + fields + b"\r\nabcd")
                self.assertEqual(400, parse_response(raw).status)
                self.assertEqual(1, raw.count(b"HTTP/1.0 "), raw)

    def test_content_length_beyond_what_the_server_holds_is_too_large(self):
        # Lengths that do not fit 32 bits must not wrap round to a small one:
        # the bytes after the header would be taken for a next request.
        for length in (b"2147483648", b"4294967296", b"4294967299", b"999999999999999999"):
            with self.subTest(length=length):
                data = (
                    b"GET /index.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length
                    + b"\r\n\r\nGET /index.htm HTTP/1.0\r\n\r\n"
                )
                raw = self.server.exchange(data)
                self.assertEqual(413, parse_response(raw).status, raw[:300])
                self.assertEqual(1, raw.count(b"HTTP/1."), raw)

    def test_repeated_equal_content_length_is_accepted(self):
        data = b"GET /index.htm HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"
        self.assertEqual(200, self.answer(data).status)

    def test_authorization_that_is_not_valid_base64(self):
        for value in (
            "Basic !!!not*base64***",
            "Basic ",
            "Basic",
            "Basic " + "A" * 5000,
            "Basic ====",
            "Basic " + base64.b64encode(b"tester").decode(),  # no colon
            "Basic " + base64.b64encode(b"tester:").decode(),  # empty password
            "Basic " + base64.b64encode(b"\xff\xfe:\x00\x01").decode(),
            "Digest username=tester",
        ):
            with self.subTest(value=value[:40]):
                field = b"Authorization: %s\r\n\r\n" % value.encode()
                self.assertEqual(401, self.answer(b"GET /private/ HTTP/1.0\r\n" + field).status)
                self.assertEqual(200, self.answer(b"GET / HTTP/1.0\r\n" + field).status)
        good = b"Authorization: Basic %s\r\n\r\n" % base64.b64encode(("tester:" + PASSWORD).encode())
        self.assertEqual(200, self.answer(b"GET /private/ HTTP/1.0\r\n" + good).status)

    def test_half_a_request_then_gone(self):
        for data in (
            b"GET /index.htm HT",
            b"GET /index.htm HTTP/1.0\r\nHost: x\r\n",
            b"GET /index.htm HTTP/1.0\r\nContent-Length: 100000\r\n\r\npartial body",
        ):
            with self.subTest(data=data[:30]):
                with self.server.connect() as sock:
                    sock.sendall(data)
                # And once with only the sending half closed: the server sees
                # the end of input and drops the connection.
                with self.server.connect() as sock:
                    sock.sendall(data)
                    sock.shutdown(socket.SHUT_WR)
                    self.assertEqual(b"", read_until_closed(sock, 30))

    def test_client_gone_while_a_large_file_is_sent(self):
        for reset in (False, True, False, True):
            with self.subTest(reset=reset):
                sock = self.server.connect()
                sock.sendall(b"GET /large.bin HTTP/1.0\r\n\r\n")
                received = b""
                while len(received) < 256 * 1024:
                    chunk = sock.recv(65536)
                    self.assertTrue(chunk, "the server ended the transfer early")
                    received += chunk
                self.assertTrue(received.startswith(b"HTTP/1.0 200 Ok\r\n"))
                self.assertIn(b"Content-Length: %d\r\n" % LARGE_SIZE, received)
                if reset:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
        # A whole transfer still arrives intact afterwards.
        with self.server.connect() as sock:
            sock.sendall(b"GET /large.bin HTTP/1.0\r\n\r\n")
            raw = read_until_closed(sock, 60)
        response = parse_response(raw)
        self.assertEqual(200, response.status)
        self.assertEqual(LARGE_SIZE, len(response.body))
        self.assertEqual(b"\x5a" * LARGE_SIZE, response.body)

    def test_restart_during_a_download_to_a_stalled_client_finishes_the_download(self):
        # A restart cuts no transfer: the stalled download is still there
        # after it, and arrives whole once the client reads again.
        sock = stalled_download(self.server)
        try:
            wait_until(lambda: files_open(self.server, "large.bin") == 1, message="the file to be open")
            self.server.signal(signal.SIGHUP)
            wait_until(
                lambda: "arkhttp: restart complete" in self.server.read("logs/tarvex.log"),
                20,
                0.1,
                "the restart to complete",
            )
            self.assertTrue(serves(self.server))
            self.assertEqual(1, files_open(self.server, "large.bin"))
            response = parse_response(read_until_closed(sock, 60))
        finally:
            sock.close()
        self.assertEqual(200, response.status)
        self.assertEqual(b"\x5a" * LARGE_SIZE, response.body)
        wait_until(lambda: files_open(self.server, "large.bin") == 0, 20, message="the file to be closed")

    def test_many_clients_that_vanish(self):
        sockets = []
        for _ in range(50):
            sock = self.server.connect()
            sock.sendall(b"GET /index.htm HTTP/1.0\r\n")
            sockets.append(sock)
        for sock in sockets:
            sock.close()
        self.server.assert_fds_back_to(self.baseline)


class StalledClient(ServerTestCase):
    """A client that stops reading is dropped after server:timeout."""

    SETTINGS = "\n[server]\n    timeout = 2\n"
    FILES = {"webpages/large.bin": b"\x5a" * LARGE_SIZE}

    def test_client_that_never_reads_is_dropped_after_the_timeout(self):
        self.server.get("/")
        baseline = self.server.settled_fds()
        sock = stalled_download(self.server)
        try:
            wait_until(lambda: files_open(self.server, "large.bin") == 1, message="the file to be open")
            # Two seconds of no progress, then the connection, the file and
            # the transfer go.
            wait_until(lambda: files_open(self.server, "large.bin") == 0, 20, message="the file to close")
            self.server.assert_fds_back_to(baseline, 20)
        finally:
            sock.close()
        self.server.assert_serving(self)


if __name__ == "__main__":
    unittest.main()
