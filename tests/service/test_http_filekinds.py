"""Files that are not regular files, and symbolic links, as a client sees
them: a FIFO, a UNIX socket, device nodes and links to devices are never
opened (the one server thread would wait or send endlessly); links that
leave the web root are refused unless security:follow-links says "all"
(or "owner" and the link has its target's owner); listings leave out what
would not be served.  After every answer the server still serves."""

import os
import socket
import stat
import unittest

from tvserver import TVPRO, TvServer, parse_response, read_until_closed

SECRET = b"outside the web root\n"
INSIDE = b"a page inside the web root\n"


def make_fixture(server):
    """Creates the special files in the server's copy: the web root holds a
    FIFO, a socket, links to devices, links in and out of the root, and a
    listing directory with one of each."""
    web = server.path("webpages")
    server.write("outside/secret.txt", SECRET)
    server.write("outside/nav.map", "default /index.htm\n")
    server.write("webpages/inside.txt", INSIDE)
    server.write("webpages/list/plain.txt", "plain\n")
    links = {
        "in-link.txt": "inside.txt",
        "out-link.txt": "../outside/secret.txt",
        "out-dir": "../outside",
        "zero": "/dev/zero",
        "null": "/dev/null",
        "out.map": "../outside/nav.map",
        "list/in-link.txt": "../inside.txt",
        "list/out-link.txt": "../../outside/secret.txt",
        "list/zero": "/dev/zero",
    }
    for name, target in links.items():
        os.symlink(target, os.path.join(web, name))
    for name in ("fifo", "list/fifo"):
        os.mkfifo(os.path.join(web, name))
    sockets = []
    for name in ("sock", "list/sock"):
        unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        unix.bind(os.path.join(web, name))
        sockets.append(unix)
    # A character device node inside the root (the same device as /dev/zero)
    # can only be made by root, and not in every container.
    try:
        os.mknod(os.path.join(web, "zero-node"), stat.S_IFCHR | 0o644, os.makedev(1, 5))
        device = True
    except OSError:
        device = False
    return sockets, device


class FileKindsBase(unittest.TestCase):
    """One server per class, with the fixture made before it starts."""

    POLICY = None  # follow-links of the server; None keeps the built-in default

    @classmethod
    def setUpClass(cls):
        if not TVPRO:
            raise unittest.SkipTest("TVPRO names the tvpro binary under test")
        settings = "" if cls.POLICY is None else "[security]\n    follow-links = %s\n" % cls.POLICY
        cls.server = TvServer(settings=settings)
        try:
            cls.sockets, cls.device = make_fixture(cls.server)
            cls.prepare(cls.server)
            cls.server.start()
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def prepare(cls, server):
        pass

    @classmethod
    def tearDownClass(cls):
        for unix in cls.sockets:
            unix.close()
        cls.server.stop()

    def check_statuses(self, cases):
        """Each (path, status, body or None) case on its own connection; the
        server must answer within the sockets' time-out and go on serving."""
        for path, status, body in cases:
            with self.subTest(path=path):
                response = self.server.get(path)
                self.assertEqual(status, response.status, response)
                if body is not None:
                    self.assertEqual(body, response.body)
                    self.assertEqual(str(len(body)), response.header("content-length"))
                self.server.assert_serving(self)

    def listed_names(self, path):
        response = self.server.get(path)
        self.assertEqual(200, response.status, response)
        # The entries: every link of the listing's PRE block after the parent's.
        page = response.body.decode("latin-1").split("</PRE>")[0]
        return {part.split("</A>")[0] for part in page.split('">')[2:]}


class DefaultFollowsLinksInside(FileKindsBase):
    def test_only_regular_files_and_links_inside_are_served(self):
        cases = [
            ("/inside.txt", 200, INSIDE),
            ("/in-link.txt", 200, INSIDE),
            ("/fifo", 404, None),
            ("/sock", 404, None),
            ("/zero", 403, None),  # the link leaves the root
            ("/null", 403, None),
            ("/out-link.txt", 403, None),
            ("/out-dir/secret.txt", 403, None),
            ("/out-dir/", 403, None),
            ("/out.map?1,1", 403, None),
        ]
        if self.device:
            cases.append(("/zero-node", 404, None))
        self.check_statuses(cases)

    def test_listing_shows_only_what_is_served(self):
        self.assertEqual({"in-link.txt", "plain.txt"}, self.listed_names("/list/"))

    def test_a_fifo_never_holds_the_server(self):
        # The FIFO's request and an ordinary one at the same time: both are
        # answered, and nobody ever opens the FIFO's other end.
        with self.server.connect() as waiting:
            waiting.sendall(b"GET /fifo HTTP/1.0\r\n\r\n")
            self.server.assert_serving(self)
            self.assertEqual(404, parse_response(read_until_closed(waiting, 10)).status)


class FollowAllLinks(FileKindsBase):
    POLICY = "all"

    def test_links_are_followed_but_only_to_regular_files(self):
        cases = [
            ("/out-link.txt", 200, SECRET),
            ("/out-dir/secret.txt", 200, SECRET),
            ("/out.map?1,1", 302, None),
            ("/zero", 404, None),  # a device, even through a link
            ("/null", 404, None),
            ("/fifo", 404, None),
        ]
        self.check_statuses(cases)

    def test_listing_shows_links_out_but_no_special_files(self):
        self.assertEqual({"in-link.txt", "out-link.txt", "plain.txt"}, self.listed_names("/list/"))


@unittest.skipUnless(os.geteuid() == 0, "giving a link another owner needs root")
class FollowLinksOfTheTargetsOwner(FileKindsBase):
    POLICY = "owner"

    @classmethod
    def prepare(cls, server):
        # A link that someone else owns, to a file of the server's user.
        os.symlink("../outside/secret.txt", server.path("webpages/foreign-link.txt"))
        os.lchown(server.path("webpages/foreign-link.txt"), 12345, 12345)

    def test_a_link_is_followed_when_it_has_its_targets_owner(self):
        cases = [
            ("/out-link.txt", 200, SECRET),
            ("/foreign-link.txt", 403, None),
            ("/in-link.txt", 200, INSIDE),
        ]
        self.check_statuses(cases)


if __name__ == "__main__":
    unittest.main()
