// kelhttp - pure functions around HTTP text.
//
// URL and form decoding (and the matching encoders), splitting a query string
// into fields, testing and completing URLs, the date forms of HTTP headers and
// of log lines, HTML escaping, and the geometry tests of server-side image
// maps.  The results of log_timestamp, format_http_date and
// format_http_timer live in static buffers valid until the next call of the
// same function (one operating-system thread); the first two also keep
// their last text for the next call.  Allocated results come from kelmem
// and belong to the caller.
#pragma once

#include <cstddef>

#include "kel/keldate.h"
#include "kel/kelsymb.h"

// Longest name that form_fields_to_table may build from prefix and field.
inline constexpr size_t FORM_FIELD_NAME_MAX = 254;

// Value of the hexadecimal digits at *cursor, reading at most max_digits of
// them (0 = no limit); *cursor moves past the digits read.  No digit: 0 and
// the cursor stays.  A value beyond LONG_MAX gives LONG_MAX.
long hex_value(const char** cursor, int max_digits);

// Decodes a form value: '+' is a space, "%XX" a byte, a decoded CR is
// dropped.  Writes to destination, or over source when destination is none
// (the result is never longer than the source).  Returns the destination.
char* url_decode(const char* source, char* destination = nullptr);
// As url_decode, but '+' stays '+' and a decoded CR is kept: request paths.
char* url_decode_path(const char* source, char* destination = nullptr);
// The decoder behind both: decodes source into destination (in place when
// none) and returns the number of bytes written before the terminating NUL,
// so that a caller can see a decoded NUL byte (result > strlen(destination)).
size_t url_decode_bytes(const char* source, char* destination, bool form);

// Percent-encodes every byte outside letters, digits and "-_.~/" (so a path
// keeps its separators).  Owned result, none when out of memory.
char* url_encode(const char* text);
// Copy of text with &, <, > and " written as HTML entities.  Owned result,
// none when out of memory.
char* html_escape(const char* text);

// Fields of a query string, each decoded with url_decode: a leading '&' is
// skipped, '&' and ';' end fields, an empty query gives one empty field.
// A none-terminated array of owned strings (free with free_strings), or none
// when out of memory.
char** query_split(const char* query);
// A new table of name -> value from the fields of query that hold '=' (a
// later field of a name replaces the earlier value).  None when out of
// memory.  The caller owns the table.
SymbolTable* query_to_table(const char* query);
// Stores each "name=value" field of query in table as prefix+name (prefix may
// be empty or none), replacing earlier values; returns the number stored.
// A prefixed name longer than FORM_FIELD_NAME_MAX is an assertion failure.
int form_fields_to_table(SymbolTable* table, const char* query, const char* prefix);

// True when text begins with a scheme: one or more of letters, digits, '+',
// '-', '.', followed by ':'.
bool has_url_scheme(const char* text);
// url when it has a scheme or begins with '/'; else base up to its last '/'
// followed by url, or "/" + url when base has no '/'.  Owned, none when out
// of memory.
char* resolve_relative_url(const char* url, const char* base);

// Current local time as "dd/Mon/yyyy:hh:mm:ss", a space and the zone's
// offset as zone_suffix() writes it.  Static, and formatted once per second.
const char* log_timestamp();
// Parses an HTTP date (RFC 1123 "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850
// "Sunday, 06-Nov-94 08:49:37 GMT", asctime "Sun Nov  6 08:49:37 1994") into
// a local date and time.  Text after the seconds or the year is ignored.
// False, with the outputs untouched, when the text holds no space or is not
// a real moment: a missing, signed or over-long number (years have at most
// four digits, other fields two), an unknown month, a day the month does not
// have, or a time beyond 23:59:59.
bool parse_http_date(const char* text, PackedDate* date, PackedTime* time);
// Local date and time as "Sun, 06 Nov 1994 08:49:37 GMT", or "?" for an
// impossible date.  Static buffer; the last answer is kept for the next call.
const char* format_http_date(PackedDate date, PackedTime time);
// A timer (seconds since 1970, GMT) as "Sun, 06 Nov 1994 08:49:37 GMT", or
// "?" for a year outside 0..9999.  Static buffer shared by every call.
const char* format_http_timer(time_t timer);
// 1..12 for "Jan".."Dec" (exact case), else -1.
int month_number(const char* name);

// Month and day abbreviations of HTTP dates: months 0..11, days 0 = Sunday.
inline constexpr const char* http_month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
inline constexpr const char* http_day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// A point of a server-side image map.
struct ImagePoint {
    double x;
    double y;
};

// corners[0] and corners[1] are opposite corners (not reordered); true when
// corners[0] <= point <= corners[1] in both coordinates.
bool point_in_rect(ImagePoint point, const ImagePoint* corners);
// circle[0] is the centre, circle[1] a point on the edge; the edge is inside.
bool point_in_circle(ImagePoint point, const ImagePoint* circle);
// Even-odd crossing test over count vertices, closed from last to first.
bool point_in_polygon(ImagePoint point, const ImagePoint* vertices, int count);
