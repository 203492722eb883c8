"""Virtual hosts chosen by the Host header, the default host, URL aliases of
the whole server and of one host."""

import unittest

from tvserver import ServerTestCase

DEFAULT_HOME = b"Tarvex/Pro is running"


class VirtualHostsAndAliases(ServerTestCase):
    SETTINGS = """
[virtual-hosts]
    shop.test = shop.cfg
    blog.test = blog.cfg
    lost.test = no-such-file.cfg
[alias]
    /docs      = manuals
    /nest      = nest1
    /nest/deep = nest2
"""
    FILES = {
        "shop.cfg": "[server]\n    webpages = shop\n[alias]\n    /only = manuals\n",
        "blog.cfg": "[server]\n    webpages = blog\n",
        "shop/index.htm": "<P>shop home</P>\n",
        "shop/sub/index.htm": "<P>shop sub</P>\n",
        "blog/index.htm": "<P>blog home</P>\n",
        "manuals/a.htm": "<P>manual a</P>\n",
        "nest1/deep/c.htm": "<P>from nest1</P>\n",
        "nest2/c.htm": "<P>from nest2</P>\n",
    }

    def test_host_header_chooses_the_host(self):
        cases = [
            ("Host: shop.test", b"shop home"),
            ("Host: Shop.Test.:8080", b"shop home"),  # case, port and trailing dot
            ("Host: shop.test.", b"shop home"),
            ("Host: blog.test", b"blog home"),
            ("Host: BLOG.TEST:80", b"blog home"),
            ("Host: other.test", DEFAULT_HOME),
            ("Host: lost.test", DEFAULT_HOME),  # its file is missing: skipped
            (None, DEFAULT_HOME),
        ]
        for host, content in cases:
            with self.subTest(host=host):
                response = self.server.get("/", headers=[host] if host else [])
                self.assertEqual(200, response.status, response)
                self.assertIn(content, response.body)

    def test_redirect_names_the_virtual_host(self):
        response = self.server.get("/sub", headers=["Host: shop.test"])
        self.assertEqual(302, response.status)
        self.assertEqual("http://shop.test:%d/sub/" % self.server.port, response.header("location"))

    def test_alias_serves_a_directory_outside_the_web_pages(self):
        cases = [
            ("/docs/a.htm", 200),
            ("/DOCS/a.htm", 200),  # alias keys match without regard to case
            ("/docsx/a.htm", 404),
        ]
        for url, status in cases:
            with self.subTest(url=url):
                response = self.server.get(url)
                self.assertEqual(status, response.status, response)
                if status == 200:
                    self.assertEqual(b"<P>manual a</P>\n", response.body)

    def test_shorter_of_two_nested_aliases_wins(self):
        response = self.server.get("/nest/deep/c.htm")
        self.assertEqual(200, response.status, response)
        self.assertEqual(b"<P>from nest1</P>\n", response.body)

    def test_alias_of_one_host_only(self):
        self.assertEqual(200, self.server.get("/only/a.htm", headers=["Host: shop.test"]).status)
        self.assertEqual(404, self.server.get("/only/a.htm").status)
        self.assertEqual(404, self.server.get("/only/a.htm", headers=["Host: blog.test"]).status)


if __name__ == "__main__":
    unittest.main()
