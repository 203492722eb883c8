"""The browser administration in a real browser: headless Chromium (Debian's
chromium and chromium-driver, driven through Selenium) against a real tvpro.

One server and one browser for the whole walk, in order: Basic log-in and
the main menu, a tool-bar link, the console panel, a console line that
appears on the messages page after a request, a console preference changed
and stored in defaults.cfg, a stale page submitted again, Restart (the
server serves again) and Halt (the server ends with status 0).  Screenshots
of the main menu and the console panel are kept in the build directory
under admin-screenshots/ as test artefacts."""

import os
import shutil
import sys
import tempfile
import unittest
import urllib.request

from tvserver import ADMIN_PASSWORD, TVPRO, LOOPBACK, TvServer, skip_without_server, wait_until

try:
    from selenium import webdriver
except ImportError:  # a Python of its own (pyenv) next to Debian's packages
    sys.path.append("/usr/lib/python3/dist-packages")
    from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
ARTEFACTS = os.path.join(os.path.dirname(TVPRO) if TVPRO else tempfile.gettempdir(), "admin-screenshots")


def start_browser(profile):
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1100,900", "--user-data-dir=" + profile, "--no-first-run",
                     "--disable-extensions", "--disable-background-networking"):
        options.add_argument(argument)
    binary = shutil.which("chromium")
    if binary:
        options.binary_location = binary
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


@skip_without_server
class AdministrationInChromium(unittest.TestCase):
    def setUp(self):
        self.server = TvServer().start()
        self.addCleanup(self.server.cleanup)
        self.profile = tempfile.mkdtemp(prefix="tvadmin-chromium-")
        self.addCleanup(shutil.rmtree, self.profile, True)
        self.browser = start_browser(self.profile)
        self.addCleanup(self.browser.quit)
        self.browser.set_page_load_timeout(30)
        os.makedirs(ARTEFACTS, exist_ok=True)

    # ---- helpers --------------------------------------------------------------------------

    def admin_url(self, path="/admin"):
        return "http://admin:%s@%s:%d%s" % (ADMIN_PASSWORD, LOOPBACK, self.server.port, path)

    def quietly(self, read):
        """read() of the page shown, or None while a page is being replaced."""
        try:
            return read()
        except Exception:
            return None

    def heading(self):
        return self.quietly(lambda: self.browser.find_element(By.TAG_NAME, "h2").text)

    def page_key(self):
        return self.quietly(lambda: self.browser.find_element(By.NAME, "admin").get_attribute("action"))

    def step(self, action, heading):
        """Runs action() (a click) and waits for the next page: every page
        has a new key, so the old page can never pass for it."""
        old = self.page_key()
        action()
        wait_until(lambda: self.page_key() not in (None, old) and self.heading() == heading, 20, 0.1,
                   "the page %r" % heading)

    def body_text(self):
        return self.browser.find_element(By.TAG_NAME, "body").text

    def click_tool(self, name):
        """Clicks a tool-bar image by its title (Back, Console, Restart ...)."""
        self.browser.find_element(By.CSS_SELECTOR, 'a[title="%s"]' % name).click()

    def click_button(self, label):
        self.browser.find_element(By.CSS_SELECTOR, 'input[type=submit][value="%s"]' % label).click()

    def images_loaded(self):
        return self.browser.execute_script(
            "return Array.from(document.images).map(i => [i.getAttribute('src'), i.complete && "
            "i.naturalWidth > 0, i.naturalWidth]);")

    def message(self):
        return self.browser.find_element(By.CLASS_NAME, "message").text.strip()

    def screenshot(self, name):
        path = os.path.join(ARTEFACTS, name)
        self.browser.save_screenshot(path)
        self.assertGreater(os.path.getsize(path), 1000)

    # ---- the walk -------------------------------------------------------------------------

    def test_walk_through_the_administration(self):
        # Basic log-in: the credentials of the shipped /admin area.
        self.step(lambda: self.browser.get(self.admin_url()), "Tarvex Administration")
        self.assertEqual("Tarvex Administration", self.browser.title)
        for src, loaded, width in self.images_loaded():
            self.assertTrue(loaded, "image %s did not load" % src)
            if "$" in src and not src.endswith(("left.gif", "right.gif")):
                self.assertEqual(40, width, src)  # large icons by default
        self.screenshot("main-menu.png")
        self.assertIn("Admin screens accessed successfully.", self.server.read("tvadmin.adm"))

        # A tool-bar link: the console image opens the console panel.
        self.step(lambda: self.click_tool("Console"), "Server Console Panel")
        self.assertIn("HTTP service is on port: %d" % self.server.port, self.body_text())
        self.screenshot("console-panel.png")

        # The console messages: the session's own line is there; saving the
        # preferences (a request) adds one.
        self.step(lambda: self.click_button("Messages..."), "Console Messages")
        messages = self.body_text()
        self.assertIn("tvadmin: administration session started by admin from 127.0.0.1", messages)
        self.assertNotIn("tvadmin: settings written to defaults.cfg", messages)

        self.step(lambda: self.click_button("Preferences..."), "Console Preferences")
        large = self.browser.find_element(By.NAME, "large_icons")
        self.assertTrue(large.is_selected())
        large.click()
        self.browser.find_element(By.NAME, "rate").clear()
        self.browser.find_element(By.NAME, "rate").send_keys("0025")
        self.step(lambda: self.click_tool("Save"), "Console Messages")
        # The operator prints the line after the page went out: the next
        # showing of the page has it.
        self.step(lambda: self.click_tool("Refresh"), "Console Messages")
        self.assertIn("tvadmin: settings written to defaults.cfg", self.body_text())
        stored = self.server.read("defaults.cfg")
        self.assertRegex(stored, r"(?mi)^\s*large-icons\s*=\s*0\s*$")
        self.assertRegex(stored, r"(?mi)^\s*rate\s*=\s*25\s*$")
        # The preference is in force at once: the icons are the small ones now.
        widths = [w for src, ok, w in self.images_loaded() if "$back" in src]
        self.assertEqual([24], widths)

        # A stale page: the previous key shows the current page again and
        # applies nothing.
        self.step(lambda: self.click_tool("Back"), "Server Console Panel")
        stale_form = self.page_key()
        self.step(lambda: self.click_button("Preferences..."), "Console Preferences")
        before = self.server.read("defaults.cfg")
        # The panel's form (the previous key) submitted again, asking for Save.
        self.step(lambda: self.browser.execute_script(
            "var f = document.createElement('form'); f.method = 'POST'; f.action = arguments[0];"
            "var i = document.createElement('input'); i.name = 'jsaction'; i.value = '~A40.0';"
            "f.appendChild(i); document.body.appendChild(f); f.submit();", stale_form),
            "Console Preferences")
        self.assertEqual(before, self.server.read("defaults.cfg"))
        self.step(lambda: self.click_tool("Back"), "Server Console Panel")

        # Restart: the reply page says so, and the server serves again.
        self.step(lambda: self.click_tool("Restart"), "Server Console Panel")
        self.assertEqual("Server is restarting...", self.message())
        wait_until(self.serves_home_page, 30, 0.2, "the server to serve after the restart")
        self.assertTrue(self.server.running())
        self.step(lambda: self.click_tool("Console"), "Server Console Panel")

        # Halt: the reply page, then the server ends with status 0.
        self.step(lambda: self.click_tool("Halt"), "Server Console Panel")
        self.assertEqual("Server is shutting-down...", self.message())
        self.assertEqual(0, self.server.wait_exit(30))
        self.assertFalse(os.path.exists(self.server.path("memtrace.lst")))

    def serves_home_page(self):
        try:
            with urllib.request.urlopen(self.server.url("/"), timeout=2) as response:
                return response.status == 200
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
