// tventry - program entry's own library: the command line, the texts that
// program entry prints, the working directory and the table of top-level
// agents.  The options record it fills and the values the services read
// live in config/tvoptions.
//
// The parser only reads; it prints nothing and never exits, so that main()
// in tvpro.cpp decides what each outcome prints.  Single-threaded: used
// before and after the kernel runs.
#pragma once

#include <cstdio>
#include <span>

#include "config/tvoptions.h"
#include "kel/kelsymb.h"

// Version numbers shown by -v.  Neither the kernel nor the foundation keeps
// one of its own, so program entry names them for the whole build.
inline constexpr const char* kTarvexVersion = "1.0";
inline constexpr const char* kArkKernelVersion = "1.0";
inline constexpr const char* kKelLibraryVersion = "1.0";

// The text printed by -h after the banner (without its final line end).
inline constexpr const char* kEntryUsageText =
    "Syntax: tvpro [options...]\n"
    "Options:\n"
    "  -w directory     Working directory for server\n"
    "  -r directory     Root directory for web pages (webpages)\n"
    "  -c directory     Directory for CGI programs (cgi-bin)\n"
    "  -b portbase      Shift HTTP port 80 by this value.  E.g. to run\n"
    "                   Tarvex/Pro on port 5080, do 'tvpro -b 5000'\n"
    "  -f directory     Root directory for FTP files (webpages)\n"
    "  -q               Quite mode: no messages\n"
    "  -s               Server mode: run as background job\n"
    "  -S               Console mode: run as foreground job\n"
    "  -t               Trace all socket i/o operations to log file\n"
    "  -v               Show Tarvex/Pro version information\n"
    "  -h               Show summary of command-line options\n"
    "\n"
    "The order of arguments is not important. Switches and filenames\n"
    "are case sensitive. See documentation for detailed information.";

// What the command line asks for.
enum class EntryCommand {
    Run,               // start the server with the options read
    Help,              // -h: banner and usage, exit 0
    Version,           // -v: banner and version block, exit 0
    ArgumentMissing,   // a switch still awaits its value
    InvalidArguments,  // a bare argument, a value beginning with "-", or an unknown switch
};

struct EntryArguments {
    EntryCommand command = EntryCommand::Run;
    EntryOptions options;
};

// Reads argv[1..argc-1] from first to last.  Only the character after "-"
// decides a switch ("-web" is -w); a switch that takes a value takes the next
// argument, which may not begin with "-" (that makes the line invalid and
// stops the reading).  A bare argument also stops the reading; an unknown
// switch makes the line invalid but reading goes on, so a later -v or -h
// still answers at once.  After the reading, a switch still awaiting its
// value gives ArgumentMissing before an invalid line gives InvalidArguments.
EntryArguments parse_entry_arguments(int argc, const char* const* argv);

// Changes to the working directory when one is given and not empty.
// 0 on success or when there is nothing to do, else the error number.
int enter_working_directory(const EntryOptions& options);

// The banner (one line naming the server and its version), the banner with
// the usage text, and the banner with the version block; each ends with a
// line end.
void print_banner(FILE* stream);
void print_usage(FILE* stream);
void print_version_block(FILE* stream);

// One top-level agent in declaration order.
struct TopLevelAgent {
    const char* name;         // the agent's module name
    const char* enabled_key;  // declared only when this flag is "1"; none: always
    // The agent's start-up routine, given the options in force; none while
    // this build has no such agent.  Its result is not checked: an agent that
    // cannot be declared simply does not run.
    void (*startup)(const EntryOptions& options);
};

// The top-level agents in the order they are declared (the order in which
// the scheduler visits them): LRWP, administration, SSL, error pages, HTTP,
// FTP control.
std::span<const TopLevelAgent> top_level_agents();

// Calls, in order, the start-up routine of every agent of the list that has
// one and whose flag (read through config_value from config) is on.
// Returns the number of start-up routines called.
int declare_top_level_agents(std::span<const TopLevelAgent> agents, const EntryOptions& options,
                             const SymbolTable* config);
