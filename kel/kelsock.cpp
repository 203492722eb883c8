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
#include <string>
#include <vector>

#include "kel/kelassert.h"
#include "kel/kelmem.h"

namespace {

SockAddress ipv4_address(uint32_t network_order) {
    SockAddress address{};
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_addr.s_addr = network_order;
    return address;
}

sockaddr_in* as_ipv4(SockAddress* address) {
    return reinterpret_cast<sockaddr_in*>(&address->storage);
}
const sockaddr_in* as_ipv4(const SockAddress& address) {
    return reinterpret_cast<const sockaddr_in*>(&address.storage);
}
sockaddr_in6* as_ipv6(SockAddress* address) {
    return reinterpret_cast<sockaddr_in6*>(&address->storage);
}
const sockaddr_in6* as_ipv6(const SockAddress& address) {
    return reinterpret_cast<const sockaddr_in6*>(&address.storage);
}

struct SockState {
    bool nonblocking = false;
    int port_base = 0;
    // Where the next passive socket binds: IPv4 (0 = every IPv4 address),
    // IPv6 (the unspecified address = both families), or AF_UNSPEC for a
    // configured text that is no address.
    SockAddress bind = ipv4_address(0);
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

// The IPv6 text of RFC 5952: groups in lower-case hexadecimal without
// leading zeros, the longest run of two or more zero groups (the first of
// equal runs) written "::", and an IPv4-mapped address as ::ffff:a.b.c.d.
void format_ipv6(const in6_addr& address, char* out, size_t size) {
    const uint8_t* bytes = address.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        snprintf(out, size, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
        return;
    }
    unsigned groups[8];
    for (int i = 0; i < 8; i++)
        groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    int run_start = -1, run_length = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            i++;
            continue;
        }
        int end = i;
        while (end < 8 && groups[end] == 0)
            end++;
        if (end - i > run_length) {
            run_start = i;
            run_length = end - i;
        }
        i = end;
    }
    if (run_length < 2) run_start = -1;
    char text[SOCK_ADDRESS_TEXT_SIZE];
    size_t used = 0;
    for (int i = 0; i < 8; i++) {
        if (i == run_start) {
            used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "::"));
            i += run_length - 1;
            continue;
        }
        bool after_run = run_start >= 0 && i == run_start + run_length;
        used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "%s%x",
                                             i > 0 && !after_run ? ":" : "", groups[i]));
    }
    snprintf(out, size, "%s", text);
}

// An IPv4-mapped IPv6 address becomes the IPv4 address it carries.
void unmap(SockAddress* address) {
    if (address->storage.ss_family != AF_INET6) return;
    const sockaddr_in6* ipv6 = as_ipv6(*address);
    if (!IN6_IS_ADDR_V4MAPPED(&ipv6->sin6_addr)) return;
    uint32_t ipv4 = 0;
    memcpy(&ipv4, ipv6->sin6_addr.s6_addr + 12, sizeof ipv4);
    uint16_t port = ipv6->sin6_port;
    *address = ipv4_address(ipv4);
    as_ipv4(address)->sin_port = port;
}

using NameCall = int (*)(int, sockaddr*, socklen_t*);

// The address a name call gives for a socket, false when it fails or is of
// another family.
bool socket_address(sock_t socket, NameCall call, SockAddress* out) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (call(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        socket_failed();
        *out = SockAddress{};
        return false;
    }
    return sock_address_from(reinterpret_cast<sockaddr*>(&storage), length, out);
}

// The IPv4 address a name call gives for a socket (a mapped one included).
bool socket_ipv4_address(sock_t socket, NameCall call, sockaddr_in* out) {
    SockAddress address{};
    return socket_address(socket, call, &address) && sock_address_ipv4(address, out);
}

const char* socket_address_text(sock_t socket, NameCall call, char* text, size_t size) {
    SockAddress address{};
    if (socket_address(socket, call, &address))
        sock_address_format(address, text, size);
    else
        snprintf(text, size, "127.0.0.1");
    return text;
}

int socket_name(sock_t socket, NameCall call, sockaddr_in* out_address, char* host_name,
                size_t size) {
    sockaddr_in address{};
    if (!socket_ipv4_address(socket, call, &address)) return -1;
    if (out_address) *out_address = address;
    if (host_name && size > 0) {
        char name[NI_MAXHOST];
        if (getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof address, name, sizeof name,
                        nullptr, 0, 0) != 0)
            inet_ntop(AF_INET, &address.sin_addr, name, sizeof name);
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

// A code of bind_passive only: the system has no IPv6 to listen on.
constexpr int SOCK_FALLBACK = -1;

// A passive socket of the address's family bound to it (and listening for
// "tcp"); an IPv6 socket of the unspecified address takes IPv4 clients too
// when both_families is set, and only IPv6 ones otherwise.  -1 with *code
// set (the failure recorded, or SOCK_FALLBACK, nothing recorded, when an
// IPv6 socket for both families cannot be had at all).
sock_t bind_passive(const SockAddress& address, const char* protocol, int backlog,
                    bool both_families, int* code) {
    int family = address.storage.ss_family;
    int number = protocol_number(protocol);
    if (number < 0) {
        *code = SOCK_NO_PROTOCOL;
        return fail(SOCK_NO_PROTOCOL, EPROTONOSUPPORT);
    }
    bool stream = strcmp(protocol, "udp") != 0;
    int type = stream ? SOCK_STREAM : SOCK_DGRAM;
    sock_t socket = off_standard_files(::socket(family, type | SOCK_CLOEXEC, number));
    if (socket < 0) {
        int error = errno;
        bool no_ipv6 = error == EAFNOSUPPORT || error == EPFNOSUPPORT;
        *code = both_families && no_ipv6 ? SOCK_FALLBACK : SOCK_SOCKET_FAILED;
        if (*code == SOCK_FALLBACK) return -1;
        return fail(SOCK_SOCKET_FAILED, error);
    }
    adopt_socket(socket);
    if (family == AF_INET6) {
        int only = both_families ? 0 : 1;
        if (setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0 &&
            both_families) {
            socket_close(socket);
            *code = SOCK_FALLBACK;
            return -1;
        }
    }
    if (stream) {
        // A restarted server must be able to bind while old connections of
        // the previous listener are still in TIME_WAIT.
        int on = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    *code = SOCK_NO_ERROR;
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address.storage),
             sock_address_length(address)) != 0)
        *code = SOCK_BIND_FAILED;
    else if (strcmp(protocol, "tcp") == 0 && listen(socket, backlog) != 0)
        *code = SOCK_LISTEN_FAILED;
    if (*code == SOCK_NO_ERROR) return socket;
    int error = errno;
    socket_close(socket);
    // IPv6 switched off in the system leaves no address to bind to.
    if (*code == SOCK_BIND_FAILED && both_families && error == EADDRNOTAVAIL) {
        *code = SOCK_FALLBACK;
        return -1;
    }
    return fail(*code, error);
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
    state.bind = ipv4_address(address);
}
uint32_t sock_bind_address() {
    return state.bind.storage.ss_family == AF_INET ? as_ipv4(state.bind)->sin_addr.s_addr : 0;
}

int sock_set_bind_text(const char* address) {
    kel_assert(address);
    if (address[0] == '*') {
        state.bind = SockAddress{};
        as_ipv6(&state.bind)->sin6_family = AF_INET6;
        as_ipv6(&state.bind)->sin6_addr = in6addr_any;
        return 0;
    }
    in_addr ipv4{};
    if (sock_address_parse(address, &state.bind)) return 0;
    // The older IPv4 forms that configurations may hold ("127.1").
    if (strchr(address, ':') == nullptr && inet_aton(address, &ipv4) != 0) {
        state.bind = ipv4_address(ipv4.s_addr);
        return 0;
    }
    state.bind = SockAddress{};
    return -1;
}
int sock_open_count() {
    return state.open_count;
}

// --- Opening and closing -------------------------------------------------

sock_t open_passive_tcp(const char* service, int backlog) {
    return open_passive(service, "tcp", backlog);
}

sock_t open_passive_tcp_at(const char* address, const char* service, int backlog) {
    kel_assert(address);
    sock_set_bind_text(address);
    return open_passive_tcp(service, backlog);
}

sock_t open_passive(const char* service, const char* protocol, int backlog) {
    kel_assert(service);
    kel_assert(protocol);
    kel_assert(backlog > 0);
    SockAddress address = state.bind;
    state.bind = ipv4_address(0);

    int port = service_port(service, protocol);
    if (port == 0) return fail(SOCK_NO_SERVICE, EINVAL);
    // 255.255.255.255 is what inet_addr answers for a text that is no IPv4
    // address (an IPv6 literal among them): no listener belongs there.
    bool no_address =
        address.storage.ss_family == AF_UNSPEC ||
        (address.storage.ss_family == AF_INET && as_ipv4(address)->sin_addr.s_addr == INADDR_NONE);
    if (no_address) return fail(SOCK_BIND_FAILED, EADDRNOTAVAIL);
    sock_address_set_port(&address, static_cast<uint16_t>(port));

    bool both_families = address.storage.ss_family == AF_INET6 &&
                         IN6_IS_ADDR_UNSPECIFIED(&as_ipv6(address)->sin6_addr);
    int code = SOCK_NO_ERROR;
    sock_t socket = bind_passive(address, protocol, backlog, both_families, &code);
    if (socket < 0 && both_families && code == SOCK_FALLBACK) {
        // No IPv6 here: every IPv4 address, as before there was IPv6.
        SockAddress ipv4 = ipv4_address(0);
        sock_address_set_port(&ipv4, static_cast<uint16_t>(port));
        socket = bind_passive(ipv4, protocol, backlog, false, &code);
    }
    return socket;
}

namespace {

sock_t new_socket_of(int family, const char* protocol) {
    kel_assert(protocol);
    int number = protocol_number(protocol);
    if (number < 0) return fail(SOCK_NO_PROTOCOL, EPROTONOSUPPORT);
    int type = strcmp(protocol, "udp") == 0 ? SOCK_DGRAM : SOCK_STREAM;
    sock_t socket = off_standard_files(::socket(family, type | SOCK_CLOEXEC, number));
    if (socket < 0) return fail(SOCK_SOCKET_FAILED, errno);
    return adopt_socket(socket);
}

}  // namespace

sock_t new_socket(const char* protocol) {
    return new_socket_of(AF_INET, protocol);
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
    SockAddress target{};
    memcpy(&target.storage, &destination, sizeof destination);
    return open_connection_to(target, protocol, attempts, pause_seconds);
}

sock_t open_connection_to(const SockAddress& address, const char* protocol, int attempts,
                          int pause_seconds) {
    kel_assert(protocol);
    kel_assert(attempts > 0);
    int family = address.storage.ss_family;
    kel_assert(family == AF_INET || family == AF_INET6);
    for (int attempt = 1;; attempt++) {
        sock_t socket = new_socket_of(family, protocol);
        if (socket < 0) return -1;
        if (connect(socket, reinterpret_cast<const sockaddr*>(&address.storage),
                    sock_address_length(address)) == 0 ||
            errno == EINPROGRESS || errno == EWOULDBLOCK)
            return socket;
        int error = errno;
        socket_close(socket);
        if (attempt >= attempts) return fail(SOCK_CONNECT_FAILED, error);
        if (pause_seconds > 0) sleep(static_cast<unsigned>(pause_seconds));
    }
}

sock_t accept_connection(sock_t master, SockAddress* peer) {
    // The new socket gets the current blocking mode from accept itself.
    int flags = SOCK_CLOEXEC | (state.nonblocking ? SOCK_NONBLOCK : 0);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    sock_t socket = accept4(master, reinterpret_cast<sockaddr*>(&address), &length, flags);
    if (peer) {
        if (socket < 0 || !sock_address_from(reinterpret_cast<sockaddr*>(&address), length, peer))
            *peer = SockAddress{};
    }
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

sock_t accept_connection(sock_t master, sockaddr_in* peer) {
    if (!peer) return accept_connection(master, static_cast<SockAddress*>(nullptr));
    SockAddress address{};
    sock_t socket = accept_connection(master, &address);
    if (!sock_address_ipv4(address, peer)) {
        *peer = sockaddr_in{};
        if (address.storage.ss_family == AF_INET6) peer->sin_family = AF_INET6;
    }
    return socket;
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

// --- Addresses of both families ------------------------------------------

int sock_address_family(const SockAddress& address) {
    return address.storage.ss_family;
}

socklen_t sock_address_length(const SockAddress& address) {
    switch (address.storage.ss_family) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

bool sock_address_from(const sockaddr* raw, socklen_t length, SockAddress* out) {
    kel_assert(out);
    *out = SockAddress{};
    if (!raw) return false;
    if (raw->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        memcpy(&out->storage, raw, sizeof(sockaddr_in));
    } else if (raw->sa_family == AF_INET6 &&
               length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        memcpy(&out->storage, raw, sizeof(sockaddr_in6));
        unmap(out);
    } else {
        return false;
    }
    return true;
}

bool sock_address_parse(const char* text, SockAddress* out) {
    kel_assert(text);
    kel_assert(out);
    *out = SockAddress{};
    in_addr ipv4{};
    if (inet_pton(AF_INET, text, &ipv4) == 1) {
        *out = ipv4_address(ipv4.s_addr);
        return true;
    }
    std::string literal = text;
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    in6_addr ipv6{};
    if (literal.find(':') == std::string::npos || inet_pton(AF_INET6, literal.c_str(), &ipv6) != 1)
        return false;
    as_ipv6(out)->sin6_family = AF_INET6;
    as_ipv6(out)->sin6_addr = ipv6;
    unmap(out);
    return true;
}

uint16_t sock_address_port(const SockAddress& address) {
    switch (address.storage.ss_family) {
        case AF_INET:
            return ntohs(as_ipv4(address)->sin_port);
        case AF_INET6:
            return ntohs(as_ipv6(address)->sin6_port);
        default:
            return 0;
    }
}

void sock_address_set_port(SockAddress* address, uint16_t port) {
    kel_assert(address);
    if (address->storage.ss_family == AF_INET) as_ipv4(address)->sin_port = htons(port);
    if (address->storage.ss_family == AF_INET6) as_ipv6(address)->sin6_port = htons(port);
}

bool sock_address_ipv4(const SockAddress& address, sockaddr_in* out) {
    kel_assert(out);
    if (address.storage.ss_family != AF_INET) return false;
    *out = *as_ipv4(address);
    return true;
}

char* sock_address_format(const SockAddress& address, char* out, size_t size) {
    kel_assert(out);
    kel_assert(size > 0);
    out[0] = '\0';
    if (address.storage.ss_family == AF_INET) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&as_ipv4(address)->sin_addr);
        snprintf(out, size, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    } else if (address.storage.ss_family == AF_INET6) {
        format_ipv6(as_ipv6(address)->sin6_addr, out, size);
    }
    return out;
}

const char* sock_address_text(const SockAddress& address) {
    static char text[SOCK_ADDRESS_TEXT_SIZE];
    return sock_address_format(address, text, sizeof text);
}

namespace {

// The address bytes of either family (none for no address).
const uint8_t* address_bytes(const SockAddress& address, size_t* size) {
    switch (address.storage.ss_family) {
        case AF_INET:
            *size = 4;
            return reinterpret_cast<const uint8_t*>(&as_ipv4(address)->sin_addr);
        case AF_INET6:
            *size = 16;
            return as_ipv6(address)->sin6_addr.s6_addr;
        default:
            *size = 0;
            return nullptr;
    }
}

}  // namespace

bool sock_address_same(const SockAddress& a, const SockAddress& b) {
    size_t size_a = 0, size_b = 0;
    const uint8_t* bytes_a = address_bytes(a, &size_a);
    const uint8_t* bytes_b = address_bytes(b, &size_b);
    return bytes_a && size_a == size_b && a.storage.ss_family == b.storage.ss_family &&
           memcmp(bytes_a, bytes_b, size_a) == 0;
}

bool sock_address_in_prefix(const SockAddress& address, const SockAddress& network, int bits) {
    size_t size = 0, network_size = 0;
    const uint8_t* bytes = address_bytes(address, &size);
    const uint8_t* prefix = address_bytes(network, &network_size);
    if (!bytes || address.storage.ss_family != network.storage.ss_family) return false;
    if (bits < 0 || static_cast<size_t>(bits) > 8 * size) return false;
    auto whole = static_cast<size_t>(bits / 8);
    if (memcmp(bytes, prefix, whole) != 0) return false;
    int rest = bits % 8;
    if (rest == 0) return true;
    auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (bytes[whole] & mask) == (prefix[whole] & mask);
}

int sock_local_address(sock_t socket, SockAddress* out) {
    kel_assert(out);
    return socket_address(socket, getsockname, out) ? 0 : -1;
}

int sock_peer_address(sock_t socket, SockAddress* out) {
    kel_assert(out);
    return socket_address(socket, getpeername, out) ? 0 : -1;
}

int socket_family(sock_t socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
    return storage.ss_family;
}

// --- IPv4 addresses ---------------------------------------------------------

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
    static char text[SOCK_ADDRESS_TEXT_SIZE];
    return socket_address_text(socket, getsockname, text, sizeof text);
}

const char* peer_address_text(sock_t socket) {
    static char text[SOCK_ADDRESS_TEXT_SIZE];
    return socket_address_text(socket, getpeername, text, sizeof text);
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

// What a pattern that names addresses by value says of the client: matched,
// not matched, or that the pattern is compared as text instead.
enum class ValueMatch { yes, no, as_text };

// Patterns of the form address/bits, and IPv6 literals, are compared by
// value; everything else (dotted IPv4 addresses, patterns with "*", texts
// that are no address) as text.  The client is `client` (none when its text is not an address).
ValueMatch match_by_value(const std::string& pattern, const SockAddress* client) {
    size_t slash = pattern.find('/');
    if (slash == std::string::npos) {
        if (pattern.find(':') == std::string::npos || pattern.find('*') != std::string::npos)
            return ValueMatch::as_text;
        SockAddress literal{};
        if (!sock_address_parse(pattern.c_str(), &literal)) return ValueMatch::as_text;
        return client && sock_address_same(*client, literal) ? ValueMatch::yes : ValueMatch::no;
    }
    std::string network_text = pattern.substr(0, slash);
    std::string bits_text = pattern.substr(slash + 1);
    SockAddress network{};
    if (!client || bits_text.empty() || bits_text.size() > 3 ||
        bits_text.find_first_not_of("0123456789") != std::string::npos ||
        !sock_address_parse(network_text.c_str(), &network))
        return ValueMatch::no;
    int bits = atoi(bits_text.c_str());
    // An IPv4-mapped network (::ffff:10.0.0.0/104) is the IPv4 prefix that
    // its last 32 bits hold.
    if (network.storage.ss_family == AF_INET && network_text.find(':') != std::string::npos) {
        if (bits < 96) return ValueMatch::no;
        bits -= 96;
    }
    return sock_address_in_prefix(*client, network, bits) ? ValueMatch::yes : ValueMatch::no;
}

}  // namespace

int address_matches_mask(const char* address, const char* mask) {
    kel_assert(address);
    kel_assert(mask);
    // The client as a value, and its text in standard form for the text
    // patterns (an IPv4-mapped address reads as a.b.c.d).
    SockAddress client{};
    bool known = sock_address_parse(address, &client);
    char standard[SOCK_ADDRESS_TEXT_SIZE];
    if (known && strchr(address, ':'))
        address = sock_address_format(client, standard, sizeof standard);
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
        const char* end = pattern;
        while (*end && !is_separator(*end))
            end++;
        ValueMatch value = match_by_value(std::string(pattern, end), known ? &client : nullptr);
        if (value == ValueMatch::yes) return admit;
        if (value == ValueMatch::no) {
            pattern = end;
            continue;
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
