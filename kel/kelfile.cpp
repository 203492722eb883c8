// kelfile - paths, file search, text lines, file facts and whole-file work.
//
// Every public function that hands a name to the operating system first turns
// its "\" into "/" (os_form), so names written with either separator reach
// the same file.  Path arithmetic is done on std::string by private helpers;
// the public functions only copy results into their own static buffers, so
// no public call ever clobbers another's result.  Owns nothing between calls
// except those buffers.
#include "kel/kelfile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kel/kelassert.h"

namespace {

constexpr char CTRL_Z = 0x1A;
constexpr size_t COPY_PIECE = 32767;

struct FileCloser {
    void operator()(FILE* stream) const { fclose(stream); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

std::string os_form(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

size_t last_separator(std::string_view path) {
    return path.find_last_of("/\\");
}

// Index of the "." that starts the name's extension, or npos.
size_t extension_dot(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return dot;
    size_t sep = last_separator(name);
    if (sep != std::string_view::npos && sep > dot) return std::string_view::npos;
    return dot;
}

// Removes the last component of a cleaned prefix that ends in "/", keeping a
// leading root "/".
void drop_component(std::string& out) {
    size_t floor = (!out.empty() && out[0] == '/') ? 1 : 0;
    if (out.size() <= floor) return;
    size_t k = out.size() - 1;  // the trailing separator
    while (k > floor && out[k - 1] != '/')
        k--;
    out.resize(k);
}

// At each component start: a run of n dots that makes up the whole component
// is dropped with its separator and removes n - 1 components already copied;
// a separator there is a repeat and is dropped, except as the first character.
std::string clean(std::string_view path) {
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        if (is_separator(path[i])) {
            if (i == 0) out += '/';
            i++;
            continue;
        }
        size_t j = i;
        while (j < path.size() && path[j] == '.')
            j++;
        if (j > i && (j == path.size() || is_separator(path[j]))) {
            for (size_t k = 1; k < j - i; k++)
                drop_component(out);
            i = j == path.size() ? j : j + 1;
            continue;
        }
        while (i < path.size() && !is_separator(path[i]))
            out += path[i++];
        if (i < path.size()) {
            out += '/';
            i++;
        }
    }
    return out;
}

std::string without_trailing_separator(std::string_view path) {
    std::string out = os_form(path);
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string join(std::string_view directory, std::string_view name) {
    std::string out(directory);
    if (!out.empty() && !is_separator(out.back())) out += '/';
    out += name;
    return os_form(out);
}

// With replace, the name's own extension goes first and the new one is always
// added (so "a.tar.gz" with "zip" gives "a.tar.zip", not "a.tar").
std::string with_extension(std::string_view name, std::string_view extension, bool replace) {
    std::string out(name);
    size_t dot = extension_dot(out);
    if (replace && dot != std::string::npos) out.resize(dot);
    if (extension.empty() || (!replace && dot != std::string::npos)) return out;
    if (extension[0] != '.') out += '.';
    out += extension;
    return out;
}

// An extension starting with "." replaces the name's own; one without is
// added only when the name has none.
std::string complete_name(std::string_view name, const char* extension) {
    if (!extension || !*extension) return std::string(name);
    return with_extension(name, extension, extension[0] == '.');
}

std::vector<std::string> split_search_list(std::string_view list) {
    std::vector<std::string> directories;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find_first_of(":;", start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) directories.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return directories;
}

std::string working_directory() {
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof buffer)) return ".";
    return buffer;
}

char* copy_out(char* out, size_t size, const std::string& text) {
    kel_assert(text.size() < size);
    memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

const char* keep(std::string& buffer, std::string text) {
    buffer = std::move(text);
    return buffer.c_str();
}

// A name as the system reads it: the caller's own text when it holds no
// "\" (the usual case, which then costs no copy), else the os_form copy.
// Pinned in place, since `text` may point into `copy`.
struct LocalName {
    std::string copy;
    const char* text;
    explicit LocalName(const char* name) : text(name) {
        if (strchr(name, '\\')) {
            copy = os_form(name);
            text = copy.c_str();
        }
    }
    LocalName(const LocalName&) = delete;
    LocalName& operator=(const LocalName&) = delete;
};

bool stat_name(const char* name, struct stat* info) {
    kel_assert(name != nullptr);
    return stat(LocalName(name).text, info) == 0;
}

bool user_may(const char* name, int how) {
    return faccessat(AT_FDCWD, name, how, AT_EACCESS) == 0;
}

bool starts_as_script(const char* name) {
    int fd = open(name, O_RDONLY | FILE_OPEN_NONBLOCKING);
    if (fd < 0) return false;
    char head[3] = {0, 0, 0};
    ssize_t got = is_regular_descriptor(fd) ? pread(fd, head, sizeof head, 0) : -1;
    close(fd);
    if (got >= 2 && head[0] == '#' && head[1] == '!') return true;
    return got == 3 && memcmp(head, "/*!", 3) == 0;
}

// A stream on a local name opened with open(2) flags and FILE_OPEN_NONBLOCKING;
// with regular_only, anything but a regular file is refused.
FILE* open_stream(const char* local, int flags, const char* stream_mode, bool regular_only) {
    int fd = open(local, flags | FILE_OPEN_NONBLOCKING, 0666);
    if (fd < 0) return nullptr;
    FILE* stream = !regular_only || is_regular_descriptor(fd) ? fdopen(fd, stream_mode) : nullptr;
    if (!stream) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

bool executable(const char* name) {
    struct stat info;
    if (stat(name, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return user_may(name, X_OK) || starts_as_script(name);
}

// The bits of `wanted` that the file mode of a local name has; each
// permission is only asked of the system when wanted (one access call each;
// the executable bit may need a look at the file's first bytes).
uint16_t mode_of(const char* local, uint16_t wanted) {
    struct stat info;
    if (stat(local, &info) != 0) return 0;
    uint16_t mode = 0;
    if (S_ISDIR(info.st_mode)) mode |= FILE_MODE_DIRECTORY;
    if (S_ISREG(info.st_mode)) mode |= FILE_MODE_REGULAR;
    if ((wanted & FILE_MODE_READABLE) && user_may(local, R_OK)) mode |= FILE_MODE_READABLE;
    if ((wanted & FILE_MODE_WRITABLE) && user_may(local, W_OK)) mode |= FILE_MODE_WRITABLE;
    if ((wanted & FILE_MODE_EXECUTABLE) && S_ISREG(info.st_mode) &&
        (user_may(local, X_OK) || starts_as_script(local)))
        mode |= FILE_MODE_EXECUTABLE;
    return mode & wanted;
}

constexpr uint16_t kEveryModeBit = FILE_MODE_DIRECTORY | FILE_MODE_REGULAR | FILE_MODE_READABLE |
                                   FILE_MODE_WRITABLE | FILE_MODE_EXECUTABLE;

bool exists(const std::string& name) {
    struct stat info;
    return stat(name.c_str(), &info) == 0;
}

bool copy_stream(FILE* to, FILE* from) {
    std::vector<char> piece(COPY_PIECE);
    size_t got;
    while ((got = fread(piece.data(), 1, piece.size(), from)) > 0)
        if (fwrite(piece.data(), 1, got, to) != got) return false;
    return !ferror(from);
}

// Removes one Ctrl-Z at the very end of an existing file, as left by editors
// that mark the end of text with it.
void drop_trailing_ctrl_z(const std::string& name) {
    int fd = open(name.c_str(), O_RDWR | FILE_OPEN_NONBLOCKING);
    if (fd < 0) return;
    struct stat info;
    char last = 0;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        pread(fd, &last, 1, info.st_size - 1) == 1 && last == CTRL_Z) {
        // A file that cannot be shortened keeps its marker; appending still works.
        [[maybe_unused]] int ignored = ftruncate(fd, info.st_size - 1);
    }
    close(fd);
}

struct Moment {
    PackedDate date;
    PackedTime time;
};

Moment local_moment(time_t timer) {
    return {timer_local_date(timer), timer_local_time(timer)};
}

// The period of a moment under a cycling rule; two moments in the same
// period need no cycle.  The date is part of every period, so a file last
// written at this hour of another day, or in this month of another year, is
// cycled too.
long period_of(const Moment& moment, int how) {
    switch (how) {
        case CYCLE_HOURLY:
            return static_cast<long>(moment.date) * 100 + time_hour(moment.time);
        case CYCLE_DAILY:
            return moment.date;
        case CYCLE_WEEKLY:
            return static_cast<long>(date_year(moment.date)) * 100 + week_in_year(moment.date);
        case CYCLE_MONTHLY:
            return moment.date / 100;
        default:
            return 0;
    }
}

// The parts of a cycled name: the directory, two characters of the base name
// and the modification date as YYMMDD; and the old extension with its ".".
struct DatedName {
    std::string stem;
    std::string extension;
};

DatedName dated_name(const std::string& name, time_t modified) {
    size_t sep = name.rfind('/');
    size_t start = sep == std::string::npos ? 0 : sep + 1;
    std::string file = name.substr(start);
    size_t dot = file.rfind('.');
    std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    char digits[16];
    snprintf(digits, sizeof digits, "%06d", timer_local_date(modified) % 1000000);
    return {name.substr(0, start) + base.substr(0, 2) + digits,
            dot == std::string::npos ? "" : file.substr(dot)};
}

uint16_t kind_of(mode_t mode) {
    return S_ISDIR(mode) ? FILE_MODE_DIRECTORY : S_ISREG(mode) ? FILE_MODE_REGULAR : 0;
}

// The directories a followed link may lead into (Inside): the root, then
// the others, each resolved only when a link needs it and then kept for the
// rest of the examination.
struct LinkTargets {
    std::string_view root;
    std::span<const char* const> others;
    std::vector<std::string> resolved;  // "" for a directory that cannot be resolved
};

std::string resolved_directory(const std::string& directory) {
    char buffer[PATH_MAX];
    return !directory.empty() && realpath(directory.c_str(), buffer) ? buffer : "";
}

bool lies_in(const std::string& resolved, const std::string& directory) {
    if (directory.empty()) return false;
    if (directory == "/") return true;
    return resolved.compare(0, directory.size(), directory) == 0 &&
           (resolved.size() == directory.size() || resolved[directory.size()] == '/');
}

// Whether a resolved target lies in one of the directories; most links stay
// in their own root, so the others are rarely resolved at all.
bool lies_in_targets(const std::string& target, LinkTargets* targets) {
    for (size_t index = 0; index <= targets->others.size(); index++) {
        if (index == targets->resolved.size()) {
            std::string directory(index == 0 ? targets->root : "");
            if (index > 0 && targets->others[index - 1])
                directory = os_form(targets->others[index - 1]);
            targets->resolved.push_back(resolved_directory(directory));
        }
        if (lies_in(target, targets->resolved[index])) return true;
    }
    return false;
}

PathVerdict refused() {
    errno = EACCES;
    return PathVerdict::Refused;
}

// Whether the link at path (whose own lstat is `link`) may be followed.  A
// final link leaves its target's facts in *facts.
PathVerdict judge_link(const char* path, const struct stat& link, bool last, LinkPolicy policy,
                       LinkTargets* targets, struct stat* facts) {
    if (policy == LinkPolicy::Owner) {
        struct stat target;
        if (stat(path, &target) != 0) return PathVerdict::Missing;
        if (target.st_uid != link.st_uid) return refused();
        *facts = target;
        return PathVerdict::Found;
    }
    char resolved[PATH_MAX];
    if (!realpath(path, resolved)) return PathVerdict::Missing;
    if (!lies_in_targets(resolved, targets)) return refused();
    if (last && stat(resolved, facts) != 0) return PathVerdict::Missing;
    return PathVerdict::Found;
}

// One lstat per component of path after root_length; links are judged.  The
// path is cut in place at each component's end (and restored), so no
// component costs a copy.  With nothing below the root, the root's own stat.
PathVerdict walk_below_root(std::string& path, size_t root_length, LinkPolicy policy,
                            LinkTargets* targets, struct stat* facts) {
    bool judged_any = false;
    size_t position = root_length;
    for (;;) {
        while (position < path.size() && path[position] == '/')
            position++;
        if (position >= path.size()) break;
        size_t end = std::min(path.find('/', position), path.size());
        bool last = end == path.size();
        char saved = path[end];
        path[end] = '\0';
        PathVerdict verdict = PathVerdict::Found;
        if (lstat(path.c_str(), facts) != 0)
            verdict = PathVerdict::Missing;
        else if (struct stat link = *facts; S_ISLNK(link.st_mode))
            verdict = judge_link(path.c_str(), link, last, policy, targets, facts);
        path[end] = saved;
        if (verdict != PathVerdict::Found) return verdict;
        judged_any = true;
        position = end;
    }
    if (judged_any) return PathVerdict::Found;
    return stat(path.c_str(), facts) == 0 ? PathVerdict::Found : PathVerdict::Missing;
}

// A "." or ".." component: the system would resolve it, and ".." could
// leave the root without any link.
bool has_dot_component(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string_view name = path.substr(start, end - start);
        if (name == "." || name == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// --- Paths ------------------------------------------------------------------------

const char* clean_path(const char* path) {
    kel_assert(path != nullptr);
    static std::string result;
    return keep(result, clean(path));
}

const char* resolve_path(const char* base, const char* relative) {
    kel_assert(base != nullptr && relative != nullptr);
    static std::string result;
    std::string joined = is_absolute_path(relative) ? std::string(relative) : join(base, relative);
    if (joined.empty()) return keep(result, "./");
    if (!is_separator(joined.back())) joined += '/';
    std::string cleaned = clean(joined);
    return keep(result, cleaned.empty() ? "./" : cleaned);
}

const char* strip_trailing_separator(const char* path) {
    kel_assert(path != nullptr);
    static std::string result;
    return keep(result, without_trailing_separator(path));
}

const char* directory_part(const char* path) {
    kel_assert(path != nullptr);
    static std::string result;
    std::string_view text(path);
    size_t sep = last_separator(text);
    if (sep == std::string_view::npos) return keep(result, "");
    return keep(result, without_trailing_separator(text.substr(0, sep + 1)));
}

char* file_name_part(char* path) {
    kel_assert(path != nullptr);
    size_t sep = last_separator(path);
    if (sep != std::string_view::npos) memmove(path, path + sep + 1, strlen(path + sep + 1) + 1);
    return path;
}

bool is_absolute_path(const char* path) {
    kel_assert(path != nullptr);
    return is_separator(path[0]);
}

char* default_extension(char* out, size_t size, const char* name, const char* extension) {
    kel_assert(out != nullptr && name != nullptr && extension != nullptr);
    return copy_out(out, size, with_extension(name, extension, false));
}

char* fixed_extension(char* out, size_t size, const char* name, const char* extension) {
    kel_assert(out != nullptr && name != nullptr && extension != nullptr);
    return copy_out(out, size, with_extension(name, extension, true));
}

char* strip_extension(char* name) {
    kel_assert(name != nullptr);
    size_t dot = extension_dot(name);
    if (dot != std::string_view::npos) name[dot] = '\0';
    return name;
}

// On a case-sensitive file system a successful look-up of the whole path
// proves that every component exists under exactly the name written, so one
// lstat answers for all of them (a final symbolic link counts as the entry
// it is, as a directory listing would show it).  "." and ".." are refused by
// their text, since the system resolves them instead of finding them.
// Repeated separators count as one; one final separator is ignored.
bool is_legal_path(const char* path) {
    kel_assert(path != nullptr);
    LocalName local(path);
    std::string_view rest(local.text);
    while (rest.size() > 1 && rest.back() == '/')
        rest.remove_suffix(1);
    for (size_t start = 0; start < rest.size();) {
        size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view name = rest.substr(start, end - start);
        if (name == "." || name == "..") return false;
        start = end + 1;
    }
    if (rest.empty() || rest == "/") return true;
    struct stat info;
    // rest is a prefix of the NUL-terminated local text.
    if (rest.data()[rest.size()] == '\0') return lstat(rest.data(), &info) == 0;
    return lstat(std::string(rest).c_str(), &info) == 0;
}

// Iterative matching with one back-tracking point: the latest "*" takes one
// more character whenever the rest fails.
bool wildcard_match(const char* name, const char* pattern) {
    kel_assert(name != nullptr && pattern != nullptr);
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || (*pattern && *pattern == *name)) {
            pattern++;
            name++;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        pattern++;
    return *pattern == '\0';
}

// --- Search -------------------------------------------------------------------

const char* find_file(char mode, const char* search_path, const char* name, const char* extension) {
    kel_assert(name != nullptr);
    static std::string result;
    std::string completed = os_form(complete_name(name, extension));
    if (mode == 'w') return keep(result, completed);

    bool have_path = search_path && *search_path;
    const char* variable = have_path ? getenv(search_path) : nullptr;
    std::vector<std::string> directories =
        split_search_list(variable ? variable : (have_path ? search_path : ""));

    if (mode == 's') {
        if (is_absolute_path(completed.c_str())) return keep(result, completed);
        if (!directories.empty() && is_directory(directories[0].c_str()))
            return keep(result, join(directories[0], completed));
        return keep(result, "./" + completed);
    }
    if ((!have_path || variable) && exists(completed)) {
        if (is_absolute_path(completed.c_str())) return keep(result, completed);
        return keep(result, join(working_directory(), completed));
    }
    for (const std::string& directory : directories) {
        std::string candidate = join(directory, completed);
        if (exists(candidate)) return keep(result, candidate);
    }
    errno = ENOENT;
    return nullptr;
}

FILE* locate_and_open(const char* search_path, const char* name, const char* extension) {
    const char* found = find_file('r', search_path, name, extension);
    return found ? open_file(found, "r") : nullptr;
}

bool is_program_on_path(const char* name) {
    kel_assert(name != nullptr);
    if (strpbrk(name, "/\\")) return executable(os_form(name).c_str());
    const char* path = getenv("PATH");
    for (const std::string& directory : split_search_list(path ? path : ""))
        if (executable(join(directory, name).c_str())) return true;
    return false;
}

const char* program_file_name(const char* name) {
    kel_assert(name != nullptr);
    static std::string result;
    std::string local = os_form(name);
    if (!executable(local.c_str())) return nullptr;
    return keep(result, local);
}

// --- Opening and text lines -----------------------------------------------------

FILE* open_file(const char* name, const char* mode) {
    kel_assert(name != nullptr && mode != nullptr);
    std::string local = os_form(name);
    std::string_view how(mode);
    if (how == "r") return open_stream(local.c_str(), O_RDONLY, "rb", true);
    if (how == "w") return open_stream(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, "wb", false);
    if (how == "a") {
        drop_trailing_ctrl_z(local);
        return open_stream(local.c_str(), O_WRONLY | O_CREAT | O_APPEND, "ab", false);
    }
    errno = EINVAL;
    return nullptr;
}

void close_file(FILE* stream) {
    if (stream) fclose(stream);
}

bool read_line(FILE* stream, char* buffer) {
    return read_line_max(stream, buffer, READ_LINE_SIZE);
}

bool read_line_max(FILE* stream, char* buffer, size_t size) {
    kel_assert(stream != nullptr && buffer != nullptr && size >= 2);
    const size_t limit = size - 1;
    size_t length = 0;
    bool line_feed = false;
    for (;;) {
        int c = getc(stream);
        if (c == EOF) break;
        if (c == '\n') {
            line_feed = true;
            break;
        }
        if (c == CTRL_Z) {
            ungetc(c, stream);
            break;
        }
        if (c == '\r') continue;
        if (length == limit) {
            ungetc(c, stream);
            break;
        }
        if (c == '\t') {
            do
                buffer[length++] = ' ';
            while (length % 8 != 0 && length < limit);
        } else {
            buffer[length++] = static_cast<char>(c);
        }
    }
    buffer[length] = '\0';
    return line_feed || length > 0;
}

void write_line(FILE* stream, const char* text) {
    kel_assert(stream != nullptr && text != nullptr);
    fputs(text, stream);
    fputs("\r\n", stream);
}

// --- File facts -------------------------------------------------------------------

uint16_t file_mode(const char* name) {
    kel_assert(name != nullptr);
    return mode_of(LocalName(name).text, kEveryModeBit);
}

// A directory or regular file exists without further questions; anything
// else (a device, a pipe) counts when the user may read or write it, as its
// file mode then has a bit set.
bool file_exists(const char* name) {
    kel_assert(name != nullptr);
    LocalName local(name);
    struct stat info;
    if (stat(local.text, &info) != 0) return false;
    if (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)) return true;
    return user_may(local.text, R_OK) || user_may(local.text, W_OK);
}

bool is_directory(const char* name) {
    kel_assert(name != nullptr);
    struct stat info;
    size_t length = strlen(name);
    bool as_given = length <= 1 || !is_separator(name[length - 1]);
    const char* local = nullptr;
    std::string stripped;
    if (as_given && !strchr(name, '\\')) {
        local = name;
    } else {
        stripped = without_trailing_separator(name);
        local = stripped.c_str();
    }
    return stat(local, &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_readable(const char* name) {
    kel_assert(name != nullptr);
    size_t length = strlen(name);
    if (length > 0 && is_separator(name[length - 1]) && !is_directory(name)) return false;
    return mode_of(LocalName(name).text, FILE_MODE_READABLE) != 0;
}

bool is_writable(const char* name) {
    kel_assert(name != nullptr);
    return mode_of(LocalName(name).text, FILE_MODE_WRITABLE) != 0;
}

bool is_executable(const char* name) {
    kel_assert(name != nullptr);
    return executable(LocalName(name).text);
}

bool file_info(const char* name, FileInfo* info) {
    kel_assert(name != nullptr && info != nullptr);
    struct stat facts;
    if (!stat_name(name, &facts)) return false;
    info->kind = kind_of(facts.st_mode);
    info->size = static_cast<int64_t>(facts.st_size);
    info->modified = facts.st_mtime;
    return true;
}

int64_t file_size(const char* name) {
    struct stat info;
    return stat_name(name, &info) ? static_cast<int64_t>(info.st_size) : -1;
}

time_t file_modified_time(const char* name) {
    struct stat info;
    return stat_name(name, &info) ? info.st_mtime : 0;
}

bool file_changed(const char* name, PackedDate date, PackedTime time) {
    struct stat info;
    if (!stat_name(name, &info)) return false;
    Moment moment = local_moment(info.st_mtime);
    return moment.date > date || (moment.date == date && moment.time > time);
}

long count_lines(const char* name) {
    kel_assert(name != nullptr);
    FilePtr stream(open_file(name, "r"));
    if (!stream) return 0;
    long lines = 0;
    char piece[8192];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, stream.get())) > 0)
        for (size_t i = 0; i < got; i++)
            lines += piece[i] == '\n';
    return lines;
}

// --- Files served to clients --------------------------------------------------------

bool is_regular_descriptor(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    if (S_ISREG(info.st_mode)) return true;
    errno = S_ISDIR(info.st_mode) ? EISDIR : EPERM;
    return false;
}

LinkPolicy link_policy(const char* text) {
    if (text && strcasecmp(text, "all") == 0) return LinkPolicy::All;
    if (text && strcasecmp(text, "owner") == 0) return LinkPolicy::Owner;
    return LinkPolicy::Inside;
}

PathVerdict examine_path(const char* name, size_t root_length, std::span<const char* const> allowed,
                         LinkPolicy policy, FileInfo* info) {
    kel_assert(name != nullptr && info != nullptr);
    std::string path = os_form(name);
    bool want_directory = path.size() > 1 && path.back() == '/';
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty()) {
        errno = ENOENT;
        return PathVerdict::Missing;
    }
    root_length = std::min(root_length, path.size());
    bool on_boundary = root_length == 0 || root_length == path.size() || path[root_length] == '/' ||
                       path[root_length - 1] == '/';
    if (!on_boundary) root_length = 0;
    if (has_dot_component(std::string_view(path).substr(root_length))) return refused();
    struct stat facts;
    PathVerdict verdict = PathVerdict::Found;
    if (policy == LinkPolicy::All) {
        if (stat(path.c_str(), &facts) != 0) verdict = PathVerdict::Missing;
    } else {
        std::string root = path.substr(0, root_length);  // the walk cuts path in place
        LinkTargets targets{root, allowed, {}};
        verdict = walk_below_root(path, root_length, policy, &targets, &facts);
    }
    if (verdict != PathVerdict::Found) return verdict;
    if (want_directory && !S_ISDIR(facts.st_mode)) {
        errno = ENOTDIR;
        return PathVerdict::Missing;
    }
    info->kind = kind_of(facts.st_mode);
    info->size = static_cast<int64_t>(facts.st_size);
    info->modified = facts.st_mtime;
    return PathVerdict::Found;
}

namespace {

// A verdict kept by examine_path_kept: the key joins everything the verdict
// depends on; `second` is when it was made.
struct KeptVerdict {
    std::string key;
    FileInfo info{};
    time_t second = -1;
};

std::array<KeptVerdict, 64> kept_verdicts;

// The key of an examination: name, root length, policy and the allowed
// directories, each ended by a NUL, built into the caller's string so that
// its storage is reused from one request to the next.
void verdict_key(std::string* key, const char* name, size_t root_length,
                 std::span<const char* const> allowed, LinkPolicy policy) {
    key->assign(name);
    key->push_back('\0');
    key->push_back(static_cast<char>('0' + static_cast<int>(policy)));
    char digits[24];
    key->append(digits, std::to_chars(digits, digits + sizeof digits, root_length).ptr);
    for (const char* directory : allowed) {
        key->push_back('\0');
        if (directory) key->append(directory);
    }
}

size_t verdict_slot(std::string_view key) {
    uint32_t hash = 2166136261u;
    for (char c : key)
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash % kept_verdicts.size();
}

}  // namespace

PathVerdict examine_path_kept(const char* name, size_t root_length,
                              std::span<const char* const> allowed, LinkPolicy policy,
                              FileInfo* info) {
    kel_assert(name != nullptr && info != nullptr);
    static std::string key;
    verdict_key(&key, name, root_length, allowed, policy);
    KeptVerdict& kept = kept_verdicts[verdict_slot(key)];
    time_t now = time(nullptr);
    if (kept.second == now && kept.key == key) {
        *info = kept.info;
        return PathVerdict::Found;
    }
    PathVerdict verdict = examine_path(name, root_length, allowed, policy, info);
    if (verdict == PathVerdict::Found) {
        kept.key = key;
        kept.info = *info;
        kept.second = now;
    } else if (kept.key == key) {
        kept.second = -1;
    }
    return verdict;
}

void forget_examined_paths() {
    for (KeptVerdict& kept : kept_verdicts)
        kept.second = -1;
}

// --- File content -----------------------------------------------------------------

Descriptor* read_whole_file(const char* name, size_t limit) {
    kel_assert(name != nullptr);
    FilePtr stream(open_file(name, "r"));
    if (!stream) return nullptr;
    std::vector<char> bytes;
    char piece[16384];
    for (;;) {
        size_t want = sizeof piece;
        if (limit > 0) {
            if (bytes.size() >= limit) break;
            want = std::min(want, limit - bytes.size());
        }
        size_t got = fread(piece, 1, want, stream.get());
        bytes.insert(bytes.end(), piece, piece + got);
        if (got < want) break;
    }
    if (ferror(stream.get())) return nullptr;
    Descriptor* block = mem_descr(nullptr, bytes.size() + 1);
    if (!block) return nullptr;
    if (!bytes.empty()) memcpy(block->data, bytes.data(), bytes.size());
    block->data[bytes.size()] = '\0';
    return block;
}

int copy_file(const char* destination, const char* source, char mode) {
    kel_assert(destination != nullptr && source != nullptr);
    kel_assert(mode == 'b' || mode == 't');
    if (exists(os_form(destination))) return 1;
    FilePtr from(open_file(source, "r"));
    if (!from) return -1;
    FilePtr to(open_file(destination, "w"));
    if (!to) return -1;
    bool copied = copy_stream(to.get(), from.get());
    return fclose(to.release()) == 0 && copied ? 0 : -1;
}

int append_file(const char* destination, const char* source) {
    kel_assert(destination != nullptr && source != nullptr);
    FilePtr from(open_file(source, "r"));
    if (!from) return -1;
    FilePtr to(open_file(destination, "a"));
    if (!to) return -1;
    bool copied = copy_stream(to.get(), from.get());
    return fclose(to.release()) == 0 && copied ? 0 : -1;
}

int rename_file(const char* old_name, const char* new_name) {
    kel_assert(old_name != nullptr && new_name != nullptr);
    return rename(os_form(old_name).c_str(), os_form(new_name).c_str()) == 0 ? 0 : -1;
}

int delete_file(const char* name) {
    kel_assert(name != nullptr);
    return unlink(os_form(name).c_str()) == 0 ? 0 : -1;
}

size_t convert_line_ends(char* out, const char* text, size_t length, bool crlf) {
    kel_assert(out != nullptr && text != nullptr);
    size_t written = 0;
    for (size_t i = 0; i < length && text[i] != '\0'; i++) {
        char c = text[i];
        if (c == '\r' || c == CTRL_Z) continue;
        if (c == '\n' && crlf) out[written++] = '\r';
        out[written++] = c;
    }
    return written;
}

const char* unique_temp_name(const char* directory, unsigned long* counter, const char* extension) {
    kel_assert(counter != nullptr);
    static std::string result;
    for (;;) {
        char number[32];
        snprintf(number, sizeof number, "%08lX", *counter);
        std::string candidate = number;
        if (extension && *extension) candidate += std::string(".") + extension;
        if (directory && *directory) candidate = join(directory, candidate);
        ++*counter;
        if (!exists(candidate)) return keep(result, candidate);
    }
}

bool cycle_needed(const char* name, int how) {
    struct stat info;
    if (!stat_name(name, &info)) return false;
    if (how == CYCLE_ALWAYS) return true;
    if (how < CYCLE_HOURLY || how > CYCLE_MONTHLY) return false;
    return period_of(local_moment(info.st_mtime), how) !=
           period_of(local_moment(time(nullptr)), how);
}

bool cycle_file(const char* name, int how) {
    if (!cycle_needed(name, how)) return true;
    std::string local = os_form(name);
    time_t modified = file_modified_time(name);
    DatedName dated = dated_name(local, modified);
    std::string target = dated.stem + dated.extension;
    for (int number = 0; exists(target); number++) {
        if (number > 999) return false;
        char extension[8];
        snprintf(extension, sizeof extension, ".%03d", number);
        target = dated.stem + extension;
    }
    return rename_file(local.c_str(), target.c_str()) == 0;
}
