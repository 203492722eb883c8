// arkssl_conn - a TLS connection as a transport of the connection layer.
//
// A TlsSession is the OpenSSL connection of one client and the encrypted
// bytes the socket has not taken yet (its outbox).  OpenSSL reads from and
// writes to the socket through a BIO of this module: a write that the
// socket does not take whole is kept in the outbox, in order, so that an
// OpenSSL call never has to be repeated because the socket was full, and
// the bytes are sent later by whoever flushes the outbox (the HTTP client
// thread as long as nothing waits, else the SSL agent's connection thread,
// which waits for the socket through the socket agent).
//
// After the handshake the session is offered to the connection layer for
// the socket (tls_offer); the HTTP client thread made for the socket takes
// it, and then reads and writes the connection directly, as it does a
// plain one.  The session is shared: the SSL agent's connection thread and
// the HTTP client thread each hold a reference; the last one frees it.
// One operating-system thread.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

#include "agents/arkconn.h"
#include "kel/kelsock.h"
#include "kernel/arklib.h"

struct TlsSession {
    SSL* ssl;
    sock_t socket;
    QueueId agent_queue;    // the SSL agent's thread that flushes the outbox
    int references;         // holders: the agent's thread, the connection
    unsigned char* outbox;  // encrypted bytes not yet taken by the socket
    size_t outbox_start;    // first unsent byte of the outbox
    size_t outbox_end;      // end of the unsent bytes
    size_t outbox_size;     // bytes allocated
    int write_error;        // errno of a failed socket write, 0 while none
};

// A new session on the socket for the context, with one reference (the
// agent's thread); none when OpenSSL or memory fails (errors queued).
TlsSession* tls_session_new(SSL_CTX* context, sock_t socket, QueueId agent_queue);

// Drops one reference; the last frees the OpenSSL connection and the
// outbox.  *session becomes none.
void tls_session_release(TlsSession** session);

// Encrypted bytes still waiting in the outbox.
size_t tls_unsent(const TlsSession* session);

// Writes the outbox to the socket as far as it takes it: 0 when the outbox
// is empty, 1 when bytes are left (the socket is full), -1 with errno when
// the socket failed.
int tls_flush(TlsSession* session);

// Offers the session to the connection layer for its socket, with a
// reference of its own for the connection that takes it.
void tls_offer(TlsSession* session);

// Takes back an offer that no connection took (its reference goes).
void tls_withdraw(TlsSession* session);

// The transport of a connection that took a session.
extern const ConnTransport tls_transport;
