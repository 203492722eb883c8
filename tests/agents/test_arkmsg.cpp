// Tests of the message modules arkmsg and arksslm: exact bodies of
// representative layouts (every field code the catalogue uses), decode back
// into records, release without leaks, and the failure paths of encode and
// decode.
#include "agents/arkmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/arksslm.h"
#include "kel/kelmem.h"
#include "kernel/arklib.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes ownership of the body: the bytes are copied out and the block freed, so a test can compare
// them in one expression and still balance mem_used.
Bytes take(unsigned char* body, size_t size) {
    Bytes bytes(body, body + size);
    mem_free(body);
    return bytes;
}

// Numbers are written with the high byte first. The 15 bytes are timeout 30 in two, socket 18 in
// four, size 3 in two, the three data bytes and tag 7 in four.
TEST(ArkmsgLayout, SocketWriteExample) {
    size_t before = mem_used();
    unsigned char* body = nullptr;
    size_t size = encode_sock_write(&body, 30, 18, 3, "abc", 7);
    ASSERT_EQ(size, 15u);
    EXPECT_EQ(mem_size(body), 15u);
    Bytes bytes(body, body + size);
    EXPECT_EQ(bytes, (Bytes{0x00, 0x1E, 0x00, 0x00, 0x00, 0x12, 0x00, 0x03, 'a', 'b', 'c', 0x00,
                            0x00, 0x00, 0x07}));
    SockWriteMessage* message = nullptr;
    ASSERT_EQ(0, decode_sock_write(body, size, &message));
    // The body is freed before the record is examined, which shows that the record holds its own
    // copy of the data.
    mem_free(body);
    EXPECT_EQ(message->timeout, 30);
    EXPECT_EQ(message->socket, 18u);
    EXPECT_EQ(message->size, 3);
    EXPECT_EQ(0, memcmp(message->data, "abc", 3));
    EXPECT_EQ(message->tag, 7u);
    // Release takes the address of the pointer, frees the record with its data and sets the
    // pointer to null.
    release_sock_write(&message);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(mem_used(), before);
}

TEST(ArkmsgLayout, HugeBlockAndRepeatCount) {
    size_t before = mem_used();
    // 70000 is more than a two-byte size can hold (65535), so this layout must use four bytes:
    // 70000 is 0x00011170.
    std::string big(70000, 'h');
    unsigned char* body = nullptr;
    size_t size = encode_sock_readh_ok(&body, 0, 4, big.size(), big.data(), 0x01020304);
    ASSERT_EQ(size, 2 + 4 + 4 + big.size() + 4);
    EXPECT_EQ(Bytes(body + 6, body + 10), (Bytes{0x00, 0x01, 0x11, 0x70}));  // 70000
    SockReadhOkMessage* message = nullptr;
    ASSERT_EQ(0, decode_sock_readh_ok(body, size, &message));
    mem_free(body);
    EXPECT_EQ(message->size, 70000u);
    EXPECT_EQ(0, memcmp(message->data, big.data(), big.size()));
    EXPECT_EQ(message->tag, 0x01020304u);
    release_sock_readh_ok(&message);

    size = encode_time_clock(&body, 1, 250, 3, 2, "tg");
    // The values 1 and 250 take four bytes each, 3 and the block size 2 take two each, and the two
    // data bytes follow, 14 in all.
    EXPECT_EQ(take(body, size), (Bytes{0, 0, 0, 1, 0, 0, 0, 0xFA, 0, 3, 0, 2, 't', 'g'}));
    EXPECT_EQ(mem_used(), before);
}

TEST(ArkmsgLayout, StringsAndEmptyBlocks) {
    size_t before = mem_used();
    unsigned char* body = nullptr;
    // A null string is encoded like an empty one, as a lone NUL: it is the second of the two zeros
    // between "tcp" and "http". Port 80 takes two bytes, address and tag four each.
    size_t size = encode_sock_connect(&body, 10, "tcp", nullptr, "http", 80, 0x7F000001, 5);
    EXPECT_EQ(take(body, size), (Bytes{0, 10, 't', 'c',  'p', 0, 0, 'h', 't', 't', 'p',
                                       0, 0,  80,  0x7F, 0,   0, 1, 0,   0,   0,   5}));

    const char environment[] = "A=1\0B=2\0";  // a string block: two strings and a NUL
    // The literal has a NUL of its own at the end, which sizeof counts; subtracting 1 leaves the 8
    // bytes that belong to the block.
    size = encode_wsx_request(&body, "/x", "", nullptr, "/x", "data", sizeof environment - 1,
                              environment, 0, nullptr);
    WsxRequestMessage* request = nullptr;
    ASSERT_EQ(0, decode_wsx_request(body, size, &request));
    mem_free(body);
    EXPECT_STREQ(request->request_url, "/x");
    EXPECT_STREQ(request->query, "");
    EXPECT_STREQ(request->virtual_host, "");  // a null string arrives empty
    EXPECT_STREQ(request->post_data, "data");
    EXPECT_EQ(request->env_size, 8);
    EXPECT_EQ(0, memcmp(request->env_data, environment, 8));
    EXPECT_EQ(request->config_size, 0);
    EXPECT_EQ(request->config_data, nullptr);  // an empty block allocates nothing
    release_wsx_request(&request);

    size = encode_ssl_accept(&body, 9, nullptr, "TLSv1.3: TLS_AES_128_GCM_SHA256", 0);
    SslAcceptMessage* accept = nullptr;
    ASSERT_EQ(0, decode_ssl_accept(body, size, &accept));
    mem_free(body);
    EXPECT_EQ(accept->socket, 9u);
    EXPECT_STREQ(accept->user, "");
    EXPECT_STREQ(accept->cipher, "TLSv1.3: TLS_AES_128_GCM_SHA256");
    release_ssl_accept(&accept);
    EXPECT_EQ(mem_used(), before);
}

TEST(ArkmsgFailure, OversizedShortBlockIsNotEncoded) {
    // 65536 is one more than a two-byte size can hold and would wrap to 0, so encode must refuse
    // it instead of writing a wrong size.
    std::string big(65536, 'x');
    // The pointer starts out non-null on purpose, since a null start would hide an encode that
    // fails without setting it.
    unsigned char* body = reinterpret_cast<unsigned char*>(&big);  // must be reset
    EXPECT_EQ(encode_sock_write(&body, 0, 1, big.size(), big.data(), 0), 0u);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(-1, send_write(NULL_QUEUE, NULL_QUEUE, nullptr, nullptr, nullptr, 0, 0, 1, big.size(),
                             big.data(), 0));
}

TEST(ArkmsgFailure, EncodeAndDecodeFailCleanly) {
    size_t before = mem_used();
    unsigned char* body = nullptr;
    // With 0 the very next allocation fails; -1 switches the failures off again. The switch is
    // global, so it must be reset before anything else allocates.
    mem_fail_after(0);
    EXPECT_EQ(encode_wsx_install(&body, "", "/admin", "tvadmin"), 0u);
    mem_fail_after(-1);
    EXPECT_EQ(body, nullptr);

    size_t size = encode_wsx_install(&body, "host", "/admin", "tvadmin");
    ASSERT_GT(size, 0u);
    // With 0 allowed the record itself fails, with 1 the host, with 2 the path and with 3 the last
    // string. Each round must free what it had built, leaving only the encoded body counted in
    // mem_used.
    for (long allowed = 0; allowed < 4; allowed++) {  // the record, then three strings
        WsxInstallMessage* message = nullptr;
        mem_fail_after(allowed);
        EXPECT_EQ(-1, decode_wsx_install(body, size, &message)) << allowed;
        mem_fail_after(-1);
        EXPECT_EQ(message, nullptr);
        EXPECT_EQ(mem_used(), before + size);
    }
    WsxInstallMessage* message = nullptr;
    // One byte less cuts off the NUL of the last string, so decode runs out of body after building
    // part of the record and must free that part.
    EXPECT_EQ(-1, decode_wsx_install(body, size - 1, &message));  // short body
    EXPECT_EQ(message, nullptr);
    release_wsx_install(&message);  // releasing nothing is harmless
    mem_free(body);
    // Failed calls must also end whatever memory transaction they began, not just give back the
    // bytes.
    EXPECT_FALSE(mem_transactions_open());
    EXPECT_EQ(mem_used(), before);
}

// A kernel with one agent and one thread whose queue receives the sends.
class ArkmsgSend : public ::testing::Test {
  protected:
    // The agent needs an initialise function, but the thread has nothing to set up: the tests read
    // its queue directly and never step the kernel.
    static void initialise(Thread*) {}

    void SetUp() override {
        // Measured before kernel_init so that TearDown, after kernel_term, also catches memory
        // that the kernel or an undelivered event failed to return.
        before_ = mem_used();
        ASSERT_EQ(0, kernel_init());
        Agent* agent = declare_agent("msgtest");
        ASSERT_NE(agent, nullptr);
        agent->initialise = initialise;
        Thread* thread = create_thread("msgtest", "main");
        ASSERT_NE(thread, nullptr);
        queue_ = thread->queue;
        self_ = queue_->qid;
    }
    void TearDown() override {
        kernel_term();
        EXPECT_EQ(mem_used(), before_);
    }
    // The next queued event, taken off the queue (the caller destroys it).
    Event* take_event() {
        // The event is removed from the queue without a thread receiving it. EXPECT only records a
        // failure, so callers test for null before using the result.
        Event* event = accept_event(queue_, nullptr);
        EXPECT_NE(event, nullptr);
        return event;
    }

    size_t before_ = 0;
    EventQueue* queue_ = nullptr;
    QueueId self_{};
};

TEST_F(ArkmsgSend, EventCarriesNameRoutingAndEncodedBody) {
    // The 5 is the time limit of the event and shows up as a deadline, not in the body. The body
    // holds 30, 18, 512 (0x02 0x00), 0 and 77, in widths of 2, 4, 2, 2 and 4 bytes.
    ASSERT_EQ(0, send_read(self_, self_, "READ_DONE", nullptr, "READ_LATE", 5, 30, 18, 512, 0, 77));
    Event* event = take_event();
    ASSERT_NE(event, nullptr);
    EXPECT_STREQ(event->name, "READ");
    EXPECT_EQ(event->sender, self_);
    EXPECT_STREQ(event->accept_event, "READ_DONE");
    EXPECT_EQ(event->reject_event, nullptr);
    EXPECT_STREQ(event->expire_event, "READ_LATE");
    EXPECT_NE(event->deadline, 0);
    EXPECT_EQ(Bytes(event->body, event->body + event->body_size),
              (Bytes{0, 30, 0, 0, 0, 18, 0x02, 0x00, 0, 0, 0, 0, 0, 77}));
    destroy_event(event);
}

// Both events use the layout of sock_read_ok, so one decoder reads either and only the event name
// tells them apart. They come off the queue in the order they were sent.
TEST_F(ArkmsgSend, EachEventOfASharedLayoutKeepsItsName) {
    ASSERT_EQ(
        0, send_sock_timeout(self_, NULL_QUEUE, nullptr, nullptr, nullptr, 0, 10, 3, 2, "ab", 9));
    ASSERT_EQ(
        0, send_sock_closed(self_, NULL_QUEUE, nullptr, nullptr, nullptr, 0, 10, 3, 0, nullptr, 9));
    Event* timeout = take_event();
    Event* closed = take_event();
    ASSERT_TRUE(timeout && closed);
    EXPECT_STREQ(timeout->name, "SOCK_TIMEOUT");
    EXPECT_EQ(timeout->sender, NULL_QUEUE);
    SockReadOkMessage* message = nullptr;
    ASSERT_EQ(0, decode_sock_read_ok(timeout->body, timeout->body_size, &message));
    EXPECT_EQ(message->size, 2);
    EXPECT_EQ(0, memcmp(message->data, "ab", 2));
    release_sock_read_ok(&message);
    EXPECT_STREQ(closed->name, "SOCK_CLOSED");
    // With no data the body is just the fixed fields, 12 bytes: the zero size is still written.
    EXPECT_EQ(closed->body_size, 2u + 4 + 2 + 4);
    destroy_event(timeout);
    destroy_event(closed);
}

TEST_F(ArkmsgSend, PlainTextAndBodilessEvents) {
    struct Case {
        const char* name;
        int result;
        Bytes body;
    };
    // Building the table already sends the six events, in the order of its rows, so the loop can
    // take them off the queue in step with the cases.
    const Case cases[] = {
        {"TRAN_ERROR", send_tran_error(self_, self_, nullptr, nullptr, nullptr, 0, "disk full"),
         Bytes{'d', 'i', 's', 'k', ' ', 'f', 'u', 'l', 'l', 0}},
        {"TIME_ERROR", send_time_error(self_, self_, nullptr, nullptr, nullptr, 0, nullptr),
         Bytes{0}},
        {"TRAN_CLOSED", send_tran_closed(self_, self_, nullptr, nullptr, nullptr, 0), Bytes{0}},
        {"FTPD_END", send_ftpd_end(self_, self_, nullptr, nullptr, nullptr, 0), Bytes{0}},
        {"SSL_CLOSE", send_ssl_close(self_, self_, nullptr, nullptr, nullptr, 0), Bytes{0}},
        {"COMMIT", send_commit(self_, self_, nullptr, nullptr, nullptr, 0), Bytes{}},
    };
    // A body of one zero byte and an empty body are different results: an event with null text or
    // no fields may still carry a NUL, while COMMIT carries nothing.
    for (const Case& test : cases) {
        EXPECT_EQ(test.result, 0) << test.name;
        Event* event = take_event();
        ASSERT_NE(event, nullptr) << test.name;
        EXPECT_STREQ(event->name, test.name);
        EXPECT_EQ(Bytes(event->body, event->body + event->body_size), test.body) << test.name;
        destroy_event(event);
    }
}

TEST_F(ArkmsgSend, FailedEncodeSendsNothing) {
    mem_fail_after(0);
    EXPECT_EQ(-1, send_wsx_ok(self_, self_, nullptr, nullptr, nullptr, 0, "reply"));
    mem_fail_after(-1);
    // Encoding comes before queueing, so a failed allocation must leave the queue as it was, with
    // no event lacking its body.
    EXPECT_EQ(queue_->cur_events, 0);
    EXPECT_EQ(-1, send_put_slice(QueueId{0, 999999}, self_, nullptr, nullptr, nullptr, 0, 4, "file",
                                 0, 0));  // no such queue: send_event's own result
}

}  // namespace
