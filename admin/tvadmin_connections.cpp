// tvadmin_connections - the list of open connections ("Details..." on the
// console panel, page tvadm24).
//
// Each client thread of the HTTP agent and of the FTP control agent is a row
// with its type ("Http" or "Ftp"), the client's address and the user name
// ("(None)" when there is none): the user of the request an HTTP connection is
// serving, the user an FTP session logged in as.  The agents are asked
// through their read-only visit functions each time the page is shown; at
// most 16 rows are shown, and a note says how many were left out.  No
// password ever reaches the page, and the form engine escapes every value.
#include <string>

#include "admin/tvadmin_state.h"
#include "ftp/arkftpc.h"
#include "http/arkhttp.h"

namespace {

constexpr int kRowsShown = 16;

struct Listing {
    FormInstance* page;
    int rows = 0;   // rows filled
    int total = 0;  // connections seen
};

void add_row(Listing* listing, const char* type, const char* address, const char* user) {
    namespace f = tvadm24_field;
    listing->total++;
    if (listing->rows >= kRowsShown) return;
    int row = listing->rows++;
    field_put(listing->page, f::type, row, type);
    field_put(listing->page, f::address, row, address && *address ? address : "-");
    field_put(listing->page, f::user, row, user && *user ? user : "(None)");
}

}  // namespace

void open_connection_list(Thread*) {
    form_close(&admin.forms[PAGE_CONNECTIONS]);
    use_page(PAGE_CONNECTIONS);
}

void show_connection_list(Thread*) {
    namespace f = tvadm24_field;
    if (!use_page(PAGE_CONNECTIONS)) return send_current_page("WSX_OK");
    Listing listing{current_form()};
    for (int row = 0; row < kRowsShown; row++) {
        field_put(listing.page, f::type, row, "");
        field_put(listing.page, f::address, row, "");
        field_put(listing.page, f::user, row, "");
    }
    arkhttp_for_each_connection(
        [](const HttpConnectionView& view, void* data) {
            add_row(static_cast<Listing*>(data), "Http", view.client_address, view.user_name);
            return true;
        },
        &listing);
    arkftpc_for_each_connection(
        [](const FtpConnectionView& view, void* data) {
            add_row(static_cast<Listing*>(data), "Ftp", view.client_address, view.user_name);
            return true;
        },
        &listing);
    field_put_number(listing.page, f::rows, 0, listing.rows);
    std::string note;
    if (listing.total == 0)
        note = "No open connections.";
    else if (listing.total > listing.rows)
        note = "The first " + std::to_string(listing.rows) + " of " +
               std::to_string(listing.total) + " open connections are shown.";
    field_put(listing.page, f::more_note, 0, note);
    send_current_page("WSX_OK");
}
