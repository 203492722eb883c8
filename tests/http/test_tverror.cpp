// Tests of the error agent answering WSX requests through the kernel: its
// claim of /error-test, codes, redirects, unknown codes and an undecodable
// request.
#include "http/tverror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/arkmsg.h"
#include "config/tvconfig.h"
#include "http/arkhttpl.h"
#include "kel/kelmem.h"
#include "kernel/arklib.h"

namespace {

// ---- The error agent ----------------------------------------------------------------------------

struct Received {
    // Both members are copies, so a test can still read them after the handler has returned and
    // later events have been handled.
    std::string name;
    std::vector<unsigned char> body;
};
// Both arkhttp threads append here because they run the same dialog. Whoever counts replies has to
// clear it first, as SetUp and ask() do.
std::vector<Received> received;

enum : short { RECORD_EVENT, SHUTDOWN_EVENT };

// Keeps the name along with the body, because three different messages arrive as the same dialog
// event and differ by name alone.
void record_event(Thread* thread) {
    const Event* event = thread->event;
    received.push_back(
        {event->name, std::vector<unsigned char>(event->body, event->body + event->body_size)});
}
// The dialog reaches this through its Defaults state, so shutdown ends a recorder thread whatever
// state it is in.
void end_recorder(Thread*) {
    next_event = EVENT_TERMINATE;
}
void start_recorder(Thread*) {}

// These names must match the action lines of the dialog text, just as the event names below must
// match its event lines.
constexpr DialogModule kRecorderModules[] = {
    {"Record-The-Event", record_event},
    {"Terminate-The-Thread", end_recorder},
};
constexpr DialogEvent kRecorderEvents[] = {
    {"Record-Event", RECORD_EVENT},
    {"Shutdown-Event", SHUTDOWN_EVENT},
};
// Record-Event leads back to After-Init, so one thread can record any number of messages until
// shutdown.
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
    // The order matters: the arkhttp agent and its threads must exist before tverror_init, so that
    // the install message has a receiver. The memory baseline is taken before kernel_init so that
    // it also covers what the kernel allocates.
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
        // Every request names this queue as its sender, which is where the error agent's answers
        // arrive.
        client = thread->queue->qid;
        ASSERT_EQ(0, tverror_init());
        settle();
        // Exactly one event shows that the claim is sent once and that the client thread gets
        // nothing before it asks.
        ASSERT_EQ(1u, received.size());
        install = received[0];
        received.clear();
    }
    // The threads need the settle() between the request and kernel_term to act on the shutdown.
    // Memory is compared last, so a message that was not released in any test fails here.
    void TearDown() override {
        request_shutdown();
        settle();
        kernel_term();
        EXPECT_EQ(memory_before, mem_used());
    }
    // Runs the kernel until it has nothing left to do. The limit of 100000 steps keeps agents that
    // wake each other endlessly from hanging the test.
    void settle() {
        for (long step = 0; step < 100000 && kernel_step(); step++) {
        }
    }
    // Needs a completed tverror_init, since the thread found is used at once.
    QueueId error_agent() { return find_thread("tverror", "main")->queue->qid; }
    // Sends a request with the query and returns the one reply.
    Received ask(const char* query) {
        received.clear();
        EXPECT_EQ(
            0, send_wsx_request(error_agent(), client, nullptr, nullptr, nullptr, 0, "/error-test",
                                query, nullptr, "/error-test", "", 0, nullptr, 0, nullptr));
        settle();
        EXPECT_EQ(1u, received.size()) << (query ? query : "(none)");
        // An empty record stands in for a missing reply, so the caller fails its own checks
        // instead of indexing an empty vector.
        return received.empty() ? Received{} : received[0];
    }
    // Gives 0xFFFF for a body that does not decode. The code is copied out before the release
    // because it lives in the message.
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
    // An empty host stands for every host. The path is claimed without the leading slash that
    // requests carry.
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
    // The code has to match exactly: a leading zero or blank makes it unknown, as does 999, and an
    // absent query is treated like an empty one. Text after a colon is ignored for 403.
    const Case cases[] = {
        {"404", HTTP_NOT_FOUND},         {"200", HTTP_OK},
        {"501", HTTP_NOT_IMPLEMENTED},   {"999", HTTP_BAD_REQUEST},
        {"0404", HTTP_BAD_REQUEST},      {" 404", HTTP_BAD_REQUEST},
        {"", HTTP_BAD_REQUEST},          {nullptr, HTTP_BAD_REQUEST},
        {"403:ignored", HTTP_FORBIDDEN},
    };
    for (const Case& entry : cases)
        EXPECT_EQ(entry.index, error_index(ask(entry.query))) << (entry.query ? entry.query : "");
    // A second call in the same kernel succeeds and leaves the agent as it is.
    EXPECT_EQ(0, tverror_init());  // declared already
}

TEST_F(ErrorAgentTest, RedirectsTo302Argument) {
    // The second target has colons of its own, which shows that the query is split at the first
    // one. The empty target must still give a redirect, with an empty text.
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
    // Three bytes cannot hold a request, so the reply has to go to the event's sender. The 404
    // that follows proves that the thread survived.
    ASSERT_EQ(0, send_event(error_agent(), client, "WSX_REQUEST", "abc", 3));
    settle();
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(HTTP_OVERLOADED, error_index(received[0]));
    EXPECT_EQ(HTTP_NOT_FOUND, error_index(ask("404")));
}

}  // namespace
