// Tests of the socket agent arksock, driven through the real kernel by the
// recording harness over real loopback connections: the test holds a plain
// peer socket, the agent serves the other end.  Reads with minimum and
// maximum, replacement, ordered writes, repeating input on a listening
// socket, connects, time-outs, flushes, peers that reset or vanish
// mid-transfer, buffers that cannot be allocated, many sockets in one pass,
// the null requests, the idle pass and the trace.  Every test ends
// with the kernel terminated, no tracked memory and no descriptor left.
#include "agents/arksock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/arkmsg.h"
#include "kel/kelsock.h"
#include "kel/kelstr.h"
#include "kernel/arklib.h"
#include "tests/agents/harness.h"

// Under AddressSanitizer an allocation beyond a gigabyte returns none, as
// malloc does when memory runs out, instead of ending the test program.
#ifdef __SANITIZE_ADDRESS__
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
#endif

namespace {

using std::chrono::milliseconds;

constexpr const char* kReplies[] = {"SOCK_READ_OK",   "SOCK_READH_OK", "SOCK_WRITE_OK",
                                    "SOCK_WRITEH_OK", "SOCK_INPUT_OK", "SOCK_OUTPUT_OK",
                                    "SOCK_CLOSED",    "SOCK_TIMEOUT",  "SOCK_ERROR"};

int count_descriptors() {
    int count = 0;
    if (DIR* directory = opendir("/proc/self/fd")) {
        while (readdir(directory))
            count++;
        closedir(directory);
    }
    return count;
}

// Allocations of more than a gigabyte fail while this lives, as on a machine
// without that much memory: under AddressSanitizer by the options below,
// elsewhere by a limit on the address space a little above what is in use.
class HugeAllocationsFail {
  public:
    HugeAllocationsFail() {
#ifndef __SANITIZE_ADDRESS__
        getrlimit(RLIMIT_AS, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = address_space_in_use() + (1ull << 30);
        EXPECT_EQ(0, setrlimit(RLIMIT_AS, &limit));
#endif
    }
    ~HugeAllocationsFail() {
#ifndef __SANITIZE_ADDRESS__
        setrlimit(RLIMIT_AS, &saved_);
#endif
    }
    HugeAllocationsFail(const HugeAllocationsFail&) = delete;
    HugeAllocationsFail& operator=(const HugeAllocationsFail&) = delete;

  private:
    // Bytes of address space the process has mapped (VmSize).
    static rlim_t address_space_in_use() {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
        return 0;
    }
    rlimit saved_{};
};

// A reply decoded by its name.
struct Reply {
    std::string name;
    uint32_t socket = 0;
    uint32_t tag = 0;
    std::string data;  // READ_OK, READH_OK, TIMEOUT, CLOSED
    std::string text;  // ERROR
};

Reply decode(const ReceivedEvent& event) {
    Reply reply;
    reply.name = event.name;
    const unsigned char* body = event.body.data();
    size_t size = event.body.size();
    if (reply.name == "SOCK_READ_OK" || reply.name == "SOCK_TIMEOUT" ||
        reply.name == "SOCK_CLOSED") {
        SockReadOkMessage* message = nullptr;
        EXPECT_EQ(0, decode_sock_read_ok(body, size, &message));
        if (!message) return reply;
        reply.socket = message->socket;
        reply.tag = message->tag;
        if (message->size) reply.data.assign(reinterpret_cast<char*>(message->data), message->size);
        release_sock_read_ok(&message);
    } else if (reply.name == "SOCK_READH_OK") {
        SockReadhOkMessage* message = nullptr;
        EXPECT_EQ(0, decode_sock_readh_ok(body, size, &message));
        if (!message) return reply;
        reply.socket = message->socket;
        reply.tag = message->tag;
        if (message->size) reply.data.assign(reinterpret_cast<char*>(message->data), message->size);
        release_sock_readh_ok(&message);
    } else if (reply.name == "SOCK_ERROR") {
        SockErrorMessage* message = nullptr;
        EXPECT_EQ(0, decode_sock_error(body, size, &message));
        if (!message) return reply;
        reply.socket = message->socket;
        reply.tag = message->tag;
        reply.text = message->message;
        release_sock_error(&message);
    } else {
        SockOkMessage* message = nullptr;
        EXPECT_EQ(0, decode_sock_ok(body, size, &message));
        if (!message) return reply;
        reply.socket = message->socket;
        reply.tag = message->tag;
        release_sock_ok(&message);
    }
    return reply;
}

class ArksockTest : public AgentHarness {
  protected:
    void SetUp() override {
        descriptors_before = count_descriptors();
        open_before = sock_open_count();
        AgentHarness::SetUp();
        ASSERT_EQ(0, arksock_init());
        agent = arksock_queue();
        ASSERT_FALSE(queue_is_null(agent));
        for (const char* name : kReplies)
            accept(name);
    }
    void TearDown() override {
        for (int fd : plain)
            close(fd);
        for (sock_t socket : served)
            arksock_close(socket);
        AgentHarness::TearDown();
        EXPECT_EQ(open_before, sock_open_count()) << "sockets left open";
        EXPECT_EQ(descriptors_before, count_descriptors()) << "descriptors left open";
    }

    // A plain listening socket of the test on a free loopback port.
    int listener(uint16_t& port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        plain.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        EXPECT_EQ(0, listen(fd, 16));
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        return fd;
    }
    // A plain client socket of the test connected to the port.
    int connect_to(uint16_t port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        plain.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        return fd;
    }
    // A connection: the test's plain peer, and the end the agent serves
    // (accepted through the socket layer: counted and non-blocking).
    void connection(int& peer, sock_t& socket) {
        if (master < 0) master = listener(master_port);
        peer = connect_to(master_port);
        socket = accept_connection(master);
        ASSERT_GT(socket, 0);
        served.push_back(socket);
    }
    // A port on which nobody listens.
    uint16_t closed_port() {
        uint16_t port = 0;
        int fd = listener(port);
        close(fd);
        plain.erase(std::find(plain.begin(), plain.end(), fd));
        return port;
    }

    void read(sock_t socket, uint16_t maximum, uint16_t minimum, uint32_t tag,
              uint16_t timeout = 0) {
        ASSERT_EQ(0, send_read(agent, client(), nullptr, nullptr, nullptr, 0, timeout, socket,
                               maximum, minimum, tag));
    }
    void write(sock_t socket, const std::string& data, uint32_t tag) {
        ASSERT_EQ(0, send_write(agent, client(), nullptr, nullptr, nullptr, 0, 0, socket,
                                data.size(), data.data(), tag));
    }
    void flush(sock_t socket) {
        ASSERT_EQ(0, send_flush(agent, client(), nullptr, nullptr, nullptr, 0, socket));
    }
    static void put(int peer, const std::string& data) {
        ASSERT_EQ(static_cast<ssize_t>(data.size()), send(peer, data.data(), data.size(), 0));
    }
    // Ends the connection with a reset instead of an orderly close.
    void reset(int peer) {
        linger abort{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(peer);
        plain.erase(std::find(plain.begin(), plain.end(), peer));
    }
    // Steps the kernel until the agent holds this many requests (bounded).
    bool until_requests(size_t count, milliseconds limit = milliseconds(5000)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (arksock_request_count() != count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            kernel_step();
        }
        return true;
    }

    std::vector<Reply> replies() const {
        std::vector<Reply> result;
        for (const ReceivedEvent& event : events)
            if (event.name != "SHUTDOWN") result.push_back(decode(event));
        return result;
    }

    QueueId agent{};
    std::vector<int> plain;      // the test's own descriptors
    std::vector<sock_t> served;  // sockets the agent serves, closed with arksock_close
    int master = -1;
    uint16_t master_port = 0;
    int descriptors_before = 0;
    int open_before = 0;
};

TEST(ArksockDialog, EveryCellIsSound) {
    std::string error;
    EXPECT_TRUE(check_dialog("arksock", arksock_dialog(), &error)) << error;
}

TEST_F(ArksockTest, StartUpTwiceDeclaresNothingNew) {
    EXPECT_EQ(0, arksock_init());
    EXPECT_EQ(agent, arksock_queue());
    EXPECT_EQ(50, find_agent("arksock")->priority);
    EXPECT_TRUE(sock_nonblocking());
}

TEST_F(ArksockTest, ReadWithMinimumOneAnswersWhatArrived) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    read(socket, 1024, 1, 41);
    put(peer, "0123456789");
    ASSERT_TRUE(run_until(1));
    std::vector<Reply> got = replies();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("SOCK_READ_OK", got[0].name);
    EXPECT_EQ(static_cast<uint32_t>(socket), got[0].socket);
    EXPECT_EQ(41u, got[0].tag);
    EXPECT_EQ("0123456789", got[0].data);
    EXPECT_EQ(0u, arksock_request_count());
}

TEST_F(ArksockTest, ReadWithMinimumZeroWaitsForTheMaximum) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    read(socket, 16, 0, 1);
    put(peer, "0123456789");
    run_for(milliseconds(300));
    EXPECT_EQ(0u, events.size()) << "answered before the maximum arrived";
    put(peer, "abcdef");
    ASSERT_TRUE(run_until(1));
    Reply reply = decode(events[0]);
    EXPECT_EQ("SOCK_READ_OK", reply.name);
    EXPECT_EQ("0123456789abcdef", reply.data);
}

TEST_F(ArksockTest, MinimumAboveMaximumStillCompletesAtTheMaximum) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    read(socket, 4, 100, 1);
    put(peer, "wxyz");
    ASSERT_TRUE(run_until(1));
    Reply reply = decode(events[0]);
    EXPECT_EQ("SOCK_READ_OK", reply.name);
    EXPECT_EQ("wxyz", reply.data);
}

TEST_F(ArksockTest, HugeReadCarriesMoreThanSixtyFourKilobytes) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    const uint32_t size = 70000;
    ASSERT_EQ(0,
              send_readh(agent, client(), nullptr, nullptr, nullptr, 0, 0, socket, size, size, 5));
    std::string data(size, '\0');
    for (uint32_t i = 0; i < size; i++)
        data[i] = static_cast<char>('a' + i % 26);
    put(peer, data);
    ASSERT_TRUE(run_until(1));
    Reply reply = decode(events[0]);
    EXPECT_EQ("SOCK_READH_OK", reply.name);
    EXPECT_EQ(5u, reply.tag);
    EXPECT_TRUE(reply.data == data) << "received " << reply.data.size() << " bytes";
}

TEST_F(ArksockTest, SecondReadReplacesTheFirstWithoutAReply) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    read(socket, 100, 1, 1);
    read(socket, 100, 1, 2);
    ASSERT_TRUE(until_requests(1));
    put(peer, "data");
    ASSERT_TRUE(run_until(1));
    run_for(milliseconds(300));
    std::vector<Reply> got = replies();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("SOCK_READ_OK", got[0].name);
    EXPECT_EQ(2u, got[0].tag);
    EXPECT_EQ("data", got[0].data);
}

TEST_F(ArksockTest, RepeatingReadAnswersEachArrivalUntilFlushed) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    ASSERT_EQ(0, send_readr(agent, client(), nullptr, nullptr, nullptr, 0, 0, socket, 10, 1, 3));
    put(peer, "ab");
    ASSERT_TRUE(run_until(1));
    put(peer, "cd");
    ASSERT_TRUE(run_until(2));
    std::vector<Reply> got = replies();
    EXPECT_EQ("ab", got[0].data);
    EXPECT_EQ("cd", got[1].data);
    EXPECT_EQ(1u, arksock_request_count());
    flush(socket);
    EXPECT_TRUE(until_requests(0));
}

TEST_F(ArksockTest, TwoWritesOnOneSocketAreServedInOrder) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    write(socket, "hello ", 1);
    write(socket, "world", 2);
    ASSERT_TRUE(run_until(2));
    std::vector<Reply> got = replies();
    EXPECT_EQ("SOCK_WRITE_OK", got[0].name);
    EXPECT_EQ(1u, got[0].tag);
    EXPECT_EQ("SOCK_WRITE_OK", got[1].name);
    EXPECT_EQ(2u, got[1].tag);
    char buffer[32] = {};
    ASSERT_EQ(11, recv(peer, buffer, 11, MSG_WAITALL));
    EXPECT_STREQ("hello world", buffer);
}

// A write that does not fit into the socket buffer holds back the writes
// behind it: the peer (reading on a thread of its own) receives the big
// block whole, then the small one.
TEST_F(ArksockTest, WriteThatGoesOutInPiecesIsNotInterleaved) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    int small_buffer = 16384;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);
    std::string big(2 << 20, 'A');
    const size_t total = big.size() + 100;
    ASSERT_EQ(0, send_writeh(agent, client(), nullptr, nullptr, nullptr, 0, 0, socket, big.size(),
                             big.data(), 1));
    write(socket, std::string(100, 'Z'), 2);
    std::string received;
    std::thread reader([&] {
        std::vector<char> chunk(65536);
        while (received.size() < total) {
            pollfd wait{peer, POLLIN, 0};
            if (poll(&wait, 1, 10000) != 1) return;
            ssize_t n = recv(peer, chunk.data(), chunk.size(), 0);
            if (n <= 0) return;
            received.append(chunk.data(), static_cast<size_t>(n));
        }
    });
    bool answered = run_until(2, milliseconds(20000));
    reader.join();
    ASSERT_TRUE(answered);
    std::vector<Reply> got = replies();
    EXPECT_EQ("SOCK_WRITEH_OK", got[0].name);
    EXPECT_EQ("SOCK_WRITE_OK", got[1].name);
    ASSERT_EQ(total, received.size());
    EXPECT_EQ(big.size(), received.find('Z')) << "the small write came inside the big one";
    EXPECT_EQ(std::string(100, 'Z'), received.substr(big.size()));
}

// Interest outlives the request that needed it, so a connection that goes
// from reading to writing and back costs nothing at the wait set; it is
// taken back once the socket is ready for it with no request waiting, and
// the bytes that made it ready go to the next read.
TEST_F(ArksockTest, InterestStaysUntilTheSocketIsReadyForNobody) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    read(socket, 64, 1, 1);
    put(peer, "first");
    ASSERT_TRUE(run_until(1));
    EXPECT_EQ(unsigned{SOCK_WANT_READ}, sock_watched(socket));
    write(socket, "answer", 2);
    ASSERT_TRUE(run_until(2));
    EXPECT_EQ("SOCK_WRITE_OK", decode(events[1]).name);
    EXPECT_EQ(unsigned{SOCK_WANT_READ}, sock_watched(socket)) << "changed for a write at once";
    put(peer, "second");
    run_for(milliseconds(100));
    EXPECT_EQ(0u, sock_watched(socket));
    read(socket, 64, 1, 3);
    ASSERT_TRUE(run_until(3));
    Reply reply = decode(events[2]);
    EXPECT_EQ("SOCK_READ_OK", reply.name);
    EXPECT_EQ("second", reply.data);
}

TEST_F(ArksockTest, RepeatingInputOnAListeningSocketUntilFlushed) {
    uint16_t port = 0;
    int listening = listener(port);
    ASSERT_EQ(0, send_inputr(agent, client(), nullptr, nullptr, nullptr, 0, 0, listening, 7));
    run_for(milliseconds(300));
    EXPECT_EQ(0u, events.size()) << "input signalled with no connection waiting";
    connect_to(port);
    ASSERT_TRUE(run_until(2)) << "one SOCK_INPUT_OK per pass while a connection waits";
    for (const Reply& reply : replies()) {
        EXPECT_EQ("SOCK_INPUT_OK", reply.name);
        EXPECT_EQ(static_cast<uint32_t>(listening), reply.socket);
        EXPECT_EQ(7u, reply.tag);
    }
    flush(listening);
    ASSERT_TRUE(until_requests(0));
    run_for(milliseconds(300));  // replies sent before the flush arrive
    size_t after_flush = events.size();
    run_for(milliseconds(300));
    EXPECT_EQ(after_flush, events.size()) << "input signalled after the flush";
}

TEST_F(ArksockTest, ConnectToAListeningPortAnswersTheNewSocket) {
    uint16_t port = 0;
    int listening = listener(port);
    std::string service = std::to_string(port);
    struct Case {
        const char* host;
        const char* service;
        uint16_t port;
        uint32_t address;
    } cases[] = {{"", "", port, INADDR_LOOPBACK}, {"127.0.0.1", service.c_str(), 0, 0}};
    for (const Case& c : cases) {
        events.clear();
        ASSERT_EQ(0, send_connect(agent, client(), nullptr, nullptr, nullptr, 0, 0, "tcp", c.host,
                                  c.service, c.port, c.address, 9));
        ASSERT_TRUE(run_until(1));
        Reply reply = decode(events[0]);
        ASSERT_EQ("SOCK_OUTPUT_OK", reply.name) << c.service;
        EXPECT_EQ(9u, reply.tag);
        ASSERT_GT(reply.socket, 0u);
        served.push_back(static_cast<sock_t>(reply.socket));
        int accepted = ::accept(listening, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        plain.push_back(accepted);
        EXPECT_EQ(1, ::write(accepted, "!", 1));
        char byte = 0;
        pollfd wait{static_cast<int>(reply.socket), POLLIN, 0};
        ASSERT_EQ(1, poll(&wait, 1, 5000));
        EXPECT_EQ(1, recv(static_cast<int>(reply.socket), &byte, 1, 0));
        EXPECT_EQ('!', byte);
    }
}

// Without a service, an address literal as host is connected over its own
// family: an IPv6 listener on ::1 gets the connection from ::1.
TEST_F(ArksockTest, ConnectToAnIPv6LiteralUsesIPv6) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    plain.push_back(fd);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        GTEST_SKIP() << "no IPv6 loopback address here";
    ASSERT_EQ(0, listen(fd, 4));
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(0, send_connect(agent, client(), nullptr, nullptr, nullptr, 0, 0, "tcp", "::1", "",
                              ntohs(address.sin6_port), INADDR_LOOPBACK, 5));
    ASSERT_TRUE(run_until(1));
    Reply reply = decode(events[0]);
    ASSERT_EQ("SOCK_OUTPUT_OK", reply.name) << reply.text;
    ASSERT_GT(reply.socket, 0u);
    served.push_back(static_cast<sock_t>(reply.socket));
    EXPECT_EQ(AF_INET6, socket_family(static_cast<sock_t>(reply.socket)));
    sockaddr_in6 peer{};
    length = sizeof peer;
    int accepted = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_GE(accepted, 0);
    plain.push_back(accepted);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&peer.sin6_addr));
}

TEST_F(ArksockTest, ConnectToAClosedPortAnswersAnErrorAndKeepsNoSocket) {
    uint16_t port = closed_port();
    ASSERT_EQ(0, send_connect(agent, client(), nullptr, nullptr, nullptr, 0, 0, "tcp", "", "", port,
                              INADDR_LOOPBACK, 4));
    ASSERT_TRUE(run_until(1));
    run_for(milliseconds(200));
    std::vector<Reply> got = replies();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("SOCK_ERROR", got[0].name);
    EXPECT_EQ("ECONNREFUSED", got[0].text);
    EXPECT_EQ(0u, got[0].socket);
    EXPECT_EQ(4u, got[0].tag);
    EXPECT_EQ(0u, arksock_request_count());
}

TEST_F(ArksockTest, TimeoutCarriesTheBytesReceivedSoFar) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    read(socket, 100, 20, 12, 1);
    put(peer, "abcde");
    ASSERT_TRUE(run_until(1, milliseconds(5000)));
    std::vector<Reply> got = replies();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("SOCK_TIMEOUT", got[0].name);
    EXPECT_EQ(static_cast<uint32_t>(socket), got[0].socket);
    EXPECT_EQ(12u, got[0].tag);
    EXPECT_EQ("abcde", got[0].data);
    EXPECT_EQ(0u, arksock_request_count());
}

// A time-out reply has a 16-bit size: a huge read that timed out after more
// than 65,535 bytes answers the first 65,535 of them.
TEST_F(ArksockTest, HugeReadTimeoutCarriesWhatTheReplyCanHold) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    ASSERT_EQ(0, send_readh(agent, client(), nullptr, nullptr, nullptr, 0, 1, socket, 100000,
                            100000, 13));
    std::string data(70000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('A' + i % 23);
    put(peer, data);
    ASSERT_TRUE(run_until(1, milliseconds(5000)));
    Reply reply = decode(events[0]);
    EXPECT_EQ("SOCK_TIMEOUT", reply.name);
    EXPECT_EQ(13u, reply.tag);
    EXPECT_TRUE(reply.data == data.substr(0, 65535)) << reply.data.size() << " bytes";
}

TEST_F(ArksockTest, FlushCancelsEveryRequestOfTheSocketSilently) {
    int peer, other_peer;
    sock_t socket, other;
    connection(peer, socket);
    connection(other_peer, other);
    flush(socket);  // nothing pending: changes nothing, sends nothing
    read(socket, 10, 1, 1);
    read(other, 10, 1, 3);
    ASSERT_TRUE(until_requests(2));
    flush(socket);
    put(peer, "ignored");
    put(other_peer, "kept");
    ASSERT_TRUE(run_until(1));
    run_for(milliseconds(300));
    std::vector<Reply> got = replies();
    ASSERT_EQ(1u, got.size()) << "a flushed read was answered";
    EXPECT_EQ(3u, got[0].tag);
    EXPECT_EQ("kept", got[0].data);
}

// The synchronous flush lets an owner close a socket with requests pending.
// Bytes whose value at offset i is i mod 251: a lost, repeated or shifted
// piece shows in the comparison.
std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t index = 0; index < size; index++)
        bytes[index] = static_cast<char>(index % 251);
    return bytes;
}

// Reads from the peer on a thread of its own until `total` bytes or the end.
std::string read_peer(int peer, size_t total) {
    std::string received;
    std::vector<char> chunk(65536);
    while (received.size() < total) {
        pollfd wait{peer, POLLIN, 0};
        if (poll(&wait, 1, 10000) != 1) break;
        ssize_t n = recv(peer, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        received.append(chunk.data(), static_cast<size_t>(n));
    }
    return received;
}

// Writes sent through arksock_send_write count as pending from the moment
// they are sent until the socket has taken their last byte, without any
// look at the agent's queue; a block above 65,535 bytes goes in pieces that
// arrive whole and in order.
TEST_F(ArksockTest, CountedWritesArePendingFromSendingUntilWritten) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    int small_buffer = 16384;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);
    const std::string data = patterned(300000);
    EXPECT_FALSE(arksock_writes_pending(socket));
    EXPECT_EQ(5, arksock_send_write(client(), socket, data.data(), data.size(), 0));
    EXPECT_TRUE(arksock_writes_pending(socket)) << "queued writes are pending";
    sock_t other_peer_end;
    int other_peer;
    connection(other_peer, other_peer_end);
    EXPECT_FALSE(arksock_writes_pending(other_peer_end)) << "counted per socket";
    std::string received;
    std::thread reader([&] { received = read_peer(peer, data.size()); });
    bool answered = run_until(5, milliseconds(20000));
    reader.join();
    ASSERT_TRUE(answered);
    for (const Reply& reply : replies())
        EXPECT_EQ("SOCK_WRITE_OK", reply.name);
    EXPECT_FALSE(arksock_writes_pending(socket));
    ASSERT_EQ(data.size(), received.size());
    EXPECT_TRUE(received == data) << "the bytes differ";
}

// A lingering socket belongs to the agent: what arrives is dropped, and the
// socket is closed when the peer closes, once the byte limit is read, or at
// the time limit, whichever comes first.  Nobody is answered.
TEST_F(ArksockTest, LingeringCloseDrainsInputAndClosesAtTheFirstLimit) {
    struct Case {
        const char* label;
        size_t sent;       // bytes the peer sends after the server's last answer
        bool peer_closes;  // the peer closes after sending
        int seconds;
    } cases[] = {
        {"peer closes", 20000, true, 30},
        {"byte limit", 200000, false, 30},
        {"time limit", 10, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int peer;
        sock_t socket;
        connection(peer, socket);
        served.pop_back();  // the agent closes it
        int open = sock_open_count();
        const std::string input = patterned(c.sent);
        std::thread sender([&] { send(peer, input.data(), input.size(), MSG_NOSIGNAL); });
        shut_down_writing(socket);
        arksock_linger(socket, c.seconds, 65536);
        char byte;
        EXPECT_EQ(0, recv(peer, &byte, 1, 0)) << "the peer reads the end of the stream";
        sender.join();
        if (c.peer_closes) {
            close(peer);
            plain.erase(std::find(plain.begin(), plain.end(), peer));
        }
        auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
        while (sock_open_count() == open && std::chrono::steady_clock::now() < deadline)
            kernel_step();
        EXPECT_EQ(open - 1, sock_open_count()) << "the socket was closed";
        EXPECT_EQ(0u, arksock_request_count());
    }
    EXPECT_EQ(0u, events.size());
}

TEST_F(ArksockTest, CloseThroughTheAgentCancelsPendingRequests) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    read(socket, 10, 1, 1);
    ASSERT_TRUE(until_requests(1));
    arksock_flush(socket);
    EXPECT_EQ(0u, arksock_request_count());
    EXPECT_EQ(0, arksock_close(socket));
    served.clear();
    put(peer, "late");
    run_for(milliseconds(300));
    EXPECT_EQ(0u, events.size());
}

TEST_F(ArksockTest, SocketClosedByItsOwnerIsAnsweredClosed) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    read(socket, 10, 1, 6);
    ASSERT_TRUE(until_requests(1));
    socket_close(socket);  // without a flush
    served.clear();
    ASSERT_TRUE(run_until(1));
    Reply reply = decode(events[0]);
    EXPECT_EQ("SOCK_CLOSED", reply.name);
    EXPECT_EQ(6u, reply.tag);
    // A request for a descriptor that is not open is answered the same way.
    events.clear();
    read(socket, 10, 1, 8);
    ASSERT_TRUE(run_until(1));
    reply = decode(events[0]);
    EXPECT_EQ("SOCK_CLOSED", reply.name);
    EXPECT_EQ(8u, reply.tag);
}

TEST_F(ArksockTest, PeerResetMidReadGivesOneClosedReply) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    read(socket, 100, 100, 5);
    put(peer, "0123456789");
    run_for(milliseconds(300));
    ASSERT_EQ(0u, events.size());
    reset(peer);
    ASSERT_TRUE(run_until(1));
    run_for(milliseconds(300));
    std::vector<Reply> got = replies();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("SOCK_CLOSED", got[0].name) << got[0].text;
    EXPECT_EQ(5u, got[0].tag);
}

TEST_F(ArksockTest, PeerResetMidWriteGivesOneClosedReply) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    std::string big(8 << 20, 'B');
    ASSERT_EQ(0, send_writeh(agent, client(), nullptr, nullptr, nullptr, 0, 0, socket, big.size(),
                             big.data(), 6));
    run_for(milliseconds(300));
    ASSERT_EQ(0u, events.size()) << "the peer reads nothing, so the write cannot finish";
    reset(peer);
    ASSERT_TRUE(run_until(1));
    run_for(milliseconds(300));
    std::vector<Reply> got = replies();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("SOCK_CLOSED", got[0].name) << got[0].text;
    EXPECT_EQ(6u, got[0].tag);
    EXPECT_EQ(0u, arksock_request_count());
}

TEST_F(ArksockTest, NullRequestsAreAnsweredAtOnce) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    QueueId me = client();
    send_read(agent, me, nullptr, nullptr, nullptr, 0, 0, 0, 10, 1, 1);
    send_read(agent, me, nullptr, nullptr, nullptr, 0, 0, socket, 0, 0, 2);
    send_readh(agent, me, nullptr, nullptr, nullptr, 0, 0, socket, 0, 0, 3);
    send_write(agent, me, nullptr, nullptr, nullptr, 0, 0, socket, 0, nullptr, 4);
    send_writeh(agent, me, nullptr, nullptr, nullptr, 0, 0, 0, 3, "abc", 5);
    send_input(agent, me, nullptr, nullptr, nullptr, 0, 0, 0, 6);
    send_inputr(agent, me, nullptr, nullptr, nullptr, 0, 0, 0, 7);
    send_output(agent, me, nullptr, nullptr, nullptr, 0, 0, 0, 8);
    const char* expected[] = {"Null read request",  "Null read request",  "Null read request",
                              "Null write request", "Null write request", "Null input request",
                              "Null input request", "Null output request"};
    ASSERT_TRUE(run_until(8));
    std::vector<Reply> got = replies();
    for (uint32_t i = 0; i < 8; i++) {
        EXPECT_EQ("SOCK_ERROR", got[i].name);
        EXPECT_EQ(i + 1, got[i].tag);
        EXPECT_EQ(expected[i], got[i].text) << "tag " << i + 1;
    }
    EXPECT_EQ(0u, arksock_request_count());
}

// A peer that closed its side draws a reset with the first bytes written to
// it; the socket then holds EPIPE as its pending error, which is a closed
// peer too, not a failure of the socket.
TEST_F(ArksockTest, WriteToAPeerThatHasClosedAnswersClosed) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    close(peer);
    plain.erase(std::find(plain.begin(), plain.end(), peer));
    std::string big(4 << 20, 'C');
    ASSERT_EQ(0, send_writeh(agent, client(), nullptr, nullptr, nullptr, 0, 0, socket, big.size(),
                             big.data(), 7));
    ASSERT_TRUE(run_until(1));
    run_for(milliseconds(300));
    std::vector<Reply> got = replies();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("SOCK_CLOSED", got[0].name) << got[0].text;
    EXPECT_EQ(7u, got[0].tag);
    EXPECT_EQ(0u, arksock_request_count());
}

// A read buffer that cannot be had (the size is the requester's, often a
// peer's) is answered to that requester alone; the agent, which serves every
// socket of the server, goes on.  The new read still replaces the old one.
TEST_F(ArksockTest, ReadBufferThatCannotBeAllocatedIsAnsweredOutOfMemory) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    read(socket, 10, 1, 1);
    ASSERT_TRUE(until_requests(1));
    {
        HugeAllocationsFail no_room;
        ASSERT_EQ(0, send_readh(agent, client(), nullptr, nullptr, nullptr, 0, 0, socket,
                                0xF0000000u, 1, 2));
        ASSERT_TRUE(run_until(1));
    }
    Reply reply = decode(events[0]);
    EXPECT_EQ("SOCK_ERROR", reply.name);
    EXPECT_EQ("Out of memory", reply.text);
    EXPECT_EQ(2u, reply.tag);
    EXPECT_EQ(0u, arksock_request_count()) << "the first read was not replaced";
    EXPECT_EQ(1, find_agent("arksock")->cur_threads);
    read(socket, 10, 1, 3);
    put(peer, "still");
    ASSERT_TRUE(run_until(2));
    reply = decode(events[1]);
    EXPECT_EQ("SOCK_READ_OK", reply.name);
    EXPECT_EQ(3u, reply.tag);
    EXPECT_EQ("still", reply.data);
}

// Write data that cannot be decoded for want of memory (here nothing can be
// allocated, not even the reply) leaves the agent running and nothing
// allocated; the next request is served as usual.
TEST_F(ArksockTest, WriteDataOutOfMemoryLeavesTheAgentServing) {
    int peer;
    sock_t socket;
    connection(peer, socket);
    write(socket, "lost", 1);
    mem_fail_after(0);
    EventQueue* queue = find_queue(agent);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (queue->cur_events > 0 && std::chrono::steady_clock::now() < deadline)
        kernel_step();
    mem_fail_after(-1);
    EXPECT_EQ(0, queue->cur_events);
    EXPECT_EQ(1, find_agent("arksock")->cur_threads);
    EXPECT_EQ(0u, arksock_request_count());
    write(socket, "kept", 2);
    ASSERT_TRUE(run_until(1));
    Reply reply = decode(events[0]);
    EXPECT_EQ("SOCK_WRITE_OK", reply.name);
    EXPECT_EQ(2u, reply.tag);
    char buffer[8] = {};
    ASSERT_EQ(4, recv(peer, buffer, 4, MSG_WAITALL));
    EXPECT_STREQ("kept", buffer);
}

// With no request the agent only yields, but each such pass still waits in
// the socket layer for the usual 200 ms unless there is other work: an idle
// server must not turn its loop without pause.  Once its first request (a
// FLUSH of nothing) has set it going, the agent makes a handful of passes
// over one second (a spinning one makes many thousands), and at least one
// (it is not stuck).
TEST_F(ArksockTest, IdleAgentWaitsInsteadOfSpinning) {
    flush(1000);
    Agent* record = find_agent("arksock");
    long before = record->switch_tally;
    run_for(milliseconds(1000));
    long passes = record->switch_tally - before;
    EXPECT_GE(passes, 1);
    EXPECT_LE(passes, 20);
}

// More sockets than a select() set holds, all ready: the one pass that
// follows the requests answers every one of them.
TEST_F(ArksockTest, EveryReadySocketIsServedInTheSamePass) {
    constexpr int kSockets = 100;
    std::vector<sock_t> sockets;
    for (int i = 0; i < kSockets; i++) {
        int peer;
        sock_t socket;
        connection(peer, socket);
        put(peer, "x");
        sockets.push_back(socket);
    }
    for (sock_t socket : sockets) {
        pollfd wait{socket, POLLIN, 0};
        ASSERT_EQ(1, poll(&wait, 1, 5000));
    }
    QueueId me = client();
    for (int i = 0; i < kSockets; i++)
        read(sockets[static_cast<size_t>(i)], 10, 1, static_cast<uint32_t>(i));
    EventQueue* queue = find_queue(me);
    ASSERT_NE(nullptr, queue);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (events.empty() && queue->cur_events == 0 && std::chrono::steady_clock::now() < deadline)
        kernel_step();
    EXPECT_EQ(static_cast<size_t>(kSockets),
              events.size() + static_cast<size_t>(queue->cur_events));
    ASSERT_TRUE(run_until(kSockets));
    EXPECT_EQ(static_cast<size_t>(kSockets), count("SOCK_READ_OK"));
}

TEST_F(ArksockTest, TraceShowsRequestsAndBytes) {
    char directory[] = "/tmp/arksock-trace-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(directory));
    std::string file = std::string(directory) + "/debug.log";
    set_trace_file(file.c_str(), "w");
    trace_on();
    arksock_set_trace(true);
    int peer;
    sock_t socket;
    connection(peer, socket);
    read(socket, 16, 1, 1);
    put(peer, "ABCDEFGHIJ");
    bool answered = run_until(1);
    arksock_set_trace(false);
    trace_off();
    set_trace_file(nullptr, "w");
    ASSERT_TRUE(answered);
    std::ifstream stream(file);
    std::stringstream text;
    text << stream.rdbuf();
    std::string s = std::to_string(socket);
    EXPECT_NE(std::string::npos,
              text.str().find("arksock: READ min=1 max=16 socket=" + s + " timeout=0"));
    EXPECT_NE(std::string::npos, text.str().find("arksock: wait for input on " + s));
    EXPECT_NE(std::string::npos, text.str().find("arksock: -- input ready on " + s));
    EXPECT_NE(std::string::npos, text.str().find("arksock: reading 16 bytes from " + s));
    EXPECT_NE(std::string::npos, text.str().find("arksock: 41 42 43 44 45 46 47 48..."));
    unlink(file.c_str());
    rmdir(directory);
}

}  // namespace
