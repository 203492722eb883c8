"""The FTP service with Python's ftplib against the real tvpro: log-in,
listings, downloads and uploads byte for byte (binary and ASCII, passive
and active), permissions and quotas, attempts to leave the user's root,
bad commands and PORT arguments, a passive connection from another
address, clients that vanish half-way, and the FTP access and error logs.
After each hostile case the server must still serve the next client."""

import ftplib
import io
import os
import random
import socket

from tvserver import LOOPBACK, WORKDIR, ServerTestCase, wait_until

PASSWORD = "ftp-%08x" % random.getrandbits(32)
BINARY = bytes(random.getrandbits(8) for _ in range(300000))
TEXT = b"first line\nsecond line\n\nlast\n"

SETTINGS = """
[ftp]
    enabled = 1
    timeout = 10
"""

# The shipped users plus two boxed users with a small quota, a user whose
# rights come from the directory file's sections, one without a password
# entry and one with an empty one.
USERS = """
[upload]
    soft-quota = 200
    hard-quota = 300
[boxed]
    password   = box-pass
    root       = boxed
    access     = GPDMR
    use-quotas = 1
    soft-quota = 0.5
    hard-quota = 1
[boxed2]
    password   = box-pass
    root       = boxed2
    access     = GPDMR
    use-quotas = 1
    soft-quota = 0.5
    hard-quota = 1
[writer]
    password = write-pass
    access   = G
[nopassword]
    access = G
[open]
    password = ""
    access   = G
"""

# The nearest section that names the user applies: upload-new-only in
# /drop, every right in /drop/keep below it, read-only elsewhere.
DIRECTORIES = """
[drop]
    writer = U
[drop/keep]
    writer = GPDMR
"""

with open(os.path.join(WORKDIR, "ftpusers.aut"), "rb") as shipped:
    SHIPPED_USERS = shipped.read()
with open(os.path.join(WORKDIR, "ftpdirs.aut"), "rb") as shipped:
    SHIPPED_DIRECTORIES = shipped.read()

FILES = {
    "ftpusers.aut": SHIPPED_USERS + USERS.encode(),
    "ftpdirs.aut": SHIPPED_DIRECTORIES + DIRECTORIES.encode(),
    "ftproot/pub/data.bin": BINARY,
    "ftproot/pub/text.txt": TEXT,
    "ftproot/drop/old.txt": TEXT,
    "ftproot/drop/keep/old.txt": TEXT,
    "ftproot/boxed/.keep": b"",
    "ftproot/boxed2/.keep": b"",
    "outside/secret.txt": b"not for FTP clients\n",
}


class FtpServiceTest(ServerTestCase):
    SETTINGS = SETTINGS
    FILES = FILES
    ENV = {"TARVEX_FTP_PASSWORD": PASSWORD}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.wait_ready(port=21 + cls.server.base)
        os.symlink(cls.server.path("outside"), cls.server.path("ftproot/pub/escape"))
        with open(cls.server.path("ftproot/pub/large.bin"), "wb") as f:
            f.truncate(100 * 1000 * 1000)  # 100 MB that take no disk
        cls.port = 21 + cls.server.base

    def connect(self, user="anonymous", password="tester@example.com", passive=True):
        ftp = ftplib.FTP()
        ftp.connect(LOOPBACK, self.port, timeout=10)
        ftp.login(user, password)
        ftp.set_pasv(passive)
        self.addCleanup(ftp.close)
        return ftp

    def download(self, ftp, name, text=False):
        out = io.BytesIO()
        if text:
            ftp.voidcmd("TYPE A")
            with ftp.transfercmd("RETR " + name) as conn:
                while chunk := conn.recv(65536):
                    out.write(chunk)
            ftp.voidresp()
        else:
            ftp.retrbinary("RETR " + name, out.write)
        return out.getvalue()

    def assert_serving(self):
        ftp = self.connect()
        self.assertIn("pub", ftp.nlst())
        ftp.quit()

    # ---- log-in ---------------------------------------------------------

    def test_log_in(self):
        cases = [
            ("anonymous", "me@example.com", "230"),
            ("ANONYMOUS", "x", "230"),
            ("upload", PASSWORD, "230"),
            ("upload", PASSWORD + "x", "530"),
            ("upload", "", "530"),
            ("nopassword", "anything", "530"),
            ("stranger", "anything", "530"),
        ]
        for user, password, code in cases:
            with self.subTest(user=user, password=password):
                ftp = ftplib.FTP()
                ftp.connect(LOOPBACK, self.port, timeout=10)
                try:
                    reply = ftp.login(user, password)
                except ftplib.error_perm as error:
                    reply = str(error)
                self.assertTrue(reply.startswith(code), reply)
                ftp.close()
        ftp = ftplib.FTP()
        ftp.connect(LOOPBACK, self.port, timeout=10)
        self.assertTrue(ftp.sendcmd("USER open").startswith("230"))  # no password asked
        ftp.close()

    def test_commands_before_log_in_and_bad_lines(self):
        with socket.create_connection((LOOPBACK, self.port), timeout=10) as s:
            f = s.makefile("rb")
            self.assertTrue(f.readline().startswith(b"220"))
            for line, code in [
                (b"LIST\r\n", b"503"),
                (b"FROB x\r\n", b"500"),
                (b"SITE x\r\n", b"502"),
                (b"NOOP\r\n", b"200"),
                (b"SYST\r\n", b"503"),
                (b"PASS x\r\n", b"503"),
            ]:
                s.sendall(line)
                reply = f.readline()
                self.assertTrue(reply.startswith(code), (line, reply))
            s.sendall(b"USER\r\n")  # no name: 501, then 221 and the end
            self.assertTrue(f.readline().startswith(b"501"))
            self.assertTrue(f.readline().startswith(b"221"))
            self.assertEqual(b"", f.readline())
        with socket.create_connection((LOOPBACK, self.port), timeout=10) as s:
            f = s.makefile("rb")
            f.readline()
            s.sendall(b"x" * 4096)  # a line that never ends closes the connection
            self.assertEqual(b"", f.readline())
        self.assert_serving()

    def test_nul_and_cr_end_a_line(self):
        with socket.create_connection((LOOPBACK, self.port), timeout=10) as s:
            f = s.makefile("rb")
            f.readline()
            s.sendall(b"NOOP\0 whatever follows\r\n")
            self.assertTrue(f.readline().startswith(b"200"))
            s.sendall(b"USER anonymous\rPASS x\r\n")  # the user is "anonymous"
            self.assertTrue(f.readline().startswith(b"331 Anonymous"))
            s.sendall(b"PASS me@example.com\0\r\n")
            self.assertTrue(f.readline().startswith(b"230"))
        self.assert_serving()

    def test_commands_without_their_argument(self):
        ftp = self.connect("upload", PASSWORD)
        ftp.cwd("/incoming")
        cases = [
            ("CWD", "250"),  # stays where it is
            ("TYPE", "501"),
            ("STRU", "504"),
            ("MODE", "504"),
            ("PORT", "501"),
            ("REST", "504"),
            ("SIZE", "550"),
            ("RETR", "550"),
            ("RNFR", "550"),
            ("RNTO", "503"),  # no RNFR before it
            ("RNFR /pub/text.txt", "350"),
            ("RNTO", "501"),
            ("DELE", "501"),
            ("MKD", "501"),
            ("STOR", "503"),  # no PORT or PASV before it
            ("PASS", "503"),
            ("USER", "501"),
        ]
        for command, code in cases:
            with self.subTest(command=command):
                ftp.putline(command)
                reply = ftp.getline()
                while reply[3:4] == "-":
                    reply = ftp.getline()
                self.assertTrue(reply.startswith(code), reply)
        self.assertTrue(ftp.getline().startswith("221"))  # USER without a name ends the session
        self.assert_serving()

    def test_quit_leaves_the_time_wait_with_the_client(self):
        # Kept by the server on its control port, the TIME-WAIT of a closed
        # session would stall a new connection from the same client port.
        def time_waits():
            with open("/proc/net/tcp") as table:
                rows = [line.split() for line in table.readlines()[1:]]
            return {(int(r[1].split(":")[1], 16), int(r[2].split(":")[1], 16)) for r in rows if r[3] == "06"}

        with socket.create_connection((LOOPBACK, self.port), timeout=10) as s:
            client_port = s.getsockname()[1]
            f = s.makefile("rb")
            f.readline()
            s.sendall(b"QUIT\r\n")
            self.assertTrue(f.readline().startswith(b"221"))
            f.close()
        wait_until(lambda: (client_port, self.port) in time_waits(), 10)
        self.assertNotIn((self.port, client_port), time_waits())

    def test_system_and_help(self):
        ftp = self.connect()
        self.assertEqual("215 UNIX Type: L8", ftp.sendcmd("SYST"))
        self.assertIn("SIZE", ftp.sendcmd("HELP"))
        self.assertEqual("213 %d" % len(BINARY), ftp.sendcmd("SIZE /pub/data.bin"))
        self.assertEqual("257 \"/\" is the current directory", ftp.sendcmd("PWD"))

    # ---- listings and transfers -----------------------------------------

    def test_listings(self):
        ftp = self.connect()
        self.assertEqual(["boxed", "boxed2", "drop", "incoming", "pub"], ftp.nlst())
        lines = []
        ftp.retrlines("LIST pub", lines.append)
        names = [line.split()[-1] for line in lines]
        self.assertEqual(["data.bin", "large.bin", "readme.txt", "text.txt"], names)  # the link out of the root is not shown
        data = [line for line in lines if line.endswith(" data.bin")][0]
        self.assertTrue(data.startswith("-rw"), data)
        self.assertIn(" %d " % len(BINARY), data)
        ftp.cwd("/pub")
        self.assertEqual(["readme.txt", "text.txt"], ftp.nlst("*.txt"))

    def test_downloads_are_exact(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp = self.connect(passive=passive)
                self.assertEqual(BINARY, self.download(ftp, "/pub/data.bin"))
                self.assertEqual(TEXT.replace(b"\n", b"\r\n"), self.download(ftp, "pub/text.txt", True))
                self.assertEqual(TEXT, self.download(ftp, "pub/text.txt"))
                ftp.quit()

    def test_uploads_are_exact(self):
        ftp = self.connect("upload", PASSWORD)
        ftp.cwd("/incoming")
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp.set_pasv(passive)
                name = "up-%s.bin" % passive
                self.assertTrue(ftp.storbinary("STOR " + name, io.BytesIO(BINARY)).startswith("226"))
                with open(self.server.path("ftproot/incoming/" + name), "rb") as f:
                    self.assertEqual(BINARY, f.read())
                self.assertEqual(BINARY, self.download(ftp, name))
        # A restarted upload (REST, then STOR of the rest) and a binary APPE
        # keep what is there and add the bytes unconverted.
        ftp.set_pasv(True)
        self.assertTrue(ftp.storbinary("STOR resumed.bin", io.BytesIO(BINARY[:100000])).startswith("226"))
        ftp.storbinary("STOR resumed.bin", io.BytesIO(BINARY[70000:]), rest=70000)
        self.assertEqual(BINARY, self.download(ftp, "resumed.bin"))
        self.assertTrue(ftp.storbinary("STOR appended.bin", io.BytesIO(BINARY[:1000])).startswith("226"))
        self.assertTrue(ftp.storbinary("APPE appended.bin", io.BytesIO(BINARY[1000:])).startswith("226"))
        self.assertEqual(BINARY, self.download(ftp, "appended.bin"))
        ftp.voidcmd("TYPE A")
        with ftp.transfercmd("STOR crlf.txt") as conn:
            conn.sendall(b"one\r\ntwo\r\n")
        ftp.voidresp()
        with open(self.server.path("ftproot/incoming/crlf.txt"), "rb") as f:
            self.assertEqual(b"one\ntwo\n", f.read())
        ftp.voidcmd("TYPE I")
        self.assertTrue(ftp.sendcmd("RNFR crlf.txt").startswith("350"))
        self.assertTrue(ftp.sendcmd("RNTO renamed.txt").startswith("250"))
        self.assertTrue(os.path.exists(self.server.path("ftproot/incoming/renamed.txt")))
        self.assertTrue(ftp.delete("renamed.txt").startswith("250"))
        self.assertTrue(ftp.sendcmd("MKD made").startswith("250"))
        self.assertTrue(os.path.isdir(self.server.path("ftproot/incoming/made")))
        self.assertTrue(ftp.rmd("made").startswith("250"))

    # ---- permissions, quotas, escapes -----------------------------------

    def assert_refused(self, call, code):
        with self.assertRaises(ftplib.Error) as caught:
            call()
        self.assertTrue(str(caught.exception).startswith(code), str(caught.exception))

    def test_permissions_are_enforced(self):
        anonymous = self.connect()
        upload = self.connect("upload", PASSWORD)
        cases = [
            (lambda: anonymous.storbinary("STOR /incoming/a.bin", io.BytesIO(b"x")), "553"),
            (lambda: anonymous.delete("/pub/text.txt"), "553"),
            (lambda: anonymous.mkd("/pub/new"), "553"),
            (lambda: anonymous.rename("/pub/text.txt", "/pub/t2.txt"), "553"),
            (lambda: upload.storbinary("STOR /pub/a.bin", io.BytesIO(b"x")), "553"),
            (lambda: upload.delete("/pub/text.txt"), "553"),
        ]
        for call, code in cases:
            self.assert_refused(call, code)
        self.assertTrue(os.path.exists(self.server.path("ftproot/pub/text.txt")))
        self.assertFalse(os.path.exists(self.server.path("ftproot/pub/a.bin")))

    def test_quota(self):
        ftp = self.connect("boxed", "box-pass")
        half = b"q" * 600000
        self.assertTrue(ftp.storbinary("STOR one.bin", io.BytesIO(half)).startswith("226"))
        reply = ftp.storbinary("STOR two.bin", io.BytesIO(half))
        self.assertTrue(reply.startswith("226"), reply)
        # Above the hard quota now: the next upload is refused, PWD warns.
        self.assert_refused(lambda: ftp.storbinary("STOR three.bin", io.BytesIO(b"x")), "452")
        self.assertIn("quota exceeded", ftp.sendcmd("PWD"))
        ftp.delete("two.bin")
        self.assertTrue(ftp.storbinary("STOR three.bin", io.BytesIO(b"x")).startswith("226"))
        self.assertEqual(["one.bin", "three.bin"], sorted(ftp.nlst()))

    def test_directory_sections_decide_the_rights(self):
        ftp = self.connect("writer", "write-pass")
        new = lambda name: ftp.storbinary("STOR " + name, io.BytesIO(b"new\n"))
        # /drop: new files only (U); no replacing, deleting or directories.
        self.assertTrue(new("/drop/new.txt").startswith("226"))
        for call in [lambda: new("/drop/new.txt"), lambda: new("/drop/old.txt"),
                     lambda: ftp.delete("/drop/new.txt"), lambda: ftp.mkd("/drop/made"),
                     lambda: ftp.rename("/drop/new.txt", "/drop/other.txt"),
                     lambda: new("/pub/new.txt")]:
            self.assert_refused(call, "553")
        with open(self.server.path("ftproot/drop/old.txt"), "rb") as f:
            self.assertEqual(TEXT, f.read())
        # /drop/keep, below it: the nearer section gives every right.
        self.assertTrue(new("/drop/keep/old.txt").startswith("226"))
        with open(self.server.path("ftproot/drop/keep/old.txt"), "rb") as f:
            self.assertEqual(b"new\n", f.read())
        self.assertTrue(ftp.rename("/drop/keep/old.txt", "/drop/keep/moved.txt").startswith("250"))
        self.assertTrue(ftp.delete("/drop/keep/moved.txt").startswith("250"))
        self.assertTrue(ftp.sendcmd("MKD /drop/keep/made").startswith("250"))
        self.assertTrue(ftp.rmd("/drop/keep/made").startswith("250"))
        self.assertEqual(TEXT, self.download(ftp, "/pub/text.txt"))  # G from `access`

    def test_cut_upload_counts_against_the_quota(self):
        ftp = self.connect("boxed2", "box-pass")
        self.assertTrue(ftp.storbinary("STOR whole.bin", io.BytesIO(b"w" * 600000)).startswith("226"))
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("STOR cut.bin")
        conn.sendall(b"c" * 500000)
        conn.close()  # half-way: what arrived is kept
        ftp.voidresp()
        wait_until(lambda: os.path.getsize(self.server.path("ftproot/boxed2/cut.bin")) == 500000, 10)
        # 1.1 MB now, above the hard quota of 1 MB.
        self.assert_refused(lambda: ftp.storbinary("STOR more.bin", io.BytesIO(b"x")), "452")
        ftp.delete("cut.bin")
        self.assertTrue(ftp.storbinary("STOR more.bin", io.BytesIO(b"x")).startswith("226"))

    def test_paths_never_leave_the_root(self):
        ftp = self.connect()
        ftp.cwd("/pub")
        ftp.cwd("../../..")
        self.assertEqual("/", ftp.pwd())
        for name in ["../../tarvex.cfg", "/../outside/secret.txt", "..\\..\\tarvex.cfg",
                     "//etc/passwd", "/pub/escape/secret.txt", "%2e%2e/tarvex.cfg"]:
            with self.subTest(name=name):
                self.assert_refused(lambda: self.download(ftp, name), "550")
        self.assert_refused(lambda: ftp.cwd("/pub/escape"), "550")
        lines = []
        ftp.retrlines("LIST /pub/escape", lines.append)  # the link's contents are not listed
        self.assertFalse([line for line in lines if "secret" in line], lines)
        self.assertNotIn("secret.txt", ftp.nlst("/pub/escape"))
        boxed = self.connect("boxed", "box-pass")
        self.assertEqual([], [n for n in boxed.nlst("/") if n in ("pub", "incoming")])
        self.assert_refused(lambda: self.download(boxed, "../pub/data.bin"), "550")

    # ---- data connections -----------------------------------------------

    def test_restart_position(self):
        ftp = self.connect()
        self.assertEqual("350 Restarting from 1000", ftp.sendcmd("REST 1000"))
        out = io.BytesIO()
        ftp.retrbinary("RETR /pub/data.bin", out.write, rest=123456)
        self.assertEqual(BINARY[123456:], out.getvalue())
        self.assertEqual(BINARY, self.download(ftp, "/pub/data.bin"))  # REST holds for one transfer
        self.assert_refused(lambda: ftp.sendcmd("REST x"), "504")

    def test_abort_during_a_transfer(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp = self.connect(passive=passive)
                ftp.voidcmd("TYPE I")
                conn = ftp.transfercmd("RETR /pub/large.bin")
                self.assertTrue(conn.recv(1000))  # the client stops reading here
                reply = ftp.abort()
                self.assertTrue(reply.startswith("426"), reply)
                conn.close()
                self.assertEqual("200 Command okay", ftp.sendcmd("NOOP"))
                self.assertEqual(TEXT, self.download(ftp, "/pub/text.txt"))

    def test_passive_ports_are_not_shared_and_not_leaked(self):
        first, second = self.connect(), self.connect()
        ports = {ftplib.parse227(ftp.sendcmd("PASV"))[1] for ftp in (first, second)}
        self.assertEqual(2, len(ports))
        self.assertEqual(TEXT, self.download(second, "/pub/text.txt"))
        baseline = self.server.settled_fds()
        for _ in range(1000):
            first.sendcmd("PASV")  # each one replaces the last
        self.assertEqual(TEXT, self.download(first, "/pub/text.txt"))
        self.server.assert_fds_back_to(baseline)

    def test_clients_that_never_send(self):
        baseline = self.server.settled_fds()
        silent = [socket.create_connection((LOOPBACK, self.port), timeout=10) for _ in range(200)]
        # Up to the thread limit (ftp:limit, 25) they are greeted; the next
        # ones are closed at once.
        greeted = [s.recv(100).startswith(b"220") for s in silent[:30]]
        self.assertEqual([True] * 25 + [False] * 5, greeted)
        for s in silent:
            s.close()
        self.server.assert_fds_back_to(baseline)
        self.assert_serving()

    def test_port_must_name_the_client(self):
        ftp = self.connect()
        for argument in ["10,0,0,1,4,1", "127,0,0,2,4,1", "127,0,0,1,300,1", "1,2,3", "a,b,c,d,e,f"]:
            with self.subTest(argument=argument):
                self.assert_refused(lambda: ftp.sendcmd("PORT " + argument), "501")
        closed = socket.socket()
        closed.bind((LOOPBACK, 0))
        port = closed.getsockname()[1]
        closed.close()  # nobody listens there now
        ftp.voidcmd("TYPE I")
        self.assertTrue(ftp.sendcmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255)).startswith("200"))
        with self.assertRaises(ftplib.error_temp) as caught:
            ftp.sendcmd("RETR /pub/text.txt")
        self.assertTrue(str(caught.exception).startswith("425"), str(caught.exception))
        self.assertEqual(TEXT, self.download(self.connect(), "/pub/text.txt"))

    def test_passive_connection_from_another_address_is_closed(self):
        ftp = self.connect()
        ftp.voidcmd("TYPE I")
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        stranger = socket.socket()
        stranger.bind(("127.0.0.2", 0))
        stranger.settimeout(10)
        stranger.connect((host, port))
        self.assertEqual(b"", stranger.recv(10))
        stranger.close()
        with socket.create_connection((host, port), timeout=10) as data:
            ftp.sendcmd("RETR /pub/text.txt")
            received = b""
            while chunk := data.recv(65536):
                received += chunk
        ftp.voidresp()
        self.assertEqual(TEXT, received)

    def test_extended_passive_and_port(self):
        ftp = self.connect()
        ftp.voidcmd("TYPE I")
        # EPSV: the port alone; the client connects to the control address.
        host, port = ftplib.parse229(ftp.sendcmd("EPSV"), ftp.sock.getpeername())
        with socket.create_connection((host, port), timeout=10) as data:
            ftp.sendcmd("RETR /pub/data.bin")
            received = b""
            while chunk := data.recv(65536):
                received += chunk
        ftp.voidresp()
        self.assertEqual(BINARY, received)
        # EPRT: the client's own address and a port it listens on.
        with socket.socket() as listener:
            listener.bind((LOOPBACK, 0))
            listener.listen(1)
            listener.settimeout(10)
            port = listener.getsockname()[1]
            self.assertTrue(ftp.sendcmd("EPRT |1|%s|%d|" % (LOOPBACK, port)).startswith("200"))
            ftp.sendcmd("RETR /pub/text.txt")
            data, _ = listener.accept()
            with data:
                received = b""
                while chunk := data.recv(65536):
                    received += chunk
        ftp.voidresp()
        self.assertEqual(TEXT, received)
        for command, code in [
            ("EPSV 2", "522"),
            ("EPRT |2|::1|5000|", "522"),
            ("EPRT |1|10.0.0.1|5000|", "501"),  # not the client's address
            ("EPRT |1|127.0.0.1|0|", "501"),
            ("EPRT |1|127.0.0.1|70000|", "501"),
            ("EPRT |1|127.0.0|5000|", "501"),
            ("EPRT 127.0.0.1", "501"),
            ("EPRT", "501"),
            ("EPSV ALL", "200"),
        ]:
            with self.subTest(command=command):
                try:
                    reply = ftp.sendcmd(command)
                except ftplib.Error as error:
                    reply = str(error)
                self.assertTrue(reply.startswith(code), reply)
        self.assertEqual(TEXT, self.download(ftp, "/pub/text.txt"))

    def test_passive_request_before_the_connection(self):
        ftp = self.connect()
        ftp.voidcmd("TYPE I")
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        ftp.putcmd("RETR /pub/data.bin")  # the request first, then the client connects
        with socket.create_connection((host, port), timeout=10) as data:
            self.assertTrue(ftp.getresp().startswith("150"))
            received = b""
            while chunk := data.recv(65536):
                received += chunk
        ftp.voidresp()
        self.assertEqual(BINARY, received)

    def test_client_vanishing_mid_transfer(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp = self.connect(passive=passive)
                ftp.voidcmd("TYPE I")
                conn = ftp.transfercmd("RETR /pub/data.bin")
                conn.recv(1000)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                conn.close()
                ftp.sock.close()
        upload = self.connect("upload", PASSWORD)
        upload.voidcmd("TYPE I")
        conn = upload.transfercmd("STOR /incoming/cut.bin")
        conn.sendall(BINARY[:100000])
        conn.close()
        upload.voidresp()
        with open(self.server.path("ftproot/incoming/cut.bin"), "rb") as f:
            self.assertEqual(BINARY[:100000], f.read())
        self.assert_serving()

    def test_idle_connection_is_closed_with_421(self):
        with socket.create_connection((LOOPBACK, self.port), timeout=30) as s:
            f = s.makefile("rb")
            f.readline()
            self.assertTrue(f.readline().startswith(b"421"))
            self.assertEqual(b"", f.readline())

    def test_logs(self):
        ftp = self.connect()
        self.assert_refused(lambda: self.download(ftp, "/missing.txt"), "550")
        self.download(ftp, "/pub/text.txt")
        ftp.quit()
        access = lambda: self.server.read("logs/access.log")
        wait_until(lambda: '"RETR ' in access() and "/pub/text.txt" in access(), 10)
        line = [l for l in access().splitlines() if "pub/text.txt" in l and '"RETR' in l][-1]
        self.assertIn(" 226 %d " % len(TEXT), line)
        self.assertIn('"tester@example.com"', line)
        errors = lambda: self.server.read("logs/errors.log")
        wait_until(lambda: "missing.txt" in errors(), 10)
        self.assertNotIn("text.txt", errors())
        self.assertIn(" 550 ", [l for l in errors().splitlines() if "missing.txt" in l][0])


class FtpVirtualHostTest(ServerTestCase):
    """One FTP host per web virtual host, chosen by the server's address on
    the connection: 127.0.0.2 has its own FTP root and user file."""

    SETTINGS = """
[server]
    ipaddress = *
[ftp]
    enabled = 1
[virtual-hosts]
    127.0.0.2 = second.cfg
"""
    FILES = {
        "second.cfg": "[ftp]\n    root = second-root\n    user-file = second-users.aut\n",
        "second-users.aut": "[guest]\n    password = guest-pass\n    access = G\n",
        "second-root/only-here.txt": b"second host\n",
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.wait_ready(port=21 + cls.server.base)

    def session(self, address, user, password):
        ftp = ftplib.FTP()
        ftp.connect(address, 21 + self.server.base, timeout=10)
        self.addCleanup(ftp.close)
        ftp.login(user, password)
        return ftp

    def test_the_address_chooses_the_host(self):
        second = self.session("127.0.0.2", "guest", "guest-pass")
        self.assertEqual(["only-here.txt"], second.nlst())
        out = io.BytesIO()
        second.retrbinary("RETR only-here.txt", out.write)
        self.assertEqual(b"second host\n", out.getvalue())
        first = self.session(LOOPBACK, "anonymous", "me@example.com")
        self.assertIn("pub", first.nlst())
        with self.assertRaises(ftplib.error_perm):
            self.session(LOOPBACK, "guest", "guest-pass")  # not a user of the default host


class FtpLargeFileTest(ServerTestCase):
    """A file of 5 GiB (sparse: it takes no disk) whose last bytes are known:
    listed and sized right, and a download restarted past 4 GiB returns
    exactly those last bytes."""

    SETTINGS = SETTINGS
    TAIL = b"the last bytes of a file above 4 GiB\n"
    SIZE = 5 << 30

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.wait_ready(port=21 + cls.server.base)
        name = cls.server.path("ftproot/pub/huge.bin")
        with open(name, "wb") as f:
            f.truncate(cls.SIZE - len(cls.TAIL))
            f.seek(0, os.SEEK_END)
            f.write(cls.TAIL)

    def test_size_listing_and_restart_past_4_gib(self):
        ftp = ftplib.FTP()
        ftp.connect(LOOPBACK, 21 + self.server.base, timeout=10)
        self.addCleanup(ftp.close)
        ftp.login("anonymous", "me@example.com")
        self.assertEqual("213 %d" % self.SIZE, ftp.sendcmd("SIZE /pub/huge.bin"))
        lines = []
        ftp.retrlines("LIST /pub", lines.append)
        huge = [line for line in lines if line.endswith(" huge.bin")]
        self.assertEqual(1, len(huge), lines)
        self.assertEqual(str(self.SIZE), huge[0].split()[4])
        for rest in (self.SIZE - len(self.TAIL), self.SIZE - 5):
            with self.subTest(rest=rest):
                self.assertEqual("350 Restarting from %d" % rest, ftp.sendcmd("REST %d" % rest))
                out = io.BytesIO()
                ftp.retrbinary("RETR /pub/huge.bin", out.write, rest=rest)
                self.assertEqual(self.TAIL[rest - (self.SIZE - len(self.TAIL)):], out.getvalue())
        ftp.quit()
