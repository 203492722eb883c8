// Tests of tverror: error pages from the built-in, literal and "@file"
// pieces (a missing file, a '%' in a text, a CGI reason, pieces too long in
// all, the version the request named), the status part appended to a
// response header (Content-Length always true, also when the buffer is
// nearly full), and the error agent answering WSX requests through the
// kernel: its claim of /error-test, codes, redirects, unknown codes and an
// undecodable request.
#include "http/tverror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agents/arkmsg.h"
#include "config/tvconfig.h"
#include "config/tvoptions.h"
#include "kel/kelmem.h"
#include "kel/kelsymb.h"
#include "kernel/arklib.h"

namespace {

const std::string kHeader = ERROR_BUILTIN_HEADER;
const std::string kFooter = ERROR_BUILTIN_FOOTER;

// Works in a fresh directory, where "@file" values are looked for.
class ErrorPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_default("server:webpages");  // the built-in table lives on once built
        memory_before = mem_used();
        char pattern[] = "/tmp/tverror-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        directory = pattern;
        ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
        ASSERT_EQ(0, chdir(directory.c_str()));
        config = sym_create_table();
        memset(&request, 0, sizeof request);
        request.config = config;
        request.status = HTTP_NOT_FOUND;
        request.version = HTTP_VERSION_10;
    }
    void TearDown() override {
        destroy_symbol_table(config);
        ASSERT_EQ(0, chdir(previous));
        std::string command = "rm -rf '" + directory + "'";
        ASSERT_EQ(0, system(command.c_str()));
        EXPECT_EQ(memory_before, mem_used());
    }
    void set(const char* key, const std::string& value) {
        ASSERT_NE(nullptr, sym_create(config, key, value.c_str()));
    }
    void write(const std::string& name, const std::string& text) {
        mkdir("errors", 0755);
        std::ofstream(name, std::ios::binary) << text;
    }

    size_t memory_before = 0;
    std::string directory;
    char previous[4096] = {};
    SymbolTable* config = nullptr;
    HttpRequest request;
};

TEST_F(ErrorPageTest, BuiltInPiecesNameTheVersionOfTheRequest) {
    EXPECT_EQ(kHeader + "\r\nHTTP/1.0 404: Not found\r\n" + kFooter, error_page(&request));
    request.version = HTTP_VERSION_11;
    EXPECT_EQ(kHeader + "\r\nHTTP/1.1 404: Not found\r\n" + kFooter, error_page(&request));
    request.version = HTTP_VERSION_NONE;
    request.status = HTTP_OVERLOADED;
    EXPECT_EQ(kHeader + "\r\nHTTP 502: Service temporarily overloaded\r\n" + kFooter,
              error_page(&request));
}

TEST_F(ErrorPageTest, LiteralAndFilePiecesAreUsedAsData) {
    set("server:text-404", "Sorry");
    EXPECT_EQ(kHeader + "\r\nSorry\r\n" + kFooter, error_page(&request));

    write("errors/header.htm", "<H1>%s%d</H1>");
    write("errors/text-403.htm", "No entry: 100%");
    EXPECT_EQ("<H1>%s%d</H1>\r\nSorry\r\n" + kFooter, error_page(&request));
    request.status = HTTP_FORBIDDEN;
    EXPECT_EQ("<H1>%s%d</H1>\r\nNo entry: 100%\r\n" + kFooter, error_page(&request));

    set("server:error-footer", "@my-footer.txt");
    write("my-footer.txt", "<P>bye</P>");
    request.status = HTTP_NOT_IMPLEMENTED;  // errors/text-501.htm is missing
    EXPECT_EQ("<H1>%s%d</H1>\r\nHTTP/1.0 501: Not implemented\r\n<P>bye</P>", error_page(&request));
}

TEST_F(ErrorPageTest, CgiReasonIsAddedOnceBeforeTheFooter) {
    request.status = HTTP_INTERNAL_ERROR;
    request.cgi_reason = CGI_REASON_NOT_FOUND;
    EXPECT_EQ(kHeader + "\r\nHTTP/1.0 500: Internal error\r\n" +
                  "<BR>Cannot create CGI process - program not found" + kFooter,
              error_page(&request));
    EXPECT_EQ(CGI_REASON_NONE, request.cgi_reason);
    EXPECT_EQ(kHeader + "\r\nHTTP/1.0 500: Internal error\r\n" + kFooter, error_page(&request));
}

TEST_F(ErrorPageTest, PiecesTooLongInAllAreAllBuiltIn) {
    set("server:text-404", "Sorry");
    write("errors/footer.htm", std::string(40000, 'f'));
    EXPECT_EQ(kHeader + "\r\nHTTP/1.0 404: Not found\r\n" + kFooter, error_page(&request));
    write("errors/footer.htm", std::string(ERROR_PIECES_MAX - 5 - kHeader.size(), 'f'));
    EXPECT_EQ(kHeader + "\r\nSorry\r\n" + std::string(ERROR_PIECES_MAX - 5 - kHeader.size(), 'f'),
              error_page(&request));
}

// The status part error_body appended to out: its length line and page.
struct StatusPart {
    std::string lines;
    std::string page;
};

StatusPart split_part(const char* out, size_t start) {
    std::string part(out + start);
    size_t end = part.find("\r\n\r\n");
    if (end == std::string::npos) return {part, ""};
    return {part.substr(0, end + 4), part.substr(end + 4)};
}

TEST_F(ErrorPageTest, StatusPartFollowsTheHeader) {
    std::vector<char> out(HTTP_BUFFER_SIZE);
    strcpy(out.data(), "HTTP/1.0 404 Not found\r\n");
    request.cgi_reason = CGI_REASON_ERROR_STATUS;
    error_body(&request, out.data());
    std::string page = kHeader + "\r\nHTTP/1.0 404: Not found\r\n<BR>CGI process ended with an " +
                       "error status" + kFooter;
    EXPECT_EQ(std::string("HTTP/1.0 404 Not found\r\nServer: ") + server_software_name() +
                  "\r\nContent-Length: " + std::to_string(page.size()) +
                  "\r\nContent-Type: text/html\r\n\r\n" + page,
              out.data());
    EXPECT_EQ(CGI_REASON_NONE, request.cgi_reason);
}

TEST_F(ErrorPageTest, FullBufferKeepsTheLengthTrue) {
    set("server:text-404", std::string(20000, 't'));
    std::vector<char> out(HTTP_BUFFER_SIZE);
    size_t used = 20000;
    memset(out.data(), 'h', used);
    out[used] = '\0';
    error_body(&request, out.data());
    StatusPart part = split_part(out.data(), used);
    EXPECT_EQ(kHeader + "\r\nHTTP/1.0 404: Not found\r\n" + kFooter, part.page);
    EXPECT_NE(std::string::npos,
              part.lines.find("Content-Length: " + std::to_string(part.page.size()) + "\r\n"));

    used = HTTP_BUFFER_SIZE - 1 - 100;
    memset(out.data(), 'h', used);
    out[used] = '\0';
    error_body(&request, out.data());
    part = split_part(out.data(), used);
    EXPECT_EQ(HTTP_BUFFER_SIZE - 1, strlen(out.data()));
    ASSERT_FALSE(part.page.empty());
    EXPECT_EQ(0u, (kHeader + "\r\nHTTP/1.0 404: Not found\r\n" + kFooter).find(part.page));
    EXPECT_NE(std::string::npos,
              part.lines.find("Content-Length: " + std::to_string(part.page.size()) + "\r\n"));
}

// ---- The error agent ----------------------------------------------------------------------------

struct Received {
    std::string name;
    std::vector<unsigned char> body;
};
std::vector<Received> received;

enum : short { RECORD_EVENT, SHUTDOWN_EVENT };

void record_event(Thread* thread) {
    const Event* event = thread->event;
    received.push_back(
        {event->name, std::vector<unsigned char>(event->body, event->body + event->body_size)});
}
void end_recorder(Thread*) {
    next_event = EVENT_TERMINATE;
}
void start_recorder(Thread*) {}

constexpr DialogModule kRecorderModules[] = {
    {"Record-The-Event", record_event},
    {"Terminate-The-Thread", end_recorder},
};
constexpr DialogEvent kRecorderEvents[] = {
    {"Record-Event", RECORD_EVENT},
    {"Shutdown-Event", SHUTDOWN_EVENT},
};
constexpr const char kRecorderDialog[] = R"(
After-Init:
    (--) Record-Event               -> After-Init
          + Record-The-Event
Defaults:
    (--) Shutdown-Event             ->
          + Terminate-The-Thread
)";

// Stands in for the HTTP agent: its master thread `main` takes WSX_INSTALL
// and a client thread takes the error agent's replies.
class ErrorAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_default("server:webpages");  // the built-in table lives on once built
        memory_before = mem_used();
        received.clear();
        ASSERT_EQ(0, kernel_init());
        Agent* agent = declare_agent("arkhttp");
        ASSERT_NE(nullptr, agent);
        agent->initialise = start_recorder;
        ASSERT_EQ(0, declare_dialog(agent, {kRecorderDialog, kRecorderModules, kRecorderEvents}));
        ASSERT_NE(nullptr, declare_method(agent, "SHUTDOWN", SHUTDOWN_EVENT, SHUTDOWN_PRIORITY));
        for (const char* event : {"WSX_INSTALL", "WSX_ERROR", "WSX_REDIRECT"})
            ASSERT_NE(nullptr, declare_method(agent, event, RECORD_EVENT, 0));
        ASSERT_NE(nullptr, create_thread("arkhttp", "main"));
        Thread* thread = create_thread("arkhttp", "client");
        ASSERT_NE(nullptr, thread);
        client = thread->queue->qid;
        ASSERT_EQ(0, tverror_init());
        settle();
        ASSERT_EQ(1u, received.size());
        install = received[0];
        received.clear();
    }
    void TearDown() override {
        request_shutdown();
        settle();
        kernel_term();
        EXPECT_EQ(memory_before, mem_used());
    }
    void settle() {
        for (long step = 0; step < 100000 && kernel_step(); step++) {
        }
    }
    QueueId error_agent() { return find_thread("tverror", "main")->queue->qid; }
    // Sends a request with the query and returns the one reply.
    Received ask(const char* query) {
        received.clear();
        EXPECT_EQ(
            0, send_wsx_request(error_agent(), client, nullptr, nullptr, nullptr, 0, "/error-test",
                                query, nullptr, "/error-test", "", 0, nullptr, 0, nullptr));
        settle();
        EXPECT_EQ(1u, received.size()) << (query ? query : "(none)");
        return received.empty() ? Received{} : received[0];
    }
    uint16_t error_index(const Received& reply) {
        EXPECT_EQ("WSX_ERROR", reply.name);
        WsxErrorMessage* message = nullptr;
        if (decode_wsx_error(reply.body.data(), reply.body.size(), &message) != 0) return 0xFFFF;
        uint16_t code = message->code;
        release_wsx_error(&message);
        return code;
    }

    size_t memory_before = 0;
    QueueId client = NULL_QUEUE;
    Received install;
};

TEST(ErrorAgent, DialogIsSound) {
    std::string error;
    EXPECT_TRUE(check_dialog("tverror", tverror_dialog(), &error)) << error;
}

TEST_F(ErrorAgentTest, ClaimsErrorTestForEveryHost) {
    EXPECT_EQ("WSX_INSTALL", install.name);
    WsxInstallMessage* message = nullptr;
    ASSERT_EQ(0, decode_wsx_install(install.body.data(), install.body.size(), &message));
    EXPECT_STREQ("", message->virtual_host);
    EXPECT_STREQ("error-test", message->path);
    EXPECT_STREQ("tverror", message->agent);
    release_wsx_install(&message);
}

TEST_F(ErrorAgentTest, AnswersTheCodeOfTheQuery) {
    struct Case {
        const char* query;
        uint16_t index;
    };
    const Case cases[] = {
        {"404", HTTP_NOT_FOUND},         {"200", HTTP_OK},
        {"501", HTTP_NOT_IMPLEMENTED},   {"999", HTTP_BAD_REQUEST},
        {"0404", HTTP_BAD_REQUEST},      {" 404", HTTP_BAD_REQUEST},
        {"", HTTP_BAD_REQUEST},          {nullptr, HTTP_BAD_REQUEST},
        {"403:ignored", HTTP_FORBIDDEN},
    };
    for (const Case& entry : cases)
        EXPECT_EQ(entry.index, error_index(ask(entry.query))) << (entry.query ? entry.query : "");
    EXPECT_EQ(0, tverror_init());  // declared already
}

TEST_F(ErrorAgentTest, RedirectsTo302Argument) {
    for (const char* target : {"/index.htm", "http://x.test/a:b", ""}) {
        Received reply = ask((std::string("302:") + target).c_str());
        EXPECT_EQ("WSX_REDIRECT", reply.name);
        WsxTextMessage* message = nullptr;
        ASSERT_EQ(0, decode_wsx_text(reply.body.data(), reply.body.size(), &message));
        EXPECT_STREQ(target, message->text);
        release_wsx_text(&message);
    }
    Received bare = ask("302");
    EXPECT_EQ("WSX_REDIRECT", bare.name);
}

TEST_F(ErrorAgentTest, UndecodableRequestIsAnswered502AndTheAgentGoesOn) {
    received.clear();
    ASSERT_EQ(0, send_event(error_agent(), client, "WSX_REQUEST", "abc", 3));
    settle();
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(HTTP_OVERLOADED, error_index(received[0]));
    EXPECT_EQ(HTTP_NOT_FOUND, error_index(ask("404")));
}

}  // namespace
