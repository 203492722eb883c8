// kelini - sectioned configuration files read into symbol tables.
//
// A configuration file holds "[section]" headers and "key = value" lines;
// load_config turns it into a SymbolTable keyed by lower-case "section:key"
// names (plus one empty-valued symbol per section and the entries "filename",
// "filedate", "filetime" describing the file), sorted by name.  save_config
// writes a table back, keeping the file's comment header up to "#*END".
// The table and its strings come from the tracking allocator; the caller owns
// the table.  Single-threaded: config_get returns a pointer into the table.
#pragma once

#include <string>
#include <string_view>

#include "kel/kelsymb.h"

// Line that closes the comment header which save_config keeps.
inline constexpr const char* kConfigHeaderEnd = "#*END";

// Reads `filename` (as given, else along PATH) into `table`, or into a new
// table when table is none.  Keys of the file replace equal keys already in
// the table.  A file that cannot be found leaves a given table unchanged and
// gives a new table holding only the file entries (date and time "0").
// Returns the table, or none when a new table could not be allocated.
SymbolTable* load_config(SymbolTable* table, const char* filename);

// The first line of a configuration file that load_config would skip as
// meaningless: not blank, not a comment, not a "!" trace line, not a section
// header and not a "key = value" line, or a key line before any section.
// line is 0 when every line means something (or the file cannot be read).
struct ConfigProblem {
    int line;          // 1-based
    std::string text;  // the line as read, without its line end
};
ConfigProblem config_problem(const char* filename);

// True when the table's "filename" names an existing file modified later
// than the recorded "filedate"/"filetime"; false without "filename" or when
// the file has gone.
bool config_changed(const SymbolTable* table);

// When config_changed: empties the table and loads its file again (true);
// otherwise leaves it alone (false).
bool reload_config_if_changed(SymbolTable* table);

// Writes every "section:key" symbol of the table to `filename` with CR LF
// line ends, after the lines of the existing file's header up to and
// including "#*END" (a file without that line loses its old content).  Sorts
// the table by name.  0 on success; -1 when the file cannot be written (the
// old file is left untouched when it cannot even be opened).
int save_config(SymbolTable* table, const char* filename);

// Value of "section:key" (the section alone when key is none or empty),
// looked up lower-cased, or default_value when the table has no such symbol.
const char* config_get(const SymbolTable* table, const char* section, const char* key,
                       const char* default_value);

// Why the entry "section:key" = value could not be written into a file so
// that it reads back exactly as it is; none when it can.  The name must be
// lower case (keys are read lower-cased) and its key must not begin with
// "[", ";", "#", "!" or white space nor hold "="; the value must hold no
// control character, no "$(" (read as an environment reference) and no
// trailing white space, and must have a written form (bare, "double" or
// 'single' quoted) that reads back unchanged; the whole line must fit in
// 255 characters.
const char* config_entry_problem(std::string_view name, std::string_view value);

// Writes the table into `filename` and keeps what a person wrote there:
// comments, blank lines, trace lines, the order of sections and keys, and
// every line whose key still has the value it gives (a $(NAME) reference
// stays a reference) are kept byte for byte; a changed value rewrites only
// its line (keeping the key's spelling and a trailing comment); a key the
// table no longer has loses its line, and a section header goes when the
// table has neither the section nor any of its keys.  New keys follow the
// last line of their section, new sections (the part of the name before
// the first ":") are added at the end.  The file's line ends are kept (CR LF
// for a new file).  Nothing is written when an entry to be written has a
// config_entry_problem (-2, *problem names the entry and the reason);
// otherwise the file is written beside the old one and renamed over it, so a
// failure (-1, errno set) leaves the old file whole.  A new file gets
// new_mode, an existing one keeps its mode.  0 on success.
int update_config_file(const SymbolTable* table, const char* filename,
                       std::string* problem = nullptr, unsigned new_mode = 0644);
