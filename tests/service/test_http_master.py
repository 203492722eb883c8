"""The master thread: configuration edits picked up after server:refresh
without a restart, a restart by SIGHUP on the same port, the connection
limit, and a port that is taken, with and without a fall-back port base."""

import signal
import socket
import unittest

from tvserver import (
    LOOPBACK,
    PortReservation,
    TvServer,
    is_closed,
    parse_response,
    read_response,
    skip_without_server,
    wait_until,
)


def answer(server, path, headers=()):
    """The response to one request, or None while the server closes
    connections without answering (during a restart)."""
    lines = ["GET %s HTTP/1.0" % path, *headers]
    raw = server.exchange(("\r\n".join(lines) + "\r\n\r\n").encode())
    return parse_response(raw) if raw else None


@skip_without_server
class MasterThread(unittest.TestCase):
    def start(self, **options):
        server = TvServer(**options)
        self.addCleanup(server.cleanup)
        return server.start()

    def test_configuration_edit_is_picked_up_after_refresh(self):
        server = self.start(
            settings="\n[server]\n    refresh = 10\n[virtual-hosts]\n    shop.test = shop.cfg\n",
            files={
                "shop.cfg": "[server]\n    webpages = shop\n",
                "shop/index.htm": "old shop\n",
                "shop2/index.htm": "new shop\n",
                "manuals/a.htm": "manual\n",
            },
        )
        self.assertEqual(404, server.get("/docs/a.htm").status)
        self.assertEqual(b"old shop\n", server.get("/", ["Host: shop.test"]).body)
        pid = server.pid
        server.append("basehost.cfg", "\n[alias]\n    /docs = manuals\n")
        server.touch_later("basehost.cfg")
        server.write("shop.cfg", "[server]\n    webpages = shop2\n")
        server.touch_later("shop.cfg")
        wait_until(lambda: server.get("/docs/a.htm").status == 200, 45, 0.5, "the new alias to be served")
        wait_until(lambda: server.get("/", ["Host: shop.test"]).body == b"new shop\n", 45, 0.5, "the host's new webpages")
        self.assertEqual(pid, server.pid)
        self.assertTrue(server.running())
        server.stop()

    def test_sighup_restarts_on_the_same_port(self):
        # A long refresh period: only the restart can explain the new text.
        server = self.start(settings="\n[server]\n    refresh = 3600\n    timeout = 60\n")
        server.get("/missing.htm")
        baseline = server.settled_fds()
        idle = server.connect()
        self.addCleanup(idle.close)
        idle.sendall(b"GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
        self.assertEqual(200, read_response(idle).status)
        server.append("basehost.cfg", '\n[server]\n    text-404 = "Restarted text"\n')
        server.touch_later("basehost.cfg")
        server.signal(signal.SIGHUP)

        def restarted():
            response = answer(server, "/missing.htm")
            return response is not None and b"Restarted text" in response.body

        wait_until(restarted, 30, 0.2, "the restarted server to answer with the new configuration")
        # The connection that was open across the restart goes on, and its
        # next request is answered under the new configuration.
        self.assertFalse(is_closed(idle))
        idle.sendall(b"GET /missing.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
        response = read_response(idle)
        self.assertEqual(404, response.status)
        self.assertIn(b"Restarted text", response.body)
        idle.close()
        wait_until(lambda: "arkhttp: restart complete" in server.read("logs/tarvex.log"), 10, 0.1,
                   "the restart's lines in the server log")
        self.assertIn("arkhttp: restarting", server.read("logs/tarvex.log"))
        self.assertTrue(server.running())
        server.assert_serving(self)
        server.assert_fds_back_to(baseline)
        server.stop()

    def test_connection_limit(self):
        server = self.start(settings="\n[server]\n    limit = 2\n    timeout = 60\n")
        server.settled_fds()  # the readiness probe's connection has ended
        held = []
        for _ in range(2):
            sock = server.connect()
            self.addCleanup(sock.close)
            sock.sendall(b"GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
            self.assertEqual(200, read_response(sock).status)
            held.append(sock)
        # A third connection is closed without a response.
        self.assertEqual(b"", server.exchange(b"GET /index.htm HTTP/1.0\r\n\r\n"))
        held[0].close()
        wait_until(lambda: answer(server, "/") is not None, 20, 0.1, "a place to free up")
        self.assertEqual(200, answer(server, "/").status)
        server.stop()

    def test_taken_port_stops_the_server(self):
        server = TvServer()
        self.addCleanup(server.cleanup)
        with socket.socket() as blocker:
            blocker.bind((LOOPBACK, server.port))
            blocker.listen(1)
            server.start(wait=False)
            self.assertEqual(0, server.wait_exit())
        self.assertIn("arkhttp: could not open HTTP port %d" % server.port, server.stdout())
        server.stop()

    def test_taken_port_falls_back_to_the_next_port_base(self):
        fallback = PortReservation()
        self.addCleanup(fallback.release)
        server = TvServer(settings="\n[server]\n    portbase1 = %d\n" % fallback.base)
        self.addCleanup(server.cleanup)
        with socket.socket() as blocker:
            blocker.bind((LOOPBACK, server.port))
            blocker.listen(1)
            server.start(wait=False)
            server.port = 80 + fallback.base
            server.wait_ready()
            server.assert_serving(self)
            self.assertIn("arkhttp: ready for HTTP connections on port %d" % server.port, server.stdout())
        server.stop()


if __name__ == "__main__":
    unittest.main()
