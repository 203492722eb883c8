// arkhttpl_list - answers the server makes itself: directory listings and
// server-side image maps.
//
// A listing is an HTML page written to the temporary file "tmp%05ld.htm"
// (the request's socket number) in `server:temp-dir`; the request then names
// that file (`temporary_file` set, so request_free deletes it) and is sent
// like any file.  Entry names are HTML-escaped in the text and URL-escaped in
// links.  An image map is a text file of shapes with URLs; the click "x,y"
// of the query picks the first shape that holds it, else the last default.
#pragma once

#include <cstddef>

#include "http/arkhttpl.h"

// The name column of a listing is at least this wide.
inline constexpr size_t LISTING_NAME_WIDTH_MIN = 20;
// Map file lines are read up to this many characters.
inline constexpr size_t MAP_LINE_MAX = 4096;
// A map shape takes at most this many coordinate pairs.
inline constexpr int MAP_POINTS_MAX = 100;
// A `point` shape is hit when the squared distance to the click is below this.
inline constexpr double MAP_POINT_NEAR = 10.0;

// True when listings are switched on for the request's host: `cgi:dirlist`
// for a directory reached through a CGI URL, else `security:dirlist`.
bool listing_allowed(const HttpRequest* request, bool is_cgi_url);

// Lists the directory `file_name` (whose URL `url` ends in '/') into the
// listing file, sorted by `server:dirsort`.  Hidden entries are left out, and
// so is anything the server would not serve: entries that are neither regular
// files nor directories, and links that `security:follow-links` does not
// follow (examine_request_file).  On
// success `file_name` is the listing file, `temporary_file` is set, `url` is
// "/tmp%05ld.htm" and `extension` points at its ".htm"; true.  False (the
// answer is 403) when the directory cannot be read or the listing file
// cannot be written; the request is then unchanged.
bool make_directory_listing(HttpRequest* request);

// Listings of at least this many bytes are compressed for HTTP/1.1
// clients that accept gzip.
inline constexpr long LISTING_GZIP_MIN = 4096;

// For an HTTP/1.1 client that accepts gzip, replaces a listing file of at
// least LISTING_GZIP_MIN bytes by its gzip form ("...htm.gz", a new file of
// mode 0600, never one that was there) and sets `stored_gzip`; the media
// type stays the listing's.  True when it did; false leaves the listing as
// it was.
bool compress_listing(HttpRequest* request);

// The URL of the first region of the map file that holds the click given by
// query ("%d,%d"; missing numbers are 0, none is 0,0), else of its last
// `default` line; none when there is neither or the file cannot be read.
// The URL is returned as written in the file (owned by the caller, free with
// mem_free).
char* map_lookup(const char* map_file_name, const char* query);

// Answers an image-map request: resolves the map file, looks the click up
// and, on a hit, makes `url` the absolute URL of the region's URL (a
// relative one is completed against the map's own URL), clears `query` and
// `file_name`, sets status 302 and returns true.  Otherwise false with
// status 404, or 403 when the map file is reached through a link that
// `security:follow-links` does not follow; a map file that is not a regular
// file is never opened.
bool redirect_from_map(HttpRequest* request);
