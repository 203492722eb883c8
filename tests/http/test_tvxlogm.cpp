// Tests of tvxlogm: the bodies owed to an extended-log agent have their exact
// layouts, decode back field by field, release without leaks, and arrive at
// the agent's thread in the order a log binding sends them.
#include "http/tvxlogm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kel/kelmem.h"
#include "kernel/arklib.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Nine bytes in all: "ns1" with its NUL takes four, the null second server becomes a lone NUL, and
// each flag takes two bytes with the high byte first, so 1 is 0, 1.
TEST(TvxlogmLayout, SetRdnsFlagsAreTwoBytes) {
    size_t before = mem_used();
    unsigned char* body = nullptr;
    size_t size = encode_xlog_set_rdns(&body, "ns1", nullptr, 1, 0);
    EXPECT_EQ(Bytes(body, body + size), (Bytes{'n', 's', '1', 0, 0, 0, 1, 0, 0}));
    XlogSetRdnsMessage* message = nullptr;
    ASSERT_EQ(0, decode_xlog_set_rdns(body, size, &message));
    // Freeing the body before the fields are read proves that the decoded message does not point
    // into it.
    mem_free(body);
    EXPECT_STREQ(message->primary_server, "ns1");
    EXPECT_STREQ(message->secondary_server, "");
    EXPECT_EQ(message->recurse_lookups, 1);
    EXPECT_EQ(message->debug, 0);
    release_xlog_set_rdns(&message);
    EXPECT_EQ(mem_used(), before);
}

TEST(TvxlogmLayout, LogRecordRoundTrip) {
    size_t before = mem_used();
    unsigned char* body = nullptr;
    size_t size =
        encode_xlog_log(&body, "10.0.0.1", "10.0.0.2", "-", "HTTP", "GET / HTTP/1.0", "GET", "200",
                        120, 3456, 70, "", "curl", "/www/index.htm", "<any>");
    ASSERT_GT(size, 0u);
    XlogLogMessage* log = nullptr;
    // Cutting one byte removes the NUL that ends "<any>". A failed decode must leave the pointer
    // null, so there is nothing to release.
    EXPECT_EQ(-1, decode_xlog_log(body, size - 1, &log));  // the last NUL missing
    EXPECT_EQ(log, nullptr);
    ASSERT_EQ(0, decode_xlog_log(body, size, &log));
    mem_free(body);
    EXPECT_STREQ(log->client, "10.0.0.1");
    EXPECT_STREQ(log->status, "200");
    // Three different numbers are used so that swapped fields would show.
    EXPECT_EQ(log->received, 120u);
    EXPECT_EQ(log->sent, 3456u);
    EXPECT_EQ(log->duration, 70u);
    EXPECT_STREQ(log->referer, "");
    EXPECT_STREQ(log->vhost, "<any>");
    release_xlog_log(&log);
    EXPECT_EQ(mem_used(), before);
}

// Does nothing, because the test never steps the kernel and takes the events off the queue itself.
void initialise(Thread*) {}

TEST(TvxlogmSend, BindingSequenceArrivesInOrder) {
    // Taken before kernel_init, so the last check also covers the agent, the thread and the queue.
    size_t before = mem_used();
    ASSERT_EQ(0, kernel_init());
    Agent* agent = declare_agent("tvxlog");
    ASSERT_NE(agent, nullptr);
    agent->initialise = initialise;
    Thread* thread = create_thread("tvxlog", "/logs/access.log");
    ASSERT_NE(thread, nullptr);
    QueueId to = thread->queue->qid;
    // The thread's queue serves as both receiver and sender, so no second thread is needed.
    EXPECT_EQ(0, send_set_rdns(to, to, nullptr, nullptr, nullptr, 0, "", "", 0, 0));
    EXPECT_EQ(0, send_open(to, to, nullptr, nullptr, nullptr, 0, "logs", "access.log", "CLF", "2",
                           "0", "00:00", "1", "0", "0", "", 1));
    EXPECT_EQ(0, send_log(to, to, nullptr, nullptr, nullptr, 0, "127.0.0.1", "127.0.0.1", "-",
                          "FTP", "ftp://127.0.0.1/a", "RETR a FTP", "226", 10, 20, 30, "-",
                          "FTP client", "a", "ftp"));
    EXPECT_EQ(0, send_close(to, to, nullptr, nullptr, nullptr, 0));
    const char* expected[] = {"SET_RDNS", "OPEN", "LOG", "CLOSE"};
    // Events must come off the queue in the order they were sent, so each name is compared with
    // its place in the list.
    for (const char* name : expected) {
        Event* event = accept_event(thread->queue, nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_STREQ(event->name, name);
        if (strcmp(name, "OPEN") == 0) {
            XlogOpenMessage* open = nullptr;
            // Decoding checks a text from the middle and the number at the end, so an argument
            // shifted in the long call would be noticed.
            ASSERT_EQ(0, decode_xlog_open(event->body, event->body_size, &open));
            EXPECT_STREQ(open->cycle_time, "00:00");
            EXPECT_EQ(open->translate, 1);
            release_xlog_open(&open);
        }
        // An accepted event belongs to the test. Without this call the memory comparison at the
        // end would fail.
        destroy_event(event);
    }
    kernel_term();
    EXPECT_EQ(mem_used(), before);
}

}  // namespace
