// tvconfig - the server's configuration: keys, built-in defaults, start-up.
//
// Owns the main configuration table (`main_config`, loaded from "tarvex.cfg"
// and then from the `server:defaults` file into the same table), the table of
// built-in defaults (built once from a constant list of rows), the table of
// extension registrations, the server's start date and time, and the choice
// of the console capture file.  Every setting is read with config_value,
// which never fails.  Single-threaded; all tables come from kelmem.
#pragma once

#include <span>

#include "kel/keldate.h"
#include "kel/kelsymb.h"

// Main configuration file, read from the working directory (else along PATH).
inline constexpr const char* kMainConfigFile = "tarvex.cfg";
// Trace file opened in `server:debug-dir` when `server:debug` is "1" or the
// socket trace option (-t) is on.
inline constexpr const char* kDebugTraceFile = "debug.log";

// One row of the built-in defaults: a section row "name:" with no value
// sets the section of the key rows that follow; a key row stores
// "section:name" with its default value.
struct ConfigDefault {
    const char* name;
    const char* value;  // none for a section row
};

// The main configuration table; set by program entry, or by config_startup
// when program entry has not loaded it.
extern SymbolTable* main_config;

// The built-in rows, in their order.
std::span<const ConfigDefault> config_default_rows();

// A table of "section:key" -> default from rows (a row without value whose
// name does not end in ':' is an assertion failure).  None when memory is
// exhausted.  The caller owns the table.
SymbolTable* build_config_defaults(std::span<const ConfigDefault> rows);

// Built-in default of key, or "" when the key has none.  Builds the table of
// defaults on first use.
const char* config_default(const char* key);

// Value of key in table (none is allowed), else its built-in default, else
// "".  Keys are written lower case by callers.  Never fails.
const char* config_value(const SymbolTable* table, const char* key);

// Loads "tarvex.cfg" and then the file named by `server:defaults` (as read
// from what was just loaded) into table, or into a new table when none.
// Values of the second file win.  None when a new table could not be made.
SymbolTable* load_main_config(SymbolTable* table);

// Configuration start-up of the web server: loads `main_config` when it is
// not loaded (and then frees it at shut-down), builds the defaults, creates
// the extension-registration table, opens the debug trace when
// `server:debug` is "1" (every trace on) or the socket trace option of the
// options in force is on (the socket agent's trace alone), records the start
// date and time, and chooses the console capture file.  Calling it again while started changes
// nothing.
void config_startup();
// Frees the defaults and the extension-registration table, frees
// `main_config` if config_startup loaded it, closes the debug trace that
// config_startup opened and turns tracing off.  Safe to call when not started.
void config_shutdown();

// Opens the console capture file and the debug trace again by their names,
// appending, so that lines written after a rotation tool moved the files away
// go to new files of the same names.  Does nothing for what is not open.
void config_reopen_files();

// Extension registrations (URL prefix -> extension agent), filled by the HTTP
// agent; none before config_startup and after config_shutdown.
SymbolTable* wsx_alias_table();

// Date and time of the last config_startup (0 before it).
PackedDate server_start_date();
PackedTime server_start_time();

// The console capture chosen by config_startup: the path of
// `console:filename` in `server:log-dir` and the open mode, "a" when
// `console:append` is "1", else "w".  file is none when capture is off or
// before config_startup.  The console opens the file with these.
struct ConsoleCapture {
    const char* file;
    const char* mode;
};
ConsoleCapture console_capture_setting();
