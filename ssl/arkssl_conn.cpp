// arkssl_conn - TLS sessions, their socket BIO and outbox, and the TLS
// transport of the connection layer (see arkssl_conn.h).
#include "ssl/arkssl_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agents/arksslm.h"
#include "kel/kelmem.h"

namespace {

// Plain bytes of a file encrypted per call of the transport's send_file:
// one TLS record.
constexpr size_t kFileBlock = 16384;

TlsSession* session_of(BIO* bio) {
    return static_cast<TlsSession*>(BIO_get_data(bio));
}

TlsSession* session_of(const Connection* connection) {
    return static_cast<TlsSession*>(connection->transport_state);
}

// Keeps bytes the socket did not take, after those already waiting.
bool keep_unsent(TlsSession* session, const char* data, size_t size) {
    if (session->outbox_start == session->outbox_end)
        session->outbox_start = session->outbox_end = 0;
    if (session->outbox_end + size > session->outbox_size) {
        size_t used = session->outbox_end - session->outbox_start;
        size_t wanted = std::max(used + size, session->outbox_size * 2);
        if (wanted < kFileBlock * 2) wanted = kFileBlock * 2;
        auto* grown = static_cast<unsigned char*>(mem_alloc(wanted));
        if (!grown) return false;
        if (used) memcpy(grown, session->outbox + session->outbox_start, used);
        mem_free(session->outbox);
        session->outbox = grown;
        session->outbox_size = wanted;
        session->outbox_start = 0;
        session->outbox_end = used;
    }
    memcpy(session->outbox + session->outbox_end, data, size);
    session->outbox_end += size;
    return true;
}

// OpenSSL's writes: straight to the socket while nothing waits before
// them, the rest into the outbox.  Never asks OpenSSL to retry.
int bio_write(BIO* bio, const char* data, int length) {
    TlsSession* session = session_of(bio);
    BIO_clear_retry_flags(bio);
    if (session->write_error) {
        errno = session->write_error;
        return -1;
    }
    size_t size = static_cast<size_t>(length);
    size_t sent = 0;
    if (tls_unsent(session) == 0) {
        ssize_t result = send(session->socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result > 0) {
            sent = static_cast<size_t>(result);
        } else if (result < 0 && errno != EAGAIN && errno != EINTR) {
            session->write_error = errno;
            return -1;
        }
    }
    if (sent < size && !keep_unsent(session, data + sent, size - sent)) {
        session->write_error = ENOMEM;
        errno = ENOMEM;
        return -1;
    }
    return length;
}

int bio_read(BIO* bio, char* into, int size) {
    TlsSession* session = session_of(bio);
    BIO_clear_retry_flags(bio);
    ssize_t result = recv(session->socket, into, static_cast<size_t>(size), 0);
    if (result >= 0) return static_cast<int>(result);
    if (errno == EAGAIN || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
}

long bio_control(BIO*, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        default:
            return 0;
    }
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvex socket");
        if (made) {
            BIO_meth_set_write(made, bio_write);
            BIO_meth_set_read(made, bio_read);
            BIO_meth_set_ctrl(made, bio_control);
            BIO_meth_set_create(made, bio_create);
        }
        return made;
    }();
    return method;
}

// A failed TLS call as the socket layer reports it: the peer's end is 0,
// a call that must wait is EAGAIN, every other failure ends the
// connection (ECONNRESET).
ssize_t failure(const TlsSession* session, int result) {
    switch (SSL_get_error(session->ssl, result)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            if (errno == 0) return 0;  // the peer closed without a close_notify
            errno = ECONNRESET;
            return -1;
        default:
            ERR_clear_error();
            errno = ECONNRESET;
            return -1;
    }
}

ssize_t tls_read(Connection* connection, void* into, size_t size) {
    TlsSession* session = session_of(connection);
    errno = 0;
    int result = SSL_read(session->ssl, into, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    // A read can make TLS answer (a key update): sent now, as far as it goes.
    if (tls_unsent(session)) tls_flush(session);
    return result > 0 ? result : failure(session, result);
}

// Pieces that fit one record together (a header with a small body) are
// gathered into it: one record and one send instead of one per piece.
ssize_t tls_write(Connection* connection, const iovec* pieces, int count, bool) {
    TlsSession* session = session_of(connection);
    static unsigned char gathered[kFileBlock];
    size_t total = 0;
    for (int index = 0; index < count; index++)
        total += pieces[index].iov_len;
    if (count > 1 && total <= sizeof gathered) {
        size_t at = 0;
        for (int index = 0; index < count; index++) {
            if (pieces[index].iov_len)
                memcpy(gathered + at, pieces[index].iov_base, pieces[index].iov_len);
            at += pieces[index].iov_len;
        }
        errno = 0;
        int result = SSL_write(session->ssl, gathered, static_cast<int>(total));
        return result > 0 ? result : failure(session, result);
    }
    ssize_t written = 0;
    for (int index = 0; index < count; index++) {
        if (pieces[index].iov_len == 0) continue;
        errno = 0;
        int result = SSL_write(session->ssl, pieces[index].iov_base,
                               static_cast<int>(pieces[index].iov_len));
        if (result <= 0) return written > 0 ? written : failure(session, result);
        written += result;
    }
    return written;
}

// A block of the file per call, and none while encrypted bytes wait: a
// file is never encrypted faster than the socket takes it.
ssize_t tls_send_file(Connection* connection, int file, off_t* offset, size_t count) {
    TlsSession* session = session_of(connection);
    if (tls_unsent(session)) {
        errno = EAGAIN;
        return -1;
    }
    static unsigned char block[kFileBlock];
    ssize_t got = pread(file, block, std::min(count, kFileBlock), *offset);
    if (got <= 0) return got;
    errno = 0;
    int result = SSL_write(session->ssl, block, static_cast<int>(got));
    if (result <= 0) return failure(session, result);
    *offset += result;
    return result;
}

// What the socket does not take is sent by the SSL agent's thread: the
// pieces go into the outbox (behind what waits there already), and a write
// request without bytes asks the thread to flush it; its SSL_WRITE_OK (or
// SSL_ERROR) is the one reply to await.
int tls_hand_over(Thread* thread, Connection* connection, const iovec* pieces, int count,
                  size_t skip) {
    TlsSession* session = session_of(connection);
    for (int index = 0; index < count; index++) {
        size_t length = pieces[index].iov_len;
        if (skip >= length) {
            skip -= length;
            continue;
        }
        const auto* base = static_cast<const unsigned char*>(pieces[index].iov_base);
        if (SSL_write(session->ssl, base + skip, static_cast<int>(length - skip)) <= 0) {
            ERR_clear_error();
            break;  // the agent's thread reports the failure
        }
        skip = 0;
    }
    send_ssl_write_request(session->agent_queue, thread->queue->qid, nullptr, nullptr, nullptr, 0,
                           connection->write_timeout, static_cast<uint32_t>(session->socket), 0,
                           nullptr, 0);
    return 1;
}

// Records read ahead count too: the socket will not wake for them.
size_t tls_pending(const Connection* connection) {
    return SSL_has_pending(session_of(connection)->ssl) ? 1 : 0;
}

size_t tls_unsent_of(const Connection* connection) {
    return tls_unsent(session_of(connection));
}

void tls_release(Connection* connection) {
    auto* session = session_of(connection);
    // The connection's socket is closed next: a close_notify tells the
    // client that the answer is whole, when it can go out at once (never
    // behind bytes still waiting, or after a failure).
    if (session->write_error == 0 && tls_unsent(session) == 0 &&
        SSL_is_init_finished(session->ssl)) {
        SSL_shutdown(session->ssl);
        ERR_clear_error();
    }
    tls_session_release(&session);
    connection->transport_state = nullptr;
}

}  // namespace

const ConnTransport tls_transport = {"tls",         tls_read,    tls_write,     tls_send_file,
                                     tls_hand_over, tls_pending, tls_unsent_of, tls_release};

TlsSession* tls_session_new(SSL_CTX* context, sock_t socket, QueueId agent_queue) {
    BIO_METHOD* method = socket_method();
    if (!method) return nullptr;
    auto* session = mem_new(TlsSession);
    if (!session) return nullptr;
    session->ssl = SSL_new(context);
    BIO* bio = session->ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        if (session->ssl) SSL_free(session->ssl);
        mem_free(session);
        return nullptr;
    }
    BIO_set_data(bio, session);
    SSL_set_bio(session->ssl, bio, bio);
    session->socket = socket;
    session->agent_queue = agent_queue;
    session->references = 1;
    return session;
}

void tls_session_release(TlsSession** session) {
    TlsSession* held = *session;
    *session = nullptr;
    if (!held || --held->references > 0) return;
    SSL_free(held->ssl);
    mem_free(held->outbox);
    mem_free(held);
}

size_t tls_unsent(const TlsSession* session) {
    return session->outbox_end - session->outbox_start;
}

int tls_flush(TlsSession* session) {
    while (tls_unsent(session)) {
        ssize_t result = send(session->socket, session->outbox + session->outbox_start,
                              tls_unsent(session), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result < 0) {
            if (errno == EAGAIN || errno == EINTR) return 1;
            session->write_error = errno;
            return -1;
        }
        session->outbox_start += static_cast<size_t>(result);
    }
    session->outbox_start = session->outbox_end = 0;
    return 0;
}

void tls_offer(TlsSession* session) {
    // From now on a read takes whatever the socket holds in one call.
    // (Not during the handshake: a request read with its last flight would
    // lie in the connection while its new owner waits for the socket.)
    SSL_set_read_ahead(session->ssl, 1);
    session->references++;
    conn_offer_transport(session->socket, &tls_transport, session);
}

void tls_withdraw(TlsSession* session) {
    if (!conn_withdraw_transport(session->socket, session)) return;
    TlsSession* offered = session;
    tls_session_release(&offered);
}
