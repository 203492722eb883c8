"""Helpers of the gateway tests: a tvpro with the LRWP port open, peers
spoken byte for byte over raw sockets (so that tests can misbehave on
purpose), and peers of the two shipped libraries started as programs."""

import concurrent.futures
import os
import socket
import subprocess
import sys
import threading
import time

from tvserver import LOOPBACK, SOURCE, TvServer, parse_response, read_until_closed, wait_until

PYTHON_PEER_DIR = os.path.join(SOURCE, "lrwp", "python")
TVPRO = os.environ.get("TVPRO", "")
HELLO = os.path.join(os.path.dirname(TVPRO), "lrwp_hello") if TVPRO else ""

LRWP_SETTINGS = """
[lrwp]
    enabled = 1
    port = 81
"""


def lrwp_server(settings="", **options):
    return TvServer(settings=LRWP_SETTINGS + settings, **options)


def lrwp_port(server):
    return server.base + 81


def reply_files(server):
    return sorted(n for n in os.listdir(server.work) if n.startswith("lrwp") and n.endswith(".tmp"))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RawPeer:
    """One peer connection spoken by hand."""

    def __init__(self, server, name=None, host="", source=None, timeout=15.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((LOOPBACK, lrwp_port(server)))
        self.answer = None
        if name is not None:
            self.register(name, host)

    def register(self, name, host=""):
        self.sock.sendall(name.encode("latin-1") + b"\xff" + host.encode("latin-1") + b"\xff")
        self.answer = self.read_answer()
        if self.answer != b"OK":
            raise AssertionError("registration refused: %r" % self.answer)

    def read_answer(self):
        """The server's answer to a start-up string: "OK" (the connection
        stays) or an error text (read to the close)."""
        data = b""
        while len(data) < 2:
            chunk = self.sock.recv(2 - len(data))
            if not chunk:
                return data
            data += chunk
        if data == b"OK":
            return data
        return data + read_until_closed(self.sock, 10)

    def _exact(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(min(size - len(data), 1 << 20))
            if not chunk:
                raise ConnectionError("server closed the peer connection")
            data += chunk
        return data

    def read_request(self):
        """(environ dict, body bytes) of the next request."""
        block = self._exact(int(self._exact(9)))
        environ = {}
        for entry in block.split(b"\0"):
            name, equals, value = entry.partition(b"=")
            if equals:
                environ[name.decode("latin-1")] = value.decode("latin-1")
        body = self._exact(int(self._exact(9)))
        return environ, body

    def reply(self, data):
        self.sock.sendall(b"%09d" % len(data) + data)

    def send(self, data):
        self.sock.sendall(data)

    def closed_by_server(self, timeout=10.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        # shutdown first: a thread blocked in recv on the socket would keep
        # the connection open past close().
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def serve_in_thread(peer, handler, count=None):
    """Answers requests on a raw peer in a thread: handler(environ, body)
    returns the reply bytes.  Ends after count requests or when the
    connection ends."""

    def loop():
        served = 0
        try:
            while count is None or served < count:
                environ, body = peer.read_request()
                peer.reply(handler(environ, body))
                served += 1
        except (OSError, ValueError):
            pass

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    return thread


class PeerProgram:
    """A peer program (the C++ example or a Python peer) as a subprocess."""

    def __init__(self, args, env=None, cwd=None):
        self.log = open(os.devnull, "wb")
        self.process = subprocess.Popen(args, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_serving(self, timeout=15.0):
        """Waits for the program's first line (it has registered)."""
        line = []

        def read():
            line.append(self.process.stdout.readline())

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(timeout)
        if not line or not line[0]:
            raise AssertionError("peer program did not start: %r" % (self.process.stderr.read() if self.process.poll() is not None else b"still running"))
        return line[0]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        self.log.close()


def python_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = PYTHON_PEER_DIR + os.pathsep + env.get("PYTHONPATH", "")
    env["PYTHONUNBUFFERED"] = "1"
    return env


def hello_program(server, name, *extra):
    return PeerProgram([HELLO, "--connect", "%s:%d" % (LOOPBACK, lrwp_port(server)), "--name", name, *extra])


def python_peer_program(server, script, *args, cwd=None):
    return PeerProgram([sys.executable, "-c", script, str(lrwp_port(server)), *args], env=python_env(), cwd=cwd)


def wsgi_program(server, target, name, cwd):
    return PeerProgram(
        [sys.executable, "-m", "lrwppeer", target, "--connect", "%s:%d" % (LOOPBACK, lrwp_port(server)), "--name", name],
        env=python_env(),
        cwd=cwd,
    )


def parallel(function, items, workers=16):
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(function, items))


def get(server, path, headers=(), timeout=20.0):
    """GET on its own connection; the parsed response."""
    lines = ["GET %s HTTP/1.0" % path, *headers]
    with socket.create_connection((LOOPBACK, server.port), timeout=timeout) as sock:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        return parse_response(read_until_closed(sock, timeout))


def wait_status(server, path, status, timeout=15.0):
    return wait_until(lambda: get(server, path).status == status, timeout, 0.1, "%s to answer %d" % (path, status))


def pause(seconds):
    time.sleep(seconds)
