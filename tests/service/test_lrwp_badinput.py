"""Hostile and broken peers: start-up strings with too few separators, too
long or sent byte by byte; size fields that are not nine digits, arrive in
pieces or announce 900 MB and stop; a peer that talks while idle, one that
never reads its request, 500 peers at once and peers that register and
vanish.  Each failure is answered as the gateway defines it, memory stays
bounded, no reply file is left behind, and other applications and the
static pages keep being served."""

import select
import socket
import threading
import time
import unittest

from lrwp_support import RawPeer, get, lrwp_server, reply_files, rss_kib, serve_in_thread, wait_status
from tvserver import LOOPBACK, TVPRO, wait_until

MALFORMED = b"ERROR: Malformed startup string"


@unittest.skipUnless(TVPRO, "TVPRO names the tvpro binary under test")
class BadPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = lrwp_server()
        cls.server.start()
        # A well-behaved application that must keep working throughout.
        cls.steady = RawPeer(cls.server, "steady")
        serve_in_thread(cls.steady, lambda environ, body: b"Content-Type: text/plain\n\nsteady")

    @classmethod
    def tearDownClass(cls):
        cls.steady.close()
        cls.server.stop()

    def tearDown(self):
        wait_until(lambda: not reply_files(self.server), 10, 0.05, "no reply file left")
        self.assertEqual(b"steady", get(self.server, "/steady/").body)
        self.server.assert_serving(self)

    def request_in_thread(self, path, results):
        thread = threading.Thread(target=lambda: results.append(get(self.server, path, timeout=60)), daemon=True)
        thread.start()
        return thread

    def test_start_up_strings(self):
        cases = [
            ("no separator", b"app1", True, MALFORMED),
            ("one separator", b"app1\xffhost", True, MALFORMED),
            ("empty name", b"\xff\xff", False, MALFORMED),
            ("1,024 bytes without one", b"a" * 1024, False, MALFORMED),
            ("separators after 1,024 bytes", b"a" * 1030 + b"\xff\xff", False, MALFORMED),
            ("three separators", b"three\xff\xffmore\xff", False, b"OK"),
        ]
        for label, data, half_close, answer in cases:
            with self.subTest(label):
                peer = RawPeer(self.server)
                peer.send(data)
                if half_close:
                    peer.sock.shutdown(socket.SHUT_WR)
                self.assertEqual(answer, peer.read_answer())
                peer.close()
        wait_until(lambda: "tvlrwp: Peer failed to connect (ERROR: Malformed startup string)" in self.server.output(), 10)

    def test_start_up_string_sent_byte_by_byte(self):
        peer = RawPeer(self.server)
        # The string is judged once its second separator is in; a third
        # field belongs in the same piece (sent later it would be data from
        # an idle peer).
        for byte in b"bytewise\xff\xff":
            peer.send(bytes([byte]))
            time.sleep(0.01)
        self.assertEqual(b"OK", peer.read_answer())
        serve_in_thread(peer, lambda environ, body: b"Content-Type: text/plain\n\nbytewise")
        self.assertEqual(b"bytewise", get(self.server, "/bytewise/").body)
        peer.close()

    def test_size_fields_that_are_not_nine_digits_fail_the_request(self):
        for field in (b"00000abc9", b"   000005", b"-00000005"):
            with self.subTest(field=field):
                peer = RawPeer(self.server, "badsize")
                results = []
                thread = self.request_in_thread("/badsize/", results)
                peer.read_request()
                peer.send(field + b"hello")
                thread.join(15)
                self.assertEqual(500, results[0].status)
                self.assertTrue(peer.closed_by_server())
                peer.close()
                wait_status(self.server, "/badsize/", 404)

    def test_a_size_field_in_pieces_is_gathered(self):
        peer = RawPeer(self.server, "pieces")
        results = []
        thread = self.request_in_thread("/pieces/", results)
        peer.read_request()
        body = b"Content-Type: text/plain\n\nin pieces"
        field = b"%09d" % len(body)
        peer.send(field[:5])
        time.sleep(0.3)
        peer.send(field[5:] + body[:10])
        time.sleep(0.3)
        peer.send(body[10:])
        thread.join(15)
        self.assertEqual((200, b"in pieces"), (results[0].status, results[0].body))
        peer.close()

    def test_900_mb_announced_then_closed_costs_bounded_memory(self):
        peer = RawPeer(self.server, "huge")
        results = []
        thread = self.request_in_thread("/huge/", results)
        peer.read_request()
        before = rss_kib(self.server.pid)
        peer.send(b"900000000" + b"Content-Type: text/plain\n\n")
        block = b"x" * 65536
        for _ in range(32 * 16):  # 32 MB of the 900 announced
            peer.send(block)
        wait_until(lambda: reply_files(self.server), 10, 0.05, "the reply file")
        during = rss_kib(self.server.pid)
        print("\nserver RSS before %d KiB, after 32 MB of a 900 MB reply %d KiB" % (before, during))
        peer.close()
        thread.join(20)
        self.assertEqual(500, results[0].status)
        self.assertLess(during - before, 16 * 1024, "RSS grew by %d KiB" % (during - before))

    def test_a_peer_that_sends_while_idle_is_taken_as_closing(self):
        chatty = RawPeer(self.server, "chatty")
        chatty.send(b"unasked")
        self.assertTrue(chatty.closed_by_server())
        chatty.close()
        wait_status(self.server, "/chatty/", 404)
        wait_until(lambda: "tvlrwp: App chatty on <any> terminating" in self.server.output(), 10)

    def test_a_peer_that_never_reads_its_request(self):
        deaf = RawPeer(self.server, "deaf")
        results = []
        body = b"p" * (24 * 1024 * 1024)

        def post():
            with socket.create_connection((LOOPBACK, self.server.port), timeout=60) as sock:
                sock.sendall(b"POST /deaf/ HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                data = b""
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                results.append(data)

        thread = threading.Thread(target=post, daemon=True)
        thread.start()
        time.sleep(1.0)
        # Meanwhile everything else is served.
        self.assertEqual(b"steady", get(self.server, "/steady/").body)
        self.server.assert_serving(self)
        self.assertFalse(results)
        deaf.close()
        thread.join(30)
        self.assertTrue(results and results[0].startswith(b"HTTP/1.0 500"), results[:1])

    def test_500_peers_at_once(self):
        peers = []
        try:
            for _ in range(500):
                sock = socket.create_connection((LOOPBACK, self.server.base + 81), timeout=30)
                peers.append(sock)
            for sock in peers:
                sock.sendall(b"crowd\xff\xff")
            for sock in peers:
                self.assertEqual(b"OK", sock.recv(2))
            # Whichever peer the request goes to answers it.
            results = []
            thread = self.request_in_thread("/crowd/?x", results)
            ready = wait_until(lambda: select.select(peers, [], [], 0.1)[0], 15, 0, "a peer's request")
            peer = RawPeer.__new__(RawPeer)
            peer.sock = ready[0]
            environ, _ = peer.read_request()
            self.assertEqual("x", environ["QUERY_STRING"])
            peer.reply(b"Content-Type: text/plain\n\ncrowd")
            thread.join(15)
            self.assertEqual(b"crowd", results[0].body)
        finally:
            for sock in peers:
                sock.close()
        wait_status(self.server, "/crowd/", 404, timeout=30)

    def test_peers_that_register_and_vanish(self):
        baseline = self.server.settled_fds()
        for how in ("close", "reset"):
            with self.subTest(how=how):
                peer = RawPeer(self.server, "vanish")
                if how == "reset":
                    peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                peer.sock.close()
                wait_status(self.server, "/vanish/", 404)
        self.server.assert_fds_back_to(baseline)


if __name__ == "__main__":
    unittest.main()
