// tvadmin - the administration agent (see tvadmin.h): its session, the
// decoding of each browser request into the next dialog event, the replies
// (pages, images, restart, halt, exit) and the dialog.
//
// The thread sends a page and suspends in the middle of its action list; the
// next WSX_REQUEST resumes it in Decode-Http-Request-Reponse, which picks the
// next event.  A request that carries the current key is a submission of the
// page shown; one that carries the previous key shows the current page again
// and applies nothing; anything else starts a new session (or, under the
// prefix, asks for an image).  An event is only ever chosen when the state
// that will handle it accepts it, so no request can end the thread.
#include "admin/tvadmin.h"

#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "admin/tvadm00.h"
#include "admin/tvadmin_state.h"
#include "agents/arklog.h"
#include "agents/arkmsg.h"
#include "agents/arkoper.h"
#include "config/tvconfig.h"
#include "http/arkhttpl.h"
#include "kel/kelassert.h"
#include "kel/kelcons.h"
#include "kel/kelconv.h"
#include "kel/kelmem.h"
#include "kel/kelstr.h"

// Shared by the functions here and by the page modules: the session number, the two page keys, the
// request being answered, the open forms and the index of the current one, the symbols and the
// page buffer. A request moves through it in one direction: hold_request stores it, an event is
// chosen from it, a module answers to reply_to, and release_request empties it again. It is one
// global object without locking, which suits an agent declared with a single thread.
AdminState admin{};

// Reads a setting as a base 10 number. strtol takes the leading digits and ignores the rest, so
// "3x" gives 3, and text that does not start with a number, or an empty setting, gives 0. Callers
// therefore need a sensible meaning for 0, as the default branch on console:startup has.
long decimal_setting(const char* key) {
    return strtol(main_setting(key), nullptr, 10);
}

namespace {

// Used as the agent's name in the declaration, for creating the thread, for finding it again with
// find_thread and for the claim on the URL. These uses have to agree, since the replies look up
// the thread's queue under this name.
constexpr const char* kAgentName = "tvadmin";

// The header lines of every page: pages carry keys, so no cache keeps them.
constexpr const char kPageHeader[] =
    "Content-Type: text/html; charset=iso-8859-1\r\n"
    "Cache-Control: no-store\r\n"
    "Pragma: no-cache\r\n\r\n";

// Gives a number from 0 to limit - 1, taken from the system's random source. The limit must not be
// 0, because it is the divisor, and a limit above 65536 adds nothing, because two random bytes
// reach no further than 65535.
uint16_t random_below(uint32_t limit) {
    uint16_t value = 0;
    // getrandom returns the number of bytes it wrote, or -1, for instance when a signal interrupts
    // it. The loop goes on until both bytes are there, so a partly filled value is not used for a
    // key.
    while (getrandom(&value, sizeof value, 0) != sizeof value) {
    }
    // With the limit 65535 used for keys, the values 0 to 65534 stay as they are and 65535 becomes
    // 0.
    return static_cast<uint16_t>(value % limit);
}

// An empty key matches no request, so after this the pages still open in a browser can no longer
// submit anything. The next page sent copies the empty current key into the previous one and then
// gets a fresh key of its own.
void clear_keys() {
    admin.current_key[0] = '\0';
    admin.previous_key[0] = '\0';
}

// Drops the held request together with what was derived from it. The reply address is reset here
// too, so a reply must be sent before this call. Calling it with no request held is harmless,
// which lets hold_request and free_session call it without a check of their own.
void release_request() {
    if (admin.request) release_wsx_request(&admin.request);
    admin.request = nullptr;
    admin.reply_to = NULL_QUEUE;
    admin.request_is_image = false;
}

// Reports a line through the operator (console and server log).
void report_info(const char* text) {
    // The text is passed as an argument of "%s" and not as the format itself, so a percent sign in
    // it is printed as it stands.
    send_text_event(console_address(), "INFO", "%s", text);
}

// Updates the symbol when the table has it and creates it otherwise. The table outlives the single
// page, so from the second page on the same symbols get new values and no duplicates pile up.
void set_symbol(const char* name, const char* value) {
    if (Symbol* symbol = lookup_symbol(admin.symbols, name))
        set_symbol_value(symbol, value);
    else
        create_symbol(admin.symbols, name, value, __FILE__, __LINE__);
}

// Gives today's date with the month as a name, in the order day, month, year and separated by
// blanks.
const char* today_text() {
    const char* text =
        format_date(get_today(), DATE_MONTH_NAME | DATE_FULL_YEAR, 3, DATE_ORDER_DMY, ' ', 20);
    // format_date can give null, and the result goes on as a symbol value, so null becomes an
    // empty text here.
    return text ? text : "";
}

// Fills in the values that the forms can refer to while they are rendered. It must run after the
// new current key is set and before form_render, because the uri symbol carries that key back with
// the next submission.
void set_page_symbols() {
    // The key comes directly after the question mark, where admin_query_has_key looks for it. With
    // the key 000A00FF the symbol is "/admin?000A00FF".
    std::string uri = std::string("/admin?") + admin.current_key;
    set_symbol("uri", uri.c_str());
    set_symbol("date", today_text());
    PackedTime now = get_time_now();
    char time_text[16];
    // Both parts are padded to two digits, so five minutes past nine becomes "09:05".
    snprintf(time_text, sizeof time_text, "%02d:%02d", time_hour(now), time_minute(now));
    set_symbol("time", time_text);
    set_symbol("config", admin.config_name);
    set_symbol("product", "Tarvex");
    // The setting goes through a number and back to text, so an empty or non-numeric setting
    // reaches the page as "0" and not as an arbitrary string.
    set_symbol("rate", std::to_string(decimal_setting("console:rate")).c_str());
}

// The state that handles the event chosen now: the next state of the list
// running (the thread's own state when the list is one of Defaults that
// keeps it).
int target_state(Thread* thread) {
    // The transition table is stored row by row, one row for each state with one entry for each
    // event. While a page waits inside Main-Menu's list for Config-Event, the row is Main-Menu and
    // the entry gives Config-Server. The answer from the browser is thus judged by the state of
    // the page it was sent from, although the dialog has not formally moved there yet.
    const Dialog* dialog = thread->queue->agent->dialog;
    int state = dialog->next_state[thread->dialog_state * dialog->events + thread->the_event];
    // A list of Defaults without a target state has Defaults itself as its next state. The thread
    // then goes back to the state it was in, which saved_state holds, so that one is the state to
    // test against.
    if (state == dialog->defaults_state) return thread->saved_state;
    return state;
}

// Tells whether the event has a list of actions either in the state that comes next or in
// Defaults. event_of_submission relies on it to keep an event that came from a browser from
// reaching a state with no entry for it.
bool state_accepts(Thread* thread, int event) {
    const Dialog* dialog = thread->queue->agent->dialog;
    // The number can stem from a submitted form, so it is checked against the range before it
    // becomes an index into the action table.
    if (event < 0 || event >= dialog->events) return false;
    // The state's own row is looked at first and Defaults second. Save-Event, for example, is
    // accepted in Config-Server by its own entry, Halt-Event by the one in Defaults, and
    // Save-Event in Main-Menu by neither.
    int state = target_state(thread);
    if (dialog->action[state * dialog->events + event]) return true;
    // A negative defaults_state stands for a dialog without a Defaults state. It is tested first,
    // so that it is not used to compute an index.
    return dialog->defaults_state >= 0 &&
           dialog->action[dialog->defaults_state * dialog->events + event] != 0;
}

// Reads posted data that the HTTP agent spooled to a file ("@name").
std::string posted_data(const char* posted) {
    // A request without posted data gives an empty text, and so does a spool file that cannot be
    // opened. The caller can then append the query's action to the result in either case.
    if (!posted) return "";
    // Data without the leading @ is the posted text itself and is returned as it is.
    if (posted[0] != '@') return posted;
    std::string data;
    if (FILE* file = fopen(posted + 1, "rb")) {
        char block[4096];
        size_t count = 0;
        // The size is checked before each read and not after it, so the result can pass
        // ADMIN_POST_MAX by up to one block less a byte. A file longer than that is cut off there
        // without an error. A read that returns 0, at the end of the file or on a read error, ends
        // the loop too.
        while (data.size() < ADMIN_POST_MAX && (count = fread(block, 1, sizeof block, file)) > 0)
            data.append(block, count);
        fclose(file);
    }
    return data;
}

// Tells an image request from a page request by the path alone. "/admin/back.gif" has a second
// slash with a name after it and gives true, while "/admin" and "/admin/" give false. A null or
// empty URL gives false as well.
bool names_something_under_prefix(const char* url) {
    if (!url || !*url) return false;
    // The search starts at the second character to step over the leading slash. This stays inside
    // the string because the empty one was turned away just before.
    const char* slash = strchr(url + 1, '/');
    return slash && slash[1] != '\0';
}

// Keeps the decoded request of the thread's current event; false when the
// event is not a request that decodes.
bool hold_request(Thread* thread) {
    // The request of the previous event goes first, so at most one request is held and its memory
    // is not lost when the pointer is overwritten by the decoder.
    release_request();
    const Event* event = thread->event;
    // An event that is missing gives false without a reply, because there is nobody to answer.
    // That is how the first pass through Determine-Initial-Screen ends when no request has come in
    // yet.
    if (!event || decode_wsx_request(event->body, event->body_size, &admin.request) != 0) {
        // The pointer is set back after a failed decode, so that the tests of admin.request in the
        // other modules see that nothing is held.
        admin.request = nullptr;
        // The sender still waits for an answer to a body that does not decode. It gets an internal
        // error directly from here, addressed by the event's sender because reply_to has not been
        // set.
        if (event)
            send_wsx_error(event->sender, thread->queue->qid, nullptr, nullptr, nullptr, 0,
                           HTTP_INTERNAL_ERROR);
        return false;
    }
    // The sender is kept apart from the event because the replies are sent from other modules,
    // which look at admin.reply_to and not at the event.
    admin.reply_to = event->sender;
    // Worked out once when the request is taken in, as both Determine-Initial-Screen and
    // Decode-Http-Request-Reponse branch on it.
    admin.request_is_image = names_something_under_prefix(admin.request->request_url);
    return true;
}

// The value of a CGI variable of the request, "" when it has none.
std::string request_variable(const char* name) {
    const char* environment = reinterpret_cast<const char*>(admin.request->env_data);
    size_t length = strlen(name);
    for (size_t at = 0; environment && at < admin.request->env_size;) {
        const char* entry = environment + at;
        // The length is bounded by what is left of the block, so an entry without its closing zero
        // byte does not lead the search past the end.
        size_t size = strnlen(entry, admin.request->env_size - at);
        // The entry must be longer than the name before the character after the name is looked at.
        // For "REMOTE_USER=ann" the name has 11 characters and the entry 15, the equals sign sits
        // at index 11, and 15 - 11 - 1 = 3 characters are the value. The test for the equals sign
        // keeps a longer name with the same beginning from matching.
        if (size > length && strncmp(entry, name, length) == 0 && entry[length] == '=')
            return std::string(entry + length + 1, size - length - 1);
        // Steps over the entry and its closing zero byte to the start of the next one.
        at += size + 1;
    }
    return "";
}

// Who opened the administration, for the console and the server log.
void report_session_start() {
    std::string user = request_variable("REMOTE_USER");
    std::string address = request_variable("REMOTE_ADDR");
    // The precision in %.64s cuts each of the two values to 64 characters, which keeps the line
    // short whatever the request contained. Placeholders stand in for a value that is empty or
    // absent.
    send_text_event(
        console_address(), "INFO", "tvadmin: administration session started by %.64s from %.64s",
        user.empty() ? "(none)" : user.c_str(), address.empty() ? "?" : address.c_str());
}

// The next event for a submission of the current page.
short event_of_submission(Thread* thread, std::string_view data) {
    FormInstance* form = current_form();
    if (!form) {
        // A key without an open form belongs to nothing that could be filled in. Both keys are
        // dropped and the browser gets a new first page.
        clear_keys();
        return NEW_SESSION_EVENT;
    }
    // Field 0 is the page's message line. It is emptied before the parse, so the message of an
    // earlier submission does not show up again beside a correct one.
    field_put(form, 0, 0, "");
    if (form_parse(form, data) < 0) {
        // The parser's own message is put on the page. Data-Error-Event then leads through
        // Defaults to Reshow-Current-Form, which sends the same form again with that message.
        field_put(form, 0, 0, form->message);
        return DATA_ERROR_EVENT;
    }
    short event = form->chosen_event;
    // A link of this name comes before the form's own event, so the console can be reached from
    // pages that know nothing about it. Defaults has the entry for Console-Event.
    if (form->link_name == "console") event = CONSOLE_EVENT;
    // An event without an entry falls back to a reshow, which Defaults handles in the states that
    // have no entry of their own for it. A Save-Event sent while Main-Menu comes next is an
    // example: the page is shown again and the dialog stays where it is.
    return state_accepts(thread, event) ? event : static_cast<short>(RESHOW_FORM_EVENT);
}

// Answers the held request with a bare HTTP status. It reads admin.reply_to, so it has to come
// before release_request, which resets that address.
void wsx_error_reply(uint16_t status) {
    send_wsx_error(admin.reply_to, find_thread(kAgentName, "main")->queue->qid, nullptr, nullptr,
                   nullptr, 0, status);
}

// ---- Modules --------------------------------------------------------------------------------

// Claims the administration's URL (`wsx:tvadmin`, normally "/admin") for
// every host at the HTTP agent's master thread.
void initialise_the_thread(Thread* thread) {
    // Without a running HTTP agent there is nobody to claim the URL from. The agent still starts
    // in that case, but no request is routed to it by this call.
    if (Thread* master = find_thread("arkhttp", "main")) {
        const char* path = main_setting("wsx:tvadmin");
        // The path is sent without its leading slash, so "/admin" in the setting becomes "admin"
        // in the claim. A setting that is empty, or a lone slash, leaves nothing to claim.
        if (*path == '/') path++;
        if (*path)
            send_wsx_install(master->queue->qid, thread->queue->qid, nullptr, nullptr, nullptr, 0,
                             nullptr, path, kAgentName);
    }
    // Moves the dialog from After-Init to Start-Session, whether or not a URL was claimed.
    next_event = OK_EVENT;
}

// Chooses the first page from console:startup.  A first request for an
// image is answered as an image.
void determine_initial_screen(Thread* thread) {
    // A request may already be held, because Decode-Http-Request-Reponse takes it in before it
    // chooses New-Session-Event. It is then used as it is, since holding it again would first
    // release it and decode the same event a second time. If there is none, the thread's event is
    // tried, and without a usable one no next event is set.
    if (!admin.request && !hold_request(thread)) return;  // waits in Select-Initial
    thread->stack_count = 0;  // a new session returns to nothing of the last one
    if (!admin.request_is_image) {
        // The number is drawn before the first page is sent, because it becomes the first half of
        // that page's key.
        choose_session_number();
        report_session_start();
    }
    if (admin.request_is_image) {
        // Defaults handles this event by sending the image and then waiting for the next request.
        // No page was sent and no key exists yet, so the browser's next page request is taken as a
        // new session.
        raise_exception_event(RESOURCE_EVENT);
        return;
    }
    // Settings other than 2, 3 and 4 open the main menu, including an empty or non-numeric one,
    // which counts as 0. Console-Event has no entry in Select-Initial and is found in Defaults,
    // where the console panel is opened.
    switch (decimal_setting("console:startup")) {
        case 2:
            next_event = CONFIG_EVENT;
            break;
        case 3:
            next_event = HOSTS_EVENT;
            break;
        case 4:
            next_event = CONSOLE_EVENT;
            break;
        default:
            next_event = MAIN_EVENT;
    }
}

// Ends most action lists: the module before it has sent a page and suspended, and this one runs
// when the next message arrives. It takes the request in and sets the event that the state after
// this list will handle. The two keys decide first, then the path, and whatever fits neither
// starts a new session.
void decode_http_request_reponse(Thread* thread) {
    // A WSX_REQUEST arrives as Ok-Event by way of the method table. Another event, such as the one
    // for SHUTDOWN, carries no request to decode and is raised at once, so that the dialog deals
    // with it in place of a page event.
    if (external_event != OK_EVENT) {
        raise_exception_event(external_event);
        return;
    }
    if (!hold_request(thread)) {
        // Answered with an error: wait for the next request and decode that
        // one here again (the position moves on by one when this returns).
        thread->position--;
        suspend_until_event();
        return;
    }
    // A request without a query is treated like one with an empty query, which matches no key.
    const char* query = admin.request->query ? admin.request->query : "";
    std::string data = posted_data(admin.request->post_data);
    // The part of the query after the key is added to the posted data, with its ampersand, so that
    // form_parse sees fields and action as one text. Posted "a=1" and the query "000A00FF&b=2"
    // together give "a=1&b=2".
    if (const char* action = strchr(query, '&')) data += action;
    // The current key is tried before the previous one, so a match here is the one case in which
    // submitted data is applied to a form. The test for an empty key skips the comparison while no
    // page has been sent.
    if (admin.current_key[0] && admin_query_has_key(query, admin.current_key)) {
        next_event = event_of_submission(thread, data);
    } else if (admin.previous_key[0] && admin_query_has_key(query, admin.previous_key)) {
        // The matched key becomes the current one, so that send_current_page moves it back to
        // previous when it makes the next key. Say A is previous and B current, and a request
        // comes with A: afterwards A is still previous and a new key C is current. The browser can
        // repeat A again and still gets the page, while B no longer matches. The copy needs both
        // arrays to have the same size.
        memcpy(admin.current_key, admin.previous_key, sizeof admin.current_key);
        next_event = RESHOW_FORM_EVENT;
    } else if (admin.request_is_image) {
        // Images are asked for without a key, so the path is looked at after the keys. Neither key
        // changes, so the page that shows the images can still be submitted.
        next_event = RESOURCE_EVENT;
    } else {
        // Ends the old session before the new one begins. The request stays held, and
        // Determine-Initial-Screen answers it with the first page.
        clear_keys();
        next_event = NEW_SESSION_EVENT;
    }
}

// A tool-bar icon ("$name") comes in two sizes under one URL, so its reply
// names the size in an ETag and asks the browser to check again each time:
// a browser that kept the other size gets the new one, not a 304.
void send_resource_file_if_known(Thread*) {
    if (!admin.request) return;
    const char* url = admin.request->request_url ? admin.request->request_url : "";
    // The search begins behind the leading slash but does not step over the end of an empty URL.
    // "/admin/$back.gif" gives the name "$back.gif", and a URL without a second slash gives an
    // empty name.
    const char* slash = strchr(url + (*url ? 1 : 0), '/');
    const char* name = slash ? slash + 1 : "";
    // Read for each request, so a change of the setting shows with the next icon asked for. A
    // value that starts with something other than 1 selects the small icons.
    bool large = main_setting("console:large-icons")[0] == '1';
    const AdminImage* image = admin_find_image(name, large);
    QueueId own = find_thread(kAgentName, "main")->queue->qid;
    // The header's presence is what counts, and its date is not compared. For names without a
    // dollar sign it is enough for a "not modified" answer, because the images are constant data
    // built into the program.
    bool conditional = !request_variable("HTTP_IF_MODIFIED_SINCE").empty();
    if (name[0] == '$') {
        // The double quotes are part of the tag, since HTTP writes entity tags in quotes. The
        // comparison below expects the browser to send back exactly this text.
        std::string tag = large ? "\"large\"" : "\"small\"";
        // A "not modified" answer for an icon needs a conditional request, a known image and the
        // tag of the size now configured. After a switch from small to large the browser still
        // sends the small tag, so it gets the whole large image.
        if (conditional && image && request_variable("HTTP_IF_NONE_MATCH") == tag) {
            wsx_error_reply(HTTP_NOT_MODIFIED);
        } else if (image) {
            // The stored bytes are viewed with their explicit size, because GIF data contains zero
            // bytes that would end an ordinary C string.
            std::string_view stored(reinterpret_cast<const char*>(image->data), image->size);
            size_t blank = stored.find("\r\n\r\n");
            // blank is where the last header line's CR LF begins, followed by that of the empty
            // line. Two more characters keep the header line complete, the new lines are inserted
            // there, and the rest again starts with the CR LF of the empty line. If blank is 70,
            // bytes 0 to 71 come first, then the two new headers, then everything from byte 72.
            // The stored data must contain an empty line for this to work.
            std::string reply(stored.substr(0, blank + 2));
            reply += "ETag: " + tag + "\r\nCache-Control: no-cache\r\n";
            reply += stored.substr(blank + 2);
            // The size goes along with the data for the same reason: the length of a binary reply
            // cannot be found by looking for a zero byte.
            send_wsx_bin(admin.reply_to, own, nullptr, nullptr, nullptr, 0, reply.size(),
                         reply.data());
        } else {
            wsx_error_reply(HTTP_NOT_FOUND);
        }
    } else if (conditional) {
        wsx_error_reply(HTTP_NOT_MODIFIED);
    } else if (image) {
        // The stored bytes already begin with their header lines, so an image under a fixed name
        // is sent exactly as it is stored.
        send_wsx_bin(admin.reply_to, own, nullptr, nullptr, nullptr, 0, image->size, image->data);
    } else {
        wsx_error_reply(HTTP_NOT_FOUND);
    }
    // Released after the reply has gone out, because the replies above still need reply_to, the
    // name inside the request's URL and the environment.
    release_request();
    // The list goes on with Decode-Http-Request-Reponse, which must not run before a new request
    // is there to decode.
    suspend_until_event();
}

void close_current_form(Thread*) {
    // form_close gets the address of the slot and not just the form. use_page opens a new form
    // only where the slot is null, so a page closed here starts afresh when it is next used.
    if (admin.current >= 0) form_close(&admin.forms[admin.current]);
    // After this no page is current until use_page names one. A list that closes a form and does
    // not return therefore has to bring up another page before it sends.
    admin.current = -1;
}

// Every page closes; with them goes every page a back or save could return
// to, so the dialog's call stack is emptied too.
void close_all_forms(Thread* thread) {
    // The loop passes the slots of pages that were not opened as well, so form_close has to accept
    // an empty slot.
    for (FormInstance*& form : admin.forms)
        form_close(&form);
    admin.current = -1;
    // Emptied together with the forms: a Dialog-Return after this would otherwise lead to a state
    // whose page is gone.
    thread->stack_count = 0;
}

void reshow_current_form(Thread*) {
    // There may be no page to show, for example after a list that closed its form. The dialog then
    // starts over with a first page, through the entry for New-Session-Event in Defaults.
    if (!current_form()) {
        raise_exception_event(NEW_SESSION_EVENT);
        return;
    }
    // The form is sent with the values it holds, so entries and a message put into it by an
    // earlier module appear on the page.
    send_current_page("WSX_OK");
}

// Shared by restart and halt, which differ in the message and in the kind of reply. The page
// travels inside the reply that asks the HTTP agent to restart or halt, so the browser still gets
// something to read.
void reply_with_message(const char* message, const char* reply) {
    // A restart or halt can be chosen while no page is current, and the main menu then serves to
    // carry the message.
    if (!current_form() && !use_page(PAGE_MAIN_MENU)) return;
    // The message has to be in field 0 before the page is rendered, which the next call does.
    field_put(current_form(), 0, 0, message);
    send_current_page(reply);
}

void restart_http_server_agent(Thread*) {
    // Reported before the reply is sent, because that reply is what sets off the restart.
    report_info("tvadmin: server restart asked for from the administration");
    reply_with_message("Server is restarting...", "WSX_RESTART");
}

void shutdown_http_server_agent(Thread*) {
    // Reported before the reply is sent, for the same reason as with the restart.
    report_info("tvadmin: server halt asked for from the administration");
    reply_with_message("Server is shutting-down...", "WSX_KILL");
}

// Ends the session on Exit-Event, after Close-All-Forms has run. The keys go first, so a page
// still open in the browser cannot be submitted any more, and then the browser is sent to the
// server's root. Nothing is suspended here: the list ends and the dialog waits in Start-Session
// for the next request.
void redirect_to_home_page(Thread* thread) {
    clear_keys();
    if (admin.request)
        send_wsx_redirect(admin.reply_to, thread->queue->qid, nullptr, nullptr, nullptr, 0, "/");
    release_request();
}

// A link named "console" opens the console; any other click is refused.
void check_simple_livelink(Thread*) {
    FormInstance* form = current_form();
    // event_of_submission already turns a link of this name into Console-Event, so the usual case
    // here is another link on a page with no handling of its own. Exception-Event leads through
    // Defaults to a reshow, so the user sees the same page again.
    raise_exception_event(form && form->link_name == "console" ? CONSOLE_EVENT : EXCEPTION_EVENT);
}

// Gives back what the agent holds. It runs when the thread terminates, when the start fails and as
// the registered termination function, so it can run twice or on a half-built state. Pointers are
// set to null after their release for that reason, and a new resource in the state needs the same
// treatment here.
void free_session() {
    for (FormInstance*& form : admin.forms)
        form_close(&form);
    admin.current = -1;
    release_request();
    drop_config_table();
    destroy_symbol_table(admin.resources);
    admin.resources = nullptr;
    free_config_pages();
    destroy_symbol_table(admin.symbols);
    admin.symbols = nullptr;
    mem_free(admin.page);
    admin.page = nullptr;
    // The listener is taken away before its buffer is destroyed. In the other order a console line
    // printed in between would be stored in freed memory. The present echo setting is handed back
    // unchanged.
    if (admin.console_lines) {
        console_set_listener(nullptr, console_echo());
        destroy_line_buffer(admin.console_lines);
        admin.console_lines = nullptr;
    }
    clear_keys();
}

void terminate_the_thread(Thread*) {
    free_session();
    // Tells the agent framework to end this thread. Nothing of the session may be used after this,
    // as it has just been released.
    next_event = EVENT_TERMINATE;
}

void copy_console_line(const char* line) {
    // The console calls this for its lines, and without a buffer the line is simply not kept.
    if (admin.console_lines) store_line(admin.console_lines, line);
}

// Ties the module names written in kDialog to their functions, and the rows are kept in the order
// of the names. A name used after a plus sign in the dialog needs a row here. Dialog-Call and
// Dialog-Return are the exceptions: the dialog uses them but they have no row.
constexpr DialogModule kModules[] = {
    {"Cancel-Config-Ftp-Dir-File", cancel_config_ftp_dir_file},
    {"Cancel-Config-Resource-File", cancel_config_resource_file},
    {"Cancel-Current-Config-File", cancel_current_config_file},
    {"Check-Config-List-Livelink", check_config_list_livelink},
    {"Check-Ftp-Dir-Livelink", check_ftp_dir_livelink},
    {"Check-Ftp-Users-Livelink", check_ftp_users_livelink},
    {"Check-New-Ftp-Dir-Name", check_new_ftp_dir_name},
    {"Check-New-Resource-Name", check_new_resource_name},
    {"Check-Resources-Livelink", check_resources_livelink},
    {"Check-Simple-Livelink", check_simple_livelink},
    {"Clear-Config-Value-List", clear_config_value_list},
    {"Clear-Console-Messages", clear_console_messages},
    {"Clear-Console-Panel-Statistics", clear_console_panel_statistics},
    {"Close-All-Forms", close_all_forms},
    {"Close-Current-Form", close_current_form},
    {"Create-Vhost-Definition", create_vhost_definition},
    {"Decode-Http-Request-Reponse", decode_http_request_reponse},
    {"Delete-Config-Ftp-User", delete_config_ftp_user},
    {"Determine-Initial-Screen", determine_initial_screen},
    {"Invert-Console-Data", invert_console_data},
    {"Load-Current-Config-File", load_current_config_file},
    {"Open-Config-Aliases", open_config_aliases},
    {"Open-Config-Cgi", open_config_cgi},
    {"Open-Config-Cgi-Alias", open_config_cgi_alias},
    {"Open-Config-Cgi-Envir", open_config_cgi_envir},
    {"Open-Config-Errors", open_config_errors},
    {"Open-Config-Filter", open_config_filter},
    {"Open-Config-Ftp", open_config_ftp},
    {"Open-Config-Ftp-Alias", open_config_ftp_alias},
    {"Open-Config-Ftp-Dirs", open_config_ftp_dirs},
    {"Open-Config-Ftp-User", open_config_ftp_user},
    {"Open-Config-Ftp-User-List", open_config_ftp_user_list},
    {"Open-Config-Ftp-Users", open_config_ftp_users},
    {"Open-Config-List", open_config_list},
    {"Open-Config-Logging", open_config_logging},
    {"Open-Config-Mimes", open_config_mimes},
    {"Open-Config-Resources", open_config_resources},
    {"Open-Config-Security", open_config_security},
    {"Open-Config-Server", open_config_server},
    {"Open-Config-User-List", open_config_user_list},
    {"Open-Config-Vhosts", open_config_vhosts},
    {"Open-Config-Wsx", open_config_wsx},
    {"Open-Connection-List", open_connection_list},
    {"Open-Console-Config", open_console_config},
    {"Open-Console-Messages", open_console_messages},
    {"Open-Console-Panel", open_console_panel},
    {"Open-Main-Admin-Menu", open_main_admin_menu},
    {"Open-Vhost-Wizard", open_vhost_wizard},
    {"Redirect-To-Home-Page", redirect_to_home_page},
    {"Reload-Server-Base-Config", reload_server_base_config},
    {"Reshow-Current-Form", reshow_current_form},
    {"Restart-Http-Server-Agent", restart_http_server_agent},
    {"Save-Config-Ftp-Dir-File", save_config_ftp_dir_file},
    {"Save-Config-Resource-File", save_config_resource_file},
    {"Save-Current-Config-File", save_current_config_file},
    {"Send-Resource-File-If-Known", send_resource_file_if_known},
    {"Set-Permissions-As-Chosen", set_permissions_as_chosen},
    {"Show-Config-Cgi", show_config_cgi},
    {"Show-Config-Cgi-Defaults", show_config_cgi_defaults},
    {"Show-Config-Errors", show_config_errors},
    {"Show-Config-Errors-Defaults", show_config_errors_defaults},
    {"Show-Config-Ftp", show_config_ftp},
    {"Show-Config-Ftp-Defaults", show_config_ftp_defaults},
    {"Show-Config-Ftp-Dirs-First", show_config_ftp_dirs_first},
    {"Show-Config-Ftp-Dirs-Next", show_config_ftp_dirs_next},
    {"Show-Config-Ftp-Dirs-Same", show_config_ftp_dirs_same},
    {"Show-Config-Ftp-User", show_config_ftp_user},
    {"Show-Config-Ftp-User-Defaults", show_config_ftp_user_defaults},
    {"Show-Config-Ftp-User-First", show_config_ftp_user_first},
    {"Show-Config-Ftp-User-New", show_config_ftp_user_new},
    {"Show-Config-Ftp-User-Next", show_config_ftp_user_next},
    {"Show-Config-Ftp-Users-First", show_config_ftp_users_first},
    {"Show-Config-Ftp-Users-Next", show_config_ftp_users_next},
    {"Show-Config-Ftp-Users-Same", show_config_ftp_users_same},
    {"Show-Config-List-First", show_config_list_first},
    {"Show-Config-List-Next", show_config_list_next},
    {"Show-Config-Logging", show_config_logging},
    {"Show-Config-Logging-Defaults", show_config_logging_defaults},
    {"Show-Config-Resources-First", show_config_resources_first},
    {"Show-Config-Resources-Next", show_config_resources_next},
    {"Show-Config-Resources-Same", show_config_resources_same},
    {"Show-Config-Security", show_config_security},
    {"Show-Config-Security-Defaults", show_config_security_defaults},
    {"Show-Config-Server", show_config_server},
    {"Show-Config-Server-Defaults", show_config_server_defaults},
    {"Show-Config-Value-List-First", show_config_value_list_first},
    {"Show-Config-Value-List-Next", show_config_value_list_next},
    {"Show-Connection-List", show_connection_list},
    {"Show-Console-Config", show_console_config},
    {"Show-Console-Config-Defaults", show_console_config_defaults},
    {"Show-Console-Messages", show_console_messages},
    {"Show-Console-Panel", show_console_panel},
    {"Show-Main-Admin-Menu", show_main_admin_menu},
    {"Show-Vhost-Wizard", show_vhost_wizard},
    {"Shutdown-Http-Server-Agent", shutdown_http_server_agent},
    {"Terminate-The-Thread", terminate_the_thread},
    {"Test-Url-Mapping", test_url_mapping},
    {"Update-Config-Cgi", update_config_cgi},
    {"Update-Config-Errors", update_config_errors},
    {"Update-Config-Ftp", update_config_ftp},
    {"Update-Config-Ftp-User", update_config_ftp_user},
    {"Update-Config-Ftp-User-List", update_config_ftp_user_list},
    {"Update-Config-Logging", update_config_logging},
    {"Update-Config-Resources", update_config_resources},
    {"Update-Config-Security", update_config_security},
    {"Update-Config-Server", update_config_server},
    {"Update-Config-User-List", update_config_user_list},
    {"Update-Config-Value-List", update_config_value_list},
    {"Update-Console-Config", update_console_config},
    {"Use-Basehost-Config-Name", use_basehost_config_name},
    {"Use-Defaults-Config-Name", use_defaults_config_name},
    {"Validate-Config-Value-List", validate_config_value_list},
    {"Validate-Vhost-Definition", validate_vhost_definition},
};

// The dialog events, numbered as the pages' actions carry them.
const DialogEvent kEvents[] = {
#define ADMIN_EVENT(number) \
    { admin_event_names[number], number }
    ADMIN_EVENT(0),  ADMIN_EVENT(1),  ADMIN_EVENT(2),  ADMIN_EVENT(3),  ADMIN_EVENT(4),
    ADMIN_EVENT(5),  ADMIN_EVENT(6),  ADMIN_EVENT(7),  ADMIN_EVENT(8),  ADMIN_EVENT(9),
    ADMIN_EVENT(10), ADMIN_EVENT(11), ADMIN_EVENT(12), ADMIN_EVENT(13), ADMIN_EVENT(14),
    ADMIN_EVENT(15), ADMIN_EVENT(16), ADMIN_EVENT(17), ADMIN_EVENT(18), ADMIN_EVENT(19),
    ADMIN_EVENT(20), ADMIN_EVENT(21), ADMIN_EVENT(22), ADMIN_EVENT(23), ADMIN_EVENT(24),
    ADMIN_EVENT(25), ADMIN_EVENT(26), ADMIN_EVENT(27), ADMIN_EVENT(28), ADMIN_EVENT(29),
    ADMIN_EVENT(30), ADMIN_EVENT(31), ADMIN_EVENT(32), ADMIN_EVENT(33), ADMIN_EVENT(34),
    ADMIN_EVENT(35), ADMIN_EVENT(36), ADMIN_EVENT(37), ADMIN_EVENT(38), ADMIN_EVENT(39),
    ADMIN_EVENT(40), ADMIN_EVENT(41), ADMIN_EVENT(42), ADMIN_EVENT(43), ADMIN_EVENT(44),
    ADMIN_EVENT(45), ADMIN_EVENT(46), ADMIN_EVENT(47), ADMIN_EVENT(48), ADMIN_EVENT(49),
    ADMIN_EVENT(50), ADMIN_EVENT(51), ADMIN_EVENT(52),
#undef ADMIN_EVENT
};
// The macro takes name and number from the same argument, so the two cannot drift apart, but a row
// could still be left out. This check compares the number of rows with ADMIN_EVENT_COUNT and stops
// the build when an event was added without its row here.
static_assert(sizeof kEvents / sizeof kEvents[0] == ADMIN_EVENT_COUNT);

// The dialog.  Pages reached from a menu or a list (the server page, the
// profile list, the wizard, the console preferences) are entered by a call,
// so that their back and save return where they came from.  Select-Initial
// also takes a request that did not decode, waiting there for the next one.
constexpr const char kDialog[] = R"(
After-Init:
    (--) Ok-Event                               -> Start-Session

Start-Session:
    (--) Ok-Event                               -> Select-Initial
          + Determine-Initial-Screen

Select-Initial:
    (--) Ok-Event                               -> Select-Initial
          + Determine-Initial-Screen
    (--) Config-Event                           -> Config-Server
          + Use-Defaults-Config-Name
          + Load-Current-Config-File
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
          + Dialog-Call
    (--) Hosts-Event                            -> Config-List
          + Open-Config-List
          + Show-Config-List-First
          + Decode-Http-Request-Reponse
          + Dialog-Call
    (--) Main-Event                             -> Main-Menu
          + Open-Main-Admin-Menu
          + Show-Main-Admin-Menu
          + Decode-Http-Request-Reponse
    (--) Return-Event                           -> Main-Menu
          + Close-All-Forms
          + Open-Main-Admin-Menu
          + Show-Main-Admin-Menu
          + Decode-Http-Request-Reponse

Main-Menu:
    (--) Config-Event                           -> Config-Server
          + Use-Defaults-Config-Name
          + Load-Current-Config-File
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
          + Dialog-Call
    (--) Hosts-Event                            -> Config-List
          + Open-Config-List
          + Show-Config-List-First
          + Decode-Http-Request-Reponse
          + Dialog-Call
    (--) Return-Event                           ->
          + Close-All-Forms
          + Open-Main-Admin-Menu
          + Show-Main-Admin-Menu
          + Decode-Http-Request-Reponse
    (--) Wizard-Event                           -> Vhost-Wizard
          + Open-Vhost-Wizard
          + Show-Vhost-Wizard
          + Decode-Http-Request-Reponse
          + Dialog-Call

Config-List:
    (--) Back-Event, Save-Event                 ->
          + Close-Current-Form
          + Dialog-Return
    (--) Basehost-Event                         -> Config-Server
          + Use-Basehost-Config-Name
          + Load-Current-Config-File
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
          + Dialog-Call
    (--) Default-Event                          -> Config-Server
          + Use-Defaults-Config-Name
          + Load-Current-Config-File
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
          + Dialog-Call
    (--) Enter-Event                            ->
          + Check-Config-List-Livelink
    (--) First-Event, Reshow-Form-Event, Return-Event->
          + Show-Config-List-First
          + Decode-Http-Request-Reponse
    (--) New-Event                              -> Vhost-Wizard
          + Open-Vhost-Wizard
          + Show-Vhost-Wizard
          + Decode-Http-Request-Reponse
          + Dialog-Call
    (--) Next-Event                             ->
          + Show-Config-List-Next
          + Decode-Http-Request-Reponse
    (--) Select-Config-Event                    -> Config-Server
          + Load-Current-Config-File
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
          + Dialog-Call

Config-Server:
    (--) Aliases-Event                          -> Config-Value-List
          + Update-Config-Server
          + Close-Current-Form
          + Open-Config-Aliases
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Back-Event                             ->
          + Cancel-Current-Config-File
          + Close-Current-Form
          + Dialog-Return
    (--) Cgi-Event                              -> Config-Cgi
          + Update-Config-Server
          + Close-Current-Form
          + Open-Config-Cgi
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Default-Event                          ->
          + Show-Config-Server-Defaults
          + Decode-Http-Request-Reponse
    (--) Errors-Event                           -> Config-Errors
          + Update-Config-Server
          + Open-Config-Errors
          + Show-Config-Errors
          + Decode-Http-Request-Reponse
    (--) Filters-Event                          -> Config-Server-List
          + Update-Config-Server
          + Open-Config-Filter
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Ftp-Event                              -> Config-Ftp
          + Update-Config-Server
          + Close-Current-Form
          + Open-Config-Ftp
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Logging-Event                          -> Config-Logging
          + Update-Config-Server
          + Close-Current-Form
          + Open-Config-Logging
          + Show-Config-Logging
          + Decode-Http-Request-Reponse
    (--) Mimes-Event                            -> Config-Value-List
          + Update-Config-Server
          + Close-Current-Form
          + Open-Config-Mimes
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Save-Event                             ->
          + Update-Config-Server
          + Save-Current-Config-File
          + Close-Current-Form
          + Dialog-Return
    (--) Security-Event                         -> Config-Security
          + Update-Config-Server
          + Close-Current-Form
          + Open-Config-Security
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Test-Event                             ->
          + Update-Config-Server
          + Test-Url-Mapping
          + Reshow-Current-Form
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Vhosts-Event                           -> Config-Value-List
          + Update-Config-Server
          + Close-Current-Form
          + Open-Config-Vhosts
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Wsx-Event                              -> Config-Server-List
          + Update-Config-Server
          + Open-Config-Wsx
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse

Config-Value-List:
    (--) Aliases-Event                          ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Aliases
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Back-Event                             ->
          + Cancel-Current-Config-File
          + Close-Current-Form
          + Dialog-Return
    (--) Cgi-Event                              -> Config-Cgi
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Cgi
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Clear-Event                            ->
          + Clear-Config-Value-List
          + Reshow-Current-Form
          + Decode-Http-Request-Reponse
    (--) First-Event                            ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Ftp-Event                              -> Config-Ftp
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Ftp
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Logging-Event                          -> Config-Logging
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Logging
          + Show-Config-Logging
          + Decode-Http-Request-Reponse
    (--) Mimes-Event                            ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Mimes
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Next-Event                             ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Show-Config-Value-List-Next
          + Decode-Http-Request-Reponse
    (--) Save-Event                             ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Save-Current-Config-File
          + Close-Current-Form
          + Dialog-Return
    (--) Security-Event                         -> Config-Security
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Security
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Server-Event                           -> Config-Server
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Vhosts-Event                           ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Vhosts
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse

Config-Server-List:
    (--) Aliases-Event                          ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Aliases
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Back-Event                             -> Config-Server
          + Close-Current-Form
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Cgi-Event                              -> Config-Cgi
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Cgi
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Clear-Event                            ->
          + Clear-Config-Value-List
          + Reshow-Current-Form
          + Decode-Http-Request-Reponse
    (--) First-Event                            ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Ftp-Event                              -> Config-Ftp
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Ftp
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Logging-Event                          -> Config-Logging
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Logging
          + Show-Config-Logging
          + Decode-Http-Request-Reponse
    (--) Mimes-Event                            ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Mimes
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Next-Event                             ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Show-Config-Value-List-Next
          + Decode-Http-Request-Reponse
    (--) Save-Event                             -> Config-Server
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Security-Event                         -> Config-Security
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Security
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Server-Event                           -> Config-Server
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Vhosts-Event                           ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Vhosts
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse

Config-Errors:
    (--) Back-Event                             -> Config-Server
          + Close-Current-Form
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Default-Event                          ->
          + Show-Config-Errors-Defaults
          + Decode-Http-Request-Reponse
    (--) Save-Event                             -> Config-Server
          + Update-Config-Errors
          + Close-Current-Form
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Errors
          + Decode-Http-Request-Reponse

Config-Cgi:
    (--) Aliases-Event                          -> Config-Value-List
          + Update-Config-Cgi
          + Close-Current-Form
          + Open-Config-Aliases
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Back-Event                             ->
          + Cancel-Current-Config-File
          + Close-Current-Form
          + Dialog-Return
    (--) Default-Event                          ->
          + Show-Config-Cgi-Defaults
          + Decode-Http-Request-Reponse
    (--) Define-Aliases-Event                   -> Config-Cgi-Sub-List
          + Update-Config-Cgi
          + Open-Config-Cgi-Alias
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Define-Environ-Event                   -> Config-Cgi-Sub-List
          + Update-Config-Cgi
          + Open-Config-Cgi-Envir
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Ftp-Event                              -> Config-Ftp
          + Update-Config-Cgi
          + Close-Current-Form
          + Open-Config-Ftp
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Logging-Event                          -> Config-Logging
          + Update-Config-Cgi
          + Close-Current-Form
          + Open-Config-Logging
          + Show-Config-Logging
          + Decode-Http-Request-Reponse
    (--) Mimes-Event                            -> Config-Value-List
          + Update-Config-Cgi
          + Close-Current-Form
          + Open-Config-Mimes
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Save-Event                             ->
          + Update-Config-Cgi
          + Save-Current-Config-File
          + Close-Current-Form
          + Dialog-Return
    (--) Security-Event                         -> Config-Security
          + Update-Config-Cgi
          + Close-Current-Form
          + Open-Config-Security
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Server-Event                           -> Config-Server
          + Update-Config-Cgi
          + Close-Current-Form
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Vhosts-Event                           -> Config-Value-List
          + Update-Config-Cgi
          + Close-Current-Form
          + Open-Config-Vhosts
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse

Config-Cgi-Sub-List:
    (--) Aliases-Event                          ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Aliases
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Back-Event                             -> Config-Cgi
          + Close-Current-Form
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Cgi-Event                              -> Config-Cgi
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Cgi
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Clear-Event                            ->
          + Clear-Config-Value-List
          + Reshow-Current-Form
          + Decode-Http-Request-Reponse
    (--) First-Event                            ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Ftp-Event                              -> Config-Ftp
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Ftp
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Logging-Event                          -> Config-Logging
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Logging
          + Show-Config-Logging
          + Decode-Http-Request-Reponse
    (--) Mimes-Event                            ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Mimes
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Next-Event                             ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Show-Config-Value-List-Next
          + Decode-Http-Request-Reponse
    (--) Save-Event                             -> Config-Cgi
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Security-Event                         -> Config-Security
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Security
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Server-Event                           -> Config-Server
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Vhosts-Event                           ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Vhosts
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse

Config-Ftp:
    (--) Aliases-Event                          -> Config-Value-List
          + Update-Config-Ftp
          + Close-Current-Form
          + Open-Config-Aliases
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Back-Event                             ->
          + Cancel-Current-Config-File
          + Close-Current-Form
          + Dialog-Return
    (--) Cgi-Event                              -> Config-Cgi
          + Update-Config-Ftp
          + Close-Current-Form
          + Open-Config-Cgi
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Default-Event                          ->
          + Show-Config-Ftp-Defaults
          + Decode-Http-Request-Reponse
    (--) Define-Aliases-Event                   -> Config-Ftp-Sub-List
          + Update-Config-Ftp
          + Open-Config-Ftp-Alias
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Define-Dirs-Event                      -> Config-Ftp-Dirs
          + Update-Config-Ftp
          + Open-Config-Ftp-Dirs
          + Show-Config-Ftp-Dirs-First
          + Decode-Http-Request-Reponse
    (--) Define-Users-Event                     -> Config-Ftp-Users
          + Update-Config-Ftp
          + Open-Config-Ftp-Users
          + Show-Config-Ftp-Users-First
          + Decode-Http-Request-Reponse
    (--) Logging-Event                          -> Config-Logging
          + Update-Config-Ftp
          + Close-Current-Form
          + Open-Config-Logging
          + Show-Config-Logging
          + Decode-Http-Request-Reponse
    (--) Mimes-Event                            -> Config-Value-List
          + Update-Config-Ftp
          + Close-Current-Form
          + Open-Config-Mimes
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Save-Event                             ->
          + Update-Config-Ftp
          + Save-Current-Config-File
          + Close-Current-Form
          + Dialog-Return
    (--) Security-Event                         -> Config-Security
          + Update-Config-Ftp
          + Close-Current-Form
          + Open-Config-Security
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Server-Event                           -> Config-Server
          + Update-Config-Ftp
          + Close-Current-Form
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Vhosts-Event                           -> Config-Value-List
          + Update-Config-Ftp
          + Close-Current-Form
          + Open-Config-Vhosts
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse

Config-Ftp-Users:
    (--) Aliases-Event                          ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Aliases
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Back-Event                             -> Config-Ftp
          + Cancel-Config-Resource-File
          + Close-Current-Form
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Cgi-Event                              -> Config-Cgi
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Cgi
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Clear-Event                            ->
          + Clear-Config-Value-List
          + Reshow-Current-Form
          + Decode-Http-Request-Reponse
    (--) Enter-Event                            ->
          + Check-Ftp-Users-Livelink
    (--) First-Event                            ->
          + Show-Config-Ftp-Users-First
          + Decode-Http-Request-Reponse
    (--) Ftp-Event                              -> Config-Ftp
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Ftp
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Logging-Event                          -> Config-Logging
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Logging
          + Show-Config-Logging
          + Decode-Http-Request-Reponse
    (--) Mimes-Event                            ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Mimes
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) New-Event                              -> Config-Ftp-User
          + Open-Config-Ftp-User
          + Show-Config-Ftp-User-New
          + Decode-Http-Request-Reponse
    (--) Next-Event                             ->
          + Show-Config-Ftp-Users-Next
          + Decode-Http-Request-Reponse
    (--) Refresh-Event                          ->
          + Show-Config-Ftp-Users-Same
          + Decode-Http-Request-Reponse
    (--) Save-Event                             -> Config-Ftp
          + Save-Config-Resource-File
          + Close-Current-Form
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Security-Event                         -> Config-Security
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Security
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Select-User-Event                      -> Config-Ftp-User
          + Open-Config-Ftp-User
          + Show-Config-Ftp-User
          + Decode-Http-Request-Reponse
    (--) Server-Event                           -> Config-Server
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Cancel-Config-Resource-File
          + Open-Config-Ftp-Users
          + Show-Config-Ftp-Users-First
          + Decode-Http-Request-Reponse
    (--) Vhosts-Event                           ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Vhosts
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse

Config-Ftp-User:
    (--) Back-Event                             -> Config-Ftp-Users
          + Close-Current-Form
          + Show-Config-Ftp-Users-First
          + Decode-Http-Request-Reponse
    (--) Default-Event                          ->
          + Show-Config-Ftp-User-Defaults
          + Decode-Http-Request-Reponse
    (--) Define-Event                           ->
          + Set-Permissions-As-Chosen
          + Reshow-Current-Form
          + Decode-Http-Request-Reponse
    (--) Delete-Event                           ->
          + Delete-Config-Ftp-User
          + Show-Config-Ftp-User-First
          + Decode-Http-Request-Reponse
    (--) First-Event                            ->
          + Update-Config-Ftp-User
          + Show-Config-Ftp-User-First
          + Decode-Http-Request-Reponse
    (--) New-Event                              ->
          + Show-Config-Ftp-User-New
          + Decode-Http-Request-Reponse
    (--) Next-Event                             ->
          + Update-Config-Ftp-User
          + Show-Config-Ftp-User-Next
          + Decode-Http-Request-Reponse
    (--) Save-Event                             -> Config-Ftp-Users
          + Update-Config-Ftp-User
          + Close-Current-Form
          + Show-Config-Ftp-Users-First
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Ftp-User
          + Decode-Http-Request-Reponse

Config-Ftp-Dirs:
    (--) Back-Event                             -> Config-Ftp
          + Cancel-Config-Ftp-Dir-File
          + Close-Current-Form
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Define-Event                           -> Config-Ftp-User-List
          + Check-New-Ftp-Dir-Name
          + Open-Config-Ftp-User-List
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Enter-Event                            ->
          + Check-Ftp-Dir-Livelink
    (--) First-Event                            ->
          + Show-Config-Ftp-Dirs-First
          + Decode-Http-Request-Reponse
    (--) Next-Event                             ->
          + Show-Config-Ftp-Dirs-Next
          + Decode-Http-Request-Reponse
    (--) Save-Event                             -> Config-Ftp
          + Save-Config-Ftp-Dir-File
          + Close-Current-Form
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Select-Resource-Event                  -> Config-Ftp-User-List
          + Open-Config-Ftp-User-List
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse

Config-Ftp-User-List:
    (--) Aliases-Event                          ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Aliases
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Back-Event                             -> Config-Ftp-Dirs
          + Close-Current-Form
          + Show-Config-Ftp-Dirs-Same
          + Decode-Http-Request-Reponse
    (--) Cgi-Event                              -> Config-Cgi
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Cgi
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Clear-Event                            ->
          + Clear-Config-Value-List
          + Reshow-Current-Form
          + Decode-Http-Request-Reponse
    (--) First-Event                            ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Ftp-Event                              -> Config-Ftp
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Ftp
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Logging-Event                          -> Config-Logging
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Logging
          + Show-Config-Logging
          + Decode-Http-Request-Reponse
    (--) Mimes-Event                            ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Mimes
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Next-Event                             ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Show-Config-Value-List-Next
          + Decode-Http-Request-Reponse
    (--) Save-Event                             -> Config-Ftp-Dirs
          + Validate-Config-Value-List
          + Update-Config-Ftp-User-List
          + Close-Current-Form
          + Show-Config-Ftp-Dirs-Same
          + Decode-Http-Request-Reponse
    (--) Security-Event                         -> Config-Security
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Security
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Server-Event                           -> Config-Server
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Vhosts-Event                           ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Vhosts
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse

Config-Ftp-Sub-List:
    (--) Aliases-Event                          ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Aliases
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Back-Event                             -> Config-Ftp
          + Close-Current-Form
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Cgi-Event                              -> Config-Cgi
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Cgi
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Clear-Event                            ->
          + Clear-Config-Value-List
          + Reshow-Current-Form
          + Decode-Http-Request-Reponse
    (--) First-Event                            ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Ftp-Event                              -> Config-Ftp
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Ftp
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Logging-Event                          -> Config-Logging
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Logging
          + Show-Config-Logging
          + Decode-Http-Request-Reponse
    (--) Mimes-Event                            ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Mimes
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Next-Event                             ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Show-Config-Value-List-Next
          + Decode-Http-Request-Reponse
    (--) Save-Event                             -> Config-Ftp
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Security-Event                         -> Config-Security
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Security
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Server-Event                           -> Config-Server
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Vhosts-Event                           ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Vhosts
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse

Config-Security:
    (--) Aliases-Event                          -> Config-Value-List
          + Update-Config-Security
          + Close-Current-Form
          + Open-Config-Aliases
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Back-Event                             ->
          + Cancel-Current-Config-File
          + Close-Current-Form
          + Dialog-Return
    (--) Cgi-Event                              -> Config-Cgi
          + Update-Config-Security
          + Close-Current-Form
          + Open-Config-Cgi
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Default-Event                          ->
          + Show-Config-Security-Defaults
          + Decode-Http-Request-Reponse
    (--) Define-Event                           -> Config-Resources
          + Update-Config-Security
          + Open-Config-Resources
          + Show-Config-Resources-First
          + Decode-Http-Request-Reponse
    (--) Ftp-Event                              -> Config-Ftp
          + Update-Config-Security
          + Close-Current-Form
          + Open-Config-Ftp
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Logging-Event                          -> Config-Logging
          + Update-Config-Security
          + Close-Current-Form
          + Open-Config-Logging
          + Show-Config-Logging
          + Decode-Http-Request-Reponse
    (--) Mimes-Event                            -> Config-Value-List
          + Update-Config-Security
          + Close-Current-Form
          + Open-Config-Mimes
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Save-Event                             ->
          + Update-Config-Security
          + Save-Current-Config-File
          + Close-Current-Form
          + Dialog-Return
    (--) Server-Event                           -> Config-Server
          + Update-Config-Security
          + Close-Current-Form
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Vhosts-Event                           -> Config-Value-List
          + Update-Config-Security
          + Close-Current-Form
          + Open-Config-Vhosts
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse

Config-Resources:
    (--) Back-Event                             -> Config-Security
          + Cancel-Config-Resource-File
          + Close-Current-Form
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Define-Event                           -> Config-User-List
          + Update-Config-Resources
          + Check-New-Resource-Name
          + Open-Config-User-List
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Enter-Event                            ->
          + Check-Resources-Livelink
    (--) First-Event                            ->
          + Update-Config-Resources
          + Show-Config-Resources-First
          + Decode-Http-Request-Reponse
    (--) Next-Event                             ->
          + Update-Config-Resources
          + Show-Config-Resources-Next
          + Decode-Http-Request-Reponse
    (--) Save-Event                             -> Config-Security
          + Update-Config-Resources
          + Save-Config-Resource-File
          + Close-Current-Form
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Select-Resource-Event                  -> Config-User-List
          + Open-Config-User-List
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Resources-First
          + Decode-Http-Request-Reponse

Config-User-List:
    (--) Aliases-Event                          ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Aliases
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Back-Event                             -> Config-Resources
          + Close-Current-Form
          + Show-Config-Resources-Same
          + Decode-Http-Request-Reponse
    (--) Cgi-Event                              -> Config-Cgi
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Cgi
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Clear-Event                            ->
          + Clear-Config-Value-List
          + Reshow-Current-Form
          + Decode-Http-Request-Reponse
    (--) First-Event                            ->
          + Update-Config-Value-List
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Ftp-Event                              -> Config-Ftp
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Ftp
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Logging-Event                          -> Config-Logging
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Logging
          + Show-Config-Logging
          + Decode-Http-Request-Reponse
    (--) Mimes-Event                            ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Mimes
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Next-Event                             ->
          + Update-Config-Value-List
          + Show-Config-Value-List-Next
          + Decode-Http-Request-Reponse
    (--) Save-Event                             -> Config-Resources
          + Update-Config-User-List
          + Close-Current-Form
          + Show-Config-Resources-Same
          + Decode-Http-Request-Reponse
    (--) Security-Event                         -> Config-Security
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Security
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Server-Event                           -> Config-Server
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Vhosts-Event                           ->
          + Validate-Config-Value-List
          + Update-Config-Value-List
          + Close-Current-Form
          + Open-Config-Vhosts
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse

Config-Logging:
    (--) Aliases-Event                          -> Config-Value-List
          + Update-Config-Logging
          + Close-Current-Form
          + Open-Config-Aliases
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Back-Event                             ->
          + Cancel-Current-Config-File
          + Close-Current-Form
          + Dialog-Return
    (--) Cgi-Event                              -> Config-Cgi
          + Update-Config-Logging
          + Close-Current-Form
          + Open-Config-Cgi
          + Show-Config-Cgi
          + Decode-Http-Request-Reponse
    (--) Default-Event                          ->
          + Show-Config-Logging-Defaults
          + Decode-Http-Request-Reponse
    (--) Ftp-Event                              -> Config-Ftp
          + Update-Config-Logging
          + Close-Current-Form
          + Open-Config-Ftp
          + Show-Config-Ftp
          + Decode-Http-Request-Reponse
    (--) Mimes-Event                            -> Config-Value-List
          + Update-Config-Logging
          + Close-Current-Form
          + Open-Config-Mimes
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse
    (--) Save-Event                             ->
          + Update-Config-Logging
          + Save-Current-Config-File
          + Close-Current-Form
          + Dialog-Return
    (--) Security-Event                         -> Config-Security
          + Update-Config-Logging
          + Close-Current-Form
          + Open-Config-Security
          + Show-Config-Security
          + Decode-Http-Request-Reponse
    (--) Server-Event                           -> Config-Server
          + Update-Config-Logging
          + Close-Current-Form
          + Open-Config-Server
          + Show-Config-Server
          + Decode-Http-Request-Reponse
    (--) Undo-Event                             ->
          + Show-Config-Logging
          + Decode-Http-Request-Reponse
    (--) Vhosts-Event                           -> Config-Value-List
          + Update-Config-Logging
          + Close-Current-Form
          + Open-Config-Vhosts
          + Show-Config-Value-List-First
          + Decode-Http-Request-Reponse

Console-Panel:
    (--) Back-Event                             -> Main-Menu
          + Close-All-Forms
          + Open-Main-Admin-Menu
          + Show-Main-Admin-Menu
          + Decode-Http-Request-Reponse
    (--) Clear-Event                            ->
          + Clear-Console-Panel-Statistics
          + Show-Console-Panel
          + Decode-Http-Request-Reponse
    (--) Define-Event                           -> Console-Config
          + Use-Defaults-Config-Name
          + Load-Current-Config-File
          + Open-Console-Config
          + Show-Console-Config
          + Decode-Http-Request-Reponse
          + Dialog-Call
    (--) Details-Event                          -> Connection-List
          + Open-Connection-List
          + Show-Connection-List
          + Decode-Http-Request-Reponse
    (--) Messages-Event                         -> Console-Messages
          + Open-Console-Messages
          + Show-Console-Messages
          + Decode-Http-Request-Reponse
    (--) Refresh-Event, Reshow-Form-Event, Return-Event->
          + Show-Console-Panel
          + Decode-Http-Request-Reponse

Console-Messages:
    (--) Back-Event                             -> Console-Panel
          + Close-Current-Form
          + Show-Console-Panel
          + Decode-Http-Request-Reponse
    (--) Clear-Event                            ->
          + Clear-Console-Messages
          + Show-Console-Messages
          + Decode-Http-Request-Reponse
    (--) Define-Event                           -> Console-Config
          + Use-Defaults-Config-Name
          + Load-Current-Config-File
          + Open-Console-Config
          + Show-Console-Config
          + Decode-Http-Request-Reponse
          + Dialog-Call
    (--) Invert-Event                           ->
          + Invert-Console-Data
          + Show-Console-Messages
          + Decode-Http-Request-Reponse
    (--) Refresh-Event, Reshow-Form-Event, Return-Event->
          + Show-Console-Messages
          + Decode-Http-Request-Reponse

Console-Config:
    (--) Back-Event                             ->
          + Cancel-Current-Config-File
          + Close-Current-Form
          + Dialog-Return
    (--) Default-Event                          ->
          + Show-Console-Config-Defaults
          + Decode-Http-Request-Reponse
    (--) Save-Event                             ->
          + Update-Console-Config
          + Save-Current-Config-File
          + Reload-Server-Base-Config
          + Close-Current-Form
          + Dialog-Return
    (--) Undo-Event                             ->
          + Show-Console-Config
          + Decode-Http-Request-Reponse

Connection-List:
    (--) Back-Event                             -> Console-Panel
          + Close-Current-Form
          + Show-Console-Panel
          + Decode-Http-Request-Reponse
    (--) Refresh-Event, Reshow-Form-Event       ->
          + Show-Connection-List
          + Decode-Http-Request-Reponse

Vhost-Wizard:
    (--) Back-Event                             ->
          + Close-Current-Form
          + Dialog-Return
    (--) Define-Event                           ->
          + Validate-Vhost-Definition
          + Create-Vhost-Definition
          + Close-Current-Form
          + Dialog-Return

Defaults:
    (--) Console-Event                          -> Console-Panel
          + Close-All-Forms
          + Open-Console-Panel
          + Show-Console-Panel
          + Decode-Http-Request-Reponse
    (--) Data-Error-Event, Exception-Event, Help-Event, Reshow-Form-Event->
          + Reshow-Current-Form
          + Decode-Http-Request-Reponse
    (--) Enter-Event                            ->
          + Check-Simple-Livelink
    (--) Exit-Event                             -> Start-Session
          + Close-All-Forms
          + Redirect-To-Home-Page
    (--) Halt-Event                             ->
          + Shutdown-Http-Server-Agent
          + Decode-Http-Request-Reponse
    (--) New-Session-Event                      -> Select-Initial
          + Close-All-Forms
          + Determine-Initial-Screen
    (--) Resource-Event                         ->
          + Send-Resource-File-If-Known
          + Decode-Http-Request-Reponse
    (--) Restart-Event                          ->
          + Restart-Http-Server-Agent
          + Decode-Http-Request-Reponse
    (--) Shutdown-Event                         ->
          + Close-All-Forms
          + Terminate-The-Thread
    (--) Timeout-Event                          ->
)";

// Translates the messages the thread receives into events. Requests come as Ok-Event, which is the
// value Decode-Http-Request-Reponse takes as the sign that there is something to decode. A message
// mapped to another event would be raised by that module as it stands, so the dialog needs an
// entry for it, as Defaults has for Shutdown-Event.
constexpr MethodDefinition kMethods[] = {
    {"SHUTDOWN", SHUTDOWN_EVENT, SHUTDOWN_PRIORITY},
    {"WSX_REQUEST", OK_EVENT, 0},
};

// Builds the state first and creates the thread last, because the thread's modules use the
// symbols, the page buffer and the console lines without creating them. It returns 0 on success
// and -1 on failure, after giving back what it had already obtained.
int start_admin_agent(Agent*) {
    // Registered before anything is allocated, so a failure to register leaves nothing to clean
    // up.
    if (register_term_function(free_session) != 0) return -1;
    admin = AdminState{};
    // 0 is a valid page index, so "no page" needs a negative value. The fresh state would
    // otherwise name page 0 as current.
    admin.current = -1;
    admin.start_date = get_today();
    admin.start_time = get_time_now();
    admin.symbols = create_symbol_table(__FILE__, __LINE__);
    admin.page = static_cast<char*>(mem_alloc(ADMIN_PAGE_BUFFER));
    admin.console_lines = create_line_buffer(ADMIN_CONSOLE_BUFFER);
    // The name that the "config" symbol shows on the pages until another configuration is chosen.
    strcpy(admin.config_name, "defaults");
    // The three allocations are checked together, since free_session copes with any mixture of
    // those that worked and those that did not.
    if (!admin.symbols || !admin.page || !admin.console_lines) {
        free_session();
        return -1;
    }
    // Installed after the buffer is known to exist, so that the lines have somewhere to go from
    // the first one on. console_echo() passes the present setting back, which leaves the echo to
    // the console as it was.
    console_set_listener(copy_console_line, console_echo());
    if (!create_thread(kAgentName, "main")) {
        // By now the listener is in place as well, and free_session removes it along with the
        // buffers.
        free_session();
        return -1;
    }
    return 0;
}

// Handed to the framework through the declaration as the start-up functions of the log and
// operator agents that this agent uses.
constexpr AgentStartup kUses[] = {arklog_init, arkoper_init};

// Joins the dialog, its modules and events, the message table and the start function into what
// start_agent needs. The limit of one thread matters: session, keys and held request are in the
// global admin, and the replies look for the one thread named "main". The context size is 0
// because nothing is kept per thread.
const AgentDeclaration kDeclaration{
    .name = kAgentName,
    .priority = DEFAULT_PRIORITY,
    .max_threads = 1,
    .context_size = 0,
    .initialise = initialise_the_thread,
    .dialog = {kDialog, kModules, kEvents},
    .methods = kMethods,
    .uses = kUses,
    .start = start_admin_agent,
};

}  // namespace

// ---- Shared with the page modules -----------------------------------------------------------

void choose_session_number() {
    // random_below gives 0 to 65534, so adding 1 gives 1 to 65535. That leaves out 0 and still
    // fits the 16 bits of the session number.
    admin.session = static_cast<uint16_t>(1 + random_below(65535));  // 0: no session yet
}

// Gives null when no page is current, which is the normal state after Close-Current-Form. Callers
// have to test for it before they touch a field.
FormInstance* current_form() {
    return admin.current >= 0 ? admin.forms[admin.current] : nullptr;
}

// Looks the key up in the configuration table main_config. Callers read the first character of the
// result without a test for null, so a setting that is not there has to come back as an empty text
// and not as null.
const char* main_setting(const char* key) {
    return config_value(main_config, key);
}

// Sends the current form as the answer to the held request and waits for the next one. Each page
// sent gets a new key, and the key it replaces becomes the previous one. This is what lets
// Decode-Http-Request-Reponse tell a first submission from a repeated one: after page A and then
// page B, a request with B is applied and one with A only shows the page again.
void send_current_page(const char* reply_name) {
    FormInstance* form = current_form();
    Thread* self = find_thread(kAgentName, "main");
    // Without a form, a request or the thread there is nothing to send. It still suspends, because
    // the list goes on with Decode-Http-Request-Reponse, which needs a new request and not the one
    // just dropped.
    if (!form || !admin.request || !self) {
        release_request();
        suspend_until_event();
        return;
    }
    // Must come before the new key is written, or the old one would be lost and a reload of the
    // last page would start a new session.
    memcpy(admin.previous_key, admin.current_key, sizeof admin.previous_key);
    // The session's half stays the same from page to page and the random half is drawn anew for
    // each of them. Session 1 with the random number 43 gives the key 0001002B.
    std::string key = admin_key_text(admin.session, random_below(65535));
    snprintf(admin.current_key, sizeof admin.current_key, "%s", key.c_str());
    // After the key and before the rendering, so that the links and the form on the page carry the
    // key just made.
    set_page_symbols();
    // Set before each rendering, so a change of the setting takes effect with the next page, also
    // on a form that has been open for some time.
    form->javascript = main_setting("console:javascript")[0] == '1';
    // Without the closing zero byte of the constant. Otherwise the reply, which is passed on as a
    // C string, would end after its headers.
    size_t header = sizeof kPageHeader - 1;
    memcpy(admin.page, kPageHeader, header);
    // The form is written directly behind the headers, and the size passed is what is left of the
    // buffer after them. The buffer is used again for each page, so its content holds only until
    // the next one is sent.
    form_render(form, admin.page + header, ADMIN_PAGE_BUFFER - header, admin.symbols);
    QueueId own = self->queue->qid;
    // The name picks the kind of message. Restart and halt carry the page inside their own message
    // type, and other names, WSX_OK among them, give the ordinary reply.
    if (strcmp(reply_name, "WSX_RESTART") == 0)
        send_wsx_restart(admin.reply_to, own, nullptr, nullptr, nullptr, 0, admin.page);
    else if (strcmp(reply_name, "WSX_KILL") == 0)
        send_wsx_kill(admin.reply_to, own, nullptr, nullptr, nullptr, 0, admin.page);
    else
        send_wsx_ok(admin.reply_to, own, nullptr, nullptr, nullptr, 0, admin.page);
    // Released after the send, which still needs reply_to. From here on the request counts as
    // answered, and a second reply finds none to answer.
    release_request();
    // The thread stops between this module and the next one of its list. The next request then
    // resumes it in Decode-Http-Request-Reponse with this page still current.
    suspend_until_event();
}

// Makes a page the current one and opens its form on first use. A form that is still open is taken
// as it is, with the values it holds, so going back to a page whose form was not closed does not
// lose its fields.
bool use_page(int page) {
    // The position in this list is the page's number, and it does not follow the numbers in the
    // form names: tvadm21_form is at index 1 and tvadm02_form at index 5. The order has to match
    // the page constants, and a new page must be put at the place of its number.
    static const FormDefinition* const kForms[ADMIN_PAGE_COUNT] = {
        &tvadm01_form, &tvadm21_form, &tvadm22_form, &tvadm23_form, &tvadm24_form, &tvadm02_form,
        &tvadm03_form, &tvadm04_form, &tvadm05_form, &tvadm06_form, &tvadm07_form, &tvadm08_form,
        &tvadm09_form, &tvadm10_form, &tvadm11_form, &tvadm12_form, &tvadm13_form, &tvadm14_form,
        &tvadm15_form, &tvadm16_form, &tvadm17_form, &tvadm18_form, &tvadm19_form, &tvadm20_form,
        &tvadm25_form, &tvadm26_form, &tvadm27_form};
    // The number is an index both into this list and into admin.forms, so it is checked before
    // either is used.
    kel_assert(page >= 0 && page < ADMIN_PAGE_COUNT);
    if (!admin.forms[page]) {
        admin.forms[page] = form_open(kForms[page]);
        // On a failure the current page stays what it was, since admin.current is set further
        // down. Callers have to look at the result before they fill in fields.
        if (!admin.forms[page]) return false;
        // The formats belong to the form and are set once when it is opened. A form that was
        // closed and opened again gets them anew.
        admin.forms[page]->date_order = 1;
        admin.forms[page]->date_delimiter = '-';
        admin.forms[page]->decimal_point = '.';
    }
    // Set last, so that current does not point at a slot without a form.
    admin.current = page;
    return true;
}

// ---- Public ---------------------------------------------------------------------------------

std::string admin_key_text(uint16_t session, uint16_t random) {
    // Four digits for each half and the closing zero byte make nine. A 16-bit number needs no more
    // than four hexadecimal digits, so the text is not cut and a key has a fixed length of eight.
    // Session 10 and random 255 give "000A00FF".
    char text[9];
    snprintf(text, sizeof text, "%04X%04X", session, random);
    return text;
}

bool admin_query_has_key(std::string_view query, std::string_view key) {
    // An empty key would be the beginning of any query, so it is refused here. Without this, a
    // request could match before a page had been sent.
    if (key.empty() || !query.starts_with(key)) return false;
    // The key must be the whole first part of the query. For the key 000A00FF the queries
    // "000A00FF" and "000A00FF&b=2" match, while "000A00FF1" does not, although it begins with the
    // key.
    return query.size() == key.size() || query[key.size()] == '&';
}

// Finds an image by the name in the URL and gives null for an unknown one. The pointer leads into
// the constant image table, so the caller has nothing to free.
const AdminImage* admin_find_image(std::string_view name, bool large) {
    std::string wanted(name);
    // A leading dollar sign marks a name that stands for two sizes. "$back.gif" becomes
    // "lback.gif" for the large variant and "back.gif" for the small one. A name without the sign
    // is looked up as it is, whatever the size asked for.
    if (!wanted.empty() && wanted[0] == '$')
        wanted = large ? "l" + wanted.substr(1) : wanted.substr(1);
    // A plain search from the start is enough for this short table, and it does not depend on the
    // order of the names.
    for (const AdminImage& image : admin_images())
        if (wanted == image.name) return &image;
    return nullptr;
}

// Writes a size given in kilobytes with a unit that keeps the number short. A unit is kept up to
// 10000, and above that the value is divided by 1024, with the fraction dropped. So 10000 gives
// "10000 Kb", 10001 gives "9 Mb" and 20000000 gives "19 Gb" by way of 19531 Mb.
std::string admin_data_size(long kilobytes) {
    const char* unit = "Kb";
    if (kilobytes > 10000) {
        kilobytes /= 1024;
        unit = "Mb";
        // The second step is tested on the value already in megabytes. There is no unit after this
        // one, so larger numbers simply grow in gigabytes.
        if (kilobytes > 10000) {
            kilobytes /= 1024;
            unit = "Gb";
        }
    }
    return std::to_string(kilobytes) + " " + unit;
}

// Hands out the dialog text with its module and event tables, so that code outside this source can
// look at them without starting the agent.
DialogDefinition tvadmin_dialog() {
    return kDeclaration.dialog;
}

// Passes the declaration to the framework, which gets start_admin_agent as its start function. The
// result is that of start_agent.
int tvadmin_init() {
    return start_agent(kDeclaration);
}
