// arkhttpl_cgi - what programs and extension agents are given, and how their
// output is read back: the CGI environment of a request, the temporary file
// names of request bodies and replies, and the reparsing of the header lines
// at the top of an output text or file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/arkhttpl.h"

// Variables given to one program on top of the request's environment,
// by their written names ("Cgi-Stdin").
using CgiVariables = std::vector<std::pair<std::string, std::string>>;

// A new temporary file name "pipe%04d" with the extension, in
// `server:temp-dir` of the request's configuration.  Static buffer.
const char* temporary_name(const HttpRequest* request, const char* extension);

// The CGI environment of the request as "NAME=value" strings (free with
// free_strings), for extension agents; peer and local are the client's and
// the server's dotted addresses.  None when out of memory.
char** cgi_environment(HttpRequest* request, const char* peer, const char* local);
// The same with further variables set last (replacing any of their names).
char** cgi_environment(HttpRequest* request, const char* peer, const char* local,
                       const CgiVariables& extra);

// Creates a new temporary file (temporary_name with the extension) with
// O_CREAT|O_EXCL and mode 0600: a name that exists already is passed over
// for the next counter value, so a stale or planted file is never reused.
// Returns the open descriptor and sets *name, or -1 (errno) when no name
// could be created.
int create_temporary_file(const HttpRequest* request, const char* extension, std::string* name);
// The output file of a program whose input file is `input`: the last
// character of its extension replaced by 'o' ("pipe0007.cgi" -> "pipe0007.cgo").
std::string cgi_output_name(std::string_view input);
// The argument words of a CGI program for a query: none when the query is
// absent, empty or holds '='; otherwise its '+'-separated words, each
// URL-decoded (a decoded NUL ends its word), empty words left out.
std::vector<std::string> cgi_query_arguments(const char* query);
// True when the text is an HTTP token (RFC 9110): the only names that a
// program's header line may carry into the response.
bool is_header_token(std::string_view name);
// Names of environment variables that the server's secret files reference
// as $(NAME): the password file (`security:filename`), the FTP user file
// (`ftp:user-file`) and `superuser` settings in the configuration files.
// None of them is copied into a program's environment.
std::vector<std::string> referenced_secret_names(const SymbolTable* config);

// Reparses the header lines at the top of an extension's or program's output
// held in memory (size bytes): fills `headers`, `offset`, `size`, `no_header`,
// `cgi_status`, and `url`, `query`, `status` for a Location line.  True when
// a Location names a local URL (a redirect the server serves itself).
bool reparse_output_text(HttpRequest* request, const char* text, size_t size);
// The same for the output file `file_name`; on a local redirect the file is
// deleted and `file_name` cleared.
bool reparse_output_file(HttpRequest* request);
// The same, keeping a regular file of at most keep_limit bytes: it is read
// whole with one call and *kept holds all its bytes (header lines included,
// the body at `offset`), so that it can be sent without reading the file
// again.  *kept is none for a larger file, a local redirect or a failure.
bool reparse_output_file(HttpRequest* request, size_t keep_limit, Descriptor** kept);
