"""The administration without JavaScript (console:javascript 0), over plain
HTTP: links carry their choice in the URL ("?KEY&~A6.0=1"), tool-bar images
are image inputs whose click arrives as "<name>.x", and the console panel
asks the browser to reload it through a META refresh with its own link."""

import base64
import re
import unittest

from tvserver import ADMIN_PASSWORD, TvServer, skip_without_server

ADMIN = "Authorization: Basic " + base64.b64encode(("admin:" + ADMIN_PASSWORD).encode()).decode()
KEY = re.compile(rb'ACTION="/admin\?([0-9A-F]{8})"')


@skip_without_server
class AdministrationWithoutJavascript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = TvServer(settings="[console]\n    javascript = 0\n    refresh = 1\n    rate = 7\n").start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def get(self, path):
        response = self.server.get(path, [ADMIN])
        self.assertEqual(200, response.status, response)
        return response

    def post(self, key, body):
        data = body.encode("latin-1")
        response = self.server.request(
            "/admin?" + key, "POST",
            headers=[ADMIN, "Content-Type: application/x-www-form-urlencoded",
                     "Content-Length: %d" % len(data)], body=data)
        self.assertEqual(200, response.status, response)
        return response

    def key_of(self, response):
        return KEY.search(response.body).group(1).decode()

    def test_links_and_image_inputs_choose_their_events(self):
        menu = self.get("/admin")
        key = self.key_of(menu)
        self.assertNotIn(b"javascript:", menu.body)
        link = ('<A HREF="/admin?%s&amp;~A6.0=1">Server Console</A>' % key).encode()
        self.assertIn(link, menu.body)
        self.assertIn(b'<INPUT TYPE=IMAGE BORDER=0 SRC="/admin/$console.gif" NAME="console"', menu.body)
        # Following the link, as a browser does (the entity decoded).
        panel = self.get("/admin?%s&~A6.0=1" % key)
        self.assertIn(b"Server Console Panel", panel.body)
        key = self.key_of(panel)
        self.assertIn(('<META HTTP-EQUIV="Refresh" CONTENT="7;URL=/admin?%s&amp;~A35.0=1">' % key).encode(),
                      panel.body)
        # The back image clicked: its co-ordinates name it.
        menu = self.post(key, "back.x=5&back.y=9")
        self.assertIn(b"<H2>Tarvex Administration</H2>", menu.body)
        # A button sent by name.
        panel = self.get("/admin?%s&~A6.0=1" % self.key_of(menu))
        messages = self.post(self.key_of(panel), "messages=Messages...")
        self.assertIn(b"<H2>Console Messages</H2>", messages.body)
        self.assertIn(b"tvadmin: administration session started by admin from 127.0.0.1", messages.body)


@skip_without_server
class StartUpPages(unittest.TestCase):
    """console:startup chooses the first page; the server page and the
    profile list are entered by a call, so their back returns to the main
    menu."""

    def test_each_start_up_page(self):
        cases = [("1", "Tarvex Administration"), ("2", "defaults - Server Properties"),
                 ("3", "Virtual Hosts Configuration"), ("4", "Server Console Panel"),
                 ("9", "Tarvex Administration")]
        for startup, heading in cases:
            with self.subTest(startup=startup):
                server = TvServer(settings="[console]\n    startup = %s\n" % startup).start()
                try:
                    response = server.get("/admin", [ADMIN])
                    self.assertEqual(200, response.status)
                    self.assertRegex(response.body, rb"<H2>\s*" + re.escape(heading).encode() + rb"\s*</H2>")
                    key = KEY.search(response.body).group(1).decode()
                    self.assertNotEqual("0000", key[:4])  # a session number of its own
                    if startup in "23":
                        back = server.get("/admin?%s&~A1.0=1" % key, [ADMIN])
                        self.assertIn(b"<H2>Tarvex Administration</H2>", back.body)
                finally:
                    server.stop()


if __name__ == "__main__":
    unittest.main()
