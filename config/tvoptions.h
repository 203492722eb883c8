// tvoptions - the start-up options and the process-wide values that the
// services read: the options record (filled by program entry from the
// command line and completed from the configuration), the options in force
// for the run, and the server software name.
//
// Options are plain strings owned by their record.  Single-threaded: set by
// program entry before the kernel runs, read by agents on the server's one
// thread.
#pragma once

#include <optional>
#include <string>

#include "kel/kelsymb.h"

// Start-up options.  Each string option is unset until the command line or
// the configuration gives it a value.
struct EntryOptions {
    std::optional<std::string> working_directory;  // -w
    std::optional<std::string> webpages;           // -r, else server:webpages
    std::optional<std::string> cgi_bin;            // -c, else server:cgi-bin
    std::optional<std::string> port_base;          // -b, else server:portbase
    std::optional<std::string> ftp_root;           // -f, else ftp:root
    std::optional<std::string> background;         // "1" -s, "0" -S, else server:background
    bool quiet = false;                            // -q
    bool socket_trace = false;                     // -t
    bool port_base_given = false;                  // -b was on the command line (set on completion)
};

// Gives every string option the command line did not set its value in
// config (server:webpages, server:cgi-bin, server:portbase,
// server:background, ftp:root; built-in defaults behind them) and records
// whether -b was given.  config may be none (defaults alone).
void complete_entry_options(EntryOptions& options, const SymbolTable* config);

// Integer value of the port-base option: its leading decimal number (with
// sign), 0 when it has none or is unset, clamped to the range of int.
int entry_port_base(const EntryOptions& options);

// True when the background option's first character is "1".
bool entry_background(const EntryOptions& options);

// The start-up options in force (a copy kept for the run).  Empty options
// until program entry sets them after completing them from the
// configuration.
const EntryOptions& entry_options();
void set_entry_options(const EntryOptions& options);

// The server software name: "Tarvex" until program entry sets "Tarvex/Pro"
// before the kernel starts.  Used in error pages, CGI variables and the
// administration pages.
inline constexpr const char* kServerSoftwareStart = "Tarvex";
inline constexpr const char* kServerSoftwarePro = "Tarvex/Pro";
const char* server_software_name();
void set_server_software_name(const char* name);
