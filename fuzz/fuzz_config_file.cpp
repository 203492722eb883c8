// fuzz_config_file - the reader of sectioned configuration files.
//
// The input is written as a configuration file and loaded into a new table,
// then loaded again over that table (keys replace equal keys), looked up by a
// few section and key names taken from its own lines, and freed.  Checked
// beyond crashes: every symbol has a name, the table is sorted by name, and
// nothing is left of it after it is destroyed.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "kel/kelini.h"
#include "kel/kelsymb.h"

namespace {

bool check_symbol(Symbol* symbol, void* extra) {
    auto* previous = static_cast<std::string*>(extra);
    fuzz::require(symbol->name != nullptr, "a symbol without a name");
    fuzz::require(*previous <= symbol->name, "the table is not sorted by name");
    *previous = symbol->name;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzz::scratch_file("config.cfg");
    fuzz::MemoryBalance balance;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz::write_file(file, text);

    SymbolTable* table = load_config(nullptr, file.c_str());
    fuzz::require(table != nullptr, "a new table could not be made");
    fuzz::require(load_config(table, file.c_str()) == table, "reloading gave another table");
    std::string previous;
    for_each_symbol(table, check_symbol, &previous);

    // Look up what the first lines name, as "section" and "section:key".
    std::string_view rest = text;
    for (int line = 0; line < 4 && !rest.empty(); line++) {
        std::string_view head = fuzz::take_head(&rest, '\n');
        std::string name(head.empty() ? rest : head);
        name = name.substr(0, strcspn(name.c_str(), "\r"));
        config_get(table, name.c_str(), nullptr, "");
        config_get(table, "section", name.c_str(), "");
    }
    config_changed(table);
    destroy_symbol_table(table);
    return 0;
}
