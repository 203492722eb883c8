"""A real WSGI application that nobody here wrote (Flask, from Debian) served
through the gateway by the Python library's adapter: a generated page, a
form POST, a cookie set and sent back, the application's own 404 and a
redirect, and a body large enough to be spooled to a file."""

import http.cookiejar
import importlib.util
import os
import tempfile
import unittest
import urllib.parse
import urllib.request

from lrwp_support import lrwp_server, reply_files, wait_status, wsgi_program
from tvserver import TVPRO, wait_until

FLASK_APP = '''
from flask import Flask, make_response, redirect, request, url_for

app = Flask(__name__)

@app.route("/")
def home():
    visits = int(request.cookies.get("visits", "0")) + 1
    page = "<h1>Flask behind Tarvex/Pro</h1><p>visit %d</p><p>script %s</p>" % (visits, request.script_root)
    response = make_response(page)
    response.set_cookie("visits", str(visits))
    return response

@app.route("/form", methods=["GET", "POST"])
def form():
    if request.method == "POST":
        return "thanks %s, %d bytes of notes" % (request.form["name"], len(request.form.get("notes", "")))
    return '<form method="post"><input name="name"><textarea name="notes"></textarea></form>'

@app.route("/go")
def go():
    return redirect(url_for("form"))
'''


@unittest.skipUnless(TVPRO, "TVPRO names the tvpro binary under test")
@unittest.skipUnless(importlib.util.find_spec("flask"), "python3-flask is not installed")
class FlaskThroughTheGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = lrwp_server()
        cls.server.start()
        cls.app_dir = tempfile.TemporaryDirectory(prefix="lrwp-flask-")
        with open(os.path.join(cls.app_dir.name, "flaskdemo.py"), "w") as f:
            f.write(FLASK_APP)
        cls.program = wsgi_program(cls.server, "flaskdemo:app", "flask", cls.app_dir.name)
        cls.program.wait_serving()
        wait_status(cls.server, "/flask/", 200)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.app_dir.cleanup()
        cls.server.stop()

    def tearDown(self):
        wait_until(lambda: not reply_files(self.server), 10, 0.05, "no reply file left")

    def opener(self):
        jar = http.cookiejar.CookieJar()
        return urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar)), jar

    def test_generated_page_and_cookie(self):
        opener, jar = self.opener()
        with opener.open(self.server.url("/flask/")) as response:
            self.assertEqual(200, response.status)
            self.assertIn("text/html", response.headers["Content-Type"])
            page = response.read().decode()
        self.assertIn("Flask behind Tarvex/Pro", page)
        self.assertIn("visit 1", page)
        self.assertIn("script /flask", page)
        self.assertEqual(["1"], [c.value for c in jar if c.name == "visits"])
        with opener.open(self.server.url("/flask/")) as response:
            self.assertIn("visit 2", response.read().decode())  # the cookie came back

    def test_form_post(self):
        opener, _ = self.opener()
        with opener.open(self.server.url("/flask/form")) as response:
            self.assertIn('<form method="post">', response.read().decode())
        for notes in ("short", "n" * 50000):  # inline, and spooled to a file by the server
            with self.subTest(size=len(notes)):
                data = urllib.parse.urlencode({"name": "Ada & Co", "notes": notes}).encode()
                with opener.open(self.server.url("/flask/form"), data=data) as response:
                    self.assertEqual("thanks Ada & Co, %d bytes of notes" % len(notes), response.read().decode())

    def test_the_applications_own_statuses(self):
        opener, _ = self.opener()
        with self.assertRaises(urllib.error.HTTPError) as caught:
            opener.open(self.server.url("/flask/nothing-here"))
        self.assertEqual(404, caught.exception.code)
        with opener.open(self.server.url("/flask/go")) as response:  # the redirect is followed
            self.assertTrue(response.url.endswith("/flask/form"), response.url)


if __name__ == "__main__":
    unittest.main()
