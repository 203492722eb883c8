"""lrwppeer - answer web requests through the Tarvex/Pro gateway for
long-running web processes (standard library only).

A peer connects to the server's LRWP port, registers an application name
(the URL prefix it answers) for one virtual host or for every host, and then
loops: take the next request (its CGI variables and posted body), answer it
with a CGI-style reply (header lines, a blank line, the body).  Several
copies of one program may register the same name and share its requests.
When the server goes away (a restart), next_request connects and registers
again by itself.

    peer = Peer("127.0.0.1", 8081, "hello")
    peer.connect()
    while True:
        request = peer.next_request()
        peer.reply(b"Content-Type: text/plain\\n\\nhello " + request.environ["QUERY_STRING"].encode())

Any WSGI application runs behind the server unchanged:

    python3 -m lrwppeer myapp:app --connect 127.0.0.1:8081 --name app
"""

import argparse
import importlib
import io
import os
import socket
import sys
import time

SIZE_DIGITS = 9
REPLY_MAX = 999_999_999


class Refused(Exception):
    """The server refused the registration (its answer is the message)."""


class Request:
    """One request: environ (the CGI variables, str to str) and body
    (the posted bytes)."""

    def __init__(self, environ, body):
        self.environ = environ
        self.body = body

    def get(self, name, default=""):
        return self.environ.get(name, default)


class Peer:
    def __init__(self, host="127.0.0.1", port=81, name="", virtual_host="", reconnect=True,
                 retry_seconds=0.2):
        self.host = host
        self.port = int(port)
        self.name = name
        self.virtual_host = virtual_host
        self.reconnect = reconnect
        self.retry_seconds = retry_seconds
        self.sock = None

    # ---- connection -------------------------------------------------------------

    def connect(self):
        """Connects and registers; raises Refused when the server answers
        with an error, OSError when it cannot be reached."""
        self.close()
        sock = socket.create_connection((self.host, self.port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        startup = self.name.encode("latin-1") + b"\xff" + self.virtual_host.encode("latin-1") + b"\xff"
        sock.sendall(startup)
        answer = b""
        # Only the two bytes of "OK" first: a request may follow at once.
        while len(answer) < 2:
            chunk = sock.recv(2 - len(answer))
            if not chunk:
                break
            answer += chunk
        if answer != b"OK":
            while True:
                chunk = sock.recv(256)
                if not chunk:
                    break
                answer += chunk
            sock.close()
            raise Refused(answer.decode("latin-1") or "no answer from the server")
        self.sock = sock

    def connect_until_up(self):
        """Connects, trying again while the server is not there."""
        while True:
            try:
                self.connect()
                return
            except OSError:
                time.sleep(self.retry_seconds)

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            finally:
                self.sock = None

    # ---- requests ---------------------------------------------------------------

    def _receive(self, size):
        parts = []
        while size > 0:
            chunk = self.sock.recv(min(size, 1 << 20))
            if not chunk:
                raise ConnectionError("connection closed by the server")
            parts.append(chunk)
            size -= len(chunk)
        return b"".join(parts)

    def _receive_size(self):
        digits = self._receive(SIZE_DIGITS)
        if not digits.isdigit():
            raise ConnectionError("bad size field from the server: %r" % digits)
        return int(digits)

    def _read_request(self):
        block = self._receive(self._receive_size())
        environ = {}
        for entry in block.split(b"\0"):
            name, equals, value = entry.partition(b"=")
            if equals:
                environ[name.decode("latin-1")] = value.decode("latin-1")
        body = self._receive(self._receive_size())
        return Request(environ, body)

    def next_request(self):
        """Waits for the next request.  After a lost connection it connects
        and registers again (unless reconnect is off: ConnectionError)."""
        while True:
            if self.sock is not None:
                try:
                    return self._read_request()
                except OSError:
                    self.close()
            if not self.reconnect:
                raise ConnectionError("connection to the server lost")
            self.connect_until_up()

    # ---- replies ----------------------------------------------------------------

    def reply(self, data):
        """Answers the request taken last with the whole reply (bytes)."""
        self.reply_begin(len(data))
        self.reply_write(data)

    def reply_begin(self, size):
        """Starts a reply of size bytes, written in pieces by reply_write."""
        if size > REPLY_MAX:
            raise ValueError("reply larger than 999,999,999 bytes")
        self.sock.sendall(b"%09d" % size)

    def reply_write(self, piece):
        if piece:
            self.sock.sendall(piece)


# ---- WSGI ---------------------------------------------------------------------------

# CGI variables that WSGI takes as they are.
_CGI_NAMES = ("REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH", "SERVER_NAME",
              "SERVER_PORT", "SERVER_PROTOCOL", "REMOTE_ADDR", "REMOTE_HOST", "REMOTE_USER",
              "AUTH_TYPE", "GATEWAY_INTERFACE", "SERVER_SOFTWARE")


def wsgi_environ(request, prefix):
    """The PEP 3333 environ of a request for the application at prefix
    ("/app"): SCRIPT_NAME is the prefix, PATH_INFO the rest of the path."""
    cgi = request.environ
    environ = {name: cgi[name] for name in _CGI_NAMES if name in cgi}
    environ.update({name: value for name, value in cgi.items() if name.startswith("HTTP_")})
    # The server gives CONTENT_TYPE and CONTENT_LENGTH as variables; the
    # header copies are not part of a WSGI environ.
    environ.pop("HTTP_CONTENT_TYPE", None)
    environ.pop("HTTP_CONTENT_LENGTH", None)
    environ.setdefault("REQUEST_METHOD", "GET")
    environ.setdefault("QUERY_STRING", "")
    environ.setdefault("SERVER_NAME", "localhost")
    environ.setdefault("SERVER_PORT", "80")
    environ.setdefault("SERVER_PROTOCOL", "HTTP/1.0")
    if not environ.get("CONTENT_LENGTH"):
        environ["CONTENT_LENGTH"] = str(len(request.body)) if request.body else ""
    environ["SCRIPT_NAME"] = prefix
    environ["PATH_INFO"] = cgi.get("PATH_INFO", "")
    https = cgi.get("HTTPS", "").lower() in ("on", "1")
    environ.update({
        "wsgi.version": (1, 0),
        "wsgi.url_scheme": "https" if https else "http",
        "wsgi.input": io.BytesIO(request.body),
        "wsgi.errors": sys.stderr,
        "wsgi.multithread": False,
        "wsgi.multiprocess": True,
        "wsgi.run_once": False,
    })
    return environ


def run_wsgi(application, request, prefix):
    """Runs the application for one request; the CGI-style reply (bytes):
    a Status line, the header lines, a blank line and the body."""
    state = {}

    def start_response(status, headers, exc_info=None):
        if exc_info and state.get("sent"):
            raise exc_info[1].with_traceback(exc_info[2])
        state["status"] = status
        state["headers"] = headers
        return lambda data: state.setdefault("written", []).append(data)

    try:
        result = application(wsgi_environ(request, prefix), start_response)
        try:
            body = b"".join(state.pop("written", [])) + b"".join(result)
        finally:
            if hasattr(result, "close"):
                result.close()
    except Exception as error:  # the application failed: a 500 for this request only
        print("lrwppeer: application error: %r" % (error,), file=sys.stderr)
        return b"Status: 500 Internal Server Error\nContent-Type: text/plain\n\napplication error\n"
    lines = ["Status: %s" % state.get("status", "200 OK")]
    for name, value in state.get("headers", []):
        lines.append("%s: %s" % (name, value))
    return ("\n".join(lines) + "\n\n").encode("latin-1") + body


def serve_wsgi(application, peer):
    """Serves the application for ever (reconnecting after restarts)."""
    peer.connect_until_up()
    prefix = "/" + peer.name.lstrip("/")
    while True:
        request = peer.next_request()
        try:
            peer.reply(run_wsgi(application, request, prefix))
        except OSError:
            peer.close()  # the server went away: next_request connects again


def load_application(target):
    module_name, _, attribute = target.partition(":")
    sys.path.insert(0, os.getcwd())
    module = importlib.import_module(module_name)
    return getattr(module, attribute or "application")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m lrwppeer",
                                     description="Serve a WSGI application through the LRWP gateway.")
    parser.add_argument("application", help="module:attribute of the WSGI application")
    parser.add_argument("--connect", default="127.0.0.1:81", help="host:port of the LRWP port")
    parser.add_argument("--name", required=True, help="application name (URL prefix)")
    parser.add_argument("--host", default="", help="virtual host (default: every host)")
    options = parser.parse_args(argv)
    host, _, port = options.connect.rpartition(":")
    peer = Peer(host or "127.0.0.1", int(port), options.name, options.host)
    application = load_application(options.application)
    print("lrwppeer: serving %s at /%s" % (options.application, options.name), flush=True)
    try:
        serve_wsgi(application, peer)
    except Refused as refused:
        print("lrwppeer: %s" % refused, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
