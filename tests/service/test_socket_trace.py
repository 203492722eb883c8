"""The socket trace switch -t: with it alone (server:debug off) the socket
agent's trace of its requests goes to the trace file
debug/debug.log, and no other trace does."""

import signal
import unittest

from tvserver import TvServer, skip_without_server


@skip_without_server
class SocketTrace(unittest.TestCase):
    def trace_of_one_request(self, *args):
        """The trace file after a run that served one request ("" when the
        run wrote none)."""
        server = TvServer(args=args)
        try:
            server.start()
            self.assertEqual(200, server.get("/").status)
            server.signal(signal.SIGINT)
            self.assertEqual(0, server.wait_exit())
            return server.read("debug/debug.log")
        finally:
            server.stop()

    def test_dash_t_writes_the_socket_trace_to_the_trace_file(self):
        lines = self.trace_of_one_request("-t").splitlines()
        for expected in ("arksock: INPUT socket=", "arksock: -- input ready on "):
            self.assertTrue(any(expected in line for line in lines), "%r in %r" % (expected, lines[:20]))
        self.assertEqual([], [line for line in lines if "arksock: " not in line])

    def test_without_dash_t_there_is_no_trace(self):
        self.assertEqual("", self.trace_of_one_request())


if __name__ == "__main__":
    unittest.main()
