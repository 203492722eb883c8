// Tests of the SSL agent: its dialog, the certificate time texts of the
// verification trace, the private-key check and the contexts built from a
// host's settings (protocol floor, verification mode, tickets).
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kel/kelini.h"
#include "kel/kelmem.h"
#include "kel/kelsymb.h"
#include "kernel/arklib.h"
#include "ssl/arkssl.h"
#include "ssl/arkssl_tls.h"

namespace {

TEST(Arkssl, DialogIsSound) {
    std::string error;
    EXPECT_TRUE(check_dialog("arkssl", arkssl_dialog(), &error)) << error;
}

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
        char pattern[] = "/tmp/arkssl-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        directory = pattern;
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
    void set(const char* key, const std::string& value) {
        create_symbol(config, key, value.c_str(), __FILE__, __LINE__);
    }
    std::string directory;
    SymbolTable* config = nullptr;
};

TEST_F(ContextTest, KeyOfAnyTypeIsReadableAndOtherFilesAreNot) {
    EXPECT_TRUE(tls_private_key_readable((directory + "/key.pem").c_str()));
    EXPECT_FALSE(tls_private_key_readable((directory + "/cert.pem").c_str()));
    EXPECT_FALSE(tls_private_key_readable((directory + "/missing.pem").c_str()));
}

TEST_F(ContextTest, DefaultsOfferTls12AndUpAndTickets) {
    TlsBuild result = TlsBuild::no_context;
    SSL_CTX* context = tls_build_context(config, "<any>", &result);
    ASSERT_EQ(TlsBuild::ok, result);
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(context));
    EXPECT_EQ(SSL_VERIFY_NONE, SSL_CTX_get_verify_mode(context));
    EXPECT_EQ(0u, SSL_CTX_get_options(context) & SSL_OP_NO_TICKET);
    EXPECT_NE(0u, SSL_CTX_get_options(context) & SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_free(context);
}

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
    for (const Case& c : cases) {
        set("ssl:verify-client", c.verify);
        TlsBuild result = TlsBuild::no_context;
        SSL_CTX* context = tls_build_context(config, "host", &result);
        ASSERT_NE(nullptr, context);
        EXPECT_EQ(c.mode, SSL_CTX_get_verify_mode(context)) << c.verify;
        EXPECT_EQ(TLS1_3_VERSION, SSL_CTX_get_min_proto_version(context));
        EXPECT_NE(0u, SSL_CTX_get_options(context) & SSL_OP_NO_TICKET);
        SSL_CTX_free(context);
    }
}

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

}  // namespace
