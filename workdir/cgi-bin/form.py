#!/usr/bin/env python3
"""form.py - a small CGI program: a form that posts to itself and shows the
fields it was sent."""
import html
import os
import sys
import urllib.parse

length = int(os.environ.get("CONTENT_LENGTH") or 0)
body = sys.stdin.read(length) if os.environ.get("REQUEST_METHOD") == "POST" else ""
fields = urllib.parse.parse_qs(body or os.environ.get("QUERY_STRING", ""))
name = fields.get("name", [""])[0]

print("Content-Type: text/html")
print()
print("<html><head><title>A form handled by a Python program</title></head><body>")
print("<h1>A form handled by a Python program</h1>")
if name:
    print("<p>Hello, <b>%s</b>.</p>" % html.escape(name))
print('<form method="POST" action="%s">' % html.escape(os.environ.get("SCRIPT_NAME", "")))
print('<p>Your name: <input name="name" value="%s"> <input type="submit" value="Send"></p>' % html.escape(name))
print("</form>")
print('<p><a href="/">Back to the start page</a></p>')
print("</body></html>")
