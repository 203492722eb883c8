// Tests of the connection layer's direct operations over a real loopback
// connection whose buffers are small: a vector written as far as the socket
// takes it and then continued from the count it reported, a file sent from
// an offset and stopped at its length, a file shorter than announced, and
// the results for a peer that has gone.  Patterned bytes (i mod 251) are
// compared byte for byte.
#include "agents/arkconn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kel/kelsock.h"

namespace {

std::string patterned(size_t size, size_t from = 0) {
    std::string bytes(size, '\0');
    for (size_t index = 0; index < size; index++)
        bytes[index] = static_cast<char>((from + index) % 251);
    return bytes;
}

// A connected pair: `server` in non-blocking mode with a small send buffer,
// `peer` with a small receive buffer.
class ArkconnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
        ASSERT_EQ(0, listen(listener, 1));
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 8192;
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_EQ(0, connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address));
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        ASSERT_GT(server, 2);
        close(listener);
        setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        signal(SIGPIPE, SIG_IGN);  // as the socket layer does at start-up
        conn_open(&connection, server);
        snprintf(file_name, sizeof file_name, "/tmp/arkconn-test-XXXXXX");
        file = mkstemp(file_name);
        ASSERT_GE(file, 0);
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
        close(server);
        close(file);
        unlink(file_name);
    }
    // Reads from the peer until `total` bytes or the end.
    std::string read_peer(size_t total) const {
        std::string received;
        std::vector<char> chunk(4096);
        while (received.size() < total) {
            pollfd wait{peer, POLLIN, 0};
            if (poll(&wait, 1, 10000) != 1) break;
            ssize_t n = recv(peer, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            received.append(chunk.data(), static_cast<size_t>(n));
        }
        return received;
    }
    // Waits (bounded) until the server's socket can take bytes again.
    void wait_writable() const {
        pollfd wait{server, POLLOUT, 0};
        ASSERT_EQ(1, poll(&wait, 1, 10000));
    }

    int server = -1;
    int peer = -1;
    int file = -1;
    char file_name[64] = {};
    Connection connection{};
};

// The socket takes part of the vector; the caller goes on from the count
// conn_write reported, and the peer receives the pieces whole and in order.
TEST_F(ArkconnTest, PartialVectorWritesGoOnFromTheReportedCount) {
    const std::string header = "HEADER\r\n\r\n";
    const std::string body = patterned(1 << 20);
    const std::string expected = header + body;
    std::string received;
    std::thread reader([&] { received = read_peer(expected.size()); });
    size_t done = 0;
    int blocked = 0;
    while (done < expected.size()) {
        iovec pieces[2];
        int count = 0;
        if (done < header.size())
            pieces[count++] = {const_cast<char*>(header.data()) + done, header.size() - done};
        size_t body_done = done > header.size() ? done - header.size() : 0;
        pieces[count++] = {const_cast<char*>(body.data()) + body_done, body.size() - body_done};
        size_t written = 0;
        ConnResult result = conn_write(&connection, pieces, count, false, &written);
        done += written;
        if (result == ConnResult::blocked) {
            blocked++;
            wait_writable();
        } else {
            ASSERT_EQ(ConnResult::done, result);
        }
    }
    reader.join();
    EXPECT_GT(blocked, 0) << "the socket never filled: the test shows nothing";
    ASSERT_EQ(expected.size(), received.size());
    EXPECT_TRUE(received == expected) << "the bytes differ";
}

// A file is sent from the offset for the count and no further, across as
// many blocked sends as the slow peer causes; a file that ends before the
// count reports closed with what it sent.
TEST_F(ArkconnTest, FileIsSentFromTheOffsetAndStopsAtTheLength) {
    const std::string contents = patterned(3 << 20);
    ASSERT_EQ(static_cast<ssize_t>(contents.size()), write(file, contents.data(), contents.size()));
    const size_t start = 1000, count = (2 << 20) + 7;
    const size_t short_file_bytes = 10;
    std::string received;
    std::thread reader([&] { received = read_peer(count + short_file_bytes + 1); });
    off_t offset = start;
    size_t total = 0;
    while (total < count) {
        size_t sent = 0;
        ConnResult result = conn_send_file(&connection, file, &offset, count - total, &sent);
        total += sent;
        if (result == ConnResult::blocked)
            wait_writable();
        else
            ASSERT_EQ(ConnResult::done, result);
    }
    EXPECT_EQ(static_cast<off_t>(start + count), offset);
    off_t near_end = static_cast<off_t>(contents.size() - short_file_bytes);
    size_t sent = 0;
    for (;;) {
        size_t more = 0;
        ConnResult result = conn_send_file(&connection, file, &near_end, 100 - sent, &more);
        sent += more;
        if (result != ConnResult::blocked) {
            EXPECT_EQ(ConnResult::closed, result) << "a file shorter than the count";
            break;
        }
        wait_writable();
    }
    EXPECT_EQ(short_file_bytes, sent);
    shutdown(server, SHUT_WR);  // the reader sees the end: nothing beyond what was sent
    reader.join();
    ASSERT_EQ(count + short_file_bytes, received.size());
    EXPECT_TRUE(received ==
                contents.substr(start, count) + contents.substr(contents.size() - short_file_bytes))
        << "the bytes differ";
}

TEST_F(ArkconnTest, PeerThatHasGoneIsClosedAndEmptyInputIsBlocked) {
    char buffer[16];
    size_t count = 1;
    EXPECT_EQ(ConnResult::blocked, conn_read(&connection, buffer, sizeof buffer, &count));
    EXPECT_EQ(0u, count);
    ASSERT_EQ(5, send(peer, "hello", 5, 0));
    pollfd wait{server, POLLIN, 0};
    ASSERT_EQ(1, poll(&wait, 1, 10000));
    EXPECT_EQ(ConnResult::done, conn_read(&connection, buffer, sizeof buffer, &count));
    EXPECT_EQ(5u, count);
    linger abort{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(peer);
    peer = -1;
    ASSERT_EQ(1, poll(&wait, 1, 10000));
    EXPECT_EQ(ConnResult::closed, conn_read(&connection, buffer, sizeof buffer, &count));
    iovec piece{buffer, 5};
    size_t written = 0;
    EXPECT_EQ(ConnResult::closed, conn_write(&connection, &piece, 1, false, &written));
}

// A kept descriptor serves the same file again without an open; a file
// replaced under its name, or of another size than the caller expects, is
// opened anew; what is not a regular file is refused; closing the table
// closes every kept descriptor.
TEST_F(ArkconnTest, KeptFilesFollowChangesOfTheirPath) {
    const std::string first = patterned(100), second = patterned(120, 7);
    ASSERT_EQ(100, write(file, first.data(), first.size()));
    int kept = conn_file_open(file_name, first.size());
    ASSERT_GE(kept, 0);
    EXPECT_EQ(kept, conn_file_open(file_name, first.size())) << "the same file is kept";

    std::string replacement = std::string(file_name) + ".new";
    int other = open(replacement.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_EQ(120, write(other, second.data(), second.size()));
    close(other);
    ASSERT_EQ(0, rename(replacement.c_str(), file_name));
    int fresh = conn_file_open(file_name, second.size());
    ASSERT_GE(fresh, 0);
    char bytes[200];
    ASSERT_EQ(120, pread(fresh, bytes, sizeof bytes, 0));
    EXPECT_EQ(second, std::string(bytes, 120)) << "the replaced file is read";

    EXPECT_EQ(-1, conn_file_open("/dev/null", 0)) << "not a regular file";
    conn_files_close();
    EXPECT_EQ(-1, fcntl(fresh, F_GETFD)) << "closed with the table";
}

}  // namespace
