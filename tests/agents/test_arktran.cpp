// Tests of the transfer agent arktran, driven through the real kernel and the
// real socket agent over loopback TCP: block framing both ways (2- and 4-byte
// prefixes, empty blocks, split prefixes, two reads queued on one socket),
// file transfers raw, sliced and as network text in both directions, file and
// socket errors, COMMIT, and shutdown in mid-transfer.  Every test also checks
// that no descriptor and no tracked memory is left once the kernel has ended.
#include "agents/arktran.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/arkmsg.h"
#include "agents/arksock.h"
#include "kel/kelexdr.h"
#include "kel/kelsock.h"
#include "kernel/arklib.h"
#include "tests/agents/harness.h"

namespace {

using std::chrono::milliseconds;
using Bytes = std::string;  // raw bytes, NULs included

constexpr const char* kReplies[] = {"TRAN_PUTB_OK", "TRAN_GETB_OK", "TRAN_PUTH_OK", "TRAN_GETH_OK",
                                    "TRAN_PUTF_OK", "TRAN_GETF_OK", "TRAN_CLOSED",  "TRAN_ERROR"};

size_t open_descriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        count++;
    return count;
}

Bytes read_file(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

void write_file(const std::string& path, const Bytes& contents) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// Deterministic bytes of every value, so that a lost or repeated piece shows.
Bytes pattern(size_t size) {
    Bytes bytes(size, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Reads from a blocking socket until `expected` bytes arrived, the peer
// closed, or `limit` passed with nothing new.
Bytes read_peer(int socket, size_t expected, milliseconds limit = milliseconds(300)) {
    Bytes bytes;
    char buffer[65536];
    while (bytes.size() < expected) {
        pollfd wait{socket, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(limit.count())) <= 0) break;
        ssize_t got = read(socket, buffer, sizeof buffer);
        if (got <= 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

void write_peer(int socket, const Bytes& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(socket, bytes.data(), bytes.size()));
}

// A connected pair on 127.0.0.1: the agent's end is non-blocking, as every
// socket of the server is; the test's end blocks.
struct Loopback {
    int agent_end = -1;
    int peer = -1;

    void open() {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
        ASSERT_EQ(0, listen(listener, 1));
        ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
        peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address));
        agent_end = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        close(listener);
        ASSERT_GE(agent_end, 0);
    }
    void close_peer() {
        if (peer >= 0) close(peer);
        peer = -1;
    }
    // The agent's end leaves the wait set before it is closed, as every
    // socket the layer watches must (its number is about to be reused).
    void close_all() {
        close_peer();
        if (agent_end >= 0 && sock_watched(agent_end) != 0) sock_watch(agent_end, 0);
        if (agent_end >= 0) close(agent_end);
        agent_end = -1;
    }
};

class ArktranTest : public AgentHarness {
  protected:
    void SetUp() override {
        descriptors_before = open_descriptors();
        char directory_template[] = "/tmp/arktran-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(directory_template));
        directory = directory_template;
        AgentHarness::SetUp();
        ASSERT_EQ(0, arktran_init());
        for (const char* reply : kReplies)
            accept(reply);
        tran = arktran_queue();
        ASSERT_FALSE(queue_is_null(tran));
        link.open();
    }
    void TearDown() override {
        AgentHarness::TearDown();  // shuts the kernel down: file threads close their files
        link.close_all();
        std::filesystem::remove_all(directory);
        EXPECT_EQ(descriptors_before, open_descriptors()) << "descriptors left open";
    }

    std::string path(const char* name) const { return directory + "/" + name; }
    uint32_t socket() const { return static_cast<uint32_t>(link.agent_end); }

    // Runs until the next reply arrives and returns it (name "" when none came).
    ReceivedEvent next_reply(milliseconds limit = milliseconds(5000)) {
        size_t seen = events.size();
        if (!run_until(seen + 1, limit)) return ReceivedEvent{};
        return events[seen];
    }

    static uint64_t size_of(const ReceivedEvent& reply) {
        TranSizeMessage* message = nullptr;
        EXPECT_EQ(0, decode_tran_size(reply.body.data(), reply.body.size(), &message));
        uint64_t size = message ? message->size : UINT64_MAX;
        release_tran_size(&message);
        return size;
    }
    // The block of TRAN_GETB_OK or TRAN_GETH_OK, checked against its size field.
    static Bytes block_of(const ReceivedEvent& reply) {
        Bytes block;
        if (reply.name == "TRAN_GETB_OK") {
            TranGetbOkMessage* message = nullptr;
            EXPECT_EQ(0, decode_tran_getb_ok(reply.body.data(), reply.body.size(), &message));
            if (message && message->size)
                block.assign(reinterpret_cast<char*>(message->data), message->size);
            release_tran_getb_ok(&message);
        } else {
            TranGethOkMessage* message = nullptr;
            EXPECT_EQ(0, decode_tran_geth_ok(reply.body.data(), reply.body.size(), &message));
            if (message && message->size)
                block.assign(reinterpret_cast<char*>(message->data), message->size);
            release_tran_geth_ok(&message);
        }
        return block;
    }

    size_t descriptors_before = 0;
    std::string directory;
    QueueId tran{};
    Loopback link;
};

TEST_F(ArktranTest, DialogIsSoundInEveryCell) {
    std::string error;
    EXPECT_TRUE(check_dialog("arktran", arktran_dialog(), &error)) << error;
    EXPECT_EQ(0, arktran_init()) << "a second start-up does nothing";
    EXPECT_EQ(tran, arktran_queue());
}

// --- Blocks ----------------------------------------------------------------------------

struct PutCase {
    const char* label;
    bool huge;
    Bytes block;
    Bytes wire;
};

TEST_F(ArktranTest, PutBlockFramesTheBlockWithItsLength) {
    const PutCase cases[] = {
        {"block", false, "hello", Bytes("\x00\x05hello", 7)},
        {"huge", true, "hello", Bytes("\x00\x00\x00\x05hello", 9)},
        {"empty block", false, "", Bytes("\x00\x00", 2)},
        {"empty huge", true, "", Bytes("\x00\x00\x00\x00", 4)},
        {"300 bytes", false, Bytes(300, 'z'), Bytes("\x01\x2c", 2) + Bytes(300, 'z')},
    };
    for (const PutCase& test : cases) {
        SCOPED_TRACE(test.label);
        auto put = test.huge ? send_put_huge : send_put_block;
        ASSERT_EQ(0, put(tran, client(), nullptr, nullptr, nullptr, 0, socket(), test.block.size(),
                         test.block.data()));
        ReceivedEvent reply = next_reply();
        ASSERT_EQ(test.huge ? "TRAN_PUTH_OK" : "TRAN_PUTB_OK", reply.name);
        if (test.huge) {
            EXPECT_EQ(test.block.size(), size_of(reply));
        } else {
            TranPutbOkMessage* message = nullptr;
            ASSERT_EQ(0, decode_tran_putb_ok(reply.body.data(), reply.body.size(), &message));
            EXPECT_EQ(test.block.size(), message->size);
            release_tran_putb_ok(&message);
        }
        EXPECT_EQ(test.wire, read_peer(link.peer, test.wire.size()));
        EXPECT_EQ(0u, arktran_block_requests());
    }
}

struct GetCase {
    const char* label;
    bool huge;
    Bytes first;   // sent before the request
    Bytes second;  // sent after the agent has started reading
    Bytes block;
};

TEST_F(ArktranTest, GetBlockReadsTheLengthThenTheBlock) {
    const GetCase cases[] = {
        {"block", false,
         Bytes("\x00\x03"
               "abc",
               5),
         "", "abc"},
        {"huge", true,
         Bytes("\x00\x00\x00\x03"
               "abc",
               7),
         "", "abc"},
        {"empty block", false, Bytes("\x00\x00", 2), "", ""},
        {"split prefix", false, Bytes("\x00", 1), "\x04wxyz", "wxyz"},
        {"split huge block", true,
         Bytes("\x00\x00\x00\x06"
               "ab",
               6),
         "cdef", "abcdef"},
    };
    for (const GetCase& test : cases) {
        SCOPED_TRACE(test.label);
        write_peer(link.peer, test.first);
        auto get = test.huge ? send_get_huge : send_get_block;
        ASSERT_EQ(0, get(tran, client(), nullptr, nullptr, nullptr, 0, socket()));
        if (!test.second.empty()) {
            run_for(milliseconds(50));
            EXPECT_EQ(0u, count(test.huge ? "TRAN_GETH_OK" : "TRAN_GETB_OK"));
            write_peer(link.peer, test.second);
        }
        ReceivedEvent reply = next_reply();
        ASSERT_EQ(test.huge ? "TRAN_GETH_OK" : "TRAN_GETB_OK", reply.name);
        EXPECT_EQ(test.block, block_of(reply));
        EXPECT_EQ(0u, arktran_block_requests());
        events.clear();
    }
}

// The peer chooses a huge block's length: beyond ARKTRAN_HUGE_MAX the
// request is refused before any buffer is asked for, and the agent (and the
// socket agent it drives) goes on serving.
TEST_F(ArktranTest, GetHugeRefusesALengthBeyondTheLimit) {
    // The 4-byte length in network order.
    auto prefix = [](uint32_t length) {
        return Bytes{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)};
    };
    for (uint32_t length : {0xFFFFFFFFu, ARKTRAN_HUGE_MAX + 1}) {
        SCOPED_TRACE(length);
        write_peer(link.peer, prefix(length));
        ASSERT_EQ(0, send_get_huge(tran, client(), nullptr, nullptr, nullptr, 0, socket()));
        ReceivedEvent reply = next_reply();
        EXPECT_EQ("TRAN_ERROR", reply.name);
        EXPECT_EQ("Message too long", reply.text());
        EXPECT_EQ(0u, arktran_block_requests());
        events.clear();
    }
    // A block of exactly the limit still arrives, on a fresh connection.
    Loopback other;
    other.open();
    const Bytes block = pattern(ARKTRAN_HUGE_MAX);
    ASSERT_EQ(0, send_get_huge(tran, client(), nullptr, nullptr, nullptr, 0,
                               static_cast<uint32_t>(other.agent_end)));
    std::thread writer([&] { write_peer(other.peer, prefix(ARKTRAN_HUGE_MAX) + block); });
    ReceivedEvent reply = next_reply(milliseconds(20000));
    writer.join();
    ASSERT_EQ("TRAN_GETH_OK", reply.name);
    EXPECT_TRUE(block_of(reply) == block);
    other.close_all();
}

TEST_F(ArktranTest, TwoGetBlocksOnOneSocketTakeTheBlocksInOrder) {
    ASSERT_EQ(0, send_get_block(tran, client("first"), nullptr, nullptr, nullptr, 0, socket()));
    ASSERT_EQ(0, send_get_block(tran, client("second"), nullptr, nullptr, nullptr, 0, socket()));
    write_peer(link.peer, Bytes("\x00\x01x\x00\x02yz", 7));
    ASSERT_TRUE(run_until(2));
    EXPECT_EQ(client("first"), events[0].receiver);
    EXPECT_EQ("x", block_of(events[0]));
    EXPECT_EQ(client("second"), events[1].receiver);
    EXPECT_EQ("yz", block_of(events[1]));
}

TEST_F(ArktranTest, GetBlockAnswersClosedWhenThePeerCloses) {
    write_peer(link.peer, Bytes("\x00\x09"
                                "abc",
                                5));
    ASSERT_EQ(0, send_get_block(tran, client(), nullptr, nullptr, nullptr, 0, socket()));
    run_for(milliseconds(50));
    link.close_peer();
    ReceivedEvent reply = next_reply();
    EXPECT_EQ("TRAN_CLOSED", reply.name);
    EXPECT_EQ("", reply.text());
    EXPECT_EQ(0u, arktran_block_requests());
}

// Replies whose tag matches no entry change nothing: the real block still
// completes its request afterwards.
TEST_F(ArktranTest, RepliesForNoEntryAreIgnored) {
    ASSERT_EQ(0, send_get_block(tran, client(), nullptr, nullptr, nullptr, 0, socket()));
    const uint32_t stray = 0x7FFFFFF0;
    ASSERT_EQ(0, send_sock_read_ok(tran, client(), nullptr, nullptr, nullptr, 0, 0, socket(), 2,
                                   "\x00\x09", stray));
    ASSERT_EQ(0, send_sock_write_ok(tran, client(), nullptr, nullptr, nullptr, 0, socket(), stray));
    ASSERT_EQ(0, send_sock_closed(tran, client(), nullptr, nullptr, nullptr, 0, 0, socket(), 0,
                                  nullptr, stray));
    ASSERT_EQ(0, send_sock_error(tran, client(), nullptr, nullptr, nullptr, 0, "ECONNRESET",
                                 socket(), stray));
    ASSERT_EQ(0, send_sock_timeout(tran, client(), nullptr, nullptr, nullptr, 0, 0, socket(), 0,
                                   nullptr, stray));
    run_for(milliseconds(50));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(1u, arktran_block_requests());
    write_peer(link.peer, Bytes("\x00\x02ok", 4));
    ReceivedEvent reply = next_reply();
    ASSERT_EQ("TRAN_GETB_OK", reply.name);
    EXPECT_EQ("ok", block_of(reply));
}

// --- Sending files ------------------------------------------------------------------------

TEST_F(ArktranTest, PutFileOfTenMegabytesArrivesByteForByte) {
    const size_t size = 10 * 1024 * 1024;
    const Bytes contents = pattern(size);
    write_file(path("big.bin"), contents);
    Bytes received;
    std::thread reader([&] { received = read_peer(link.peer, size, milliseconds(20000)); });
    ASSERT_EQ(0, send_put_file(tran, client(), nullptr, nullptr, nullptr, 0, socket(),
                               path("big.bin").c_str()));
    ReceivedEvent reply = next_reply(milliseconds(60000));
    reader.join();
    ASSERT_EQ("TRAN_PUTF_OK", reply.name);
    EXPECT_EQ(size, size_of(reply));
    ASSERT_EQ(size, received.size());
    EXPECT_TRUE(received == contents) << "the bytes differ";
    EXPECT_EQ(0, arktran_file_threads());
}

// A write still waiting at the socket agent keeps its place before the file,
// and a peer that reads late fills the socket, so that the file goes on
// through the socket agent's pieces until the socket takes it directly
// again: the peer receives the write, then the file, byte for byte.
TEST_F(ArktranTest, PutFileAfterAPendingWriteWithASlowPeerKeepsTheOrder) {
    const size_t size = 3 * 1024 * 1024;
    const Bytes contents = pattern(size);
    write_file(path("late.bin"), contents);
    int small = 32768;  // the socket fills long before the file is out
    setsockopt(link.agent_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(link.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    accept("SOCK_WRITE_OK");
    const Bytes header = "header:";
    ASSERT_EQ(1, arksock_send_write(client(), socket(), header.data(), header.size(), 0));
    ASSERT_EQ(0, send_put_file(tran, client(), nullptr, nullptr, nullptr, 0, socket(),
                               path("late.bin").c_str()));
    Bytes received;
    std::thread reader([&] {
        std::this_thread::sleep_for(milliseconds(300));
        received = read_peer(link.peer, header.size() + size, milliseconds(20000));
    });
    ReceivedEvent reply;
    for (int step = 0; step < 2 && reply.name != "TRAN_PUTF_OK"; step++)
        reply = next_reply(milliseconds(30000));
    reader.join();
    ASSERT_EQ("TRAN_PUTF_OK", reply.name);
    EXPECT_EQ(size, size_of(reply));
    ASSERT_EQ(header.size() + size, received.size());
    EXPECT_TRUE(received == header + contents) << "the bytes differ";
}

struct SliceCase {
    const char* label;
    size_t file_size;
    uint32_t start;
    uint32_t count;
    size_t expected_from;
    size_t expected_size;
};

TEST_F(ArktranTest, PutSliceSendsFromTheOffsetForTheCount) {
    const SliceCase cases[] = {
        {"to the end", 250, 100, 0, 100, 150},
        {"counted", 250, 10, 20, 10, 20},
        {"count past the end", 250, 200, 500, 200, 50},
        {"count across pieces", 100000, 1000, 40000, 1000, 40000},
        {"start past the end", 250, 300, 0, 0, 0},
    };
    for (const SliceCase& test : cases) {
        SCOPED_TRACE(test.label);
        const Bytes contents = pattern(test.file_size);
        write_file(path("slice.bin"), contents);
        ASSERT_EQ(0, send_put_slice(tran, client(), nullptr, nullptr, nullptr, 0, socket(),
                                    path("slice.bin").c_str(), test.start, test.count));
        Bytes received;
        std::thread reader([&] { received = read_peer(link.peer, test.expected_size); });
        ReceivedEvent reply = next_reply();
        reader.join();
        ASSERT_EQ("TRAN_PUTF_OK", reply.name);
        EXPECT_EQ(test.expected_size, size_of(reply));
        EXPECT_TRUE(received == contents.substr(test.expected_from, test.expected_size))
            << received.size() << " bytes received";
        events.clear();
    }
}

// Positions past 4 GiB: a sparse file of 5 GiB whose last bytes are known,
// sent from an offset above 32 bits, raw and as text, with a count that
// itself needs more than 32 bits (cut to 32 it would stop after 16 bytes).
TEST_F(ArktranTest, SlicesStartAndCountPastFourGibibytes) {
    constexpr uint64_t kFileSize = 5ull << 30;
    const Bytes tail = "tail of a large file\nend\n";
    const std::string name = path("large.bin");
    {
        std::ofstream stream(name, std::ios::binary);
        stream.seekp(static_cast<std::streamoff>(kFileSize - tail.size()));
        stream.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    }
    ASSERT_EQ(kFileSize, std::filesystem::file_size(name));
    const uint64_t start = kFileSize - tail.size();
    const uint64_t wide_count = (1ull << 32) + 16;
    for (bool text : {false, true}) {
        SCOPED_TRACE(text ? "PUT_TEXT" : "PUT_SLICE");
        int sent = text ? send_put_text(tran, client(), nullptr, nullptr, nullptr, 0, socket(),
                                        name.c_str(), 1, start, wide_count)
                        : send_put_slice(tran, client(), nullptr, nullptr, nullptr, 0, socket(),
                                         name.c_str(), start, wide_count);
        ASSERT_EQ(0, sent);
        const Bytes wire = text ? "tail of a large file\r\nend\r\n" : tail;
        Bytes received;
        std::thread reader([&] { received = read_peer(link.peer, wire.size()); });
        ReceivedEvent reply = next_reply();
        reader.join();
        ASSERT_EQ("TRAN_PUTF_OK", reply.name);
        EXPECT_EQ(wire.size(), size_of(reply));
        EXPECT_EQ(wire, received);
        events.clear();
    }
}

struct TextCase {
    const char* label;
    Bytes file;
    Bytes wire;
    uint32_t start = 0;
    uint32_t count = 0;  // bytes of the file
};

TEST_F(ArktranTest, PutTextSendsNetworkText) {
    Bytes many_lines(20000, '\n');
    Bytes many_crlf;
    for (int line = 0; line < 20000; line++)
        many_crlf += "\r\n";
    // The count limits bytes of the file, not bytes sent.
    const Bytes counted_crlf = many_crlf.substr(0, 2 * 17000);
    const TextCase cases[] = {
        {"line ends", "a\nb\r\n", "a\r\nb\r\n"},
        {"Ctrl-Z and lone CR dropped", "x\x1ay\rz\n", "xyz\r\n"},
        {"stops at a NUL", Bytes("ab\0cd\n", 6), "ab"},
        {"nothing left after conversion", "\r\r\x1a", ""},
        {"lines across pieces", many_lines, many_crlf},
        {"counted from an offset", "a\nb\nc\n", "b\r\n", 2, 2},
        {"counted across pieces", many_lines, counted_crlf, 0, 17000},
    };
    for (const TextCase& test : cases) {
        SCOPED_TRACE(test.label);
        write_file(path("text.txt"), test.file);
        ASSERT_EQ(0, send_put_text(tran, client(), nullptr, nullptr, nullptr, 0, socket(),
                                   path("text.txt").c_str(), 1, test.start, test.count));
        Bytes received;
        std::thread reader([&] { received = read_peer(link.peer, test.wire.size()); });
        ReceivedEvent reply = next_reply();
        reader.join();
        ASSERT_EQ("TRAN_PUTF_OK", reply.name);
        EXPECT_EQ(test.wire.size(), size_of(reply));
        EXPECT_TRUE(received == test.wire) << received.size() << " bytes received";
        events.clear();
    }
}

TEST_F(ArktranTest, TextTransfersTakeBackslashesAsSeparators) {
    std::filesystem::create_directory(path("sub"));
    write_file(path("sub/note.txt"), "hi\n");
    std::string name = directory + "\\sub\\note.txt";
    ASSERT_EQ(0, send_put_text(tran, client(), nullptr, nullptr, nullptr, 0, socket(), name.c_str(),
                               1, 0, 0));
    ReceivedEvent reply = next_reply();
    ASSERT_EQ("TRAN_PUTF_OK", reply.name);
    EXPECT_EQ("hi\r\n", read_peer(link.peer, 4));
}

// The peer has closed; the first piece draws a reset, after which the socket
// holds EPIPE as its pending error.  The socket agent tells that as a closed
// peer, and the transfer ends with its file closed.
TEST_F(ArktranTest, PutFileToAPeerThatHasGoneEndsTheTransfer) {
    write_file(path("big.bin"), pattern(4 * 1024 * 1024));
    link.close_peer();
    ASSERT_EQ(0, send_put_file(tran, client(), nullptr, nullptr, nullptr, 0, socket(),
                               path("big.bin").c_str()));
    ReceivedEvent reply = next_reply(milliseconds(20000));
    EXPECT_EQ("TRAN_CLOSED", reply.name) << reply.text();
    run_for(milliseconds(20));
    EXPECT_EQ(0, arktran_file_threads());
    EXPECT_EQ(1u, events.size());
}

// A peer that reads nothing, with small socket buffers: a file of some
// megabytes fills the socket and the transfer waits at the socket agent.
void stall_peer(const Loopback& link) {
    int small = 16384;
    setsockopt(link.agent_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(link.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// PUT_SLICE to the end of the file with the trailing time-out field.
int send_slice_with_timeout(QueueId to, QueueId from, uint32_t socket, const std::string& name,
                            uint16_t timeout) {
    std::string format = std::string(TRAN_SLICE_FORMAT) + ARKTRAN_TIMEOUT_FIELD;
    std::vector<unsigned char> body(
        exdr_put(nullptr, format.c_str(), socket, name.c_str(), 0u, 0u, timeout));
    exdr_put(body.data(), format.c_str(), socket, name.c_str(), 0u, 0u, timeout);
    return send_event(to, from, "PUT_SLICE", body.data(), body.size());
}

// Cancelling a socket ends, without a reply, the file thread stalled on it
// (its file closed), the block request waiting on it and a request not yet
// taken from the queue; transfers on other sockets go on, and COMMIT then
// answers at once.
TEST_F(ArktranTest, CancelEndsEveryTransferOnTheSocketAndNothingElse) {
    write_file(path("big.bin"), pattern(8 * 1024 * 1024));
    stall_peer(link);
    Loopback other;
    other.open();
    const size_t with_links = open_descriptors();
    ASSERT_EQ(0, send_put_file(tran, client(), nullptr, nullptr, nullptr, 0, socket(),
                               path("big.bin").c_str()));
    ASSERT_EQ(0, send_get_block(tran, client(), nullptr, nullptr, nullptr, 0, socket()));
    ASSERT_EQ(0, send_get_block(tran, client("other"), nullptr, nullptr, nullptr, 0,
                                static_cast<uint32_t>(other.agent_end)));
    run_for(milliseconds(300));
    ASSERT_EQ(1, arktran_file_threads());
    ASSERT_EQ(2u, arktran_block_requests());
    EXPECT_EQ(with_links + 1, open_descriptors()) << "the file is open while it is sent";
    ASSERT_EQ(0, send_put_file(tran, client(), nullptr, nullptr, nullptr, 0, socket(),
                               path("big.bin").c_str()));  // still queued at the cancel

    arktran_cancel(static_cast<sock_t>(link.agent_end));
    arksock_flush(static_cast<sock_t>(link.agent_end));
    EXPECT_EQ(0, arktran_file_threads());
    EXPECT_EQ(1u, arktran_block_requests()) << "the other socket's request stays";
    EXPECT_EQ(with_links, open_descriptors()) << "the file is closed";
    run_for(milliseconds(300));
    EXPECT_EQ(0, arktran_file_threads()) << "the queued request started no transfer";
    EXPECT_TRUE(events.empty()) << events[0].name;

    write_peer(other.peer, Bytes("\x00\x01!", 3));
    ASSERT_EQ(0, send_commit(tran, client("committer"), nullptr, nullptr, nullptr, 0));
    ASSERT_TRUE(run_until(2));
    EXPECT_EQ("TRAN_GETB_OK", events[0].name);
    EXPECT_EQ("TRAN_CLOSED", events[1].name);
    arktran_cancel(static_cast<sock_t>(other.agent_end));  // nothing left there: harmless
    other.close_all();
}

// With the time-out field, a peer that stops reading ends the transfer with
// TRAN_ERROR after that time, and the thread releases its file; without it
// (the case above) the transfer waits.
TEST_F(ArktranTest, PutSliceWithATimeOutDropsAPeerThatStopsReading) {
    write_file(path("big.bin"), pattern(8 * 1024 * 1024));
    stall_peer(link);
    const size_t with_link = open_descriptors();
    ASSERT_EQ(0, send_slice_with_timeout(tran, client(), socket(), path("big.bin"), 1));
    ReceivedEvent reply = next_reply(milliseconds(10000));
    EXPECT_EQ("TRAN_ERROR", reply.name);
    run_for(milliseconds(20));
    EXPECT_EQ(0, arktran_file_threads());
    EXPECT_EQ(with_link, open_descriptors());
}

// A transfer that ends without its success reply (timed out, or cancelled)
// leaves what it had sent for the requester, taken once: the bytes the peer
// can still read, give or take the piece the socket agent held.  A transfer
// that succeeds leaves nothing (its reply carries the count).
TEST_F(ArktranTest, TransferCutShortLeavesWhatItSentTakenOnce) {
    const size_t size = 8 * 1024 * 1024;
    write_file(path("big.bin"), pattern(size));
    stall_peer(link);
    auto agent_end = static_cast<sock_t>(link.agent_end);
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "timed out");
        events.clear();
        ASSERT_EQ(
            0, send_slice_with_timeout(tran, client(), socket(), path("big.bin"), cancel ? 0 : 1));
        if (cancel) {
            run_for(milliseconds(300));
            arktran_cancel(agent_end);
            arksock_flush(agent_end);
        } else {
            EXPECT_EQ("TRAN_ERROR", next_reply(milliseconds(10000)).name);
        }
        uint64_t sent = arktran_take_sent(agent_end);
        EXPECT_EQ(0u, arktran_take_sent(agent_end)) << "taken once";
        // Everything the socket holds is read before the next round, with a
        // wait long enough for a loaded machine.
        size_t readable = read_peer(link.peer, size, milliseconds(2000)).size();
        EXPECT_GT(sent, 0u);
        EXPECT_LT(sent, size);
        EXPECT_LE(readable, sent);
        EXPECT_LE(sent, readable + 65536) << readable << " readable";
    }
    // A transfer that succeeds leaves nothing to take.
    Loopback other;
    other.open();
    events.clear();
    Bytes received;
    std::thread reader([&] { received = read_peer(other.peer, 100000, milliseconds(5000)); });
    write_file(path("small.bin"), pattern(100000));
    ASSERT_EQ(0, send_put_file(tran, client(), nullptr, nullptr, nullptr, 0,
                               static_cast<uint32_t>(other.agent_end), path("small.bin").c_str()));
    ReceivedEvent reply = next_reply(milliseconds(10000));
    reader.join();
    EXPECT_EQ("TRAN_PUTF_OK", reply.name);
    EXPECT_EQ(100000u, received.size());
    EXPECT_EQ(0u, arktran_take_sent(static_cast<sock_t>(other.agent_end)));
    other.close_all();
}

// --- Receiving files -------------------------------------------------------------------------

TEST_F(ArktranTest, GetFileWritesEverythingUntilThePeerCloses) {
    const char* requests[] = {"GET_FILE", "GET_SLICE"};
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        Loopback other;
        other.open();
        const Bytes contents = pattern(40000);
        std::string name = path(request);
        if (std::string(request) == "GET_FILE")
            ASSERT_EQ(0, send_get_file(tran, client(), nullptr, nullptr, nullptr, 0,
                                       static_cast<uint32_t>(other.agent_end), name.c_str()));
        else
            ASSERT_EQ(0,
                      send_get_slice(tran, client(), nullptr, nullptr, nullptr, 0,
                                     static_cast<uint32_t>(other.agent_end), name.c_str(), 0, 7));
        run_for(milliseconds(50));
        EXPECT_EQ(1, arktran_file_threads());
        write_peer(other.peer, contents);
        other.close_peer();
        ReceivedEvent reply = next_reply();
        ASSERT_EQ("TRAN_GETF_OK", reply.name);
        EXPECT_EQ(contents.size(), size_of(reply));
        EXPECT_TRUE(read_file(name) == contents);
        EXPECT_EQ(0, arktran_file_threads());
        other.close_all();
        events.clear();
    }
}

// A start offset (an upload restarted with REST) keeps the file up to it and
// writes the received bytes from there, raw or as local text; past the
// file's end the gap reads as NULs.
TEST_F(ArktranTest, GetSliceAndTextFromAnOffsetKeepTheFileUpToIt) {
    struct Case {
        const char* label;
        bool text;
        uint64_t start;
        Bytes wire;
        Bytes file;
    } cases[] = {
        {"raw", false, 4, "abc", "0123abc"},
        {"text", true, 6, "x\r\ny\r\n", "012345x\ny\n"},
        {"past the end", false, 12, "z", Bytes("0123456789\0\0z", 13)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        write_file(path("resumed.bin"), "0123456789");
        Loopback other;
        other.open();
        auto agent_end = static_cast<uint32_t>(other.agent_end);
        std::string name = path("resumed.bin");
        int sent = test.text ? send_get_text(tran, client(), nullptr, nullptr, nullptr, 0,
                                             agent_end, name.c_str(), 1, test.start, 0)
                             : send_get_slice(tran, client(), nullptr, nullptr, nullptr, 0,
                                              agent_end, name.c_str(), test.start, 0);
        ASSERT_EQ(0, sent);
        write_peer(other.peer, test.wire);
        other.close_peer();
        ReceivedEvent reply = next_reply();
        ASSERT_EQ("TRAN_GETF_OK", reply.name);
        EXPECT_EQ(test.file, read_file(name));
        other.close_all();
        events.clear();
    }
}

TEST_F(ArktranTest, GetTextAndAppendWriteLocalText) {
    write_file(path("log.txt"), "old\n");
    write_file(path("fresh.txt"), "to be replaced\n");
    write_file(path("data.bin"), "bin");
    struct Case {
        const char* label;
        bool append;
        const char* name;
        Bytes wire;
        Bytes file;
        uint32_t total;
        uint16_t binary = 0;
    } cases[] = {
        {"text", false, "fresh.txt", "a\r\nb\r\n\x1a", "a\nb\n", 4},
        {"append", true, "log.txt", "new\r\n", "old\nnew\n", 4},
        {"append creates", true, "created.txt", "x\r\n", "x\n", 2},
        // The binary flag: bytes as they come, CR, Ctrl-Z and NUL kept.
        {"binary append", true, "data.bin", Bytes("\r\n\x1a\0z", 5), Bytes("bin\r\n\x1a\0z", 8), 5,
         1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        Loopback other;
        other.open();
        auto agent_end = static_cast<uint32_t>(other.agent_end);
        std::string name = path(test.name);
        if (test.append)
            ASSERT_EQ(0, send_get_append(tran, client(), nullptr, nullptr, nullptr, 0, agent_end,
                                         name.c_str(), test.binary));
        else
            ASSERT_EQ(0, send_get_text(tran, client(), nullptr, nullptr, nullptr, 0, agent_end,
                                       name.c_str(), 1, 0, 0));
        write_peer(other.peer, test.wire);
        other.close_peer();
        ReceivedEvent reply = next_reply();
        ASSERT_EQ("TRAN_GETF_OK", reply.name);
        EXPECT_EQ(test.total, size_of(reply));
        EXPECT_EQ(test.file, read_file(name));
        other.close_all();
        events.clear();
    }
}

// The queue of the newest file thread (the agent's newest queue that is not
// the master's).
QueueId newest_file_thread_queue() {
    Agent* agent = find_agent("arktran");
    if (!agent) return NULL_QUEUE;
    for (RingNode* node = agent->queues.next; node != &agent->queues; node = node->next) {
        QueueId queue = ring_record<EventQueue>(node)->qid;
        if (queue != arktran_queue()) return queue;
    }
    return NULL_QUEUE;
}

// What a receiving file thread makes of each socket-agent reply, told to it
// directly while its read waits on a silent peer.
TEST_F(ArktranTest, GetFileAnswersEachSocketOutcome) {
    struct Case {
        const char* label;
        const char* reply;
        const char* text;
    } cases[] = {
        {"closed: the normal end", "TRAN_GETF_OK", ""},
        {"error: the socket agent's text", "TRAN_ERROR", "ECONNRESET"},
        {"time-out: told as an error", "TRAN_ERROR", "ETIMEDOUT"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        ASSERT_EQ(0, send_get_file(tran, client(), nullptr, nullptr, nullptr, 0, socket(),
                                   path("in.bin").c_str()));
        run_for(milliseconds(50));
        QueueId worker = newest_file_thread_queue();
        ASSERT_FALSE(queue_is_null(worker));
        std::string label = test.label;
        if (label.starts_with("closed"))
            send_sock_closed(worker, client(), nullptr, nullptr, nullptr, 0, 0, socket(), 0,
                             nullptr, 0);
        else if (label.starts_with("error"))
            send_sock_error(worker, client(), nullptr, nullptr, nullptr, 0, "ECONNRESET", socket(),
                            0);
        else
            send_sock_timeout(worker, client(), nullptr, nullptr, nullptr, 0, 0, socket(), 0,
                              nullptr, 0);
        ReceivedEvent reply = next_reply();
        EXPECT_EQ(test.reply, reply.name);
        if (reply.name == "TRAN_GETF_OK")
            EXPECT_EQ(0u, size_of(reply));
        else
            EXPECT_EQ(test.text, reply.text());
        EXPECT_EQ(0, arktran_file_threads());
        events.clear();
    }
}

// --- Errors --------------------------------------------------------------------------------

struct ErrorCase {
    const char* label;
    const char* request;
    const char* name;  // under the test directory, or absolute
    const char* text;
};

TEST_F(ArktranTest, FileErrorsAnswerTheSystemsTextAndEndOnlyThatTransfer) {
    std::filesystem::create_directory(path("folder"));
    const ErrorCase cases[] = {
        {"missing file", "PUT_FILE", "missing.bin", "No such file or directory"},
        {"missing text", "PUT_TEXT", "missing.txt", "No such file or directory"},
        {"missing slice", "PUT_SLICE", "missing.bin", "No such file or directory"},
        {"reading a directory", "PUT_FILE", "folder", "Is a directory"},
        {"creating in no directory", "GET_FILE", "none/out.bin", "No such file or directory"},
        {"appending in no directory", "GET_APPEND", "none/out.txt", "No such file or directory"},
        {"disk full", "GET_FILE", "/dev/full", "No space left on device"},
    };
    for (const ErrorCase& test : cases) {
        SCOPED_TRACE(test.label);
        std::string name = test.name[0] == '/' ? test.name : path(test.name);
        std::string request = test.request;
        const char* file = name.c_str();
        QueueId from = client();
        if (request == "PUT_FILE")
            send_put_file(tran, from, nullptr, nullptr, nullptr, 0, socket(), file);
        else if (request == "PUT_TEXT")
            send_put_text(tran, from, nullptr, nullptr, nullptr, 0, socket(), file, 1, 0, 0);
        else if (request == "PUT_SLICE")
            send_put_slice(tran, from, nullptr, nullptr, nullptr, 0, socket(), file, 10, 0);
        else if (request == "GET_APPEND")
            send_get_append(tran, from, nullptr, nullptr, nullptr, 0, socket(), file, 0);
        else
            send_get_file(tran, from, nullptr, nullptr, nullptr, 0, socket(), file);
        if (name == "/dev/full") write_peer(link.peer, "data");
        ReceivedEvent reply = next_reply();
        EXPECT_EQ("TRAN_ERROR", reply.name);
        EXPECT_EQ(test.text, reply.text());
        run_for(milliseconds(20));
        EXPECT_EQ(0, arktran_file_threads());
        events.clear();
    }
    // The agent goes on serving.
    write_file(path("fine.bin"), "fine");
    ASSERT_EQ(0, send_put_file(tran, client(), nullptr, nullptr, nullptr, 0, socket(),
                               path("fine.bin").c_str()));
    EXPECT_EQ("TRAN_PUTF_OK", next_reply().name);
    EXPECT_EQ("fine", read_peer(link.peer, 4));
}

// --- COMMIT and shutdown ---------------------------------------------------------------------

TEST_F(ArktranTest, CommitWithNothingPendingAnswersAtOnce) {
    ASSERT_EQ(0, send_commit(tran, client(), nullptr, nullptr, nullptr, 0));
    ReceivedEvent reply = next_reply();
    EXPECT_EQ("TRAN_CLOSED", reply.name);
    EXPECT_EQ(client(), reply.receiver);
}

TEST_F(ArktranTest, CommitWaitsUntilTheLastTransferIsDone) {
    ASSERT_EQ(0, send_get_block(tran, client("reader"), nullptr, nullptr, nullptr, 0, socket()));
    ASSERT_EQ(0, send_commit(tran, client("committer"), nullptr, nullptr, nullptr, 0));
    run_for(milliseconds(1500));  // at least one look again by the timer
    EXPECT_TRUE(events.empty());
    write_peer(link.peer, Bytes("\x00\x01!", 3));
    ASSERT_TRUE(run_until(2));
    EXPECT_EQ("TRAN_GETB_OK", events[0].name);
    EXPECT_EQ("TRAN_CLOSED", events[1].name);
    EXPECT_EQ(client("committer"), events[1].receiver);
}

// The harness's tear-down shuts the kernel down with both transfers still
// waiting for the peer; the fixture then finds no descriptor and no memory
// left, so the file thread closed its file and the master freed its entry.
TEST_F(ArktranTest, ShutdownEndsTransfersInProgress) {
    ASSERT_EQ(0, send_get_file(tran, client(), nullptr, nullptr, nullptr, 0, socket(),
                               path("partial.bin").c_str()));
    Loopback other;
    other.open();
    ASSERT_EQ(0, send_get_block(tran, client(), nullptr, nullptr, nullptr, 0,
                                static_cast<uint32_t>(other.agent_end)));
    run_for(milliseconds(100));
    EXPECT_EQ(1, arktran_file_threads());
    EXPECT_EQ(1u, arktran_block_requests());
    EXPECT_TRUE(std::filesystem::exists(path("partial.bin")));
    AgentHarness::TearDown();
    EXPECT_EQ(0u, arktran_block_requests());
    other.close_all();
}

// A kernel that ends without a shutdown still leaves no file open and no
// memory taken: the agent's termination call releases its threads' files.
TEST_F(ArktranTest, KernelEndWithoutShutdownReleasesTransfers) {
    ASSERT_EQ(0, send_get_file(tran, client(), nullptr, nullptr, nullptr, 0, socket(),
                               path("partial.bin").c_str()));
    ASSERT_EQ(0, send_get_block(tran, client(), nullptr, nullptr, nullptr, 0, socket()));
    run_for(milliseconds(100));
    EXPECT_EQ(1, arktran_file_threads());
    EXPECT_EQ(1u, arktran_block_requests());
    kernel_term();
    EXPECT_EQ(0, arktran_file_threads());
    EXPECT_EQ(0u, arktran_block_requests());
}

}  // namespace
