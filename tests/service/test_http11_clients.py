"""HTTP/1.1 with the clients people use: curl fetching two URLs over one
connection, a byte range and --http1.1; Python's http.client sending
several requests on one connection without any header of its own; wget -c
resuming a cut download; ab and wrk (which sends no Connection header)
counting their connections."""

import http.client
import os
import re
import shutil
import subprocess
import socket
import tempfile
import threading
import unittest

from tvserver import LOOPBACK, ServerTestCase

CONTENT = os.urandom(300000)


class CountingProxy:
    """A TCP relay in front of the server that counts the connections its
    clients open."""

    def __init__(self, port):
        self.port = port
        self.connections = 0
        self.listener = socket.create_server((LOOPBACK, 0))
        self.address = self.listener.getsockname()
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path):
        return "http://%s:%d%s" % (LOOPBACK, self.address[1], path)

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            upstream = socket.create_connection((LOOPBACK, self.port))
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for sock, how in ((sink, socket.SHUT_WR), (source, socket.SHUT_RD)):
            try:
                sock.shutdown(how)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def have(program):
    return shutil.which(program) is not None


class Clients(ServerTestCase):
    SETTINGS = """
[server]
    keep-alive-max = 10000
"""
    FILES = {"webpages/big.bin": CONTENT}

    def curl(self, *args):
        return subprocess.run(["curl", "--silent", "--show-error", "--max-time", "20", *args],
                              capture_output=True, timeout=60)

    def test_curl_fetches_two_urls_over_one_connection(self):
        result = self.curl("--verbose", "--output", "/dev/null", "--output", "/dev/null",
                           "--write-out", "%{http_version} %{num_connects}\\n",
                           self.server.url("/"), self.server.url("/files/"))
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(b"1.1 1\n1.1 0\n", result.stdout)
        self.assertEqual(1, result.stderr.count(b"Connected to"), result.stderr)
        self.assertIn(b"Re-using existing connection", result.stderr)

    def test_curl_range_and_http11(self):
        result = self.curl("--http1.1", "-r", "1000-1999", "--include", self.server.url("/big.bin"))
        self.assertEqual(0, result.returncode, result.stderr)
        head, _, body = result.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 206 "), head)
        self.assertIn(b"\r\nContent-Range: bytes 1000-1999/%d" % len(CONTENT), head)
        self.assertEqual(CONTENT[1000:2000], body)

    def test_http_client_sends_several_requests_on_one_connection(self):
        connection = http.client.HTTPConnection(LOOPBACK, self.server.port, timeout=10)
        self.addCleanup(connection.close)
        sockets = set()
        for path in ("/", "/big.bin", "/missing.htm", "/files/", "/big.bin"):
            connection.request("GET", path)
            response = connection.getresponse()
            body = response.read()
            self.assertEqual(11, response.version)
            self.assertEqual(404 if path == "/missing.htm" else 200, response.status, path)
            if path == "/big.bin":
                self.assertEqual(CONTENT, body)
            self.assertIsNotNone(connection.sock, "the server closed after " + path)
            sockets.add(id(connection.sock))
        self.assertEqual(1, len(sockets))

    @unittest.skipUnless(have("wget"), "wget is not installed")
    def test_wget_resumes_a_cut_download(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        target = os.path.join(directory, "big.bin")
        with open(target, "wb") as f:
            f.write(CONTENT[:123456])  # what a cut download left
        result = subprocess.run(["wget", "-c", "-S", "-O", target, self.server.url("/big.bin")],
                                capture_output=True, timeout=60)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn(b"HTTP/1.1 206 Partial content", result.stderr)
        self.assertIn(b"Content-Range: bytes 123456-%d/%d" % (len(CONTENT) - 1, len(CONTENT)), result.stderr)
        with open(target, "rb") as f:
            self.assertEqual(CONTENT, f.read())

    def proxy(self):
        proxy = CountingProxy(self.server.port)
        self.addCleanup(proxy.close)
        return proxy

    @unittest.skipUnless(have("ab"), "ab (apache2-utils) is not installed")
    def test_ab_counts_keep_alive_requests(self):
        # ab speaks HTTP/1.0: persistent only when -k asks for keep-alive.
        for args, kept in ((["-k"], 200), ([], 0)):
            with self.subTest(args=args):
                proxy = self.proxy()
                result = subprocess.run(["ab", *args, "-n", "200", "-c", "4", proxy.url("/")],
                                        capture_output=True, timeout=120)
                self.assertEqual(0, result.returncode, result.stderr)
                out = result.stdout.decode()
                self.assertRegex(out, r"Complete requests:\s+200\n")
                self.assertRegex(out, r"Failed requests:\s+0\n")
                if kept:
                    self.assertRegex(out, r"Keep-Alive requests:\s+%d\n" % kept)
                if kept:
                    # The four connections of -c 4 (ab may open one more
                    # than it needs at the end).
                    self.assertLessEqual(proxy.connections, 8)
                else:
                    self.assertGreaterEqual(proxy.connections, 200)

    @unittest.skipUnless(have("wrk"), "wrk is not installed")
    def test_wrk_without_headers_keeps_its_connections(self):
        proxy = self.proxy()
        result = subprocess.run(["wrk", "-t1", "-c4", "-d1s", proxy.url("/")],
                                capture_output=True, timeout=60)
        self.assertEqual(0, result.returncode, result.stderr)
        out = result.stdout.decode()
        match = re.search(r"(\d+) requests in", out)
        self.assertIsNotNone(match, out)
        self.assertGreater(int(match.group(1)), 100, out)
        self.assertNotIn("Non-2xx", out)
        self.assertNotIn("Socket errors", out)
        # Four connections carried every request (wrk opens one more, and
        # closes it, to check the address before the run).
        self.assertLessEqual(proxy.connections, 5, out)


if __name__ == "__main__":
    unittest.main()
