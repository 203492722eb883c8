// arkhttpl_publish - the publishing methods of the HTTP request library:
// PUT stores the request body as a file, DELETE removes one, MOVE renames
// one and COPY copies one, always within the directory of the request's URL.
//
// Every operation works on names inside the directory the URL was mapped
// to, which must lie inside the URL's root (the webpages directory, or the
// directory of its `alias` entry) once every symbolic link on the way is
// resolved; the file itself is never reached through a link.  Files are
// replaced by renaming a complete copy over them, so a reader or a failure
// never sees half a file.  Operations set the request's status and trace
// what they do.  Used from the server's one operating-system thread.
#pragma once

#include <cstdint>
#include <string>

#include "http/arkhttpl.h"

// Runs the request's publishing method (PUT, DELETE, MOVE, COPY): status 200
// first; the request's `content-*` fields are judged (content_field_status);
// the target comes from the destination field, if any (publishing_target);
// then the method's operation runs on it.  0 when the final status is a
// success, -1 when it is an error (the status tells which).
int update_resource(HttpRequest* request);

// Each sets the request's status for its method, target being the file the
// method acts on (the request's `file_name` is the source of MOVE and COPY).
// PUT: 201 for a new file, 200 for a replaced one, 204 for an empty body;
// DELETE, MOVE, COPY: 404 for a missing source; MOVE, COPY: 412 for an
// existing target when overwrite_allowed is false; MOVE onto itself 403;
// a name that is a symbolic link, a directory or another kind of file, a
// directory outside the root, or a refusal of the file system: 403 with the
// trace "  failed with error: %s".
void put_resource(HttpRequest* request, const char* target);
void delete_resource(HttpRequest* request, const char* target);
void move_resource(HttpRequest* request, const char* target);
void copy_resource(HttpRequest* request, const char* target);

// False when the `overwrite` field's first character (after one optional
// '"') is 'f' or 'F'; true otherwise, also without the field.
bool overwrite_allowed(const HttpRequest* request);

// The status a request field asks for by its name (lower case): HTTP_OK for
// every field not beginning with "content-" and for content-language,
// -length, -md5, -type and -location; HTTP_NOT_IMPLEMENTED for
// content-base, -encoding and -range; HTTP_BAD_REQUEST for any other.
uint16_t content_field_status(const char* name);

// The file a publishing request with a destination acts on.  destination is
// the field's value as received: it is URL-decoded as request paths are,
// then completed against url (resolve_relative_url).  Its directory (up to
// its last '/') must be the URL's own and its last component a name (not
// empty, "." or ".."): then *target is file_name with its last component
// replaced by that name and the result is HTTP_OK.  Otherwise
// HTTP_FORBIDDEN (HTTP_BAD_REQUEST for a decoded NUL byte), *target unset.
uint16_t publishing_target(const char* url, const char* file_name, const char* destination,
                           std::string* target);
