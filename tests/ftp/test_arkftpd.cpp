// Tests of arkftpd under the real kernel with its socket, timer and transfer
// agents: a passive port taken by another data thread makes the next one
// listen on the next port; the transfer request may come before or after
// the client connects; exactly TYPE A sends CR LF line ends; ABOR closes
// the connection and answers FTPD_ABORTED; a refused active connection
// answers FTPD_ERROR.  Memory is checked by the harness.
#include "ftp/arkftpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "agents/arkmsg.h"
#include "ftp/arkftpl.h"
#include "kel/kelexdr.h"
#include "kel/kelsock.h"
#include "tests/agents/harness.h"

namespace {

using std::chrono::milliseconds;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr const char* kLoopbackText = "127.0.0.1";

class ArkftpdTest : public AgentHarness {
  protected:
    void SetUp() override {
        AgentHarness::SetUp();
        ASSERT_EQ(0, arkftpd_init());
        for (const char* name :
             {"FTPD_PASS_OK", "FTPD_CONNECTED", "FTPD_END", "FTPD_ERROR", "FTPD_ABORTED"})
            accept(name);
        file = ::testing::TempDir() + "ftpd-" + std::to_string(getpid()) + ".txt";
        std::ofstream(file, std::ios::binary) << "a\nb\n";
    }
    void TearDown() override {
        for (int s : peers)
            close(s);
        unlink(file.c_str());
        AgentHarness::TearDown();
    }

    // A data thread opened passively for the control number; its port.
    uint16_t open_passive(uint32_t number, uint16_t first_port, QueueId* data) {
        Thread* thread = ftpd_create_thread(number);
        EXPECT_NE(nullptr, thread);
        *data = thread->queue->qid;
        unsigned char body[64];
        size_t size = exdr_put(body, FTPD_PASSIVE_FORMAT, number, first_port, kLoopbackText, "");
        send_event(*data, client(), "FTPD_PASSIVE", body, size);
        size_t before = count("FTPD_PASS_OK");
        EXPECT_TRUE(run_until(events.size() + 1));
        EXPECT_EQ(before + 1, count("FTPD_PASS_OK"));
        uint32_t address = 0;
        uint16_t port = 0;
        const std::vector<ReceivedEvent> replies = received("FTPD_PASS_OK");
        const ReceivedEvent& reply = replies.back();
        exdr_get(reply.body.data(), reply.body.size(), FTPD_PASS_OK_FORMAT, &address, &port);
        return port;
    }
    void request(QueueId data, const char* name, bool passive, int type, uint16_t port = 0) {
        unsigned char body[512];
        size_t size = exdr_put(body, FTPD_TRANSFER_FORMAT, 1u, passive ? 1 : 0, type, file.c_str(),
                               0u, kLoopbackText, port, 10);
        send_event(data, client(), name, body, size);
    }
    int connect_to(uint16_t port) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(kLoopback);
        EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address));
        peers.push_back(s);
        return s;
    }
    std::string read_all(int s) {
        std::string text;
        char buffer[4096];
        for (;;) {
            pollfd wait{s, POLLIN, 0};
            if (poll(&wait, 1, 0) <= 0) {
                run_for(milliseconds(20));
                if (poll(&wait, 1, 0) <= 0) continue;
            }
            ssize_t got = read(s, buffer, sizeof buffer);
            if (got <= 0) return text;
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    // Runs the kernel until `n` events of the name were recorded.
    bool wait_for(const char* name, size_t n) {
        for (int turn = 0; turn < 250 && count(name) < n; turn++)
            run_for(milliseconds(20));
        return count(name) >= n;
    }
    std::string file;
    std::vector<int> peers;
};

TEST_F(ArkftpdTest, PassivePortsAreNotSharedAndBothOrdersTransfer) {
    QueueId first = NULL_QUEUE, second = NULL_QUEUE;
    uint16_t port = open_passive(1, 23400, &first);
    ASSERT_GE(port, 23400);
    uint16_t next = open_passive(2, port, &second);
    EXPECT_GT(next, port);  // the port is held by the first thread: a later one is taken
    EXPECT_EQ(2, ftpd_passive_ports());
    struct Case {
        QueueId data;
        uint16_t port;
        bool request_first;
        int type;
        const char* bytes;
    } cases[] = {
        {first, port, true, FTP_TYPE_ASCII, "a\r\nb\r\n"},
        {second, next, false, 1 | 8, "a\nb\n"},  // TYPE A N: binary
    };
    for (const Case& c : cases) {
        size_t ends = count("FTPD_END");
        if (c.request_first) request(c.data, "FTPD_PUT_FILE", true, c.type);
        run_for(milliseconds(20));
        int s = connect_to(c.port);
        if (!c.request_first) {
            run_for(milliseconds(20));
            request(c.data, "FTPD_PUT_FILE", true, c.type);
        }
        EXPECT_EQ(c.bytes, read_all(s));
        EXPECT_TRUE(wait_for("FTPD_END", ends + 1));
    }
    EXPECT_EQ(0, ftpd_passive_ports());  // given back once the clients came
}

// A port given back is not offered again at once: passive opens go up
// through the 200 ports from the first one (skipping those held) and start
// again at the bottom of the range; beyond it no port is taken.
TEST_F(ArkftpdTest, PassivePortsRotateThroughTheirRange) {
    constexpr uint16_t kFirst = 24600;
    auto close_all = [&](std::vector<QueueId>& threads) {
        for (QueueId data : threads)
            send_event(data, client(), "FTPD_CLOSECTRL", "", 1);
        threads.clear();
        for (int turn = 0; turn < 200 && ftpd_passive_ports() > 0; turn++)
            run_for(milliseconds(10));
        ASSERT_EQ(0, ftpd_passive_ports());
    };
    std::vector<QueueId> held(1);
    uint16_t first = open_passive(1, kFirst, &held[0]);
    close_all(held);
    held.resize(1);
    uint16_t second = open_passive(2, kFirst, &held[0]);
    EXPECT_GT(second, first);  // free again, but not offered again at once
    close_all(held);
    // Holding every port of the range: the last opens find none.
    uint16_t previous = second;
    int wraps = 0;
    size_t errors = count("FTPD_ERROR");
    for (uint32_t number = 3; number < 3 + 201 && count("FTPD_ERROR") == errors; number++) {
        Thread* thread = ftpd_create_thread(number);
        ASSERT_NE(nullptr, thread);
        held.push_back(thread->queue->qid);
        unsigned char body[64];
        size_t size = exdr_put(body, FTPD_PASSIVE_FORMAT, number, kFirst, kLoopbackText, "");
        size_t before = events.size();
        send_event(thread->queue->qid, client(), "FTPD_PASSIVE", body, size);
        ASSERT_TRUE(run_until(before + 1));
        if (events.back().name != "FTPD_PASS_OK") break;
        uint32_t address = 0;
        uint16_t port = 0;
        exdr_get(events.back().body.data(), events.back().body.size(), FTPD_PASS_OK_FORMAT,
                 &address, &port);
        EXPECT_GE(port, kFirst);
        EXPECT_LT(port, kFirst + 200);
        if (port <= previous) wraps++;
        previous = port;
    }
    EXPECT_EQ(errors + 1, count("FTPD_ERROR"));
    EXPECT_EQ(1, wraps);
    EXPECT_LE(ftpd_passive_ports(), 200);
    close_all(held);
}

TEST_F(ArkftpdTest, AbortAndRefusedConnection) {
    QueueId data = NULL_QUEUE;
    uint16_t port = open_passive(3, 23500, &data);
    int s = connect_to(port);
    run_for(milliseconds(20));
    send_event(data, client(), "FTPD_ABORT", "", 1);
    EXPECT_TRUE(wait_for("FTPD_ABORTED", 1));
    char byte;
    EXPECT_EQ(0, read(s, &byte, 1));  // closed by the abort
    // An active connection to a port where nobody listens.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length));
    close(probe);
    Thread* active = ftpd_create_thread(4);
    ASSERT_NE(nullptr, active);
    request(active->queue->qid, "FTPD_PUT_FILE", false, 4, ntohs(address.sin_port));
    EXPECT_TRUE(wait_for("FTPD_ERROR", 1));
    EXPECT_EQ(0u, count("FTPD_CONNECTED"));
}

}  // namespace
