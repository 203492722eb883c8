// The SSL agent under the real kernel: a listener opened by SSL_OPEN, a
// client's handshake handed over with SSL_ACCEPT, and the requests of the
// original interface (read, write, file slice, close) served on the
// connection while an OpenSSL client on another operating-system thread
// talks to it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "agents/arksslm.h"
#include "kel/kelexdr.h"
#include "kel/kelmem.h"
#include "kel/kelsock.h"
#include "ssl/arkssl.h"
#include "tests/agents/harness.h"

namespace {

// The address is zeroed, so the bind asks for port 0 and the system picks an unused one, which
// getsockname then reports in network byte order. Closing the probe frees the port for the
// listener.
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

// A blocking TLS client: sends `request`, then reads until the server's end.
std::string tls_client(int port, const std::string& request) {
    int fd = -1;
    // The client may start before the listener is open, so a refused connection is retried with a
    // new socket, up to 200 times 20 ms apart, about four seconds of waiting.
    for (int attempt = 0; attempt < 200 && fd < 0; attempt++) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // This text ends up in the caller's comparison and so names the cause there.
    if (fd < 0) return "no connection";
    // A client context does not verify the peer by default, so the self-signed certificate is
    // accepted.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    std::string received;
    if (SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char block[16384];
        int got = 0;
        // Blocks until data comes and stops at the first result that is not positive, so the
        // function returns only after the server has ended the connection.
        while ((got = SSL_read(ssl, block, sizeof block)) > 0)
            received.append(block, static_cast<size_t>(got));
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    return received;
}

class ArksslAgentTest : public AgentHarness {
  protected:
    void SetUp() override {
        AgentHarness::SetUp();
        char pattern[] = "/tmp/arkssl-agent-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        directory = pattern;
        std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-days 2 -subj /CN=localhost -keyout " +
            directory + "/key.pem -out " + directory + "/cert.pem >/dev/null 2>&1";
        ASSERT_EQ(0, system(command.c_str()));
        port = free_port();
        // The temporary stream is destroyed at the end of the statement, so the file is complete
        // and closed before the agent is told to read it.
        std::ofstream(directory + "/ssl.cfs")
            << "[server]\n    port = " << port << "\n    ipaddress = 127.0.0.1\n    refresh = 0\n"
            << "[ssl]\n    cert-file = " << directory << "/cert.pem\n    cert-key = " << directory
            << "/key.pem\n";
        // The 100 leading dashes must not reach the client; a slice starting at offset 100 is
        // exactly `body`.
        std::ofstream(directory + "/body.bin") << std::string(100, '-') << body;
    }
    void TearDown() override {
        AgentHarness::TearDown();
        // Prints what is still allocated once the harness has shut down; this is a help for
        // diagnosis and does not fail the test.
        if (mem_used() != 0) write_memory_report(stdout);
        std::string command = "rm -rf " + directory;
        EXPECT_EQ(0, system(command.c_str()));
    }
    std::string directory;
    int port = 0;
    // 40011 bytes, more than the 16384 a single TLS record can carry, so the slice needs several
    // records.
    std::string body = std::string(40000, 'b') + "end of file";
};

// Requests go out one at a time, and each answer is awaited before the next, so events[n] is the
// answer to step n. The client thread runs alongside and its whole input is compared at the end.
TEST_F(ArksslAgentTest, ServesReadsWritesAndFileSlicesAfterTheHandshake) {
    ASSERT_EQ(0, arkssl_init());
    for (const char* name :
         {"SSL_ACCEPT", "SSL_READ_OK", "SSL_WRITE_OK", "SSL_PUTF_OK", "SSL_ERROR"})
        accept(name);
    QueueId agent = find_thread("arkssl", "main")->queue->qid;
    std::string file = directory + "/ssl.cfs";
    ASSERT_EQ(0, send_ssl_open(agent, client(), nullptr, nullptr, nullptr, 0, file.c_str()));
    std::string received;
    // Only the client thread writes `received`, and this thread reads it after the join, so no
    // lock is needed.
    std::thread peer([&] { received = tls_client(port, "hello request"); });

    // Has a longer limit than the later waits because it covers the client's connection attempts
    // and the handshake.
    ASSERT_TRUE(run_until(1, std::chrono::milliseconds(10000)));
    ASSERT_EQ("SSL_ACCEPT", events[0].name);
    SslAcceptMessage* accepted = nullptr;
    ASSERT_EQ(0, decode_ssl_accept(events[0].body.data(), events[0].body.size(), &accepted));
    // Copied out because the decoded message is released below, while the socket is needed until
    // the end.
    auto socket = static_cast<sock_t>(accepted->socket);
    EXPECT_TRUE(!accepted->user || !*accepted->user);  // no client certificate
    // The text gives the protocol and then the cipher; the 13 characters compared are "TLSv1.3:
    // TLS_", which leaves the choice of cipher open.
    EXPECT_EQ(0, strncmp(accepted->cipher, "TLSv1.3: TLS_", 13)) << accepted->cipher;
    release_ssl_accept(&accepted);
    // The sender of SSL_ACCEPT serves this one connection, so the later requests go to it and not
    // to the agent's main queue.
    QueueId connection = events[0].sender;

    send_ssl_read_request(connection, client(), nullptr, nullptr, nullptr, 0, 100);
    ASSERT_TRUE(run_until(2));
    ASSERT_EQ("SSL_READ_OK", events[1].name);
    SslReadOkMessage* read = nullptr;
    ASSERT_EQ(0, decode_ssl_read_ok(events[1].body.data(), events[1].body.size(), &read));
    // Up to 100 bytes were asked for, but the answer comes with the 13 that the client sent.
    EXPECT_EQ("hello request", std::string(reinterpret_cast<char*>(read->data), read->size));
    release_ssl_read_ok(&read);

    const char reply[] = "written by the server\n";
    send_ssl_write_request(connection, client(), nullptr, nullptr, nullptr, 0, 0, socket,
                           sizeof reply - 1, reply, 7);
    ASSERT_TRUE(run_until(3));
    ASSERT_EQ("SSL_WRITE_OK", events[2].name);
    // The format holds the socket before the tag, so both need a place even though only the tag,
    // the 7 passed above, is checked.
    uint32_t echoed_socket = 0, tag = 0;
    exdr_get(events[2].body.data(), events[2].body.size(), SSL_WRITE_OK_FORMAT, &echoed_socket,
             &tag);
    EXPECT_EQ(7u, tag);

    // The slice starts at 100, and the final 0 stands for no upper limit: of 40111 bytes in the
    // file, 40011 are reported as sent.
    std::string slice = directory + "/body.bin";
    send_ssl_put_slice(connection, client(), nullptr, nullptr, nullptr, 0, socket, slice.c_str(),
                       100, 0);
    ASSERT_TRUE(run_until(4));
    ASSERT_EQ("SSL_PUTF_OK", events[3].name);
    uint32_t sent = 0;
    exdr_get(events[3].body.data(), events[3].body.size(), SSL_PUTF_OK_FORMAT, &sent);
    EXPECT_EQ(body.size(), sent);

    // The client owns the socket after the hand-over (here: the test).
    send_ssl_close(connection, client(), nullptr, nullptr, nullptr, 0);
    // Gives the connection's thread time to handle the close request before the socket goes away
    // beneath it.
    run_for(std::chrono::milliseconds(100));
    socket_close(socket);
    run_for(std::chrono::milliseconds(100));
    // Must follow the closing of the socket: the client reads until the server's end, so an
    // earlier join could wait for ever.
    peer.join();
    EXPECT_EQ(reply + body, received);
    EXPECT_EQ(0u, count("SSL_ERROR"));
}

}  // namespace
