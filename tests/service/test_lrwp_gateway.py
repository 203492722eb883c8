"""The gateway for long-running web processes as clients and peers see it:
requests forwarded with their CGI variables and posted data (also a body
large enough to be spooled to a file), replies with and without header
lines, peers of one application sharing concurrent requests, requests that
wait for a busy peer, the failures (a peer dying mid-request: 500, the last
peer gone while requests wait: 501, no application: 404), applications by
virtual host, whole-segment prefixes, the address mask, and peers of both
shipped libraries reconnecting after the server restarts."""

import hashlib
import json
import os
import signal
import subprocess
import threading
import time
import unittest

from lrwp_support import (
    HELLO,
    RawPeer,
    get,
    hello_program,
    lrwp_server,
    parallel,
    python_peer_program,
    reply_files,
    serve_in_thread,
    wait_status,
)
from tvserver import TVPRO, wait_until

# A peer of the Python library that echoes what it was given.
ECHO_PEER = r"""
import hashlib, json, sys
import lrwppeer
peer = lrwppeer.Peer("127.0.0.1", int(sys.argv[1]), sys.argv[2])
peer.connect_until_up()
print("serving", flush=True)
while True:
    request = peer.next_request()
    if request.get("QUERY_STRING").startswith("big="):
        size = int(request.get("QUERY_STRING")[4:])
        peer.reply_begin(size + 26)
        peer.reply_write(b"Content-Type: text/plain\n\n")
        for start in range(0, size, 1 << 20):
            peer.reply_write(b"p" * min(1 << 20, size - start))
        continue
    info = {"query": request.get("QUERY_STRING"), "method": request.get("REQUEST_METHOD"),
            "path": request.get("PATH_INFO"), "length": len(request.body),
            "sha": hashlib.sha256(request.body).hexdigest(),
            "content_length": request.get("CONTENT_LENGTH")}
    peer.reply(b"Content-Type: application/json\nX-Peer: python\n\n" + json.dumps(info).encode())
"""


def echo_handler(tag):
    def handler(environ, body):
        return ("Content-Type: text/plain\n\n%s %s %d" % (tag, environ.get("PATH_INFO", ""), len(body))).encode()

    return handler


@unittest.skipUnless(TVPRO, "TVPRO names the tvpro binary under test")
class Gateway(unittest.TestCase):
    SETTINGS = """
[virtual-hosts]
    shop.test = shop.cfg
    blog.test = blog.cfg
"""
    FILES = {
        "shop.cfg": "[server]\n    webpages = shop\n",
        "blog.cfg": "[server]\n    webpages = blog\n",
        "shop/index.htm": "<P>shop home</P>\n",
        "blog/index.htm": "<P>blog home</P>\n",
    }

    @classmethod
    def setUpClass(cls):
        cls.server = lrwp_server(cls.SETTINGS, files=cls.FILES)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def tearDown(self):
        wait_until(lambda: not reply_files(self.server), 10, 0.05, "no reply file left")
        self.server.assert_serving(self)

    def test_get_with_query_through_the_cpp_example(self):
        program = hello_program(self.server, "hello")
        try:
            program.wait_serving()
            result = self.server.curl("-i", path="/hello/page?name=x&y=2")
            text = result.stdout.decode()
            self.assertIn("HTTP/1.1 200", text)
            self.assertIn("Content-Type: text/html", text)
            self.assertIn("GET /page", text)
            self.assertIn("Query: name=x&amp;y=2", text)
        finally:
            program.stop()
        wait_status(self.server, "/hello/page", 404)

    def test_posted_data_inline_and_spooled_to_a_file(self):
        program = python_peer_program(self.server, ECHO_PEER, "echo")
        try:
            program.wait_serving()
            # Also bodies that the request's text field would not carry as
            # they are: one beginning with "@" (read as a file name, it would
            # hand the peer a file of the server's) and one holding NULs.
            cases = [(size, os.urandom(size // 2).hex().encode()[:size]) for size in (0, 100, 50000)]
            cases += [(12, b"@/etc/passwd"), (300, bytes(range(256)) + b"\0" * 44)]
            for size, body in cases:
                with self.subTest(size=size, start=body[:4]):
                    args = ["--data-binary", "@-"] if size else []
                    result = subprocess.run(
                        ["curl", "-s", "-i", *args, self.server.url("/echo/form?k=v")],
                        input=body,
                        capture_output=True,
                        timeout=60,
                    )
                    head, _, payload = result.stdout.partition(b"\r\n\r\n")
                    self.assertIn(b"200", head.split(b"\r\n")[0])
                    self.assertIn(b"X-Peer: python", head)
                    info = json.loads(payload)
                    self.assertEqual(size, info["length"])
                    self.assertEqual(hashlib.sha256(body).hexdigest(), info["sha"])
                    self.assertEqual("k=v", info["query"])
                    self.assertEqual("/form", info["path"])
                    self.assertEqual("POST" if size else "GET", info["method"])
        finally:
            program.stop()

    def test_reply_with_and_without_header_lines(self):
        cases = [
            (b"Content-Type: text/plain\nX-Own: 1\n\nplain body", 200, "text/plain", b"plain body"),
            (b"<html><body>no header lines</body></html>", 200, "text/html", b"<html><body>no header lines</body></html>"),
            (b"Status: 404 Gone here\nContent-Type: text/plain\n\nmissing", 404, "text/plain", b"missing"),
            (b"", 200, None, b""),
        ]
        peer = RawPeer(self.server, "replies")
        try:
            for reply, status, content_type, body in cases:
                with self.subTest(reply=reply[:30]):
                    serve_in_thread(peer, lambda environ, posted: reply, count=1)
                    response = get(self.server, "/replies/x")
                    self.assertEqual(status, response.status, response)
                    if content_type:
                        self.assertEqual(content_type, response.header("content-type"))
                    self.assertEqual(body, response.body)
        finally:
            peer.close()

    def test_a_reply_larger_than_memory_blocks(self):
        size = 20 * 1024 * 1024
        peer = RawPeer(self.server, "large")

        def handler(environ, body):
            return b"Content-Type: application/octet-stream\n\n" + b"z" * size

        serve_in_thread(peer, handler, count=1)
        try:
            response = get(self.server, "/large/", timeout=60)
            self.assertEqual(200, response.status)
            self.assertEqual(size, len(response.body))
            self.assertEqual(b"z" * 16, response.body[-16:])
        finally:
            peer.close()

    def test_both_libraries_send_replies_of_any_size(self):
        size = 6 * 1024 * 1024
        programs = [hello_program(self.server, "bighello", "--size", str(size)),
                    python_peer_program(self.server, ECHO_PEER, "bigecho")]
        try:
            for program in programs:
                program.wait_serving()
            for path, byte in (("/bighello/", b"x"), ("/bigecho/?big=%d" % size, b"p")):
                with self.subTest(path=path):
                    response = get(self.server, path, timeout=60)
                    self.assertEqual(200, response.status)
                    self.assertEqual(byte * size, response.body)
        finally:
            for program in programs:
                program.stop()

    def test_two_peers_share_concurrent_requests(self):
        peers = [RawPeer(self.server, "shared") for _ in range(2)]
        served = {0: [], 1: []}

        def handler_of(index):
            def handler(environ, body):
                served[index].append(environ["QUERY_STRING"])
                time.sleep(0.02)
                return b"Content-Type: text/plain\n\n" + environ["QUERY_STRING"].encode()

            return handler

        for index, peer in enumerate(peers):
            serve_in_thread(peer, handler_of(index))
        try:
            responses = parallel(lambda n: get(self.server, "/shared/?%d" % n), range(40), workers=8)
            self.assertEqual([200] * 40, [r.status for r in responses])
            self.assertEqual([str(n).encode() for n in range(40)], [r.body for r in responses])
            answered = served[0] + served[1]
            self.assertEqual(sorted(str(n) for n in range(40)), sorted(answered))  # each once
            self.assertTrue(served[0] and served[1], served)
        finally:
            for peer in peers:
                peer.close()

    def test_a_request_waits_while_every_peer_is_busy(self):
        peer = RawPeer(self.server, "busy")
        results = {}
        first = threading.Thread(target=lambda: results.setdefault("first", get(self.server, "/busy/1")))
        first.start()
        environ, _ = peer.read_request()
        second = threading.Thread(target=lambda: results.setdefault("second", get(self.server, "/busy/2")))
        second.start()
        time.sleep(0.3)
        self.assertNotIn("second", results)  # waits: the only peer is busy
        peer.reply(b"Content-Type: text/plain\n\none")
        environ2, _ = peer.read_request()  # sent once the first reply is in
        self.assertEqual("/2", environ2["PATH_INFO"])
        peer.reply(b"Content-Type: text/plain\n\ntwo")
        first.join(10)
        second.join(10)
        self.assertEqual((200, b"one"), (results["first"].status, results["first"].body))
        self.assertEqual((200, b"two"), (results["second"].status, results["second"].body))
        peer.close()

    def test_last_peer_gone_while_requests_wait_gives_501(self):
        peer = RawPeer(self.server, "leaving")
        results = []
        threads = [threading.Thread(target=lambda: results.append(get(self.server, "/leaving/"))) for _ in range(3)]
        for thread in threads:
            thread.start()
        peer.read_request()  # one is taken, two wait
        time.sleep(0.3)
        peer.close()  # mid-request: that one is 500, the waiting ones 501
        for thread in threads:
            thread.join(15)
        self.assertEqual([500, 501, 501], sorted(r.status for r in results))
        wait_status(self.server, "/leaving/", 404)

    def test_a_peer_dying_mid_request_gives_500_and_the_others_go_on(self):
        good = RawPeer(self.server, "dying")
        bad = RawPeer(self.server, "dying")
        # The first idle peer (the first registered) takes the first request;
        # it dies holding it.
        result = {}
        thread = threading.Thread(target=lambda: result.setdefault("r", get(self.server, "/dying/x")))
        thread.start()
        good.read_request()
        good.close()
        thread.join(15)
        self.assertEqual(500, result["r"].status)
        serve_in_thread(bad, echo_handler("survivor"))
        responses = parallel(lambda n: get(self.server, "/dying/%d" % n), range(5), workers=5)
        self.assertEqual([200] * 5, [r.status for r in responses])
        self.assertTrue(all(r.body.startswith(b"survivor") for r in responses))
        bad.close()

    def test_applications_by_virtual_host_and_for_any_host(self):
        peers = {
            "shop": RawPeer(self.server, "same", "shop.test"),
            "blog": RawPeer(self.server, "same", "blog.test"),
            "any": RawPeer(self.server, "same"),
        }
        for tag, peer in peers.items():
            serve_in_thread(peer, echo_handler(tag))
        try:
            cases = [("shop.test", b"shop"), ("blog.test", b"blog"), (None, b"any"), ("other.test", b"any")]
            for host, tag in cases:
                with self.subTest(host=host):
                    response = get(self.server, "/same/x", headers=["Host: %s" % host] if host else [])
                    self.assertEqual(200, response.status, response)
                    self.assertTrue(response.body.startswith(tag), response.body)
        finally:
            for peer in peers.values():
                peer.close()

    def test_prefixes_match_whole_path_segments(self):
        app = RawPeer(self.server, "app")
        apple = RawPeer(self.server, "apple")
        serve_in_thread(app, echo_handler("app"))
        serve_in_thread(apple, echo_handler("apple"))
        try:
            cases = [("/app", b"app"), ("/app/x", b"app"), ("/apple", b"apple"), ("/apple/x", b"apple")]
            for path, tag in cases:
                with self.subTest(path=path):
                    response = get(self.server, path)
                    self.assertEqual(200, response.status, response)
                    self.assertEqual(tag, response.body.split(b" ")[0])
        finally:
            app.close()
        # With "app" gone, "/app/x" belongs to nobody, and "apple" still serves.
        wait_status(self.server, "/app/x", 404)
        self.assertEqual(b"apple", get(self.server, "/apple/x").body.split(b" ")[0])
        apple.close()

    def test_the_first_registration_claims_the_prefix_and_the_last_leaving_cancels_it(self):
        self.assertEqual(404, get(self.server, "/claimed/").status)
        first = RawPeer(self.server, "claimed")
        second = RawPeer(self.server, "/claimed")  # one leading "/" is dropped: the same application
        serve_in_thread(second, echo_handler("second"))
        first.close()
        wait_until(lambda: get(self.server, "/claimed/").body.startswith(b"second"), 10, 0.05)
        second.close()
        wait_status(self.server, "/claimed/", 404)
        output = self.server.output()
        self.assertIn("tvlrwp: Peer claimed connected for <any> host", output)
        self.assertIn("tvlrwp: App claimed on <any> terminating", output)


@unittest.skipUnless(TVPRO, "TVPRO names the tvpro binary under test")
class AddressMask(unittest.TestCase):
    def test_local_admits_the_servers_own_address_only(self):
        server = lrwp_server().start()
        try:
            RawPeer(server, "mine").close()
            stranger = RawPeer(server, source="127.0.0.2")
            stranger.sock.sendall(b"stranger\xff\xff")
            self.assertEqual(b"ERROR: Unauthorized access", stranger.read_answer())
            stranger.close()
            self.assertEqual(404, get(server, "/stranger/").status)
            wait_until(lambda: "tvlrwp: Peer failed to connect (ERROR: Unauthorized access)" in server.output(), 10)
        finally:
            server.stop()

    def test_a_mask_of_addresses(self):
        server = lrwp_server("[lrwp]\n    webmask = 127.0.0.2\n").start()
        try:
            peer = RawPeer(server, source="127.0.0.2")
            peer.register("admitted")
            peer.close()
            refused = RawPeer(server)
            refused.sock.sendall(b"refused\xff\xff")
            self.assertEqual(b"ERROR: Unauthorized access", refused.read_answer())
        finally:
            server.stop()


@unittest.skipUnless(TVPRO and HELLO, "TVPRO names the tvpro binary under test")
class Restart(unittest.TestCase):
    def test_peers_of_both_libraries_reconnect_after_a_restart(self):
        server = lrwp_server()
        server.start()
        programs = [hello_program(server, "hello"), python_peer_program(server, ECHO_PEER, "echo")]
        try:
            for program in programs:
                program.wait_serving()
            self.assertEqual(200, get(server, "/hello/").status)
            self.assertEqual(200, get(server, "/echo/").status)
            server.signal(signal.SIGINT)
            self.assertEqual(0, server.wait_exit())
            server.start()
            wait_status(server, "/hello/", 200, timeout=20)
            wait_status(server, "/echo/", 200, timeout=20)
            self.assertIn(b"Hello from a long-running web process", get(server, "/hello/").body)
        finally:
            for program in programs:
                program.stop()
            server.stop()


@unittest.skipUnless(TVPRO, "TVPRO names the tvpro binary under test")
class PortInUse(unittest.TestCase):
    def test_an_lrwp_port_that_cannot_be_opened_stops_the_server(self):
        import socket

        server = lrwp_server()
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", server.base + 81))
        holder.listen(1)
        try:
            server.start(wait=False)
            server.wait_exit()
            self.assertIn("tvlrwp: Could not open LRWP port %d" % (server.base + 81), server.output())
        finally:
            holder.close()
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
