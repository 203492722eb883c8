// tvoptions - start-up options and process-wide start-up values (see
// tvoptions.h).
//
// Module state is the server software name and the copy of the options in
// force; both are plain strings that never come from the tracking allocator,
// so they do not count against the clean-memory check at the end of a run.
#include "config/tvoptions.h"

#include <climits>
#include <cstdlib>

#include "config/tvconfig.h"
#include "kel/kelassert.h"

namespace {

std::string software_name = kServerSoftwareStart;
EntryOptions options_in_force;

void fill_from_config(std::optional<std::string>& option, const SymbolTable* config,
                      const char* key) {
    if (!option) option = config_value(config, key);
}

}  // namespace

void complete_entry_options(EntryOptions& options, const SymbolTable* config) {
    options.port_base_given = options.port_base.has_value();
    fill_from_config(options.webpages, config, "server:webpages");
    fill_from_config(options.cgi_bin, config, "server:cgi-bin");
    fill_from_config(options.port_base, config, "server:portbase");
    fill_from_config(options.background, config, "server:background");
    fill_from_config(options.ftp_root, config, "ftp:root");
}

int entry_port_base(const EntryOptions& options) {
    if (!options.port_base) return 0;
    long value = std::strtol(options.port_base->c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

bool entry_background(const EntryOptions& options) {
    return options.background && options.background->starts_with('1');
}

const EntryOptions& entry_options() {
    return options_in_force;
}

void set_entry_options(const EntryOptions& options) {
    options_in_force = options;
}

const char* server_software_name() {
    return software_name.c_str();
}

void set_server_software_name(const char* name) {
    kel_assert(name != nullptr);
    software_name = name;
}
