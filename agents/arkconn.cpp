// arkconn - the connection layer: direct reads and writes, the hand-over to
// the socket agent when a socket would block, file sending and the
// lingering close.  One operating-system thread.
#include "agents/arkconn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "agents/arksock.h"
#include "agents/arktran.h"

namespace {

ssize_t plain_read(Connection* connection, void* into, size_t size) {
    return socket_read(connection->socket, into, size);
}

ssize_t plain_write(Connection* connection, const iovec* pieces, int count, bool more) {
    return socket_write_vector(connection->socket, pieces, count, more);
}

ssize_t plain_send_file(Connection* connection, int file, off_t* offset, size_t count) {
    return socket_send_file_at(connection->socket, file, offset, count);
}

ConnResult failure_of(int error) {
    if (error == EAGAIN) return ConnResult::blocked;
    if (error == ECONNRESET || error == EPIPE) return ConnResult::closed;
    return ConnResult::failed;
}

// Bytes of the pieces from `skip` on, handed to the socket agent.
int plain_hand_over(Thread* thread, Connection* connection, const iovec* pieces, int count,
                    size_t skip) {
    int sent = 0;
    for (int index = 0; index < count; index++) {
        size_t length = pieces[index].iov_len;
        if (skip >= length) {
            skip -= length;
            continue;
        }
        const auto* base = static_cast<const unsigned char*>(pieces[index].iov_base);
        sent += arksock_send_write(thread->queue->qid, connection->socket, base + skip,
                                   length - skip, connection->write_timeout);
        skip = 0;
    }
    return sent;
}

// A descriptor kept for the files answered most recently, one per slot of
// a small table hashed by path (a new path in a taken slot replaces it).
struct KeptFile {
    std::string path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    time_t checked = 0;  // the second the path was last compared
};

std::array<KeptFile, 64> kept_files;

size_t slot_of(const char* path) {
    uint32_t hash = 2166136261u;
    for (const char* p = path; *p; p++)
        hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
    return hash % kept_files.size();
}

bool same_file(const KeptFile& kept, const struct stat& now) {
    return now.st_dev == kept.device && now.st_ino == kept.inode && now.st_size == kept.size &&
           now.st_mtim.tv_sec == kept.modified.tv_sec &&
           now.st_mtim.tv_nsec == kept.modified.tv_nsec;
}

void forget(KeptFile& kept) {
    if (kept.fd >= 0) close(kept.fd);
    kept.fd = -1;
    kept.path.clear();
}

}  // namespace

int conn_file_open(const char* path, size_t size) {
    KeptFile& kept = kept_files[slot_of(path)];
    time_t now = time(nullptr);
    if (kept.fd >= 0 && kept.path == path) {
        if (kept.checked == now && static_cast<size_t>(kept.size) == size) return kept.fd;
        struct stat seen {};
        if (stat(path, &seen) == 0 && same_file(kept, seen)) {
            kept.checked = now;
            return kept.fd;
        }
    }
    forget(kept);
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        return -1;
    }
    kept.path = path;
    kept.fd = fd;
    kept.device = opened.st_dev;
    kept.inode = opened.st_ino;
    kept.size = opened.st_size;
    kept.modified = opened.st_mtim;
    kept.checked = now;
    return fd;
}

void conn_files_close() {
    for (KeptFile& kept : kept_files)
        forget(kept);
}

const ConnTransport conn_plain_transport = {
    "tcp", plain_read, plain_write, plain_send_file, plain_hand_over, nullptr, nullptr, nullptr};

namespace {

// Transports offered for sockets that no connection has taken yet (few at
// a time: each lives from a handshake's end to the thread's creation).
struct TransportOffer {
    sock_t socket;
    const ConnTransport* transport;
    void* state;
};

std::vector<TransportOffer> offers;

}  // namespace

void conn_offer_transport(sock_t socket, const ConnTransport* transport, void* state) {
    offers.push_back({socket, transport, state});
}

bool conn_withdraw_transport(sock_t socket, const void* state) {
    for (size_t index = 0; index < offers.size(); index++) {
        if (offers[index].socket != socket || offers[index].state != state) continue;
        offers.erase(offers.begin() + static_cast<long>(index));
        return true;
    }
    return false;
}

void conn_open(Connection* connection, sock_t socket) {
    *connection = Connection{};
    connection->socket = socket;
    connection->transport = &conn_plain_transport;
    for (size_t index = 0; index < offers.size(); index++) {
        if (offers[index].socket != socket) continue;
        connection->transport = offers[index].transport;
        connection->transport_state = offers[index].state;
        offers.erase(offers.begin() + static_cast<long>(index));
        break;
    }
}

ConnResult conn_read(Connection* connection, void* into, size_t size, size_t* count) {
    *count = 0;
    ssize_t result = connection->transport->read(connection, into, size);
    if (result > 0) {
        *count = static_cast<size_t>(result);
        // Bytes the transport already holds never wake the socket agent.
        auto* bytes = static_cast<unsigned char*>(into);
        while (*count < size && connection->transport->pending &&
               connection->transport->pending(connection) > 0) {
            result = connection->transport->read(connection, bytes + *count, size - *count);
            if (result <= 0) break;
            *count += static_cast<size_t>(result);
        }
        return ConnResult::done;
    }
    if (result == 0) return ConnResult::closed;
    return failure_of(errno);
}

ConnResult conn_write(Connection* connection, const iovec* pieces, int count, bool more,
                      size_t* written) {
    size_t total = 0;
    for (int index = 0; index < count; index++)
        total += pieces[index].iov_len;
    *written = 0;
    // A vector is written in one call; a partial write goes on from where it
    // stopped until the socket is full.
    iovec rest[8];
    if (count > static_cast<int>(std::size(rest))) count = static_cast<int>(std::size(rest));
    memcpy(rest, pieces, sizeof(iovec) * static_cast<size_t>(count));
    int first = 0;
    while (*written < total) {
        ssize_t result =
            connection->transport->write(connection, rest + first, count - first, more);
        if (result < 0) return failure_of(errno);
        auto moved = static_cast<size_t>(result);
        *written += moved;
        connection->bytes_out += moved;
        while (first < count && moved >= rest[first].iov_len) {
            moved -= rest[first].iov_len;
            first++;
        }
        if (first < count) {
            rest[first].iov_base = static_cast<unsigned char*>(rest[first].iov_base) + moved;
            rest[first].iov_len -= moved;
        }
    }
    return ConnResult::done;
}

bool conn_write_or_wait(Thread* thread, Connection* connection, const iovec* pieces, int count) {
    size_t written = 0;
    ConnResult result = ConnResult::blocked;
    if (connection->wait.pending == 0 && !arksock_writes_pending(connection->socket)) {
        // A closed peer or another failure is left to the socket agent too,
        // which answers it with the replies the dialog knows.
        result = conn_write(connection, pieces, count, false, &written);
        if (result == ConnResult::done &&
            !(connection->transport->unsent && connection->transport->unsent(connection)))
            return true;
    }
    // What is handed over counts as written, unless the peer has gone
    // already (the socket agent then only reports the failure).
    if (result == ConnResult::blocked || result == ConnResult::done) {
        size_t total = 0;
        for (int index = 0; index < count; index++)
            total += pieces[index].iov_len;
        if (total > written) connection->bytes_out += total - written;
    }
    await_replies(thread, &connection->wait,
                  connection->transport->hand_over(thread, connection, pieces, count, written));
    return connection->wait.pending == 0;
}

int conn_hand_over(Thread* thread, Connection* connection, const void* data, size_t size) {
    iovec piece{const_cast<void*>(data), size};
    connection->bytes_out += size;
    return connection->transport->hand_over(thread, connection, &piece, 1, 0);
}

bool conn_is_write_reply(const Event* event) {
    return strcmp(event->name, "SOCK_WRITE_OK") == 0;
}

bool conn_writing(const Connection* connection) {
    return connection->wait.pending > 0;
}

ConnResult conn_send_file(Connection* connection, int file, off_t* offset, size_t count,
                          size_t* sent) {
    *sent = 0;
    while (*sent < count) {
        ssize_t result = connection->transport->send_file(connection, file, offset, count - *sent);
        if (result == 0) return ConnResult::closed;  // the file ended before its length
        if (result < 0) return failure_of(errno);
        *sent += static_cast<size_t>(result);
        connection->bytes_out += static_cast<size_t>(result);
    }
    return ConnResult::done;
}

void conn_forget(Connection* connection) {
    discard_awaited(&connection->wait);
    if (connection->transport && connection->transport->release && connection->transport_state)
        connection->transport->release(connection);
    connection->transport_state = nullptr;
}

unsigned char* conn_file_buffer() {
    static unsigned char buffer[CONN_SMALL_FILE];
    return buffer;
}

void conn_close_lingering(Connection* connection) {
    sock_t socket = connection->socket;
    connection->socket = 0;
    if (socket <= 0) return;
    arktran_cancel(socket);
    arksock_flush(socket);
    shut_down_writing(socket);
    arksock_linger(socket, CONN_LINGER_SECONDS, CONN_LINGER_BYTES);
}
