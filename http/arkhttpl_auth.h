// arkhttpl_auth - authentication and access control of the HTTP request library.
//
// Password data of a virtual host (a configuration table whose sections are
// protected URL paths), the protected area that covers a path, Basic
// credentials with the superuser password, area masks and client-certificate
// subjects, the rule that the administration is served only through a
// protected area, and the switch of the process's user and group.  Stored
// passwords may be crypt(3) hashes ("$y$", "$6$", "$5$"), else plain text;
// an empty or missing one never matches.  No password is ever written to a
// trace or message.  Used from the server's one operating-system thread.
#pragma once

#include "http/arkhttpl.h"
#include "kel/kelsymb.h"

// The administration agent, answered 403 unless a protected area admitted
// the client.
inline constexpr const char* ADMIN_AGENT_NAME = "tvadmin";

// The password table of a virtual host: empty for an empty file name, else
// the file loaded (section names and keys lower case).  A file that does not
// exist is reported to the operator (ERROR, then two INFO lines) and sets
// *fatal: the server must not start.  None only when memory ran out.
SymbolTable* load_passwords(const char* file_name, bool* fatal);
// Reloads the table from its file when the file changed; true when it did.
bool reload_passwords_if_changed(SymbolTable* passwords);

// True for the option keys of an area: realm, webmask, http-update, all,
// http-put, http-delete (never user names).
bool is_option_key(const char* name);
// True when the given password opens the stored one: never when either is
// missing or empty, when stored is "-" or "*SSL", or when given is "*SSL";
// a crypt(3) hash is checked by hashing the given text; otherwise the texts
// must be equal (case-sensitive).
bool password_matches(const char* stored, const char* given);

// True when `security:superuser` (of the request's configuration) is set and
// matches the request's password.
bool is_superuser(const HttpRequest* request);
// True when path lies in a protected area of passwords; path (writable) is
// then rewritten to the area's section name.  Tries the path lower-cased,
// without its leading '/', then each parent the same way, then "/".  False at
// once for the superuser.
bool find_protected_area(const HttpRequest* request, const SymbolTable* passwords, char* path);

// What a request's client brings to the access check.
struct AccessClient {
    const char* peer_address;   // the client's address
    const char* local_address;  // the server's own address on the connection ("local")
    bool is_ssl;                // the connection came through the SSL agent
    const char* ssl_user;       // client certificate subject; none or "" without one
};

enum class Access : int {
    Open,          // in no protected area
    Admitted,      // the area admitted the client (or the superuser password was given)
    Unauthorized,  // answer 401 with the area's realm
    Forbidden,     // the administration outside every protected area: answer 403
};

// Checks the request against the protected areas of passwords: sets `realm`
// (area's `realm`, else its name) when in an area, and *update_allowed when
// the area admits publishing (`http-update` = "1"); cleared otherwise.
// `Open` and `Admitted` lead to Ok-Event, `Unauthorized` to
// Unauthorized-Event, `Forbidden` to Forbidden-Event.
Access check_if_protected(HttpRequest* request, const SymbolTable* passwords,
                          const AccessClient& client, bool* update_allowed);

// Switches the process to group, then user (setgid, initgroups, setuid):
// 0 done, 1 no such user or group, 2 cannot switch (the identity is then
// restored as far as the process may).
int set_process_identity(const char* user, const char* group);
// When `security:setuid` of config is "1": set_process_identity with
// `security:setuid-user` and `security:setuid-group`, and the operator is
// told the outcome.  Returns that result, or -1 when switching is off.
int switch_process_identity(const SymbolTable* config);
