"""The connection layer seen from a client: bodies that leave partly at once
and partly once a slow reader makes room, pipelined requests answered in
order whichever way each answer leaves, a client that stops reading in the
middle of an answer, and a close with requests still arriving that keeps the
answers already written intact (keep-alive maximum of the server and of a
host with a lower one)."""

import socket
import struct
import unittest

from tvserver import ServerTestCase, read_response, wait_until

KEEP_ALIVE_MAX = 6
HOST_KEEP_ALIVE_MAX = 3
BIG = 10 * 1024 * 1024
SMALL_RECEIVE_BUFFER = 16384


def pattern(size):
    """A block whose byte i is i mod 251: a shifted, lost or repeated piece
    shows at once."""
    block = bytes(range(251))
    return (block * (size // 251 + 1))[:size]


PATTERNED = pattern(BIG)
MEDIUM = pattern(100 * 1024)
SMALL = pattern(1000)


def request_bytes(path, host=None, connection="Keep-Alive"):
    lines = ["GET %s HTTP/1.0" % path]
    if host:
        lines.append("Host: " + host)
    if connection:
        lines.append("Connection: " + connection)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def slow_reader(server):
    """A connection whose receive buffer is small, so that a large answer
    fills it and the server has to wait for room."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_RECEIVE_BUFFER)
    sock.settimeout(30)
    sock.connect(("127.0.0.1", server.port))
    return sock


def queued_bytes(sock):
    """Bytes waiting in the connection's receive buffer."""
    import fcntl
    import termios

    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


def read_all_until_closed(sock):
    """Everything until the end of input; a reset fails the test, since it
    destroys answers the server had written."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            raise AssertionError("connection reset after %d bytes" % len(data))
        if not chunk:
            return data
        data += chunk


def split_responses(data):
    """The complete responses in data, in order, as (status, headers, body)."""
    responses = []
    while data:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            raise AssertionError("incomplete header after %d responses" % len(responses))
        lines = data[:end].decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        body = data[end + 4 : end + 4 + length]
        if len(body) < length:
            raise AssertionError("response %d cut after %d of %d bytes" % (len(responses) + 1, len(body), length))
        responses.append((int(lines[0].split(" ")[1]), headers, body))
        data = data[end + 4 + length :]
    return responses


class Connections(ServerTestCase):
    SETTINGS = """
[server]
    keep-alive-max = %d
    timeout        = 20
[virtual-hosts]
    brief.test = brief.cfg
""" % KEEP_ALIVE_MAX
    FILES = {
        "webpages/big.bin": PATTERNED,
        "webpages/medium.bin": MEDIUM,
        "webpages/small.bin": SMALL,
        "brief.cfg": "[server]\n    webpages = brief\n    keep-alive-max = %d\n" % HOST_KEEP_ALIVE_MAX,
        "brief/medium.bin": MEDIUM,
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.get("/small.bin")
        cls.baseline = cls.server.settled_fds()

    def tearDown(self):
        self.server.assert_fds_back_to(self.baseline, timeout=20)

    def assert_body(self, expected, body, what):
        self.assertEqual(len(expected), len(body), what)
        if body != expected:
            first = next(i for i in range(len(body)) if body[i] != expected[i])
            self.fail("%s differs first at byte %d" % (what, first))

    def test_client_that_stops_reading_mid_answer_gets_every_byte_then_the_next_answer(self):
        with slow_reader(self.server) as sock:
            sock.sendall(request_bytes("/big.bin"))
            received = sock.recv(65536)
            # The client stops reading: the server's socket fills and the
            # rest must wait until the client reads again.
            wait_until(lambda: queued_bytes(sock) >= SMALL_RECEIVE_BUFFER // 2, 10, message="a full buffer")
            while len(received) < 200 * 1024:
                received += sock.recv(4096)
            header_end = received.find(b"\r\n\r\n") + 4
            self.assertTrue(received.startswith(b"HTTP/1.0 200"), received[:100])
            length = int(dict(
                line.split(": ", 1) for line in received[:header_end - 4].decode().split("\r\n")[1:]
            )["Content-Length"])
            self.assertEqual(BIG, length)
            body = received[header_end:]
            while len(body) < BIG:
                chunk = sock.recv(65536)
                self.assertTrue(chunk, "closed after %d bytes" % len(body))
                body += chunk
            self.assert_body(PATTERNED, body[:BIG], "the big file")
            self.assertEqual(b"", body[BIG:])
            # The connection carries the next request after the slow answer.
            sock.sendall(request_bytes("/small.bin"))
            response = read_response(sock)
            self.assertEqual(200, response.status)
            self.assert_body(SMALL, response.body, "the small file after the big one")

    def test_pipelined_requests_are_answered_in_order_across_fast_and_slow_answers(self):
        # An error answer ends the connection, so the missing file comes last.
        sequence = ["/small.bin", "/big.bin", "/small.bin", "/medium.bin", "/small.bin", "/missing.bin"]
        expected = {"/small.bin": SMALL, "/big.bin": PATTERNED, "/medium.bin": MEDIUM}
        with slow_reader(self.server) as sock:
            sock.sendall(b"".join(request_bytes(path) for path in sequence[:-1]) + request_bytes(sequence[-1], connection=None))
            responses = split_responses(read_all_until_closed(sock))
        self.assertEqual(len(sequence), len(responses))
        for path, (status, _, body) in zip(sequence, responses):
            with self.subTest(path=path):
                if path in expected:
                    self.assertEqual(200, status)
                    self.assert_body(expected[path], body, path)
                else:
                    self.assertEqual(404, status)

    def test_close_at_the_keep_alive_maximum_keeps_the_answers_written(self):
        # More requests than the maximum allows, and more bytes behind them:
        # the server closes while input is still arriving, and the answers
        # it wrote (more than the client's buffer holds) must still arrive
        # whole, followed by the end of input rather than a reset.
        cases = [("the server's maximum", None, KEEP_ALIVE_MAX), ("a host's lower maximum", "brief.test", HOST_KEEP_ALIVE_MAX)]
        for label, host, maximum in cases:
            with self.subTest(label), slow_reader(self.server) as sock:
                requests = b"".join(request_bytes("/medium.bin", host) for _ in range(maximum + 4))
                sock.sendall(requests + b"X-Filler: " + b"y" * 32768 + b"\r\n")
                # Reading starts only once the server has given the socket up.
                self.server.assert_fds_back_to(self.baseline, timeout=20)
                responses = split_responses(read_all_until_closed(sock))
                self.assertEqual(maximum, len(responses))
                for number, (status, headers, body) in enumerate(responses, 1):
                    self.assertEqual(200, status)
                    self.assert_body(MEDIUM, body, "answer %d" % number)
                    self.assertEqual("Keep-Alive" if number < maximum else None, headers.get("connection"))


if __name__ == "__main__":
    unittest.main()
