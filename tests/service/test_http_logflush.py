"""Access-log lines are gathered in memory and written in blocks: a
request's line still reaches the file within a bounded wait while the
server runs, and no line is lost when the server stops on SIGINT, restarts
on SIGHUP or cycles its access log."""

import os
import signal
import time
import unittest
import uuid

from tvserver import TvServer, skip_without_server, wait_until


@skip_without_server
class GatheredLogLines(unittest.TestCase):
    def start(self, settings=""):
        server = TvServer(settings=settings)
        self.addCleanup(server.cleanup)
        return server.start()

    def request(self, server):
        """One logged request; its token."""
        token = uuid.uuid4().hex[:12]
        self.assertEqual(200, server.get("/index.htm?flush=" + token).status)
        return token

    def count(self, server, token, names=("access.log",)):
        return sum("flush=" + token in line for name in names for line in server.log_lines(name))

    def test_line_is_written_within_a_bounded_wait(self):
        server = self.start()
        token = self.request(server)
        server.wait_log_line("access.log", r".*flush=" + token)
        self.assertEqual(1, self.count(server, token))
        server.stop()

    def test_lines_survive_sigint(self):
        server = self.start()
        tokens = [self.request(server) for _ in range(5)]
        server.signal(signal.SIGINT)
        self.assertEqual(0, server.wait_exit())
        self.assertEqual([1] * 5, [self.count(server, token) for token in tokens])
        server.stop()

    def test_lines_survive_sighup(self):
        # A long refresh period: only the restart can explain the new text.
        server = self.start("\n[server]\n    refresh = 3600\n")
        tokens = [self.request(server) for _ in range(5)]
        marker = "Restarted-" + uuid.uuid4().hex[:8]
        server.append("basehost.cfg", '\n[server]\n    text-404 = "%s"\n' % marker)
        server.touch_later("basehost.cfg")
        server.signal(signal.SIGHUP)

        def restarted():
            try:
                return marker.encode() in server.get("/missing.htm").body
            except (AssertionError, OSError):
                return False  # connections closed while the server restarts

        wait_until(restarted, 30, 0.2, "the restarted server")
        # The restart closed the log after writing what had gathered.
        self.assertEqual([1] * 5, [self.count(server, token) for token in tokens])
        server.stop()

    def test_lines_survive_a_cycle(self):
        server = self.start("\n[server]\n    refresh = 10\n[accesslog]\n    cycle = daily\n")
        access = server.path("logs/access.log")
        yesterday = time.time() - 86400
        tokens = []

        def old_logs():
            # Cycled copies: "ac" and a date, with ".log" or a counter.
            return [n for n in os.listdir(server.path("logs")) if n.startswith("ac") and n != "access.log"]

        def cycled():
            # Lines keep arriving while the periodic check looks at the
            # file, so some are still gathered when it cycles.
            tokens.append(self.request(server))
            if os.path.exists(access):
                os.utime(access, (yesterday, yesterday))
            return old_logs()

        wait_until(cycled, 120, 0.1, "the access log to be cycled")
        os.utime(access, None)  # the fresh file is not due for another cycle
        tokens.append(self.request(server))

        def every_line_once():
            names = old_logs() + ["access.log"]
            return all(self.count(server, token, names) == 1 for token in tokens)

        wait_until(every_line_once, 15, 0.1, "every request's line in the old or the new log")
        server.stop()

if __name__ == "__main__":
    unittest.main()
