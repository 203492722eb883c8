"""HTTP/1.1 on a raw socket, case by case: persistence and its ends, Host,
Date, byte ranges and their edges (at and past the end, bytes=-0,
overlapping and descending sets, If-Range, ETag and If-None-Match),
100-continue accepted and refused, chunked request bodies (extensions,
trailers, huge and negative sizes), pipelined requests, stored gzip files,
character sets, and HTTP/1.0 left as it was."""

import gzip
import os
import socket
import unittest

from tvserver import ServerTestCase, http_date, is_closed, read_until_closed, split_head, wait_until

PASSWORD = "tvtest-http11"
CONTENT = bytes(range(256)) * 40  # 10,240 bytes, every byte value
SIZE = len(CONTENT)
ECHO = "#!/bin/sh\nprintf 'length=%s coding=%s\\n' \"$CONTENT_LENGTH\" \"$HTTP_TRANSFER_ENCODING\"\ncat\n"


class Connection:
    """One client connection that reads responses one after another,
    keeping the bytes that belong to the next one."""

    def __init__(self, server):
        self.sock = server.connect()
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed; pending %r" % self.pending[:200])
        self.pending += chunk

    def response(self, head_only=False):
        while split_head(self.pending) is None:
            self._fill()
        status_line, lines, rest = split_head(self.pending)
        headers = {}
        for line in lines:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        status = int(status_line.split(" ")[1])
        length = 0 if head_only or status in (100, 304) else int(headers.get("content-length", "0"))
        while len(rest) < length:
            self._fill()
            rest = split_head(self.pending)[2]
        self.pending = rest[length:]
        return status_line, headers, rest[:length]

    def closed(self):
        return not self.pending and is_closed(self.sock, 2.0)

    def close(self):
        self.sock.close()


def get(path, *fields, method="GET", version="HTTP/1.1", host=True):
    lines = ["%s %s %s" % (method, path, version)]
    if host:
        lines.append("Host: 127.0.0.1")
    lines += fields
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


class Http11(ServerTestCase):
    SETTINGS = """
[server]
    keep-alive-max = 5
"""
    PASSWORDS = """
[/private]
    realm   = private
    tester  = %s
""" % PASSWORD
    FILES = {
        "webpages/data.bin": CONTENT,
        "webpages/style.css": "p { color: red }\n",
        "webpages/app.mjs": "export const a = 1;\n",
        "webpages/page.htm": "<p>plain page " + "x" * 2000 + "</p>\n",
        "webpages/old.htm": "<p>the gzip beside me is older</p>\n",
        "webpages/private/secret.htm": "<p>secret</p>\n",
        "cgi-bin/echo.sh": ECHO,
        **{"webpages/many/file-%03d.txt" % n: "x\n" for n in range(150)},
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.chmod(cls.server.path("cgi-bin/echo.sh"), 0o755)
        page = cls.server.path("webpages/page.htm")
        with open(page, "rb") as f:
            packed = gzip.compress(f.read())
        with open(page + ".gz", "wb") as f:
            f.write(packed)
        cls.packed = packed
        mtime = os.stat(page).st_mtime
        os.utime(page + ".gz", (mtime + 5, mtime + 5))
        old = cls.server.path("webpages/old.htm")
        with open(old + ".gz", "wb") as f:
            f.write(gzip.compress(b"stale"))
        os.utime(old + ".gz", (mtime - 100, mtime - 100))
        cls.mtime = int(os.stat(cls.server.path("webpages/data.bin")).st_mtime)

    def connection(self):
        connection = Connection(self.server)
        self.addCleanup(connection.close)
        return connection

    def one(self, data, head_only=False):
        connection = self.connection()
        connection.send(data)
        return connection.response(head_only)

    # ---- persistence ---------------------------------------------------------------

    def test_connections_persist_without_asking_and_answers_carry_date(self):
        connection = self.connection()
        paths = ("/data.bin", "/missing.htm", "/files", "/private/secret.htm", "/files/")
        for number, path in enumerate(paths, 1):
            with self.subTest(path=path):
                connection.send(get(path))
                status_line, headers, _ = connection.response()
                self.assertTrue(status_line.startswith("HTTP/1.1 "), status_line)
                # The fifth request is the last that keep-alive-max allows.
                self.assertEqual("close" if number == 5 else None, headers.get("connection"))
                self.assertRegex(headers["date"], r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
        self.assertTrue(connection.closed())

    def test_ends_of_a_persistent_connection(self):
        cases = [
            ("Connection: close", get("/data.bin", "Connection: close")),
            ("no Host", get("/data.bin", host=False)),
            ("413", get("/data.bin", "Content-Length: 99999999999")),
            ("501 coding", get("/data.bin", "Transfer-Encoding: gzip")),
            ("400 coding and length", get("/data.bin", "Transfer-Encoding: chunked", "Content-Length: 5")),
        ]
        for name, data in cases:
            with self.subTest(name):
                connection = self.connection()
                connection.send(data + get("/data.bin"))
                status_line, headers, _ = connection.response()
                self.assertTrue(status_line.startswith("HTTP/1.1 "), status_line)
                self.assertEqual("close", headers.get("connection"), status_line)
                self.assertTrue(connection.closed(), name)

    def test_refusals_keep_the_connection_and_extension_errors_end_it(self):
        connection = self.connection()
        # A POST to a plain file is refused once its body has been read.
        connection.send(b"POST /style.css HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" + get("/style.css"))
        status_line, headers, _ = connection.response()
        self.assertEqual(("HTTP/1.1 400 Bad request", None), (status_line, headers.get("connection")))
        self.assertEqual("HTTP/1.1 200 Ok", connection.response()[0])
        # An error answered by an extension agent ends the connection, and says so.
        connection.send(get("/error-test?404"))
        status_line, headers, _ = connection.response()
        self.assertEqual(("HTTP/1.1 404 Not found", "close"), (status_line, headers.get("connection")))
        self.assertTrue(connection.closed())

    def test_keep_alive_named_by_the_client_is_echoed(self):
        _, headers, _ = self.one(get("/data.bin", "Connection: keep-alive"))
        self.assertEqual("Keep-Alive", headers["connection"])
        self.assertRegex(headers["keep-alive"], r"^timeout=\d+, max=\d+$")

    def test_pipelined_requests_are_answered_in_order(self):
        connection = self.connection()
        connection.send(
            get("/data.bin", "Range: bytes=0-1")
            + get("/missing.htm")
            + get("/style.css")
            + get("/data.bin", method="HEAD")
        )
        answers = [connection.response()[0] for _ in range(3)] + [connection.response(head_only=True)[0]]
        self.assertEqual(
            ["HTTP/1.1 206 Partial content", "HTTP/1.1 404 Not found", "HTTP/1.1 200 Ok", "HTTP/1.1 200 Ok"],
            answers,
        )

    def test_http10_answers_are_as_before(self):
        _, headers, body = self.one(get("/style.css", version="HTTP/1.0", host=False))
        raw = self.server.exchange(get("/style.css", "Range: bytes=0-1", version="HTTP/1.0"))
        self.assertTrue(raw.startswith(b"HTTP/1.0 200 Ok\r\nServer: Tarvex/Pro\r\nContent-Type: text/css\r\n"), raw)
        for name in ("date", "etag", "accept-ranges"):
            self.assertNotIn(name.encode(), raw.lower())
        # An HTTP/1.0 error still ends the connection.
        connection = self.connection()
        connection.send(get("/missing.htm", "Connection: Keep-Alive", version="HTTP/1.0"))
        self.assertEqual("HTTP/1.0 404 Not found", connection.response()[0])
        self.assertTrue(connection.closed())

    # ---- ranges -----------------------------------------------------------------------

    def test_range_table(self):
        # (Range field, status, first byte, last byte) of the 10,240-byte file.
        cases = [
            ("bytes=0-9", 206, 0, 9),
            ("bytes=10230-", 206, 10230, SIZE - 1),
            ("bytes=-5", 206, SIZE - 5, SIZE - 1),
            ("bytes=%d-" % (SIZE - 1), 206, SIZE - 1, SIZE - 1),  # the last byte
            ("bytes=100-999999", 206, 100, SIZE - 1),  # cut at the end
            ("bytes=%d-" % SIZE, 416, None, None),  # at the end
            ("bytes=%d-%d" % (SIZE + 5, SIZE + 9), 416, None, None),  # past the end
            ("bytes=-0", 416, None, None),
            ("bytes=0-4,2-8", 200, 0, SIZE - 1),  # overlapping: the whole file
            ("bytes=50-60,0-9", 200, 0, SIZE - 1),  # descending: the whole file
            ("bytes=9-2", 200, 0, SIZE - 1),  # malformed: ignored
            ("lines=1-2", 200, 0, SIZE - 1),
            ("bytes=0-4,0-4,0-4", 200, 0, SIZE - 1),  # repeated: the whole file
        ]
        for field, status, first, last in cases:
            with self.subTest(field=field):
                status_line, headers, body = self.one(get("/data.bin", "Range: " + field))
                self.assertEqual(status, int(status_line.split()[1]), status_line)
                self.assertEqual("bytes", headers.get("accept-ranges", "bytes"))
                if status == 416:
                    self.assertEqual("bytes */%d" % SIZE, headers["content-range"])
                    continue
                self.assertEqual(CONTENT[first : last + 1], body)
                if status == 206:
                    self.assertEqual("bytes %d-%d/%d" % (first, last, SIZE), headers["content-range"])
                else:
                    self.assertNotIn("content-range", headers)

    def test_ascending_ranges_are_sent_as_parts(self):
        status_line, headers, body = self.one(get("/data.bin", "Range: bytes=0-9,100-109,-5"))
        self.assertEqual("HTTP/1.1 206 Partial content", status_line)
        kind, _, boundary = headers["content-type"].partition("; boundary=")
        self.assertEqual("multipart/byteranges", kind)
        expected = b"".join(
            b"\r\n--%s\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes %d-%d/%d\r\n\r\n%s"
            % (boundary.encode(), first, last, SIZE, CONTENT[first : last + 1])
            for first, last in ((0, 9), (100, 109), (SIZE - 5, SIZE - 1))
        ) + b"\r\n--%s--\r\n" % boundary.encode()
        self.assertEqual(expected, body)

    def test_validators_and_if_range(self):
        _, headers, _ = self.one(get("/data.bin"))
        etag = headers["etag"]
        self.assertEqual('"%x-%x"' % (SIZE, self.mtime), etag)
        last_modified = headers["last-modified"]
        cases = [
            (["If-Range: " + last_modified], 206),
            (["If-Range: " + http_date(self.mtime - 3600)], 200),  # an old date: the whole file
            (["If-Range: " + etag], 206),
            (['If-Range: "other"'], 200),
        ]
        for fields, status in cases:
            with self.subTest(fields=fields):
                status_line, _, body = self.one(get("/data.bin", "Range: bytes=10-19", *fields))
                self.assertEqual(status, int(status_line.split()[1]))
                self.assertEqual(CONTENT[10:20] if status == 206 else CONTENT, body)
        for field, status in (
            ("If-None-Match: " + etag, 304),
            ('If-None-Match: "x", ' + etag, 304),
            ("If-None-Match: *", 304),
            ('If-None-Match: "other"', 200),
        ):
            with self.subTest(field=field):
                status_line, headers, _ = self.one(get("/data.bin", field))
                self.assertEqual(status, int(status_line.split()[1]))
                self.assertEqual(etag, headers["etag"])
        # A validator that no longer matches beats an If-Modified-Since that would.
        status_line, _, _ = self.one(get("/data.bin", 'If-None-Match: "old"', "If-Modified-Since: " + last_modified))
        self.assertEqual("HTTP/1.1 200 Ok", status_line)

    # ---- 100-continue -------------------------------------------------------------------

    def test_expect_continue_is_answered_before_the_body(self):
        connection = self.connection()
        connection.send(
            b"POST /cgi-bin/echo.sh HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"
        )
        self.assertEqual("HTTP/1.1 100 Continue", connection.response()[0])
        connection.send(b"hello")
        status_line, _, body = connection.response()
        self.assertEqual("HTTP/1.1 200 Ok", status_line)
        self.assertEqual(b"length=5 coding=\nhello", body.rstrip(b"\n"))

    def test_expect_continue_refused_by_a_protected_area(self):
        for framing in ("Content-Length: 100000", "Transfer-Encoding: chunked"):
            with self.subTest(framing=framing):
                connection = self.connection()
                connection.send(
                    ("PUT /private/new.htm HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n%s\r\n\r\n" % framing).encode()
                )
                # The final answer comes at once, without a 100, and the
                # body is never read: the connection ends.
                status_line, headers, _ = connection.response()
                self.assertEqual("HTTP/1.1 401 Unauthorized", status_line)
                self.assertEqual("close", headers["connection"])
                self.assertTrue(connection.closed())
        self.assertFalse(os.path.exists(self.server.path("webpages/private/new.htm")))

    # ---- chunked bodies -------------------------------------------------------------------

    def post_chunked(self, coded, more=b""):
        connection = self.connection()
        connection.send(b"POST /cgi-bin/echo.sh HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + coded + more)
        return connection

    def test_chunked_bodies_reach_the_program_decoded(self):
        large = os.urandom(50000).hex().encode()  # spooled to a file on the way
        cases = [
            ("chunks", b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", b"hello world"),
            ("extensions", b"5;a=1;b=\"x;y\"\r\nhello\r\n0;end\r\n\r\n", b"hello"),
            ("trailers", b"3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", b"abc"),
            ("empty", b"0\r\n\r\n", b""),
            ("large", b"%x\r\n%s\r\n10\r\n%s\r\n0\r\n\r\n" % (len(large), large, b"0123456789abcdef"), large + b"0123456789abcdef"),
        ]
        for name, coded, data in cases:
            with self.subTest(name):
                connection = self.post_chunked(coded, get("/style.css"))
                status_line, _, body = connection.response()
                self.assertEqual("HTTP/1.1 200 Ok", status_line)
                self.assertEqual(b"length=%d coding=\n%s" % (len(data), data), body.rstrip(b"\n") + b"\n" * (not data))
                # What followed the body was the next request.
                self.assertEqual(b"p { color: red }\n", connection.response()[2])

    def test_bad_chunk_sizes_are_refused_and_close(self):
        cases = [
            ("negative", b"-5\r\nhello\r\n0\r\n\r\n", 400),
            ("not hex", b"zz\r\nhello\r\n0\r\n\r\n", 400),
            ("overflowing", b"10000000000000000000\r\nhello\r\n", 400),
            ("beyond the body limit", b"ffffffffff\r\nhello\r\n", 413),
            ("data longer than its size", b"2\r\nhello\r\n0\r\n\r\n", 400),
        ]
        for name, coded, status in cases:
            with self.subTest(name):
                connection = self.post_chunked(coded, get("/style.css"))
                status_line, _, _ = connection.response()
                self.assertEqual(status, int(status_line.split()[1]), status_line)
                self.assertTrue(connection.closed())

    # ---- representations ----------------------------------------------------------------

    def test_stored_gzip_file_is_sent_to_clients_that_accept_it(self):
        status_line, headers, body = self.one(get("/page.htm", "Accept-Encoding: gzip, deflate"))
        self.assertEqual("HTTP/1.1 200 Ok", status_line)
        self.assertEqual("gzip", headers["content-encoding"])
        self.assertEqual("Accept-Encoding", headers["vary"])
        self.assertEqual("text/html; charset=utf-8", headers["content-type"])
        self.assertEqual(self.packed, body)
        # Ranges apply to the stored file.
        _, headers, body = self.one(get("/page.htm", "Accept-Encoding: gzip", "Range: bytes=0-9"))
        self.assertEqual(self.packed[:10], body)
        self.assertEqual("bytes 0-9/%d" % len(self.packed), headers["content-range"])
        for fields in ([], ["Accept-Encoding: gzip;q=0"], ["Accept-Encoding: br"]):
            with self.subTest(fields=fields):
                _, headers, body = self.one(get("/page.htm", *fields))
                self.assertNotIn("content-encoding", headers)
                self.assertTrue(body.startswith(b"<p>plain page"))
        # A stored file older than the page is not used.
        _, headers, body = self.one(get("/old.htm", "Accept-Encoding: gzip"))
        self.assertNotIn("content-encoding", headers)
        self.assertEqual(b"<p>the gzip beside me is older</p>\n", body)

    def test_large_listings_are_compressed_for_clients_that_accept_gzip(self):
        _, headers, body = self.one(get("/many/", "Accept-Encoding: gzip"))
        self.assertEqual("gzip", headers["content-encoding"])
        self.assertEqual("Accept-Encoding", headers["vary"])
        page = gzip.decompress(body)
        self.assertIn(b'<A HREF="/many/file-149.txt">file-149.txt</A>', page)
        _, headers, plain = self.one(get("/many/"))
        self.assertNotIn("content-encoding", headers)
        self.assertEqual(page, plain)
        # A small listing is sent as it is.
        _, headers, _ = self.one(get("/files/", "Accept-Encoding: gzip"))
        self.assertNotIn("content-encoding", headers)
        # The listing files go when their connections end.
        self.doCleanups()
        wait_until(lambda: not [n for n in os.listdir(self.server.path("temp")) if n.startswith("tmp")],
                   10, message="the listing files to be deleted")

    def test_media_types_and_character_sets(self):
        cases = [
            ("/style.css", "text/css; charset=utf-8"),
            ("/app.mjs", "text/javascript; charset=utf-8"),
            ("/files/readme.txt", "text/plain; charset=utf-8"),
            ("/files/", "text/html; charset=utf-8"),  # a listing
            ("/missing.htm", "text/html; charset=utf-8"),  # an error page
            ("/data.bin", "application/octet-stream"),
            ("/map/nav.png", "image/png"),
        ]
        for path, media_type in cases:
            with self.subTest(path=path):
                self.assertEqual(media_type, self.one(get(path))[1]["content-type"])


class WithoutKeepAlive(ServerTestCase):
    SETTINGS = """
[server]
    keep-alive = 0
[mime]
    charset    = ""
"""

    def test_keep_alive_off_closes_http11_connections(self):
        connection = Connection(self.server)
        self.addCleanup(connection.close)
        connection.send(get("/files/readme.txt"))
        status_line, headers, _ = connection.response()
        self.assertEqual("HTTP/1.1 200 Ok", status_line)
        self.assertEqual("close", headers["connection"])
        # An empty mime:charset names none.
        self.assertEqual("text/plain", headers["content-type"])
        self.assertTrue(connection.closed())


if __name__ == "__main__":
    unittest.main()
