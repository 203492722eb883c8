"""The list of open connections ("Details..." on the console panel) and the
help page of the tool bar, in headless Chromium against a real tvpro.

An HTTP keep-alive connection and two FTP sessions (one logged in, one that
gave only its user name) are opened from their own loopback addresses, so
that each row can be told apart from the browser's own connection."""

import ftplib
import os
import shutil
import socket
import tempfile
import unittest
import urllib.request

from tvserver import ADMIN_PASSWORD, LOOPBACK, TvServer, read_response, skip_without_server, wait_until
from test_admin_browser import ARTEFACTS, start_browser

from selenium.webdriver.common.by import By

FTP_PASSWORD = "ftp-secret-for-the-list"
KEEP_ALIVE_CLIENT = "127.0.0.2"
FTP_CLIENT = "127.0.0.3"
FTP_HALF_CLIENT = "127.0.0.4"


@skip_without_server
class ConnectionList(unittest.TestCase):
    def setUp(self):
        self.server = TvServer(settings="[ftp]\n    enabled = 1\n",
                               env={"TARVEX_FTP_PASSWORD": FTP_PASSWORD}).start()
        self.addCleanup(self.server.cleanup)
        self.server.wait_ready(port=self.server.base + 21)
        self.profile = tempfile.mkdtemp(prefix="tvadmin-chromium-")
        self.addCleanup(shutil.rmtree, self.profile, True)
        self.browser = start_browser(self.profile)
        self.addCleanup(self.browser.quit)
        self.browser.set_page_load_timeout(30)

    def quietly(self, read):
        try:
            return read()
        except Exception:
            return None

    def page_key(self):
        return self.quietly(lambda: self.browser.find_element(By.NAME, "admin").get_attribute("action"))

    def heading(self):
        return self.quietly(lambda: self.browser.find_element(By.TAG_NAME, "h2").text)

    def step(self, action, heading):
        old = self.page_key()
        action()
        wait_until(lambda: self.page_key() not in (None, old) and self.heading() == heading, 20, 0.1,
                   "the page %r" % heading)

    def tool(self, name):
        return lambda: self.browser.find_element(By.CSS_SELECTOR, 'a[title="%s"]' % name).click()

    def rows(self):
        """The rows of the list as (type, address, user)."""
        cells = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                 for tr in self.browser.find_elements(By.CSS_SELECTOR, "table.panel tr")]
        return sorted(tuple(c) for c in cells if len(c) == 3)

    def keep_alive_connection(self):
        """A connection that has had one answer and stays open, from its own address."""
        sock = socket.create_connection((LOOPBACK, self.server.port), timeout=10,
                                        source_address=(KEEP_ALIVE_CLIENT, 0))
        self.addCleanup(sock.close)
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertEqual(200, read_response(sock).status)
        return sock

    def ftp_session(self, source, login):
        ftp = ftplib.FTP()
        ftp.connect(LOOPBACK, self.server.base + 21, timeout=10, source_address=(source, 0))
        self.addCleanup(ftp.close)
        if login:
            ftp.login("upload", FTP_PASSWORD)
        else:
            self.assertTrue(ftp.sendcmd("USER upload").startswith("331"))
        return ftp

    def test_connections_of_both_services_are_listed(self):
        keep_alive = self.keep_alive_connection()
        self.ftp_session(FTP_CLIENT, login=True)
        self.ftp_session(FTP_HALF_CLIENT, login=False)

        self.step(lambda: self.browser.get("http://admin:%s@%s:%d/admin" % (
            ADMIN_PASSWORD, LOOPBACK, self.server.port)), "Tarvex Administration")
        self.step(lambda: self.browser.find_element(By.LINK_TEXT, "Server Console").click(),
                  "Server Console Panel")
        self.step(lambda: self.browser.find_element(
            By.CSS_SELECTOR, 'input[type=submit][value="Details..."]').click(),
            "Current HTTP & FTP Connections")
        os.makedirs(ARTEFACTS, exist_ok=True)
        self.browser.save_screenshot(os.path.join(ARTEFACTS, "connections.png"))
        rows = self.rows()
        # The keep-alive connection waits between requests: no user.  The
        # browser's connection is serving this page as admin.  The FTP user
        # shows once logged in; a session that gave only its name has none.
        self.assertIn(("Http", KEEP_ALIVE_CLIENT, "(None)"), rows)
        self.assertIn(("Http", LOOPBACK, "admin"), rows)
        self.assertIn(("Ftp", FTP_CLIENT, "upload"), rows)
        self.assertIn(("Ftp", FTP_HALF_CLIENT, "(None)"), rows)
        self.assertEqual(3, len([r for r in rows if r[1] != LOOPBACK]), rows)
        source = self.browser.page_source
        self.assertNotIn(FTP_PASSWORD, source)
        self.assertNotIn(ADMIN_PASSWORD, source)

        # Refresh asks the agents again: a closed connection is gone.
        keep_alive.close()

        def refreshed_without_it():
            self.step(self.tool("Refresh"), "Current HTTP & FTP Connections")
            return ("Http", KEEP_ALIVE_CLIENT, "(None)") not in self.rows()

        wait_until(refreshed_without_it, 20, 0.2, "the closed connection to leave the list")
        self.assertIn(("Ftp", FTP_CLIENT, "upload"), self.rows())
        self.step(self.tool("Back"), "Server Console Panel")

        # The help image of the tool bar names a page the demo site serves.
        help_link = self.browser.find_element(By.CSS_SELECTOR, 'a[target="Help"]')
        self.assertEqual("/tarvex/index4.htm", help_link.get_attribute("pathname"))
        with urllib.request.urlopen(self.server.url("/tarvex/index4.htm"), timeout=10) as response:
            self.assertEqual(200, response.status)
            self.assertIn("text/html", response.headers["Content-Type"])
            self.assertIn(b"Current HTTP &amp; FTP Connections", response.read())


if __name__ == "__main__":
    unittest.main()
