// Tests of the HTTP agent arkhttp: its dialog table (every cell, and the
// common client block exactly where it belongs), the pure helpers of request
// reading, the reparsing of extension output and the environment given to
// extensions; then the agent itself, driven through the real kernel, socket,
// timer and transfer agents on loopback: files and HEAD, request framing and
// oversized headers, keep-alive up to its maximum, redirects, and the WSX
// protocol with a small extension agent (inline and spooled bodies,
// multipart replies that arrive while a write is pending, errors,
// redirects, a missing agent).  Every server test ends with the kernel's
// shutdown and checks that no tracked memory and no descriptor is left.
#include "http/arkhttp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/arkmsg.h"
#include "config/tvconfig.h"
#include "http/arkhttpl_cgi.h"
#include "http/tverror.h"
#include "kel/kelexdr.h"
#include "kel/kelmem.h"
#include "kel/kelstr.h"
#include "kernel/arklib.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// ---- Dialog -----------------------------------------------------------------------------------

TEST(ArkhttpDialog, EveryCellIsSound) {
    std::string error;
    EXPECT_TRUE(check_dialog("arkhttp", arkhttp_dialog(), &error)) << error;
}

// The common client block reaches every client state marked for it, is
// overridden by a state's own entry, and is absent from the states that
// only wait for an extension's parts (whose stray events fall to Defaults).
TEST(ArkhttpDialog, CommonBlockIsWhereItBelongs) {
    ASSERT_EQ(0, kernel_init());
    Agent* agent = declare_agent("dialogcheck");
    ASSERT_NE(nullptr, agent);
    ASSERT_EQ(0, declare_dialog(agent, arkhttp_dialog()));
    const Dialog* dialog = agent->dialog;
    auto accepts = [&](const char* state, const char* event) {
        short s = dialog_state_number(agent, state);
        short e = dialog_event_number(agent, event);
        EXPECT_GE(s, 0) << state;
        EXPECT_GE(e, 0) << event;
        return dialog->action[s * dialog->events + e] != 0;
    };
    auto next_state = [&](const char* state, const char* event) {
        short s = dialog_state_number(agent, state);
        short e = dialog_event_number(agent, event);
        return std::string(dialog->state_names[dialog->next_state[s * dialog->events + e]]);
    };
    const char* common_states[] = {"Client",
                                   "Client-Input",
                                   "Have-Client-Request",
                                   "Execute-Http-Request",
                                   "Trying-To-Get-File",
                                   "Wait-For-Wsx",
                                   "Have-Default",
                                   "Request-Finished",
                                   "Wait-For-Cgi"};
    for (const char* state : common_states)
        for (const char* event : {"Bad-Request-Event", "Too-Large-Event", "Unauthorized-Event",
                                  "Sock-Timeout-Event", "Ssl-Error-Event", "Sock-Error-Event"})
            EXPECT_TRUE(accepts(state, event)) << state << " " << event;
    for (const char* state :
         {"Process-Wsx-Done", "Process-Wsx-Multipart", "Master-Input", "After-Init", "End-Thread"})
        EXPECT_FALSE(accepts(state, "Not-Found-Event")) << state;
    // A state's own entry wins over the common one.
    EXPECT_EQ("Client-Input", next_state("Client-Input", "Sock-Retry-Event"));
    EXPECT_EQ("Trying-To-Update", next_state("Have-Type-Of-Update", "Not-Found-Event"));
    EXPECT_EQ("After-Sending-File", next_state("Have-Default", "Not-Found-Event"));
    // Defaults: failures end the thread; anything else is ignored.
    EXPECT_EQ("End-Thread", next_state("Defaults", "Shutdown-Event"));
    EXPECT_TRUE(accepts("Defaults", "Timer-Event"));
    EXPECT_TRUE(accepts("Defaults", "Finished-Event"));
    kernel_term();
}

// ---- Pure helpers -----------------------------------------------------------------------------

TEST(ArkhttpReading, HeaderEndIsTheFirstEmptyLine) {
    struct Case {
        std::string text;
        size_t end;
    };
    const Case cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", 18},
        {"GET / HTTP/1.0\n\n", 16},
        {"GET / HTTP/1.0\r\nHost: a\r\n\r\nbody", 27},
        // Mixed line ends: the first empty line wins, never a later CR LF CR LF.
        {"GET / HTTP/1.0\n\nX: y\r\n\r\n", 16},
        {"A: 1\r\n\nB: 2\r\n\r\n", 7},
        {"A: 1\n\r\nbody\n\n", 7},
        // A CR that ends no line does not make a line empty.
        {"A: 1\n\r\r\nB: 2\n\n", 14},
        // Output that begins with its empty line has no header lines.
        {"\r\nbody", 2},
        {"\nbody\r\n\r\n", 1},
        {"GET / HTTP/1.0\r\nHost: a\r\n", 0},
        {"GET / HTTP/1.0\r\n\r", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.end, http_header_end(c.text.data(), c.text.size())) << c.text;
}

TEST(ArkhttpReading, LeadingWhiteSpaceAndReadSize) {
    char text[] = "\r\n\r\n \tGET / HTTP/1.0\r\n";
    size_t length = strip_leading_space(text, strlen(text));
    EXPECT_EQ("GET / HTTP/1.0\r\n", std::string(text, length));

    HttpThreadContext context{};
    EXPECT_EQ(HTTP_HEADER_READ, request_read_size(&context));
    context.buffer_length = 31000;
    EXPECT_EQ(999u, request_read_size(&context));
    context.buffer_length = 31999;
    EXPECT_EQ(1u, request_read_size(&context));  // the byte that makes it too large
    // An in-memory body: no more than the body still missing.
    context.buffer_length = 100;
    context.body_expected = 10;
    context.body_received = 4;
    EXPECT_EQ(6u, request_read_size(&context));
    // While spooling: the missing body bytes, at most 32,000.
    context.body_file = stdin;
    context.body_expected = 100000;
    context.body_received = 500;
    EXPECT_EQ(32000u, request_read_size(&context));
    context.body_received = 99000;
    EXPECT_EQ(1000u, request_read_size(&context));
}

// ---- Reparsing ------------------------------------------------------------------------------

class ReparseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_default("server:temp-dir");  // the defaults table, built on first use
        before = mem_used();
        request_init(&request);
        request.url = mem_strdup("/ext/page");
    }
    void TearDown() override {
        request_free(&request);
        EXPECT_EQ(before, mem_used());
    }
    std::string field(const char* name) const {
        const char* value = symbol_value(request.headers, name, nullptr);
        return value ? value : "(none)";
    }
    size_t before = 0;
    HttpRequest request{};
};

TEST_F(ReparseTest, TextWithHeaderLines) {
    std::string text =
        "Content-Type: text/plain\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
        "Status: 201 Made\r\n\r\nhello";
    EXPECT_FALSE(reparse_output_text(&request, text.data(), text.size()));
    EXPECT_EQ("text/plain", field("content-type"));
    EXPECT_EQ("b=2", field("set-cookie"));  // both kept, newest first
    EXPECT_EQ(2, [&] {
        int count = 0;
        for (Symbol* s = request.headers->symbols; s; s = s->next)
            count += strcmp(s->name, "set-cookie") == 0;
        return count;
    }());
    EXPECT_STREQ("201 Made", request.cgi_status);
    EXPECT_EQ(static_cast<long>(text.size() - 5), request.offset);
    EXPECT_EQ(5, request.size);
    EXPECT_FALSE(request.no_header);
}

TEST_F(ReparseTest, TextWithoutHeaderLines) {
    struct Case {
        std::string text;
        bool no_header;
        std::string type;
    };
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\nx", true, "(none)"},
        {"<HTML>whole</HTML>", false, "text/html"},
        {"plain text without an end of header", false, "text/html"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(reparse_output_text(&request, c.text.data(), c.text.size()));
        EXPECT_EQ(c.no_header, request.no_header) << c.text;
        EXPECT_EQ(c.type, field("content-type")) << c.text;
        EXPECT_EQ(0, request.offset);
        EXPECT_EQ(static_cast<long>(c.text.size()), request.size);
    }
}

TEST_F(ReparseTest, HeaderLinesEndAtTheFirstEmptyLine) {
    // Whatever line ends the output uses, the body's own lines never become
    // header fields and the body is sent from the byte after the empty line.
    struct Case {
        std::string text;
        long offset;
    };
    const Case cases[] = {
        {"Content-Type: text/plain\n\nX-Injected: 1\r\n\r\nrest", 26},
        {"Content-Type: text/plain\r\n\nX-Injected: 1\n\nrest", 27},
        {"Content-Type: text/plain\n\r\nX-Injected: 1\r\n\r\nrest", 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(reparse_output_text(&request, c.text.data(), c.text.size()));
        EXPECT_EQ("text/plain", field("content-type"));
        EXPECT_EQ("(none)", field("x-injected"));
        EXPECT_EQ(c.offset, request.offset);
        EXPECT_EQ(static_cast<long>(c.text.size()) - c.offset, request.size);
    }
}

TEST_F(ReparseTest, LocationLines) {
    std::string local = "Location: /other.htm?x=1\n\n";
    EXPECT_TRUE(reparse_output_text(&request, local.data(), local.size()));
    EXPECT_STREQ("/other.htm", request.url);
    EXPECT_STREQ(".htm", request.extension);
    EXPECT_STREQ("x=1", request.query);

    std::string absolute = "Location: http://elsewhere/x\r\n\r\n";
    EXPECT_FALSE(reparse_output_text(&request, absolute.data(), absolute.size()));
    EXPECT_EQ(HTTP_FOUND, request.status);
    EXPECT_STREQ("http://elsewhere/x", request.url);

    std::string relative = "Location: nowhere\r\n\r\n";
    EXPECT_FALSE(reparse_output_text(&request, relative.data(), relative.size()));
    EXPECT_EQ(HTTP_NOT_FOUND, request.status);
}

TEST_F(ReparseTest, OutputFile) {
    fs::path file = fs::temp_directory_path() / ("arkhttpl_cgi_" + std::to_string(getpid()));
    std::ofstream(file) << "Content-Type: text/plain\r\n\r\nbody text";
    request.file_name = mem_strdup(file.c_str());
    request.temporary_file = true;
    EXPECT_FALSE(reparse_output_file(&request));
    EXPECT_EQ("text/plain", field("content-type"));
    EXPECT_EQ(28, request.offset);
    EXPECT_EQ(9, request.size);

    std::ofstream(file) << "Location: /moved.htm\r\n\r\n";
    EXPECT_TRUE(reparse_output_file(&request));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(nullptr, request.file_name);
    EXPECT_FALSE(request.temporary_file);
    EXPECT_STREQ("/moved.htm", request.url);
}

// A small output file read whole in one call and parsed in memory gives the
// same fields as the file read line by line, and keeps all of the file.
TEST_F(ReparseTest, OutputFileKeptInMemoryParsesAlike) {
    fs::path file = fs::temp_directory_path() / ("arkhttpl_kept_" + std::to_string(getpid()));
    const std::string outputs[] = {
        "Content-Type: text/plain\r\nSet-Cookie: a=1\r\n\r\nbody text",
        "Content-Type: text/plain\n\nunix lines",
        "<html>no header</html>\n",
        "HTTP/1.0 200 OK\r\nX: y\r\n\r\nwhole response",
        "X-Long: " + std::string(5000, 'a') + "\r\nContent-Type: text/plain\r\n\r\nafter",
        "Only: field\r\nthen words and no colon\r\n\r\nrest",
        "Content-Type: text/plain\r\n",
    };
    struct Fields {
        long offset, size;
        bool no_header;
        std::string type, cookie;
    };
    auto fields = [&] {
        return Fields{request.offset, request.size, request.no_header, field("content-type"),
                      field("set-cookie")};
    };
    for (const std::string& output : outputs) {
        std::ofstream(file, std::ios::binary) << output;
        request.file_name = mem_strdup(file.c_str());
        EXPECT_FALSE(reparse_output_file(&request));
        Fields plain = fields();
        Descriptor* kept = nullptr;
        EXPECT_FALSE(reparse_output_file(&request, 1 << 16, &kept));
        Fields read_whole = fields();
        EXPECT_EQ(plain.offset, read_whole.offset) << output.substr(0, 40);
        EXPECT_EQ(plain.size, read_whole.size) << output.substr(0, 40);
        EXPECT_EQ(plain.no_header, read_whole.no_header) << output.substr(0, 40);
        EXPECT_EQ(plain.type, read_whole.type) << output.substr(0, 40);
        EXPECT_EQ(plain.cookie, read_whole.cookie) << output.substr(0, 40);
        ASSERT_NE(nullptr, kept);
        EXPECT_EQ(output, std::string(reinterpret_cast<char*>(kept->data), kept->size));
        // Larger than the limit: nothing kept, the same fields.
        EXPECT_FALSE(reparse_output_file(&request, output.size() - 1, &kept));
        EXPECT_EQ(nullptr, kept);
        EXPECT_EQ(plain.offset, request.offset);
        EXPECT_EQ(plain.size, request.size);
        mem_strfree(&request.file_name);
    }
    // A local redirect keeps nothing and deletes the file.
    std::ofstream(file) << "Location: /moved.htm\r\n\r\n";
    request.file_name = mem_strdup(file.c_str());
    request.temporary_file = true;
    Descriptor* kept = nullptr;
    EXPECT_TRUE(reparse_output_file(&request, 1 << 16, &kept));
    EXPECT_EQ(nullptr, kept);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_STREQ("/moved.htm", request.url);
}

TEST_F(ReparseTest, EnvironmentForExtensions) {
    request.headers = sym_create_table();
    sym_create(request.headers, "user-agent", "tester/1");
    sym_create(request.headers, "content-length", "0");
    request.query = mem_strdup("a=1");
    request.port = 8080;
    char** environment = cgi_environment(&request, "10.1.2.3", "127.0.0.1");
    ASSERT_NE(nullptr, environment);
    std::vector<std::string> entries;
    for (char** entry = environment; *entry; entry++)
        entries.emplace_back(*entry);
    free_strings(environment);
    auto has = [&](const std::string& entry) {
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    };
    EXPECT_TRUE(has("REQUEST_METHOD=GET"));
    EXPECT_TRUE(has("QUERY_STRING=a=1"));
    EXPECT_TRUE(has("HTTP_USER_AGENT=tester/1"));
    EXPECT_TRUE(has("REMOTE_ADDR=10.1.2.3"));
    EXPECT_TRUE(has("SERVER_PORT=8080"));
    EXPECT_TRUE(has("GATEWAY_INTERFACE=CGI/1.1"));
    EXPECT_TRUE(has("CONTENT_LENGTH=0"));
    // Each name once, even where the process environment had it too.
    size_t methods = 0;
    for (const std::string& entry : entries)
        methods += entry.starts_with("REQUEST_METHOD=");
    EXPECT_EQ(1u, methods);
}

TEST(ArkhttpTemporary, NamesCountInTheTempDirectory) {
    HttpRequest request{};
    std::string first = temporary_name(&request, "cgi");
    std::string second = temporary_name(&request, "cgi");
    EXPECT_TRUE(first.starts_with("temp/pipe")) << first;
    EXPECT_TRUE(first.ends_with(".cgi")) << first;
    EXPECT_EQ(first.size(), std::string("temp/pipe0001.cgi").size());
    EXPECT_NE(first, second);
}

// ---- The agent on loopback --------------------------------------------------------------------

size_t open_descriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        count++;
    return count;
}

int free_port() {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

int connect_to(int port) {
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        return -1;
    }
    return client;
}

void send_all(int socket, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Reads one response: the header and Content-Length bytes of body, or up to
// the close when there is no length.  Empty when nothing came in time.
std::string read_response(int socket, bool until_close = false) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        size_t end = bytes.find("\r\n\r\n");
        if (end != std::string::npos && !until_close) {
            size_t field = bytes.find("Content-Length: ");
            if (field != std::string::npos && field < end) {
                size_t length = strtoul(bytes.c_str() + field + 16, nullptr, 10);
                if (bytes.size() >= end + 4 + length) return bytes;
            }
        }
        pollfd wait{socket, POLLIN, 0};
        if (poll(&wait, 1, 5000) <= 0) return bytes;
        ssize_t got = recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) return bytes;
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

// True when the peer has closed (reads end of file within the time).
bool peer_closed(int socket) {
    pollfd wait{socket, POLLIN, 0};
    if (poll(&wait, 1, 5000) <= 0) return false;
    char byte;
    return recv(socket, &byte, 1, 0) == 0;
}

std::string body_of(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string status_line(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

// ---- A small extension agent ----------------------------------------------------------------

struct SeenRequest {
    std::string url, query, host, file_name, posted;
    std::vector<std::string> environment;
};
std::vector<SeenRequest> seen_requests;

enum : short { ext_ok_event, ext_request_event, ext_shutdown_event };
constexpr DialogEvent kExtensionEvents[] = {
    {"Ok-Event", ext_ok_event},
    {"Request-Event", ext_request_event},
    {"Shutdown-Event", ext_shutdown_event},
};

void extension_initialise(Thread* thread) {
    Thread* master = find_thread("arkhttp", "main");
    if (master)
        send_wsx_install(master->queue->qid, thread->queue->qid, nullptr, nullptr, nullptr, 0, "",
                         "/test", "tvtest");
    next_event = ext_ok_event;
}

void answer_request(Thread* thread) {
    WsxRequestMessage* message = nullptr;
    const Event* event = thread->event;
    ASSERT_EQ(0, decode_wsx_request(event->body, event->body_size, &message));
    SeenRequest seen;
    seen.url = message->request_url ? message->request_url : "";
    seen.query = message->query ? message->query : "";
    seen.host = message->virtual_host ? message->virtual_host : "";
    seen.file_name = message->file_name ? message->file_name : "";
    seen.posted = message->post_data ? message->post_data : "";
    for (size_t at = 0; at < message->env_size && message->env_data[at];) {
        std::string entry(reinterpret_cast<const char*>(message->env_data) + at);
        at += entry.size() + 1;
        seen.environment.push_back(entry);
    }
    seen_requests.push_back(seen);
    QueueId to = event->sender;
    QueueId from = thread->queue->qid;
    const std::string& query = seen.query;
    if (query == "multi") {
        send_wsx_multipart(to, from, nullptr, nullptr, nullptr, 0,
                           "Content-Type: text/plain\r\n\r\npart one;");
        send_wsx_multipart(to, from, nullptr, nullptr, nullptr, 0, "HTTP/1.0 part two;");
        send_wsx_ok(to, from, nullptr, nullptr, nullptr, 0, "HTTP/1.0 the end");
    } else if (query == "error") {
        send_wsx_error(to, from, nullptr, nullptr, nullptr, 0, HTTP_NOT_FOUND);
    } else if (query == "redirect") {
        send_wsx_redirect(to, from, nullptr, nullptr, nullptr, 0, "/index.htm");
    } else if (query == "file") {
        std::ofstream("temp/reply.tmp") << "Content-Type: text/plain\r\n\r\nfrom a file";
        send_wsx_ok(to, from, nullptr, nullptr, nullptr, 0, "@temp/reply.tmp");
    } else if (query == "restart") {
        send_wsx_restart(to, from, nullptr, nullptr, nullptr, 0, "HTTP/1.0 restarting");
    } else if (query == "kill") {
        send_wsx_kill(to, from, nullptr, nullptr, nullptr, 0, "HTTP/1.0 stopping");
    } else if (query == "bin") {
        const char bytes[] = "Content-Type: application/x-test\n\nA\0B";
        send_wsx_bin(to, from, nullptr, nullptr, nullptr, 0, sizeof bytes - 1, bytes);
    } else {
        send_wsx_ok(to, from, nullptr, nullptr, nullptr, 0,
                    "Content-Type: text/plain\r\nX-Test: yes\r\n\r\nhello");
    }
    release_wsx_request(&message);
}

void end_extension(Thread*) {
    next_event = EVENT_TERMINATE;
}

constexpr DialogModule kExtensionModules[] = {
    {"Answer-Request", answer_request},
    {"End-Extension", end_extension},
};

constexpr const char* kExtensionDialog = R"(
After-Init:
    (--) Ok-Event                -> Expect-Request
Expect-Request:
    (--) Request-Event           -> Expect-Request
          + Answer-Request
Defaults:
    (--) Shutdown-Event          ->
          + End-Extension
)";

void declare_extension(const char* name) {
    Agent* agent = declare_agent(name);
    ASSERT_NE(nullptr, agent);
    agent->initialise = extension_initialise;
    ASSERT_EQ(0, declare_dialog(agent, {kExtensionDialog, kExtensionModules, kExtensionEvents}));
    ASSERT_NE(nullptr, declare_method(agent, "SHUTDOWN", ext_shutdown_event, SHUTDOWN_PRIORITY));
    ASSERT_NE(nullptr, declare_method(agent, "WSX_REQUEST", ext_request_event, 0));
    ASSERT_NE(nullptr, create_thread(name, "main"));
}

// ---- Fixture ------------------------------------------------------------------------------------

class ArkhttpServer : public ::testing::Test {
  protected:
    void SetUp() override {
        config_shutdown();  // tables that earlier tests built on first use
        memory_before = mem_used();
        descriptors_before = open_descriptors();
        seen_requests.clear();
        char pattern[] = "/tmp/arkhttp_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        directory = pattern;
        old_directory = fs::current_path();
        fs::create_directories(directory / "webpages/dir");
        fs::create_directories(directory / "temp");
        fs::create_directories(directory / "logs");
        write("webpages/index.htm", "<HTML>index</HTML>");
        write("webpages/a.txt", "0123456789");
        write("basehost.cfg", "");
        port = free_port();
        fs::current_path(directory);
    }

    void TearDown() override {
        if (started) {
            request_shutdown();
            settle();
            kernel_term();
        }
        fs::current_path(old_directory);
        fs::remove_all(directory);
        EXPECT_EQ(memory_before, mem_used());
        EXPECT_EQ(descriptors_before, open_descriptors());
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(directory / name, std::ios::binary) << text;
    }

    // Writes tarvex.cfg (the settings every test needs, then `extra`) and
    // starts the kernel with the error agent and the HTTP agent.
    void start(const std::string& extra = "") {
        write("tarvex.cfg", "[server]\nportbase=" + std::to_string(port - 80) +
                                "\nrefresh=0\ntimeout=5\nkeep-alive-max=3\n"
                                "[security]\nfilename=\"\"\n[serverlog]\nenabled=0\n"
                                "[accesslog]\nenabled=0\n[errorlog]\nenabled=0\n"
                                "[console]\ncapture=0\n" +
                                extra);
        ASSERT_EQ(0, kernel_init());
        started = true;
        ASSERT_EQ(0, tverror_init());
        ASSERT_EQ(0, arkhttp_init("webpages", "cgi-bin"));
        run_while([this] { return !listening(); }, milliseconds(3000));
        ASSERT_TRUE(listening());
    }

    bool listening() const {
        int probe = connect_to(port);
        if (probe < 0) return false;
        close(probe);
        return true;
    }

    // Steps the kernel while `busy` holds, napping when no thread is active.
    template <typename Busy>
    void run_while(Busy busy, milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (busy() && std::chrono::steady_clock::now() < deadline) {
            if (!kernel_step()) {
                if (!busy()) break;
                std::this_thread::sleep_for(milliseconds(1));
            }
        }
    }

    // Steps until no thread is active (the end of a shutdown), within bounds.
    void settle() {
        auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
        while (kernel_step() && std::chrono::steady_clock::now() < deadline) {
        }
    }

    // Runs `client` on a thread of its own while the kernel serves it.
    template <typename Client>
    void serve(Client client) {
        std::atomic<bool> done{false};
        std::thread peer([&] {
            client();
            done = true;
        });
        run_while([&] { return !done.load(); }, milliseconds(10000));
        peer.join();
    }

    // One request on a new connection; the response up to the close.
    std::string ask(const std::string& request) {
        std::string response;
        serve([&] {
            int client = connect_to(port);
            send_all(client, request);
            response = read_response(client, true);
            close(client);
        });
        return response;
    }

    size_t memory_before = 0;
    size_t descriptors_before = 0;
    fs::path directory;
    fs::path old_directory;
    int port = 0;
    bool started = false;
};

TEST_F(ArkhttpServer, FileWithItsHeaderAndHeadWithoutBody) {
    start();
    std::string response = ask("GET /a.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 200 Ok", status_line(response));
    EXPECT_NE(std::string::npos, response.find("\r\nContent-Length: 10\r\n"));
    EXPECT_NE(std::string::npos, response.find("\r\nServer: "));
    EXPECT_EQ("0123456789", body_of(response));

    response = ask("HEAD /a.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 200 Ok", status_line(response));
    EXPECT_NE(std::string::npos, response.find("\r\nContent-Length: 10\r\n"));
    EXPECT_EQ("", body_of(response));

    // Leading blank lines and bare line feeds.
    response = ask("\r\n\r\nGET /a.txt HTTP/1.0\nUser-Agent: x\n\n");
    EXPECT_EQ("0123456789", body_of(response));
}

TEST_F(ArkhttpServer, RefusedRequestsEndTheConnection) {
    start();
    struct Case {
        std::string request;
        std::string status;
    };
    const Case cases[] = {
        {std::string(32000, 'a'), "HTTP/1.0 413 Request entity too large"},
        {"GET /a.txt HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.0 501 Not implemented"},
        {"POST /a.txt HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.0 400 Bad request"},
        {"BREW /a.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not implemented"},
        {"GET\r\n\r\n", "HTTP/1.0 400 Bad request"},
        {"POST /a.txt HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.0 400 Bad request"},
        // Outside every area that allows publishing.
        {"PUT /new.txt HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.0 403 Forbidden"},
        {"GET /missing.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.0 404 Not found"},
    };
    for (const Case& c : cases) {
        std::string response = ask(c.request);
        EXPECT_EQ(c.status, status_line(response)) << c.request.substr(0, 60);
        EXPECT_EQ(std::string::npos, response.find("Connection: Keep-Alive"));
    }
    EXPECT_FALSE(fs::exists(directory / "webpages/new.txt"));
    // The server still answers.
    EXPECT_EQ("0123456789", body_of(ask("GET /a.txt HTTP/1.0\r\n\r\n")));
}

// keep-alive-max is 3: the third request is answered without keep-alive and
// the connection ends; "keep-alive" in lower case is honoured too.
TEST_F(ArkhttpServer, KeepAliveUpToItsMaximum) {
    start();
    std::vector<std::string> responses;
    bool closed = false;
    serve([&] {
        int client = connect_to(port);
        for (const char* token : {"Keep-Alive", "keep-alive", "Keep-Alive"}) {
            send_all(client,
                     std::string("GET /a.txt HTTP/1.0\r\nConnection: ") + token + "\r\n\r\n");
            responses.push_back(read_response(client));
        }
        closed = peer_closed(client);
        close(client);
    });
    ASSERT_EQ(3u, responses.size());
    EXPECT_NE(std::string::npos,
              responses[0].find("Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=3\r\n"));
    EXPECT_NE(std::string::npos, responses[1].find("Keep-Alive: timeout=5, max=2\r\n"));
    EXPECT_EQ(std::string::npos, responses[2].find("Keep-Alive"));
    for (const std::string& response : responses)
        EXPECT_EQ("0123456789", body_of(response));
    EXPECT_TRUE(closed);
}

// A client that sends its requests without waiting gets every answer, in
// order: the bytes after a request's end begin the next request, a body
// that looks like a request is still a body, and a next request that
// arrives in two pieces is completed by the next read.
TEST_F(ArkhttpServer, PipelinedRequestsAreAnsweredInOrder) {
    start();
    write("webpages/b.txt", "bbbbb");
    const std::string lookalike = "GET /missing.txt HTTP/1.0\r\n\r\n";
    std::string bytes;
    serve([&] {
        int client = connect_to(port);
        send_all(client,
                 "GET /a.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"
                 "GET /b.txt HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: " +
                     std::to_string(lookalike.size()) + "\r\n\r\n" + lookalike + "GET /a.txt HTT");
        while (bytes.find("bbbbb") == std::string::npos) {
            std::string more = read_response(client);
            if (more.empty()) break;
            bytes += more;
        }
        send_all(client, "P/1.0\r\n\r\n");
        bytes += read_response(client, true);
        close(client);
    });
    size_t first = bytes.find("HTTP/1.0 200 Ok");
    size_t second = bytes.find("HTTP/1.0 200 Ok", first + 1);
    size_t third = bytes.find("HTTP/1.0 200 Ok", second + 1);
    ASSERT_NE(std::string::npos, third) << bytes;
    EXPECT_EQ(std::string::npos, bytes.find("404"));
    EXPECT_EQ("0123456789", body_of(bytes.substr(first, second - first)));
    EXPECT_EQ("bbbbb", body_of(bytes.substr(second, third - second)));
    EXPECT_EQ("0123456789", body_of(bytes.substr(third)));
    EXPECT_EQ(std::string::npos, bytes.substr(third).find("Keep-Alive"));
}

// Server-made redirects name the absolute URL and repeat none of the
// request's fields.
TEST_F(ArkhttpServer, DirectoryWithoutSlashIsRedirected) {
    start();
    std::string response = ask("GET /dir HTTP/1.0\r\nHost: shop.test\r\nCookie: c=1\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 302 Found", status_line(response));
    EXPECT_NE(
        std::string::npos,
        response.find("\r\nLocation: http://shop.test:" + std::to_string(port) + "/dir/\r\n"));
    EXPECT_EQ(std::string::npos, response.find("Cookie"));
    EXPECT_EQ(std::string::npos, response.find("Host:"));
}

TEST_F(ArkhttpServer, ExtensionRepliesInlineBinaryAndErrors) {
    start();
    declare_extension("tvtest");
    run_while([] { return !find_thread("tvtest", "main"); }, milliseconds(500));

    std::string response = ask("GET /test/page?x=1 HTTP/1.0\r\nUser-Agent: t\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 200 Ok", status_line(response));
    EXPECT_NE(std::string::npos, response.find("\r\nContent-Type: text/plain\r\n"));
    EXPECT_NE(std::string::npos, response.find("\r\nX-Test: yes\r\n"));
    EXPECT_NE(std::string::npos, response.find("\r\nContent-Length: 5\r\n"));
    EXPECT_EQ("hello", body_of(response));
    ASSERT_EQ(1u, seen_requests.size());
    EXPECT_EQ("/test/page", seen_requests[0].url);
    EXPECT_EQ("x=1", seen_requests[0].query);
    EXPECT_EQ("", seen_requests[0].host);  // none for the default host
    EXPECT_EQ("/test/page", seen_requests[0].file_name);
    EXPECT_NE(std::find(seen_requests[0].environment.begin(), seen_requests[0].environment.end(),
                        "HTTP_USER_AGENT=t"),
              seen_requests[0].environment.end());

    response = ask("GET /test/b?bin HTTP/1.0\r\n\r\n");
    EXPECT_NE(std::string::npos, response.find("\r\nContent-Type: application/x-test\r\n"));
    EXPECT_EQ(std::string("A\0B", 3), body_of(response));

    // A reply file: reparsed, its body sent by the transfer agent, deleted.
    response = ask("GET /test/f?file HTTP/1.0\r\n\r\n");
    EXPECT_NE(std::string::npos, response.find("\r\nContent-Length: 11\r\n"));
    EXPECT_EQ("from a file", body_of(response));
    EXPECT_FALSE(fs::exists(directory / "temp/reply.tmp"));

    EXPECT_EQ("HTTP/1.0 404 Not found", status_line(ask("GET /test/e?error HTTP/1.0\r\n\r\n")));
    response = ask("GET /test/r?redirect HTTP/1.0\r\nHost: shop.test\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 302 Found", status_line(response));
    EXPECT_NE(
        std::string::npos,
        response.find("\r\nLocation: http://shop.test:" + std::to_string(port) + "/index.htm\r\n"));

    // The error agent answers at /error-test.
    EXPECT_EQ("HTTP/1.0 404 Not found", status_line(ask("GET /error-test?404 HTTP/1.0\r\n\r\n")));
}

// All parts of a multipart reply arrive while the first part's header is
// being written; each is still written, in order.
TEST_F(ArkhttpServer, MultipartRepliesKeepEveryPart) {
    start();
    declare_extension("tvtest");
    run_while([] { return !find_thread("tvtest", "main"); }, milliseconds(500));
    std::string response = ask("GET /test/m?multi HTTP/1.0\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 200 Ok", status_line(response));
    size_t one = response.find("part one;");
    size_t two = response.find("HTTP/1.0 part two;");
    size_t end = response.find("HTTP/1.0 the end");
    ASSERT_NE(std::string::npos, one) << response;
    ASSERT_NE(std::string::npos, two) << response;
    ASSERT_NE(std::string::npos, end) << response;
    EXPECT_LT(one, two);
    EXPECT_LT(two, end);
}

// A short body is passed inline; one that does not fit the buffer after the
// header goes through a spooled file, whose bytes are exactly the body.
TEST_F(ArkhttpServer, PostedDataInlineAndSpooled) {
    start("[cgi]\ndebug=1\n");  // keep the spooled file for the check
    declare_extension("tvtest");
    run_while([] { return !find_thread("tvtest", "main"); }, milliseconds(500));

    ask("POST /test/p HTTP/1.0\r\nContent-Length: 7\r\n\r\na=1&b=2");
    ASSERT_EQ(1u, seen_requests.size());
    EXPECT_EQ("a=1&b=2", seen_requests[0].posted);

    std::string body(40000, 'x');
    body[0] = '<';
    body[39999] = '>';
    std::string response = ask("POST /test/p HTTP/1.0\r\nContent-Length: 40000\r\n\r\n" + body);
    EXPECT_EQ("HTTP/1.0 200 Ok", status_line(response));
    ASSERT_EQ(2u, seen_requests.size());
    ASSERT_TRUE(seen_requests[1].posted.starts_with("@")) << seen_requests[1].posted;
    std::ifstream spooled(seen_requests[1].posted.substr(1), std::ios::binary);
    std::stringstream contents;
    contents << spooled.rdbuf();
    EXPECT_EQ(body + "\n", contents.str());
}

TEST_F(ArkhttpServer, ExtensionWithoutMainThreadIsNotImplemented) {
    start("[wsx]\n/gone=nosuchagent\n");
    EXPECT_EQ("HTTP/1.0 501 Not implemented", status_line(ask("GET /gone/x HTTP/1.0\r\n\r\n")));
}

// A restart cancels the open connections (an idle keep-alive one here)
// while the tables they borrowed stay valid, and the server then answers on
// the same port again.
TEST_F(ArkhttpServer, RestartFromAnExtensionKeepsServing) {
    start();
    declare_extension("tvtest");
    run_while([] { return !find_thread("tvtest", "main"); }, milliseconds(500));
    int idle = -1;
    serve([&] {
        idle = connect_to(port);
        send_all(idle, "GET /a.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
        read_response(idle);
    });
    EXPECT_EQ("HTTP/1.0 restarting", ask("GET /test/x?restart HTTP/1.0\r\n\r\n"));
    // A connection kept open across the restart is served on.
    std::string again;
    serve([&] {
        send_all(idle, "GET /a.txt HTTP/1.0\r\n\r\n");
        again = read_response(idle);
    });
    close(idle);
    EXPECT_EQ("0123456789", body_of(again));
    std::string response;
    auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
    while (body_of(response) != "0123456789" && std::chrono::steady_clock::now() < deadline) {
        run_while([] { return true; }, milliseconds(100));
        response = ask("GET /a.txt HTTP/1.0\r\n\r\n");
    }
    EXPECT_EQ("0123456789", body_of(response));
}

// WSX_KILL answers the client, then the whole server shuts down.
TEST_F(ArkhttpServer, KillFromAnExtensionStopsTheServer) {
    start();
    declare_extension("tvtest");
    run_while([] { return !find_thread("tvtest", "main"); }, milliseconds(500));
    EXPECT_EQ("HTTP/1.0 stopping", ask("GET /test/x?kill HTTP/1.0\r\n\r\n"));
    settle();
    EXPECT_EQ(nullptr, find_thread("arkhttp", "main"));
    EXPECT_FALSE(listening());
}

// An idle keep-alive connection is still open when the server shuts down;
// the tear-down then proves that its thread gave everything back.
TEST_F(ArkhttpServer, ShutdownEndsIdleConnections) {
    start();
    int client = -1;
    std::string first;
    serve([&] {
        client = connect_to(port);
        send_all(client, "GET /a.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
        first = read_response(client);
    });
    EXPECT_EQ("0123456789", body_of(first));
    request_shutdown();
    settle();
    EXPECT_TRUE(peer_closed(client));
    close(client);
}

}  // namespace
