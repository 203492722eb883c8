"""The access log's bytes field is what the answer's body actually sent:
the whole file, nothing for HEAD and 304, the error page's length, the
part of a range, and what went out of a download the client cut short.
The line is written when the answer has ended, so a download still in
progress has none yet; the same holds over TLS."""

import os
import re
import socket
import sys
import time
import unittest
import uuid

from tvserver import LOOPBACK, ServerTestCase, http_date, read_response, split_head

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ssl"))

from httpsfixture import HttpsTestCase  # noqa: E402

SMALL = b"small page\n" * 20  # read into the header's write
MEDIUM = bytes(range(256)) * 200  # sent from the file after the header
BIG = bytes(range(256)) * (10 * 1024 * 1024 // 256)  # finished by the transfer agent
FILES = {"webpages/small.txt": SMALL, "webpages/medium.bin": MEDIUM, "webpages/big.bin": BIG}
BIG_MTIME = 1_500_000_000
CLOSE = ("Host: localhost", "Connection: close")  # ranges are answered to HTTP/1.1


def token():
    return uuid.uuid4().hex[:12]


def logged_bytes(server, marker, status):
    """The bytes field of the access line whose request holds marker."""
    line = server.wait_log_line("access.log", r'.*"[A-Z]+ [^"]*%s[^"]*" ' % marker)
    match = re.search(r'" (\d{3}) (\d+) "', line)
    assert match, line
    assert int(match.group(1)) == status, line
    return int(match.group(2))


def has_line(server, marker):
    return any(marker in line for line in server.log_lines("access.log"))


def body_part(data):
    """The body bytes in data, a response read from its start."""
    parts = split_head(data)
    assert parts is not None, data[:300]
    return parts[2]


def request_bytes(method, path, headers=(), version="HTTP/1.0"):
    lines = ["%s %s %s" % (method, path, version), *headers, "", ""]
    return "\r\n".join(lines).encode("latin-1")


class AccessLogBytes(ServerTestCase):
    FILES = FILES

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.utime(cls.server.path("webpages/big.bin"), (BIG_MTIME, BIG_MTIME))

    def test_each_answer_logs_the_body_it_sent(self):
        since = http_date(BIG_MTIME + 60)
        cases = [
            # (method, path, headers, status, body bytes the client gets)
            ("GET", "/small.txt", (), 200, len(SMALL)),
            ("GET", "/medium.bin", (), 200, len(MEDIUM)),
            ("GET", "/big.bin", (), 200, len(BIG)),
            ("HEAD", "/big.bin", (), 200, 0),
            ("GET", "/big.bin", ("If-Modified-Since: " + since,), 304, 0),
            ("GET", "/big.bin", ("Range: bytes=1000-1999",) + CLOSE, 206, 1000),
            ("GET", "/big.bin", ("Range: bytes=-5000",) + CLOSE, 206, 5000),
            ("GET", "/no-such-file.htm", (), 404, None),  # the error page's length
        ]
        for method, path, headers, status, expected in cases:
            with self.subTest(method=method, path=path, headers=headers):
                marker = token()
                version = "HTTP/1.1" if CLOSE[-1] in headers else "HTTP/1.0"
                response = self.server.request(
                    path + "?t=" + marker, method=method, headers=headers, version=version
                )
                self.assertEqual(status, response.status)
                if expected is None:
                    expected = len(response.body)
                    self.assertGreater(expected, 0)
                self.assertEqual(expected, len(response.body))
                self.assertEqual(expected, logged_bytes(self.server, marker, status))

    def test_answers_on_one_kept_connection_each_log_their_own_body(self):
        markers = [token() for _ in range(4)]
        sequence = [
            ("HEAD", "/medium.bin?t=" + markers[0], 200, 0),
            ("GET", "/medium.bin?t=" + markers[1], 200, len(MEDIUM)),
            ("GET", "/none.htm?t=" + markers[2], 404, None),
            ("GET", "/small.txt?t=" + markers[3], 200, len(SMALL)),
        ]
        with self.server.connect() as sock:
            for method, path, status, expected in sequence:
                sock.sendall(request_bytes(method, path, ("Host: localhost",), "HTTP/1.1"))
                response = read_response(sock, head_only=method == "HEAD")
                self.assertEqual(status, response.status, path)
                if expected is None:
                    expected = len(response.body)
                self.assertEqual(expected, len(response.body), path)
        for (_, _, status, expected), marker in zip(sequence, markers):
            got = logged_bytes(self.server, marker, status)
            if expected is not None:
                self.assertEqual(expected, got, marker)
            else:
                self.assertGreater(got, 0, marker)

    def open_slow_download(self, marker, receive_buffer=65536):
        """A connection that asked for the big file and reads nothing yet:
        a small receive buffer keeps the server from sending it all."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.settimeout(20)
        sock.connect((LOOPBACK, self.server.port))
        sock.sendall(request_bytes("GET", "/big.bin?t=" + marker))
        return sock

    def read_some(self, sock, count):
        data = b""
        while len(data) < count:
            chunk = sock.recv(min(65536, count - len(data)))
            if not chunk:
                break
            data += chunk
        return data

    def test_cut_download_logs_what_went_out(self):
        marker = token()
        sock = self.open_slow_download(marker)
        data = self.read_some(sock, 1024 * 1024)
        received = len(body_part(data))
        self.assertGreater(received, 0)
        # Closing with unread bytes resets the connection: the server's
        # writes fail and the transfer ends.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()
        logged = logged_bytes(self.server, marker, 200)
        self.assertGreaterEqual(logged, received)
        self.assertLess(logged, len(BIG))

    def test_line_is_written_when_the_answer_has_ended(self):
        marker = token()
        sock = self.open_slow_download(marker)
        try:
            first = self.read_some(sock, 100_000)
            # Another answer meanwhile reaches the log: lines are flowing,
            # yet the download still in progress has none.
            other = token()
            self.assertEqual(200, self.server.get("/small.txt?t=" + other).status)
            self.server.wait_log_line("access.log", r".*t=" + other)
            self.assertFalse(has_line(self.server, marker))
            rest = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                rest += chunk
        finally:
            sock.close()
        self.assertEqual(len(BIG), len(body_part(first + rest)))
        self.assertEqual(len(BIG), logged_bytes(self.server, marker, 200))


class AccessLogBytesOverTls(HttpsTestCase):
    FILES = FILES

    def test_tls_answers_log_the_body_they_sent(self):
        cases = [
            ("GET", "/big.bin", 200, len(BIG)),
            ("HEAD", "/big.bin", 200, 0),
            ("GET", "/small.txt", 200, len(SMALL)),
            ("GET", "/no-such-file.htm", 404, None),
        ]
        for method, path, status, expected in cases:
            with self.subTest(method=method, path=path):
                marker = token()
                with self.server.tls_connect(timeout=60) as sock:
                    sock.sendall(request_bytes(method, path + "?t=" + marker))
                    response = read_response(sock, head_only=method == "HEAD", timeout=60)
                self.assertEqual(status, response.status)
                if expected is None:
                    expected = len(response.body)
                    self.assertGreater(expected, 0)
                self.assertEqual(expected, len(response.body))
                self.assertEqual(expected, logged_bytes(self.server, marker, status))

    def test_cut_tls_download_logs_less_than_the_file(self):
        marker = token()
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        raw.settimeout(20)
        raw.connect((LOOPBACK, self.server.ssl_port))
        sock = self.server.client_context().wrap_socket(raw, server_hostname="localhost")
        sock.sendall(request_bytes("GET", "/big.bin?t=" + marker))
        data = b""
        while len(data) < 1024 * 1024:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        received = len(body_part(data))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()
        logged = logged_bytes(self.server, marker, 200)
        self.assertGreaterEqual(logged, received)
        self.assertLess(logged, len(BIG))


if __name__ == "__main__":
    unittest.main()
