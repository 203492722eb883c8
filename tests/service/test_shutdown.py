"""The end of a run: the last console line, which the web server's master
thread writes as it closes its port, reaches the console, the server log
and the console capture file before they close."""

import signal
import unittest

from tvserver import TvServer, skip_without_server


@skip_without_server
class EndOfRun(unittest.TestCase):
    def test_closing_line_reaches_server_log_and_console_capture(self):
        server = TvServer()
        try:
            server.start()
            # The server log is open once the start-up lines are in it.
            server.wait_log_line("tarvex.log", r".*arkhttp: ready for HTTP connections on port")
            server.signal(signal.SIGINT)
            self.assertEqual(0, server.wait_exit())
            closing = "arkhttp: closing HTTP connections on port %d" % server.port
            self.assertIn(closing, server.stdout())
            for name in ("tarvex.log", "console.log"):
                lines = server.log_lines(name)
                self.assertTrue(lines, "%s is empty" % name)
                self.assertIn(closing, lines[-1], "last line of %s" % name)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
