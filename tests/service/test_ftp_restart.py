"""The FTP service across restarts and reloads: a restart (SIGHUP) reads the
hosts' configuration again (a new welcome text greets the next client, and
a client connected before it goes on being served), a restart with
`ftp:enabled` 0 closes the FTP port and one with 1 opens it again, a new
`ftp:port` moves the service to it, a transfer that runs across a restart
that moves the logs to other files keeps its log line, and the periodic
reload picks up an edit of a host's file or of the defaults file without a
restart."""

import ftplib
import signal
import socket
import unittest

from tvserver import LOOPBACK, TvServer, skip_without_server, wait_until


def accepts(port):
    try:
        with socket.create_connection((LOOPBACK, port), timeout=2) as s:
            return s.recv(4).startswith(b"220")
    except OSError:
        return False


def refused(port):
    try:
        with socket.create_connection((LOOPBACK, port), timeout=2):
            return False
    except ConnectionRefusedError:
        return True


@skip_without_server
class FtpRestartTest(unittest.TestCase):
    def start(self, refresh):
        server = TvServer(settings="\n[server]\n    refresh = %d\n[ftp]\n    enabled = 1\n" % refresh)
        self.addCleanup(server.cleanup)
        server.start()
        server.wait_ready(port=21 + server.base)
        self.port = 21 + server.base
        return server

    def login(self):
        ftp = ftplib.FTP()
        ftp.connect(LOOPBACK, self.port, timeout=10)
        self.addCleanup(ftp.close)
        ftp.login("anonymous", "me@example.com")
        return ftp

    def welcome(self):
        ftp = ftplib.FTP()
        ftp.connect(LOOPBACK, self.port, timeout=10)
        text = ftp.getwelcome()
        ftp.close()
        return text

    def test_restart_reads_the_configuration_again(self):
        # A long refresh period: only the restart can explain the new text.
        server = self.start(3600)
        before = self.login()
        self.assertNotIn("Greeting after the restart", self.welcome())
        server.append("defaults.cfg", '\n[ftp]\n    welcome = "Greeting after the restart"\n')
        server.signal(signal.SIGHUP)
        wait_until(lambda: "Greeting after the restart" in self.welcome(), 20, 0.2,
                   "the restarted FTP service to greet with the new text")
        self.assertIn("pub", before.nlst())  # the client of before the restart is still served
        self.assertTrue(before.sendcmd("NOOP").startswith("200"))
        server.stop()

    def test_restart_switches_the_service_off_and_on(self):
        server = self.start(3600)
        before = self.login()
        server.append("defaults.cfg", "\n[ftp]\n    enabled = 0\n")
        server.signal(signal.SIGHUP)
        wait_until(lambda: refused(self.port), 20, 0.2, "the FTP port to close")
        self.assertTrue(server.running())
        self.assertEqual(200, server.get("/").status)  # the web server goes on
        self.assertIn("pub", before.nlst())  # an open session ends when its client quits
        before.quit()
        server.append("defaults.cfg", "\n[ftp]\n    enabled = 1\n")
        server.signal(signal.SIGHUP)
        wait_until(lambda: accepts(self.port), 20, 0.2, "the FTP port to open again")
        self.assertIn("pub", self.login().nlst())
        server.stop()

    def test_restart_moves_the_service_to_a_new_port(self):
        server = self.start(3600)
        old_port = self.port
        with socket.socket() as probe:  # a port that nobody uses now
            probe.bind((LOOPBACK, 0))
            new_port = probe.getsockname()[1]
        if new_port <= server.base:
            self.skipTest("no free port above the port base")
        server.append("defaults.cfg", "\n[ftp]\n    port = %d\n" % (new_port - server.base))
        server.signal(signal.SIGHUP)
        wait_until(lambda: accepts(new_port), 20, 0.2, "the FTP service on its new port")
        wait_until(lambda: refused(old_port), 20, 0.2, "the old FTP port to close")
        self.port = new_port
        self.assertIn("pub", self.login().nlst())
        server.stop()

    def test_transfer_across_a_restart_keeps_its_log_line(self):
        # The web server and FTP share access.log; the restart moves both
        # to files of their own, so the web server closes access.log while
        # the download still runs.  Its line goes where the new files say.
        server = self.start(3600)
        size = 50 * 1000 * 1000
        with open(server.path("ftproot/pub/big.bin"), "wb") as f:
            f.truncate(size)
        ftp = self.login()
        conn = ftp.transfercmd("RETR /pub/big.bin")
        self.addCleanup(conn.close)
        received = len(conn.recv(1000))
        server.append("defaults.cfg", "\n[accesslog]\n    filename = web.log\n"
                      "[ftplog]\n    filename = ftp.log\n")
        server.signal(signal.SIGHUP)
        wait_until(lambda: "restart complete" in server.stdout(), 20, 0.1, "the restart")
        while chunk := conn.recv(1 << 20):
            received += len(chunk)
        conn.close()
        self.assertTrue(ftp.voidresp().startswith("226"))
        self.assertEqual(size, received)
        wait_until(lambda: ' 226 %d "ftp://' % size in server.read("logs/ftp.log"), 10, 0.1,
                   "the download's line in the new FTP log")
        self.assertIn("pub", ftp.nlst())
        ftp.quit()
        server.stop()

    def test_reload_picks_up_an_edit_of_a_host_file(self):
        server = self.start(10)
        server.append("basehost.cfg", '\n[ftp]\n    welcome = "Greeting after the reload"\n')
        server.touch_later("basehost.cfg")
        wait_until(lambda: "Greeting after the reload" in self.welcome(), 40, 0.5,
                   "the reload to bring the new welcome text")
        self.assertIn("pub", self.login().nlst())
        server.stop()

    def test_reload_picks_up_an_edit_of_the_defaults_file(self):
        # Every host's configuration is read on top of tarvex.cfg and the
        # defaults file, whose edits the hosts' own files do not show.
        server = self.start(10)
        server.append("defaults.cfg", '\n[ftp]\n    welcome = "Greeting from the defaults"\n')
        server.touch_later("defaults.cfg")
        wait_until(lambda: "Greeting from the defaults" in self.welcome(), 40, 0.5,
                   "the reload to bring the new welcome text")
        self.assertIn("pub", self.login().nlst())
        server.stop()


if __name__ == "__main__":
    unittest.main()
