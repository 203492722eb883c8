// tvadmin - the browser administration agent.
//
// The agent `tvadmin` (one thread `main`, no context block) answers every
// WSX_REQUEST that the HTTP agent passes it for the administration's URL
// (normally /admin, behind its protected area).  It serves one session at a
// time: each page is a form (admin/tvform.h) rendered from the compiled
// definitions of admin/tvadm00.def and posted back to a URL that carries the
// page's key; the decoded submission becomes the dialog's next event.  The pages:
// the main menu, the console pages, the profile list, the property pages,
// the value lists, protected areas, FTP users and directories and the
// virtual-host wizard, and the list of open HTTP and FTP connections.
// Restart and Halt are replies that make the HTTP agent restart or stop the
// server.  Module state lives in tvadmin_state.h; one operating-system
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/tvadmimg.h"
#include "kernel/arklib.h"

// Declares the agent and its thread `main`, records the start date and time
// shown on the console panel, creates the console line buffer and asks the
// console to copy each line into it.  Returns 0, also when the agent exists
// already; -1 with the kernel's error code when it cannot be declared.
int tvadmin_init();

// The agent's dialog, for the test that walks every (state, event) cell.
DialogDefinition tvadmin_dialog();

// Log formats of the extended-log settings: the named formats with their
// labels, then "-" ("Custom-defined format").
std::vector<std::pair<std::string, std::string>> admin_log_formats();
// What the logging page shows for a stored `format`: a named format (in
// any case) chooses its name and shows its template; any other text
// chooses "-" and shows the text itself.
struct AdminLogFormat {
    std::string choice;
    std::string text;
};
AdminLogFormat admin_log_format_shown(std::string_view stored);
// What the page stores: the chosen name, or for "-" the format string
// with single quotes turned into double quotes.
std::string admin_log_format_stored(std::string_view choice, std::string_view text);

// Every entry of the property pages' field maps names a value field and a
// label field of its page; the first that does not is described in *error
// (false).
bool admin_field_maps_complete(std::string* error);

// ---- Pure helpers (also for tests) ------------------------------------------------------------

// The text of a page key: "%04X%04X" of the session number and a number
// below 65535.
std::string admin_key_text(uint16_t session, uint16_t random);

// True when the query string is exactly the key or the key followed by "&".
bool admin_query_has_key(std::string_view query, std::string_view key);

// The built-in image that the name after "/admin/" asks for: a name beginning
// with "$" is a tool-bar icon, given as its large variant ("l" in place of
// the "$") when large is set, else without the "$".  None when there is no
// such image.
const AdminImage* admin_find_image(std::string_view name, bool large);

// Kilobytes as the console panel shows them: "Kb", or "Mb" when above 10000
// Kb, or "Gb" when that is still above 10000.
std::string admin_data_size(long kilobytes);
