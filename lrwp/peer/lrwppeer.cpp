// lrwppeer - the blocking peer library (see lrwppeer.h).
#include "lrwp/peer/lrwppeer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Both directions write sizes as nine decimal digits, so kReplyMax is the largest number that fits
// the field.
constexpr size_t kSizeDigits = 9;
constexpr size_t kReplyMax = 999999999;

// Records the reason, closes the socket and returns false, so callers can fail in one line. The
// socket is -1 afterwards, which is what makes lrwp_next_request reconnect.
bool fail(LrwpPeer& peer, const std::string& text) {
    peer.error = text;
    lrwp_close(peer);
    return false;
}

bool send_all(LrwpPeer& peer, const char* data, size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the other end into an error return; otherwise SIGPIPE would by default kill
        // the program.
        ssize_t sent = send(peer.socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return fail(peer, std::string("send: ") + strerror(errno));
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Reads exactly size bytes; false at the end of the connection.
bool receive_all(LrwpPeer& peer, char* into, size_t size) {
    while (size > 0) {
        ssize_t got = recv(peer.socket, into, size, 0);
        if (got < 0 && errno == EINTR) continue;
        // A return of 0 is an orderly close and leaves errno unset, so it needs a text of its own.
        if (got <= 0) return fail(peer, got == 0 ? "connection closed" : strerror(errno));
        into += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The field has no terminator, so the digits are added up by hand: 000000042 gives 42. A non-digit
// ends the connection, because nothing else in the stream marks where the next field starts.
bool receive_size(LrwpPeer& peer, size_t* size) {
    char digits[kSizeDigits];
    if (!receive_all(peer, digits, kSizeDigits)) return false;
    size_t value = 0;
    for (char digit : digits) {
        if (digit < '0' || digit > '9') return fail(peer, "bad size field from the server");
        value = value * 10 + static_cast<size_t>(digit - '0');
    }
    *size = value;
    return true;
}

int open_socket(LrwpPeer& peer) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = getaddrinfo(peer.server_host.c_str(), peer.server_port.c_str(), &hints, &found);
    if (status != 0) {
        peer.error = gai_strerror(status);
        return -1;
    }
    int fd = -1;
    // Tries the resolved addresses in order and stops at the first that connects. Setting fd back
    // to -1 after a failed connect keeps the loop going and makes the function return -1 when none
    // is left.
    for (addrinfo* address = found; address && fd < 0; address = address->ai_next) {
        fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            peer.error = std::string("connect: ") + strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        // Without this, a short piece could be held back until earlier data is acknowledged.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

// Splits NUL-terminated NAME=value entries: A=1, NUL, B=x=y, NUL, NUL gives A with 1 and B with
// x=y, as only the first equals sign separates. Entries without one are skipped, and a last entry
// without its NUL runs to the end of the block.
void parse_environment(const std::string& block, LrwpRequest& request) {
    request.environment.clear();
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\0', start);
        if (end == std::string::npos) end = block.size();
        std::string_view entry(block.data() + start, end - start);
        start = end + 1;
        if (entry.empty()) break;  // the block's closing NUL
        size_t equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        // Copies are needed, because the views point into the caller's block, which ends with
        // read_request.
        request.environment.emplace_back(std::string(entry.substr(0, equals)),
                                         std::string(entry.substr(equals + 1)));
    }
}

// Reads size, variables, size, posted data, in that order. On failure the socket is already closed
// and the request may be half overwritten.
bool read_request(LrwpPeer& peer, LrwpRequest& request) {
    size_t size = 0;
    if (!receive_size(peer, &size)) return false;
    std::string block(size, '\0');
    if (!receive_all(peer, block.data(), size)) return false;
    parse_environment(block, request);
    if (!receive_size(peer, &size)) return false;
    request.body.assign(size, '\0');
    return receive_all(peer, request.body.data(), size);
}

}  // namespace

// The first match wins when a name occurs twice. The view points into the request, so it holds
// only until the next request is read into the same object.
std::string_view LrwpRequest::get(std::string_view name, std::string_view fallback) const {
    for (const auto& [key, value] : environment)
        if (key == name) return value;
    return fallback;
}

bool lrwp_connect(LrwpPeer& peer) {
    // Drops an earlier connection first, so that repeated calls don't leak descriptors.
    lrwp_close(peer);
    peer.socket = open_socket(peer);
    if (peer.socket < 0) return false;
    // Each field ends with a 255 byte, even an empty one: name hello for every host is sent as
    // hello followed by two such bytes.
    std::string startup = peer.name;
    startup += '\xff';
    startup += peer.virtual_host;
    startup += '\xff';
    if (!send_all(peer, startup.data(), startup.size())) return false;
    // "OK", or an error text and the end of the connection; only the two
    // bytes are read first, since a request may follow them at once.
    char answer[128] = {};
    size_t got = 0;
    while (got < sizeof answer - 1) {
        size_t want = got < 2 ? 2 - got : sizeof answer - 1 - got;
        ssize_t more = recv(peer.socket, answer + got, want, 0);
        if (more < 0 && errno == EINTR) continue;
        if (more <= 0) break;
        got += static_cast<size_t>(more);
        if (got == 2 && memcmp(answer, "OK", 2) == 0) {
            peer.error.clear();
            return true;
        }
    }
    // The server's own text becomes peer.error, which lets callers recognise a refusal by its
    // ERROR: prefix.
    return fail(peer, got > 0 ? std::string(answer, got) : "no answer from the server");
}

// A loss in the middle of a request drops that request and waits for a new one on the next
// connection. A peer that was never connected is connected here too, if reconnect is set.
bool lrwp_next_request(LrwpPeer& peer, LrwpRequest& request) {
    for (;;) {
        if (peer.socket >= 0 && read_request(peer, request)) return true;
        if (!peer.reconnect) return false;
        // The server restarts or is not there yet: try again until it is.
        while (!lrwp_connect(peer)) {
            if (peer.error.rfind("ERROR:", 0) == 0) return false;
            std::this_thread::sleep_for(std::chrono::duration<double>(peer.retry_seconds));
        }
    }
}

bool lrwp_reply_begin(LrwpPeer& peer, size_t size) {
    if (peer.socket < 0) return fail(peer, "not connected");
    if (size > kReplyMax) return fail(peer, "reply larger than 999,999,999 bytes");
    // One byte more than is sent, for the terminator snprintf adds; a size of 42 goes out as
    // 000000042.
    char field[kSizeDigits + 1];
    snprintf(field, sizeof field, "%09zu", size);
    return send_all(peer, field, kSizeDigits);
}

// The pieces are not counted against the announced size; that is up to the caller. Without a
// connection it returns false and leaves peer.error as it was.
bool lrwp_reply_write(LrwpPeer& peer, std::string_view piece) {
    return peer.socket >= 0 && send_all(peer, piece.data(), piece.size());
}

bool lrwp_reply(LrwpPeer& peer, std::string_view reply) {
    if (reply.size() > kReplyMax) return fail(peer, "reply larger than 999,999,999 bytes");
    char field[kSizeDigits + 1];
    snprintf(field, sizeof field, "%09zu", reply.size());
    // One send for a small reply: the size and the bytes in one segment.
    if (reply.size() <= 65536) {
        std::string whole(field, kSizeDigits);
        whole.append(reply);
        return peer.socket >= 0 && send_all(peer, whole.data(), whole.size());
    }
    return lrwp_reply_begin(peer, reply.size()) && lrwp_reply_write(peer, reply);
}

// May be called repeatedly, since the -1 prevents a second close of a descriptor number that may
// be in use again. peer.error stays, so fail can set it first.
void lrwp_close(LrwpPeer& peer) {
    if (peer.socket >= 0) close(peer.socket);
    peer.socket = -1;
}
