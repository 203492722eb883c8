// arkhttp_cgi - the client thread's modules for programs: starting a CGI
// program or a filter with its files and environment, waiting for its end,
// ending it, and reading back the header lines at the top of its output.
//
// A program runs beside the server with its standard input, output and
// error redirected to files; it is never started through a shell, so no
// request text can become a command.  The thread waits for the program's
// end in two ways at once: the child's pidfd sits in the socket agent's wait
// set (its SOCK_INPUT_OK arrives the moment the program ends) and a timer
// alarm every `cgi:monitor` milliseconds checks the deadline.  Only the
// watch's reply ends the wait while the watch is out, so no reply of it can
// arrive after the wait; an alarm carries the tag of its wait, and alarms of
// an earlier wait are left alone.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agents/arkmsg.h"
#include "agents/arksock.h"
#include "config/tvconfig.h"
#include "http/arkhttp.h"
#include "http/arkhttp_modules.h"
#include "http/arkhttpl_cgi.h"
#include "kel/keldate.h"
#include "kel/kelfile.h"
#include "kel/kelproc.h"
#include "kel/kelstr.h"

namespace {

ArkhttpState& state = arkhttp_state;

constexpr int kDefaultTimeoutSeconds = 3600;  // when cgi:timeout is 0
// Local redirects one request may follow: programs that send each other
// (or themselves) round in a circle are stopped.
constexpr int kLocalRedirectsMax = 10;

uint32_t alarm_counter = 0;  // tags the alarms of each wait

QueueId own_queue(const Thread* thread) {
    return thread->queue->qid;
}

bool flag(const HttpRequest* request, const char* key) {
    return config_value(request->config, key)[0] == '1';
}

// The name made absolute against the server's working directory: the
// program runs in a directory of its own.
std::string absolute_name(const std::string& name) {
    if (name.empty() || name[0] == '/') return name;
    char here[PATH_MAX];
    if (!getcwd(here, sizeof here)) return name;
    return std::string(here) + "/" + name;
}

std::string backslashed(std::string text) {
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

bool write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

bool spool_inline_body(HttpRequest* request, const char* extension, bool line_end) {
    std::string name;
    int fd = create_temporary_file(request, extension, &name);
    if (fd < 0) return false;
    const Descriptor* body = request->post_data;
    bool ok = true;
    if (body && body->size > 0) {
        ok = write_all(fd, body->data, body->size);
        if (ok && line_end) ok = write_all(fd, "\n", 1);
    }
    close(fd);
    request->cgi_input_file = mem_strdup(name.c_str());
    return ok && request->cgi_input_file;
}

namespace {

// Creates the program's output file afresh (an old file of the name is
// removed first), private to the server.
bool create_output_file(const std::string& name) {
    unlink(name.c_str());
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The request's deadline: now plus `cgi:timeout` seconds.
void process_deadline(HttpRequest* request) {
    int seconds = atoi(config_value(request->config, "cgi:timeout"));
    if (seconds <= 0) seconds = kDefaultTimeoutSeconds;
    request->deadline_date = get_today();
    request->deadline_time = get_time_now();
    add_date_time(&request->deadline_date, &request->deadline_time, 0, seconds * 100);
}

// Everything a program is started with.
struct ProgramStart {
    std::string command;             // the program word (spaces escaped)
    std::vector<std::string> words;  // argv: the program, then its arguments
    std::string directory;           // working directory, or empty for the server's
    const char* input;               // standard input file, or none
    std::string output;              // the output file
    bool redirect;                   // standard output and error go to files
};

// Starts the program with the request's environment and the extra
// variables; false (cgi_reason set) when it cannot be.
bool start_program(HttpThreadContext* context, const ProgramStart& start,
                   const CgiVariables& extra) {
    HttpRequest* request = &context->request;
    char** environment =
        cgi_environment(request, context->peer_address, context->local_address, extra);
    if (!environment) {
        request->cgi_reason = CGI_REASON_RESOURCES;
        return false;
    }
    std::vector<char*> arguments;
    for (const std::string& word : start.words)
        arguments.push_back(const_cast<char*>(word.c_str()));
    arguments.push_back(nullptr);
    const char* errlog = config_value(request->config, "cgi:errlog");
    const char* error_file = *errlog ? errlog : nullptr;
    // Without redirection the program writes the file named by CGI_STDOUT
    // itself; the server's own console is not handed to it.
    ChildProcess* child = process_create(
        start.command.c_str(), arguments.data(),
        start.directory.empty() ? nullptr : start.directory.c_str(),
        start.redirect ? start.input : "/dev/null",
        start.redirect ? start.output.c_str() : "/dev/null", error_file, environment, false);
    free_strings(environment);
    if (!child) {
        trace_print("Cannot start %s: %s", start.words[0].c_str(), strerror(errno));
        request->cgi_reason = CGI_REASON_NOT_FOUND;
        return false;
    }
    request->process = child;
    replace_string(&request->file_name, start.output.c_str());
    request->temporary_file = true;
    request->cgi_reason = CGI_REASON_NONE;
    context->child_waiting = false;
    context->child_watched = false;
    process_deadline(request);
    return true;
}

// The working directory of a program: `cgi:workdir`, or `fallback` for "-".
std::string working_directory(const HttpRequest* request, const char* fallback) {
    const char* configured = config_value(request->config, "cgi:workdir");
    if (strcmp(configured, "-") != 0) return configured;
    return fallback ? fallback : "";
}

// Variables that name the program's files, by their written names.
CgiVariables file_variables(const HttpRequest* request, const std::string& script,
                            const std::string& input, const std::string& output) {
    bool msdos = flag(request, "cgi:msdos-style");
    auto shown = [msdos](const std::string& name) {
        std::string path = absolute_name(name);
        return msdos ? backslashed(path) : path;
    };
    return {{"Script-Filename", absolute_name(script)},
            {"Cgi-Stdin", shown(input)},
            {"Cgi-Stdout", shown(output)},
            {"Cgi-Stderr", config_value(request->config, "cgi:errlog")}};
}

bool cgi_run(HttpThreadContext* context) {
    HttpRequest* request = &context->request;
    request->cgi_reason = CGI_REASON_NONE;
    if (!request->cgi_input_file && !spool_inline_body(request, "cgi", true)) {
        request->cgi_reason = CGI_REASON_STDIN;
        return false;
    }
    ProgramStart start;
    start.output = cgi_output_name(request->cgi_input_file);
    if (!create_output_file(start.output)) {
        request->cgi_reason = CGI_REASON_RESOURCES;
        return false;
    }
    std::string program = request->file_name ? request->file_name : "";
    start.command = program;
    process_escape(start.command.data());
    start.words.push_back(program);
    for (std::string& word : cgi_query_arguments(request->query))
        start.words.push_back(std::move(word));
    start.directory = working_directory(request, request->script_path);
    start.input = request->cgi_input_file;
    start.redirect = flag(request, "cgi:stdio");
    if (start_program(context, start,
                      file_variables(request, program, request->cgi_input_file, start.output)))
        return true;
    delete_file(start.output.c_str());
    return false;
}

bool filter_run(HttpThreadContext* context) {
    HttpRequest* request = &context->request;
    std::string file = request->file_name ? request->file_name : "";
    const char* input = nullptr;
    if (request->method == HTTP_GET || request->method == HTTP_HEAD) {
        input = request->file_name;
    } else if (request->method == HTTP_POST) {
        if (!request->cgi_input_file && !spool_inline_body(request, "flt", false)) {
            request->cgi_reason = CGI_REASON_STDIN;
            return false;
        }
        input = request->cgi_input_file;
    } else {
        trace_print("CGI internal error: invalid method %d", request->method);
        request->cgi_reason = CGI_REASON_INTERNAL;
        return false;
    }
    ProgramStart start;
    int fd = create_temporary_file(request, "flt", &start.output);
    if (fd < 0) {
        request->cgi_reason = CGI_REASON_RESOURCES;
        return false;
    }
    close(fd);
    // The filter setting is a program and its own arguments; the file to
    // filter is one more argument, whatever characters its name holds.
    std::string filter = request->script_name ? request->script_name : "";
    if (flag(request, "cgi:msdos-style")) filter = backslashed(filter);
    char** words = split_words(filter.c_str());
    for (char** word = words; word && *word; word++)
        start.words.emplace_back(*word);
    free_words(words);
    if (start.words.empty()) {
        delete_file(start.output.c_str());
        request->cgi_reason = CGI_REASON_NOT_FOUND;
        return false;
    }
    start.command = start.words[0];
    start.words.push_back(file);
    replace_string(&request->script_name, request->url ? request->url : "");
    start.directory = working_directory(request, nullptr);
    start.input = input;
    start.redirect = true;
    CgiVariables extra = file_variables(request, file, input ? input : "", start.output);
    if (start_program(context, start, extra)) return true;
    delete_file(start.output.c_str());
    return false;
}

// Asks the socket agent to tell the thread when the child ends.
void watch_child(Thread* thread, const ChildProcess* child) {
    HttpThreadContext* context = http_context(thread);
    if (child->watch_handle < 0) return;
    send_input(state.socket_queue, own_queue(thread), nullptr, nullptr, nullptr, 0, 0,
               static_cast<uint32_t>(child->watch_handle), 0);
    context->child_watched = true;
}

void request_alarm(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    long milliseconds = atol(config_value(context->request.config, "cgi:monitor"));
    uint32_t centis = milliseconds >= 10 ? static_cast<uint32_t>(milliseconds / 10) : 1;
    uint32_t tag = context->child_alarm;
    send_alarm(state.timer_queue, own_queue(thread), nullptr, nullptr, nullptr, 0, 0, centis,
               sizeof tag, &tag);
}

// The tag of the alarm that woke the thread, or 0 when it carries none.
uint32_t alarm_tag(const Event* event) {
    TimeReplyMessage* message = nullptr;
    uint32_t tag = 0;
    if (decode_time_reply(event->body, event->body_size, &message) == 0 && message &&
        message->tag_size == sizeof tag)
        memcpy(&tag, message->tag_data, sizeof tag);
    release_time_reply(&message);
    return tag;
}

}  // namespace

void release_child_process(HttpThreadContext* context) {
    HttpRequest* request = &context->request;
    if (request->process) {
        int watch = request->process->watch_handle;
        if (watch >= 0) {
            // The socket layer may still hold the descriptor in its wait
            // set; it must forget it before the number can be reused.
            if (context->child_watched) arksock_flush(watch);
            sock_watch(watch, 0);
        }
        process_kill(request->process);
        request->process = nullptr;
    }
    context->child_watched = false;
    context->child_waiting = false;
}

// A program that cannot be started is answered 500 with the reason.
void create_cgi_process(Thread* thread) {
    if (!cgi_run(http_context(thread))) raise_exception_event(internal_error_event);
}

void create_filter_process(Thread* thread) {
    if (!filter_run(http_context(thread))) raise_exception_event(internal_error_event);
}

void wait_process_end(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    HttpRequest* request = &context->request;
    ChildProcess* child = request->process;
    if (!child) {
        trace_print("CGI internal error: process not created");
        request->cgi_reason = CGI_REASON_INTERNAL;
        raise_exception_event(internal_error_event);
        return;
    }
    const char* woken_by = thread->event ? thread->event->name : "";
    bool alarm = false;
    if (!context->child_waiting) {
        // The first check, right after the start.
        context->child_waiting = true;
        context->child_alarm = ++alarm_counter;
        watch_child(thread, child);
        alarm = true;
    } else if (strcmp(woken_by, "SOCK_INPUT_OK") == 0) {
        context->child_watched = false;
    } else if (strcmp(woken_by, "TIME_ALARM") == 0) {
        if (alarm_tag(thread->event) != context->child_alarm) return;  // an earlier wait's
        alarm = true;
    } else {
        return;
    }
    int child_state = process_poll(child);
    if (child_state == PROCESS_UNKNOWN) {
        trace_print("CGI internal error: unknown process state");
        request->cgi_reason = CGI_REASON_INTERNAL;
        raise_exception_event(internal_error_event);
        return;
    }
    // While the watch is out its reply is awaited even when the child has
    // ended: it is sure to come, and must not come after the wait.
    if (child_state == PROCESS_ENDED && !context->child_watched) {
        next_event = finished_event;
        return;
    }
    if (is_past_moment(request->deadline_date, request->deadline_time)) {
        trace_print("CGI program %s ran beyond its time", request->script_name);
        raise_exception_event(overloaded_event);
        return;
    }
    if (alarm) request_alarm(thread);
}

void close_child_process(Thread* thread) {
    release_child_process(http_context(thread));
}

void reparse_process_output(Thread* thread) {
    HttpThreadContext* context = http_context(thread);
    HttpRequest* request = &context->request;
    if (!request->file_name || !request->temporary_file) {
        // A local Location in an inline reply: the client is sent there.
        request->status = HTTP_FOUND;
        request->size = 0;
        request->no_header = false;
        return;
    }
    context->reply_fields = true;
    bool local = reparse_output_file(request, CONN_SMALL_FILE, &context->output_kept);
    // Output that is a whole response carries no length the server knows:
    // the connection ends with it.
    if (request->no_header) request->keep_alive = false;
    // The header waits to leave with a small output in one write.
    context->hold_header =
        !local && !request->no_header && !context->is_ssl && request->method != HTTP_HEAD;
    if (!local) return;
    if (context->redirect_request != context->requests_served) {
        context->redirect_request = context->requests_served;
        context->local_redirects = 0;
    }
    if (++context->local_redirects > kLocalRedirectsMax) {
        trace_print("CGI local redirects beyond %d for %s", kLocalRedirectsMax, request->url);
        request->cgi_reason = CGI_REASON_INTERNAL;
        mem_strfree(&request->cgi_status);
        raise_exception_event(internal_error_event);
        return;
    }
    // A program's local redirect is served as a GET of the new URL.
    if ((request->url_kind == URL_CGI || request->url_kind == URL_FILTER) &&
        request->method != HTTP_HEAD) {
        request->method = HTTP_GET;
        request->send_body = true;
    }
    raise_exception_event(redirect_event);
}
