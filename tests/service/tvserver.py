"""Shared fixture of the web service tests: a real tvpro serving a fresh copy
of the shipped working directory on loopback.

TvServer copies workdir/ into a new temporary directory, adds the test's own
settings and files, picks a port base whose ports nobody else uses (a lock
file per port keeps parallel CTest runs apart), starts $TVPRO -w <copy>
-b <base>, and waits until the HTTP port accepts.  stop() ends the server
with SIGINT and checks that it exits with status 0 and writes no memory
report.  Helpers speak HTTP over raw sockets (so that malformed input can be
sent byte for byte), run curl, count the server's open descriptors, and
poll for a condition with a deadline; no test sleeps for a fixed time and
then asserts.

The web server runs alone: the FTP, LRWP and HTTPS services are switched off in
the copy, and the server listens on 127.0.0.1 only.
"""

import email.utils
import fcntl
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

TVPRO = os.environ.get("TVPRO", "")
SOURCE = os.environ.get(
    "TARVEX_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
)
WORKDIR = os.path.join(SOURCE, "workdir")
LOOPBACK = "127.0.0.1"

# The administrator's password given to every test server.
ADMIN_PASSWORD = "admin-%08x" % random.getrandbits(32)

# Settings every test server gets on top of the shipped files (written into
# defaults.cfg, whose values win over tarvex.cfg).
FIXTURE_SETTINGS = """
[server]
    ipaddress = 127.0.0.1
[ftp]
    enabled = 0
[lrwp]
    enabled = 0
[ssl-http]
    enabled = 0
"""

# The default host names itself by its address, so that redirects are
# predictable whatever the machine is called.
BASEHOST_SETTINGS = """
[server]
    hostname = 127.0.0.1
"""

# Ports of the services (before the port base) whose places a test server
# reserves: HTTP, FTP, LRWP.
SERVICE_PORTS = (80, 21, 81)

skip_without_server = unittest.skipUnless(TVPRO, "TVPRO names the tvpro binary under test")


def wait_until(condition, timeout=10.0, interval=0.05, message="condition"):
    """Polls condition() until it returns a true value, which is returned;
    fails the test (AssertionError) when the deadline passes first."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, message))
        time.sleep(interval)


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind((LOOPBACK, port))
        except OSError:
            return False
    return True


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


class PortReservation:
    """A port base whose service ports are free and locked for this process.

    The lock files live in the system's temporary directory, one per port,
    so that two test processes never pick the same ports even before either
    server has bound them."""

    LOCK_DIR = os.path.join(tempfile.gettempdir(), "tvserver-ports")

    def __init__(self, offsets=SERVICE_PORTS):
        os.makedirs(self.LOCK_DIR, exist_ok=True)
        self._locks = []
        low, high = ephemeral_range()
        # Stay below the ephemeral range so that no client socket takes the
        # port between the check and the server's bind.
        top = max(12000, min(low, 65536) - max(offsets) - 1)
        for _ in range(500):
            base = random.randrange(10000, top)
            if self._try(base, offsets):
                self.base = base
                return
        raise RuntimeError("no free port base found")

    def _try(self, base, offsets):
        taken = []
        for offset in offsets:
            port = base + offset
            fd = os.open(os.path.join(self.LOCK_DIR, "%d.lock" % port), os.O_CREAT | os.O_RDWR)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                break
            taken.append(fd)
            if not port_is_free(port):
                break
        else:
            self._locks = taken
            return True
        for fd in taken:
            os.close(fd)
        return False

    def release(self):
        for fd in self._locks:
            os.close(fd)
        self._locks = []


class Response:
    """One HTTP response as the client saw it."""

    def __init__(self, status_line, header_lines, body):
        self.status_line = status_line
        parts = status_line.split(" ", 2)
        self.version = parts[0]
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.reason = parts[2] if len(parts) > 2 else ""
        self.header_lines = header_lines
        self.headers = {}
        for line in header_lines:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.body = body

    def header(self, name, default=None):
        return self.headers.get(name.lower(), default)

    def __repr__(self):
        return "<Response %r %r body=%d bytes>" % (self.status_line, self.headers, len(self.body))


def split_head(raw):
    """(status line, header lines, rest) of a response text, or None while
    the header is not complete."""
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = raw[:end].decode("latin-1").split("\r\n")
    return head[0], head[1:], raw[end + 4 :]


def parse_response(raw):
    """The response held in raw (everything read until the server closed)."""
    parts = split_head(raw)
    if parts is None:
        raise AssertionError("no complete response header in %r" % raw[:300])
    return Response(*parts)


def read_response(sock, head_only=False, timeout=10.0):
    """Reads one response from a connection that stays open: the header,
    then Content-Length bytes of body (none for HEAD or a 304).  Fails on
    end of input before the response is complete."""
    sock.settimeout(timeout)
    raw = b""
    while split_head(raw) is None:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before a full header: %r" % raw[:300])
        raw += chunk
    status_line, header_lines, rest = split_head(raw)
    response = Response(status_line, header_lines, b"")
    length = 0 if head_only or response.status == 304 else int(response.header("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed after %d of %d body bytes" % (len(rest), length))
        rest += chunk
    response.body = rest[:length]
    response.extra = rest[length:]
    return response


def is_closed(sock, timeout=0.05):
    """True when the peer has closed the connection (end of input or reset);
    bytes that arrive are returned as an error."""
    sock.settimeout(timeout)
    try:
        data = sock.recv(65536)
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True
    if data:
        raise AssertionError("unexpected bytes on an idle connection: %r" % data[:200])
    return True


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def local_zone_suffix():
    """The local zone offset as the server writes it in log lines."""
    return time.strftime("%z", time.localtime())


class TvServer:
    """A tvpro process serving a private copy of the working directory.

    settings: configuration text appended to defaults.cfg (its keys win over
    tarvex.cfg); basehost: text appended to basehost.cfg; passwords: areas
    appended to the password file tarvex.aut; files: {relative path: text or
    bytes} written into the copy; env: extra environment."""

    def __init__(
        self, settings="", basehost="", passwords="", files=None, env=None, args=(), port_base=None
    ):
        self._tmp = tempfile.TemporaryDirectory(prefix="tvserver-")
        self.work = os.path.join(self._tmp.name, "work")
        shutil.copytree(WORKDIR, self.work, ignore=self._ignore_run_output)
        self.append("defaults.cfg", FIXTURE_SETTINGS + settings)
        self.append("basehost.cfg", BASEHOST_SETTINGS + basehost)
        self.append("tarvex.aut", passwords)
        for name, content in (files or {}).items():
            self.write(name, content)
        self.env = dict(os.environ, TARVEX_ADMIN_PASSWORD=ADMIN_PASSWORD)
        self.env.update(env or {})
        self.args = list(args)
        self._reservation = None
        if port_base is None:
            self._reservation = PortReservation()
            port_base = self._reservation.base
        self.base = port_base
        self.port = 80 + port_base
        self.process = None
        self.stdout_path = os.path.join(self._tmp.name, "stdout.txt")
        self.stderr_path = os.path.join(self._tmp.name, "stderr.txt")

    @staticmethod
    def _ignore_run_output(directory, names):
        # Logs, temporary and debug files of an earlier run in the source tree
        # are not part of the shipped directory.
        if os.path.basename(directory) in ("logs", "temp", "debug"):
            return [n for n in names if n != ".keep"]
        return [n for n in names if n == "memtrace.lst"]

    # ---- files of the copy --------------------------------------------------

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, content, mtime=None):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode("latin-1") if isinstance(content, str) else content)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def append(self, name, text):
        with open(self.path(name), "a", encoding="latin-1") as f:
            f.write(text)

    def read(self, name, default=""):
        try:
            with open(self.path(name), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return default

    def touch_later(self, name, seconds=2):
        """Moves a file's modification time forward so that a change is seen
        even within the same second as the server's last load."""
        later = time.time() + seconds
        os.utime(self.path(name), (later, later))

    # ---- process ------------------------------------------------------------

    def start(self, wait=True):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                [TVPRO, "-w", self.work, "-b", str(self.base), *self.args],
                cwd=self.work,
                env=self.env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
            )
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=30.0, port=None):
        """Waits until the HTTP port (or the given one, such as the FTP port,
        which may open after it) accepts a connection (closed at once)."""
        port = port or self.port

        def accepts():
            if self.process.poll() is not None:
                raise AssertionError(
                    "tvpro ended with status %s before serving:\n%s" % (self.process.returncode, self.output())
                )
            try:
                socket.create_connection((LOOPBACK, port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_until(accepts, timeout, 0.05, "tvpro to accept on port %d" % port)

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process is not None and self.process.poll() is None

    def output(self):
        text = ""
        for path in (self.stdout_path, self.stderr_path):
            try:
                with open(path, "rb") as f:
                    text += f.read().decode("latin-1", "replace")
            except FileNotFoundError:
                pass
        return text

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("latin-1", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("latin-1", "replace")

    def signal(self, number):
        self.process.send_signal(number)

    def wait_exit(self, timeout=30.0):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("tvpro did not end within %.0f s:\n%s" % (timeout, self.output()))

    def stop(self):
        """Ends the server with SIGINT; fails unless it exits with status 0,
        leaves no memory report and printed nothing on standard error."""
        try:
            if self.process is None:
                return
            if self.process.poll() is None:
                self.signal(signal.SIGINT)
            status = self.wait_exit()
            problems = []
            if status != 0:
                problems.append("exit status %s" % status)
            if os.path.exists(self.path("memtrace.lst")):
                problems.append("memory report:\n" + self.read("memtrace.lst")[:3000])
            if self.stderr():
                problems.append("standard error:\n" + self.stderr()[:3000])
            if problems:
                summary = "; ".join(problems)
                raise AssertionError("tvpro did not end cleanly: %s\n%s" % (summary, self.stdout()[-3000:]))
        finally:
            self.cleanup()

    def cleanup(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self._reservation is not None:
            self._reservation.release()
            self._reservation = None
        self._tmp.cleanup()

    # ---- descriptors ----------------------------------------------------------

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def settled_fds(self, timeout=10.0):
        """The descriptor count once it has stayed the same for half a
        second (the server has finished with earlier connections)."""
        history = []

        def steady():
            history.append(self.open_fds())
            return len(history) >= 10 and len(set(history[-10:])) == 1

        wait_until(steady, timeout, 0.05, "the descriptor count to settle")
        return history[-1]

    def assert_fds_back_to(self, baseline, timeout=10.0):
        """Fails unless the server's descriptor count falls back to baseline."""
        counts = []

        def back():
            counts.append(self.open_fds())
            return counts[-1] <= baseline

        try:
            wait_until(back, timeout, 0.05, "descriptors back to %d" % baseline)
        except AssertionError:
            listing = {
                fd: os.readlink("/proc/%d/fd/%s" % (self.pid, fd)) for fd in os.listdir("/proc/%d/fd" % self.pid)
            }
            raise AssertionError("descriptors leaked: %d open, %d before: %r" % (counts[-1], baseline, listing))

    # ---- clients --------------------------------------------------------------

    def url(self, path="/"):
        return "http://%s:%d%s" % (LOOPBACK, self.port, path)

    def connect(self, timeout=10.0):
        return socket.create_connection((LOOPBACK, self.port), timeout=timeout)

    def exchange(self, data, timeout=15.0):
        """Sends data on a new connection and returns every byte that comes
        back until the server closes the connection.  A reset after the
        response counts as the close."""
        with self.connect() as sock:
            if data:
                try:
                    sock.sendall(data)
                except (BrokenPipeError, ConnectionResetError):
                    # The server closed first (a refused connection, or input
                    # it would not read): what it sent is still readable.
                    pass
            return read_until_closed(sock, timeout)

    def request(self, path="/", method="GET", version="HTTP/1.0", headers=(), body=b""):
        """One request on its own connection; the parsed response."""
        lines = ["%s %s %s" % (method, path, version)] if version else ["%s %s" % (method, path)]
        lines += list(headers)
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
        return parse_response(self.exchange(data))

    def get(self, path="/", headers=()):
        return self.request(path, headers=headers)

    def curl(self, *args, path="/"):
        """Runs curl against the server with the arguments; the finished
        process (text output)."""
        return subprocess.run(
            ["curl", "--silent", "--show-error", "--max-time", "20", *args, self.url(path)],
            capture_output=True,
            timeout=60,
        )

    def assert_serving(self, test):
        """The next client is served normally: the home page answers 200."""
        response = self.get("/")
        test.assertEqual(200, response.status, response)
        test.assertIn(b"Tarvex/Pro is running", response.body)

    # ---- logs -----------------------------------------------------------------

    def log_lines(self, name):
        return self.read(os.path.join("logs", name)).splitlines()

    def wait_log_line(self, name, pattern, timeout=10.0):
        """The first line of logs/<name> that matches the regular expression
        (searched from the start of the line), once it has been written."""
        compiled = re.compile(pattern)

        def found():
            for line in self.log_lines(name):
                if compiled.match(line):
                    return line
            return None

        return wait_until(found, timeout, 0.05, "a line %r in logs/%s" % (pattern, name))

    def wait_output(self, text, timeout=15.0):
        """Waits until the server's console output holds text."""
        return wait_until(lambda: text in self.stdout(), timeout, 0.05, "%r on the console" % text)


def read_until_closed(sock, timeout=15.0):
    sock.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        if time.monotonic() >= deadline:
            raise AssertionError("the server kept the connection open; received %r" % data[:300])
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        except socket.timeout:
            raise AssertionError("the server kept the connection open; received %r" % data[:300])
        if not chunk:
            return data
        data += chunk


class ServerTestCase(unittest.TestCase):
    """A test class that shares one server among its cases.  Subclasses set
    SETTINGS, BASEHOST, PASSWORDS, FILES and ENV for their server;
    tearDownClass checks that the server ends cleanly."""

    SETTINGS = ""
    BASEHOST = ""
    PASSWORDS = ""
    FILES = {}
    ENV = {}

    @classmethod
    def setUpClass(cls):
        if not TVPRO:
            raise unittest.SkipTest("TVPRO names the tvpro binary under test")
        cls.server = TvServer(
            settings=cls.SETTINGS,
            basehost=cls.BASEHOST,
            passwords=cls.PASSWORDS,
            files=cls.FILES,
            env=cls.ENV,
        )
        try:
            cls.server.start()
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
