// keldir - reading, sorting and listing directories; directory trees.
//
// A DirEntry describes one entry of a directory search.  While a search runs
// (open_dir / read_dir / close_dir) its name strings belong to the search and
// change with every read_dir; entries kept in a DirList own tracked copies.
// Hidden entries are those whose name begins with "." ("." and ".." are never
// returned).  Static results stay valid until the next call of the same
// function (one operating-system thread).  Failures return none, false or -1
// with errno set; nothing here prints.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "kel/kelfile.h"
#include "kel/kelnode.h"

// Attribute flags of a directory entry.
inline constexpr uint8_t DIR_ATTR_READ_ONLY = 1;
inline constexpr uint8_t DIR_ATTR_HIDDEN = 2;
inline constexpr uint8_t DIR_ATTR_SYSTEM = 4;
inline constexpr uint8_t DIR_ATTR_DIRECTORY = 16;
// The entry is a symbolic link; its other facts are its target's (the
// link's own when the target is missing).
inline constexpr uint8_t DIR_ATTR_LINK = 32;

inline constexpr size_t DIR_NAME_TEXT = 33;  // owner and group names while reading

struct DirEntry {
    bool copied;         // owner, group, file_name and path are own tracked copies
    DIR* handle;         // the running search, or none
    char* path;          // directory of the search (tracked), or none
    char* owner;         // owner's user name, or its number
    char* group;         // group name, or its number
    char* file_name;     // the entry's name
    time_t modified;     // seconds since 1970
    int64_t size;        // bytes
    uint16_t mode;       // FILE_MODE_DIRECTORY or FILE_MODE_REGULAR, and permission bits 0777
    long links;          // hard-link count
    uint8_t attributes;  // DIR_ATTR_* flags
    char owner_text[DIR_NAME_TEXT];  // storage for owner while reading
    char group_text[DIR_NAME_TEXT];  // storage for group while reading
};

// One kept entry of a DirList.
struct DirNode {
    RingNode ring;
    DirEntry entry;  // with own strings
    uint16_t is_directory;
};

// A ring of DirNode records (the head is the list itself).
struct DirList {
    RingNode entries;
    size_t count;
};

// Starts a search of directory ("" means ".") and reads its first entry.
// False when the search cannot start (errno set) or the directory holds no
// entry (errno 0); nothing is left open then.  The entry need not be
// initialised before.
bool open_dir(DirEntry* entry, const char* directory);
// Reads the next entry, skipping "." and ".."; false at the end.
bool read_dir(DirEntry* entry);
// Ends the search and frees its path; safe to call twice.
void close_dir(DirEntry* entry);

// Every entry of the directory, copied, sorted by sort_keys when given and
// there are at least two entries.  None when the directory cannot be read or
// memory is exhausted.  Free with free_dir_list.
DirList* load_dir_list(const char* directory, const char* sort_keys);
// Sorts with sort_ring: directories first, then by the key characters in
// order until one decides: n/N name (regardless of case) ascending /
// descending, s/S size, t/T modification time to the minute (oldest / newest
// first), x/X the text from the first "." of the name (skipped when either
// name has none); other characters are ignored.
void sort_dir_list(DirList* list, const char* sort_keys);
// Appends a copy of entry (its strings copied; none strings stay none) to the
// list.  None when memory is exhausted.
DirNode* add_dir_entry(DirList* list, const DirEntry* entry);
// An empty list, or none when memory is exhausted.
DirList* create_dir_list();
void free_dir_list(DirList* list);  // none is allowed

// One listing line "%s %3d %-8.8s %-8.8s %8ld %s %s": mode string ("d" or "-"
// and rwx triplets of the mode's permission bits), links, owner, group, size,
// "Mmm dd  yyyy" for files older than the six calendar months before this one
// else "Mmm dd hh:mm" (local time), and the name with every character below
// 32 written as "\ooo".  With mark, a directory gets "/" and a regular file
// with any execute bit "*".  Static.
const char* format_dir_line(const DirEntry* entry, bool mark);

// A tracked copy of the current directory; none when it cannot be read.
char* current_directory();
// Changes the current directory; "" succeeds without change.  0 or -1.
int set_current_directory(const char* path);
// Creates every missing directory along the path, from the top.  0 or -1.
int make_directory_tree(const char* path);
// Removes an empty directory; -1 when the path is not a directory or cannot
// be removed.
int delete_directory(const char* path);
// Sum of the sizes of the files that are not hidden (a directory adds
// nothing itself); with recurse, also of the sub-directories' contents.
// Symbolic links to directories are not followed.
int64_t directory_size(const char* directory, bool recurse);
// Number of entries that are not hidden; with recurse a sub-directory counts
// its contents instead of itself.
long directory_file_count(const char* directory, bool recurse);
