"""Restarts that lose nothing: under a load of keep-alive and fresh
connections, SIGHUP after SIGHUP cuts no request and each restart's new
configuration is served; a broken configuration keeps the old one serving
and the server log says why; SIGUSR1 reopens the logs after they were moved
away."""

import os
import signal
import socket
import threading
import time
import unittest

from tvserver import (
    LOOPBACK,
    TvServer,
    parse_response,
    read_response,
    skip_without_server,
    wait_until,
)

PAGE = b"<html>steady page</html>\n" * 40


def fetch(server, path):
    raw = server.exchange(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
    return parse_response(raw)


class Load:
    """Client threads that request the page again and again and check every
    answer: half keep their connection alive, half connect for each request."""

    def __init__(self, server, threads=8):
        self.server = server
        self.stop = threading.Event()
        self.answers = 0
        self.failures = []
        self.lock = threading.Lock()
        self.threads = [
            threading.Thread(target=self._keep_alive if n % 2 else self._fresh, daemon=True) for n in range(threads)
        ]

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for thread in self.threads:
            thread.join(30)

    def _count(self, response):
        with self.lock:
            if response.status == 200 and response.body == PAGE:
                self.answers += 1
            else:
                self.failures.append("%d %r" % (response.status, response.body[:80]))

    def _fail(self, error):
        with self.lock:
            self.failures.append(repr(error))

    def _fresh(self):
        while not self.stop.is_set():
            try:
                self._count(fetch(self.server, "/steady.htm"))
            except Exception as error:  # every failure counts, whatever it is
                self._fail(error)

    def _keep_alive(self):
        sock = None
        while not self.stop.is_set():
            try:
                if sock is None:
                    sock = socket.create_connection((LOOPBACK, self.server.port), timeout=10)
                sock.sendall(b"GET /steady.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
                response = read_response(sock)
                self._count(response)
                if (response.header("connection") or "").lower() != "keep-alive":
                    sock.close()
                    sock = None
            except Exception as error:
                self._fail(error)
                sock = None
        if sock:
            sock.close()


@skip_without_server
class Restart(unittest.TestCase):
    def start(self, settings=""):
        server = TvServer(
            settings="\n[server]\n    keep-alive-max = 20\n" + settings,
            files={"webpages/steady.htm": PAGE},
        )
        self.addCleanup(server.cleanup)
        return server.start()

    def restarts(self, server):
        return server.read("logs/tarvex.log").count("arkhttp: restart complete")

    def restart(self, server):
        before = self.restarts(server)
        server.signal(signal.SIGHUP)
        wait_until(lambda: self.restarts(server) > before, 20, 0.05, "the restart to complete")

    def test_restarts_under_load_lose_no_request_and_serve_the_new_configuration(self):
        server = self.start()
        baseline = server.settled_fds()
        with Load(server) as load:
            for round in range(8):
                server.append("basehost.cfg", '\n[server]\n    text-404 = "round %d"\n' % round)
                server.signal(signal.SIGHUP)
                wait_until(
                    lambda: b"round %d" % round in fetch(server, "/missing.htm").body,
                    20,
                    0.05,
                    "round %d's configuration to be served" % round,
                )
                time.sleep(0.3)
        self.assertEqual([], load.failures[:10])
        self.assertGreater(load.answers, 100)
        wait_until(lambda: self.restarts(server) == 8, 10, 0.1, "eight restarts in the server log")
        self.assertEqual(8, server.read("logs/tarvex.log").count("arkhttp: restarting"))
        self.assertEqual(8, server.read("logs/console.log").count("arkhttp: restart complete"))
        server.assert_fds_back_to(baseline)
        server.stop()

    def test_a_broken_configuration_keeps_the_running_one(self):
        server = self.start()
        server.append("basehost.cfg", '\n[server]\n    text-404 = "good text"\n')
        self.restart(server)
        self.assertIn(b"good text", fetch(server, "/missing.htm").body)
        server.append("basehost.cfg", '\n[server]\n    text-404 = "bad text"\nthis line means nothing\n')
        server.signal(signal.SIGHUP)
        wait_until(lambda: "restart failed" in server.read("logs/tarvex.log"), 20, 0.1, "the failure to be logged")
        log = server.read("logs/tarvex.log")
        self.assertIn("basehost.cfg line", log)
        self.assertIn("this line means nothing", log)
        self.assertIn(b"good text", fetch(server, "/missing.htm").body)
        self.assertEqual(200, fetch(server, "/steady.htm").status)
        server.stop()

    def test_sigusr1_reopens_the_logs_after_they_were_moved(self):
        server = self.start()
        self.assertEqual(200, fetch(server, "/steady.htm").status)
        access = server.path("logs/access.log")
        wait_until(lambda: "steady.htm" in server.read("logs/access.log"), 10, 0.1, "the first line")
        os.rename(access, access + ".1")
        os.rename(server.path("logs/tarvex.log"), server.path("logs/tarvex.log.1"))
        server.signal(signal.SIGUSR1)
        time.sleep(0.3)
        self.assertEqual(404, fetch(server, "/after-rotation.htm").status)
        wait_until(lambda: "after-rotation" in server.read("logs/access.log"), 10, 0.1, "a line in the new log")
        self.assertNotIn("after-rotation", server.read("logs/access.log.1"))
        self.restart(server)  # the server log goes on in a new file too
        self.assertIn("arkhttp: restarting", server.read("logs/tarvex.log"))
        server.stop()


if __name__ == "__main__":
    unittest.main()
