// arkhttpl_error - error pages of the request library.
//
// Every response with an error status carries an HTML page made of three
// pieces read from the request's host configuration: a header, a text for
// the status and a footer, each literal text or, written "@file", the
// contents of that file; a piece whose file cannot be read is replaced by its
// built-in form.
#pragma once

#include <string>

#include "http/arkhttpl.h"

// Built-in pieces of an error page.
inline constexpr const char* ERROR_BUILTIN_HEADER = "<HTML><TITLE>Error</TITLE><BODY><H2>";
inline constexpr const char* ERROR_BUILTIN_FOOTER = "</H2></BODY></HTML>";
// Configured pieces longer than this in all are replaced by the built-in ones.
inline constexpr size_t ERROR_PIECES_MAX = 31500;
// An "@file" piece is read up to this many bytes.
inline constexpr size_t ERROR_FILE_MAX = 65535;

// The error page of the request's status: header, CR LF, text, CR LF, the
// CGI reason ("<BR>" and its text) when the request carries one, and the
// footer.  Configured texts are used as data (a '%' stays a '%').  Clears
// the request's `cgi_reason`.
std::string error_page(HttpRequest* request);

// Appends the status part of an error response to out, which holds the
// response header written so far (NUL-terminated, in a buffer of
// HTTP_BUFFER_SIZE bytes): "Server: ", the server name, a Content-Length
// line with the page's length, "Content-Type: text/html", the empty line
// and the page (error_page); an HTTP/1.1 answer names the character set
// (type_with_charset).  A page that would not fit the buffer is built
// from the built-in pieces instead, and cut if even that does not fit, so
// that Content-Length always tells the bytes that follow.  Clears the
// request's `cgi_reason`.
void error_body(HttpRequest* request, char* out);
