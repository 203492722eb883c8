"""hellowsgi - the smallest WSGI application, for trying the gateway:

    PYTHONPATH=lrwp/python python3 -m lrwppeer hellowsgi:app --connect 127.0.0.1:8081 --name wsgi
"""

import html


def app(environ, start_response):
    page = "<html><body><h1>Hello from WSGI</h1><p>%s %s%s</p><p>query: %s</p></body></html>" % (
        html.escape(environ["REQUEST_METHOD"]),
        html.escape(environ["SCRIPT_NAME"]),
        html.escape(environ["PATH_INFO"]),
        html.escape(environ["QUERY_STRING"]),
    )
    start_response("200 OK", [("Content-Type", "text/html; charset=utf-8")])
    return [page.encode()]
