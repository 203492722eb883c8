// tventry - command line, printed texts, working directory and the table of
// top-level agents (see tventry.h).
#include "main/tventry.h"

#include <unistd.h>

#include <cerrno>

#include "admin/tvadmin.h"
#include "config/tvconfig.h"
#include "ftp/arkftpc.h"
#include "http/arkhttp.h"
#include "http/tverror.h"
#include "kel/kelassert.h"
#include "lrwp/tvlrwp.h"
#include "ssl/arkssl.h"

namespace {

// The option a value-taking switch fills, or none for any other switch.
std::optional<std::string>* value_option(EntryOptions& options, char switch_char) {
    // The result points into the caller's options, so that record must stay in place until the
    // parser has stored the value through it.
    switch (switch_char) {
        case 'w':
            return &options.working_directory;
        case 'r':
            return &options.webpages;
        case 'c':
            return &options.cgi_bin;
        case 'b':
            return &options.port_base;
        case 'f':
            return &options.ftp_root;
        default:
            return nullptr;
    }
}

// Handles a switch without value; false when the switch is unknown.
bool apply_flag_switch(EntryOptions& options, char switch_char) {
    // Both s and S write the background field, so the later one on the command line wins: "-s -S"
    // leaves "0". An unset field means that neither was given.
    switch (switch_char) {
        case 'q':
            options.quiet = true;
            return true;
        case 's':
            // emplace, not assignment: g++ 12 at -O3 misreads the in-place
            // assignment of a short literal as an overlapping copy.
            options.background.emplace(1, '1');
            return true;
        case 'S':
            options.background.emplace(1, '0');
            return true;
        case 't':
            options.socket_trace = true;
            return true;
        default:
            return false;
    }
}

}  // namespace

EntryArguments parse_entry_arguments(int argc, const char* const* argv) {
    EntryArguments result;
    // Carries the parser's state from one argument to the next: set, it points at the option in
    // result that the next argument fills; null, the next argument must be a switch.
    std::optional<std::string>* awaiting = nullptr;
    bool valid = true;
    for (int index = 1; index < argc; index++) {
        const char* argument = argv[index];
        kel_assert(argument != nullptr);
        if (awaiting) {
            // The break leaves awaiting set, so "-w -q" ends as ArgumentMissing, because that test
            // comes first after the loop.
            if (argument[0] == '-') {
                valid = false;
                break;
            }
            *awaiting = argument;
            awaiting = nullptr;
            continue;
        }
        if (argument[0] != '-') {
            valid = false;
            break;
        }
        // For a lone "-" this is the terminating NUL, which matches no switch and makes the line
        // invalid.
        char switch_char = argument[1];
        // Returns past the checks after the loop, so an earlier unknown switch does not matter:
        // "-x -h" still gives Help. In "-w -h" the second argument is rejected as a value before
        // it gets here.
        if (switch_char == 'v' || switch_char == 'h') {
            result.command = switch_char == 'v' ? EntryCommand::Version : EntryCommand::Help;
            return result;
        }
        // Flag switches are tried only when no value option matches; a null here also tells the
        // next round to expect a switch.
        awaiting = value_option(result.options, switch_char);
        if (!awaiting && !apply_flag_switch(result.options, switch_char)) valid = false;
    }
    if (awaiting)
        result.command = EntryCommand::ArgumentMissing;
    else if (!valid)
        result.command = EntryCommand::InvalidArguments;
    return result;
}

int enter_working_directory(const EntryOptions& options) {
    // An empty name has to be skipped here, since chdir("") fails with ENOENT and main() would
    // then give up.
    if (!options.working_directory || options.working_directory->empty()) return 0;
    // errno is read straight after the failed call, before anything else can change it; main()
    // turns it into text with strerror.
    return chdir(options.working_directory->c_str()) == 0 ? 0 : errno;
}

void print_banner(FILE* stream) {
    kel_assert(stream != nullptr);
    fprintf(stream, "%s %s - web, FTP and web-process gateway server in one process\n",
            kServerSoftwarePro, kTarvexVersion);
}

void print_usage(FILE* stream) {
    print_banner(stream);
    fprintf(stream, "%s\n", kEntryUsageText);
}

void print_version_block(FILE* stream) {
    print_banner(stream);
    // The preprocessor fills in both values when this source file is compiled, so rebuilding other
    // files alone leaves them unchanged.
    fprintf(stream, "  Compiled on . . . . .: %s %s\n", __DATE__, __TIME__);
    fprintf(stream, "  ARK kernel version  .: %s\n", kArkKernelVersion);
    fprintf(stream, "  KEL library version .: %s\n", kKelLibraryVersion);
}

// The array is static, so the returned span stays valid after the call. Its order is the order of
// declaration, so moving an entry changes when its agent starts.
std::span<const TopLevelAgent> top_level_agents() {
    // An agent that this build does not have yet has no start-up routine.
    static constexpr TopLevelAgent kAgents[] = {
        {"tvlrwp", "lrwp:enabled", [](const EntryOptions&) { tvlrwp_init(); }},
        {"tvadmin", "security:admin", [](const EntryOptions&) { tvadmin_init(); }},
        {"arkssl", "ssl-http:enabled", [](const EntryOptions&) { arkssl_init(); }},
        {"tverror", nullptr, [](const EntryOptions&) { tverror_init(); }},
        {"arkhttp", nullptr,
         [](const EntryOptions& options) {
             // The strings made by value_or live only until this call returns, so the pointers
             // must not be used after it. An option that was not given arrives as "".
             arkhttp_init(options.webpages.value_or("").c_str(),
                          options.cgi_bin.value_or("").c_str());
         }},
        {"arkftpc", nullptr,
         [](const EntryOptions& options) { arkftpc_init(options.ftp_root.value_or("").c_str()); }},
    };
    return kAgents;
}

int declare_top_level_agents(std::span<const TopLevelAgent> agents, const EntryOptions& options,
                             const SymbolTable* config) {
    int called = 0;
    for (const TopLevelAgent& agent : agents) {
        if (!agent.startup) continue;
        // An agent without a key skips the look-up and is not bound to the configuration. Only the
        // first character of the value counts, so "1" switches the agent on, while "0" or an empty
        // value leaves it out.
        if (agent.enabled_key && config_value(config, agent.enabled_key)[0] != '1') continue;
        agent.startup(options);
        // Counts calls, not successes: the start-up routines return void, so an agent that could
        // not be declared is counted too.
        called++;
    }
    return called;
}
