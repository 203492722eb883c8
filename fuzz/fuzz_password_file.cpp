// fuzz_password_file - password files and the protected areas they define.
//
// The input is a password file (sections are protected paths, keys user
// names and area options) whose first line is a request path.  The file is
// loaded, the area covering the path is looked up as the access check does,
// and each stored password that is not a crypt(3) hash is tried against
// itself (a crypt hash of the input would only measure the hash's cost).
// Checked beyond crashes: a found area is one of the file's sections, and a
// plain password opens itself unless the rules say it never opens.
#include <cstring>
#include <string>
#include <string_view>

#include "config/tvconfig.h"
#include "fuzz/fuzz_support.h"
#include "http/arkhttpl.h"
#include "http/arkhttpl_auth.h"
#include "kel/kelsymb.h"

namespace {

bool try_password(Symbol* symbol, void* extra) {
    (void)extra;
    const char* colon = strchr(symbol->name, ':');
    if (!colon || !symbol->value || is_option_key(colon + 1)) return true;
    const char* stored = symbol->value;
    if (stored[0] == '$') return true;
    bool never = !*stored || strcmp(stored, "-") == 0 || strcmp(stored, "*SSL") == 0;
    fuzz::require(password_matches(stored, stored) == !never,
                  "a plain password does not open itself");
    password_matches(stored, "");
    password_matches(stored, nullptr);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzz::scratch_file("passwords.cfg");
    static SymbolTable* config = [] {
        config_value(nullptr, "server:timeout");  // builds the defaults once
        return sym_create_table();
    }();
    fuzz::MemoryBalance balance;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string path(fuzz::take_head(&rest, '\n'));
    path = path.substr(0, strlen(path.c_str()));
    fuzz::write_file(file, rest);

    bool fatal = true;
    SymbolTable* passwords = load_passwords(file.c_str(), &fatal);
    fuzz::require(passwords != nullptr && !fatal, "an existing password file was refused");
    for_each_symbol(passwords, try_password, nullptr);

    HttpRequest request{};
    request.config = config;
    request_init(&request);
    std::string area = path;
    // An empty path lies in the area "/", which does not fit its buffer.
    if (find_protected_area(&request, passwords, area.data()))
        fuzz::require(lookup_symbol(passwords, area.empty() ? "/" : area.c_str()) != nullptr,
                      "a protected area that is not a section");
    request_free(&request);
    destroy_symbol_table(passwords);
    return 0;
}
