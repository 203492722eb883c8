// arkhttpl - the request half of the HTTP request library.
//
// The per-request record HttpRequest, the tables of statuses, methods,
// versions, URL kinds and CGI reasons, the parsing of a collected request
// text, the keep-alive decision, Basic credentials, the response header of
// every kind of answer, media types, filters, If-Modified-Since, absolute
// URLs and the byte count of the server statistics.  An HTTP/1.1 request
// is answered in HTTP/1.1 (persistent by default, Date, byte ranges,
// character sets, stored gzip files, chunked request bodies); every other
// request in HTTP/1.0, byte for byte as it always was.  A request owns its texts and tables (from
// kelmem) until request_free; `config` is borrowed from the virtual host.  Used only from the
// server's one operating-system thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

#include "kel/keldate.h"
#include "kel/kelfile.h"
#include "kel/kelmem.h"
#include "kel/kelproc.h"
#include "kel/kelsock.h"
#include "kel/kelsymb.h"

struct VirtualHost;  // http/arkhttpl_vhost.h

// ---- Limits ----------------------------------------------------------------------------------

// A request text (header and inline body) must stay below this many bytes.
inline constexpr size_t HTTP_REQUEST_MAX = 32000;
// The connection buffer: request text while reading, response header while
// writing; one more byte than HTTP_REQUEST_MAX for the terminator.
inline constexpr size_t HTTP_BUFFER_SIZE = 32001;
// A request whose Content-Length is above this is refused with 413 before
// any of its body is read: a body of more bytes cannot be counted or spooled.
inline constexpr long HTTP_BODY_MAX = 0x7FFFFFFF;
// A decoded URL longer than this is refused with 413.
inline constexpr size_t HTTP_URL_MAX = 255;
// What `url` keeps of a URL that was too long.
inline constexpr size_t HTTP_URL_KEPT = 80;
// `request_line` is cut to this many characters.
inline constexpr size_t HTTP_REQUEST_LINE_MAX = 1024;
// Basic credentials are decoded from at most this many characters.
inline constexpr size_t HTTP_CREDENTIALS_MAX = 1000;

// ---- Status table ----------------------------------------------------------------------------

struct HttpStatus {
    int code;
    const char* text;
};

// Statuses travel between agents as indexes into http_status_table.
enum HttpStatusIndex : uint16_t {
    HTTP_OK = 0,
    HTTP_CREATED = 1,
    HTTP_ACCEPTED = 2,
    HTTP_PARTIAL = 3,
    HTTP_NO_CONTENT = 4,
    HTTP_MOVED = 5,
    HTTP_FOUND = 6,
    HTTP_METHOD = 7,
    HTTP_NOT_MODIFIED = 8,
    HTTP_BAD_REQUEST = 9,
    HTTP_UNAUTHORIZED = 10,
    HTTP_PAYMENT_REQUIRED = 11,
    HTTP_FORBIDDEN = 12,
    HTTP_NOT_FOUND = 13,
    HTTP_PRECONDITION_FAILED = 14,
    HTTP_TOO_LARGE = 15,
    HTTP_INTERNAL_ERROR = 16,
    HTTP_NOT_IMPLEMENTED = 17,
    HTTP_OVERLOADED = 18,
    // Answers to HTTP/1.1 byte-range requests, after the original table so
    // that the indexes other agents carry keep their meaning.
    HTTP_PARTIAL_CONTENT = 19,
    HTTP_RANGE_NOT_SATISFIABLE = 20,
};
inline constexpr int HTTP_STATUS_COUNT = 21;
// Indexes from 9 to 18 are errors: error page, error statistic, error log;
// so is 20 (http_status_is_error tells them all).
inline constexpr int HTTP_LAST_SUCCESS = HTTP_NOT_MODIFIED;

inline constexpr HttpStatus http_status_table[HTTP_STATUS_COUNT] = {
    {200, "Ok"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Partial information"},
    {204, "No content"},
    {301, "Moved"},
    {302, "Found"},
    {303, "Method"},
    {304, "Not modified"},
    {400, "Bad request"},
    {401, "Unauthorized"},
    {402, "Payment required"},
    {403, "Forbidden"},
    {404, "Not found"},
    {412, "Precondition failed"},
    {413, "Request entity too large"},
    {500, "Internal error"},
    {501, "Not implemented"},
    {502, "Service temporarily overloaded"},
    {206, "Partial content"},
    {416, "Range not satisfiable"},
};

// True for the statuses that are errors (a code of 400 or above).
constexpr bool http_status_is_error(int index) {
    return index >= 0 && index < HTTP_STATUS_COUNT && http_status_table[index].code >= 400;
}

// Index of a status code in http_status_table, or -1.
int http_status_index(int code);

// ---- Methods, versions, URL kinds, CGI reasons -----------------------------------------------

enum HttpMethod : int {
    HTTP_GET = 0,
    HTTP_HEAD = 1,
    HTTP_POST = 2,
    HTTP_PUT = 3,
    HTTP_DELETE = 4,
    HTTP_MOVE = 5,
    HTTP_COPY = 6,
};
inline constexpr int HTTP_METHOD_COUNT = 7;
inline constexpr const char* http_method_names[HTTP_METHOD_COUNT] = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "MOVE", "COPY"};

enum HttpVersion : int {
    HTTP_VERSION_NONE = 0,  // "HTTP": no version named
    HTTP_VERSION_09 = 1,
    HTTP_VERSION_10 = 2,
    HTTP_VERSION_11 = 3,
};
inline constexpr int HTTP_VERSION_COUNT = 4;
inline constexpr const char* http_version_names[HTTP_VERSION_COUNT] = {"HTTP", "HTTP/0.9",
                                                                       "HTTP/1.0", "HTTP/1.1"};

enum UrlKind : int {
    URL_PLAIN = 0,  // files, directories, image maps
    URL_CGI = 1,
    URL_EXTENSION = 2,  // WSX agent
    URL_FILTER = 3,
};

enum CgiReason : int {
    CGI_REASON_NONE = 0,  // also "Undetermined error"
    CGI_REASON_RESOURCES = 1,
    CGI_REASON_ARGUMENTS = 2,
    CGI_REASON_STDIN = 3,
    CGI_REASON_NOT_FOUND = 4,
    CGI_REASON_ERROR_STATUS = 5,
    CGI_REASON_INTERRUPTED = 6,
    CGI_REASON_INTERNAL = 7,
};
inline constexpr int CGI_REASON_COUNT = 8;
inline constexpr const char* cgi_reason_texts[CGI_REASON_COUNT] = {
    "Undetermined error",
    "Insufficient resources to run this CGI program",
    "CGI arguments are too long - request was refused",
    "Cannot create stdin stream for CGI",
    "Cannot create CGI process - program not found",
    "CGI process ended with an error status",
    "CGI process was interrupted before ending",
    "Internal server error while running CGI",
};

// ---- Server statistics -----------------------------------------------------------------------

// Counted by the HTTP and FTP agents, shown and reset by the administration.
struct ServerStatistics {
    long connections_accepted;  // since the last reset
    long connections_open;      // now
    long connections_highest;   // most open at once
    long error_responses;       // responses with status 400 or above
    long kilobytes_sent;
    long bytes_remainder;  // bytes sent below the next whole kilobyte
};
extern ServerStatistics server_statistics;

// The server software name written in headers and pages is program entry's
// server_software_name() (config/tvoptions.h).

// ---- The request -----------------------------------------------------------------------------

// One per connection, embedded in the HTTP agent's thread context.  Texts are
// owned (kelmem) unless noted; none means absent.
struct HttpRequest {
    uint16_t status;      // index into http_status_table
    int method;           // HttpMethod
    int version;          // HttpVersion
    int keep_alive_left;  // remaining requests allowed on this connection
    int port;             // server port (80 + port base)
    int url_kind;         // UrlKind
    int cgi_reason;       // CgiReason, 0 = none
    sock_t socket;        // the connection
    char* request_line;   // first request line as logged
    char* url;            // decoded, cleaned URL path
    char* query;          // text after the first '?'
    char* extension;      // borrowed: the last '.' of url, or none
    char* file_name;      // file that answers the request, or a temporary file
    char* user;           // Basic credentials, user lower-cased
    char* password;
    char* realm;      // realm of the protected area
    char* host_name;  // virtual host serving the request ("<any>" for the default)
    char* script_path;
    char* script_name;
    char* path_info;
    Descriptor* post_data;  // inline body: size = body bytes, data[size] is a NUL
    char* referer;          // the Referer field as received, query included
    char* cgi_input_file;   // temporary file holding the request body
    char* cgi_status;       // Status value given by a CGI program
    char** environment;     // CGI environment, free with free_strings
    char* wsx_agent;        // extension agent's name
    char* webpages;         // the virtual host's directories and address mask
    char* cgi_bin;
    char* webmask;
    bool send_body;        // the body is to be sent; set for GET only
    bool temporary_file;   // file_name is deleted when the request is freed
    bool keep_alive;       // keep-alive granted
    bool host_matched;     // host found by Host field or address, not the default
    bool default_page;     // starts set; see check_if_modified
    bool no_header;        // the response text is complete; write no header
    long size;             // bytes of body to send (logged as bytes sent)
    PackedDate file_date;  // modification time of file_name, local; 0 = unknown
    PackedTime file_time;
    long offset;               // where the body starts in file_name
    PackedDate deadline_date;  // end of a child process's allowed run
    PackedTime deadline_time;
    long content_length;        // the request's Content-Length
    SymbolTable* config;        // borrowed: configuration of the virtual host
    SymbolTable* headers;       // request fields by lower-case name, or reparsed reply fields
    uint16_t timeout;           // server:timeout, seconds
    ChildProcess* process;      // CGI or filter child, or none
    VirtualHost* virtual_host;  // borrowed: the host the request is bound to, or none
    const char* local_address;  // borrowed: the connection's own address; none: ask the socket
    bool no_delay;              // TCP_NODELAY is already set on the connection
    // HTTP/1.1 answers.
    bool chunked_body;  // the body came in chunked transfer coding (decoded)
    bool stored_gzip;   // file_name is the stored "name.gz" of the file asked for
    bool ranged;        // `offset` and `size` are the one byte range asked for
    long file_size;     // the whole file's size when `ranged` (Content-Range)
    char boundary[24];  // file_name holds a multipart/byteranges body with this boundary
};

// True when the request is answered in HTTP/1.1.
inline bool speaks_http11(const HttpRequest* request) {
    return request->version == HTTP_VERSION_11;
}

// ---- Operations ------------------------------------------------------------------------------

// Sets the starting values: GET, version 0, status 0, every count, date and
// flag cleared except `default_page`, every text and table none; then reads
// `server:timeout` and `server:keep-alive-max` from `config` (which is kept;
// none means the built-in defaults) into `timeout` and `keep_alive_left`.
// Owned memory is not freed: call request_free first on a used record.
void request_init(HttpRequest* request);
// Reads `server:timeout` and `server:keep-alive-max` from `config` again.
void request_limits(HttpRequest* request);
// Frees the tables, the environment and every text; ends a child process
// still running; deletes `cgi_input_file` unless `cgi:debug` is "1" and the
// temporary `file_name` when `url_kind` is plain or `cgi:debug` is not "1".
// The record is left with none in every owned field.
void request_free(HttpRequest* request);

// ---- Where a request ends ----------------------------------------------------------------------

// How much of a request head a text holds (leading white space removed).
enum RequestHead : int {
    HEAD_INCOMPLETE = 0,  // more bytes are needed
    HEAD_COMPLETE = 1,    // the head ends at *end
    HEAD_NOT_HTTP = 2,    // the bytes cannot begin a request line: close at once
};
// The end of the request head in text: just past the request line when it
// names no version (a whole request by itself), else just past the first
// empty line after it, whether that line ends in CR LF or in a bare LF.  A
// text whose first byte is not a token character, or whose method token is
// followed by anything but a space, a tab or a line end, is HEAD_NOT_HTTP.
// resume, when given, carries the search across calls on a growing text:
// 0 at first; after HEAD_INCOMPLETE it holds the start of the last, unended
// line, where the next call goes on.
RequestHead request_head_end(const char* text, size_t length, size_t* end,
                             size_t* resume = nullptr);
// Offset just past the first empty line of text (CR LF or bare LF; text
// begins with a line), or 0 when there is none.  The end of header lines
// such as those at the top of a program's output.
size_t http_header_end(const char* text, size_t length);
// True when a Host field value is empty or host[:port]: a name of letters,
// digits, '-', '.', '_' and '~' (a dotted IPv4 address is one), or an IPv6
// address in brackets, and an optional decimal port up to 65535.
bool valid_host_field(const char* value);
// The host of a Host field value without its ":port" (an IPv6 address keeps
// its brackets).
std::string_view host_without_port(std::string_view value);

// Parses the request text (NUL-terminated; leading white space and blank
// lines are skipped).  Only the head (request_head_end) is read as the
// request line and fields; what follows it is the body.
// False with `status` set when the request cannot be served: no method 500,
// unknown method 501, URL over HTTP_URL_MAX 413, decoded NUL in the URL 400,
// the refusals of request_framing (a transfer coding other than HTTP/1.1's
// chunked 501, a malformed field line or a bad or conflicting Content-Length
// 400), a Host field that is not host[:port], more than one Host field, or
// none in HTTP/1.1 400.
// The HTTP agent sets `content_length` before the call; the inline body is
// kept in `post_data` unless a `cgi_input_file` exists.  For a chunked body
// the agent has decoded it in place after the head: `content_length` is the
// decoded length, which also replaces the Content-Length field, and the
// Transfer-Encoding field is dropped (`chunked_body` set).
// length, when given, is the number of bytes received in text: the inline
// body is then taken from them (never beyond), and a NUL byte inside the
// header refuses the request (400).
inline constexpr size_t REQUEST_TEXT_TO_NUL = static_cast<size_t>(-1);
bool request_parse(HttpRequest* request, const char* text, size_t length = REQUEST_TEXT_TO_NUL);

// How a request's body is framed, judged on the header text alone (before
// request_parse): by Content-Length, or for HTTP/1.1 by chunked coding.
enum RequestFraming : int {
    FRAMING_NO_BODY = 0,        // no Content-Length field
    FRAMING_LENGTH = 1,         // one (or repeated equal) decimal Content-Length
    FRAMING_CHUNKED = 2,        // HTTP/1.1 "Transfer-Encoding: chunked": decode the body
    FRAMING_BAD_LENGTH = 3,     // non-decimal or conflicting Content-Length, or a
                                // Transfer-Encoding beside a Content-Length: 400, close
    FRAMING_NUL_IN_HEADER = 4,  // a NUL byte inside the header: 400, close
    FRAMING_BAD_FIELD = 5,      // a field line RFC 9112 does not allow: 400, close
    FRAMING_UNSUPPORTED = 6,    // another Transfer-Encoding, or any in HTTP/1.0: 501, close
};
// The framings that refuse the request.
inline constexpr int FRAMING_LAST_ACCEPTED = FRAMING_CHUNKED;
// Judges the head of the first `length` bytes of text (leading white space
// skipped; the head ends as request_head_end says, or at length when it has
// not ended).  A field line is refused (FRAMING_BAD_FIELD) when it begins
// with a space or tab (obsolete line folding), when its name before the ':'
// is empty or not a token (white space before the colon), or when the head
// holds a CR that does not end a line.  *content_length gets the length for
// FRAMING_LENGTH, else 0.  Sets request->status to the matching refusal when
// request is given and the framing is refused.
RequestFraming request_framing(HttpRequest* request, const char* text, size_t length,
                               long* content_length);

// Value of a request field (name compared in lower case), or "".
const char* header_value(const HttpRequest* request, const char* name);

// Builds the response header for the request's status in out (a buffer of
// HTTP_BUFFER_SIZE bytes), NUL-terminated; error statuses carry their page
// (error_body, http/arkhttpl_error.h) after the header.  May set `size`,
// `file_date`, `file_time`; counts error responses in server_statistics.
void response_header(HttpRequest* request, char* out);

// Media type configured for an extension (with or without its dot; none is
// the empty extension), else `mime:default`.  Points into the configuration.
const char* mime_type(const HttpRequest* request, const char* extension);
// Filter program configured for the URL's extension, or none.
const char* filter_for(const HttpRequest* request);
// If-Modified-Since: clears `send_body` and sets status 304 when the file is
// not newer than the field's date; a field that is not a valid HTTP date is
// ignored.  May read the file's date and time.
void check_if_modified(HttpRequest* request);
// Writes to out the absolute URL "http://host[:port]/path[suffix]" for path
// (path alone when it has a scheme).  out holds HTTP_BUFFER_SIZE bytes;
// suffix may be none.
void absolute_url(const HttpRequest* request, char* out, const char* path, const char* suffix);
// The server's own dotted address on the request's connection.
const char* request_local_address(const HttpRequest* request);

// Adds n bytes to the kilobytes sent of server_statistics.
void count_bytes_sent(long n);

// What one stat found for the file a request was last resolved to, so that
// the checks and the header of one request ask the system once.  True with
// *info filled when the name exists (FileInfo of kel/kelfile.h).  The facts
// are kept for that one name until forget_file_facts, which every new check
// of a request's file and every freed request call.
bool known_file_facts(const char* name, FileInfo* info);
void forget_file_facts();
// Records what the request's file check found for name (info none: it does
// not exist), so that known_file_facts answers without asking again.
void keep_file_facts(const char* name, const FileInfo* info);

// ---- HTTP/1.1 answers
// ----------------------------------------------------------------------------

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"),
// formatted once per second and kept (every HTTP/1.1 answer carries it).
const char* http_date_now();

// What a Range field asks of a representation of `size` bytes.
enum class RangeAsk : int {
    whole,          // no field, a field that is not "bytes=...", or a malformed one: 200
    single,         // one satisfiable range: 206 with *first .. *last
    unsatisfiable,  // no range of the set lies in the file: 416
    multiple,       // two or more ranges: answered 200 with the whole file
};
// Parses a Range field value ("bytes=a-b", "bytes=a-", "bytes=-n", or a
// comma-separated set of them).  A range past the end is cut to the file;
// "-0" and a first byte at or past the end are unsatisfiable.
// The satisfiable ranges of the set, cut to the file, in the order asked,
// go to *parts when given.
struct ByteRange {
    long first;
    long last;
};
RangeAsk parse_range(const char* field, long size, long* first, long* last,
                     std::vector<ByteRange>* parts = nullptr);

// A set of ranges is answered 206 with multipart/byteranges when it holds
// at most this many ranges, in ascending order without overlaps, of at
// most RANGE_PARTS_BYTES in all; any other set gets the whole file.
inline constexpr size_t RANGE_PARTS_MAX = 16;
inline constexpr long RANGE_PARTS_BYTES = 16L * 1024 * 1024;

// The strong validator of a file: its size and modification time in hex.
// Static buffer, valid until the next call.
const char* file_etag(long size, time_t modified);

// For an HTTP/1.1 GET or HEAD of a file: If-None-Match (304 when the
// validator matches; it then replaces If-Modified-Since), then the Range
// and If-Range fields: one satisfiable range makes the answer 206 with
// `ranged`, `offset`, `size` and `file_size` set; an unsatisfiable one 416;
// several ranges as RANGE_PARTS_MAX allows become a multipart/byteranges
// body in a temporary file (206, `boundary` set); a stale If-Range, any
// other set of ranges or a malformed field leave the whole file (200).
// Runs after check_if_modified; nothing for HTTP/1.0.
void check_conditions_and_range(HttpRequest* request);

// For an HTTP/1.1 GET or HEAD of a static file whose client accepts gzip:
// when "file_name.gz" is a regular file at least as new as file_name, the
// answer is sent from it (`stored_gzip`; the media type stays the one of
// the name asked for).  True when it switched.
bool choose_stored_gzip(HttpRequest* request);
// True when the request's Accept-Encoding field accepts gzip.
bool accepts_gzip(const HttpRequest* request);

// The media type to write for an answer of the given type: for HTTP/1.1,
// a text type (text/..., application/javascript) without parameters gets
// "; charset=" and `mime:charset` (none when that is empty).  Static
// buffer when a character set was added.
const char* type_with_charset(const HttpRequest* request, const char* type);

// ---- Chunked request bodies ------------------------------------------------------------------

// Decoding state of a chunked body; zero-initialised to start.
struct ChunkDecoder {
    int state;             // where in the coding the next byte falls
    uint64_t chunk_left;   // data bytes of the current chunk still to come
    uint64_t total;        // data bytes decoded so far
    size_t line_bytes;     // bytes of the current size, extension or trailer line
    size_t trailer_bytes;  // bytes of trailer fields so far
};
enum class ChunkResult : int {
    more,       // every byte given was taken: more are needed
    done,       // the last chunk and the trailers ended: *consumed tells where
    bad,        // not chunked coding (a size that is not hex, overflows, a lost CRLF): 400
    too_large,  // the data would pass `limit` bytes: 413
};
// Longest size or extension line, and most trailer bytes, accepted.
inline constexpr size_t CHUNK_LINE_MAX = 4096;
inline constexpr size_t CHUNK_TRAILERS_MAX = 16384;
// Decodes `length` bytes of chunked coding from in, writing the data bytes
// to out (which may be in itself: the data never runs ahead of the input);
// *consumed and *produced receive the bytes taken and written.  Extensions
// and trailer fields are read and dropped.  Lines may end in CR LF or LF.
ChunkResult chunk_decode(ChunkDecoder* decoder, const char* in, size_t length, char* out,
                         size_t* consumed, size_t* produced, uint64_t limit);
