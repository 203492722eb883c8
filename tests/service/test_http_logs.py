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

    def assert_stamp_is_now(self, match, before, after):
        stamp = time.mktime(time.strptime(match.group(1), "%d/%b/%Y:%H:%M:%S"))
        self.assertEqual(local_zone_suffix(), match.group(2))
        self.assertLessEqual(int(before) - 1, stamp)
        self.assertLessEqual(stamp, after + 1)

    def assert_line(self, line, client_user, rest):
        """line is "<client> - <user> [<stamp>] <rest>" exactly; the match."""
        match = re.fullmatch(re.escape(client_user) + " " + STAMP + " " + re.escape(rest), line)
        self.assertIsNotNone(match, line)
        return match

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
        rest = '"GET /index.htm?t=%s HTTP/1.0" 200 %d "http://ref.test/from?q=%s" "probe/1.0 (test)"' % (
            token,
            len(response.body),
            token,
        )
        self.assert_stamp_is_now(self.assert_line(line, "127.0.0.1 - -", rest), before, after)

    def test_access_line_names_the_user_and_never_the_password(self):
        token = self.token()
        credentials = base64.b64encode(("tester:" + PASSWORD).encode()).decode()
        headers = ["Authorization: Basic " + credentials, "User-Agent: u"]
        self.assertEqual(200, self.server.request("/private/page.htm?t=" + token, headers=headers).status)
        line = self.server.wait_log_line("access.log", r".*t=" + token)
        self.assert_line(line, "127.0.0.1 - tester", '"GET /private/page.htm?t=%s HTTP/1.0" 200 15 "" "u"' % token)
        # A wrong password is refused and never written either.
        wrong = base64.b64encode(b"tester:Wrong-99").decode()
        self.server.get("/private/page.htm?w=" + token, ["Authorization: Basic " + wrong])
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
        rest = '404 "<any>::GET /missing-%s.htm HTTP/1.0" "webpages/missing-%s.htm"' % (token, token)
        self.assert_stamp_is_now(self.assert_line(line, "127.0.0.1 - -", rest), before, after)
        access = self.server.wait_log_line("access.log", r'.*"GET /missing-%s\.htm HTTP/1\.0" 404 ' % token)
        self.assertRegex(access, r' 404 \d+ "" ""$')

    def test_error_line_names_the_virtual_host(self):
        token = self.token()
        self.assertEqual(404, self.server.get("/gone-%s.htm" % token, ["Host: shop.test"]).status)
        line = self.server.wait_log_line("errors.log", r".*gone-" + token)
        rest = '404 "shop.test::GET /gone-%s.htm HTTP/1.0" "shop/gone-%s.htm"' % (token, token)
        self.assert_line(line, "127.0.0.1 - -", rest)

    def test_which_statuses_reach_the_error_log(self):
        token = self.token()
        # In the order sent: 401 (not in the error log), 400 and 403 (in it).
        # The log thread writes in order, so once the later lines are there
        # the 401 would be too.
        self.assertEqual(401, self.server.get("/private/page.htm?u=" + token).status)
        post = self.server.request(
            "/index.htm?b=" + token, method="POST", headers=["Content-Length: 1"], body=b"x"
        )
        self.assertEqual(400, post.status)
        self.assertEqual(403, self.server.get("/error-test?403:" + token).status)
        self.server.wait_log_line("errors.log", r'.* 400 "<any>::POST /index\.htm\?b=%s HTTP/1\.0"' % token)
        self.server.wait_log_line("errors.log", r'.* 403 "<any>::GET /error-test\?403:%s HTTP/1\.0"' % token)
        self.assertEqual([], [line for line in self.server.log_lines("errors.log") if "u=" + token in line])
        self.server.wait_log_line("access.log", r'.*"GET /private/page\.htm\?u=%s HTTP/1\.0" 401 ' % token)

if __name__ == "__main__":
    unittest.main()
