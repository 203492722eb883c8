"""Publishing with PUT, DELETE, MOVE and COPY: the shipped /upload/ area
(http-update = 1, password from TARVEX_UPLOAD_PASSWORD), areas that do not
allow publishing, destinations, content fields, symbolic links, and uploads
that are cut short.  After every case the files on disk are compared, and
nothing outside the web root may change."""

import base64
import os
import random
import re
import socket

from tvserver import ServerTestCase, read_response, read_until_closed, parse_response, wait_until

PASSWORD = "publish-%08x" % random.getrandbits(32)
READER_PASSWORD = "reader-%08x" % random.getrandbits(32)


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


PUBLISHER = basic("publisher", PASSWORD)

# An area whose users may read but not publish, and one for publishing in
# an alias directory outside the webpages.
AREAS = """
[/readonly]
    reader = $(TVTEST_READER_PASSWORD)
[/pub]
    http-update = 1
    publisher   = $(TARVEX_UPLOAD_PASSWORD)
"""


def request_bytes(method, path, headers=(), body=b"", keep_alive=False):
    lines = ["%s %s HTTP/1.0" % (method, path)] + list(headers)
    if keep_alive:
        lines.append("Connection: Keep-Alive")
    if body or method == "PUT":
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class Publishing(ServerTestCase):
    SETTINGS = """
[server]
    keep-alive = 1
    debug = 1
"""
    BASEHOST = """
[alias]
    /pub = published
"""
    PASSWORDS = AREAS
    ENV = {"TARVEX_UPLOAD_PASSWORD": PASSWORD, "TVTEST_READER_PASSWORD": READER_PASSWORD}
    FILES = {
        "webpages/upload/sub/inner.txt": "inner\n",
        "webpages/readonly/page.txt": "read only\n",
        "webpages/files/plain.txt": "plain\n",
        "published/readme.txt": "in the alias directory\n",
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Beside the working directory, outside every root the server has.
        cls.outside = os.path.join(os.path.dirname(cls.server.work), "outside")
        os.makedirs(cls.outside, exist_ok=True)

    def setUp(self):
        upload = self.upload_dir()
        for name in os.listdir(upload):
            path = os.path.join(upload, name)
            if name not in ("index.htm", "sub"):
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                else:
                    os.unlink(path)
        for name in os.listdir(self.outside):
            os.unlink(os.path.join(self.outside, name))
        with open(os.path.join(self.outside, "secret.txt"), "wb") as f:
            f.write(b"outside the root\n")

    def tearDown(self):
        self.server.assert_serving(self)

    # ---- helpers ---------------------------------------------------------------

    def upload_dir(self):
        return self.server.path("webpages/upload")

    def publish(self, method, path, headers=(), body=b"", auth=PUBLISHER):
        lines = [auth] if auth else []
        data = request_bytes(method, path, lines + list(headers), body)
        return parse_response(self.server.exchange(data))

    def stored(self, name):
        with open(os.path.join(self.upload_dir(), name), "rb") as f:
            return f.read()

    def store(self, name, content):
        with open(os.path.join(self.upload_dir(), name), "wb") as f:
            f.write(content)

    def tree(self):
        """Every file and link under the working directory's parent (the
        server's own output excepted) with its content or link target."""
        top = os.path.dirname(self.server.work)
        found = {}
        for directory, subdirectories, names in os.walk(top):
            relative = os.path.relpath(directory, top)
            if relative.split(os.sep)[:2] in (["work", "logs"], ["work", "debug"]):
                continue
            for name in names + [d for d in subdirectories if os.path.islink(os.path.join(directory, d))]:
                path = os.path.join(directory, name)
                key = os.path.normpath(os.path.join(relative, name))
                if key in ("stdout.txt", "stderr.txt"):
                    continue
                if os.path.islink(path):
                    found[key] = "-> " + os.readlink(path)
                else:
                    with open(path, "rb") as f:
                        found[key] = f.read()
        return found

    def assert_leftovers_gone(self):
        """No private file of an upload stays in the area, and no spooled
        body in the server's temporary directory."""
        temp = self.server.path("temp")
        wait_until(lambda: os.listdir(temp) in ([], [".keep"]), message="the spooled body removed")
        self.assertEqual([], [n for n in os.listdir(self.upload_dir()) if n.startswith(".")])

    # ---- PUT -------------------------------------------------------------------

    def test_put_new_again_empty_and_large_on_one_connection(self):
        large = bytes(random.getrandbits(8) for _ in range(100000))
        cases = [
            ("new.txt", b"ten bytes!", 201),
            ("new.txt", b"again, longer", 200),
            ("new.txt", b"", 204),
            ("empty.txt", b"", 204),
            ("large.bin", large, 201),
            ("large.bin", large[::-1], 200),
        ]
        with self.server.connect() as sock:
            for name, body, status in cases:
                with self.subTest(name=name, size=len(body)):
                    sock.sendall(request_bytes("PUT", "/upload/" + name, [PUBLISHER], body, keep_alive=True))
                    response = read_response(sock)
                    self.assertEqual(status, response.status, response)
                    self.assertEqual("0", response.header("content-length"))
                    self.assertEqual(body, self.stored(name))
            # The stored file is served as it was sent.
            sock.sendall(request_bytes("GET", "/upload/large.bin", [PUBLISHER], keep_alive=True))
            self.assertEqual(large[::-1], read_response(sock).body)
        self.assert_leftovers_gone()

    def test_content_fields(self):
        cases = [
            ("Content-Range: bytes 0-4/10", 501),
            ("Content-Encoding: gzip", 501),
            ("Content-Base: http://elsewhere/", 501),
            ("Content-Disposition: inline", 400),
            ("Content-Type: text/plain", 201),
            ("Content-Language: en", 201),
            ("Content-MD5: Q2hlY2sgSW50ZWdyaXR5IQ==", 201),
        ]
        for number, (field, status) in enumerate(cases):
            with self.subTest(field=field):
                name = "fields%d.txt" % number
                response = self.publish("PUT", "/upload/" + name, [field], b"hello")
                self.assertEqual(status, response.status, response)
                self.assertEqual(status == 201, os.path.exists(os.path.join(self.upload_dir(), name)))

    def test_put_refused_outside_an_update_area(self):
        cases = [
            ("/files/new.txt", None, 403),  # no protected area
            ("/readonly/new.txt", basic("reader", READER_PASSWORD), 403),  # area without http-update
            ("/upload/new.txt", None, 401),  # no credentials
            ("/upload/new.txt", basic("publisher", "wrong"), 401),
            ("/upload/new.txt", basic("admin", PASSWORD), 401),
            ("/map/nav.map", PUBLISHER, 400),  # an image map is no file to publish
        ]
        before = self.tree()
        for path, auth, status in cases:
            with self.subTest(path=path, auth=auth):
                self.assertEqual(status, self.publish("PUT", path, body=b"data", auth=auth).status)
        self.assertEqual(before, self.tree())

    def test_update_right_ends_with_its_request(self):
        # A connection that published in /upload/ keeps no right for the
        # next request, whether it names another area or none.
        cases = [("/files/sneaked.txt", PUBLISHER), ("/readonly/sneaked.txt", basic("reader", READER_PASSWORD))]
        for path, auth in cases:
            with self.subTest(path=path), self.server.connect() as sock:
                sock.sendall(request_bytes("PUT", "/upload/first.txt", [PUBLISHER], b"first", keep_alive=True))
                self.assertEqual(201, read_response(sock).status)
                sock.sendall(request_bytes("PUT", path, [auth], b"second", keep_alive=True))
                response = parse_response(read_until_closed(sock))
                self.assertEqual(403, response.status, response)
                self.assertFalse(os.path.exists(self.server.path("webpages" + path)))
            os.unlink(os.path.join(self.upload_dir(), "first.txt"))

    def test_put_onto_a_directory(self):
        before = self.tree()
        for path in ("/upload/sub", "/upload/sub/", "/upload/"):
            with self.subTest(path=path):
                self.assertEqual(403, self.publish("PUT", path, body=b"x").status)
        self.assertEqual(before, self.tree())

    def test_curl_publishes_as_the_readme_shows(self):
        notes = os.path.join(os.path.dirname(self.server.work), "notes.txt")
        content = b"notes\n" * 20000
        with open(notes, "wb") as f:
            f.write(content)
        user = ["--user", "publisher:" + PASSWORD, "--write-out", "%{http_code}", "--output", "/dev/null"]
        steps = [
            (["--upload-file", notes], "/upload/notes.txt", "201"),
            (["--request", "COPY", "--header", "Destination: copy.txt"], "/upload/notes.txt", "200"),
            (["--request", "MOVE", "--header", "Destination: old.txt"], "/upload/copy.txt", "200"),
            (["--request", "DELETE"], "/upload/old.txt", "200"),
        ]
        for args, path, status in steps:
            with self.subTest(args=args):
                result = self.server.curl(*user, *args, path=path)
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertEqual(status.encode(), result.stdout)
        self.assertEqual(content, self.stored("notes.txt"))
        self.assertEqual(["index.htm", "notes.txt", "sub"], sorted(os.listdir(self.upload_dir())))

    # ---- DELETE, MOVE, COPY -------------------------------------------------------

    def test_delete(self):
        self.store("gone.txt", b"soon gone")
        self.assertEqual(200, self.publish("DELETE", "/upload/gone.txt").status)
        self.assertFalse(os.path.exists(os.path.join(self.upload_dir(), "gone.txt")))
        self.assertEqual(404, self.publish("DELETE", "/upload/gone.txt").status)
        self.assertEqual(404, self.publish("DELETE", "/upload/never.txt").status)

    def test_an_alias_directory_is_the_root_of_its_urls(self):
        published = self.server.path("published")
        self.assertEqual(201, self.publish("PUT", "/pub/new.txt", body=b"aliased").status)
        with open(os.path.join(published, "new.txt"), "rb") as f:
            self.assertEqual(b"aliased", f.read())
        self.assertEqual(200, self.publish("MOVE", "/pub/new.txt", ["Destination: /pub/moved.txt"]).status)
        self.assertEqual(200, self.publish("DELETE", "/pub/moved.txt").status)
        self.assertEqual(["readme.txt"], os.listdir(published))

    def test_methods_act_on_the_named_file_only(self):
        # A reader asking for page.htm is given page.html; a publisher
        # never changes page.html through that name.
        self.store("page.html", b"the html page")
        self.assertEqual(404, self.publish("DELETE", "/upload/page.htm").status)
        self.assertEqual(404, self.publish("MOVE", "/upload/page.htm", ["Destination: moved.htm"]).status)
        self.assertEqual(201, self.publish("PUT", "/upload/page.htm", body=b"the htm page").status)
        self.assertEqual(b"the html page", self.stored("page.html"))
        self.assertEqual(b"the htm page", self.stored("page.htm"))

    def test_move_and_copy_within_the_directory(self):
        self.store("a.txt", b"content of a")
        response = self.publish("COPY", "/upload/a.txt", ["Destination: b.txt"])
        self.assertEqual(200, response.status, response)
        self.assertEqual(b"content of a", self.stored("a.txt"))
        self.assertEqual(b"content of a", self.stored("b.txt"))
        # Destinations may be rooted, and the field may be named otherwise.
        for field in ("Destination: /upload/c.txt", "New-URI: c.txt", "Content-Location: c.txt"):
            with self.subTest(field=field):
                self.assertEqual(200, self.publish("MOVE", "/upload/b.txt", [field]).status)
                self.assertFalse(os.path.exists(os.path.join(self.upload_dir(), "b.txt")))
                self.assertEqual(b"content of a", self.stored("c.txt"))
                os.rename(os.path.join(self.upload_dir(), "c.txt"), os.path.join(self.upload_dir(), "b.txt"))
        self.assertEqual(404, self.publish("MOVE", "/upload/missing.txt", ["Destination: d.txt"]).status)
        self.assertEqual(404, self.publish("COPY", "/upload/missing.txt", ["Destination: d.txt"]).status)
        self.assertEqual(403, self.publish("MOVE", "/upload/a.txt", ["Destination: a.txt"]).status)
        self.assertEqual(b"content of a", self.stored("a.txt"))
        # Inside a subdirectory the destination is completed against its URL.
        self.assertEqual(200, self.publish("COPY", "/upload/sub/inner.txt", ["Destination: copy.txt"]).status)
        self.assertEqual(b"inner\n", self.stored("sub/copy.txt"))
        os.unlink(os.path.join(self.upload_dir(), "sub/copy.txt"))

    def test_overwrite_of_an_existing_target(self):
        cases = [
            ("COPY", "Overwrite: F", 412),
            ("COPY", 'Overwrite: "f"', 412),
            ("MOVE", "Overwrite: F", 412),
            ("COPY", "Overwrite: T", 200),
            ("MOVE", "Overwrite: T", 200),
            ("COPY", None, 200),
            ("MOVE", None, 200),
        ]
        for method, field, status in cases:
            with self.subTest(method=method, field=field):
                self.store("source.txt", b"new")
                self.store("target.txt", b"old")
                headers = ["Destination: target.txt"] + ([field] if field else [])
                self.assertEqual(status, self.publish(method, "/upload/source.txt", headers).status)
                self.assertEqual(b"old" if status == 412 else b"new", self.stored("target.txt"))
                source_kept = status == 412 or method == "COPY"
                self.assertEqual(source_kept, os.path.exists(os.path.join(self.upload_dir(), "source.txt")))

    def test_destinations_outside_the_directory(self):
        self.store("a.txt", b"stays")
        destinations = [
            "/files/a.txt",  # another directory
            "sub/a.txt",
            "/upload/sub/a.txt",
            "../a.txt",
            "..",
            "%2e%2e",
            "%2e%2e/a.txt",
            "sub%2fa.txt",
            "..%5ca.txt",
            "/",
            "",
            ".",
            "/upload/",
            "http://127.0.0.1/upload/b.txt",
        ]
        before = self.tree()
        for method in ("MOVE", "COPY", "PUT"):
            for destination in destinations:
                with self.subTest(method=method, destination=destination):
                    body = b"body" if method == "PUT" else b""
                    headers = ["Destination: " + destination]
                    response = self.publish(method, "/upload/a.txt", headers, body)
                    self.assertEqual(403, response.status, response)
        self.assertEqual(before, self.tree())
        # A decoded NUL never reaches a file name.
        response = self.publish("COPY", "/upload/a.txt", ["Destination: b%00.txt"])
        self.assertEqual(400, response.status)
        self.assertEqual(before, self.tree())

    def test_operations_are_traced(self):
        self.store("t.txt", b"x")
        os.symlink("t.txt", os.path.join(self.upload_dir(), "t-link.txt"))
        for method, path, headers, body in [
            ("PUT", "/upload/t.txt", [], b"12345"),
            ("COPY", "/upload/t.txt", ["Destination: u.txt"], b""),
            ("MOVE", "/upload/u.txt", ["Destination: v.txt"], b""),
            ("DELETE", "/upload/v.txt", [], b""),
            ("DELETE", "/upload/t-link.txt", [], b""),
        ]:
            self.publish(method, path, headers, body)
        expected = [
            r"HTTP PUT file=\S*/upload/t\.txt size=5$",
            r"HTTP COPY from=\S*/upload/t\.txt to=\S*/upload/u\.txt$",
            r"HTTP MOVE from=\S*/upload/u\.txt to=\S*/upload/v\.txt$",
            r"HTTP DELETE file=\S*/upload/v\.txt$",
            r"HTTP DELETE file=\S*/upload/t-link\.txt$",
            r"  failed with error: the name is a symbolic link$",
        ]

        def traced():
            # The patterns in their order among the lines; each line's text
            # follows the time stamp "yyyy/mm/dd hh:mm:ss: ".
            waiting = list(expected)
            for line in self.server.read("debug/debug.log").splitlines():
                if waiting and re.match(waiting[0], line.split(": ", 1)[-1]):
                    waiting.pop(0)
            return not waiting

        wait_until(traced, message="the trace of every operation in order")

    # ---- Links --------------------------------------------------------------------

    def test_symbolic_links_are_refused(self):
        secret = os.path.join(self.outside, "secret.txt")
        os.symlink(secret, os.path.join(self.upload_dir(), "link.txt"))
        os.symlink(os.path.join(self.outside, "none.txt"), os.path.join(self.upload_dir(), "dangling.txt"))
        os.symlink(self.outside, os.path.join(self.upload_dir(), "outdir"))
        os.symlink("index.htm", os.path.join(self.upload_dir(), "inner-link.htm"))
        self.store("a.txt", b"stays")
        cases = [
            ("PUT", "/upload/link.txt", [], b"overwrite"),
            ("PUT", "/upload/dangling.txt", [], b"create"),
            ("PUT", "/upload/inner-link.htm", [], b"through a link inside"),
            ("PUT", "/upload/outdir/new.txt", [], b"in a linked directory"),
            ("PUT", "/upload/a.txt", ["Destination: link.txt"], b"by destination"),
            ("MOVE", "/upload/a.txt", ["Destination: link.txt"], b""),
            ("COPY", "/upload/a.txt", ["Destination: dangling.txt"], b""),
            ("MOVE", "/upload/link.txt", ["Destination: moved.txt"], b""),
            ("COPY", "/upload/link.txt", ["Destination: copied.txt"], b""),
            ("COPY", "/upload/outdir/secret.txt", ["Destination: copied.txt"], b""),
            ("DELETE", "/upload/link.txt", [], b""),
            ("DELETE", "/upload/outdir/secret.txt", [], b""),
        ]
        before = self.tree()
        for method, path, headers, body in cases:
            with self.subTest(method=method, path=path, headers=headers):
                response = self.publish(method, path, headers, body)
                self.assertEqual(403, response.status, response)
        self.assertEqual(before, self.tree())
        self.assertEqual(["secret.txt"], os.listdir(self.outside))

    # ---- Uploads cut short ----------------------------------------------------------

    def test_upload_cut_short_keeps_the_old_file(self):
        # A short body stays in memory, a long one is spooled to a file.
        for announced, sent in ((1000, 10), (200000, 50000)):
            with self.subTest(announced=announced):
                self.store("keep.txt", b"the old content")
                head = request_bytes("PUT", "/upload/keep.txt", [PUBLISHER]).replace(
                    b"Content-Length: 0", b"Content-Length: %d" % announced
                )
                with self.server.connect() as sock:
                    sock.sendall(head + b"x" * sent)
                    # The spooled body appears while the server reads it.
                    if announced > 32000:
                        temp = self.server.path("temp")
                        wait_until(lambda: len([n for n in os.listdir(temp) if n != ".keep"]) == 1)
                    sock.shutdown(socket.SHUT_RDWR)
                self.assert_leftovers_gone()
                self.assertEqual(b"the old content", self.stored("keep.txt"))
