"""The web server over IPv6: one listening socket for both families when
server:ipaddress is "*", an IPv6 literal as server:ipaddress (IPv4 clients
refused then), IPv6 addresses in logs, CGI variables and Location URLs
(in brackets), IPv4 clients of the dual-stack socket shown as plain
a.b.c.d, Host fields with bracketed literals, and host and area masks with
IPv6 addresses and prefixes.  Everything is skipped on a machine without
the IPv6 loopback address."""

import json
import socket
import subprocess
import unittest

from tvserver import ServerTestCase, TvServer, TVPRO, parse_response, read_until_closed, wait_until


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


skip_without_ipv6 = unittest.skipUnless(have_ipv6_loopback(), "this machine has no ::1")

ENV_PROGRAM = """#!/usr/bin/env python3
import json, os
print("Content-Type: application/json")
print()
print(json.dumps(dict(os.environ)))
"""


def exchange(family, port, data, timeout=15.0):
    """Sends data from a client of the family (AF_INET: 127.0.0.1, AF_INET6:
    ::1) and returns what comes back until the server closes."""
    host = "::1" if family == socket.AF_INET6 else "127.0.0.1"
    with socket.create_connection((host, port), timeout=timeout) as sock:
        sock.sendall(data)
        return read_until_closed(sock, timeout)


def request(family, port, path="/", headers=()):
    lines = ["GET %s HTTP/1.0" % path] + list(headers)
    return parse_response(exchange(family, port, ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")))


def refused(family, port):
    """True when a client of the family cannot connect to the port."""
    host = "::1" if family == socket.AF_INET6 else "127.0.0.1"
    try:
        socket.create_connection((host, port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


def curl(*args):
    return subprocess.run(
        ["curl", "--silent", "--show-error", "--max-time", "20", *args],
        capture_output=True,
        text=True,
        timeout=60,
    )


V4, V6 = socket.AF_INET, socket.AF_INET6


@skip_without_ipv6
class BothFamilies(ServerTestCase):
    """server:ipaddress "*": one socket serves IPv4 and IPv6 clients."""

    SETTINGS = """
[server]
    ipaddress = *
[accesslog]
    local = 1
[virtual-hosts]
    prefix.test  = prefix.cfg
    negated.test = negated.cfg
    mapped.test  = mapped.cfg
    local.test   = local.cfg
"""
    # Redirects name the server's address on the connection.
    BASEHOST = """
[server]
    translate = 0
"""
    PASSWORDS = """
[/v6area]
    webmask = 2001:db8::/32, ::1
    all     = *
"""
    FILES = {
        "cgi-bin/env.py": ENV_PROGRAM,
        "webpages/v6area/index.htm": "<P>for IPv6 loopback clients</P>\n",
        "prefix.cfg": "[security]\n    webmask = 2001:db8::/32, ::1/128\n",
        "negated.cfg": "[security]\n    webmask = !::1, *\n",
        "mapped.cfg": "[security]\n    webmask = ::ffff:127.0.0.0/104\n",
        "local.cfg": "[security]\n    webmask = local\n",
    }

    def test_curl_reaches_the_server_over_ipv6(self):
        port = self.server.port
        for args in (["-g"], ["-6", "-g"]):
            done = curl(*args, "-i", "http://[::1]:%d/" % port)
            self.assertEqual(0, done.returncode, done.stderr)
            self.assertTrue(done.stdout.startswith("HTTP/1."), done.stdout[:200])
            self.assertIn(" 200 ", done.stdout.splitlines()[0])
            self.assertIn("Tarvex/Pro is running", done.stdout)
        # The same socket still serves IPv4.
        self.assertEqual(200, request(V4, port).status)

    def test_redirects_name_the_address_in_its_url_form(self):
        port = self.server.port
        for family, authority in ((V6, "[::1]:%d" % port), (V4, "127.0.0.1:%d" % port)):
            response = request(family, port, "/files")
            self.assertEqual(302, response.status, response)
            self.assertEqual("http://%s/files/" % authority, response.header("location"))

    def test_log_lines_show_each_client_in_its_own_form(self):
        port = self.server.port
        self.assertEqual(404, request(V6, port, "/ipv6-probe-six").status)
        self.assertEqual(404, request(V4, port, "/ipv6-probe-four").status)
        six = self.server.wait_log_line("access.log", r'.*"GET /ipv6-probe-six ')
        four = self.server.wait_log_line("access.log", r'.*"GET /ipv6-probe-four ')
        self.assertTrue(six.startswith("::1 - - ["), six)
        self.assertTrue(four.startswith("127.0.0.1 - - ["), four)
        errors = self.server.wait_log_line("errors.log", r".*ipv6-probe-six")
        self.assertIn("::1", errors)
        self.assertNotIn("::ffff:", self.server.read("logs/access.log"))

    def test_cgi_sees_the_client_address_of_either_family(self):
        port = self.server.port
        for family, address, url in (
            (V6, "::1", "http://[::1]:%d/" % port),
            (V4, "127.0.0.1", "http://127.0.0.1:%d/" % port),
        ):
            response = request(family, port, "/cgi-bin/env.py")
            self.assertEqual(200, response.status, response)
            environment = json.loads(response.body)
            self.assertEqual(address, environment["REMOTE_ADDR"])
            self.assertEqual(address, environment["REMOTE_HOST"])
            self.assertEqual(url, environment["SERVER_URL"])

    def test_host_fields_with_ipv6_literals(self):
        port = self.server.port
        cases = (
            ("[::1]:%d" % port, 200),
            ("[::1]", 200),
            ("[2001:db8::7]:%d" % port, 200),
            ("[::1", 400),
            ("[::g]", 400),
            ("[fe80::1%25eth0]", 400),
            ("::1", 400),
        )
        for host, status in cases:
            with self.subTest(host=host):
                response = request(V6, port, "/", ["Host: " + host])
                self.assertEqual(status, response.status, response)

    def test_host_masks_by_ipv6_address_and_prefix(self):
        port = self.server.port
        cases = (
            ("prefix.test", V6, 200),
            ("prefix.test", V4, 403),
            ("negated.test", V6, 403),
            ("negated.test", V4, 200),
            # An IPv4 client of the IPv6 socket is matched as IPv4.
            ("mapped.test", V4, 200),
            ("mapped.test", V6, 403),
            ("local.test", V6, 200),
            ("local.test", V4, 200),
        )
        for host, family, status in cases:
            with self.subTest(host=host, family=family):
                response = request(family, port, "/", ["Host: " + host])
                self.assertEqual(status, response.status, response)

    def test_area_mask_by_ipv6_address(self):
        port = self.server.port
        self.assertEqual(200, request(V6, port, "/v6area/").status)
        self.assertEqual(401, request(V4, port, "/v6area/").status)


@skip_without_ipv6
class AddressBoundHost(ServerTestCase):
    """A host bound to the server's IPv4 address still gets the IPv4
    clients of the dual-stack socket; IPv6 clients get the default host."""

    SETTINGS = """
[server]
    ipaddress = *
[virtual-hosts]
    127.0.0.1 = four.cfg
"""
    FILES = {
        "four.cfg": "[server]\n    webpages = four\n",
        "four/index.htm": "<P>host of 127.0.0.1</P>\n",
    }

    def test_the_host_is_chosen_by_the_address_of_either_family(self):
        port = self.server.port
        four = request(V4, port)
        self.assertEqual(200, four.status, four)
        self.assertIn(b"host of 127.0.0.1", four.body)
        six = request(V6, port)
        self.assertEqual(200, six.status, six)
        self.assertIn(b"Tarvex/Pro is running", six.body)


@skip_without_ipv6
class IPv6LiteralOnly(unittest.TestCase):
    """server:ipaddress "::1": IPv6 clients on that address only."""

    @classmethod
    def setUpClass(cls):
        if not TVPRO:
            raise unittest.SkipTest("TVPRO names the tvpro binary under test")
        cls.server = TvServer(settings="\n[server]\n    ipaddress = ::1\n")
        try:
            cls.server.start(wait=False)
            port = cls.server.port

            def accepts():
                if cls.server.process.poll() is not None:
                    raise AssertionError("tvpro ended:\n" + cls.server.output())
                try:
                    socket.create_connection(("::1", port), timeout=1).close()
                    return True
                except OSError:
                    return False

            wait_until(accepts, 30, 0.05, "tvpro to accept on [::1]:%d" % port)
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_ipv6_served_ipv4_refused(self):
        port = self.server.port
        response = request(V6, port)
        self.assertEqual(200, response.status, response)
        self.assertTrue(refused(V4, port))
        self.assertIn("arkhttp: accepting connections on ::1", self.server.stdout())


@skip_without_ipv6
class IPv4AddressOnly(ServerTestCase):
    """server:ipaddress 127.0.0.1 (every other test's setting) takes no
    IPv6 client."""

    def test_ipv6_refused(self):
        self.assertTrue(refused(V6, self.server.port))
        self.assertEqual(200, request(V4, self.server.port).status)


if __name__ == "__main__":
    unittest.main()
