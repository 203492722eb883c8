"""Program entry of the real tvpro binary: help and version texts, the
command-line errors and their exit codes, the working directory, the
configuration read from it, quiet mode, a real detach into the background,
and a plain run that ends at once with no memory report.

The binary is named by the environment variable TVPRO; every case runs in a
fresh temporary directory with PATH pointing at that directory alone, so no
stray configuration file is found.  An empty working directory has no
password file, so the web server declines to start and the run ends at once;
the detach test serves a copy of the shipped working directory instead.
"""

import os
import signal
import socket
import subprocess
import tempfile
import unittest

from tvserver import TvServer, wait_until

TVPRO = os.environ.get("TVPRO", "")

USAGE = (
    "Syntax: tvpro [options...]\n"
    "Options:\n"
    "  -w directory     Working directory for server\n"
    "  -r directory     Root directory for web pages (webpages)\n"
    "  -c directory     Directory for CGI programs (cgi-bin)\n"
    "  -b portbase      Shift HTTP port 80 by this value.  E.g. to run\n"
    "                   Tarvex/Pro on port 5080, do 'tvpro -b 5000'\n"
    "  -f directory     Root directory for FTP files (webpages)\n"
    "  -q               Quite mode: no messages\n"
    "  -s               Server mode: run as background job\n"
    "  -S               Console mode: run as foreground job\n"
    "  -t               Trace all socket i/o operations to log file\n"
    "  -v               Show Tarvex/Pro version information\n"
    "  -h               Show summary of command-line options\n"
    "\n"
    "The order of arguments is not important. Switches and filenames\n"
    "are case sensitive. See documentation for detailed information.\n"
)
MISSING = "Argument missing - type 'tarvex -h' for help\n"
INVALID = "Invalid arguments - type 'tarvex -h' for help\n"
MOVING = "Moving into the background\n"


@unittest.skipUnless(TVPRO, "TVPRO names the binary under test")
class TvproEntry(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="tvpro-")
        self.work = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def run_tvpro(self, *args, cwd=None):
        env = dict(os.environ, PATH=self.work)
        return subprocess.run(
            [TVPRO, *args],
            cwd=cwd or self.work,
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=60,
        )

    def write(self, name, text):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def assert_banner(self, line):
        self.assertIn("Tarvex/Pro", line)
        self.assertTrue(line.endswith("\n") and line.count("\n") == 1, repr(line))

    def assert_banner_first(self, out):
        """The banner is the first line; console messages of the run follow."""
        self.assert_banner(out.splitlines(keepends=True)[0] if out else "")

    def assert_version_block(self, out):
        lines = out.splitlines(keepends=True)
        self.assertEqual(4, len(lines), out)
        self.assert_banner(lines[0])
        self.assertRegex(
            lines[1],
            r"^  Compiled on \. \. \. \. \.: [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d\n$",
        )
        self.assertRegex(lines[2], r"^  ARK kernel version  \.: \d+(\.\d+)+\n$")
        self.assertRegex(lines[3], r"^  KEL library version \.: \d+(\.\d+)+\n$")

    def assert_no_memory_report(self, directory=None):
        report = os.path.join(directory or self.work, "memtrace.lst")
        self.assertFalse(os.path.exists(report), "memtrace.lst was written")

    def test_help_prints_banner_and_exact_usage(self):
        for switch in ("-h", "-help"):
            result = self.run_tvpro(switch)
            self.assertEqual(0, result.returncode)
            self.assertEqual("", result.stderr)
            banner, _, rest = result.stdout.partition("\n")
            self.assert_banner(banner + "\n")
            self.assertEqual(USAGE, rest)

    def test_version_block(self):
        result = self.run_tvpro("-v")
        self.assertEqual(0, result.returncode)
        self.assert_version_block(result.stdout)

    def test_version_answers_even_after_an_unknown_switch(self):
        result = self.run_tvpro("-x", "-q", "-v")
        self.assertEqual(0, result.returncode)
        self.assert_version_block(result.stdout)

    def test_command_line_errors(self):
        cases = [
            (["-r"], MISSING),
            # The value of -r may not begin with "-": reading stops there and
            # -r is still waiting for its value.
            (["-r", "-q"], MISSING),
            (["-q", "-b"], MISSING),
            (["webpages"], INVALID),
            (["webpages", "-v"], INVALID),
            (["-x"], INVALID),
            (["-r", "pages", "more"], INVALID),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_tvpro(*args)
                self.assertEqual(1, result.returncode)
                self.assertEqual(message, result.stdout)
                self.assert_no_memory_report()

    def test_missing_working_directory(self):
        missing = os.path.join(self.work, "no-such-dir")
        result = self.run_tvpro("-w", missing)
        self.assertEqual(1, result.returncode)
        self.assertEqual(
            "Can't work in '%s' - No such file or directory\n" % missing, result.stdout
        )

    def test_plain_run_ends_at_once_with_clean_memory(self):
        result = self.run_tvpro()
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual("", result.stderr)
        self.assert_banner_first(result.stdout)
        self.assertNotIn("Moving into the background", result.stdout)
        self.assert_no_memory_report()

    def test_quiet_prints_nothing(self):
        for args in (["-q"], ["-q", "-s"], ["-q", "-t", "-b", "5000"]):
            with self.subTest(args=args):
                result = self.run_tvpro(*args)
                self.assertEqual(0, result.returncode)
                self.assertEqual("", result.stdout)
                self.assertEqual("", result.stderr)
                self.assert_no_memory_report()

    def test_background_detaches(self):
        result = self.run_tvpro("-s")
        self.assertEqual(0, result.returncode)
        lines = result.stdout.splitlines(keepends=True)
        self.assertEqual(2, len(lines), result.stdout)
        self.assert_banner(lines[0])
        self.assertEqual(MOVING, lines[1])
        # The detached process finds nothing to serve here and ends; it must
        # be gone before the directory it writes its logs into is removed.
        wait_until(lambda: self.server_process(self.work) is None,
                   message="the detached process to end")

    def test_background_server_runs_detached_until_terminated(self):
        # The command returns at once with status 0 while the server goes on
        # in a session of its own, with its standard files on /dev/null,
        # until a termination signal ends it cleanly.
        server = TvServer()
        daemon = None
        try:
            result = subprocess.run(
                [TVPRO, "-w", server.work, "-b", str(server.base), "-s"],
                cwd=server.work,
                env=server.env,
                stdin=subprocess.DEVNULL,
                capture_output=True,
                text=True,
                timeout=60,
            )
            self.assertEqual(0, result.returncode, result.stdout)
            lines = result.stdout.splitlines(keepends=True)
            self.assertEqual(2, len(lines), result.stdout)
            self.assert_banner(lines[0])
            self.assertEqual(MOVING, lines[1])
            daemon = wait_until(lambda: self.server_process(server.work), message="the detached server")
            wait_until(lambda: self.accepts(server.port), message="the detached server to accept")
            with open("/proc/%d/stat" % daemon) as f:
                fields = f.read().rpartition(")")[2].split()
            parent, session = int(fields[1]), int(fields[3])
            self.assertNotEqual(os.getpid(), parent)
            self.assertEqual(daemon, session, "not the leader of a session of its own")
            for fd in (0, 1, 2):
                self.assertEqual("/dev/null", os.readlink("/proc/%d/fd/%d" % (daemon, fd)))
            os.kill(daemon, signal.SIGTERM)
            wait_until(lambda: not self.alive(daemon), timeout=30, message="the server to end")
            daemon = None
            self.assertFalse(os.path.exists(server.path("memtrace.lst")), "memtrace.lst was written")
        finally:
            if daemon is not None and self.alive(daemon):
                os.kill(daemon, signal.SIGKILL)
            server.cleanup()

    @staticmethod
    def server_process(work):
        """The pid of a tvpro process whose current directory is work."""
        binary = os.path.realpath(TVPRO)
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/exe" % entry) == binary and os.readlink(
                    "/proc/%s/cwd" % entry
                ) == os.path.realpath(work):
                    return int(entry)
            except OSError:
                continue
        return None

    @staticmethod
    def alive(pid):
        """True while the process exists and is not a zombie."""
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rpartition(")")[2].split()[0] != "Z"
        except OSError:
            return False

    @staticmethod
    def accepts(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def test_configuration_is_read_in_the_working_directory(self):
        # server:background set in the site's files moves the server into the
        # background unless -S (or the defaults file) says otherwise.
        cases = [
            ({"tarvex.cfg": "[server]\nbackground = 1\n"}, [], True),
            ({"tarvex.cfg": "[server]\nbackground = 1\n"}, ["-S"], False),
            (
                {
                    "tarvex.cfg": "[server]\nbackground = 1\ndefaults = site.cfg\n",
                    "site.cfg": "[server]\nbackground = 0\n",
                },
                [],
                False,
            ),
            ({"tarvex.cfg": "[server]\nbackground = 0\n"}, ["-s"], True),
        ]
        for index, (files, args, moves) in enumerate(cases):
            with self.subTest(files=files, args=args):
                site = "site%d" % index
                for name, text in files.items():
                    self.write(os.path.join(site, name), text)
                result = self.run_tvpro("-w", os.path.join(self.work, site), *args)
                self.assertEqual(0, result.returncode, result.stdout)
                self.assertEqual(moves, MOVING in result.stdout, result.stdout)
                if not moves:
                    self.assert_no_memory_report(os.path.join(self.work, site))
                else:
                    # As in test_background_detaches: the detached process
                    # writes into its directory until it has ended.
                    wait_until(lambda: self.server_process(os.path.join(self.work, site)) is None,
                               message="the detached process to end")

    def test_relative_working_directory(self):
        os.mkdir(os.path.join(self.work, "site"))
        result = self.run_tvpro("-web", "site")
        self.assertEqual(0, result.returncode)
        self.assert_banner_first(result.stdout)


if __name__ == "__main__":
    unittest.main()
