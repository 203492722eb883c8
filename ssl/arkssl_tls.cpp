// arkssl_tls - OpenSSL server contexts, key check, callbacks and texts
// for the SSL agent (see arkssl_tls.h).
#include "ssl/arkssl_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/kelini.h"
#include "kel/kelstr.h"

namespace {

// One limit for all contexts. It starts at 0, so until tls_set_verify_depth raises it only the
// client's own certificate, at depth 0, gets past the depth test in verify_callback.
int verify_depth = 0;
// While none is set, server_name_callback leaves a connection on the context it started with.
TlsServerNameHook server_name_hook = nullptr;

// The empty default lets callers pass the result to strcmp or test its first character without a
// null check first.
const char* setting(const SymbolTable* config, const char* key) {
    return config_get(config, key, nullptr, "");
}

// Keys are never encrypted here: a pass phrase would have to be typed on
// a console that a server does not have.
int no_pass_phrase(char*, int, int, void*) {
    // The result is the length of the pass phrase. Without a callback of its own, OpenSSL would
    // prompt on the terminal and hold up the server.
    return 0;
}

std::string name_oneline(X509_NAME* name) {
    if (!name) return "";
    // With no buffer given, OpenSSL allocates the text, so it has to go back through OPENSSL_free,
    // which also accepts null.
    char* text = X509_NAME_oneline(name, nullptr, 0);
    std::string result = text ? text : "";
    OPENSSL_free(text);
    return result;
}

std::string asn1_text(const ASN1_TIME* time) {
    if (!time) return "";
    // The length is passed along because ASN.1 string data need not end in a zero byte.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                       static_cast<size_t>(ASN1_STRING_length(time)));
}

// OpenSSL calls this while it checks a client's chain, and the value returned decides: 0 ends the
// verification as failed, 1 lets it go on. Each call is traced, whether or not the check
// succeeded.
int verify_callback(int ok, X509_STORE_CTX* store) {
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    int error = X509_STORE_CTX_get_error(store);
    int depth = X509_STORE_CTX_get_error_depth(store);
    trace_print("depth = %d %s", depth,
                name_oneline(certificate ? X509_get_subject_name(certificate) : nullptr).c_str());
    if (!ok) trace_print("verify error:num = %d:%s", error, X509_verify_cert_error_string(error));
    // With a limit of 1, the client certificate (0) and its issuer (1) pass, and a certificate at
    // depth 2 is refused.
    if (depth > verify_depth) {
        // A chain deeper than allowed is refused whatever else was found.
        ok = 0;
        error = X509_V_ERR_CERT_CHAIN_TOO_LONG;
        // Stored so that OpenSSL reports this reason for the refusal. The local copy changes too,
        // so the switch below prints no issuer or date for it.
        X509_STORE_CTX_set_error(store, error);
    }
    // Some errors concern no particular certificate, and then there is none to print from.
    if (certificate) {
        switch (error) {
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
                trace_print("issuer= %s", name_oneline(X509_get_issuer_name(certificate)).c_str());
                break;
            case X509_V_ERR_CERT_NOT_YET_VALID:
            case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
                trace_print(
                    "notBefore=%s",
                    tls_time_text(asn1_text(X509_get0_notBefore(certificate)).c_str()).c_str());
                break;
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
                trace_print(
                    "notAfter=%s",
                    tls_time_text(asn1_text(X509_get0_notAfter(certificate)).c_str()).c_str());
                break;
            default:
                break;
        }
    }
    trace_print("verify return:%d\n", ok);
    return ok;
}

// Traces the handshake's progress. `where` is a set of bits naming the side and the event; for an
// alert, `result` holds its level and description instead of a return value.
void info_callback(const SSL* connection, int where, int result) {
    const char* side = (where & SSL_ST_ACCEPT)    ? "SSL_accept"
                       : (where & SSL_ST_CONNECT) ? "SSL_connect"
                                                  : "undefined";
    if (where & SSL_CB_LOOP) {
        trace_print("%s:%s", side, SSL_state_string_long(connection));
    } else if (where & SSL_CB_ALERT) {
        trace_print("SSL3 alert %s:%s:%s", (where & SSL_CB_READ) ? "read" : "write",
                    SSL_alert_type_string_long(result), SSL_alert_desc_string_long(result));
    } else if ((where & SSL_CB_EXIT) && result <= 0) {
        // A negative result is not always fatal: a non-blocking handshake that has to wait for the
        // socket also leaves this way and is traced as "error".
        trace_print("%s:%s in %s", side, result == 0 ? "failed" : "error",
                    SSL_state_string_long(connection));
    }
}

// ALPN: HTTP/1.1 is the one protocol spoken; a client that offers only
// others gets no ALPN answer and may go on or leave.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* offered, unsigned int offered_length, void*) {
    // The ALPN wire form: a length byte, 8, then the eight characters. It is static because the
    // chosen pointer refers into it after the callback has returned.
    static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    // Only a negotiated result may be used: without a common protocol OpenSSL still points
    // `chosen` at a fallback entry.
    if (SSL_select_next_proto(&chosen, out_length, kHttp11, sizeof kHttp11, offered,
                              offered_length) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Runs while the client's hello is handled, before a certificate is sent, so the switch decides
// which certificate the client sees. A missing or unmatched name is no error; the handshake goes
// on with the current context.
int server_name_callback(SSL* connection, int*, void*) {
    const char* name = SSL_get_servername(connection, TLSEXT_NAMETYPE_host_name);
    if (!name || !server_name_hook) return SSL_TLSEXT_ERR_OK;
    SSL_CTX* context = server_name_hook(connection, name);
    if (context && context != SSL_get_SSL_CTX(connection)) tls_switch_context(connection, context);
    return SSL_TLSEXT_ERR_OK;
}

// Text that matches none of the names, an empty setting included, gives TLS 1.2.
int protocol_version(const char* text) {
    if (strcmp(text, "TLSv1") == 0 || strcmp(text, "TLSv1.0") == 0) return TLS1_VERSION;
    if (strcmp(text, "TLSv1.1") == 0) return TLS1_1_VERSION;
    if (strcmp(text, "TLSv1.3") == 0) return TLS1_3_VERSION;
    return TLS1_2_VERSION;
}

// With "1" or "3" a client may leave out its certificate, but one that it sends must verify; "2"
// also refuses clients without one. Other values ask for none.
int verify_mode(const char* value) {
    if (strcmp(value, "1") == 0 || strcmp(value, "3") == 0) return SSL_VERIFY_PEER;
    if (strcmp(value, "2") == 0) return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    return SSL_VERIFY_NONE;
}

// The file of the CA names sent to clients: the CA file in the CA
// directory, or the file as given when there is no directory or the name
// is absolute.
std::string client_ca_file(const char* path, const char* file) {
    // Directory "/etc/ca" and file "roots.pem" give "/etc/ca/roots.pem"; a separator already at
    // the end is not doubled.
    if (!*path || file[0] == '/') return file;
    std::string result = path;
    if (result.back() != '/' && result.back() != '\\') result += '/';
    return result + file;
}

void set_session_policy(SSL_CTX* context, const SymbolTable* config, const char* name) {
    // All three calls are needed to stop resumption: under TLS 1.3 the option alone only changes
    // the kind of ticket, so their number is set to 0 as well, and the cache is turned off for
    // resumption by session id.
    if (strcmp(setting(config, "ssl:session-tickets"), "0") == 0) {
        SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(context, 0);
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    }
    // A session resumes only on the host whose context issued it.
    size_t length = strlen(name);
    // OpenSSL refuses a longer session id context, so a long name is cut to the limit.
    if (length > SSL_MAX_SID_CTX_LENGTH) length = SSL_MAX_SID_CTX_LENGTH;
    SSL_CTX_set_session_id_context(context, reinterpret_cast<const unsigned char*>(name),
                                   static_cast<unsigned>(length));
}

// Trust anchors for client certificates and the CA names sent to clients.
// Failures are reported but do not stop the context.
void load_client_trust(SSL_CTX* context, const SymbolTable* config) {
    const char* file = setting(config, "ssl:ca-cert-file");
    const char* path = setting(config, "ssl:ca-cert-path");
    if (*file || *path) {
        // An unset location must be passed as null, since an empty string would be taken as a name
        // to open.
        if (!SSL_CTX_load_verify_locations(context, *file ? file : nullptr, *path ? path : nullptr))
            trace_print("%s", tls_error_text().c_str());
    }
    if (*file) {
        // These names only tell the client which issuers to choose from; the trust itself comes
        // from the locations loaded above. The context takes ownership of the list, so it is not
        // freed here.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(client_ca_file(path, file).c_str());
        if (names)
            SSL_CTX_set_client_CA_list(context, names);
        else
            trace_print("%s", tls_error_text().c_str());
    }
}

}  // namespace

// On success the caller owns the context. On failure the result is null, `result` names the step
// that failed, and OpenSSL's errors stay queued so that the caller can fetch them with
// tls_error_text.
SSL_CTX* tls_build_context(const SymbolTable* config, const char* name, TlsBuild* result) {
    *result = TlsBuild::no_context;
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) return nullptr;
    SSL_CTX_set_min_proto_version(context, protocol_version(setting(config, "ssl:min-protocol")));
    SSL_CTX_set_options(
        context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    // An idle keep-alive connection holds no record buffers.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(context, verify_mode(setting(config, "ssl:verify-client")), verify_callback);
    if (strcmp(setting(config, "server:debug"), "1") == 0)
        SSL_CTX_set_info_callback(context, info_callback);
    SSL_CTX_set_default_passwd_cb(context, no_pass_phrase);
    SSL_CTX_set_alpn_select_cb(context, select_protocol, nullptr);
    SSL_CTX_set_tlsext_servername_callback(context, server_name_callback);
    set_session_policy(context, config, name);
    // The file holds the server's certificate first, then the intermediate ones sent along with
    // it.
    if (SSL_CTX_use_certificate_chain_file(context, setting(config, "ssl:cert-file")) != 1) {
        *result = TlsBuild::certificate;
        SSL_CTX_free(context);
        return nullptr;
    }
    // The certificate must be loaded before this, because the check compares the key with it. A
    // readable key that belongs to another certificate is therefore also reported as private_key.
    if (SSL_CTX_use_PrivateKey_file(context, setting(config, "ssl:cert-key"), SSL_FILETYPE_PEM) !=
            1 ||
        SSL_CTX_check_private_key(context) != 1) {
        *result = TlsBuild::private_key;
        SSL_CTX_free(context);
        return nullptr;
    }
    load_client_trust(context, config);
    // The library's own list when none is given, without the key exchanges
    // that are not forward-secret.
    const char* ciphers = setting(config, "ssl:required-ciphers");
    // This list governs TLS 1.2 and older; TLS 1.3 suites are configured separately. A list that
    // OpenSSL rejects is traced and does not stop the context.
    if (!SSL_CTX_set_cipher_list(context, *ciphers ? ciphers : "DEFAULT:!kRSA"))
        trace_print("%s", tls_error_text().c_str());
    *result = TlsBuild::ok;
    return context;
}

// Shows only that the file parses as a key without a pass phrase; whether it fits the certificate
// is found out in tls_build_context.
bool tls_private_key_readable(const char* path) {
    FILE* file = fopen(path, "r");
    if (!file) return false;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, no_pass_phrase, nullptr);
    fclose(file);
    // A failed parse leaves errors queued, which a later tls_error_text would otherwise report as
    // its own.
    ERR_clear_error();
    if (!key) return false;
    EVP_PKEY_free(key);
    return true;
}

std::string tls_error_text() {
    const char* data = nullptr;
    int flags = 0;
    // This takes the oldest queued error, usually the nearest to the cause; the rest are dropped,
    // so a second call returns an empty text.
    unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    ERR_clear_error();
    if (code == 0) return "";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string("arkssl:Error ") + text + ": " +
           ((flags & ERR_TXT_STRING) && data ? data : "");
}

// Empty when the client sent no certificate. The call returns a reference of its own, which is why
// the certificate is freed here.
std::string tls_peer_subject(const SSL* connection) {
    X509* peer = SSL_get1_peer_certificate(connection);
    if (!peer) return "";
    std::string subject = name_oneline(X509_get_subject_name(peer));
    X509_free(peer);
    return subject;
}

// Gives, for example, "TLSv1.3: TLS_AES_256_GCM_SHA384"; before a cipher is agreed on, the second
// part is "(NONE)".
std::string tls_protocol_text(const SSL* connection) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(connection);
    return std::string(SSL_get_version(connection)) + ": " +
           (cipher ? SSL_CIPHER_get_name(cipher) : "(NONE)");
}

// Takes effect for contexts already built too, since verify_callback reads the value at each
// check.
void tls_set_verify_depth(int depth) {
    verify_depth = depth;
}

int tls_verify_depth() {
    return verify_depth;
}

// "491231235959Z" has 13 characters, so it is read with a two-digit year and becomes "Dec 31
// 23:59:59 2049 GMT". "20500101000000Z" has 15 and becomes "Jan  1 00:00:00 2050 GMT".
std::string tls_time_text(const char* text) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    size_t length = strlen(text);
    // Ten digits are the shortest form, year to minute with a two-digit year.
    if (length < 10) return "ASN1: Bad time value";
    for (size_t index = 0; index < 10; index++)
        if (!isdigit(static_cast<unsigned char>(text[index]))) return "ASN1: Bad time value";
    auto two = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    // A GeneralizedTime carries the century; a UTCTime two digits of year.
    bool generalized = length >= 15 && isdigit(static_cast<unsigned char>(text[10])) &&
                       isdigit(static_cast<unsigned char>(text[13]));
    size_t at = generalized ? 4 : 2;
    int year = generalized ? two(0) * 100 + two(2) : two(0);
    // The X.509 rule for two-digit years: 49 is 2049, 50 is 1950.
    if (!generalized) year += year < 50 ? 2000 : 1900;
    int month = two(at);
    // The month indexes kMonths below, so it must be in range.
    if (month < 1 || month > 12) return "ASN1: Bad time value";
    int day = two(at + 2), hour = two(at + 4), minute = two(at + 6);
    // Seconds may be absent, as in "4912312359Z", and then count as 0.
    int second =
        length >= at + 10 && isdigit(static_cast<unsigned char>(text[at + 8])) ? two(at + 8) : 0;
    char out[64];
    snprintf(out, sizeof out, "%s %2d %02d:%02d:%02d %d%s", kMonths[month - 1], day, hour, minute,
             second, year, text[length - 1] == 'Z' ? " GMT" : "");
    return out;
}

void tls_set_server_name_hook(TlsServerNameHook hook) {
    server_name_hook = hook;
}

// SSL_set_SSL_CTX brings over the certificate and key, but not the verify mode, options or CA
// names the connection copied when it was created, so these follow one by one. Options are added:
// those already set on the connection stay.
void tls_switch_context(SSL* connection, SSL_CTX* context) {
    SSL_set_SSL_CTX(connection, context);
    SSL_set_verify(connection, SSL_CTX_get_verify_mode(context),
                   SSL_CTX_get_verify_callback(context));
    SSL_set_options(connection, SSL_CTX_get_options(context));
    STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(context);
    // The connection takes ownership of the list it is given, so it gets a copy; the original
    // still belongs to the context, which other connections share.
    SSL_set_client_CA_list(connection, names ? SSL_dup_CA_list(names) : nullptr);
}
