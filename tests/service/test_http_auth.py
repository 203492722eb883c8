"""Protected areas with Basic authentication, the superuser password, the
shipped /admin area, and address masks of hosts and areas."""

import base64
import unittest

from tvserver import ADMIN_PASSWORD, ServerTestCase, TvServer, skip_without_server

PASSWORD = "s3cret-Word"
SUPERUSER = "super-pass-1"

# Areas appended to the shipped password file.  Passwords come from the
# environment, as the shipped /admin area's does.
AREAS = """
[/private]
    realm  = Private area
    tester = $(TVTEST_PASSWORD)
    nobody = -
    empty  = $(TVTEST_UNSET_PASSWORD)
[open]
    all = *
[/masked]
    webmask = 10.*
    tester  = $(TVTEST_PASSWORD)
"""


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class ProtectedAreas(ServerTestCase):
    SETTINGS = """
[security]
    superuser = $(TVTEST_SUPERUSER)
[virtual-hosts]
    closed.test  = closed.cfg
    local.test   = local.cfg
    negated.test = negated.cfg
    fromfile.test = fromfile.cfg
"""
    PASSWORDS = AREAS
    ENV = {"TVTEST_PASSWORD": PASSWORD, "TVTEST_SUPERUSER": SUPERUSER}
    FILES = {
        "webpages/private/page.htm": "<P>private page</P>\n",
        "webpages/privateer.htm": "<P>not in the area</P>\n",
        "webpages/open/index.htm": "<P>open to all</P>\n",
        "webpages/masked/index.htm": "<P>masked</P>\n",
        "webpages/admin/index.htm": "<P>administration</P>\n",
        "closed.cfg": "[security]\n    webmask = 10.*\n",
        "local.cfg": "[security]\n    webmask = local\n",
        "negated.cfg": "[security]\n    webmask = !127.0.0.1, *\n",
        "fromfile.cfg": "[security]\n    webmask = @mask.txt\n",
        "mask.txt": "10.1.*, 127.0.*\n",
    }

    def assert_challenge(self, response, realm):
        self.assertEqual("HTTP/1.0 401 Unauthorized", response.status_line)
        self.assertEqual('Basic realm="%s"' % realm, response.header("www-authenticate"))
        self.assertIn(b"401 - Unauthorized", response.body)

    def test_area_asks_for_credentials_with_its_realm(self):
        for url in ("/private/page.htm", "/private/"):
            with self.subTest(url=url):
                self.assert_challenge(self.server.get(url), "Private area")

    def test_right_credentials_are_admitted(self):
        result = self.server.curl("--user", "tester:" + PASSWORD, "--include", path="/private/page.htm")
        self.assertEqual(0, result.returncode, result.stderr)
        # curl speaks HTTP/1.1 and is answered so.
        self.assertTrue(result.stdout.startswith(b"HTTP/1.1 200 Ok\r\n"), result.stdout[:200])
        self.assertTrue(result.stdout.endswith(b"<P>private page</P>\n"))
        # The user name is compared in lower case.
        self.assertEqual(200, self.server.get("/private/page.htm", [basic("Tester", PASSWORD)]).status)

    def test_wrong_credentials_are_refused(self):
        cases = [
            ("tester", "wrong"),
            ("tester", PASSWORD.upper()),  # passwords are case-sensitive
            ("stranger", PASSWORD),
            ("nobody", "-"),  # "-" marks a user who may not log in
            ("empty", ""),  # an empty stored password never matches
            ("realm", "Private area"),  # option keys are never users
        ]
        for user, password in cases:
            with self.subTest(user=user, password=password):
                self.assert_challenge(self.server.get("/private/page.htm", [basic(user, password)]), "Private area")

    def test_area_covers_only_its_own_path(self):
        self.assertEqual(200, self.server.get("/privateer.htm").status)
        # A section named without "/" protects the same URLs; all=* admits
        # everyone.
        self.assertEqual(200, self.server.get("/open/").status)

    def test_superuser_password_opens_every_area(self):
        for user in ("anyone", "tester"):
            with self.subTest(user=user):
                self.assertEqual(200, self.server.get("/private/page.htm", [basic(user, SUPERUSER)]).status)

    def test_client_outside_the_area_mask_is_refused_even_with_credentials(self):
        response = self.server.get("/masked/", [basic("tester", PASSWORD)])
        self.assertEqual(401, response.status)

    def test_shipped_admin_area_opens_with_the_configured_password_only(self):
        self.assert_challenge(self.server.get("/admin/"), "Tarvex/Pro administration")
        self.assert_challenge(self.server.get("/admin/", [basic("admin", "")]), "Tarvex/Pro administration")
        self.assert_challenge(self.server.get("/admin/", [basic("admin", "admin")]), "Tarvex/Pro administration")
        self.assertNotEqual(401, self.server.get("/admin/", [basic("admin", ADMIN_PASSWORD)]).status)

    def test_host_address_mask(self):
        cases = [
            ("closed.test", 403),
            ("negated.test", 403),
            ("local.test", 200),  # "local": the server's own address
            ("fromfile.test", 200),  # mask read from a file
        ]
        for host, status in cases:
            with self.subTest(host=host):
                response = self.server.get("/", ["Host: " + host])
                self.assertEqual(status, response.status, response)
                if status == 403:
                    self.assertIn(b"403 - Forbidden", response.body)


@skip_without_server
class AdminWithoutPassword(unittest.TestCase):
    def test_unset_admin_password_lets_nobody_in(self):
        server = TvServer(env={"TARVEX_ADMIN_PASSWORD": ""}, files={"webpages/admin/index.htm": "admin\n"})
        try:
            server.start()
            for password in ("", "admin", ADMIN_PASSWORD):
                with self.subTest(password=password):
                    self.assertEqual(401, server.get("/admin/", [basic("admin", password)]).status)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
