"""Hostile and odd input to the browser administration, over plain HTTP.

Every case gets a page or an error status: never markup taken from the
request, never a crash (the server keeps serving and the administration keeps
answering), and the configuration files stay as they were when a submission
is refused.  Pages are walked as a browser would: the key of each page is the
query string of its form's ACTION."""

import base64
import os
import re
import urllib.parse
import unittest

from tvserver import ADMIN_PASSWORD, TvServer, skip_without_server

KEY = re.compile(rb'ACTION="/admin\?([0-9A-F]{8})"')
HEADING = re.compile(rb"<H2>\s*(.*?)\s*</H2>", re.S)


def basic(user, password):
    token = base64.b64encode(("%s:%s" % (user, password)).encode("latin-1")).decode("ascii")
    return "Authorization: Basic " + token


ADMIN = basic("admin", ADMIN_PASSWORD)

# A valid save of the console preferences, before any change.
PREFERENCES = "startup=1&rate=10&capture=on&filename=console.log&javascript=on&large_icons=on"


@skip_without_server
class AdministrationBadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = TvServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    # ---- helpers --------------------------------------------------------------------------

    def fetch(self, path="/admin", body=None, headers=(ADMIN,)):
        if body is None:
            return self.server.request(path, headers=list(headers))
        data = body if isinstance(body, bytes) else body.encode("latin-1")
        return self.server.request(
            path, "POST", headers=[*headers, "Content-Type: application/x-www-form-urlencoded",
                                   "Content-Length: %d" % len(data)], body=data)

    def page(self, response):
        self.assertEqual(200, response.status, response)
        self.assertTrue(response.header("content-type", "").startswith("text/html"), response)
        key = KEY.search(response.body)
        heading = HEADING.search(response.body)
        self.assertTrue(key and heading, response.body[:500])
        return key.group(1).decode(), re.sub(rb"<[^>]+>", b"", heading.group(1)).decode()

    def submit(self, key, body):
        return self.page(self.fetch("/admin?" + key, body))

    def open_preferences(self):
        key, heading = self.page(self.fetch())
        self.assertEqual("Tarvex Administration", heading)
        key, heading = self.submit(key, "jsaction=~A6.0")
        self.assertEqual("Server Console Panel", heading)
        key, heading = self.submit(key, "jsaction=~A12.0")
        self.assertEqual("Console Preferences", heading)
        return key

    def config_files(self):
        return {name: self.server.read(name) for name in ("defaults.cfg", "tarvex.cfg", "tarvex.aut")}

    def assert_still_serving(self):
        self.server.assert_serving(self)
        self.assertEqual("Tarvex Administration", self.page(self.fetch())[1])

    # ---- cases ----------------------------------------------------------------------------

    def test_credentials_are_required(self):
        for headers in ((), (basic("admin", ""),), (basic("admin", "wrong"),),
                        (basic("root", ADMIN_PASSWORD),), ("Authorization: Basic !!!",)):
            with self.subTest(headers=headers):
                response = self.fetch(headers=headers)
                self.assertEqual(401, response.status)
                self.assertNotIn(b"Tarvex Administration", response.body)
        self.assertEqual(401, self.fetch("/admin/$save.gif", headers=()).status)

    def test_forged_and_replayed_keys_apply_nothing(self):
        before = self.config_files()
        key = self.open_preferences()
        for forged in ("00000000", "ZZZZZZZZ", key[:7], key + "0", key.lower(), "x" * 5000):
            with self.subTest(forged=forged[:20]):
                _, heading = self.submit(forged, "jsaction=~A40.0&" + PREFERENCES.replace("rate=10", "rate=99"))
                self.assertEqual("Tarvex Administration", heading)  # a new session
        self.assertEqual(before, self.config_files())
        # The page before the current one: shown again as it is, nothing done.
        key = self.open_preferences()
        current, heading = self.submit(key, "jsaction=~A8.0")  # Default: the same page
        self.assertEqual("Console Preferences", heading)
        again, heading = self.submit(key, "jsaction=~A40.0&" + PREFERENCES.replace("rate=10", "rate=77"))
        self.assertEqual("Console Preferences", heading)
        self.assertEqual(before, self.config_files())
        # The stale key now is the current one's predecessor; the page it
        # gave back works.
        _, heading = self.submit(again, "jsaction=~A1.0")  # Back
        self.assertEqual("Server Console Panel", heading)

    def test_a_second_browser_ends_the_first_session(self):
        first = self.open_preferences()
        second, heading = self.page(self.fetch())
        self.assertEqual("Tarvex Administration", heading)
        before = self.config_files()
        key, heading = self.submit(first, "jsaction=~A40.0&" + PREFERENCES.replace("rate=10", "rate=55"))
        self.assertEqual("Tarvex Administration", heading)
        self.assertEqual(before, self.config_files())
        # And the second browser's page went with it.
        _, heading = self.submit(second, "jsaction=~A6.0")
        self.assertEqual("Tarvex Administration", heading)

    def test_hostile_values_are_escaped_and_refused_without_saving(self):
        before = self.config_files()
        cases = [
            ("rate=<script>alert(1)</script>", b"&lt;script&gt;alert(1)&lt;/script&gt;"),
            ('rate="><b onmouseover=x>', b"&quot;&gt;&lt;b onmouseover=x&gt;"),
            ("rate=" + "9" * 10000, b"Invalid number"),
            ("filename=%FF%FE%00%3Cscript%3E", b"You cannot use this filename"),
            ("filename=a%0D%0A%5Bsecurity%5D", b"You cannot use this filename"),
            ("rate=12345", b"Invalid number (12345): Too many digits for number"),
            ("filename=..%2Fetc%2Fpasswd", b"You cannot use this filename"),
            ("filename=%3Cscript%3Ealert%281%29%3C%2Fscript%3E", b"You cannot use this filename"),
        ]
        for values, shown in cases:
            with self.subTest(values=values[:40]):
                key = self.open_preferences()
                body = "jsaction=~A40.0&" + PREFERENCES
                for pair in values.split("&"):
                    name = pair.split("=")[0]
                    body = re.sub(r"(^|&)%s=[^&]*" % name, r"\1" + pair.replace("\\", "\\\\"), body)
                response = self.fetch("/admin?" + key, body)
                _, heading = self.page(response)
                self.assertEqual("Console Preferences", heading)
                self.assertIn(shown, response.body)
                self.assertNotIn(b"<script>", response.body)
                self.assertNotIn(b"<b onmouseover", response.body)
                self.assertEqual(before, self.config_files())
        self.assert_still_serving()

    def test_odd_choices_show_a_page(self):
        before = self.config_files()
        for body in ("", "jsaction=", "jsaction=~A999.0", "jsaction=~A-1.0", "jsaction=~A40",
                     "jsaction=~C99.0", "jsaction=~C0.99", "jsaction=~L" + "x" * 300,
                     "jsaction=%7E", "~A46.0=1", "&~A23.5x=1&~A38.-1=1", "&~C4294967296.0=1",
                     "startup=9&rate=10&jsaction=~A40.0", "=&&&==&", "%ZZ=%ZZ", "a" * 20000):
            with self.subTest(body=body[:40]):
                key = self.open_preferences()
                response = self.fetch("/admin?" + key, body)
                self.assertEqual(200, response.status)
                self.assertIsNotNone(KEY.search(response.body))
        key = self.open_preferences()
        self.assertEqual("Console Preferences", self.page(self.fetch("/admin?" + key + "&~A999.0=1"))[1])
        self.assertEqual(before["tarvex.cfg"], self.config_files()["tarvex.cfg"])
        self.assertEqual(before["tarvex.aut"], self.config_files()["tarvex.aut"])
        self.assert_still_serving()

    def test_images_answer_exact_names_only(self):
        cases = [
            ("/admin/$save.gif", 200, 305 - 73), ("/admin/lsave.gif", 200, 305 - 73),
            ("/admin/logo96c.gif", 200, 4763), ("/admin/nothing.gif", 404, None),
            ("/admin/..%2fsave.gif", None, None), ("/admin/%2e%2e/tarvex.cfg", None, None),
            ("/admin/../tarvex.cfg", None, None), ("/admin/$../../tarvex.cfg", None, None),
            ("/admin/%2fetc%2fpasswd", None, None), ("/admin/save.gif%00.png", None, None),
        ]
        for path, status, size in cases:
            with self.subTest(path=path):
                response = self.fetch(path)
                if status is not None:
                    self.assertEqual(status, response.status, response)
                else:
                    self.assertIn(response.status, (400, 403, 404), response)
                self.assertNotIn(b"[server]", response.body.lower())
                if size is not None:
                    self.assertEqual("image/gif", response.header("content-type"))
                    self.assertEqual(size, len(response.body))
                    self.assertTrue(response.body.startswith(b"GIF89a"))
        conditional = self.fetch("/admin/logo96c.gif",
                                 headers=(ADMIN, "If-Modified-Since: Tue, 15 Dec 1998 15:37:38 GMT"))
        self.assertEqual(304, conditional.status)
        self.assert_still_serving()


@skip_without_server
class AdministrationSwitchedOff(unittest.TestCase):
    def test_a_host_with_admin_zero_answers_forbidden(self):
        server = TvServer(basehost="[security]\n    admin = 0\n").start()
        try:
            self.assertEqual(403, server.get("/admin", [ADMIN]).status)
            self.assertEqual(403, server.get("/admin/$save.gif", [ADMIN]).status)
            server.assert_serving(self)
        finally:
            server.stop()

    def test_switched_off_in_the_main_configuration_answers_forbidden(self):
        server = TvServer(settings="[security]\n    admin = 0\n").start()
        try:
            for path in ("/admin", "/admin/", "/admin/$save.gif", "/admin?1234ABCD"):
                self.assertEqual(403, server.get(path, [ADMIN]).status, path)
            self.assertEqual(404, server.get("/administrator.htm").status)
            server.assert_serving(self)
        finally:
            server.stop()


CHOICE = re.compile(rb"~([AC])(\d+)\.(\d+)")
INPUT = re.compile(rb'<INPUT TYPE=(TEXT|CHECKBOX|PASSWORD)[^>]*NAME="([^"]+)"', re.I)
ODD_VALUES = ["", "0080", "x" * 300, "a\r\n[security]\r\nadmin=0", "$(HOME)", "'\"", "[x", "=",
              "../../outside", "99999999", "<b>"]


@skip_without_server
class RandomWalkThroughEveryPage(unittest.TestCase):
    """A seeded walk that takes any choice a page offers (and some it does
    not) with odd values in its fields: every answer is a page, the server
    keeps serving, and nothing outside the working directory is touched."""

    def test_random_walk(self):
        import random
        server = TvServer().start()
        try:
            parent = os.path.dirname(server.work)
            outside = sorted(os.listdir(parent))
            rng = random.Random(20261220)
            seen = set()
            response = server.request("/admin", headers=[ADMIN])
            for step in range(1500):
                self.assertEqual(200, response.status, step)
                self.assertIn(b"<H2>", response.body)
                seen.add(re.search(rb"<H2>\s*(.*?)\s*</H2>", response.body, re.S).group(1))
                key = KEY.search(response.body).group(1).decode()
                # Never exit, halt or restart; the console and back only now
                # and then, so that the walk goes deep.
                rare = (1, 6) if rng.random() < 0.8 else ()
                choices = sorted(c for c in set(CHOICE.findall(response.body))
                                 if not (c[0] == b"A" and int(c[1]) in (19, 23, 38) + rare))
                kind, first, second = rng.choice(choices) if choices and rng.random() < 0.9 else (
                    rng.choice([b"A", b"C"]), str(rng.randrange(60)).encode(), b"0")
                if kind == b"A" and int(first) in (19, 23, 38):
                    first = b"35"  # an odd choice, but not one that ends the walk
                fields = ["jsaction=~%s%s.%s" % (kind.decode(), first.decode(), second.decode())]
                for _, name in INPUT.findall(response.body):
                    if rng.random() < 0.3:
                        fields.append("%s=%s" % (name.decode(), urllib.parse.quote(rng.choice(ODD_VALUES))))
                body = "&".join(fields).encode()
                response = server.request("/admin?" + key, method="POST", headers=[
                    ADMIN, "Content-Type: application/x-www-form-urlencoded",
                    "Content-Length: %d" % len(body)], body=body)
            self.assertGreater(len(seen), 10, seen)  # the walk reaches most pages
            self.assertEqual(outside, sorted(os.listdir(parent)))
            # Every file the pages wrote still has lines the loader reads whole.
            for name in os.listdir(server.work):
                if name.endswith((".cfg", ".aut")):
                    with open(os.path.join(server.work, name), "rb") as f:
                        for line in f.read().split(b"\n"):
                            self.assertLessEqual(len(line), 256, name)
            server.assert_serving(self)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
