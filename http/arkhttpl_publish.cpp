// arkhttpl_publish - PUT, DELETE, MOVE and COPY on files under a URL's root.
//
// A publishing request names a file in one directory (the URL's) and, for
// MOVE and COPY, a second name in the same directory.  That directory is
// opened once, after its real path (every link resolved) has been found
// inside the real path of the URL's root; every name is then looked at and
// changed relative to the open directory without following a link, so a
// link planted at a name, or a directory swapped for one, never leads a
// write outside the root.  New content is written to a fresh private name
// in the directory and renamed over the target only once it is complete.
#include "http/arkhttpl_publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/arkhttpl_vhost.h"
#include "kel/kelassert.h"
#include "kel/kelhttp.h"
#include "kel/kelstr.h"

namespace {

// ---- Names and roots -------------------------------------------------------------------------

// The path up to and including its last '/', or "" when it has none.
std::string_view directory_of(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::string_view last_component(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A name that a file may be created under: not empty, "." or "..".
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != "..";
}

// The directory the request's URL was mapped under: its `alias` entry's
// directory, else the host's webpages directory.
std::string url_root(const HttpRequest* request) {
    const Symbol* alias = request->url && request->config
                              ? find_alias(request->config, request->url, "alias", nullptr)
                              : nullptr;
    if (alias) return alias->value ? alias->value : "";
    return request->webpages ? request->webpages : "";
}

// Real path of a directory, "" when it cannot be resolved.
std::string real_directory(const std::string& path) {
    char resolved[PATH_MAX];
    if (path.empty() || !realpath(path.c_str(), resolved)) return "";
    return resolved;
}

bool lies_within(const std::string& path, const std::string& root) {
    if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
    return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

// ---- The directory of an operation ---------------------------------------------------------

// What a name of the open directory is, seen without following links.
enum class EntryKind { Missing, Regular, Directory, Link, Other };

// The directory that an operation works in, opened after its real path was
// found inside the root; closed when the record goes.
struct PublishDirectory {
    int fd = -1;
    std::string failure;  // why the directory was refused, for the trace
    PublishDirectory() = default;
    PublishDirectory(const PublishDirectory&) = delete;
    PublishDirectory& operator=(const PublishDirectory&) = delete;
    ~PublishDirectory() {
        if (fd >= 0) close(fd);
    }
};

// Opens the directory of file (a name from the request's mapping).  False
// with `failure` set when it does not exist or lies outside the root.
bool open_directory(const HttpRequest* request, const char* file, PublishDirectory* directory) {
    std::string root = real_directory(url_root(request));
    std::string wanted(directory_of(file));
    std::string real = real_directory(wanted.empty() ? "." : wanted);
    if (real.empty()) {
        directory->failure = strerror(errno);
        return false;
    }
    if (!lies_within(real, root)) {
        directory->failure = "directory lies outside the web root";
        return false;
    }
    directory->fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory->fd < 0) directory->failure = strerror(errno);
    return directory->fd >= 0;
}

EntryKind entry_kind(const PublishDirectory& directory, const std::string& name,
                     struct stat* facts) {
    if (fstatat(directory.fd, name.c_str(), facts, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EntryKind::Missing : EntryKind::Other;
    if (S_ISREG(facts->st_mode)) return EntryKind::Regular;
    if (S_ISDIR(facts->st_mode)) return EntryKind::Directory;
    if (S_ISLNK(facts->st_mode)) return EntryKind::Link;
    return EntryKind::Other;
}

// The reason an entry that exists but is no regular file is refused.
const char* refusal_text(EntryKind kind) {
    switch (kind) {
        case EntryKind::Link:
            return "the name is a symbolic link";
        case EntryKind::Directory:
            return "the name is a directory";
        default:
            return "the name is not a regular file";
    }
}

void fail(HttpRequest* request, const char* reason) {
    trace_print("  failed with error: %s", reason);
    request->status = HTTP_FORBIDDEN;
}

void fail_errno(HttpRequest* request) {
    fail(request, strerror(errno));
}

// ---- Writing a file whole ----------------------------------------------------------------------

// Permission bits of a new file: what the process's file-creation mask
// leaves of read and write for everyone.
mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Where body bytes come from: an open file (the spooled body, a copy's
// source) or bytes in memory.
struct ByteSource {
    int fd = -1;
    const unsigned char* data = nullptr;
    size_t size = 0;  // bytes to store
};

bool write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Copies exactly size bytes from one descriptor to another; a source that
// ends sooner fails (EIO).
bool copy_bytes(int to, int from, size_t size) {
    static unsigned char piece[65536];
    while (size > 0) {
        size_t want = size < sizeof piece ? size : sizeof piece;
        ssize_t got = read(from, piece, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        if (!write_all(to, piece, static_cast<size_t>(got))) return false;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Creates a private file of a name nobody uses in the directory; its name
// is returned in *name.  -1 (errno set) when none can be made.
int create_private_file(const PublishDirectory& directory, std::string* name) {
    static unsigned long counter = 0;
    for (int attempt = 0; attempt < 100; attempt++) {
        char candidate[64];
        snprintf(candidate, sizeof candidate, ".tvpro-%ld-%08lX.part", static_cast<long>(getpid()),
                 counter++);
        int fd = openat(directory.fd, candidate,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            *name = candidate;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Stores the source's bytes under name in the directory: written to a
// private file, given mode, then renamed over name.  False (errno set, the
// private file removed) when any step fails; name is then untouched.
bool store_whole(const PublishDirectory& directory, const std::string& name,
                 const ByteSource& source, mode_t mode) {
    std::string part;
    int fd = create_private_file(directory, &part);
    if (fd < 0) return false;
    bool stored = source.fd >= 0 ? copy_bytes(fd, source.fd, source.size)
                                 : write_all(fd, source.data, source.size);
    stored = stored && fchmod(fd, mode) == 0;
    int error = errno;
    if (close(fd) != 0 && stored) {
        stored = false;
        error = errno;
    }
    if (stored && renameat(directory.fd, part.c_str(), directory.fd, name.c_str()) == 0)
        return true;
    if (stored) error = errno;
    unlinkat(directory.fd, part.c_str(), 0);
    errno = error;
    return false;
}

// A file name of the request's directory, opened and judged: the record
// every operation starts from.
struct Place {
    PublishDirectory directory;
    std::string name;  // last component
    struct stat facts {};
    EntryKind kind = EntryKind::Missing;
};

// Opens the directory of file and looks at its last component.  False
// (status 403, traced) when the directory is refused.
bool find_place(HttpRequest* request, const char* file, Place* place) {
    place->name = std::string(last_component(file));
    if (!is_plain_name(place->name)) {
        fail(request, "the name is not a file name");
        return false;
    }
    if (!open_directory(request, file, &place->directory)) {
        fail(request, place->directory.failure.c_str());
        return false;
    }
    place->kind = entry_kind(place->directory, place->name, &place->facts);
    return true;
}

// True for a regular file or a free name; otherwise refused (403, traced).
bool may_write_at(HttpRequest* request, const Place& place) {
    if (place.kind == EntryKind::Regular || place.kind == EntryKind::Missing) return true;
    fail(request, refusal_text(place.kind));
    return false;
}

// The source of MOVE and COPY (and the file of DELETE): a regular file.
// 404 when missing, 403 when another kind of name.
bool usable_source(HttpRequest* request, const Place& place) {
    if (place.kind == EntryKind::Regular) return true;
    if (place.kind == EntryKind::Missing) {
        request->status = HTTP_NOT_FOUND;
        return false;
    }
    fail(request, refusal_text(place.kind));
    return false;
}

// A target of MOVE and COPY that exists: 412 unless overwriting is allowed.
bool may_replace(HttpRequest* request, const Place& target) {
    if (target.kind != EntryKind::Regular || overwrite_allowed(request)) return true;
    request->status = HTTP_PRECONDITION_FAILED;
    return false;
}

struct ContentFieldCheck {
    uint16_t status = HTTP_OK;
    bool decided = false;
};

// The headers table runs newest first: the first refusal met is that of the
// field received last, which decides.
bool judge_content_field(Symbol* symbol, void* extra) {
    auto* check = static_cast<ContentFieldCheck*>(extra);
    uint16_t status = content_field_status(symbol_name(symbol));
    if (status != HTTP_OK && !check->decided) {
        check->status = status;
        check->decided = true;
    }
    return true;
}

// The destination field of a request: content-location, else destination,
// else new-uri; none when the request has none of them (an empty value is a
// destination, and is refused).
const char* destination_field(const HttpRequest* request) {
    for (const char* name : {"content-location", "destination", "new-uri"}) {
        const Symbol* field = request->headers ? lookup_symbol(request->headers, name) : nullptr;
        if (field) return field->value ? field->value : "";
    }
    return nullptr;
}

}  // namespace

// ---- Pure helpers ------------------------------------------------------------------------------

uint16_t content_field_status(const char* name) {
    kel_assert(name != nullptr);
    constexpr std::string_view prefix = "content-";
    std::string_view field = name;
    if (field.substr(0, prefix.size()) != prefix) return HTTP_OK;
    std::string_view rest = field.substr(prefix.size());
    for (std::string_view accepted : {"language", "length", "md5", "type", "location"})
        if (rest == accepted) return HTTP_OK;
    for (std::string_view unsupported : {"base", "encoding", "range"})
        if (rest == unsupported) return HTTP_NOT_IMPLEMENTED;
    return HTTP_BAD_REQUEST;
}

bool overwrite_allowed(const HttpRequest* request) {
    kel_assert(request != nullptr);
    const char* value = header_value(request, "overwrite");
    if (*value == '"') value++;
    return *value != 'f' && *value != 'F';
}

uint16_t publishing_target(const char* url, const char* file_name, const char* destination,
                           std::string* target) {
    kel_assert(url && file_name && destination && target);
    std::string decoded(strlen(destination) + 1, '\0');
    size_t length = url_decode_bytes(destination, decoded.data(), false);
    if (length != strlen(decoded.c_str())) return HTTP_BAD_REQUEST;
    decoded.resize(length);
    for (char& character : decoded)
        if (character == '\\') character = '/';
    char* complete = resolve_relative_url(decoded.c_str(), url);
    if (!complete) return HTTP_OVERLOADED;
    std::string resolved = complete;
    mem_strfree(&complete);
    std::string_view name = last_component(resolved);
    if (directory_of(resolved) != directory_of(url) || !is_plain_name(name)) return HTTP_FORBIDDEN;
    *target = std::string(directory_of(file_name)) + std::string(name);
    return HTTP_OK;
}

// ---- Operations --------------------------------------------------------------------------------

void put_resource(HttpRequest* request, const char* target) {
    kel_assert(request && target);
    trace_print("HTTP PUT file=%s size=%ld", target, request->content_length);
    Place place;
    if (!find_place(request, target, &place) || !may_write_at(request, place)) return;
    bool existed = place.kind == EntryKind::Regular;
    request->status = existed ? HTTP_OK : HTTP_CREATED;
    mode_t mode = existed ? (place.facts.st_mode & 0777) : new_file_mode();
    ByteSource source;
    source.size = request->content_length > 0 ? static_cast<size_t>(request->content_length) : 0;
    int spool = -1;
    if (request->cgi_input_file) {
        spool = open(request->cgi_input_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (spool < 0) {
            fail_errno(request);
            return;
        }
        source.fd = spool;
    } else if (request->post_data && source.size > 0) {
        if (source.size > request->post_data->size) source.size = request->post_data->size;
        source.data = request->post_data->data;
    } else {
        source.size = 0;
        request->status = HTTP_NO_CONTENT;
    }
    bool stored = store_whole(place.directory, place.name, source, mode);
    if (spool >= 0) close(spool);
    if (!stored) {
        fail_errno(request);
        return;
    }
    count_bytes_sent(static_cast<long>(source.size));
}

void delete_resource(HttpRequest* request, const char* target) {
    kel_assert(request && target);
    trace_print("HTTP DELETE file=%s", target);
    Place place;
    if (!find_place(request, target, &place) || !usable_source(request, place)) return;
    if (unlinkat(place.directory.fd, place.name.c_str(), 0) != 0) fail_errno(request);
}

void move_resource(HttpRequest* request, const char* target) {
    kel_assert(request && request->file_name && target);
    trace_print("HTTP MOVE from=%s to=%s", request->file_name, target);
    if (strcmp(request->file_name, target) == 0) {
        fail(request, "source and target are the same file");
        return;
    }
    Place source;
    if (!find_place(request, request->file_name, &source) || !usable_source(request, source))
        return;
    Place place;
    if (!find_place(request, target, &place) || !may_write_at(request, place) ||
        !may_replace(request, place))
        return;
    // One rename replaces an existing target: there is no moment without it.
    if (renameat(source.directory.fd, source.name.c_str(), place.directory.fd,
                 place.name.c_str()) != 0)
        fail_errno(request);
}

void copy_resource(HttpRequest* request, const char* target) {
    kel_assert(request && request->file_name && target);
    trace_print("HTTP COPY from=%s to=%s", request->file_name, target);
    Place source;
    if (!find_place(request, request->file_name, &source) || !usable_source(request, source))
        return;
    Place place;
    if (!find_place(request, target, &place) || !may_write_at(request, place) ||
        !may_replace(request, place))
        return;
    int from = openat(source.directory.fd, source.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0) {
        fail_errno(request);
        return;
    }
    ByteSource bytes;
    bytes.fd = from;
    bytes.size = static_cast<size_t>(source.facts.st_size);
    mode_t mode =
        (place.kind == EntryKind::Regular ? place.facts.st_mode : source.facts.st_mode) & 0777;
    bool stored = store_whole(place.directory, place.name, bytes, mode);
    int saved = errno;
    close(from);
    errno = saved;
    if (!stored) fail_errno(request);
}

namespace {

// Runs the request's method on the target (status HTTP_OK on entry).
void run_operation(HttpRequest* request, const std::string& target) {
    if (target.empty()) {
        fail(request, "the request names no file");
        return;
    }
    switch (request->method) {
        case HTTP_PUT:
            put_resource(request, target.c_str());
            break;
        case HTTP_DELETE:
            delete_resource(request, target.c_str());
            break;
        case HTTP_MOVE:
            move_resource(request, target.c_str());
            break;
        case HTTP_COPY:
            copy_resource(request, target.c_str());
            break;
        default:
            request->status = HTTP_BAD_REQUEST;
    }
}

}  // namespace

int update_resource(HttpRequest* request) {
    kel_assert(request != nullptr);
    ContentFieldCheck check;
    if (request->headers) for_each_symbol(request->headers, judge_content_field, &check);
    request->status = check.status;
    std::string target = request->file_name ? request->file_name : "";
    const char* destination = destination_field(request);
    if (request->status == HTTP_OK && destination) {
        request->status = publishing_target(request->url ? request->url : "/", target.c_str(),
                                            destination, &target);
        if (request->status != HTTP_OK)
            trace_print("HTTP %s refused: destination '%s' is not a name in the URL's directory",
                        http_method_names[request->method], destination);
    }
    if (request->status == HTTP_OK) run_operation(request, target);
    return request->status > HTTP_LAST_SUCCESS ? -1 : 0;
}
