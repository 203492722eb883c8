// kelfile - paths, file search, text lines, file facts and whole-file work.
//
// Paths: both "/" and "\" are accepted as separators on input; every path
// this module builds or hands to the operating system uses "/".  Cleaning
// removes "." and ".." components and never lets a path climb above its first
// character.  Results documented as "static" live in a buffer owned by the
// function and stay valid until its next call (one operating-system thread);
// callers copy them.  Failures return none, false or -1 and leave errno set;
// nothing here prints.  Missing required pointers are assertion failures.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>

#include "kel/keldate.h"
#include "kel/kelmem.h"

// --- File mode bits (file_mode, DirEntry::mode) ------------------------------

inline constexpr uint16_t FILE_MODE_DIRECTORY = 0x4000;
inline constexpr uint16_t FILE_MODE_REGULAR = 0x8000;
inline constexpr uint16_t FILE_MODE_READABLE = 0x100;
inline constexpr uint16_t FILE_MODE_WRITABLE = 0x80;
inline constexpr uint16_t FILE_MODE_EXECUTABLE = 0x40;

// --- Paths --------------------------------------------------------------------

// Removes "." and ".." components ("/a/b/../c" -> "/a/c", "/a/b/c/.../d" ->
// "/a/d"); a ".." never removes the path's first character, so "/../x" gives
// "/x" and "../x" gives "x".  Repeated separators collapse to one, "\" becomes
// "/", a trailing separator is kept.  Static.
const char* clean_path(const char* path);
// The relative path itself when it is absolute, else base + "/" + relative
// (no "/" is inserted after a base that ends in one, nor after an empty base);
// a "/" is appended and the result cleaned.  It always ends in "/" (an empty
// relative result is "./").  The result may lie above base: callers that
// confine paths to a root check the prefix.  Static.
const char* resolve_path(const char* base, const char* relative);
// Copy with "\" turned into "/" and one final "/" removed (a lone "/" stays).
// Static.
const char* strip_trailing_separator(const char* path);
// The path up to its last separator, through strip_trailing_separator
// ("/a/b" -> "/a", "/x" -> "/"); "" when it has no separator.  Static.
const char* directory_part(const char* path);
// Removes everything up to and including the last separator, in place.
char* file_name_part(char* path);
// Starts with "/" (or "\").
bool is_absolute_path(const char* path);
// Copies name into out (size bytes); when the name has no extension (no "."
// after its last separator) appends "." and the extension (no second "." when
// the extension starts with one; nothing for an empty extension).  A result
// that does not fit is an assertion failure.  Returns out.
char* default_extension(char* out, size_t size, const char* name, const char* extension);
// Removes the name's own extension, then appends the given one as
// default_extension does.
char* fixed_extension(char* out, size_t size, const char* name, const char* extension);
// Removes the last "." and what follows when that "." is after the last
// separator, in place.
char* strip_extension(char* name);
// True when every component of the path exists in its directory under exactly
// the name written; "." and ".." components are not legal.  The file system
// is case-sensitive, so one lstat of the path decides (a final symbolic link
// is an entry of its own; directories need only be searchable).
bool is_legal_path(const char* path);
// "?" matches one character, "*" any run of characters (also none); other
// characters compare exactly.
bool wildcard_match(const char* name, const char* pattern);

// --- Search -------------------------------------------------------------------

// Completes name with extension (an extension starting with "." replaces the
// name's own; one without is added only when the name has none; none or ""
// leaves the name alone) and places it:
//   'w': the completed name;
//   's': an absolute name as it is, else joined to the first directory of the
//        search path, or to "./" when there is none or it does not exist;
//   'r': the name as given when it exists and search_path is none or names an
//        environment variable (prefixed with the current directory unless
//        absolute), else the first directory of the list holding it; none
//        when nothing is found.
// search_path names an environment variable holding the list, or is the list
// itself when no such variable exists; directories are separated by ":" or
// ";".  Static.
const char* find_file(char mode, const char* search_path, const char* name, const char* extension);
// find_file in mode 'r', then opens the file for reading; none on failure.
FILE* locate_and_open(const char* search_path, const char* name, const char* extension);
// True when the name is an executable (is_executable), looked for along PATH
// when it has no directory part.
bool is_program_on_path(const char* name);
// The name itself when it is an executable file, else none.  Static.
const char* program_file_name(const char* name);

// --- Opening and text lines ------------------------------------------------------

// "r" reading, "w" writing (created or truncated), "a" appending after one
// trailing Ctrl-Z of an existing file has been removed; any other mode gives
// none (EINVAL).  Binary throughout: there is no text mode.  Every mode opens
// with FILE_OPEN_NONBLOCKING, so no open waits; "r" gives none for anything
// but a regular file (is_regular_descriptor's errno), since reading a FIFO
// or a device would wait or never end.
FILE* open_file(const char* name, const char* mode);
void close_file(FILE* stream);  // none is ignored

// Buffer size that read_line fills: at most 255 characters and a NUL.
inline constexpr size_t READ_LINE_SIZE = 256;
// Reads one line into buffer (READ_LINE_SIZE bytes).  A tab advances to the
// next multiple of 8 columns with spaces; carriage returns are dropped; the
// line ends at line feed (consumed), Ctrl-Z (left in the stream, so it ends
// every later read too) or end of file.  A longer line is cut and its rest is
// the next line.  True when a line feed was read or the line is not empty.
bool read_line(FILE* stream, char* buffer);
// The same into a buffer of size bytes (at most size - 1 characters; size
// below 2 is an assertion failure).
bool read_line_max(FILE* stream, char* buffer, size_t size);
// Writes the text, a carriage return and a line feed.
void write_line(FILE* stream, const char* text);

// --- File facts ------------------------------------------------------------------

// FILE_MODE_DIRECTORY or FILE_MODE_REGULAR, with READABLE / WRITABLE for the
// server's (effective) user and EXECUTABLE for a regular file that
// is_executable accepts; 0 when the file does not exist.  The one-bit tests
// below ask the system only for the bit they need.
uint16_t file_mode(const char* name);
bool file_exists(const char* name);
// Directory test after strip_trailing_separator.
bool is_directory(const char* name);
// Readable by the server's user; a name ending in "/" must be a directory.
bool is_readable(const char* name);
bool is_writable(const char* name);
// A regular file with an execute bit the server's user may use, or one whose
// first bytes are "#!" or "/*!".
bool is_executable(const char* name);
// What one stat of a name tells, for callers that need several facts of
// one file: kind is FILE_MODE_DIRECTORY, FILE_MODE_REGULAR or 0 (any other
// kind of file); no permission bits (ask is_readable and friends for those).
struct FileInfo {
    uint16_t kind;
    int64_t size;
    time_t modified;  // seconds since 1970
};
// Fills *info with one system call; false (errno set) when the name does not
// exist.  A name ending in "/" must be a directory.
bool file_info(const char* name, FileInfo* info);
// Size in bytes, -1 when the file does not exist.
int64_t file_size(const char* name);
// Modification time in seconds since 1970, 0 when the file does not exist.
time_t file_modified_time(const char* name);
// The file exists and its modification moment (local date and time) is later
// than date/time.
bool file_changed(const char* name, PackedDate date, PackedTime time);
// Number of line feeds in the file, 0 when it cannot be opened.
long count_lines(const char* name);

// --- Files served to clients -------------------------------------------------------

// Flags for every open of a file on a client's behalf: the open never waits
// for the other end of a FIFO or for a device, never makes a terminal the
// controlling one, and the descriptor does not pass to child programs.
// (Regular files ignore O_NONBLOCK, so reads of them are unchanged.)
inline constexpr int FILE_OPEN_NONBLOCKING = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// True when fd is open on a regular file; otherwise false with errno EISDIR
// (a directory) or EPERM (a FIFO, socket or device), or fstat's own error.
bool is_regular_descriptor(int fd);

// Which symbolic links below a served root are followed (the setting
// `security:follow-links`).
enum class LinkPolicy : uint8_t {
    All,     // every link
    Owner,   // a link whose target (fully resolved) has the link's owner
    Inside,  // a link whose target, fully resolved, lies in an allowed directory
};
// "all", "owner" or "inside" without regard to case; any other text (none
// included) is Inside, the narrowest.
LinkPolicy link_policy(const char* text);

// What examine_path found.
enum class PathVerdict : uint8_t {
    Found,    // the path names an entry; FileInfo describes it (through links)
    Missing,  // a component does not exist, or a link leads nowhere (errno set)
    Refused,  // a link the policy does not follow, or a "." or ".." component
              // below the root (errno EACCES)
};

// Examines a path that a client asked for, in as few system calls as the
// policy allows.  The first root_length characters of name are the root the
// path was mapped into (its own links are the administrator's and are not
// judged); every component after it is.  `allowed` are the directories that
// a link's target may lie in under Inside, besides the root itself.
//   All:           one stat of the whole path.
//   Owner, Inside: one lstat per component below the root; only a component
//                  that is a link costs more (Owner: a stat of its target;
//                  Inside: realpath of the link and, once, of the roots; a
//                  final link also a stat of its target).
// A name ending in "/" must name a directory.  A root that does not end at a
// component boundary of name counts as empty (every component is judged).
// On Found, *info holds kind, size and time of what the path names: a
// regular file, a directory or (kind 0) another kind of file, which callers
// serving files refuse.  Existence under exactly the names written (the safe
// path rule) is proven by Found, so no is_legal_path is needed after it.
PathVerdict examine_path(const char* name, size_t root_length, std::span<const char* const> allowed,
                         LinkPolicy policy, FileInfo* info);

// examine_path for paths asked for again and again: a Found verdict is kept
// in a small table keyed by the name, the root length, the allowed
// directories and the policy, and answered from it without any system call
// for the rest of the second in which it was made, so a hot file costs no
// stat and a change to it is seen within a second.  Missing and Refused
// verdicts are never kept: a file that appears is found at once.
PathVerdict examine_path_kept(const char* name, size_t root_length,
                              std::span<const char* const> allowed, LinkPolicy policy,
                              FileInfo* info);
// Forgets every kept verdict (after the server itself changed files).
void forget_examined_paths();

// --- File content ----------------------------------------------------------------

// Reads at most limit bytes (0 = no limit) into a tracked descriptor whose
// size counts the bytes read plus a terminating NUL (an empty file gives size
// 1).  None when the file is missing, the read fails or memory is exhausted.
// The caller frees it with mem_free.
Descriptor* read_whole_file(const char* name, size_t limit);
// 1 without copying when destination exists; else copies source in 32767-byte
// pieces (mode 'b' or 't': the same on this system) and returns 0; -1 when a
// file cannot be opened, read or written.
int copy_file(const char* destination, const char* source, char mode);
// Appends the source's bytes to the destination (opened as open_file "a").
// 0 or -1.
int append_file(const char* destination, const char* source);
// Moves the file ("\" in the new name become "/"); 0, or -1 with errno.
int rename_file(const char* old_name, const char* new_name);
// Deletes the file; 0, or -1 with errno.
int delete_file(const char* name);
// Copies at most length characters of text, stopping at a NUL, dropping
// carriage returns and Ctrl-Z and writing each line feed as CR LF when crlf is
// set.  out needs room for twice length; no NUL is written.  Returns the
// number of characters written.
size_t convert_line_ends(char* out, const char* text, size_t length, bool crlf);
// First name "<directory>/<counter as %08lX>.<extension>" (without the
// directory part when directory is none or "", without "." and extension
// when extension is none or "") that does not exist; the counter is
// incremented after each candidate.  Static.
const char* unique_temp_name(const char* directory, unsigned long* counter, const char* extension);

// Log cycling, `how`:
inline constexpr int CYCLE_ALWAYS = 0;
inline constexpr int CYCLE_HOURLY = 1;
inline constexpr int CYCLE_DAILY = 2;
inline constexpr int CYCLE_WEEKLY = 3;
inline constexpr int CYCLE_MONTHLY = 4;
// False when the file does not exist; otherwise whether its modification
// moment and now lie in different periods of `how` (hour, day, week of the
// year, month; always for CYCLE_ALWAYS; never for other values).
bool cycle_needed(const char* name, int how);
// When cycle_needed, moves the file to its dated name: same directory, the
// first two characters of the base name, the modification date as YYMMDD and
// the old extension ("access.log" of 14 March 1999 -> "ac990314.log"); when
// that name is taken, extensions "000" to "999" are tried.  True when no
// cycle was needed or the move succeeded; false when no name was free or the
// move failed.
bool cycle_file(const char* name, int how);
