"""Hostile values in requests, over raw sockets: dates that are no moment,
image-map clicks far outside the int range, a Host long enough that the
redirect would not fit the header buffer, quotes and control bytes in the
fields that the access log records, and a file of no known type.  Every
answer is complete, and the server goes on serving."""

import re
import unittest
import uuid

from tvserver import BASEHOST_SETTINGS, TVPRO, ServerTestCase, TvServer, http_date, parse_response

PAGE = b"<P>the page of dates</P>\n"


def unescape_log_field(text):
    """A log field as log tools read it: \\" and \\\\ stand for the
    character, \\xHH for its byte."""
    out = bytearray()
    index = 0
    raw = text.encode("latin-1")
    while index < len(raw):
        if raw[index : index + 1] == b"\\" and index + 1 < len(raw):
            if raw[index + 1 : index + 2] == b"x":
                out.append(int(raw[index + 2 : index + 4], 16))
                index += 4
            else:
                out += raw[index + 1 : index + 2]
                index += 2
            continue
        out += raw[index : index + 1]
        index += 1
    return bytes(out)


# An access line: client, "-", user, [stamp], then quoted fields with
# escapes inside, the status and the size.
ACCESS_LINE = re.compile(
    r'(\S+) - (\S+) \[([^\]]*)\] "((?:[^"\\]|\\.)*)" (\d+) (\d+) "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)"$'
)


class HostileValues(ServerTestCase):
    FILES = {
        "webpages/dates/page.htm": PAGE,
        "webpages/dates/sub/index.htm": "<P>sub</P>\n",
        "webpages/blob.qqq": b"\x00\x01 no known type",
    }

    @classmethod
    def setUpClass(cls):
        if not TVPRO:
            raise unittest.SkipTest("TVPRO names the tvpro binary under test")
        cls.server = TvServer(files=cls.FILES)
        # The default host names itself by the Host field, as a server with
        # no host name set does, so that the Host ends up in redirects.
        basehost = cls.server.read("basehost.cfg").replace(BASEHOST_SETTINGS, "")
        cls.server.write("basehost.cfg", basehost)
        try:
            cls.server.start()
        except BaseException:
            cls.server.cleanup()
            raise

    def assert_complete(self, raw):
        """raw (everything up to the close) is one whole response: a header
        that ends, then exactly Content-Length bytes.  The parsed response."""
        response = parse_response(raw)
        self.assertIn(b"\r\n\r\n", raw)
        self.assertEqual(int(response.header("content-length", "-1")), len(response.body), response)
        return response

    def test_if_modified_since_that_is_no_moment_is_ignored(self):
        later = http_date(4102444800)  # 2100: after the file, so a real date gives 304
        valid = self.server.get("/dates/page.htm", ["If-Modified-Since: " + later])
        self.assertEqual(304, valid.status)
        hostile = [
            "Sun, 06 Nov 2147483648 08:49:37 GMT",
            "Sun, 06 Nov 99999 08:49:37 GMT",
            "Sun, 06 Nov 4294967296 08:49:37 GMT",
            "Sun, 4294967302 Nov 2100 08:49:37 GMT",
            "Sun, 00 Nov 2100 08:49:37 GMT",
            "Sun, -1 Nov 2100 08:49:37 GMT",
            "Sun, 31 Feb 2100 08:49:37 GMT",
            "Sun, 06 Nov 2100 99:99:99 GMT",
            "Sun, 06 Nov 2100 2147483647:00:00 GMT",
            "Sun, 06 Xyz 2100 08:49:37 GMT",
            "Sun, 06 Nov 2100",
            "Sunday, 06-Nov-2147483647 08:49:37 GMT",
            "Sunday, 32-Nov-99 08:49:37 GMT",
            "Sun Nov 2147483647 08:49:37 2100",
            "Sun Nov  6 08:49:37 -2100",
            "tomorrow",
            "x",
            "",
        ]
        for value in hostile:
            with self.subTest(value=value):
                response = self.server.get("/dates/page.htm", ["If-Modified-Since: " + value])
                self.assertEqual(200, response.status, response)
                self.assertEqual(PAGE, response.body)
        self.server.assert_serving(self)

    def test_image_map_clicks_beyond_the_int_range(self):
        # nav.map: red 0,0-99,99; blue 100,0-199,99; default /map/index.htm.
        cases = [
            ("50,50", "/map/red.htm"),
            ("150,50", "/map/blue.htm"),
            ("99999999999999999999,50", "/map/index.htm"),
            ("4294967346,50", "/map/index.htm"),  # would wrap round to 50,50
            ("50,4294967346", "/map/index.htm"),
            ("-4294967246,50", "/map/index.htm"),
            ("-99999999999999999999,-99999999999999999999", "/map/index.htm"),
            ("2147483648,2147483648", "/map/index.htm"),
        ]
        for query, target in cases:
            with self.subTest(query=query):
                raw = self.server.exchange(("GET /map/nav.map?%s HTTP/1.0\r\n\r\n" % query).encode())
                response = self.assert_complete(raw)
                self.assertEqual(302, response.status, response)
                self.assertTrue(response.header("location", "").endswith(target), response)
        self.server.assert_serving(self)

    def test_redirect_too_long_for_the_header_is_answered_whole(self):
        # A directory named without its '/' redirects to the absolute URL
        # built from the Host field.
        # 30,000 bytes fit the header; 31,940 still fit the request (below
        # 32,000 bytes) but not the answer's header.
        for length in (30000, 31940):
            with self.subTest(length=length):
                host = "h" * length
                raw = self.server.exchange(("GET /dates/sub HTTP/1.0\r\nHost: %s\r\n\r\n" % host).encode())
                response = self.assert_complete(raw)
                self.assertIn(response.status, (302, 400, 414, 500), response)
                if response.status == 302:
                    self.assertEqual("http://%s:%d/dates/sub/" % (host, self.server.port), response.header("location"))
        # A request URL of that length is refused whole before any redirect.
        raw = self.server.exchange(b"GET /dates/" + b"s" * 30000 + b" HTTP/1.0\r\n\r\n")
        self.assertIn(self.assert_complete(raw).status, (413, 414))
        self.server.assert_serving(self)

    def test_location_never_carries_raw_quotes_or_blanks(self):
        raw = self.server.exchange(b'GET /dates/sub HTTP/1.0\r\nHost: a"b c\x01d\r\n\r\n')
        response = self.assert_complete(raw)
        self.assertIn(response.status, (302, 400), response)
        if response.status == 302:
            location = response.header("location")
            self.assertEqual("http://a%22b%20c%01d:" + str(self.server.port) + "/dates/sub/", location)
        self.server.assert_serving(self)

    def test_log_fields_read_back_whatever_the_client_sent(self):
        values = [
            b'x" 200 999 "forged',
            b"back\\slash\\",
            b'\\"',
            b"bell\x07 del\x7f tab\t esc\x1b[31m",
            b'quote at the end"',
        ]
        for value in values:
            with self.subTest(value=value):
                token = uuid.uuid4().hex[:12]
                request = (
                    b"GET /dates/page.htm?t=" + token.encode() + b" HTTP/1.0\r\n"
                    b"Referer: http://r.test/" + value + b"\r\n"
                    b"User-Agent: " + value + b"\r\n\r\n"
                )
                self.assertEqual(200, parse_response(self.server.exchange(request)).status)
                line = self.server.wait_log_line("access.log", r".*t=" + token)
                match = ACCESS_LINE.match(line)
                self.assertIsNotNone(match, line)
                self.assertEqual("GET /dates/page.htm?t=%s HTTP/1.0" % token, match.group(4))
                self.assertEqual("200", match.group(5))
                self.assertEqual(str(len(PAGE)), match.group(6))
                self.assertEqual(b"http://r.test/" + value, unescape_log_field(match.group(7)))
                # The value as stored: leading blanks of a field are dropped.
                self.assertEqual(value.lstrip(b" "), unescape_log_field(match.group(8)))
        self.server.assert_serving(self)

    def test_unknown_file_type_is_octet_stream(self):
        response = self.server.get("/blob.qqq")
        self.assertEqual(200, response.status)
        self.assertEqual("application/octet-stream", response.header("content-type"))
        self.assertEqual(b"\x00\x01 no known type", response.body)


if __name__ == "__main__":
    unittest.main()
