// arkhttpl_cgi - what programs and extension agents are given, and how their
// output is read back: the CGI environment of a request, the temporary file
// names of request bodies and replies, and the reparsing of the header lines
// at the top of an output text or file.
#pragma once

#include "http/arkhttpl.h"

// A new temporary file name "pipe%04d" with the extension, in
// `server:temp-dir` of the request's configuration.  Static buffer.
const char* temporary_name(const HttpRequest* request, const char* extension);

// The CGI environment of the request as "NAME=value" strings (free with
// free_strings), for extension agents; peer and local are the client's and
// the server's dotted addresses.  None when out of memory.
char** cgi_environment(HttpRequest* request, const char* peer, const char* local);

// Reparses the header lines at the top of an extension's or program's output
// held in memory (size bytes): fills `headers`, `offset`, `size`, `no_header`,
// `cgi_status`, and `url`, `query`, `status` for a Location line.  True when
// a Location names a local URL (a redirect the server serves itself).
bool reparse_output_text(HttpRequest* request, const char* text, size_t size);
// The same for the output file `file_name`; on a local redirect the file is
// deleted and `file_name` cleared.
bool reparse_output_file(HttpRequest* request);
