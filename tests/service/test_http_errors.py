"""Error pages: the shipped header, text and footer files, the built-in
pieces when files are missing, a literal configured text, and the error
agent's /error-test URL that answers any status on request."""

import unittest

from tvserver import ServerTestCase

BUILTIN_HEADER = "<HTML><TITLE>Error</TITLE><BODY><H2>"
BUILTIN_FOOTER = "</H2></BODY></HTML>"


class ShippedErrorPages(ServerTestCase):
    def shipped(self, name):
        return self.server.read("errors/" + name)

    def page(self, code):
        return "%s\r\n%s\r\n%s" % (
            self.shipped("header.htm"),
            self.shipped("text-%d.htm" % code),
            self.shipped("footer.htm"),
        )

    def assert_error_page(self, response, code, reason):
        self.assertEqual("HTTP/1.0 %d %s" % (code, reason), response.status_line)
        self.assertEqual("text/html", response.header("content-type"))
        self.assertEqual("Tarvex/Pro", response.header("server"))
        self.assertEqual(str(len(response.body)), response.header("content-length"))
        self.assertEqual(self.page(code), response.body.decode("latin-1"))

    def test_missing_page_is_answered_with_the_configured_files(self):
        self.assert_error_page(self.server.get("/no-such-page.htm"), 404, "Not found")

    def test_error_test_shows_the_page_of_any_status(self):
        cases = [
            ("/error-test?404", 404, "Not found"),
            ("/error-test?403", 403, "Forbidden"),
            ("/error-test?501", 501, "Not implemented"),
            ("/error-test?502", 502, "Service temporarily overloaded"),
            ("/error-test?999", 400, "Bad request"),  # unknown code
            ("/error-test", 400, "Bad request"),  # no query
        ]
        for url, code, reason in cases:
            with self.subTest(url=url):
                self.assert_error_page(self.server.get(url), code, reason)

    def test_error_test_redirect(self):
        response = self.server.get("/error-test?302:/x")
        self.assertEqual("HTTP/1.0 302 Found", response.status_line)
        self.assertEqual(self.server.url("/x"), response.header("location"))

    def test_error_test_200_is_an_empty_answer(self):
        response = self.server.get("/error-test?200")
        self.assertEqual(200, response.status, response)
        self.assertEqual("0", response.header("content-length"))
        self.assertEqual(b"", response.body)

    def test_server_still_serves_after_the_error_agent(self):
        self.server.get("/error-test?500")
        self.server.assert_serving(self)


class BuiltInErrorPages(ServerTestCase):
    # Files that do not exist fall back to the built-in pieces one by one; a
    # value without "@" is used as it stands, a "%" included.
    SETTINGS = """
[server]
    error-header = @errors/missing-header.htm
    error-footer = @errors/missing-footer.htm
    text-404     = @errors/missing-404.htm
    text-403     = "Sorry, 100%s forbidden"
"""

    def test_built_in_text_names_the_requested_version(self):
        cases = [
            ("HTTP/1.1", "HTTP/1.1"),
            ("HTTP/1.0", "HTTP/1.0"),
            (None, "HTTP/1.0"),  # no version
        ]
        for version, shown in cases:
            with self.subTest(version=version):
                # An HTTP/1.1 request names its host and is answered in HTTP/1.1.
                headers = ["Host: 127.0.0.1", "Connection: close"] if version == "HTTP/1.1" else []
                response = self.server.request("/missing.htm", version=version, headers=headers)
                self.assertEqual("%s 404 Not found" % (version or "HTTP/1.0"), response.status_line)
                self.assertEqual(
                    "%s\r\n%s 404: Not found\r\n%s" % (BUILTIN_HEADER, shown, BUILTIN_FOOTER),
                    response.body.decode("latin-1"),
                )

    def test_literal_text_between_built_in_header_and_footer(self):
        response = self.server.get("/error-test?403")
        self.assertEqual(403, response.status)
        self.assertEqual(
            "%s\r\nSorry, 100%%s forbidden\r\n%s" % (BUILTIN_HEADER, BUILTIN_FOOTER),
            response.body.decode("latin-1"),
        )


if __name__ == "__main__":
    unittest.main()
