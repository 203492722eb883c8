"""Keep-alive: several requests on one connection up to server:keep-alive-max,
whatever the case of the Connection token; no keep-alive without asking for
it or after an error; an idle connection closed after server:timeout."""

import os
import re
import unittest

from tvserver import ServerTestCase, http_date, is_closed, read_response, wait_until

KEEP_ALIVE_MAX = 4
TIMEOUT = 3


def request_bytes(path, connection="Keep-Alive", method="GET", extra=()):
    lines = ["%s %s HTTP/1.0" % (method, path)]
    if connection:
        lines.append("Connection: " + connection)
    lines += list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class KeepAlive(ServerTestCase):
    SETTINGS = """
[server]
    keep-alive-max = %d
    timeout        = %d
""" % (KEEP_ALIVE_MAX, TIMEOUT)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.get("/")
        cls.server.get("/missing.htm")
        cls.baseline = cls.server.settled_fds()

    def tearDown(self):
        self.server.assert_fds_back_to(self.baseline, timeout=TIMEOUT + 15)

    def index(self):
        with open(self.server.path("webpages/index.htm"), "rb") as f:
            return f.read()

    def test_connection_serves_up_to_keep_alive_max_requests(self):
        for token in ("Keep-Alive", "keep-alive", "KEEP-ALIVE"):
            with self.subTest(token=token), self.server.connect() as sock:
                maxima = []
                for number in range(1, KEEP_ALIVE_MAX + 1):
                    sock.sendall(request_bytes("/index.htm", token))
                    response = read_response(sock)
                    self.assertEqual(200, response.status, response)
                    self.assertEqual(self.index(), response.body)
                    if number < KEEP_ALIVE_MAX:
                        self.assertEqual("Keep-Alive", response.header("connection"), response)
                        match = re.fullmatch(r"timeout=(\d+), max=(\d+)", response.header("keep-alive", ""))
                        self.assertIsNotNone(match, response)
                        self.assertEqual(TIMEOUT, int(match.group(1)))
                        maxima.append(int(match.group(2)))
                    else:
                        # The last request allowed is answered without
                        # keep-alive, and the connection ends.
                        self.assertIsNone(response.header("connection"), response)
                        self.assertEqual(b"", response.extra)
                self.assertEqual(KEEP_ALIVE_MAX, maxima[0])
                self.assertEqual(sorted(set(maxima), reverse=True), maxima, "max= must count down")
                wait_until(lambda: is_closed(sock), 10, message="the connection to close")

    def test_different_answers_share_one_connection(self):
        mtime = int(os.stat(self.server.path("webpages/index.htm")).st_mtime)
        with self.server.connect() as sock:
            sock.sendall(request_bytes("/index.htm", method="HEAD"))
            head = read_response(sock, head_only=True)
            self.assertEqual(200, head.status)
            self.assertEqual("Keep-Alive", head.header("connection"))
            sock.sendall(request_bytes("/index.htm", extra=["If-Modified-Since: " + http_date(mtime)]))
            self.assertEqual(304, read_response(sock).status)
            sock.sendall(request_bytes("/files/"))
            listing = read_response(sock)
            self.assertEqual(200, listing.status)
            self.assertIn(b"File list of /files/ directory", listing.body)

    def test_no_keep_alive_unless_asked(self):
        for connection in (None, "close", "Upgrade"):
            with self.subTest(connection=connection), self.server.connect() as sock:
                sock.sendall(request_bytes("/index.htm", connection))
                response = read_response(sock)
                self.assertEqual(200, response.status)
                self.assertIsNone(response.header("connection"))
                self.assertIsNone(response.header("keep-alive"))
                wait_until(lambda: is_closed(sock), 10, message="the connection to close")

    def test_error_answer_ends_the_connection(self):
        with self.server.connect() as sock:
            sock.sendall(request_bytes("/missing.htm"))
            response = read_response(sock)
            self.assertEqual(404, response.status)
            self.assertIsNone(response.header("connection"))
            wait_until(lambda: is_closed(sock), 10, message="the connection to close")

    def test_idle_connection_is_closed_after_the_timeout(self):
        with self.server.connect() as sock:
            sock.sendall(request_bytes("/index.htm"))
            self.assertEqual(200, read_response(sock).status)
            wait_until(lambda: is_closed(sock), TIMEOUT + 15, message="the idle connection to close")
        with self.server.connect() as silent:
            wait_until(lambda: is_closed(silent), TIMEOUT + 15, message="a silent connection to close")
        self.server.assert_serving(self)


if __name__ == "__main__":
    unittest.main()
