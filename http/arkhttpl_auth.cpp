// arkhttpl_auth - authentication and access control of the HTTP request library.
//
// Protected areas are the sections of a host's password table; the area of
// a path is found by trying the path and its parents.  Passwords are compared
// without early exit, crypt(3) hashes by hashing the given text with libcrypt.
// Nothing here writes a password anywhere: traces and operator messages name
// files, users and areas only.  Single-threaded (the crypt work area and the
// mask buffer are static).
#include "http/arkhttpl_auth.h"

#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/tvconfig.h"
#include "http/arkhttpl_vhost.h"
#include "kel/kelassert.h"
#include "kel/kelfile.h"
#include "kel/kelini.h"
#include "kel/kelstr.h"
#include "kernel/arklib.h"

namespace {

constexpr const char* kOptionKeys[] = {"realm", "webmask",  "http-update",
                                       "all",   "http-put", "http-delete"};
// Entries that every loaded table holds besides its sections.
constexpr const char* kFileEntries[] = {"filename", "filedate", "filetime"};

std::string lower(const char* text) {
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return result;
}

// Equal texts, compared without stopping at the first difference.
bool same_text(const char* left, const char* right) {
    size_t left_length = strlen(left);
    size_t right_length = strlen(right);
    size_t length = left_length < right_length ? left_length : right_length;
    unsigned difference = left_length == right_length ? 0 : 1;
    for (size_t i = 0; i < length; i++)
        difference |= static_cast<unsigned char>(left[i]) ^ static_cast<unsigned char>(right[i]);
    return difference == 0;
}

bool is_crypt_hash(const char* stored) {
    return strncmp(stored, "$y$", 3) == 0 || strncmp(stored, "$6$", 3) == 0 ||
           strncmp(stored, "$5$", 3) == 0;
}

bool hash_matches(const char* stored, const char* given) {
    static crypt_data work;
    const char* hashed = crypt_r(given, stored, &work);
    // libcrypt answers a failure with a text beginning with '*' (or none).
    bool matches = hashed && hashed[0] != '*' && same_text(hashed, stored);
    memset(work.output, 0, sizeof work.output);
    return matches;
}

bool is_section(const SymbolTable* passwords, const char* name) {
    if (!*name) return false;
    for (const char* entry : kFileEntries)
        if (strcmp(name, entry) == 0) return false;
    return lookup_symbol(passwords, name) != nullptr;
}

// The area of a path (path lower-cased, then its parents, then "/"),
// whatever the request's password: the name written to path, or false.
bool lookup_area(const SymbolTable* passwords, std::string* path) {
    if (!passwords) return false;
    std::string candidate = lower(path->c_str());
    while (!candidate.empty()) {
        if (is_section(passwords, candidate.c_str())) {
            *path = candidate;
            return true;
        }
        if (candidate[0] == '/' && is_section(passwords, candidate.c_str() + 1)) {
            *path = candidate.substr(1);
            return true;
        }
        size_t slash = candidate.rfind('/');
        if (slash == std::string::npos) break;
        candidate.erase(slash);
    }
    if (!is_section(passwords, "/")) return false;
    *path = "/";
    return true;
}

const char* area_value(const SymbolTable* passwords, const std::string& area, const char* key,
                       const char* default_value) {
    return symbol_value(passwords, (area + ":" + key).c_str(), default_value);
}

// The credentials of the request (or its client certificate) open the area.
bool credentials_admit(const HttpRequest* request, const SymbolTable* passwords,
                       const std::string& area, const AccessClient& client) {
    bool has_subject =
        client.is_ssl && client.ssl_user && *client.ssl_user && !is_option_key(client.ssl_user);
    if (has_subject) {
        const char* value = area_value(passwords, area, lower(client.ssl_user).c_str(), nullptr);
        return value && strcmp(value, "*SSL") == 0;
    }
    if (strcmp(area_value(passwords, area, "all", "-"), "*") == 0) return true;
    const char* user = request->user;
    if (!user || !*user || is_option_key(user) || !request->password) return false;
    return password_matches(area_value(passwords, area, user, "-"), request->password);
}

}  // namespace

SymbolTable* load_passwords(const char* file_name, bool* fatal) {
    if (fatal) *fatal = false;
    if (!file_name || !*file_name) {
        trace_print("- no password data");
        return sym_create_table();
    }
    if (file_exists(file_name)) {
        trace_print("- loading password data from: %s", file_name);
        return load_config(nullptr, file_name);
    }
    const char* reason = strerror(errno);
    send_text_event(console_address(), "ERROR", "'%s' not found - %s", file_name, reason);
    send_text_event(console_address(), "INFO",
                    "For security reasons, you must define a password file");
    send_text_event(console_address(), "INFO",
                    "Create a password file, or set 'security:filename=\"\"'");
    if (fatal) *fatal = true;
    return sym_create_table();
}

bool reload_passwords_if_changed(SymbolTable* passwords) {
    kel_assert(passwords != nullptr);
    return reload_config_if_changed(passwords);
}

bool is_option_key(const char* name) {
    if (!name) return false;
    for (const char* key : kOptionKeys)
        if (compare_nocase(name, key) == 0) return true;
    return false;
}

bool password_matches(const char* stored, const char* given) {
    if (!stored || !given || !*stored) return false;
    if (strcmp(stored, "-") == 0 || strcmp(stored, "*SSL") == 0 || strcmp(given, "*SSL") == 0)
        return false;
    return is_crypt_hash(stored) ? hash_matches(stored, given) : same_text(stored, given);
}

bool is_superuser(const HttpRequest* request) {
    kel_assert(request != nullptr);
    const char* superuser = config_value(request->config, "security:superuser");
    return *superuser && password_matches(superuser, request->password);
}

bool find_protected_area(const HttpRequest* request, const SymbolTable* passwords, char* path) {
    kel_assert(request && path);
    if (is_superuser(request)) return false;
    std::string area = path;
    if (!lookup_area(passwords, &area)) return false;
    // The area's name is never longer than the path, except "/" for "".
    if (area.size() > strlen(path)) return true;
    memcpy(path, area.c_str(), area.size() + 1);
    return true;
}

Access check_if_protected(HttpRequest* request, const SymbolTable* passwords,
                          const AccessClient& client, bool* update_allowed) {
    kel_assert(request != nullptr);
    if (update_allowed) *update_allowed = false;
    bool administration =
        request->wsx_agent && compare_nocase(request->wsx_agent, ADMIN_AGENT_NAME) == 0;
    std::string area = request->url ? request->url : "/";
    // The administration is never served outside a protected area, not even
    // to the superuser.
    if (!lookup_area(passwords, &area)) return administration ? Access::Forbidden : Access::Open;
    if (is_superuser(request)) return Access::Admitted;
    const char* realm = area_value(passwords, area, "realm", "");
    mem_strfree(&request->realm);
    request->realm = mem_strdup(*realm ? realm : area.c_str());
    if (update_allowed) *update_allowed = area_value(passwords, area, "http-update", "0")[0] == '1';
    const char* mask =
        effective_mask(area_value(passwords, area, "webmask", "*"), client.local_address);
    if (!client.peer_address || address_matches_mask(client.peer_address, mask) != 1)
        return Access::Unauthorized;
    return credentials_admit(request, passwords, area, client) ? Access::Admitted
                                                               : Access::Unauthorized;
}

int set_process_identity(const char* user, const char* group) {
    if (!user || !group) return 1;
    const passwd* account = getpwnam(user);
    if (!account) return 1;
    uid_t uid = account->pw_uid;
    const struct group* entry = getgrnam(group);
    if (!entry) return 1;
    gid_t gid = entry->gr_gid;
    gid_t old_gid = getegid();
    int count = getgroups(0, nullptr);
    std::vector<gid_t> old_groups(count > 0 ? count : 0);
    if (count > 0) getgroups(count, old_groups.data());
    if (setgid(gid) != 0) return 2;
    if (initgroups(user, gid) != 0 || setuid(uid) != 0) {
        // Back to the identity the process had, as far as it still may.
        bool restored = setgroups(old_groups.size(), old_groups.data()) == 0;
        restored = setgid(old_gid) == 0 && restored;
        (void)restored;
        return 2;
    }
    return 0;
}

int switch_process_identity(const SymbolTable* config) {
    if (config_value(config, "security:setuid")[0] != '1') return -1;
    std::string user = config_value(config, "security:setuid-user");
    std::string group = config_value(config, "security:setuid-group");
    int result = set_process_identity(user.c_str(), group.c_str());
    QueueId console = console_address();
    if (result == 0)
        send_text_event(console, "INFO", "arkhttp: user/group set to %s/%s", user.c_str(),
                        group.c_str());
    else if (result == 1)
        send_text_event(console, "ERROR", "arkhttp: no such user/group: %s/%s", user.c_str(),
                        group.c_str());
    else
        send_text_event(console, "ERROR", "arkhttp: unable to setuid to %s/%s", user.c_str(),
                        group.c_str());
    return result;
}
