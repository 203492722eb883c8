// arkssl_tls - the OpenSSL side of the SSL agent: server contexts built
// from a secure virtual host's settings, the private-key check made at
// start-up, the verification and handshake trace callbacks, ALPN, and the
// texts the agent reports (library errors, peer subject, protocol and
// cipher).
//
// Every context offers TLS 1.2 and 1.3 only unless `ssl:min-protocol`
// lowers the floor, refuses renegotiation, prefers the server's cipher
// order, answers ALPN with "http/1.1" and issues session tickets unless
// `ssl:session-tickets` is "0".  One operating-system thread: the
// verification depth and the SNI hook are process-wide.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "kel/kelsymb.h"

// Why a context could not be built.
enum class TlsBuild {
    ok,
    no_context,   // SSL_CTX_new failed (the library error is reported)
    certificate,  // the certificate file is missing, unreadable or not a certificate
    private_key,  // the private key is missing, unreadable, or does not match
};

// A context for the settings of one secure virtual host.  *result tells
// the outcome; on failure none is returned and the library errors stay
// queued for tls_report_error.  `name` (the host's name) is the session
// context, so that sessions of one host never resume on another.
SSL_CTX* tls_build_context(const SymbolTable* config, const char* name, TlsBuild* result);

// True when the file holds a private key that OpenSSL reads (any key
// type), without asking for a pass phrase.
bool tls_private_key_readable(const char* path);

// The oldest queued library error as "arkssl:Error <code text>: <data>",
// or "" when the queue is empty; the queue is cleared either way.
std::string tls_error_text();

// The subject of the peer's certificate in one line, or "" without one.
std::string tls_peer_subject(const SSL* connection);

// "<protocol>: <cipher>", for example "TLSv1.3: TLS_AES_256_GCM_SHA384".
std::string tls_protocol_text(const SSL* connection);

// The greatest client certificate chain depth accepted (from the base
// host's `ssl:verify-depth`; a chain deeper than this is refused).
void tls_set_verify_depth(int depth);
int tls_verify_depth();

// A certificate time in the trace's form, "Mon dd hh:mm:ss yyyy[ GMT]", or
// "ASN1: Bad time value" when the text is no UTCTime/GeneralizedTime.
std::string tls_time_text(const char* asn1_time);

// Called during the handshake with the name the client asked for (SNI);
// returns the context that should serve it, or none to keep the current
// one.  Installed by the agent; `user` is the connection's SSL app data.
using TlsServerNameHook = SSL_CTX* (*)(SSL* connection, const char* name);
void tls_set_server_name_hook(TlsServerNameHook hook);

// Moves a connection to another host's context during the handshake,
// taking that context's verification settings and client CA list with it.
void tls_switch_context(SSL* connection, SSL_CTX* context);
