#!/bin/sh
# hello.sh - a small CGI program: a page that shows what the server told it.
echo "Content-Type: text/html"
echo
echo "<html><head><title>Hello from a shell program</title></head><body>"
echo "<h1>Hello from a shell program</h1>"
echo "<p>Method: $REQUEST_METHOD. Query: <code>$(printf '%s' "$QUERY_STRING" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g')</code>.</p>"
echo "<p>Arguments: $#. Server: $SERVER_SOFTWARE $SERVER_VERSION.</p>"
echo "<p><a href=\"/\">Back to the start page</a></p>"
echo "</body></html>"
