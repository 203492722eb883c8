"""The access log and the error log: one line per request in the exact
format, the user name, which statuses go to the error log, the virtual
host's name and the file name, and no password in any log."""

import base64
import re
import time
import unittest
import uuid

from tvserver import ServerTestCase, local_zone_suffix

PASSWORD = "log-Secret-42"
STAMP = r"\[(\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d) ([+-]\d{4})\]"


class RequestLogs(ServerTestCase):
    SETTINGS = """
[virtual-hosts]
    shop.test = shop.cfg
"""
    PASSWORDS = "\n[/private]\n    tester = " + PASSWORD + "\n"
    FILES = {
        "shop.cfg": "[server]\n    webpages = shop\n",
        "shop/index.htm": "shop\n",
        "webpages/private/page.htm": "<P>private</P>\n",
        "webpages/a b.htm": "<P>a space</P>\n",
    }

    def token(self):
        return uuid.uuid4().hex[:12]

    def assert_stamp_is_now(self, text, zone, before, after):
        stamp = time.mktime(time.strptime(text, "%d/%b/%Y:%H:%M:%S"))
        self.assertEqual(local_zone_suffix(), zone)
        self.assertLessEqual(int(before) - 1, stamp)
        self.assertLessEqual(stamp, after + 1)

    def test_access_line(self):
        token = self.token()
        before = time.time()
        response = self.server.request(
            "/index.htm?t=" + token,
            headers=["Referer: http://ref.test/from?q=" + token, "User-Agent: probe/1.0 (test)"],
        )
        after = time.time()
        self.assertEqual(200, response.status)
        line = self.server.wait_log_line("access.log", r".*t=" + token)
        pattern = r'127\.0\.0\.1 - - %s "GET /index\.htm\?t=%s HTTP/1\.0" 200 %d "http://ref\.test/from\?q=%s" "probe/1\.0 \(test\)"' % (
            STAMP,
            token,
            len(response.body),
            token,
        )
        match = re.fullmatch(pattern, line)
        self.assertIsNotNone(match, line)
        self.assert_stamp_is_now(match.group(1), match.group(2), before, after)

    def test_access_line_names_the_user_and_never_the_password(self):
        token = self.token()
        credentials = base64.b64encode(("tester:" + PASSWORD).encode()).decode()
        response = self.server.request(
            "/private/page.htm?t=" + token, headers=["Authorization: Basic " + credentials, "User-Agent: u"]
        )
        self.assertEqual(200, response.status)
        line = self.server.wait_log_line("access.log", r".*t=" + token)
        self.assertRegex(line, r'^127\.0\.0\.1 - tester %s "GET /private/page\.htm\?t=%s HTTP/1\.0" 200 15 "" "u"$' % (STAMP, token))
        # A wrong password is refused and never written either.
        self.server.get("/private/page.htm?w=" + token, ["Authorization: Basic " + base64.b64encode(b"tester:Wrong-99").decode()])
        self.server.wait_log_line("access.log", r".*w=" + token)
        for name in ("access.log", "errors.log", "tarvex.log", "console.log"):
            text = self.server.read("logs/" + name)
            self.assertNotIn(PASSWORD, text, name)
            self.assertNotIn("Wrong-99", text, name)

    def test_request_line_with_spaces_is_logged_encoded(self):
        response = self.server.exchange(b"GET /a b.htm HTTP/1.0\r\nUser-Agent: sp\r\n\r\n")
        self.assertIn(b"<P>a space</P>", response)
        self.server.wait_log_line("access.log", r'.*"GET /a%20b\.htm HTTP/1\.0" 200 ')

    def test_error_line(self):
        token = self.token()
        before = time.time()
        self.assertEqual(404, self.server.get("/missing-%s.htm" % token).status)
        after = time.time()
        line = self.server.wait_log_line("errors.log", r".*missing-" + token)
        pattern = r'127\.0\.0\.1 - - %s 404 "<any>::GET /missing-%s\.htm HTTP/1\.0" "webpages/missing-%s\.htm"' % (
            STAMP,
            token,
            token,
        )
        match = re.fullmatch(pattern, line)
        self.assertIsNotNone(match, line)
        self.assert_stamp_is_now(match.group(1), match.group(2), before, after)
        self.server.wait_log_line("access.log", r'127\.0\.0\.1 - - %s "GET /missing-%s\.htm HTTP/1\.0" 404 \d+ "" ""$' % (STAMP, token))

    def test_error_line_names_the_virtual_host(self):
        token = self.token()
        self.assertEqual(404, self.server.get("/gone-%s.htm" % token, ["Host: shop.test"]).status)
        line = self.server.wait_log_line("errors.log", r".*gone-" + token)
        self.assertRegex(line, r'^127\.0\.0\.1 - - %s 404 "shop\.test::GET /gone-%s\.htm HTTP/1\.0" "shop/gone-%s\.htm"$' % (STAMP, token, token))

    def test_which_statuses_reach_the_error_log(self):
        token = self.token()
        # In the order sent: 401 (not in the error log), 400 and 403 (in it).
        # The log thread writes in order, so once the last line is there the
        # 401 would be too.
        self.assertEqual(401, self.server.get("/private/page.htm?u=" + token).status)
        post = self.server.request("/index.htm?b=" + token, method="POST", headers=["Content-Length: 1"], body=b"x")
        self.assertEqual(400, post.status)
        self.assertEqual(403, self.server.get("/error-test?403:" + token).status)
        self.server.wait_log_line("errors.log", r'.* 400 "<any>::POST /index\.htm\?b=%s HTTP/1\.0"' % token)
        self.server.wait_log_line("errors.log", r'.* 403 "<any>::GET /error-test\?403:%s HTTP/1\.0"' % token)
        self.assertFalse([l for l in self.server.log_lines("errors.log") if "u=" + token in l])
        self.server.wait_log_line("access.log", r'.*"GET /private/page\.htm\?u=%s HTTP/1\.0" 401 ' % token)


if __name__ == "__main__":
    unittest.main()
