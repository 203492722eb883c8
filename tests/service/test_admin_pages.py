"""The configuration pages of the browser administration in headless Chromium,
each walk followed by a look at the files on disk and at the restarted
server: the server page (default page names, keep-alive maximum), the
virtual-host wizard with an alias and a protected area with a user, a MIME
type and a filter, the access-log cycle, an FTP user with rights on
incoming/ who then logs in and uploads, value-list paging over 60 aliases,
back and undo in the middle of an edit, and values the files cannot carry.
Screenshots of every kind of page are kept under admin-screenshots/."""

import base64
import ftplib
import io
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from tvserver import ADMIN_PASSWORD, LOOPBACK, TvServer, skip_without_server, wait_until
from test_admin_browser import ARTEFACTS, start_browser

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

COMMENTED_DEFAULTS_LINE = "; a comment written by hand, kept by every save"


class AdminPages:
    SETTINGS = ""
    FILES = {}

    def setUp(self):
        self.server = TvServer(settings="\n%s\n%s" % (COMMENTED_DEFAULTS_LINE, self.SETTINGS),
                               files=self.FILES).start()
        self.addCleanup(self.server.cleanup)
        self.profile = tempfile.mkdtemp(prefix="tvadmin-chromium-")
        self.addCleanup(shutil.rmtree, self.profile, True)
        self.browser = start_browser(self.profile)
        self.addCleanup(self.browser.quit)
        self.browser.set_page_load_timeout(30)
        os.makedirs(ARTEFACTS, exist_ok=True)
        self.step(lambda: self.browser.get(self.admin_url()), "Tarvex Administration")

    # ---- helpers --------------------------------------------------------------------------

    def admin_url(self, path="/admin"):
        return "http://admin:%s@%s:%d%s" % (ADMIN_PASSWORD, LOOPBACK, self.server.port, path)

    def quietly(self, read):
        try:
            return read()
        except Exception:
            return None

    def heading(self):
        return self.quietly(lambda: self.browser.find_element(By.TAG_NAME, "h2").text)

    def page_key(self):
        return self.quietly(lambda: self.browser.find_element(By.NAME, "admin").get_attribute("action"))

    def step(self, action, heading):
        """Runs action() and waits for the next page (a new key) with the heading."""
        old = self.page_key()
        action()
        wait_until(lambda: self.page_key() not in (None, old) and self.heading() == heading, 20, 0.1,
                   "the page %r (shown: %r, %r)" % (heading, self.heading(), self.quietly(self.message)))

    def tool(self, name):
        return lambda: self.browser.find_element(By.CSS_SELECTOR, 'a[title="%s"]' % name).click()

    def link(self, text):
        return lambda: self.browser.find_element(By.LINK_TEXT, text).click()

    def button(self, label):
        return lambda: self.browser.find_element(
            By.CSS_SELECTOR, 'input[type=submit][value="%s"]' % label).click()

    def type(self, name, text, occurrence=None):
        field = name if occurrence is None else ("%s_%d" % (name, occurrence) if occurrence else name)
        element = self.browser.find_element(By.NAME, field)
        element.clear()
        element.send_keys(text)

    def value(self, name):
        return self.browser.find_element(By.NAME, name).get_attribute("value")

    def message(self):
        return self.browser.find_element(By.CLASS_NAME, "message").text.strip()

    def body_text(self):
        return self.browser.find_element(By.TAG_NAME, "body").text

    def screenshot(self, name):
        path = os.path.join(ARTEFACTS, name)
        self.browser.save_screenshot(path)
        self.assertGreater(os.path.getsize(path), 1000)

    def setting(self, text, section, key):
        """The value of key in section of a configuration file's text, or None."""
        current = None
        for line in text.splitlines():
            line = line.strip()
            if line.startswith("["):
                current = line[1:].split("]")[0].lower()
            elif current == section and "=" in line and not line.startswith((";", "#")):
                name, value = line.split("=", 1)
                if name.strip().lower() == key:
                    return value.split(";")[0].strip().strip('"')
        return None

    def restart(self):
        self.step(self.tool("Restart"), self.heading())
        self.assertEqual("Server is restarting...", self.message())
        wait_until(lambda: self.quietly(lambda: self.server.get("/").status) == 200, 30, 0.2,
                   "the server to serve after the restart")

    def fetch(self, path, host=None, auth=None):
        headers = ["Host: %s" % host] if host else []
        if auth:
            headers.append("Authorization: Basic " + base64.b64encode(
                ("%s:%s" % auth).encode()).decode())
        return self.server.get(path, headers=headers)


@skip_without_server
class ServerPage(AdminPages, unittest.TestCase):
    FILES = {"webpages/start.html": "<P>the new start page</P>\n"}

    def test_default_pages_and_keep_alive_max(self):
        self.step(self.link("Configuration"), "defaults - Server Properties")
        self.assertIn("Advanced options", self.body_text())  # the main profile sees them
        self.screenshot("server-properties.png")
        self.type("default1", "start.html")
        self.type("keep_alive_max", "0003")
        self.step(self.tool("Save"), "Tarvex Administration")
        stored = self.server.read("defaults.cfg")
        self.assertEqual("start.html", self.setting(stored, "server", "default1"))
        self.assertEqual("3", self.setting(stored, "server", "keep-alive-max"))
        self.assertIn(COMMENTED_DEFAULTS_LINE, stored)
        # Only what differs from the defaults: the page's other keys are not written.
        self.assertIsNone(self.setting(stored, "server", "timeout"))
        self.assertIsNone(self.setting(stored, "server", "default2"))

        self.restart()
        self.assertIn(b"the new start page", self.server.get("/").body)
        # Three requests on one connection, then the server closes it.
        self.assertEqual(3, self.answers_on_one_connection(b"GET /start.html HTTP/1.0\r\n"
                                                           b"Connection: Keep-Alive\r\n\r\n", 5))

    def answers_on_one_connection(self, request, tries):
        """How many of `tries` requests sent one after the other on one
        connection get their whole answer before the server closes it."""
        answered = 0
        with socket.create_connection((LOOPBACK, self.server.port), timeout=10) as sock:
            for _ in range(tries):
                try:
                    sock.sendall(request)
                    data = b""
                    while b"\r\n\r\n" not in data:
                        chunk = sock.recv(65536)
                        if not chunk:
                            return answered
                        data += chunk
                    head, body = data.split(b"\r\n\r\n", 1)
                    length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
                    while len(body) < length:
                        chunk = sock.recv(65536)
                        if not chunk:
                            return answered
                        body += chunk
                    answered += 1
                except (ConnectionResetError, BrokenPipeError):
                    return answered
        return answered

    def test_back_and_undo_save_nothing(self):
        before = self.server.read("defaults.cfg")
        self.step(self.link("Configuration"), "defaults - Server Properties")
        first_showing = self.page_key()
        self.type("default1", "changed.html")
        self.step(self.tool("Undo"), "defaults - Server Properties")
        self.assertEqual("index.htm", self.value("default1"))
        self.type("default1", "changed-again.html")
        # Back in the browser, then Save on the page before: the older page's
        # key shows the current page again and applies nothing.
        self.step(lambda: self.browser.execute_script(
            "var f = document.createElement('form'); f.method = 'POST'; f.action = arguments[0];"
            "for (var [n, v] of [['jsaction', '~A40.0'], ['default1', 'from-the-old-page']]) {"
            "var i = document.createElement('input'); i.name = n; i.value = v; f.appendChild(i); }"
            "document.body.appendChild(f); f.submit();", first_showing),
            "defaults - Server Properties")
        self.assertEqual("index.htm", self.value("default1"))
        self.step(self.tool("Back"), "Tarvex Administration")
        self.assertEqual(before, self.server.read("defaults.cfg"))

    def test_values_the_file_cannot_carry_are_refused(self):
        before = self.server.read("defaults.cfg")
        self.step(self.link("Configuration"), "defaults - Server Properties")
        for value, message in [("a$(HOME)", "Value holds $("),
                               ("'both\" ; kinds'", "Value holds quotes that cannot be written")]:
            self.type("default1", value)
            self.step(self.tool("Save"), "defaults - Server Properties")
            self.assertEqual(message, self.message())
        self.type("default1", "index.htm")
        self.type("keep_alive_max", "0")
        self.step(self.tool("Save"), "defaults - Server Properties")
        self.assertEqual("Number out of range (1 to 9999)", self.message())
        self.screenshot("server-refused.png")
        self.assertEqual(before, self.server.read("defaults.cfg"))


@skip_without_server
class WizardAndProtectedArea(AdminPages, unittest.TestCase):
    FILES = {"extradir/x.htm": "<P>extra file</P>\n"}

    def test_wizard_alias_and_protected_area(self):
        self.step(self.link("VHost Wizard"), "Virtual Host Wizard")
        # The wizard's name rules.
        for name, message in [("", "Enter a name for the profile"),
                              ("defaults", "You cannot use this filename"),
                              ("tarvex", "You cannot use this filename"),
                              ("../x", "Enter a name for the profile"),
                              ("a/b", "You cannot use this filename")]:
            self.type("profile", name)
            self.step(self.button("Create"), "Virtual Host Wizard")
            self.assertEqual(message, self.message(), name)
        self.type("profile", "shop.example")
        self.step(self.button("Create"), "Virtual Host Wizard")
        self.assertEqual("Choose an address or supply a name", self.message())
        self.type("hostname", "shop.test")
        self.type("webpages", "shopsite")
        self.screenshot("wizard.png")
        self.step(self.button("Create"), "Tarvex Administration")
        self.assertFalse(os.path.exists(self.server.path("../x.cfg")))
        self.assertEqual("shop.cfg", self.setting(self.server.read("defaults.cfg"), "virtual-hosts",
                                                  "shop.test"))
        shop = self.server.read("shop.cfg")
        self.assertEqual("shopsite", self.setting(shop, "server", "webpages"))
        self.assertEqual("shop.aut", self.setting(shop, "security", "filename"))
        self.assertTrue(self.server.read("shop.aut").startswith("#   Created by Virtual Host wizard"))
        self.assertTrue(os.path.isdir(self.server.path("shopsite")))
        self.server.write("shopsite/index.htm", "<P>shop home</P>\n")
        self.server.write("shopsite/private/secret.htm", "<P>shop secret</P>\n")
        aut_before = self.server.read("shop.aut")

        # A second run of the wizard for the name: refused, and the .aut stays.
        self.step(self.link("VHost Wizard"), "Virtual Host Wizard")
        self.type("profile", "shop")
        self.type("hostname", "shop.test")
        self.step(self.button("Create"), "Virtual Host Wizard")
        self.assertEqual("Profile already exists", self.message())
        self.step(self.tool("Back"), "Tarvex Administration")
        self.assertEqual(aut_before, self.server.read("shop.aut"))

        # The profile list: every profile but tarvex.cfg.
        self.step(self.link("Virtual hosts"), "Virtual Hosts Configuration")
        names = [e.text for e in self.browser.find_elements(By.CSS_SELECTOR, "table.panel a")]
        self.assertIn("shop", names)
        self.assertIn("defaults", names)
        self.assertNotIn("tarvex", names)
        self.screenshot("profile-list.png")
        self.step(self.link("shop"), "shop - Server Properties")
        self.assertNotIn("Advanced options", self.body_text())
        self.step(self.link("Aliases"), "shop - Aliases")
        self.type("name", "/extra")
        self.type("value", "extradir")
        self.screenshot("value-list.png")
        self.step(self.tool("Save"), "Virtual Hosts Configuration")
        self.assertEqual("extradir", self.setting(self.server.read("shop.cfg"), "alias", "/extra"))

        # Security: the protected area /private with the user alice.
        self.step(self.link("shop"), "shop - Server Properties")
        self.step(self.link("Security"), "shop - HTTP Security")
        self.screenshot("security.png")
        self.step(self.button("Define..."), "shop - Protected URIs")
        self.step(self.button("Define..."), "shop - Protected URIs")
        self.assertEqual("Please supply name for resource", self.message())
        self.type("new_uri", "/private")
        self.step(self.button("Define..."), "shop - Resource Authentication")
        self.type("realm", "Shop private")
        self.type("name", "alice")
        self.step(self.tool("Save"), "shop - Resource Authentication")
        self.assertEqual("Value must be supplied", self.message())
        # Marked or not, the password column never shows what is typed.
        self.assertEqual("password", self.browser.find_element(By.NAME, "value").get_attribute("type"))
        self.type("value", "wonder-land")
        self.type("name", "alice", occurrence=1)
        self.type("value", "other", occurrence=1)
        self.step(self.tool("Save"), "shop - Resource Authentication")
        self.assertEqual("Value already exists", self.message())
        self.screenshot("user-list.png")
        # The password typed before the page came back is kept for its row.
        self.assertEqual("", self.value("value"))
        self.type("name", "", occurrence=1)
        self.step(self.tool("Save"), "shop - Protected URIs")
        self.screenshot("protected-uris.png")
        self.step(self.tool("Save"), "shop - HTTP Security")
        self.step(self.tool("Save"), "Virtual Hosts Configuration")
        aut = self.server.read("shop.aut")
        self.assertNotIn("wonder-land", aut)
        self.assertRegex(aut, r"(?m)^\s*Alice=\$y\$")
        self.assertIn("[/Admin]", aut)
        for name in os.listdir(self.server.work):
            self.assertNotRegex(name, r"\.[A-Za-z0-9]{6}$")  # no temporary file left
        log = self.server.read("logs/console.log") + self.server.output()
        self.assertNotIn("wonder-land", log)

        self.restart()
        self.assertIn(b"shop home", self.fetch("/", "shop.test").body)
        self.assertIn(b"extra file", self.fetch("/extra/x.htm", "shop.test").body)
        self.assertEqual(401, self.fetch("/private/secret.htm", "shop.test").status)
        response = self.fetch("/private/secret.htm", "shop.test", ("alice", "wonder-land"))
        self.assertEqual(200, response.status)
        self.assertIn(b"shop secret", response.body)
        wrong = self.fetch("/private/secret.htm", "shop.test", ("alice", "wrong"))
        self.assertEqual(401, wrong.status)


@skip_without_server
class MimeFilterAndLogging(AdminPages, unittest.TestCase):
    FILES = {"webpages/file.xyz": "xyz data\n", "filters/cat.sh": "#!/bin/sh\ncat\n"}

    def test_mime_filter_and_access_log_cycle(self):
        self.step(self.link("Configuration"), "defaults - Server Properties")
        self.step(self.link("MIME"), "defaults - MIME Types")
        rows = self.browser.find_elements(By.CSS_SELECTOR, 'input[name^="name"]')
        self.assertEqual(12, len(rows))
        # The first empty row takes the new type.
        empty = [e for e in rows if not e.get_attribute("value")][0]
        empty.send_keys("xyz")
        value_name = empty.get_attribute("name").replace("name", "value")
        self.browser.find_element(By.NAME, value_name).send_keys("application/x-xyz")
        self.step(self.tool("Save"), "Tarvex Administration")
        self.assertEqual("application/x-xyz",
                         self.setting(self.server.read("defaults.cfg"), "mime", "xyz"))

        self.step(self.link("Configuration"), "defaults - Server Properties")
        self.step(self.link("Filters"), "defaults - Filters")
        self.type("name", "cat")
        self.type("value", "filters/cat.sh")
        self.step(self.tool("Save"), "defaults - Server Properties")
        self.step(self.link("Logging"), "defaults - Log Files")
        self.screenshot("logging.png")
        Select(self.browser.find_element(By.NAME, "accesslog_cycle")).select_by_visible_text("Hourly")
        self.step(self.tool("Save"), "Tarvex Administration")
        stored = self.server.read("defaults.cfg")
        self.assertEqual("filters/cat.sh", self.setting(stored, "filter", "cat"))
        self.assertEqual("1", self.setting(stored, "accesslog", "cycle"))
        self.assertIsNone(self.setting(stored, "errorlog", "cycle"))
        self.assertIn(COMMENTED_DEFAULTS_LINE, stored)

        self.restart()
        response = self.server.get("/file.xyz")
        self.assertEqual("application/x-xyz", response.header("Content-Type"))


@skip_without_server
class FtpUserPages(AdminPages, unittest.TestCase):
    def test_ftp_user_with_rights_on_incoming(self):
        self.step(self.link("Configuration"), "defaults - Server Properties")
        self.step(self.link("FTP"), "defaults - FTP Configuration")
        self.screenshot("ftp.png")
        enabled = self.browser.find_element(By.NAME, "enabled")
        self.assertFalse(enabled.is_selected())  # the test fixture turns FTP off
        enabled.click()
        self.step(self.button("Define..."), "defaults - FTP User Profiles")
        self.screenshot("ftp-users.png")
        self.step(self.tool("New"), "defaults - FTP User Properties")
        self.type("user", "anonymous")
        self.step(self.tool("Save"), "defaults - FTP User Properties")
        self.assertEqual("This user already exists", self.message())
        self.type("user", "carol")
        self.type("password", "carol-secret")
        Select(self.browser.find_element(By.NAME, "chooser")).select_by_visible_text("Full access")
        self.step(self.button("Define"), "defaults - FTP User Properties")
        ticked = {r: self.browser.find_element(By.NAME, "right_" + r).is_selected()
                  for r in ("get", "put", "upload", "delete", "mkdir", "rmdir")}
        self.assertEqual({"get": True, "put": True, "upload": False, "delete": True, "mkdir": True,
                          "rmdir": True}, ticked)
        self.assertTrue(self.browser.find_element(By.NAME, "aliases").is_selected())
        Select(self.browser.find_element(By.NAME, "chooser")).select_by_visible_text("Download only")
        self.step(self.button("Define"), "defaults - FTP User Properties")
        self.screenshot("ftp-user.png")
        self.step(self.tool("Save"), "defaults - FTP User Profiles")
        self.step(self.tool("Save"), "defaults - FTP Configuration")
        users = self.server.read("ftpusers.aut")
        self.assertNotIn("carol-secret", users)
        self.assertEqual("G", self.setting(users, "carol", "access"))
        self.assertTrue(self.setting(users, "carol", "password").startswith("$y$"))

        # Rights on incoming/: put for carol.
        dirs = self.browser.find_elements(By.CSS_SELECTOR, 'input[type=submit][value="Define..."]')
        self.step(lambda: dirs[1].click(), "defaults - FTP Directory-level Permissions")
        self.type("new_directory", "incoming")
        self.step(self.button("Define..."), "defaults - User Permissions for Directory")
        self.type("name", "carol")
        self.type("value", "GP")
        self.step(self.tool("Save"), "defaults - FTP Directory-level Permissions")
        self.screenshot("ftp-dirs.png")
        self.step(self.tool("Save"), "defaults - FTP Configuration")
        self.step(self.tool("Save"), "Tarvex Administration")
        self.assertEqual("GP", self.setting(self.server.read("ftpdirs.aut"), "incoming", "carol"))
        # Equal to the built-in default now: the key is removed, the default applies.
        self.assertIsNone(self.setting(self.server.read("defaults.cfg"), "ftp", "enabled"))

        self.restart()
        self.server.wait_ready(port=self.server.base + 21)
        ftp = ftplib.FTP()
        ftp.connect(LOOPBACK, self.server.base + 21, timeout=10)
        ftp.login("carol", "carol-secret")
        ftp.cwd("/incoming")
        ftp.storbinary("STOR from-carol.txt", io.BytesIO(b"uploaded by carol\n"))
        with self.assertRaises(ftplib.error_perm):
            ftp.cwd("/pub")
            ftp.storbinary("STOR refused.txt", io.BytesIO(b"no\n"))
        ftp.quit()
        self.assertEqual("uploaded by carol\n", self.server.read("ftproot/incoming/from-carol.txt"))
        with self.assertRaises(ftplib.error_perm):
            bad = ftplib.FTP()
            bad.connect(LOOPBACK, self.server.base + 21, timeout=10)
            try:
                bad.login("carol", "wrong")
            finally:
                bad.close()


ALIASES = "[alias]\n" + "".join("    /a%02d = dir%02d\n" % (n, n) for n in range(60))


@skip_without_server
class ValueListPaging(AdminPages, unittest.TestCase):
    SETTINGS = ALIASES

    def shown_names(self):
        return [e.get_attribute("value")
                for e in self.browser.find_elements(By.CSS_SELECTOR, 'input[name^="name"]')]

    def has_tool(self, name):
        return bool(self.browser.find_elements(By.CSS_SELECTOR, 'a[title="%s"]' % name))

    def test_paging_over_sixty_aliases_and_the_rename_rule(self):
        before = self.server.read("defaults.cfg")
        self.step(self.link("Configuration"), "defaults - Server Properties")
        self.step(self.link("Aliases"), "defaults - Aliases")
        self.assertEqual(["/a%02d" % n for n in range(10)], self.shown_names())
        self.assertFalse(self.has_tool("First"))
        for page in range(1, 6):
            self.assertTrue(self.has_tool("Next"))
            self.step(self.tool("Next"), "defaults - Aliases")
            self.assertEqual(["/a%02d" % n for n in range(page * 10, page * 10 + 10)],
                             self.shown_names())
            self.assertTrue(self.has_tool("First"))
        self.assertFalse(self.has_tool("Next"))
        # Renaming a row to a name that exists elsewhere keeps both entries.
        self.type("name", "/a05")
        self.step(self.tool("First"), "defaults - Aliases")
        self.assertEqual("Value already exists", self.message())
        self.type("name", "/a50")
        self.step(self.tool("First"), "defaults - Aliases")
        self.assertEqual("/a00", self.shown_names()[0])
        self.step(self.tool("Back"), "Tarvex Administration")
        self.assertEqual(before, self.server.read("defaults.cfg"))


@skip_without_server
class BadInput(AdminPages, unittest.TestCase):
    def files_outside(self):
        parent = os.path.dirname(self.server.work)
        return sorted(os.listdir(parent))

    def test_names_that_break_the_file_or_climb_are_refused(self):
        before = {name: self.server.read(name) for name in ("defaults.cfg", "tarvex.aut")}
        outside = self.files_outside()
        self.step(self.link("Configuration"), "defaults - Server Properties")
        self.step(self.link("Aliases"), "defaults - Aliases")
        for name, value, message in [
                ("[x", "dir", "Name begins with a character the file reads otherwise"),
                ("#x", "dir", "Name begins with a character the file reads otherwise"),
                ("a=b", "dir", "Name holds ="),
                ("/ok", "$(HOME)", "Value holds $("),
                ("/ok", "", "Value must be supplied")]:
            self.type("name", name)
            self.type("value", value)
            self.step(self.tool("Save"), "defaults - Aliases")
            self.assertEqual(message, self.message(), name)
        self.step(self.tool("Back"), "Tarvex Administration")

        # A password file outside the working directory is never opened.
        self.step(self.link("Configuration"), "defaults - Server Properties")
        self.step(self.link("Security"), "defaults - HTTP Security")
        for name in ("../outside.aut", "/etc/passwd", "a/../../b.aut"):
            self.type("filename", name)
            self.step(self.button("Define..."), "defaults - HTTP Security")
            self.assertEqual("You cannot use this filename", self.message(), name)
        self.step(self.tool("Back"), "Tarvex Administration")
        for name, text in before.items():
            self.assertEqual(text, self.server.read(name), name)
        self.assertEqual(outside, self.files_outside())

    def test_a_save_after_another_browser_took_over_applies_nothing(self):
        before = self.server.read("defaults.cfg")
        self.step(self.link("Configuration"), "defaults - Server Properties")
        self.type("default1", "taken-over.html")
        # Another browser opens the administration: a new session.
        other = self.server.get("/admin", ["Authorization: Basic " + base64.b64encode(
            ("admin:%s" % ADMIN_PASSWORD).encode()).decode()])
        self.assertIn(b"Tarvex Administration", other.body)
        self.step(self.tool("Save"), "Tarvex Administration")
        self.assertEqual(before, self.server.read("defaults.cfg"))

    def test_a_directory_that_refuses_the_write_leaves_the_file_whole(self):
        if not shutil.which("chattr"):
            self.skipTest("chattr is not installed")
        before = self.server.read("defaults.cfg")
        self.step(self.link("Configuration"), "defaults - Server Properties")
        self.type("default1", "never-written.html")
        # An immutable directory refuses new files, also to root.
        if subprocess.run(["chattr", "+i", self.server.work], capture_output=True).returncode:
            self.skipTest("the file system has no immutable flag")
        self.addCleanup(subprocess.run, ["chattr", "-i", self.server.work])
        names = sorted(os.listdir(self.server.work))
        self.step(self.tool("Save"), "defaults - Server Properties")
        self.assertEqual("Could not write defaults.cfg: Operation not permitted", self.message())
        self.screenshot("write-refused.png")
        self.assertEqual(before, self.server.read("defaults.cfg"))
        self.assertEqual(names, sorted(os.listdir(self.server.work)))
        subprocess.run(["chattr", "-i", self.server.work], check=True)
        # The page still holds the edit: saved once the directory takes it.
        self.step(self.tool("Save"), "Tarvex Administration")
        self.assertEqual("never-written.html",
                         self.setting(self.server.read("defaults.cfg"), "server", "default1"))


@skip_without_server
class EveryPage(AdminPages, unittest.TestCase):
    def test_every_page_opens_and_returns(self):
        """Each configuration page once, with a screenshot of each kind."""
        self.step(self.link("Configuration"), "defaults - Server Properties")
        self.type("test_uri", "/cgi-bin/run")
        self.step(self.button("Test"), "defaults - Server Properties")
        self.assertEqual("cgi-bin/run", self.browser.find_element(
            By.XPATH, "//td[text()='Result of mapping:']/following-sibling::td").text)
        self.step(self.link("Errors"), "defaults - Customised Error Messages")
        self.screenshot("errors.png")
        self.step(self.tool("Back"), "defaults - Server Properties")
        self.step(self.link("WSX"), "defaults - Web-Server Extension (WSX) Agents")
        self.step(self.tool("Back"), "defaults - Server Properties")
        self.step(self.link("CGI"), "defaults - CGI Properties")
        self.screenshot("cgi.png")
        self.step(self.button("Define..."), "defaults - Specific CGI Environment")
        self.step(self.tool("Back"), "defaults - CGI Properties")
        self.step(lambda: self.browser.find_elements(
            By.CSS_SELECTOR, 'input[type=submit][value="Define..."]')[1].click(),
            "defaults - CGI Aliases")
        self.step(self.tool("Back"), "defaults - CGI Properties")
        self.step(self.link("FTP"), "defaults - FTP Configuration")
        self.step(self.button("Define FTP aliases..."), "defaults - FTP Aliases")
        self.step(self.tool("Back"), "defaults - FTP Configuration")
        self.step(self.link("Vhosts"), "defaults - Virtual Hosts")
        self.step(self.link("Security"), "defaults - HTTP Security")
        self.step(self.button("Define..."), "defaults - Protected URIs")
        self.assertIn("/admin", [e.text for e in self.browser.find_elements(By.CSS_SELECTOR,
                                                                           "table.panel a")])
        self.step(self.link("/admin"), "defaults - Resource Authentication")
        # The stored password is never carried to the page.
        self.assertNotIn(ADMIN_PASSWORD, self.browser.page_source)
        self.step(self.tool("Back"), "defaults - Protected URIs")
        self.step(self.tool("Back"), "defaults - HTTP Security")
        self.step(self.tool("Default"), "defaults - HTTP Security")
        self.step(self.tool("Back"), "Tarvex Administration")
        self.step(self.link("Server Console"), "Server Console Panel")
        self.assertRegex(self.body_text(), r"Total data transferred: \d+ Kb")
        self.step(self.button("Details..."), "Current HTTP & FTP Connections")
        self.step(self.tool("Back"), "Server Console Panel")


if __name__ == "__main__":
    unittest.main()
