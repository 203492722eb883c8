"""Static files as a client sees them: media type, length and modification
time; HEAD; If-Modified-Since and 304; a directory named without its slash;
default pages and the .htm/.html alternative; directory listings; image-map
clicks."""

import os
import re
import time
import unittest
import urllib.parse

from tvserver import ServerTestCase, http_date, wait_until

LONG_NAME = "a-much-longer-file-name-here.txt"  # 32 characters: the listing's name column


class StaticFiles(ServerTestCase):
    FILES = {
        "webpages/data.xyz": "no media type is configured for this extension\n",
        "webpages/page.htm": "<P>page.htm</P>\n",
        "webpages/other.html": "<P>other.html</P>\n",
        "webpages/alt/index.html": "<P>alt/index.html</P>\n",
        "webpages/dflt/default.htm": "<P>dflt/default.htm</P>\n",
        "webpages/list/short.txt": "12345\n",
        "webpages/list/" + LONG_NAME: "x" * 150000,
        "webpages/list/.hidden": "not listed\n",
        "webpages/list/sub/inner.txt": "inner\n",
        "webpages/escape/a&b<c>.txt": "escaped\n",
        "webpages/nomatch.map": "rect /x.htm 0,0 1,1\n",
    }

    def file_bytes(self, name):
        with open(self.server.path(name), "rb") as f:
            return f.read()

    def mtime(self, name):
        return int(os.stat(self.server.path(name)).st_mtime)

    def test_file_carries_type_length_and_last_modified(self):
        cases = [
            ("/index.htm", "webpages/index.htm", "text/html"),
            ("/files/readme.txt", "webpages/files/readme.txt", "text/plain"),
            ("/map/nav.png", "webpages/map/nav.png", "image/png"),  # from the shipped [mime] section
            ("/data.xyz", "webpages/data.xyz", "application/octet-stream"),  # mime:default
        ]
        for url, name, media_type in cases:
            with self.subTest(url=url):
                response = self.server.get(url)
                content = self.file_bytes(name)
                self.assertEqual("HTTP/1.0 200 Ok", response.status_line)
                self.assertEqual("Tarvex/Pro", response.header("server"))
                self.assertEqual(media_type, response.header("content-type"))
                self.assertEqual(str(len(content)), response.header("content-length"))
                self.assertEqual(http_date(self.mtime(name)), response.header("last-modified"))
                self.assertEqual(content, response.body)

    def test_curl_downloads_the_image_whole(self):
        result = self.server.curl("--fail", "--output", "-", path="/map/nav.png")
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(self.file_bytes("webpages/map/nav.png"), result.stdout)

    def test_head_sends_the_full_header_and_no_body(self):
        response = self.server.request("/index.htm", method="HEAD")
        self.assertEqual(200, response.status)
        self.assertEqual(str(len(self.file_bytes("webpages/index.htm"))), response.header("content-length"))
        self.assertEqual("text/html", response.header("content-type"))
        self.assertEqual(http_date(self.mtime("webpages/index.htm")), response.header("last-modified"))
        self.assertEqual(b"", response.body)

    def test_if_modified_since(self):
        mtime = self.mtime("webpages/page.htm")
        asctime = time.strftime("%a %b %e %H:%M:%S %Y", time.gmtime(mtime))
        cases = [
            (http_date(mtime), 304),  # the file's own time
            (http_date(mtime + 3600), 304),
            (asctime, 304),  # the asctime form of the same time
            (http_date(mtime - 86400), 200),
            (http_date(mtime - 1), 200),
        ]
        for since, status in cases:
            with self.subTest(since=since):
                response = self.server.get("/page.htm", headers=["If-Modified-Since: " + since])
                self.assertEqual(status, response.status, response)
                if status == 304:
                    self.assertEqual("HTTP/1.0 304 Not modified", response.status_line)
                    self.assertEqual("0", response.header("content-length"))
                    self.assertEqual(b"", response.body)
                else:
                    self.assertEqual(self.file_bytes("webpages/page.htm"), response.body)

    def test_directory_without_slash_is_redirected_to_its_absolute_url(self):
        for url in ("/files", "/files?view=1", "/list/sub"):
            with self.subTest(url=url):
                response = self.server.get(url)
                self.assertEqual("HTTP/1.0 302 Found", response.status_line)
                # The query is not carried over.
                self.assertEqual(self.server.url(url.split("?")[0] + "/"), response.header("location"))

    def test_default_pages_and_htm_html_alternatives(self):
        cases = [
            ("/", "webpages/index.htm"),
            ("/dflt/", "webpages/dflt/default.htm"),  # server:default2
            ("/alt/", "webpages/alt/index.html"),  # index.htm missing: index.html
            ("/page.html", "webpages/page.htm"),
            ("/other.htm", "webpages/other.html"),
        ]
        for url, name in cases:
            with self.subTest(url=url):
                response = self.server.get(url)
                self.assertEqual(200, response.status, response)
                self.assertEqual("text/html", response.header("content-type"))
                self.assertEqual(self.file_bytes(name), response.body)

    def test_directory_listing(self):
        response = self.server.get("/list/")
        self.assertEqual(200, response.status, response)
        self.assertEqual("text/html", response.header("content-type"))
        body = response.body.decode("latin-1")
        self.assertEqual(str(len(response.body)), response.header("content-length"))
        self.assertTrue(body.startswith("<HTML><BODY><H2>File list of /list/ directory</H2><PRE>"), body[:200])
        width = len(LONG_NAME)
        self.assertIn("<B>Name%sSize         Last Modified<BR><HR>" % (" " * (width - 4)), body)
        self.assertIn('<A HREF="/">/</A>\r\n\r\n', body)

        def row(name, size_column):
            mtime = self.mtime("webpages/list/" + name)
            padding = " " * (width - len(name))
            return '<A HREF="/list/%s">%s</A>%s%s%s\r\n' % (name, name, padding, size_column, http_date(mtime))

        self.assertIn(row("short.txt", "%5d bytes  " % 6), body)
        self.assertIn(row(LONG_NAME, "%5d Kb     " % (150000 // 1024)), body)
        self.assertIn(row("sub", "Directory    "), body)
        self.assertNotIn(".hidden", body)
        self.assertTrue(body.rstrip().endswith("</BODY></HTML>"), body[-200:])

    def test_listing_file_is_removed_after_the_answer(self):
        self.assertEqual(200, self.server.get("/files/").status)
        wait_until(
            lambda: [n for n in os.listdir(self.server.path("temp")) if n != ".keep"] == [],
            message="the temporary listing file to be deleted",
        )

    def test_listing_escapes_names(self):
        body = self.server.get("/escape/").body.decode("latin-1")
        self.assertIn("a&amp;b&lt;c&gt;.txt", body)
        self.assertNotIn("<c>", body)
        href = re.search(r'<A HREF="/escape/([^"]*)">a&amp;', body)
        self.assertIsNotNone(href, body)
        self.assertNotRegex(href.group(1), "[&<>]")
        self.assertEqual("a&b<c>.txt", urllib.parse.unquote(href.group(1)))

    def test_image_map_click_redirects_to_the_region(self):
        cases = [
            ("/map/nav.map?10,20", "/map/red.htm"),
            ("/map/nav.map?99,99", "/map/red.htm"),  # on the edge counts as inside
            ("/map/nav.map?150,50", "/map/blue.htm"),
            ("/map/nav.map?300,300", "/map/index.htm"),  # no region: the default
            ("/map/nav.map", "/map/red.htm"),  # no query: the point 0,0
        ]
        for url, target in cases:
            with self.subTest(url=url):
                response = self.server.get(url)
                self.assertEqual("HTTP/1.0 302 Found", response.status_line)
                self.assertEqual(self.server.url(target), response.header("location"))

    def test_image_map_without_hit_or_default_is_not_found(self):
        self.assertEqual(404, self.server.get("/nomatch.map?50,50").status)
        self.assertEqual(404, self.server.get("/missing.map?1,1").status)

    def test_post_to_a_map_or_a_page_is_a_bad_request(self):
        for url in ("/map/nav.map?10,10", "/page.htm"):
            with self.subTest(url=url):
                response = self.server.request(url, method="POST", headers=["Content-Length: 3"], body=b"a=1")
                self.assertEqual(400, response.status)


if __name__ == "__main__":
    unittest.main()
