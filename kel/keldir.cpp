// keldir - reading, sorting and listing directories; directory trees.
//
// A search wraps opendir/readdir; each entry is described with fstatat on the
// search's descriptor (following links, falling back to the link itself when
// its target is gone) and marked when it is a link.  Owner and group names
// are looked up once per id and cached.  The sort keys of sort_dir_list live
// in a file-level variable for the duration of one sort, because sort_ring's
// predicate takes no context.
#include "kel/keldir.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "kel/kelassert.h"
#include "kel/keldate.h"
#include "kel/kellist.h"
#include "kel/kelmem.h"
#include "kel/kelstr.h"

namespace {

constexpr long SECONDS_PER_DAY = 86400;

// Returns a copy, so the caller's text is left alone. A backslash counts as a separator here,
// never as part of a name.
std::string os_form(const char* name) {
    std::string out(name);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Tests one character at a time so that it stops at the NUL; "..." and "..a" are ordinary entries.
bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Copies the name of an id into text, or the id's number when it has none;
// the last id asked for is remembered, since a directory's entries usually
// share one owner.
template <class Lookup>
void id_name(unsigned id, char* text, unsigned* cached_id, char* cached_text, Lookup lookup) {
    // The cached id starts at 0, which is a real user and group id, so an empty text is what marks
    // the cache as not yet filled.
    if (*cached_id != id || cached_text[0] == '\0') {
        const char* name = lookup(id);
        if (name)
            snprintf(cached_text, DIR_NAME_TEXT, "%s", name);
        else
            snprintf(cached_text, DIR_NAME_TEXT, "%u", id);
        *cached_id = id;
    }
    // Copies the full fixed width, so text must have room for DIR_NAME_TEXT bytes; longer names
    // were already cut to 32 characters.
    memcpy(text, cached_text, DIR_NAME_TEXT);
}

void describe_owner(DirEntry* entry, const struct stat& info) {
    // Users and groups have separate caches because the same number can stand for both. They
    // outlive a search and are replaced only when a different id is asked for.
    static unsigned user_id = 0, group_id = 0;
    static char user_text[DIR_NAME_TEXT], group_text[DIR_NAME_TEXT];
    id_name(info.st_uid, entry->owner_text, &user_id, user_text, [](unsigned id) {
        const passwd* user = getpwuid(id);
        return user ? user->pw_name : nullptr;
    });
    id_name(info.st_gid, entry->group_text, &group_id, group_text, [](unsigned id) {
        const group* found = getgrgid(id);
        return found ? found->gr_name : nullptr;
    });
    // These pointers lead into the entry itself, so a plain struct copy would still point at the
    // source's arrays; copy_entry gives the copy its own strings.
    entry->owner = entry->owner_text;
    entry->group = entry->group_text;
}

void describe(DirEntry* entry, char* name, const struct stat& info) {
    // Only borrowed: the name lies in the directory stream's record and is good until the next
    // readdir or closedir.
    entry->file_name = name;
    entry->modified = info.st_mtime;
    entry->size = static_cast<int64_t>(info.st_size);
    // The mask drops the set-id and sticky bits, leaving room for the two type flags below.
    entry->mode = static_cast<uint16_t>(info.st_mode & 0777);
    if (S_ISDIR(info.st_mode)) entry->mode |= FILE_MODE_DIRECTORY;
    if (S_ISREG(info.st_mode)) entry->mode |= FILE_MODE_REGULAR;
    entry->links = static_cast<long>(info.st_nlink);
    // One entry is reused for a whole search, so the flags start from zero each time; read_dir
    // adds DIR_ATTR_LINK afterwards.
    entry->attributes = 0;
    if (S_ISDIR(info.st_mode)) entry->attributes |= DIR_ATTR_DIRECTORY;
    if (name[0] == '.') entry->attributes |= DIR_ATTR_HIDDEN;
    // Looks only at the owner's write bit, not at whether this process may write.
    if ((info.st_mode & S_IWUSR) == 0) entry->attributes |= DIR_ATTR_READ_ONLY;
    describe_owner(entry, info);
}

// The entry's facts through a link, or of the link itself when its target is
// missing; false when the entry has gone since it was listed.
bool stat_entry(DIR* handle, const char* name, struct stat* info) {
    // Looking names up relative to the open directory keeps them valid even if the current
    // directory changes during the search.
    int fd = dirfd(handle);
    return fstatat(fd, name, info, 0) == 0 || fstatat(fd, name, info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether a listed name is a symbolic link: the directory's own record says
// so on most file systems; an lstat answers where it does not.
bool is_link_entry(DIR* handle, const dirent* found) {
    if (found->d_type != DT_UNKNOWN) return found->d_type == DT_LNK;
    struct stat own;
    return fstatat(dirfd(handle), found->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(own.st_mode);
}

bool start_search(DirEntry* entry, const char* directory) {
    kel_assert(entry != nullptr && directory != nullptr);
    // Clearing everything first means a failed start leaves no handle and no path, so read_dir
    // returns false and close_dir has no handle to close.
    memset(entry, 0, sizeof *entry);
    std::string local = *directory ? os_form(directory) : std::string(".");
    entry->handle = opendir(local.c_str());
    if (!entry->handle) return false;
    entry->path = mem_strdup(local.c_str());
    if (!entry->path) {
        closedir(entry->handle);
        entry->handle = nullptr;
        // Set after closedir, which may change errno itself.
        errno = ENOMEM;
        return false;
    }
    return true;
}

void free_entry_strings(DirEntry* entry) {
    mem_strfree(&entry->path);
    // Without the copied flag the three names point into the entry's arrays or the directory
    // stream and must not be freed; path is tracked in both cases.
    if (!entry->copied) return;
    mem_strfree(&entry->owner);
    mem_strfree(&entry->group);
    mem_strfree(&entry->file_name);
}

// A copy of an optional string; false only when memory ran out.
bool copy_string(char** target, const char* text) {
    *target = text ? mem_strdup(text) : nullptr;
    // A missing string counts as success and stays missing, as add_dir_entry promises.
    return !text || *target;
}

bool copy_entry(DirEntry* copy, const DirEntry* entry) {
    *copy = *entry;
    // The search keeps sole ownership of the directory handle; the copy must never close it.
    copy->handle = nullptr;
    copy->copied = true;
    // The struct copy brought over the source's pointers. They are cleared before copying because
    // the chain below stops at the first failure, and the cleanup would otherwise free strings
    // that belong to the source.
    copy->path = copy->owner = copy->group = copy->file_name = nullptr;
    bool done = copy_string(&copy->path, entry->path) && copy_string(&copy->owner, entry->owner) &&
                copy_string(&copy->group, entry->group) &&
                copy_string(&copy->file_name, entry->file_name);
    if (!done) free_entry_strings(copy);
    return done;
}

const char* sort_keys_in_use = "";

template <class Value>
int compare_values(Value left, Value right) {
    // Compares instead of subtracting, since a 64-bit difference may not fit an int: sizes 0 and
    // 4294967296 differ by 2^32, which would shrink to 0 and look equal.
    return left < right ? -1 : (left > right ? 1 : 0);
}

const char* extension_text(const char* name) {
    // Takes the first dot, not the last: "a.tar.gz" gives ".tar.gz", and ".profile" gives the
    // whole name.
    return strchr(name, '.');
}

int compare_by_key(char key, const DirEntry& left, const DirEntry& right) {
    int result = 0;
    switch (key) {
        case 'n':
        case 'N':
            result = compare_nocase(left.file_name, right.file_name);
            break;
        case 's':
        case 'S':
            result = compare_values(left.size, right.size);
            break;
        case 't':
        case 'T':
            // Whole minutes are compared: 60 and 119 seconds both give 1 and tie, while 120 gives
            // 2.
            result = compare_values(left.modified / 60, right.modified / 60);
            break;
        case 'x':
        case 'X': {
            const char* left_extension = extension_text(left.file_name);
            const char* right_extension = extension_text(right.file_name);
            // If either name has no dot the result stays 0 and the next key decides.
            if (left_extension && right_extension)
                result = compare_nocase(left_extension, right_extension);
            break;
        }
        default:
            return 0;
    }
    // Every key is compared in ascending order above; a capital letter only flips the sign.
    return (key >= 'A' && key <= 'Z') ? -result : result;
}

int compare_nodes(const DirNode& left, const DirNode& right) {
    // Decided before any key is looked at, so a descending key does not move directories to the
    // end.
    if (left.is_directory != right.is_directory) return left.is_directory ? -1 : 1;
    for (const char* key = sort_keys_in_use; *key; key++) {
        int result = compare_by_key(*key, left.entry, right.entry);
        if (result != 0) return result;
    }
    return 0;
}

bool out_of_order(const RingNode* earlier, const RingNode* later) {
    // The casts rely on ring being the first member of DirNode. Entries that compare equal are not
    // reported as out of order.
    return compare_nodes(*reinterpret_cast<const DirNode*>(earlier),
                         *reinterpret_cast<const DirNode*>(later)) > 0;
}

// Seconds in the six calendar months before the current one.
long six_months_before(const tm& now) {
    int year = now.tm_year + 1900;
    int month = now.tm_mon;  // 0..11, the current month
    long days = 0;
    for (int i = 0; i < 6; i++) {
        if (--month < 0) {
            month = 11;
            year--;
        }
        // The table holds 29 for February, so other years are corrected here. From March 2025 the
        // loop adds February back to September: 28+31+31+30+31+30 = 181 days.
        days += (month == 1 && !is_leap_year(year)) ? 28 : days_in_month[month];
    }
    return days * SECONDS_PER_DAY;
}

std::string mode_text(uint16_t mode) {
    std::string text(1, (mode & FILE_MODE_DIRECTORY) ? 'd' : '-');
    // The masks start at the owner's bits and move right by 3 for the group and by 6 for others; a
    // directory with 0754 gives "drwxr-xr--".
    for (int shift = 0; shift <= 6; shift += 3) {
        text += (mode & (FILE_MODE_READABLE >> shift)) ? 'r' : '-';
        text += (mode & (FILE_MODE_WRITABLE >> shift)) ? 'w' : '-';
        text += (mode & (FILE_MODE_EXECUTABLE >> shift)) ? 'x' : '-';
    }
    return text;
}

std::string date_text(time_t modified) {
    time_t now = time(nullptr);
    tm local_now{}, local_then{};
    localtime_r(&now, &local_now);
    // A time that cannot be converted leaves a zeroed structure, which keeps the month index below
    // within the table.
    if (!localtime_r(&modified, &local_then)) local_then = tm{};
    char text[32];
    char month[4];
    snprintf(month, sizeof month, "%.3s", month_names[local_then.tm_mon]);
    // The limit is counted back from this moment, not from the start of the month: on 15 March
    // 2025 it falls 181 days earlier, on 15 September 2024. Times in the future also show hour and
    // minute.
    if (modified < now - six_months_before(local_now))
        snprintf(text, sizeof text, "%s %2d  %4d", month, local_then.tm_mday,
                 local_then.tm_year + 1900);
    else
        snprintf(text, sizeof text, "%s %2d %02d:%02d", month, local_then.tm_mday,
                 local_then.tm_hour, local_then.tm_min);
    return text;
}

std::string name_text(const DirEntry& entry, bool mark) {
    std::string text;
    for (const char* c = entry.file_name ? entry.file_name : ""; *c; c++) {
        // Plain char may be signed; without the cast, bytes from 128 up could be negative and be
        // escaped as control characters. A newline becomes "\012".
        auto byte = static_cast<unsigned char>(*c);
        if (byte < 32) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\%03o", byte);
            text += escape;
        } else {
            text += *c;
        }
    }
    // A link whose target is missing carries neither type flag and so gets no mark.
    if (mark && (entry.mode & FILE_MODE_DIRECTORY))
        text += '/';
    else if (mark && (entry.mode & FILE_MODE_REGULAR) && (entry.mode & 0111))
        text += '*';
    return text;
}

struct Totals {
    int64_t bytes = 0;
    long count = 0;
};

// Adds up the entries of one directory that are not hidden.  Symbolic links
// to directories count as entries but are not entered, so a link loop
// cannot recurse forever.
void add_totals(const std::string& directory, bool recurse, Totals* totals) {
    DIR* handle = opendir(directory.c_str());
    // A directory that cannot be opened adds nothing and reports no error, at the top as well as
    // further down.
    if (!handle) return;
    while (const dirent* found = readdir(handle)) {
        // Besides hidden entries this drops "." and "..", without which the recursion would never
        // end.
        if (found->d_name[0] == '.') continue;
        struct stat info;
        if (fstatat(dirfd(handle), found->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Must be noted now, because the next call overwrites info with the facts of the link's
        // target.
        bool link = S_ISLNK(info.st_mode);
        if (link && fstatat(dirfd(handle), found->d_name, &info, 0) != 0) {
            // The target is missing: the link counts as one entry but adds no bytes.
            totals->count++;
            continue;
        }
        // With a 10-byte file beside a sub-directory of two 5-byte files, recursion gives count 3
        // and 20 bytes; without it, count 2 and 10 bytes. The handle stays open meanwhile, so each
        // level holds one descriptor.
        if (S_ISDIR(info.st_mode) && recurse && !link)
            add_totals(directory + "/" + found->d_name, true, totals);
        else
            totals->count++;
        if (!S_ISDIR(info.st_mode)) totals->bytes += info.st_size;
    }
    closedir(handle);
}

Totals directory_totals(const char* directory, bool recurse) {
    kel_assert(directory != nullptr);
    Totals totals;
    add_totals(*directory ? os_form(directory) : std::string("."), recurse, &totals);
    return totals;
}

}  // namespace

// --- Searches ------------------------------------------------------------------

bool open_dir(DirEntry* entry, const char* directory) {
    if (!start_search(entry, directory)) return false;
    if (read_dir(entry)) return true;
    close_dir(entry);
    // Cleared after close_dir, which may touch errno, so that the caller can tell an empty
    // directory from a failed start.
    errno = 0;
    return false;
}

bool read_dir(DirEntry* entry) {
    kel_assert(entry != nullptr);
    if (!entry->handle) return false;
    while (dirent* found = readdir(entry->handle)) {
        if (is_dot_or_dot_dot(found->d_name)) continue;
        struct stat info;
        // The entry vanished between listing and lookup; the search goes on with the next one.
        if (!stat_entry(entry->handle, found->d_name, &info)) continue;
        describe(entry, found->d_name, info);
        // Has to follow describe, which resets the attributes.
        if (is_link_entry(entry->handle, found)) entry->attributes |= DIR_ATTR_LINK;
        return true;
    }
    return false;
}

void close_dir(DirEntry* entry) {
    kel_assert(entry != nullptr);
    if (entry->handle) closedir(entry->handle);
    entry->handle = nullptr;
    mem_strfree(&entry->path);
    // These were borrowed, so they are dropped, not freed. Entries with copied strings belong to
    // free_entry_strings instead, or their names would be lost.
    entry->file_name = entry->owner = entry->group = nullptr;
}

// --- Lists ---------------------------------------------------------------------

DirList* create_dir_list() {
    auto* list = mem_new(DirList);
    if (list) ring_init(&list->entries);
    return list;
}

DirNode* add_dir_entry(DirList* list, const DirEntry* entry) {
    kel_assert(list != nullptr && entry != nullptr);
    // Inserting at the head's prev link appends, so an unsorted list keeps the order of reading.
    auto* node = reinterpret_cast<DirNode*>(node_create(list->entries.prev, sizeof(DirNode)));
    if (!node) return nullptr;
    if (!copy_entry(&node->entry, entry)) {
        node_destroy(&node->ring);
        return nullptr;
    }
    node->is_directory = (entry->mode & FILE_MODE_DIRECTORY) ? 1 : 0;
    // Counted only once the copy has succeeded; a failed node is already out of the ring.
    list->count++;
    return node;
}

DirList* load_dir_list(const char* directory, const char* sort_keys) {
    DirEntry entry;
    if (!start_search(&entry, directory)) return nullptr;
    DirList* list = create_dir_list();
    bool complete = list != nullptr;
    while (complete && read_dir(&entry))
        complete = add_dir_entry(list, &entry) != nullptr;
    close_dir(&entry);
    if (!complete) {
        // The list may be none here if its own allocation failed. Only memory can fail in this
        // part, hence ENOMEM, set last so the cleanup cannot overwrite it.
        free_dir_list(list);
        errno = ENOMEM;
        return nullptr;
    }
    // An empty key string still sorts, putting directories first; only a null one keeps the order
    // of reading.
    if (sort_keys && list->count >= 2) sort_dir_list(list, sort_keys);
    return list;
}

void sort_dir_list(DirList* list, const char* sort_keys) {
    kel_assert(list != nullptr && sort_keys != nullptr);
    sort_keys_in_use = sort_keys;
    sort_ring(&list->entries, out_of_order);
    // The caller's string need only last for the sort, so no pointer to it is kept.
    sort_keys_in_use = "";
}

void free_dir_list(DirList* list) {
    if (!list) return;
    while (!ring_empty(&list->entries)) {
        auto* node = reinterpret_cast<DirNode*>(list->entries.next);
        // The strings go first, since their pointers live in the node; destroying the node also
        // takes it off the ring, which is what ends the loop.
        free_entry_strings(&node->entry);
        node_destroy(&node->ring);
    }
    mem_free(list);
}

const char* format_dir_line(const DirEntry* entry, bool mark) {
    kel_assert(entry != nullptr);
    static std::string result;
    // Everything before the name has a bounded width; the name is appended.
    char fields[160];
    snprintf(fields, sizeof fields, "%s %3d %-8.8s %-8.8s %8ld %s ", mode_text(entry->mode).c_str(),
             static_cast<int>(entry->links), entry->owner ? entry->owner : "",
             entry->group ? entry->group : "", static_cast<long>(entry->size),
             date_text(entry->modified).c_str());
    // Overwrites the previous line, so two results cannot be used in one expression.
    result = fields + name_text(*entry, mark);
    return result.c_str();
}

// --- Current directory and trees ----------------------------------------------------

char* current_directory() {
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof buffer)) return nullptr;
    return mem_strdup(buffer);
}

int set_current_directory(const char* path) {
    kel_assert(path != nullptr);
    if (!*path) return 0;
    return chdir(os_form(path).c_str()) == 0 ? 0 : -1;
}

int make_directory_tree(const char* path) {
    kel_assert(path != nullptr);
    std::string local = os_form(path);
    // Starting at 1 keeps a leading "/" from giving an empty prefix, and running up to size()
    // handles the last part. "/a//b/" creates "/a" and "/a//b"; an empty path creates nothing and
    // succeeds.
    for (size_t end = 1; end <= local.size(); end++) {
        if (end < local.size() && local[end] != '/') continue;
        std::string prefix = local.substr(0, end);
        // A prefix ending in "/" comes from a doubled or trailing slash, or the root, and names
        // nothing new.
        if (prefix.back() == '/' || is_directory(prefix.c_str())) continue;
        // Another process may create the directory after the check above, so EEXIST is accepted if
        // a directory is there now; a file of that name still fails. Directories already made stay
        // in place on failure.
        if (mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && is_directory(prefix.c_str())))
            return -1;
    }
    return 0;
}

int delete_directory(const char* path) {
    kel_assert(path != nullptr);
    if (!is_directory(path)) {
        // rmdir is not reached on this path, so errno is set by hand.
        errno = ENOTDIR;
        return -1;
    }
    return rmdir(os_form(path).c_str()) == 0 ? 0 : -1;
}

int64_t directory_size(const char* directory, bool recurse) {
    // Walks the whole tree for one figure; asking for the count as well walks it again, and the
    // two may disagree if files change in between.
    return directory_totals(directory, recurse).bytes;
}

long directory_file_count(const char* directory, bool recurse) {
    return directory_totals(directory, recurse).count;
}
