// kelsock - the socket layer: every socket of the server is made here.
//
// Passive (listening) and active (connecting) sockets of IPv4 and IPv6,
// non-blocking mode, address parsing and formatting (SockAddress: an IPv4 or
// IPv6 address, the IPv4 one kept as sockaddr_in), reading and writing
// with one error mapping, error texts and names, the address-mask test, and
// sock_select, the one wait call of the server (epoll underneath:
// no limit on the number of sockets, and a call costs in proportion to the
// sockets that are ready).
// Module state (non-blocking flag, port base, one-shot bind address, last
// error, open-socket count) is process-wide and used from one OS thread.
// Sockets are close-on-exec and never take descriptors 0, 1 or 2.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// A socket is a file descriptor; -1 is no socket.
using sock_t = int;
constexpr sock_t INVALID_SOCKET = -1;

// Codes of sock_last_error; sock_error_text gives their texts.
enum SockError : int {
    SOCK_NO_ERROR = 0,
    SOCK_INIT_ERROR = 1,
    SOCK_NO_HOST = 2,
    SOCK_NO_SERVICE = 3,
    SOCK_NO_PROTOCOL = 4,
    SOCK_SOCKET_FAILED = 5,
    SOCK_CONNECT_FAILED = 6,
    SOCK_BIND_FAILED = 7,
    SOCK_LISTEN_FAILED = 8,
};

// An IPv4 or IPv6 socket address with its port: a sockaddr_in or a
// sockaddr_in6 in the storage, as the family says (AF_UNSPEC: none).  An
// IPv4 client seen through an IPv6 socket (::ffff:a.b.c.d) is always kept
// here as the IPv4 address, so that it compares, matches masks and reads
// as a.b.c.d everywhere.
struct SockAddress {
    sockaddr_storage storage;
};

// Room for the text of any address, its NUL included.
constexpr size_t SOCK_ADDRESS_TEXT_SIZE = 46;

// --- Start-up and module settings ---------------------------------------

// Prepares the layer (the wait set; SIGPIPE ignored, since writes on a
// broken connection must report EPIPE instead of ending the process).
// 0, or -1 with code SOCK_INIT_ERROR.  A second call while started does
// nothing and returns 0.
int sock_startup();
// Releases what sock_startup made; registered as a kernel termination call.
void sock_cleanup();

// Raises the soft limit of open descriptors to the hard limit.  Returns the
// limit now in force, or -1 (errno set) if it could not be read.
long sock_raise_file_limit();

// When set, every socket created or accepted afterwards is non-blocking.
void sock_set_nonblocking(bool nonblocking);
bool sock_nonblocking();

// Added to every port derived from a service name or number, for passive and
// active sockets alike (server:portbase); set once at start-up.
void sock_set_port_base(int port_base);
int sock_port_base();

// IPv4 address (network order) that the next passive socket binds to; 0 =
// every IPv4 address.  It is consumed: the next open_passive resets it to 0.
// INADDR_NONE (inet_addr's answer for a text that is no IPv4 address) makes
// that open fail with SOCK_BIND_FAILED (errno EADDRNOTAVAIL).
void sock_set_bind_address(uint32_t address);
// The IPv4 bind address; 0 also when the next bind is an IPv6 one.
uint32_t sock_bind_address();
// Sets the next passive socket's address from a configured text, consumed
// like sock_set_bind_address:
//  - "*" (any text beginning with it): every address of both families, as
//    one IPv6 socket that takes IPv4 clients too (IPV6_V6ONLY off), or an
//    IPv4 socket when the system has no IPv6;
//  - a dotted IPv4 address: that address (IPv4 only);
//  - an IPv6 literal, bracketed or not ("::1", "[2001:db8::5]"): that
//    address, IPv6 clients only (an IPv4-mapped literal means its IPv4
//    address).
// 0, or -1 when the text is no address: the next open_passive then fails
// with SOCK_BIND_FAILED (errno EADDRNOTAVAIL), as a bind to it would.
int sock_set_bind_text(const char* address);

// Sockets created or accepted and not yet closed through socket_close.
int sock_open_count();

// --- Opening and closing -------------------------------------------------

// open_passive(service, "tcp", backlog).
sock_t open_passive_tcp(const char* service, int backlog);
// A service's listening socket on its configured address: sock_set_bind_text
// (address), then open_passive_tcp (service, backlog).  "*" listens on IPv4
// and IPv6 alike.
sock_t open_passive_tcp_at(const char* address, const char* service, int backlog);
// A socket bound to the bind address and the service's port plus the port
// base, listening with the backlog for "tcp".  The service is a name of the
// services database or a decimal number; a port that is not in 1..65535
// after adding the base fails with SOCK_NO_SERVICE.  Bind failure:
// SOCK_BIND_FAILED ("Port is already used by another server"); listen
// failure: SOCK_LISTEN_FAILED.  -1 on failure (nothing left open).
sock_t open_passive(const char* service, const char* protocol, int backlog);
// A new counted socket of the protocol ("udp": datagram, else stream) in the
// current blocking mode.  -1 with SOCK_NO_PROTOCOL or SOCK_SOCKET_FAILED.
sock_t new_socket(const char* protocol);
// Puts the socket into the mode the non-blocking flag says; ignores -1.
void set_blocking_mode(sock_t socket);
// Connects to host/service (by make_address) or, with no service, to the
// given address (required then), trying `attempts` times with
// `pause_seconds` between failures.  A connection still in progress on a
// non-blocking socket counts as success.  -1 with SOCK_CONNECT_FAILED after
// the last attempt, or at once when no socket can be created.
sock_t open_connection(const char* host, const char* service, const char* protocol,
                       const sockaddr_in* address, int attempts, int pause_seconds);
// The same to an address of either family (its port included): a socket of
// the address's family.
sock_t open_connection_to(const SockAddress& address, const char* protocol, int attempts,
                          int pause_seconds);
// Accepts a waiting connection: a new counted socket in the current blocking
// mode, or -1 (errno EAGAIN when none is waiting).  When peer is given it
// receives the client's IPv4 address as accept reported it (an IPv4 client
// of a dual-stack socket included); for an IPv6 client it is left zero
// but for sin_family, AF_INET6.
sock_t accept_connection(sock_t master, sockaddr_in* peer = nullptr);
// The same with the client's address of either family (IPv4-mapped
// addresses given as IPv4).
sock_t accept_connection(sock_t master, SockAddress* peer);
// 0 when the socket no longer exists (nothing closed or uncounted);
// otherwise closes it with lingering off (the default, which nothing here
// changes; closing also takes it out of the wait set), forgets its interest,
// uncounts it, and returns the result of close.
int socket_close(sock_t socket);
// True while the descriptor is an open socket.
bool socket_alive(sock_t socket);
// Shuts down the sending side: the peer reads the end of the stream once
// what was written has arrived, while the socket can still be read.
void shut_down_writing(sock_t socket);
// Switches the Nagle algorithm off.
void set_no_delay(sock_t socket);
// While corked, the system holds back partial segments of what is written,
// so that a header and the body after it leave in one segment; uncorking
// sends what is held at once.
void set_cork(sock_t socket, bool on);

// --- Addresses of both families ------------------------------------------

// AF_INET, AF_INET6, or AF_UNSPEC for no address.
int sock_address_family(const SockAddress& address);
// The size of the family's record, for bind and connect (0 for none).
socklen_t sock_address_length(const SockAddress& address);
// Copies a system address of either family, an IPv4-mapped IPv6 address
// turned into IPv4.  False (out emptied) for any other family or size.
bool sock_address_from(const sockaddr* raw, socklen_t length, SockAddress* out);
// Reads an address literal (no port): a dotted IPv4 address, or an IPv6
// address with or without brackets (a mapped one read as IPv4).  False for
// anything else: names, zones ("fe80::1%eth0"), ports, empty text.
bool sock_address_parse(const char* text, SockAddress* out);
// The port in host order (0 for none) / sets it.
uint16_t sock_address_port(const SockAddress& address);
void sock_address_set_port(SockAddress* address, uint16_t port);
// The IPv4 record when the address is IPv4; false otherwise.
bool sock_address_ipv4(const SockAddress& address, sockaddr_in* out);
// The standard text of the address without its port: dotted IPv4, IPv6 as
// RFC 5952 writes it (lower-case hexadecimal without leading zeros, the
// longest run of two or more zero groups, the first of equal runs, as
// "::").  Written into out (SOCK_ADDRESS_TEXT_SIZE is always enough);
// returns out ("" for no address).
char* sock_address_format(const SockAddress& address, char* out, size_t size);
// The same in a static buffer, valid until the next call.
const char* sock_address_text(const SockAddress& address);
// Equal family and address bytes (ports are not compared).
bool sock_address_same(const SockAddress& a, const SockAddress& b);
// True when the first `bits` bits of address equal those of network, both
// of the same family; false for another family or a length beyond it.
bool sock_address_in_prefix(const SockAddress& address, const SockAddress& network, int bits);
// The socket's own / peer address of either family.  0 or -1.
int sock_local_address(sock_t socket, SockAddress* out);
int sock_peer_address(sock_t socket, SockAddress* out);
// The address family of a socket (AF_INET, AF_INET6), 0 when unknown.
int socket_family(sock_t socket);

// --- IPv4 addresses, names and texts of sockets ----------------------------

// Fills out with host:service; an empty or absent host is 127.0.0.1, a
// dotted address is used as it is, a name is resolved (first IPv4 address).
// 0, or -1 with SOCK_NO_HOST or SOCK_NO_SERVICE.
int make_address(const char* host, const char* service, const char* protocol, sockaddr_in* out);
// Fills out with the host address and port, both given in host order.
void make_address_from_numbers(sockaddr_in* out, uint32_t host_address, uint16_t port);
// Text of the socket's own / peer address, as sock_address_format writes
// it, "127.0.0.1" when unknown.  Static buffer of each function (of
// SOCK_ADDRESS_TEXT_SIZE), valid until its next call.
const char* local_address_text(sock_t socket);
const char* peer_address_text(sock_t socket);
// The socket's own / peer IPv4 address (a mapped one included) and, when
// host_name is given, the name found by reverse look-up (the dotted address
// when there is none), cut to size - 1 characters.  0, or -1 (also for an
// IPv6 address: sock_local_address / sock_peer_address give those).
int local_socket_name(sock_t socket, sockaddr_in* out_address, char* host_name, size_t size);
int peer_socket_name(sock_t socket, sockaddr_in* out_address, char* host_name, size_t size);
// The host name of this machine, "localhost" when unknown; cached.
const char* local_host_name();
// A tracked array (free with mem_free) of this host's IPv4 addresses in
// network order, ended by 0; none when the local name does not resolve.
uint32_t* local_host_addresses();
// "%d.%d.%d.%d" of a network-order address (static buffer).
const char* address_text(uint32_t address);

// --- Reading and writing -------------------------------------------------

// Bytes read, 0 when the peer closed, or -1.  On -1 errno is EAGAIN for
// would-block and in-progress, ECONNRESET for a reset or aborted connection,
// otherwise the system's error (EPIPE for a broken connection).
ssize_t socket_read(sock_t socket, void* buffer, size_t size);
// Bytes written, or -1 with errno as for socket_read.  Never raises SIGPIPE.
ssize_t socket_write(sock_t socket, const void* data, size_t size);
// Writes the pieces in order with one call (a partial count is possible).
// With `more`, the system is told that more data follows at once, so a
// short header waits for the body that comes next instead of leaving in a
// segment of its own.  Result and errno as for socket_write.
ssize_t socket_write_vector(sock_t socket, const iovec* pieces, int count, bool more);
// Sends up to count bytes of the open file from *offset, which moves past
// them; the file's own offset is left alone.  Result as socket_send_file.
ssize_t socket_send_file_at(sock_t socket, int file, off_t* offset, size_t count);
// Sends up to count bytes of the open file from its current offset (which
// moves past them) without copying them through the caller.  Bytes sent, 0
// at the end of the file, or -1 with errno as for socket_write (EINVAL when
// the system cannot send that file this way).
ssize_t socket_send_file(sock_t socket, int file, size_t count);

// --- Errors ----------------------------------------------------------------

// Code (SockError) of the last failure of the open and connect operations.
int sock_last_error();
// Text of a SockError code ("No errors", "Host is not known", ...).
const char* sock_error_text(int code);
// Name of the last socket error ("ECONNRESET", "EADDRINUSE"...), "No error"
// when there is none or it is not a socket error.
const char* sock_error_name();
// Name of a given errno value as sock_error_name gives it.
const char* sock_errno_name(int error);
// The last socket error with would-block and in-progress folded into EAGAIN
// and reset/aborted into ECONNRESET; other values as the system gave them.
int sock_error_code();
// Fetches and clears the socket's pending error (SO_ERROR), records it as the
// last socket error and returns it (0 when there is none).
int socket_error(sock_t socket);

// --- Admission by address ------------------------------------------------

// 1 if a client at the address (its text, either family; an IPv4-mapped
// address is taken as IPv4) is admitted by the mask, 0 if not.  The mask
// is a list of patterns separated by commas and/or white space, each
// optionally negated by "!"; the first deciding pattern decides:
//  - address/bits (10.0.0.0/8, 2001:db8::/32, ::ffff:10.0.0.0/104) admits
//    the addresses of that prefix, of the pattern's family;
//  - an IPv6 literal (::1, 2001:db8::5) admits that one address, however
//    either is written;
//  - any other pattern is compared with the address text (IPv6 in its
//    standard form) character by character, "*" matching the rest of the
//    address (192.168.1.*, 2001:db8::*).
// "*" admits everyone; an empty mask admits nobody.
int address_matches_mask(const char* address, const char* mask);

// --- Waiting -----------------------------------------------------------------

// Interest in a socket, registered with sock_watch.
enum : unsigned {
    SOCK_WANT_READ = 1,   // data, a closed peer, or (listening) a connection waiting
    SOCK_WANT_WRITE = 2,  // room to write, or a connection attempt finished
};

// What sock_select found for one socket (flags may combine).
enum : unsigned {
    SOCK_READY_READ = 1,   // a read will not block (it may return 0 or an error)
    SOCK_READY_WRITE = 2,  // a write will not block (it may fail)
    SOCK_READY_ERROR = 4,  // the socket has a pending error (socket_error tells it),
                           // e.g. a connection attempt that failed
};

struct SockReady {
    sock_t socket;
    unsigned ready;  // SOCK_READY_* flags, limited to the interest registered
};

// Sets the interest in a socket (SOCK_WANT_* flags; 0 removes it).  Safe to
// call again with the same or other flags; asking for the interest already
// registered makes no system call.  0, or -1 with errno (EBADF for a
// descriptor that is not open).  Requires sock_startup.  A watched socket is
// closed through socket_close (or unwatched first), since what the layer
// knows of a descriptor must not pass to the next socket of that number.
int sock_watch(sock_t socket, unsigned interest);
// The interest registered for the socket (0 when none).
unsigned sock_watched(sock_t socket);
// Waits at most *timeout (required) until a watched socket is ready and
// fills up to max_ready entries.  Returns their count, 0 when the time ran
// out, or -1 with errno (EINTR when a signal arrived).  Sockets that stay
// ready and did not fit are reported first by a later call (level
// triggered, fair between calls).
int sock_select(SockReady* ready, int max_ready, const timeval* timeout);
