// Tests of the SSL agent: its dialog, the certificate time texts of the
// verification trace, the private-key check and the contexts built from a
// host's settings (protocol floor, verification mode, tickets).
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/kelini.h"
#include "kel/kelmem.h"
#include "kel/kelsymb.h"
#include "kernel/arklib.h"
#include "ssl/arkssl.h"
#include "ssl/arkssl_conn.h"
#include "ssl/arkssl_tls.h"

namespace {

// The dialog check gets `error` by pointer, so its text can be printed beside the failed
// expectation.
TEST(Arkssl, DialogIsSound) {
    std::string error;
    EXPECT_TRUE(check_dialog("arkssl", arkssl_dialog(), &error)) << error;
}

// A two-digit year is split at 50: 49 gives 2049 and 99 gives 1999, while the 14-digit form
// carries its own century. Without seconds the text shows :00, and without the final Z it has no
// GMT. Days below ten are padded with a space to two columns. The rejected inputs are a month 13,
// a text that ends after the day, and one with the letter O in place of a zero.
TEST(ArksslTls, CertificateTimesAsTraced) {
    struct Case {
        const char* asn1;
        const char* text;
    } cases[] = {
        {"260105093007Z", "Jan  5 09:30:07 2026 GMT"},
        {"991231235959Z", "Dec 31 23:59:59 1999 GMT"},
        {"491231235959Z", "Dec 31 23:59:59 2049 GMT"},
        {"20500701120000Z", "Jul  1 12:00:00 2050 GMT"},
        {"2601050930", "Jan  5 09:30:00 2026"},
        {"261305093007Z", "ASN1: Bad time value"},
        {"26010509", "ASN1: Bad time value"},
        {"26O105093007Z", "ASN1: Bad time value"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, tls_time_text(c.asn1)) << c.asn1;
}

// A directory with a fresh self-signed certificate and key made by the
// openssl command, and a settings table pointing at them.
class ContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/arkssl-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        directory = pattern;
        // With -nodes the key is written without a passphrase, so neither the command nor the
        // later loading of the key has to ask for one. The output is discarded, which leaves the
        // exit status as the sign of failure.
        std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-days 2 -subj /CN=localhost -keyout " +
            directory + "/key.pem -out " + directory + "/cert.pem >/dev/null 2>&1";
        ASSERT_EQ(0, system(command.c_str()));
        config = create_symbol_table(__FILE__, __LINE__);
        set("ssl:cert-file", directory + "/cert.pem");
        set("ssl:cert-key", directory + "/key.pem");
    }
    void TearDown() override {
        destroy_symbol_table(config);
        std::string command = "rm -rf " + directory;
        ASSERT_EQ(0, system(command.c_str()));
    }
    // May be called again for a key that is already set; the tests rely on the latest value being
    // the one a context is built from.
    void set(const char* key, const std::string& value) {
        create_symbol(config, key, value.c_str(), __FILE__, __LINE__);
    }
    // Holds no trailing slash, so users add "/name" to it.
    std::string directory;
    SymbolTable* config = nullptr;
};

// The certificate is a well-formed PEM file without a private key, so being readable PEM is not
// enough to pass. The key is an elliptic-curve one, which a check limited to RSA would refuse.
TEST_F(ContextTest, KeyOfAnyTypeIsReadableAndOtherFilesAreNot) {
    EXPECT_TRUE(tls_private_key_readable((directory + "/key.pem").c_str()));
    EXPECT_FALSE(tls_private_key_readable((directory + "/cert.pem").c_str()));
    EXPECT_FALSE(tls_private_key_readable((directory + "/missing.pem").c_str()));
}

TEST_F(ContextTest, DefaultsOfferTls12AndUpAndTickets) {
    // Starts at a value other than the expected one, so that ok can only have been stored by the
    // call.
    TlsBuild result = TlsBuild::no_context;
    SSL_CTX* context = tls_build_context(config, "<any>", &result);
    ASSERT_EQ(TlsBuild::ok, result);
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(context));
    EXPECT_EQ(SSL_VERIFY_NONE, SSL_CTX_get_verify_mode(context));
    // The options are a bit mask: a zero result means the flag is clear and tickets are offered,
    // while a nonzero one on the next line means renegotiation is refused.
    EXPECT_EQ(0u, SSL_CTX_get_options(context) & SSL_OP_NO_TICKET);
    EXPECT_NE(0u, SSL_CTX_get_options(context) & SSL_OP_NO_RENEGOTIATION);
    // A built context belongs to the caller, who has to free it.
    SSL_CTX_free(context);
}

// The values 1 and 3 both request a certificate but let the handshake go on without one; 2 also
// fails it when none is sent. An empty setting acts like 0.
TEST_F(ContextTest, SettingsChangeVerificationProtocolAndTickets) {
    struct Case {
        const char* verify;
        int mode;
    } cases[] = {
        {"1", SSL_VERIFY_PEER},
        {"3", SSL_VERIFY_PEER},
        {"2", SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
        {"0", SSL_VERIFY_NONE},
        {"", SSL_VERIFY_NONE},
    };
    set("ssl:min-protocol", "TLSv1.3");
    set("ssl:session-tickets", "0");
    // The protocol and ticket settings stay fixed while the verification value changes, so each
    // round builds a fresh context and shows that the settings do not disturb one another.
    for (const Case& c : cases) {
        set("ssl:verify-client", c.verify);
        TlsBuild result = TlsBuild::no_context;
        SSL_CTX* context = tls_build_context(config, "host", &result);
        ASSERT_NE(nullptr, context);
        EXPECT_EQ(c.mode, SSL_CTX_get_verify_mode(context)) << c.verify;
        EXPECT_EQ(TLS1_3_VERSION, SSL_CTX_get_min_proto_version(context));
        // The setting and the flag have opposite senses: tickets set to "0" must turn the
        // NO_TICKET bit on.
        EXPECT_NE(0u, SSL_CTX_get_options(context) & SSL_OP_NO_TICKET);
        SSL_CTX_free(context);
    }
}

// First the certificate is good and the key file holds no key, which reports private_key. Then the
// certificate is missing too while the key is still wrong, and the result is certificate: the
// certificate is looked at first.
TEST_F(ContextTest, MissingCertificateOrKeyIsNamed) {
    set("ssl:cert-key", directory + "/cert.pem");
    TlsBuild result = TlsBuild::ok;
    EXPECT_EQ(nullptr, tls_build_context(config, "host", &result));
    EXPECT_EQ(TlsBuild::private_key, result);
    EXPECT_NE("", tls_error_text());
    set("ssl:cert-file", directory + "/none.pem");
    EXPECT_EQ(nullptr, tls_build_context(config, "host", &result));
    EXPECT_EQ(TlsBuild::certificate, result);
}

// A TLS session over one end of a socket pair, with an OpenSSL client on
// the other end; the handshake is driven from both sides without blocking.
class SessionTest : public ContextTest {
  protected:
    void SetUp() override {
        // Must come first, because the server context is built from the table and files made
        // there.
        ContextTest::SetUp();
        int ends[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
        // Both ends are driven by this one thread; a blocking call on either would wait for a peer
        // that cannot move until the call returns.
        for (int end : ends)
            fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
        server_end = ends[0];
        client_end = ends[1];
        TlsBuild result = TlsBuild::no_context;
        server_context = tls_build_context(config, "test", &result);
        ASSERT_NE(nullptr, server_context);
        session = tls_session_new(server_context, server_end, NULL_QUEUE);
        ASSERT_NE(nullptr, session);
        client_context = SSL_CTX_new(TLS_client_method());
        client = SSL_new(client_context);
        SSL_set_fd(client, client_end);
        SSL_set_connect_state(client);
        bool server_done = false, client_done = false;
        // Each turn advances the client, then the server, then pushes out what the server has
        // queued, so the client has something to read in the next turn. A result other than 1 just
        // means another try, and the limit of 100 turns makes a stalled handshake fail instead of
        // hang.
        for (int turn = 0; turn < 100 && !(server_done && client_done); turn++) {
            if (!client_done) client_done = SSL_do_handshake(client) == 1;
            if (!server_done) server_done = SSL_accept(session->ssl) == 1;
            tls_flush(session);
        }
        ASSERT_TRUE(server_done && client_done);
        // Filled in by hand, so that the conn_ calls of the tests go through the TLS session
        // instead of a plain socket.
        connection.socket = server_end;
        connection.transport = &tls_transport;
        connection.transport_state = session;
    }
    void TearDown() override {
        SSL_free(client);
        SSL_CTX_free(client_context);
        tls_session_release(&session);
        SSL_CTX_free(server_context);
        // The descriptors are closed here because SSL_set_fd leaves the client's with its caller,
        // and the server's is the fixture's own as well.
        close(server_end);
        close(client_end);
        ContextTest::TearDown();
    }
    // What the client reads while the server's outbox is flushed.
    std::string drain(size_t expected) {
        std::string received;
        char block[65536];
        // Flushing and reading alternate because each read makes room in the socket pair for the
        // next flush. A read that finds nothing returns no positive count and is simply retried;
        // if the turns run out, the short result fails the caller's comparison.
        for (int turn = 0; turn < 100000 && received.size() < expected; turn++) {
            tls_flush(session);
            int got = SSL_read(client, block, sizeof block);
            if (got > 0) received.append(block, static_cast<size_t>(got));
        }
        return received;
    }
    int server_end = -1, client_end = -1;
    SSL_CTX* server_context = nullptr;
    SSL_CTX* client_context = nullptr;
    SSL* client = nullptr;
    TlsSession* session = nullptr;
    // Borrows the socket and session above; the fixture releases both itself.
    Connection connection{};
};

TEST_F(SessionTest, WhatTheSocketDoesNotTakeWaitsInOrderInTheOutbox) {
    std::string data(3 * 1024 * 1024, '\0');
    // The term index * 7 alone repeats every 256 bytes, so shifted blocks would look alike. Adding
    // index / 4096 changes the pattern per block: byte 0 is 0, and byte 4096 is 28672 + 1, whose
    // low byte is 1. Lost or swapped neighbouring blocks therefore show up.
    for (size_t index = 0; index < data.size(); index++)
        data[index] = static_cast<char>(index * 7 + index / 4096);
    iovec piece{data.data(), data.size()};
    size_t written = 0;
    // The write never blocks: the socket pair takes far less than this.
    ASSERT_EQ(ConnResult::done, conn_write(&connection, &piece, 1, false, &written));
    // All 3 MiB count as written although part of them still waits in the outbox; the caller must
    // not send the rest again.
    EXPECT_EQ(data.size(), written);
    EXPECT_GT(tls_unsent(session), 0u);
    // While bytes wait, no more of a file is encrypted.
    char path[] = "/tmp/arkssl-file-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    ASSERT_EQ(5, write(file, "hello", 5));
    off_t offset = 0;
    size_t sent = 0;
    // A blocked call leaves the offset at 0, so the same call can be repeated later without
    // skipping bytes. The file's own position is already 5 after the write, so the offset decides
    // where sending starts.
    EXPECT_EQ(ConnResult::blocked, conn_send_file(&connection, file, &offset, 5, &sent));
    EXPECT_EQ(0, offset);
    // Equality also proves that no file byte got in between the waiting data.
    EXPECT_EQ(data, drain(data.size()));
    EXPECT_EQ(0u, tls_unsent(session));
    EXPECT_EQ(ConnResult::done, conn_send_file(&connection, file, &offset, 5, &sent));
    EXPECT_EQ("hello", drain(5));
    close(file);
    unlink(path);
}

TEST_F(SessionTest, ReadsDeliverWhatTheClientSentAndItsEnd) {
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    // The size less one leaves out the terminating zero, so 18 bytes are sent.
    ASSERT_GT(SSL_write(client, request, sizeof request - 1), 0);
    char into[256];
    size_t count = 0;
    ASSERT_EQ(ConnResult::done, conn_read(&connection, into, sizeof into, &count));
    EXPECT_EQ(std::string(request), std::string(into, count));
    // With the session open and nothing pending the answer is blocked, which a caller must keep
    // apart from closed.
    EXPECT_EQ(ConnResult::blocked, conn_read(&connection, into, sizeof into, &count));
    // Sends the TLS close notice while the socket itself stays open, so the closed result below
    // comes from the notice and not from an end of file.
    SSL_shutdown(client);
    EXPECT_EQ(ConnResult::closed, conn_read(&connection, into, sizeof into, &count));
}

TEST(ArksslOffer, AnOfferedTransportIsTakenOnceBySocket) {
    // A copy has the same behaviour but another address, so comparing pointers tells an offered
    // transport from the default one.
    static const ConnTransport kOther = conn_plain_transport;
    int state = 0;
    conn_offer_transport(41, &kOther, &state);
    EXPECT_FALSE(conn_withdraw_transport(41, nullptr));  // another state's offer stays
    Connection first{};
    conn_open(&first, 41);
    EXPECT_EQ(&kOther, first.transport);
    EXPECT_EQ(&state, first.transport_state);
    // The first open used up the offer, so a second open of the same number falls back to the
    // plain transport, and there is nothing left to withdraw.
    Connection second{};
    conn_open(&second, 41);
    EXPECT_EQ(&conn_plain_transport, second.transport);
    EXPECT_FALSE(conn_withdraw_transport(41, &state));
    // An offer withdrawn before the open must leave no trace: the withdrawal reports true and the
    // open gets the plain transport.
    conn_offer_transport(42, &kOther, &state);
    EXPECT_TRUE(conn_withdraw_transport(42, &state));
    Connection third{};
    conn_open(&third, 42);
    EXPECT_EQ(&conn_plain_transport, third.transport);
}

}  // namespace
