// kelsock - BSD sockets behind the layer's interface (see kelsock.h).
//
// Owns the module state (flags, port base, bind address, error codes, the
// open-socket count, the cached host name) and the epoll instance behind
// sock_watch/sock_select.  Every failing socket call records its errno as the
// last socket error, so that sock_error_name still names it after later
// library calls have changed errno.
#include "kel/kelsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "kel/kelassert.h"
#include "kel/kelmem.h"

namespace {

struct SockState {
    bool nonblocking = false;
    int port_base = 0;
    uint32_t bind_address = 0;
    int last_error = SOCK_NO_ERROR;
    int last_socket_errno = 0;
    int open_count = 0;
    int epoll_fd = -1;
    char host_name[256] = "";
    // What epoll_wait fills: kept from call to call, since the socket agent
    // waits once per pass and a pass must not allocate.
    std::vector<epoll_event> events;
    // The interest registered with epoll, by descriptor, so that asking for
    // the same interest again costs no system call.  A socket made or
    // accepted here starts with none; socket_close forgets it.
    std::vector<uint8_t> watched;
};

SockState state;

constexpr const char* error_texts[] = {
    "No errors",
    "System does not support sockets",
    "Host is not known",
    "Service or port not known",
    "Protocol not known",
    "Connection failed on socket()",
    "Connection failed on connect()",
    "Port is already used by another server",
    "Connection failed on listen()",
};

struct ErrnoName {
    int error;
    const char* name;
};

// The socket errors a report may name; EWOULDBLOCK comes before EAGAIN (the
// same value here) so that a would-block reads as such.
constexpr ErrnoName errno_names[] = {
    {EINTR, "EINTR"},
    {EBADF, "EBADF"},
    {EACCES, "EACCES"},
    {EFAULT, "EFAULT"},
    {EINVAL, "EINVAL"},
    {EMFILE, "EMFILE"},
    {ENFILE, "ENFILE"},
    {ENOMEM, "ENOMEM"},
    {EPIPE, "EPIPE"},
    {EWOULDBLOCK, "EWOULDBLOCK"},
    {EAGAIN, "EAGAIN"},
    {EINPROGRESS, "EINPROGRESS"},
    {EALREADY, "EALREADY"},
    {ENOTSOCK, "ENOTSOCK"},
    {EDESTADDRREQ, "EDESTADDRREQ"},
    {EMSGSIZE, "EMSGSIZE"},
    {EPROTOTYPE, "EPROTOTYPE"},
    {ENOPROTOOPT, "ENOPROTOOPT"},
    {EPROTONOSUPPORT, "EPROTONOSUPPORT"},
    {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT"},
    {EOPNOTSUPP, "EOPNOTSUPP"},
    {EPFNOSUPPORT, "EPFNOSUPPORT"},
    {EAFNOSUPPORT, "EAFNOSUPPORT"},
    {EADDRINUSE, "EADDRINUSE"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL"},
    {ENETDOWN, "ENETDOWN"},
    {ENETUNREACH, "ENETUNREACH"},
    {ENETRESET, "ENETRESET"},
    {ECONNABORTED, "ECONNABORTED"},
    {ECONNRESET, "ECONNRESET"},
    {ENOBUFS, "ENOBUFS"},
    {EISCONN, "EISCONN"},
    {ENOTCONN, "ENOTCONN"},
    {ESHUTDOWN, "ESHUTDOWN"},
    {ETOOMANYREFS, "ETOOMANYREFS"},
    {ETIMEDOUT, "ETIMEDOUT"},
    {ECONNREFUSED, "ECONNREFUSED"},
    {ELOOP, "ELOOP"},
    {ENAMETOOLONG, "ENAMETOOLONG"},
    {EHOSTDOWN, "EHOSTDOWN"},
    {EHOSTUNREACH, "EHOSTUNREACH"},
    {ENOTEMPTY, "ENOTEMPTY"},
    {EUSERS, "EUSERS"},
    {EDQUOT, "EDQUOT"},
    {ESTALE, "ESTALE"},
    {EREMOTE, "EREMOTE"},
    {EPROTO, "EPROTO"},
};

// Records a failure: the module code and the errno that caused it.
int fail(int code, int error) {
    state.last_error = code;
    state.last_socket_errno = error;
    if (error != 0) errno = error;
    return -1;
}

// Records a failed socket call's errno and returns -1 with errno unchanged.
int socket_failed() {
    state.last_socket_errno = errno;
    return -1;
}

// Moves a new descriptor off 0..2: those are the standard files, and 0 is
// the "no socket" value of event bodies.
int off_standard_files(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

// Reads the port of a service: the services database for the protocol, else
// a decimal number; the port base is added.  0 when the result is not a
// usable port (1..65535).
int service_port(const char* service, const char* protocol) {
    kel_assert(service);
    long number = 0;
    if (servent* entry = getservbyname(service, protocol)) {
        number = ntohs(static_cast<uint16_t>(entry->s_port));
    } else {
        char* end = nullptr;
        errno = 0;
        number = strtol(service, &end, 10);
        if (end == service || *end != '\0' || errno != 0) return 0;
    }
    long port = number + state.port_base;
    return port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
}

// The protocol number of a protocol name; tcp and udp need no database.
int protocol_number(const char* protocol) {
    if (strcmp(protocol, "tcp") == 0) return IPPROTO_TCP;
    if (strcmp(protocol, "udp") == 0) return IPPROTO_UDP;
    protoent* entry = getprotobyname(protocol);
    return entry ? entry->p_proto : -1;
}

// Turns a sockaddr_in into dotted text in the given buffer.
void format_address(const sockaddr_in& address, char* out, size_t size) {
    if (!inet_ntop(AF_INET, &address.sin_addr, out, static_cast<socklen_t>(size)))
        snprintf(out, size, "127.0.0.1");
}

using NameCall = int (*)(int, sockaddr*, socklen_t*);

// The address a name call gives for a socket, false when it fails or is not
// an IPv4 address.
bool socket_address(sock_t socket, NameCall call, sockaddr_in* out) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (call(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        socket_failed();
        return false;
    }
    if (storage.ss_family != AF_INET) return false;
    memcpy(out, &storage, sizeof *out);
    return true;
}

int socket_name(sock_t socket, NameCall call, sockaddr_in* out_address, char* host_name,
                size_t size) {
    sockaddr_in address{};
    if (!socket_address(socket, call, &address)) return -1;
    if (out_address) *out_address = address;
    if (host_name && size > 0) {
        char name[NI_MAXHOST];
        if (getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof address, name, sizeof name,
                        nullptr, 0, 0) != 0)
            format_address(address, name, sizeof name);
        snprintf(host_name, size, "%s", name);
    }
    return 0;
}

// The registered interest of a descriptor (0 when none or unknown).
unsigned watched_interest(sock_t socket) {
    auto index = static_cast<size_t>(socket);
    return socket >= 0 && index < state.watched.size() ? state.watched[index] : 0u;
}

void set_watched_interest(sock_t socket, unsigned interest) {
    auto index = static_cast<size_t>(socket);
    if (index >= state.watched.size()) {
        if (interest == 0) return;
        state.watched.resize(std::max<size_t>(index + 1, state.watched.size() * 2), 0);
    }
    state.watched[index] = static_cast<uint8_t>(interest);
}

// Counts a new socket; the descriptor number may be one that a socket closed
// without socket_close left registered, so what was known of it is dropped.
sock_t count_socket(sock_t socket) {
    set_watched_interest(socket, 0);
    state.open_count++;
    return socket;
}

// Counts a new socket and puts it into the current blocking mode.
sock_t adopt_socket(sock_t socket) {
    set_blocking_mode(socket);
    return count_socket(socket);
}

unsigned interest_events(unsigned interest) {
    unsigned events = 0;
    if (interest & SOCK_WANT_READ) events |= EPOLLIN | EPOLLRDHUP;
    if (interest & SOCK_WANT_WRITE) events |= EPOLLOUT;
    return events;
}

// What epoll found, in terms of the interest that was registered.
unsigned ready_flags(uint32_t events, unsigned interest) {
    unsigned ready = 0;
    bool broken = events & (EPOLLERR | EPOLLHUP);
    if ((interest & SOCK_WANT_READ) && ((events & (EPOLLIN | EPOLLRDHUP)) || broken))
        ready |= SOCK_READY_READ;
    if ((interest & SOCK_WANT_WRITE) && ((events & EPOLLOUT) || broken)) ready |= SOCK_READY_WRITE;
    if (events & EPOLLERR) ready |= SOCK_READY_ERROR;
    return ready;
}

// Milliseconds of a timeout, rounded up so a short wait never becomes a poll.
int timeout_milliseconds(const timeval& timeout) {
    long long ms = static_cast<long long>(timeout.tv_sec) * 1000 + (timeout.tv_usec + 999) / 1000;
    if (ms < 0) return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Folds the system's errors into the values the layer's callers test.
int mapped_error(int error) {
    if (error == EWOULDBLOCK || error == EAGAIN || error == EINPROGRESS) return EAGAIN;
    if (error == ECONNRESET || error == ECONNABORTED) return ECONNRESET;
    return error;
}

// Common ending of socket_read and socket_write.
ssize_t transfer_result(ssize_t result) {
    if (result >= 0) return result;
    int error = errno;
    state.last_socket_errno = error;
    errno = mapped_error(error);
    return -1;
}

}  // namespace

// --- Start-up and module settings ---------------------------------------

int sock_startup() {
    if (state.epoll_fd >= 0) return 0;
    signal(SIGPIPE, SIG_IGN);
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return fail(SOCK_INIT_ERROR, errno);
    state.epoll_fd = off_standard_files(fd);
    if (state.epoll_fd < 0) return fail(SOCK_INIT_ERROR, errno);
    return 0;
}

void sock_cleanup() {
    if (state.epoll_fd >= 0) close(state.epoll_fd);
    state.epoll_fd = -1;
    std::vector<epoll_event>().swap(state.events);
    std::vector<uint8_t>().swap(state.watched);
}

long sock_raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur == limit.rlim_max) return static_cast<long>(limit.rlim_cur);
    rlimit wanted = limit;
    wanted.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0 && limit.rlim_max == RLIM_INFINITY) {
        // An unlimited hard limit still stops at the kernel's per-process cap.
        if (FILE* file = fopen("/proc/sys/fs/nr_open", "r")) {
            unsigned long cap = 0;
            if (fscanf(file, "%lu", &cap) == 1) {
                wanted.rlim_cur = cap;
                setrlimit(RLIMIT_NOFILE, &wanted);
            }
            fclose(file);
        }
    }
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    return limit.rlim_cur > LONG_MAX ? LONG_MAX : static_cast<long>(limit.rlim_cur);
}

void sock_set_nonblocking(bool nonblocking) {
    state.nonblocking = nonblocking;
}
bool sock_nonblocking() {
    return state.nonblocking;
}
void sock_set_port_base(int port_base) {
    state.port_base = port_base;
}
int sock_port_base() {
    return state.port_base;
}
void sock_set_bind_address(uint32_t address) {
    state.bind_address = address;
}
uint32_t sock_bind_address() {
    return state.bind_address;
}
int sock_open_count() {
    return state.open_count;
}

// --- Opening and closing -------------------------------------------------

sock_t open_passive_tcp(const char* service, int backlog) {
    return open_passive(service, "tcp", backlog);
}

sock_t open_passive(const char* service, const char* protocol, int backlog) {
    kel_assert(service);
    kel_assert(protocol);
    kel_assert(backlog > 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = state.bind_address;
    state.bind_address = 0;

    int port = service_port(service, protocol);
    if (port == 0) return fail(SOCK_NO_SERVICE, EINVAL);
    address.sin_port = htons(static_cast<uint16_t>(port));

    sock_t socket = new_socket(protocol);
    if (socket < 0) return -1;
    bool stream = strcmp(protocol, "udp") != 0;
    if (stream) {
        // A restarted server must be able to bind while old connections of
        // the previous listener are still in TIME_WAIT.
        int on = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    int code = SOCK_NO_ERROR;
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        code = SOCK_BIND_FAILED;
    else if (strcmp(protocol, "tcp") == 0 && listen(socket, backlog) != 0)
        code = SOCK_LISTEN_FAILED;
    if (code != SOCK_NO_ERROR) {
        int error = errno;
        socket_close(socket);
        return fail(code, error);
    }
    return socket;
}

sock_t new_socket(const char* protocol) {
    kel_assert(protocol);
    int number = protocol_number(protocol);
    if (number < 0) return fail(SOCK_NO_PROTOCOL, EPROTONOSUPPORT);
    int type = strcmp(protocol, "udp") == 0 ? SOCK_DGRAM : SOCK_STREAM;
    sock_t socket = off_standard_files(::socket(AF_INET, type | SOCK_CLOEXEC, number));
    if (socket < 0) return fail(SOCK_SOCKET_FAILED, errno);
    return adopt_socket(socket);
}

void set_blocking_mode(sock_t socket) {
    if (socket < 0) return;
    int on = state.nonblocking ? 1 : 0;
    if (ioctl(socket, FIONBIO, &on) != 0) socket_failed();
}

sock_t open_connection(const char* host, const char* service, const char* protocol,
                       const sockaddr_in* address, int attempts, int pause_seconds) {
    kel_assert(protocol);
    kel_assert(attempts > 0);
    sockaddr_in destination{};
    if (service && *service) {
        if (make_address(host, service, protocol, &destination) != 0) return -1;
    } else {
        kel_assert(address);
        destination = *address;
    }
    for (int attempt = 1;; attempt++) {
        sock_t socket = new_socket(protocol);
        if (socket < 0) return -1;
        if (connect(socket, reinterpret_cast<sockaddr*>(&destination), sizeof destination) == 0 ||
            errno == EINPROGRESS || errno == EWOULDBLOCK)
            return socket;
        int error = errno;
        socket_close(socket);
        if (attempt >= attempts) return fail(SOCK_CONNECT_FAILED, error);
        if (pause_seconds > 0) sleep(static_cast<unsigned>(pause_seconds));
    }
}

sock_t accept_connection(sock_t master, sockaddr_in* peer) {
    // The new socket gets the current blocking mode from accept itself.
    int flags = SOCK_CLOEXEC | (state.nonblocking ? SOCK_NONBLOCK : 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    sock_t socket = accept4(master, reinterpret_cast<sockaddr*>(&address), &length, flags);
    if (peer) *peer = address;
    if (socket < 0) {
        int error = errno;
        state.last_socket_errno = error;
        errno = error == EWOULDBLOCK ? EAGAIN : error;
        return -1;
    }
    if (socket <= STDERR_FILENO) {
        socket = off_standard_files(socket);
        if (socket < 0) return socket_failed();
        return adopt_socket(socket);
    }
    return count_socket(socket);
}

// Lingering is off by default and nothing here switches it on, so the
// socket is closed as it is.  close itself takes the descriptor out of the
// wait set (sockets are close-on-exec and never duplicated), so no separate
// removal is needed.  close tells whether the descriptor was still open:
// EBADF means it was already gone, and nothing is uncounted.  Any other
// failure of close still releases the descriptor.
int socket_close(sock_t socket) {
    if (socket < 0) return 0;
    set_watched_interest(socket, 0);
    if (close(socket) != 0) {
        if (errno == EBADF) return 0;
        state.open_count--;
        return socket_failed();
    }
    state.open_count--;
    return 0;
}

bool socket_alive(sock_t socket) {
    if (socket < 0) return false;
    int type = 0;
    socklen_t length = sizeof type;
    // A descriptor that is open but no socket (a child's pidfd that the
    // socket agent waits on) is alive too.
    return getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) == 0 || errno == ENOTSOCK;
}

void set_no_delay(sock_t socket) {
    int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) socket_failed();
}

void shut_down_writing(sock_t socket) {
    if (shutdown(socket, SHUT_WR) != 0) socket_failed();
}

void set_cork(sock_t socket, bool on) {
    int value = on ? 1 : 0;
    if (setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value) != 0) socket_failed();
}

// --- Addresses ------------------------------------------------------------

int make_address(const char* host, const char* service, const char* protocol, sockaddr_in* out) {
    kel_assert(service);
    kel_assert(protocol);
    kel_assert(out);
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    int port = service_port(service, protocol);
    if (port == 0) return fail(SOCK_NO_SERVICE, EINVAL);
    out->sin_port = htons(static_cast<uint16_t>(port));

    if (!host || !*host) host = "127.0.0.1";
    if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return fail(SOCK_NO_HOST, 0);
    out->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

void make_address_from_numbers(sockaddr_in* out, uint32_t host_address, uint16_t port) {
    kel_assert(out);
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = htonl(host_address);
    out->sin_port = htons(port);
}

const char* local_address_text(sock_t socket) {
    static char text[INET_ADDRSTRLEN];
    sockaddr_in address{};
    if (socket_address(socket, getsockname, &address))
        format_address(address, text, sizeof text);
    else
        snprintf(text, sizeof text, "127.0.0.1");
    return text;
}

const char* peer_address_text(sock_t socket) {
    static char text[INET_ADDRSTRLEN];
    sockaddr_in address{};
    if (socket_address(socket, getpeername, &address))
        format_address(address, text, sizeof text);
    else
        snprintf(text, sizeof text, "127.0.0.1");
    return text;
}

int local_socket_name(sock_t socket, sockaddr_in* out_address, char* host_name, size_t size) {
    return socket_name(socket, getsockname, out_address, host_name, size);
}

int peer_socket_name(sock_t socket, sockaddr_in* out_address, char* host_name, size_t size) {
    return socket_name(socket, getpeername, out_address, host_name, size);
}

const char* local_host_name() {
    if (state.host_name[0] == '\0') {
        if (gethostname(state.host_name, sizeof state.host_name - 1) != 0 || !state.host_name[0])
            snprintf(state.host_name, sizeof state.host_name, "localhost");
        state.host_name[sizeof state.host_name - 1] = '\0';
    }
    return state.host_name;
}

uint32_t* local_host_addresses() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(local_host_name(), nullptr, &hints, &found) != 0 || !found) return nullptr;
    std::vector<uint32_t> addresses;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        uint32_t address = reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        for (uint32_t known : addresses)
            seen = seen || known == address;
        if (!seen && address != 0) addresses.push_back(address);
    }
    freeaddrinfo(found);
    auto* result = static_cast<uint32_t*>(mem_alloc((addresses.size() + 1) * sizeof(uint32_t)));
    if (!result) return nullptr;
    for (size_t i = 0; i < addresses.size(); i++)
        result[i] = addresses[i];
    result[addresses.size()] = 0;
    return result;
}

const char* address_text(uint32_t address) {
    static char text[16];
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

// --- Reading and writing -------------------------------------------------

ssize_t socket_read(sock_t socket, void* buffer, size_t size) {
    kel_assert(buffer || size == 0);
    ssize_t result;
    do
        result = recv(socket, buffer, size, 0);
    while (result < 0 && errno == EINTR);
    return transfer_result(result);
}

ssize_t socket_write(sock_t socket, const void* data, size_t size) {
    kel_assert(data || size == 0);
    ssize_t result;
    do
        result = send(socket, data, size, MSG_NOSIGNAL);
    while (result < 0 && errno == EINTR);
    return transfer_result(result);
}

ssize_t socket_write_vector(sock_t socket, const iovec* pieces, int count, bool more) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<size_t>(count);
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    ssize_t result;
    do
        result = sendmsg(socket, &message, flags);
    while (result < 0 && errno == EINTR);
    return transfer_result(result);
}

ssize_t socket_send_file_at(sock_t socket, int file, off_t* offset, size_t count) {
    ssize_t result;
    do
        result = sendfile(socket, file, offset, count);
    while (result < 0 && errno == EINTR);
    return transfer_result(result);
}

ssize_t socket_send_file(sock_t socket, int file, size_t count) {
    ssize_t result;
    do
        result = sendfile(socket, file, nullptr, count);
    while (result < 0 && errno == EINTR);
    return transfer_result(result);
}

// --- Errors ----------------------------------------------------------------

int sock_last_error() {
    return state.last_error;
}

const char* sock_error_text(int code) {
    kel_assert(code >= 0 && code < static_cast<int>(std::size(error_texts)));
    return error_texts[code];
}

const char* sock_errno_name(int error) {
    for (const ErrnoName& entry : errno_names)
        if (entry.error == error) return entry.name;
    return "No error";
}

const char* sock_error_name() {
    return sock_errno_name(state.last_socket_errno);
}

int sock_error_code() {
    return mapped_error(state.last_socket_errno);
}

int socket_error(sock_t socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) state.last_socket_errno = error;
    return error;
}

// --- Admission by address ------------------------------------------------

namespace {

bool is_separator(char c) {
    return c == ',' || isspace(static_cast<unsigned char>(c));
}

}  // namespace

int address_matches_mask(const char* address, const char* mask) {
    kel_assert(address);
    kel_assert(mask);
    const char* pattern = mask;
    for (;;) {
        while (is_separator(*pattern))
            pattern++;
        if (*pattern == '\0') return 0;
        int admit = 1;
        if (*pattern == '!') {
            admit = 0;
            pattern++;
        }
        const char* rest = address;
        for (;;) {
            if (*pattern == '*') return admit;
            if (*rest == '\0') break;
            if (*pattern == '\0') return 1 - admit;  // mask ended inside the address
            if (*pattern != *rest) break;
            pattern++;
            rest++;
        }
        if (*rest == '\0' && (*pattern == '\0' || is_separator(*pattern))) return admit;
        while (*pattern && !is_separator(*pattern))
            pattern++;
    }
}

// --- Waiting -----------------------------------------------------------------

int sock_watch(sock_t socket, unsigned interest) {
    kel_assert(state.epoll_fd >= 0);
    if (socket < 0) {
        errno = EBADF;
        return socket_failed();
    }
    unsigned current = watched_interest(socket);
    if (interest == current) return 0;
    if (interest == 0) {
        set_watched_interest(socket, 0);
        if (epoll_ctl(state.epoll_fd, EPOLL_CTL_DEL, socket, nullptr) == 0 || errno == ENOENT)
            return 0;
        return socket_failed();
    }
    epoll_event event{};
    event.events = interest_events(interest);
    event.data.u64 = (static_cast<uint64_t>(interest) << 32) | static_cast<uint32_t>(socket);
    // What is known of a descriptor can be out of date when it was closed
    // and reused behind the layer's back, so "modify" falls back to "add"
    // and the other way round.
    int first = current ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int result = epoll_ctl(state.epoll_fd, first, socket, &event);
    if (result != 0 && first == EPOLL_CTL_MOD && errno == ENOENT)
        result = epoll_ctl(state.epoll_fd, EPOLL_CTL_ADD, socket, &event);
    else if (result != 0 && first == EPOLL_CTL_ADD && errno == EEXIST)
        result = epoll_ctl(state.epoll_fd, EPOLL_CTL_MOD, socket, &event);
    if (result != 0) {
        set_watched_interest(socket, 0);
        return socket_failed();
    }
    set_watched_interest(socket, interest);
    return 0;
}

unsigned sock_watched(sock_t socket) {
    return watched_interest(socket);
}

int sock_select(SockReady* ready, int max_ready, const timeval* timeout) {
    kel_assert(state.epoll_fd >= 0);
    kel_assert(ready);
    kel_assert(max_ready > 0);
    kel_assert(timeout);
    std::vector<epoll_event>& events = state.events;
    if (events.size() < static_cast<size_t>(max_ready))
        events.resize(static_cast<size_t>(max_ready));
    int count =
        epoll_wait(state.epoll_fd, events.data(), max_ready, timeout_milliseconds(*timeout));
    if (count < 0) return socket_failed();
    for (int i = 0; i < count; i++) {
        auto interest = static_cast<unsigned>(events[i].data.u64 >> 32);
        ready[i].socket = static_cast<sock_t>(events[i].data.u64 & 0xFFFFFFFFu);
        ready[i].ready = ready_flags(events[i].events, interest);
    }
    return count;
}
