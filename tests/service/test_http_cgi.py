"""CGI programs and filters as a client sees them: what a program is given
(standard input, arguments, environment), how its output becomes the
response (every header rule), programs that misbehave (too slow, cannot
start, write nothing or a lot, fork children that linger, write malformed
header lines), a client that vanishes, filters by extension for GET and
POST, and a real interpreter (php-cgi) run as a filter."""

import concurrent.futures
import hashlib
import json
import os
import shutil
import unittest

from tvserver import ServerTestCase, TvServer, TVPRO, parse_response, read_response, wait_until

SH = "#!/bin/sh\n"
PY = "#!/usr/bin/env python3\n"

# Programs whose output is given byte for byte.
OUTPUTS = {
    "ctype": b"Content-Type: text/plain\n\njust the text\n",
    "status": b"Status: 404 Gone\nContent-Type: text/plain\n\nnot here\n",
    "cookies": b"Set-Cookie: a=1\nSet-Cookie: b=2\nContent-Type: text/plain\n\ntwo cookies\n",
    "absolute": b"Location: http://example.com/elsewhere\n\n",
    "local": b"Location: /target.htm\n\n",
    "relative": b"Location: somewhere.htm\n\n",
    "whole": b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Own: yes\r\n\r\nthe whole response\n",
    "html": b"<HTML><BODY>straight html</BODY></HTML>\n",
    "nothing": b"",
    "loop": b"Location: /cgi-bin/out-loop.py\n\n",
    "longline": b"X-Long: " + b"y" * 5000 + b"\nContent-Type: text/plain\n\nafter the long line\n",
    "noblank": b"Content-Type: text/plain\nthis line has no colon\n",
    "badnames": b"Bad Name: 1\nX\x01Ctl: 2\nX-Good: fine\nX-Echo: a\rInjected: 3\nContent-Type: text/plain\n\nnames\n",
}


def output_program(data):
    """A Python program that writes data to its standard output."""
    return PY + "import sys\nsys.stdout.buffer.write(%r)\n" % data


ARGS_PROGRAM = PY + """import json, os, sys
print("Content-Type: application/json")
print()
print(json.dumps({"argv": sys.argv[1:], "query": os.environ.get("QUERY_STRING")}))
"""

ENV_PROGRAM = PY + """import json, os
print("Content-Type: application/json")
print()
print(json.dumps(dict(os.environ)))
"""

# Reads the body it is told about from standard input and reports it.
ECHO_PROGRAM = PY + """import hashlib, os, sys
data = sys.stdin.buffer.read(int(os.environ["CONTENT_LENGTH"]))
print("Content-Type: text/plain")
print()
print(len(data), hashlib.sha256(data).hexdigest())
"""

BIG_PROGRAM = SH + "echo 'Content-Type: application/octet-stream'\necho\nhead -c 52428800 /dev/zero\n"

DEAF_PROGRAM = SH + "echo 'deaf to its input' >&2\nprintf 'Content-Type: text/plain\\n\\nnever read\\n'\n"

# Leaves a child running and ends at once.
LINGER_PROGRAM = SH + """sleep 300 </dev/null >/dev/null 2>&1 &
echo $! > linger.pid
printf 'Content-Type: text/plain\\n\\nleft a child\\n'
"""

# Runs past any deadline, with a child that ignores SIGTERM.
SLOW_PROGRAM = SH + """(trap '' TERM; exec sleep 300) </dev/null >/dev/null 2>&1 &
echo $! > slow-child.pid
echo $$ > slow.pid
sleep 300
"""

# Uppercases the requested file (GET) or the posted data (POST).
UPPER_FILTER = SH + """printf 'Content-Type: text/plain\\n\\n'
if [ "$REQUEST_METHOD" = POST ]; then tr a-z A-Z; else tr a-z A-Z < "$1"; fi
"""

EXECUTABLE = {
    "cgi-bin/args.py": ARGS_PROGRAM,
    "cgi-bin/env.py": ENV_PROGRAM,
    "cgi-bin/echo.py": ECHO_PROGRAM,
    "cgi-bin/big.sh": BIG_PROGRAM,
    "cgi-bin/deaf.sh": DEAF_PROGRAM,
    "cgi-bin/linger.sh": LINGER_PROGRAM,
    "cgi-bin/broken.sh": "#!/no/such/interpreter\n",
    "cgi-bin/closes.sh": SH + "printf 'Content-Type: text/plain\\n\\nclosed early\\n'\nexec 1>&-\nsleep 0.2\n",
    "cgi-bin/with space.sh": SH + "printf 'Content-Type: text/plain\\n\\n%s\\n' \"$#\"\n",
    "progs/aliased.sh": SH + "printf 'Content-Type: text/plain\\n\\nfrom the alias\\n'\n",
    "webpages/deep/cgi-bin/wild.sh": SH + "printf 'Content-Type: text/plain\\n\\nwildcard\\n'\n",
    "filters/upper.sh": UPPER_FILTER,
    "slow/slow.sh": SLOW_PROGRAM,
}
# Named apart from Python's modules: a program's directory comes first on
# the module path of every Python program there.
EXECUTABLE.update({"cgi-bin/out-%s.py" % name: output_program(data) for name, data in OUTPUTS.items()})

# Not executable: run by the interpreter its first line names.
SCRIPT_ONLY = {"cgi-bin/plain.sh": SH + "printf 'Content-Type: text/plain\\n\\nrun by sh\\n'\n"}


def make_server(settings="", basehost=""):
    server = TvServer(settings=settings, basehost=basehost, files=dict(EXECUTABLE, **SCRIPT_ONLY))
    for name in EXECUTABLE:
        os.chmod(server.path(name), 0o755)
    return server


def process_gone(pid):
    """True when no process of that id runs (a zombie waiting for its
    reaper counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def raw_exchange(server, request):
    return server.exchange(request.encode("latin-1") if isinstance(request, str) else request)


PHP_CGI = shutil.which("php-cgi")


def cgi_settings(filters="", environment=""):
    return """
[cgi]
    wildcard = 1
[filter]
    up = filters/upper.sh
%s
[cgi-environment]
    my-setting = configured value
%s
""" % (filters, environment)


class CgiServerCase(ServerTestCase):
    SETTINGS = cgi_settings()
    BASEHOST = """
[cgi-alias]
    /progs = progs
"""

    @classmethod
    def setUpClass(cls):
        if not TVPRO:
            raise unittest.SkipTest("TVPRO names the tvpro binary under test")
        cls.server = make_server(cls.SETTINGS, cls.BASEHOST)
        try:
            cls.server.start()
        except BaseException:
            cls.server.cleanup()
            raise

    def temporary_files(self):
        return [n for n in os.listdir(self.server.path("temp")) if n.startswith("pipe")]

    def assert_temporary_files_go(self):
        wait_until(lambda: not self.temporary_files(), 10, 0.05, "the temporary files to be deleted")


class OutputRules(CgiServerCase):
    FILES_TARGET = "<P>the target page</P>\n"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.write("webpages/target.htm", cls.FILES_TARGET)

    def test_header_lines_become_the_response(self):
        cases = [
            # program, status line, expected headers, body
            ("ctype", "HTTP/1.0 200 Ok", {"content-type": "text/plain"}, b"just the text\n"),
            ("status", "HTTP/1.0 404 Gone", {"content-type": "text/plain"}, b"not here\n"),
            ("html", "HTTP/1.0 200 Ok", {"content-type": "text/html"}, OUTPUTS["html"]),
            ("nothing", "HTTP/1.0 200 Ok", {"content-length": "0"}, b""),
            ("longline", "HTTP/1.0 200 Ok", {"content-type": "text/plain", "x-long": None},
             b"after the long line\n"),
            # Without the blank line there is no header: the text is the body.
            ("noblank", "HTTP/1.0 200 Ok", {"content-type": "text/html"}, OUTPUTS["noblank"]),
            ("local", "HTTP/1.0 200 Ok", {"content-type": "text/html"}, self.FILES_TARGET.encode()),
        ]
        for program, status_line, headers, body in cases:
            with self.subTest(program=program):
                response = self.server.get("/cgi-bin/out-%s.py" % program)
                self.assertEqual(status_line, response.status_line)
                for name, value in headers.items():
                    self.assertEqual(value, response.header(name), name)
                self.assertEqual(body, response.body)
                self.assertEqual(str(len(body)), response.header("content-length"))

    def test_locations(self):
        absolute = self.server.get("/cgi-bin/out-absolute.py")
        self.assertEqual(302, absolute.status)
        self.assertEqual("http://example.com/elsewhere", absolute.header("location"))
        self.assertEqual(404, self.server.get("/cgi-bin/out-relative.py").status)
        # A program that sends the server to itself is stopped.
        self.assertEqual(500, self.server.get("/cgi-bin/out-loop.py").status)
        self.assert_temporary_files_go()

    def test_local_redirect_of_a_post_is_served_as_a_get(self):
        response = self.server.request("/cgi-bin/out-local.py", method="POST",
                                       headers=["Content-Length: 5"], body=b"a=1&b")
        self.assertEqual(200, response.status)
        self.assertEqual(self.FILES_TARGET.encode(), response.body)

    def test_repeated_header_lines_all_reach_the_client(self):
        response = self.server.get("/cgi-bin/out-cookies.py")
        cookies = [line for line in response.header_lines if line.lower().startswith("set-cookie:")]
        self.assertEqual(["Set-Cookie: a=1", "Set-Cookie: b=2"], sorted(cookies))

    def test_output_that_is_a_whole_response_is_sent_unchanged(self):
        raw = raw_exchange(self.server, "GET /cgi-bin/out-whole.py HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
        self.assertEqual(OUTPUTS["whole"], raw)

    def test_header_names_that_are_no_token_are_dropped(self):
        response = self.server.get("/cgi-bin/out-badnames.py")
        self.assertEqual(200, response.status)
        self.assertEqual("fine", response.header("x-good"))
        self.assertEqual("a", response.header("x-echo"))
        names = [line.split(":", 1)[0] for line in response.header_lines]
        for bad in ("Bad Name", "X\x01Ctl", "Injected"):
            self.assertNotIn(bad, names)
        self.assertEqual(b"names\n", response.body)

    def test_keep_alive_connection_serves_program_after_program(self):
        # Each program's watch leaves the socket agent before its descriptor
        # is closed, so the descriptors that follow are waited on correctly.
        with self.server.connect() as sock:
            for url, body in [("/cgi-bin/out-ctype.py", b"just the text\n"),
                              ("/cgi-bin/out-status.py", b"not here\n"),
                              ("/target.htm", self.FILES_TARGET.encode()),
                              ("/cgi-bin/out-ctype.py", b"just the text\n")]:
                sock.sendall(("GET %s HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n" % url).encode())
                response = read_response(sock)
                self.assertEqual(body, response.body, url)
                self.assertEqual("Keep-Alive", response.header("connection"), url)
        head = self.server.request("/cgi-bin/out-ctype.py", method="HEAD")
        self.assertEqual(200, head.status)
        self.assertEqual("14", head.header("content-length"))
        self.assertEqual(b"", head.body)

    def test_temporary_files_are_deleted(self):
        for program in ("ctype", "local", "nothing"):
            self.server.get("/cgi-bin/out-%s.py" % program)
        self.assert_temporary_files_go()


class ProgramInput(CgiServerCase):
    def args_of(self, query):
        response = self.server.get("/cgi-bin/args.py?" + query)
        self.assertEqual(200, response.status, response.body)
        return json.loads(response.body)

    def test_query_words_become_arguments_only_without_equals(self):
        cases = [
            ("name=x", []),
            ("word1+word2", ["word1", "word2"]),
            ("%3Btouch+MARK", [";touch", "MARK"]),
            ("a%7Cb+%24(touch%20MARK)", ["a|b", "$(touch MARK)"]),
            ("%60touch%20MARK%60+%22q%27", ["`touch MARK`", "\"q'"]),
            ("line%0Abreak", ["line\nbreak"]),
            ("cut%00here", ["cut"]),
            ("q=%24(touch+MARK)%3B%60x%60", []),
        ]
        for query, words in cases:
            with self.subTest(query=query):
                result = self.args_of(query)
                self.assertEqual(words, result["argv"])
                self.assertEqual(query, result["query"])
        # No word ever reached a shell.
        self.assertFalse(os.path.exists(self.server.path("cgi-bin/MARK")))
        self.assertFalse(os.path.exists(self.server.path("MARK")))

    def test_large_post_arrives_on_standard_input(self):
        body = bytes(range(256)) * 195 + b"x" * 20  # 49,940 bytes
        body = body + b"y" * (50000 - len(body))
        response = self.server.request("/cgi-bin/echo.py", method="POST",
                                       headers=["Content-Length: %d" % len(body)], body=body)
        self.assertEqual(200, response.status)
        self.assertEqual("50000 %s\n" % hashlib.sha256(body).hexdigest(), response.body.decode())
        self.assert_temporary_files_go()

    def test_program_that_never_reads_its_input(self):
        body = b"z" * 50000
        response = self.server.request("/cgi-bin/deaf.sh", method="POST",
                                       headers=["Content-Length: %d" % len(body)], body=body)
        self.assertEqual(b"never read\n", response.body)
        # Its standard error went to the configured log.
        self.assertIn("deaf to its input", self.server.read("logs/cgierr.log"))

    def test_environment(self):
        body = b"alpha=1&beta=two+words"
        response = self.server.request(
            "/cgi-bin/env.py/extra/path?q=1",
            method="POST",
            headers=["Host: 127.0.0.1", "User-Agent: tester/1", "X-Custom: custom value",
                     "Proxy: http://attacker.example/", "Content-Type: application/x-www-form-urlencoded",
                     "Content-Length: %d" % len(body)],
            body=body,
        )
        self.assertEqual(200, response.status, response.body)
        env = json.loads(response.body)
        webpages = os.path.realpath(self.server.path("webpages"))
        expected = {
            "SERVER_SOFTWARE": "Tarvex/Pro",
            "SERVER_VERSION": "2.4c3",
            "SERVER_NAME": "127.0.0.1",
            "SERVER_PORT": str(self.server.port),
            "SERVER_PROTOCOL": "HTTP/1.0",
            "GATEWAY_INTERFACE": "CGI/1.1",
            "REQUEST_METHOD": "POST",
            "SCRIPT_NAME": "/cgi-bin/env.py",
            "PATH_INFO": "/extra/path",
            "QUERY_STRING": "q=1",
            "CONTENT_TYPE": "application/x-www-form-urlencoded",
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_USER": "-",
            "REMOTE_ADDR": "127.0.0.1",
            "REMOTE_HOST": "127.0.0.1",
            "CGI_URL": "/cgi-bin",
            "CGI_STDERR": "logs/cgierr.log",
            "HTTP_USER_AGENT": "tester/1",
            "HTTP_X_CUSTOM": "custom value",
            "HTTP_HOST": "127.0.0.1",
            "FORM_ALPHA": "1",
            "FORM_BETA": "two words",
            "MY_SETTING": "configured value",
        }
        for name, value in expected.items():
            self.assertEqual(value, env.get(name), name)
        self.assertEqual(webpages, os.path.realpath(env["DOCUMENT_ROOT"]))
        self.assertEqual(env["DOCUMENT_ROOT"] + "/extra/path", env["PATH_TRANSLATED"])
        self.assertEqual(os.path.realpath(self.server.path("cgi-bin")), os.path.realpath(env["CGI_ROOT"]))
        self.assertRegex(env["CGI_STDIN"], r"/temp/pipe\d{4,5}\.cgi$")
        self.assertEqual(env["CGI_STDIN"][:-1] + "o", env["CGI_STDOUT"])
        self.assertNotIn("HTTP_PROXY", env)
        # The server's own copied environment, without the password it reads.
        self.assertEqual(os.environ.get("PATH"), env.get("PATH"))
        self.assertNotIn("TARVEX_ADMIN_PASSWORD", env)

        env = json.loads(self.server.get("/cgi-bin/env.py").body)
        self.assertEqual(("GET", "0", "0", ""), (env["REQUEST_METHOD"], env["CONTENT_LENGTH"],
                                                 env["HTTP_CONTENT_LENGTH"], env["QUERY_STRING"]))
        self.assertFalse([name for name in env if name.startswith("FORM_")])


class ProgramBehaviour(CgiServerCase):
    def test_large_output(self):
        with self.server.connect() as sock:
            sock.sendall(b"GET /cgi-bin/big.sh HTTP/1.0\r\n\r\n")
            received = b""
            while b"\r\n\r\n" not in received:
                received += sock.recv(65536)
            head, rest = received.split(b"\r\n\r\n", 1)
            count = len(rest)
            while True:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                count += len(chunk)
        self.assertIn(b"Content-Length: 52428800", head)
        self.assertEqual(52428800, count)

    def test_programs_run_side_by_side(self):
        urls = ["/cgi-bin/out-ctype.py", "/cgi-bin/args.py?a+b", "/cgi-bin/deaf.sh"] * 8
        with concurrent.futures.ThreadPoolExecutor(len(urls)) as pool:
            responses = list(pool.map(self.server.get, urls))
        for url, response in zip(urls, responses):
            self.assertEqual(200, response.status, url)
        self.assertEqual({b"just the text\n", b'{"argv": ["a", "b"], "query": "a+b"}\n', b"never read\n"},
                         {response.body for response in responses})
        self.assert_temporary_files_go()

    def test_program_that_cannot_start(self):
        response = self.server.get("/cgi-bin/broken.sh")
        self.assertEqual(500, response.status)
        self.assertIn(b"Cannot create CGI process - program not found", response.body)
        self.assert_temporary_files_go()

    def test_lingering_child_is_ended_with_its_program(self):
        response = self.server.get("/cgi-bin/linger.sh")
        self.assertEqual(b"left a child\n", response.body)
        pid = int(self.server.read("cgi-bin/linger.pid"))
        wait_until(lambda: process_gone(pid), 10, 0.05, "the lingering child to end")

    def test_program_kinds_and_directories(self):
        cases = [
            ("/cgi-bin/plain.sh", b"run by sh\n"),  # not executable, run by its #! line
            ("/progs/aliased.sh", b"from the alias\n"),  # cgi-alias section
            ("/deep/cgi-bin/wild.sh", b"wildcard\n"),  # cgi:wildcard
            ("/cgi-bin/with%20space.sh?one+two", b"2\n"),  # a space in the program's name
            ("/cgi-bin/closes.sh", b"closed early\n"),  # standard output closed before the end
        ]
        for url, body in cases:
            with self.subTest(url=url):
                response = self.server.get(url)
                self.assertEqual(200, response.status)
                self.assertEqual(body, response.body)

    def test_body_cut_short_by_a_vanishing_client(self):
        with self.server.connect() as sock:
            sock.sendall(b"POST /cgi-bin/echo.py HTTP/1.0\r\nContent-Length: 50000\r\n\r\n" + b"a" * 1000)
            wait_until(self.temporary_files, 10, 0.02, "the body to be spooled")
        self.assert_temporary_files_go()
        self.assertEqual(200, self.server.get("/cgi-bin/out-ctype.py").status)

    def test_shipped_examples(self):
        hello = self.server.get("/cgi-bin/hello.sh?first+second")
        self.assertEqual(200, hello.status)
        self.assertIn(b"Arguments: 2.", hello.body)
        body = b"name=Ann%20%3Cb%3E"
        form = self.server.request("/cgi-bin/form.py", method="POST",
                                   headers=["Content-Length: %d" % len(body)], body=body)
        self.assertEqual(200, form.status)
        self.assertIn(b"Hello, <b>Ann &lt;b&gt;</b>.", form.body)
        index = self.server.get("/")
        self.assertIn(b"/cgi-bin/hello.sh", index.body)
        self.assertIn(b"/cgi-bin/form.py", index.body)


class Filters(CgiServerCase):
    def test_filter_for_get_and_post(self):
        self.server.write("webpages/note.up", "shout this\n")
        get = self.server.get("/note.up")
        self.assertEqual(200, get.status)
        self.assertEqual("text/plain", get.header("content-type"))
        self.assertEqual(b"SHOUT THIS\n", get.body)
        post = self.server.request("/note.up", method="POST", headers=["Content-Length: 11"],
                                   body=b"posted text")
        self.assertEqual(b"POSTED TEXT", post.body)
        self.assert_temporary_files_go()


@unittest.skipUnless(PHP_CGI, "php-cgi is not installed")
class PhpFilter(CgiServerCase):
    # php-cgi refuses to run unless it is told that a server started it.
    SETTINGS = cgi_settings("    php = %s" % PHP_CGI, "    redirect-status = 200")

    def test_php_page(self):
        self.server.write("webpages/sum.php", "<?php header('X-Made-By: php'); ?>"
                          "<p>sum=<?php echo 2 + 3; ?> query=<?php echo htmlspecialchars($_GET['q']); ?></p>\n")
        response = self.server.get("/sum.php?q=%3Cx%3E")
        self.assertEqual(200, response.status, response.body)
        self.assertEqual("php", response.header("x-made-by"))
        self.assertTrue(response.header("content-type").startswith("text/html"))
        self.assertEqual(b"<p>sum=5 query=&lt;x&gt;</p>\n", response.body)
        self.server.write("webpages/post.php", "<?php echo 'got ', htmlspecialchars($_POST['a']), \"\\n\"; ?>")
        posted = self.server.request("/post.php", method="POST", body=b"a=%3Cposted%3E",
                                     headers=["Content-Type: application/x-www-form-urlencoded",
                                              "Content-Length: 14"])
        self.assertEqual(b"got &lt;posted&gt;\n", posted.body)


class Variants(unittest.TestCase):
    """Programs without redirection, in a working directory of the
    configuration's, with their files kept for debugging."""

    def setUp(self):
        if not TVPRO:
            self.skipTest("TVPRO names the tvpro binary under test")
        self.server = make_server("\n[cgi]\n    stdio = 0\n    workdir = webpages\n    debug = 1\n")
        self.server.write("cgi-bin/own-files.sh", SH + """read line < "$CGI_STDIN"
printf 'Content-Type: text/plain\\n\\n%s\\n%s\\n' "$(pwd)" "$line" > "$CGI_STDOUT"
""")
        os.chmod(self.server.path("cgi-bin/own-files.sh"), 0o755)
        self.server.start()

    def tearDown(self):
        self.server.stop()

    def test_program_writes_its_own_files(self):
        response = self.server.request("/cgi-bin/own-files.sh", method="POST",
                                       headers=["Content-Length: 9"], body=b"posted=ok")
        self.assertEqual(200, response.status, response.body)
        here, line = response.body.decode().splitlines()
        self.assertEqual(os.path.realpath(self.server.path("webpages")), os.path.realpath(here))
        self.assertEqual("posted=ok", line)
        kept = sorted(n.rsplit(".", 1)[1] for n in os.listdir(self.server.path("temp")) if n.startswith("pipe"))
        self.assertEqual(["cgi", "cgo"], kept)


class MsdosStyle(CgiServerCase):
    SETTINGS = "\n[cgi]\n    msdos-style = 1\n"

    def test_file_names_are_written_with_backslashes(self):
        env = json.loads(self.server.get("/cgi-bin/env.py").body)
        for name in ("CGI_STDIN", "CGI_STDOUT", "DOCUMENT_ROOT", "CGI_ROOT"):
            self.assertIn("\\", env[name], name)
            self.assertNotIn("/", env[name], name)
        self.assertTrue(env["CGI_STDIN"].endswith(".cgi"))


class Deadline(unittest.TestCase):
    def setUp(self):
        if not TVPRO:
            self.skipTest("TVPRO names the tvpro binary under test")
        self.server = make_server("\n[cgi]\n    timeout = 1\n", "\n[cgi-alias]\n    /slow = slow\n")
        self.server.start()

    def tearDown(self):
        self.server.stop()

    def test_program_past_its_deadline_is_ended_with_its_group(self):
        response = parse_response(raw_exchange(self.server, "GET /slow/slow.sh HTTP/1.0\r\n\r\n"))
        self.assertEqual(502, response.status)
        pids = [int(self.server.read("slow/%s.pid" % name)) for name in ("slow", "slow-child")]
        for pid in pids:
            wait_until(lambda: process_gone(pid), 10, 0.05, "process %d to end" % pid)
        self.assertEqual(200, self.server.get("/cgi-bin/out-ctype.py").status)
        wait_until(lambda: not [n for n in os.listdir(self.server.path("temp")) if n.startswith("pipe")],
                   10, 0.05, "the temporary files to be deleted")


if __name__ == "__main__":
    unittest.main()
