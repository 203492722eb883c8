// Tests of kelsock over real loopback sockets: listening with the port base
// and the one-shot bind address, non-blocking connect and accept, reading and
// writing up to a peer's close or reset and the errors they map to, the wait
// set (many sockets, only ready ones reported, fairness when they do not
// fit), the open-socket count and descriptor hygiene, and the mask test;
// addresses of both families: their text forms, prefixes, masks, and
// listeners of IPv4, IPv6 or both.
#include "kel/kelsock.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kel/kelmem.h"

// Stands in for socket(2) in this test program, so that a test can play a
// machine without IPv6: while refuse_ipv6 is set, no IPv6 socket can be made.
// Every other call goes to the system's socket.
bool refuse_ipv6 = false;

extern "C" int socket(int domain, int type, int protocol) {
    using Call = int (*)(int, int, int);
    static Call system_socket = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "socket"));
    if (refuse_ipv6 && domain == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return system_socket(domain, type, protocol);
}

namespace {

int open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count - 1;  // the directory stream itself
}

int local_port(sock_t socket) {
    sockaddr_in address{};
    EXPECT_EQ(local_socket_name(socket, &address, nullptr, 0), 0);
    return ntohs(address.sin_port);
}

// A port that was free a moment ago (the system's choice for port 0).
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// True when this machine can use the IPv6 loopback address.
bool have_ipv6_loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

timeval millis(long ms) {
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

// Every test leaves the layer as it found it: settings reset, no socket and
// no descriptor left open.
class KelsockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(sock_startup(), 0);
        sock_set_port_base(0);
        sock_set_bind_address(0);
        sock_set_nonblocking(true);
        start_count = sock_open_count();
        start_fds = open_descriptors();
    }
    void TearDown() override {
        sock_set_port_base(0);
        sock_set_nonblocking(false);
        EXPECT_EQ(sock_open_count(), start_count);
        EXPECT_EQ(open_descriptors(), start_fds);
    }

    // A listener on a free loopback port; its port is returned in port.
    sock_t listener(int& port) {
        port = free_port();
        sock_set_bind_address(htonl(INADDR_LOOPBACK));
        sock_t master = open_passive_tcp(std::to_string(port).c_str(), 5);
        EXPECT_GE(master, 3) << sock_error_text(sock_last_error());
        return master;
    }

    // Waits until the socket shows one of the flags (or a second passes).
    unsigned wait_for(sock_t socket, unsigned interest) {
        EXPECT_EQ(sock_watch(socket, interest), 0);
        SockReady ready[4];
        timeval timeout = millis(1000);
        int count = sock_select(ready, 4, &timeout);
        sock_watch(socket, 0);
        for (int i = 0; i < count; i++)
            if (ready[i].socket == socket) return ready[i].ready;
        return 0;
    }

    // A connected pair: client from open_connection, server from accept.
    void connected_pair(sock_t& client, sock_t& server) {
        int port = 0;
        sock_t master = listener(port);
        client = open_connection("127.0.0.1", std::to_string(port).c_str(), "tcp", nullptr, 3, 0);
        ASSERT_GE(client, 3);
        ASSERT_TRUE(wait_for(master, SOCK_WANT_READ) & SOCK_READY_READ);
        server = accept_connection(master);
        ASSERT_GE(server, 3);
        EXPECT_TRUE(wait_for(client, SOCK_WANT_WRITE) & SOCK_READY_WRITE);
        EXPECT_EQ(socket_close(master), 0);
    }

    int start_count = 0;
    int start_fds = 0;
};

TEST_F(KelsockTest, DataFlowsBothWaysUntilThePeerCloses) {
    sock_t client, server;
    connected_pair(client, server);
    EXPECT_STREQ(peer_address_text(server), "127.0.0.1");
    EXPECT_STREQ(local_address_text(client), "127.0.0.1");

    char buffer[64];
    errno = 0;
    EXPECT_EQ(socket_read(server, buffer, sizeof buffer), -1);  // nothing sent yet
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(sock_error_code(), EAGAIN);

    ASSERT_EQ(socket_write(client, "hello", 5), 5);
    ASSERT_TRUE(wait_for(server, SOCK_WANT_READ) & SOCK_READY_READ);
    ASSERT_EQ(socket_read(server, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    ASSERT_EQ(socket_write(server, "ok", 2), 2);
    ASSERT_TRUE(wait_for(client, SOCK_WANT_READ) & SOCK_READY_READ);
    EXPECT_EQ(socket_read(client, buffer, sizeof buffer), 2);

    EXPECT_EQ(socket_close(client), 0);
    ASSERT_TRUE(wait_for(server, SOCK_WANT_READ) & SOCK_READY_READ);
    EXPECT_EQ(socket_read(server, buffer, sizeof buffer), 0);
    EXPECT_EQ(socket_close(server), 0);
}

TEST_F(KelsockTest, PeerResetMapsToConnectionResetThenBrokenPipe) {
    sock_t client, server;
    connected_pair(client, server);
    ASSERT_EQ(socket_write(server, "x", 1), 1);  // unread data makes close send a reset
    ASSERT_TRUE(wait_for(client, SOCK_WANT_READ) & SOCK_READY_READ);
    linger abort_on_close{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close(client);  // bypasses socket_close, so the layer still counts it
    EXPECT_FALSE(socket_alive(client));
    EXPECT_EQ(socket_close(client), 0);  // already gone: nothing done, count unchanged

    ASSERT_TRUE(wait_for(server, SOCK_WANT_READ) & SOCK_READY_READ);
    char buffer[16];
    EXPECT_EQ(socket_read(server, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_STREQ(sock_error_name(), "ECONNRESET");
    EXPECT_EQ(sock_error_code(), ECONNRESET);
    // After the reset the connection is broken for writing, and no SIGPIPE ends
    // the process.
    EXPECT_EQ(socket_write(server, "y", 1), -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;

    EXPECT_EQ(socket_close(server), 0);
    start_count += 1;  // the client was closed behind the layer's back
}

TEST_F(KelsockTest, PortBaseAndTheOneShotBindAddress) {
    int port = free_port();
    sock_set_port_base(port - 80);
    sock_set_bind_address(htonl(INADDR_LOOPBACK));
    sock_t first = open_passive_tcp("80", 5);
    ASSERT_GE(first, 0) << sock_error_text(sock_last_error());
    EXPECT_EQ(local_port(first), port);
    EXPECT_STREQ(local_address_text(first), "127.0.0.1");
    EXPECT_EQ(sock_bind_address(), 0u);

    sock_set_port_base(0);
    int other = free_port();
    sock_t second = open_passive_tcp(std::to_string(other).c_str(), 5);
    ASSERT_GE(second, 0);
    EXPECT_STREQ(local_address_text(second), "0.0.0.0");

    // Taken port: code 7 and the system's name for it.
    sock_set_bind_address(htonl(INADDR_LOOPBACK));
    EXPECT_EQ(open_passive_tcp(std::to_string(port).c_str(), 5), -1);
    EXPECT_EQ(sock_last_error(), SOCK_BIND_FAILED);
    EXPECT_STREQ(sock_error_text(SOCK_BIND_FAILED), "Port is already used by another server");
    EXPECT_STREQ(sock_error_name(), "EADDRINUSE");

    socket_close(first);
    socket_close(second);
}

// Connects a blocking client of the family to the loopback address of that
// family at the port; -1 when it is refused.
int loopback_client(int family, int port) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        address->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *address;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(KelsockTest, EveryAddressListensOnBothFamilies) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address here";
    int port = free_port();
    sock_t master = open_passive_tcp_at("*", std::to_string(port).c_str(), 5);
    ASSERT_GE(master, 3) << sock_error_text(sock_last_error());
    EXPECT_EQ(socket_family(master), AF_INET6);
    EXPECT_STREQ(local_address_text(master), "::");
    EXPECT_EQ(sock_bind_address(), 0u);  // consumed: the next bind is IPv4 again

    struct Client {
        int family;
        const char* peer;  // as the server sees it
    };
    for (const Client& c : {Client{AF_INET, "127.0.0.1"}, Client{AF_INET6, "::1"}}) {
        int client = loopback_client(c.family, port);
        ASSERT_GE(client, 0) << c.peer;
        ASSERT_TRUE(wait_for(master, SOCK_WANT_READ) & SOCK_READY_READ);
        SockAddress peer{};
        sock_t server = accept_connection(master, &peer);
        ASSERT_GE(server, 3) << c.peer;
        // An IPv4 client of the IPv6 socket is an IPv4 address everywhere.
        EXPECT_EQ(sock_address_family(peer), c.family);
        EXPECT_STREQ(sock_address_text(peer), c.peer);
        EXPECT_STREQ(peer_address_text(server), c.peer);
        EXPECT_STREQ(local_address_text(server), c.peer);
        SockAddress local{};
        ASSERT_EQ(sock_local_address(server, &local), 0);
        EXPECT_EQ(sock_address_port(local), port);
        sockaddr_in ipv4{};
        EXPECT_EQ(peer_socket_name(server, &ipv4, nullptr, 0), c.family == AF_INET ? 0 : -1);
        socket_close(server);
        close(client);
    }

    // The IPv4 form of accept: the address of an IPv4 client, only the
    // family of an IPv6 one.
    for (int family : {AF_INET, AF_INET6}) {
        int client = loopback_client(family, port);
        ASSERT_GE(client, 0);
        ASSERT_TRUE(wait_for(master, SOCK_WANT_READ) & SOCK_READY_READ);
        sockaddr_in peer{};
        sock_t server = accept_connection(master, &peer);
        ASSERT_GE(server, 3);
        EXPECT_EQ(peer.sin_family, family);
        EXPECT_EQ(ntohl(peer.sin_addr.s_addr), family == AF_INET ? INADDR_LOOPBACK : 0u);
        socket_close(server);
        close(client);
    }
    socket_close(master);
}

TEST_F(KelsockTest, EveryAddressIsIPv4OnAMachineWithoutIPv6) {
    struct NoIPv6 {
        NoIPv6() { refuse_ipv6 = true; }
        ~NoIPv6() { refuse_ipv6 = false; }
    };
    int port = free_port();
    sock_t master = -1;
    {
        NoIPv6 without;
        master = open_passive_tcp_at("*", std::to_string(port).c_str(), 5);
        // An IPv6 address cannot be had at all then.
        EXPECT_EQ(open_passive_tcp_at("::1", std::to_string(free_port()).c_str(), 5), -1);
        EXPECT_EQ(sock_last_error(), SOCK_SOCKET_FAILED);
        EXPECT_STREQ(sock_error_name(), "EAFNOSUPPORT");
    }
    ASSERT_GE(master, 3) << sock_error_text(sock_last_error());
    EXPECT_EQ(socket_family(master), AF_INET);
    EXPECT_STREQ(local_address_text(master), "0.0.0.0");
    int client = loopback_client(AF_INET, port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(wait_for(master, SOCK_WANT_READ) & SOCK_READY_READ);
    SockAddress peer{};
    sock_t server = accept_connection(master, &peer);
    ASSERT_GE(server, 3);
    EXPECT_STREQ(sock_address_text(peer), "127.0.0.1");
    socket_close(server);
    close(client);
    socket_close(master);
}

TEST_F(KelsockTest, ConfiguredAddressesBindOneFamily) {
    bool ipv6 = have_ipv6_loopback();
    struct Case {
        const char* address;
        bool needs_ipv6;
        bool ipv4_served, ipv6_served;
    };
    const Case cases[] = {
        {"127.0.0.1", false, true, false},
        {"::1", true, false, true},
        {"[::1]", true, false, true},
        {"::ffff:127.0.0.1", false, true, false},
    };
    for (const Case& c : cases) {
        if (c.needs_ipv6 && !ipv6) continue;
        int port = free_port();
        sock_t master = open_passive_tcp_at(c.address, std::to_string(port).c_str(), 5);
        ASSERT_GE(master, 3) << c.address << ": " << sock_error_text(sock_last_error());
        for (int family : {AF_INET, AF_INET6}) {
            if (family == AF_INET6 && !ipv6) continue;
            bool served = family == AF_INET ? c.ipv4_served : c.ipv6_served;
            int client = loopback_client(family, port);
            EXPECT_EQ(client >= 0, served) << c.address << " family " << family;
            if (client < 0) continue;
            ASSERT_TRUE(wait_for(master, SOCK_WANT_READ) & SOCK_READY_READ);
            sock_t server = accept_connection(master);
            EXPECT_GE(server, 3);
            socket_close(server);
            close(client);
        }
        socket_close(master);
    }

    // The old IPv4 forms still bind; a text that is no address fails as a
    // bind to it would, and the next socket binds every IPv4 address.
    EXPECT_EQ(sock_set_bind_text("127.1"), 0);
    EXPECT_EQ(ntohl(sock_bind_address()), INADDR_LOOPBACK);
    for (const char* bad : {"no.such.address", "", "1.2.3.4.5", "::1::2"}) {
        EXPECT_EQ(sock_set_bind_text(bad), -1) << bad;
        EXPECT_EQ(open_passive_tcp(std::to_string(free_port()).c_str(), 5), -1) << bad;
        EXPECT_EQ(sock_last_error(), SOCK_BIND_FAILED) << bad;
        EXPECT_STREQ(sock_error_name(), "EADDRNOTAVAIL") << bad;
    }
    sock_set_bind_address(INADDR_NONE);
    EXPECT_EQ(open_passive_tcp(std::to_string(free_port()).c_str(), 5), -1);
    EXPECT_EQ(sock_last_error(), SOCK_BIND_FAILED);
    sock_t any = open_passive_tcp(std::to_string(free_port()).c_str(), 5);
    ASSERT_GE(any, 3);
    EXPECT_STREQ(local_address_text(any), "0.0.0.0");
    socket_close(any);
}

TEST_F(KelsockTest, ServicesThatGiveNoPort) {
    struct Case {
        const char* service;
        int port_base;
    };
    const Case cases[] = {
        {"0", 0},          // zero plus no base is not a port
        {"-100", 50},      // still not positive
        {"65000", 1000},   // beyond the last port
        {"no-such", 100},  // neither a known service nor a number
        {"80x", 0},        // trailing junk is not a number
    };
    for (const Case& c : cases) {
        sock_set_port_base(c.port_base);
        EXPECT_EQ(open_passive_tcp(c.service, 5), -1) << c.service;
        EXPECT_EQ(sock_last_error(), SOCK_NO_SERVICE) << c.service;
    }
    EXPECT_STREQ(sock_error_text(SOCK_NO_SERVICE), "Service or port not known");
    sockaddr_in address{};
    EXPECT_EQ(make_address("127.0.0.1", "0", "tcp", &address), -1);
    EXPECT_EQ(new_socket("no-such-protocol"), -1);
    EXPECT_EQ(sock_last_error(), SOCK_NO_PROTOCOL);
}

TEST_F(KelsockTest, AddressesFromTextAndNumbers) {
    sockaddr_in address{};
    sock_set_port_base(1000);
    ASSERT_EQ(make_address(nullptr, "80", "tcp", &address), 0);
    EXPECT_EQ(ntohs(address.sin_port), 1080);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    ASSERT_EQ(make_address("10.1.2.3", "http", "tcp", &address), 0);
    EXPECT_EQ(ntohs(address.sin_port), 1080);  // services database, then the base
    EXPECT_STREQ(address_text(address.sin_addr.s_addr), "10.1.2.3");
    ASSERT_EQ(make_address("localhost", "5", "tcp", &address), 0);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr) >> 24, 127u);

    make_address_from_numbers(&address, 0xC0A80114, 8080);
    EXPECT_STREQ(address_text(address.sin_addr.s_addr), "192.168.1.20");
    EXPECT_EQ(ntohs(address.sin_port), 8080);

    EXPECT_STREQ(local_address_text(-1), "127.0.0.1");
    EXPECT_STRNE(local_host_name(), "");
    size_t before = mem_used();
    if (uint32_t* addresses = local_host_addresses()) {
        size_t count = 0;
        while (addresses[count])
            count++;
        EXPECT_GT(count, 0u);
        mem_free(addresses);
    }
    EXPECT_EQ(mem_used(), before);
}

TEST_F(KelsockTest, ConnectionsInProgressAndRefused) {
    int port = 0;
    sock_t master = listener(port);
    sockaddr_in address{};
    make_address_from_numbers(&address, INADDR_LOOPBACK, static_cast<uint16_t>(port));
    sock_t client = open_connection(nullptr, nullptr, "tcp", &address, 1, 0);
    ASSERT_GE(client, 0);
    EXPECT_EQ(wait_for(client, SOCK_WANT_WRITE), unsigned{SOCK_READY_WRITE});
    sock_t accepted = accept_connection(master);
    ASSERT_GE(accepted, 0);
    char name[256];
    sockaddr_in peer{};
    ASSERT_EQ(peer_socket_name(accepted, &peer, name, 4), 0);
    EXPECT_EQ(strlen(name), 3u);  // cut to size - 1
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(accept_connection(master), -1);
    EXPECT_EQ(errno, EAGAIN);
    socket_close(accepted);
    socket_close(client);
    socket_close(master);

    // Nobody listens now.  Blocking: every attempt fails, code 6.
    sock_set_nonblocking(false);
    EXPECT_EQ(open_connection(nullptr, nullptr, "tcp", &address, 2, 0), -1);
    EXPECT_EQ(sock_last_error(), SOCK_CONNECT_FAILED);
    EXPECT_STREQ(sock_error_name(), "ECONNREFUSED");
    // Non-blocking: the failure may only show later, as a pending error.
    sock_set_nonblocking(true);
    client = open_connection(nullptr, nullptr, "tcp", &address, 1, 0);
    if (client >= 0) {
        EXPECT_TRUE(wait_for(client, SOCK_WANT_WRITE) & SOCK_READY_ERROR);
        EXPECT_EQ(socket_error(client), ECONNREFUSED);
        EXPECT_STREQ(sock_error_name(), "ECONNREFUSED");
        socket_close(client);
    } else {
        EXPECT_EQ(sock_last_error(), SOCK_CONNECT_FAILED);
    }
}

TEST_F(KelsockTest, WaitSetReportsOnlyReadySocketsWithoutALimit) {
    constexpr int pairs = 150;  // 300 sockets: far past any select() set size
    std::vector<int> ours(pairs), theirs(pairs);
    for (int i = 0; i < pairs; i++) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours[i] = fds[0];
        theirs[i] = fds[1];
        ASSERT_EQ(sock_watch(ours[i], SOCK_WANT_READ), 0);
    }
    SockReady ready[pairs];
    timeval timeout = millis(0);
    EXPECT_EQ(sock_select(ready, pairs, &timeout), 0);

    // Ten become readable; a four-entry result reports each of them once
    // before it reports any of them again.
    std::set<int> expected;
    for (int i = 0; i < pairs; i += 15) {
        ASSERT_EQ(write(theirs[i], "z", 1), 1);
        expected.insert(ours[i]);
    }
    std::vector<int> reported;
    while (reported.size() < expected.size()) {
        int count = sock_select(ready, 4, &timeout);
        ASSERT_GT(count, 0);
        ASSERT_LE(count, 4);
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(ready[i].ready, unsigned{SOCK_READY_READ});
            reported.push_back(ready[i].socket);
        }
    }
    reported.resize(expected.size());
    EXPECT_EQ(std::set<int>(reported.begin(), reported.end()), expected);

    // Interest removed, or changed to writing only: no longer reported as readable.
    ASSERT_EQ(sock_watch(ours[0], 0), 0);
    ASSERT_EQ(sock_watch(ours[15], SOCK_WANT_WRITE), 0);
    int count = sock_select(ready, pairs, &timeout);
    for (int i = 0; i < count; i++) {
        EXPECT_NE(ready[i].socket, ours[0]);
        if (ready[i].socket == ours[15]) {
            EXPECT_EQ(ready[i].ready, unsigned{SOCK_READY_WRITE});
        }
    }
    EXPECT_EQ(count, 9);

    for (int i = 0; i < pairs; i++) {
        sock_watch(ours[i], 0);
        close(ours[i]);
        close(theirs[i]);
    }
    EXPECT_EQ(sock_watch(ours[0], SOCK_WANT_READ), -1);
    EXPECT_EQ(errno, EBADF);
}

// The layer remembers what each socket is watched for: the same interest
// again is no change, and socket_close forgets it, so the next socket that
// gets the descriptor number is registered afresh and reported.
TEST_F(KelsockTest, WatchedInterestIsRememberedUntilTheSocketCloses) {
    sock_t socket = new_socket("tcp");
    ASSERT_GE(socket, 3);
    EXPECT_EQ(0u, sock_watched(socket));
    ASSERT_EQ(sock_watch(socket, SOCK_WANT_READ), 0);
    ASSERT_EQ(sock_watch(socket, SOCK_WANT_READ), 0);
    EXPECT_EQ(unsigned{SOCK_WANT_READ}, sock_watched(socket));
    ASSERT_EQ(sock_watch(socket, SOCK_WANT_READ | SOCK_WANT_WRITE), 0);
    EXPECT_EQ(unsigned{SOCK_WANT_READ | SOCK_WANT_WRITE}, sock_watched(socket));
    int number = socket;
    socket_close(socket);
    EXPECT_EQ(0u, sock_watched(number));

    int port = 0;
    sock_t master = listener(port);
    ASSERT_EQ(number, master) << "the freed number was not reused";
    EXPECT_EQ(0u, sock_watched(master));
    sock_t client =
        open_connection("127.0.0.1", std::to_string(port).c_str(), "tcp", nullptr, 3, 0);
    ASSERT_GE(client, 3);
    EXPECT_EQ(unsigned{SOCK_READY_READ}, wait_for(master, SOCK_WANT_READ));
    socket_close(client);
    socket_close(master);
}

// socket_send_file sends from the file's offset and moves it, 0 at the end of
// the file, and a broken connection is an error, never a signal.
TEST_F(KelsockTest, FileBytesGoStraightToTheSocket) {
    char name[] = "/tmp/kelsock-file-XXXXXX";
    int file = mkstemp(name);
    ASSERT_GE(file, 0);
    unlink(name);
    const std::string contents = "0123456789abcdef";
    ASSERT_EQ(write(file, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    sock_t client, server;
    connected_pair(client, server);
    lseek(file, 4, SEEK_SET);
    EXPECT_EQ(socket_send_file(server, file, 6), 6);
    EXPECT_EQ(socket_send_file(server, file, 100), 6);
    EXPECT_EQ(socket_send_file(server, file, 100), 0);
    char received[32] = {};
    ASSERT_EQ(wait_for(client, SOCK_WANT_READ), unsigned{SOCK_READY_READ});
    EXPECT_EQ(socket_read(client, received, sizeof received), 12);
    EXPECT_EQ(std::string(received), "456789abcdef");

    socket_close(client);
    ssize_t result = 0;
    for (int tries = 0; tries < 100 && result >= 0; tries++) {
        lseek(file, 0, SEEK_SET);
        result = socket_send_file(server, file, 1);
        if (result >= 0) usleep(1000);
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
    close(file);
    socket_close(server);
}

TEST_F(KelsockTest, WaitTimesOutAndIsInterruptedBySignals) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(sock_watch(fds[0], SOCK_WANT_READ), 0);
    SockReady ready[1];
    timeval timeout = millis(20);
    EXPECT_EQ(sock_select(ready, 1, &timeout), 0);

    struct sigaction action {
    }, previous{};
    action.sa_handler = [](int) {};
    sigaction(SIGALRM, &action, &previous);
    itimerval tick{{0, 0}, {0, 10000}};
    setitimer(ITIMER_REAL, &tick, nullptr);
    timeout = millis(5000);
    EXPECT_EQ(sock_select(ready, 1, &timeout), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(sock_error_code(), EINTR);
    sigaction(SIGALRM, &previous, nullptr);

    // A closed descriptor leaves the wait set by itself.
    close(fds[1]);
    EXPECT_EQ(sock_select(ready, 1, &timeout), 1);
    EXPECT_EQ(ready[0].ready, unsigned{SOCK_READY_READ});  // a read returns 0 now
    close(fds[0]);
    timeout = millis(0);
    EXPECT_EQ(sock_select(ready, 1, &timeout), 0);
}

TEST(KelsockErrors, NamesAndTexts) {
    struct Case {
        int error;
        const char* name;
    };
    const Case cases[] = {
        {0, "No error"},
        {EWOULDBLOCK, "EWOULDBLOCK"},
        {EINPROGRESS, "EINPROGRESS"},
        {ECONNRESET, "ECONNRESET"},
        {ECONNABORTED, "ECONNABORTED"},
        {EPIPE, "EPIPE"},
        {EINTR, "EINTR"},
        {EADDRINUSE, "EADDRINUSE"},
        {ENOENT, "No error"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(sock_errno_name(c.error), c.name) << c.error;

    errno = 0;
    EXPECT_EQ(socket_read(-1, nullptr, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_STREQ(sock_error_name(), "EBADF");
    EXPECT_EQ(sock_error_code(), EBADF);

    const char* texts[] = {"No errors",
                           "System does not support sockets",
                           "Host is not known",
                           "Service or port not known",
                           "Protocol not known",
                           "Connection failed on socket()",
                           "Connection failed on connect()",
                           "Port is already used by another server",
                           "Connection failed on listen()"};
    for (int code = SOCK_NO_ERROR; code <= SOCK_LISTEN_FAILED; code++)
        EXPECT_STREQ(sock_error_text(code), texts[code]);
}

TEST_F(KelsockTest, SocketsStayOffTheStandardDescriptorsAndAreNotInherited) {
    pid_t child = fork();
    if (child == 0) {
        close(STDIN_FILENO);
        sock_t socket = new_socket("tcp");
        bool ok = socket > STDERR_FILENO && (fcntl(socket, F_GETFD) & FD_CLOEXEC);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(KelsockTest, FileLimitIsRaisedToTheHardLimit) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    long raised = sock_raise_file_limit();
    ASSERT_GT(raised, 0);
    if (limit.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(static_cast<rlim_t>(raised), limit.rlim_max);
    }
}

// ---- Addresses of both families ------------------------------------------

TEST(KelsockAddress, LiteralsAndTheirStandardText) {
    struct Case {
        const char* text;
        int family;            // 0: not an address
        const char* standard;  // the text the layer writes
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "::1"},
        {"[::1]", AF_INET6, "::1"},
        {"0:0:0:0:0:0:0:1", AF_INET6, "::1"},
        {"::", AF_INET6, "::"},
        {"1::", AF_INET6, "1::"},
        {"2001:DB8:0:0:0:0:2:1", AF_INET6, "2001:db8::2:1"},  // lower case, zeros shortened
        {"2001:0db8:0000:0001:0001:0001:0001:0001", AF_INET6,
         "2001:db8:0:1:1:1:1:1"},                                 // one zero stays
        {"2001:0:0:1:0:0:0:1", AF_INET6, "2001:0:0:1::1"},        // the longest run
        {"2001:db8:0:0:1:0:0:1", AF_INET6, "2001:db8::1:0:0:1"},  // the first of equal runs
        {"fe80::0:0:1", AF_INET6, "fe80::1"},
        {"::ffff:192.0.2.1", AF_INET, "192.0.2.1"},  // IPv4-mapped: the IPv4 address
        {"::FFFF:c000:0201", AF_INET, "192.0.2.1"},
        {"[::ffff:10.1.2.3]", AF_INET, "10.1.2.3"},
        {"::192.0.2.1", AF_INET6, "::c000:201"},  // IPv4-compatible is plain IPv6
        {"fe80::1%eth0", 0, ""},                  // zones are not literals
        {"[::1]:80", 0, ""},
        {"1.2.3.4:80", 0, ""},
        {"::1]", 0, ""},
        {"[::1", 0, ""},
        {"1.2.3", 0, ""},
        {"1.2.3.256", 0, ""},
        {"12345::", 0, ""},
        {"1:2:3:4:5:6:7:8:9", 0, ""},
        {"localhost", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SockAddress address{};
        bool parsed = sock_address_parse(c.text, &address);
        EXPECT_EQ(parsed, c.family != 0) << c.text;
        EXPECT_EQ(sock_address_family(address), c.family ? c.family : AF_UNSPEC) << c.text;
        EXPECT_STREQ(sock_address_text(address), c.standard) << c.text;
    }
    // The longest text fits the size the layer promises.
    SockAddress longest{};
    ASSERT_TRUE(sock_address_parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", &longest));
    char text[SOCK_ADDRESS_TEXT_SIZE];
    EXPECT_STREQ(sock_address_format(longest, text, sizeof text),
                 "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");
}

TEST(KelsockAddress, SystemRecordsPortsAndComparison) {
    // A mapped address from the system becomes IPv4 with its port.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(8080);
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
    SockAddress address{};
    ASSERT_TRUE(sock_address_from(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped, &address));
    EXPECT_EQ(sock_address_family(address), AF_INET);
    EXPECT_EQ(sock_address_port(address), 8080);
    EXPECT_EQ(sock_address_length(address), sizeof(sockaddr_in));
    sockaddr_in ipv4{};
    ASSERT_TRUE(sock_address_ipv4(address, &ipv4));
    EXPECT_EQ(ntohl(ipv4.sin_addr.s_addr), INADDR_LOOPBACK);

    SockAddress loopback{};
    ASSERT_TRUE(sock_address_parse("127.0.0.1", &loopback));
    EXPECT_TRUE(sock_address_same(address, loopback));  // ports are not compared

    SockAddress ipv6{};
    ASSERT_TRUE(sock_address_parse("::1", &ipv6));
    sock_address_set_port(&ipv6, 443);
    EXPECT_EQ(sock_address_port(ipv6), 443);
    EXPECT_EQ(sock_address_length(ipv6), sizeof(sockaddr_in6));
    EXPECT_FALSE(sock_address_ipv4(ipv6, &ipv4));
    EXPECT_FALSE(sock_address_same(ipv6, loopback));
    SockAddress none{};
    EXPECT_FALSE(sock_address_same(none, none));
    EXPECT_EQ(sock_address_length(none), 0u);

    // Records of other families or short sizes are refused.
    sockaddr unknown{};
    unknown.sa_family = AF_UNIX;
    EXPECT_FALSE(sock_address_from(&unknown, sizeof unknown, &address));
    EXPECT_EQ(sock_address_family(address), AF_UNSPEC);
    EXPECT_FALSE(
        sock_address_from(reinterpret_cast<sockaddr*>(&mapped), sizeof(sockaddr_in), &address));
}

TEST(KelsockAddress, Prefixes) {
    struct Case {
        const char* address;
        const char* network;
        int bits;
        bool inside;
    };
    const Case cases[] = {
        {"2001:db8:1::5", "2001:db8::", 32, true},
        {"2001:db9::5", "2001:db8::", 32, false},
        {"2001:db8::5", "2001:db8::", 128, false},
        {"2001:db8::5", "2001:db8::5", 128, true},
        {"2001:db8::5", "::", 0, true},
        {"2001:db8::5", "::", 129, false},  // beyond the family
        {"fe80::1", "fe80::", 10, true},
        {"febf::1", "fe80::", 10, true},  // bits inside a byte
        {"fec0::1", "fe80::", 10, false},
        {"10.1.2.3", "10.0.0.0", 8, true},
        {"11.1.2.3", "10.0.0.0", 8, false},
        {"192.168.1.130", "192.168.1.128", 25, true},
        {"192.168.1.127", "192.168.1.128", 25, false},
        {"10.1.2.3", "10.1.2.3", 33, false},
        {"10.1.2.3", "::", 0, false},  // another family never matches
        {"::ffff:10.1.2.3", "10.0.0.0", 8, true},
    };
    for (const Case& c : cases) {
        SockAddress address{}, network{};
        ASSERT_TRUE(sock_address_parse(c.address, &address)) << c.address;
        ASSERT_TRUE(sock_address_parse(c.network, &network)) << c.network;
        EXPECT_EQ(sock_address_in_prefix(address, network, c.bits), c.inside)
            << c.address << " in " << c.network << "/" << c.bits;
    }
}

struct MaskCase {
    const char* address;
    const char* mask;
    int admitted;
};

TEST(KelsockMask, PatternsDecideInOrder) {
    const MaskCase cases[] = {
        {"192.168.1.20", "192.168.1.*", 1},
        {"192.168.1.20", "192.168.1.2", 0},
        {"192.168.1.2", "192.168.1.2", 1},
        {"192.168.1.20", "192.168.1.2, 192.168.1.20", 1},
        {"10.0.0.1", "!10.0.0.1, *", 0},
        {"10.0.0.2", "!10.0.0.1, *", 1},
        {"10.0.0.12", "!10.0.0.1, *", 1},
        {"10.0.0.1", "*, !10.0.0.1", 1},
        {"10.0.0.12", "!10.0.0.1", 1},  // the mask ends inside the address
        {"10.0.0.1", "!10.0.0.1", 0},
        {"192.168.0.1", "!10.0.0.1", 0},
        {"10.0.0.1", "10.0.0.12", 0},  // the address ends inside the pattern
        {"10.0.0.1", "10.0.0.1*", 1},
        {"10.9.0.1", "10.*.0.1", 1},  // "*" takes the rest of the address
        {"1.2.3.4", "*", 1},
        {"1.2.3.4", "", 0},
        {"1.2.3.4", " ,\t, ", 0},
        {"1.2.3.4", "5.6.7.8\t1.2.3.4", 1},
        {"1.2.3.4", "5.6.7.8,,1.2.3.4 ", 1},
        {"127.0.0.1", "127.0.0.1", 1},
    };
    for (const MaskCase& c : cases)
        EXPECT_EQ(address_matches_mask(c.address, c.mask), c.admitted)
            << c.address << " against \"" << c.mask << "\"";
}

TEST(KelsockMask, IPv6AddressesAndPrefixes) {
    const MaskCase cases[] = {
        {"::1", "::1", 1},
        {"::1", "0:0:0:0:0:0:0:1", 1},  // however the literal is written
        {"::1", "[::1]", 1},
        {"::12", "::1", 0},
        {"::1", "127.0.0.1", 0},
        {"::1", "!::1, *", 0},
        {"::2", "!::1, *", 1},
        {"::12", "!::1", 0},  // a literal is one address: nothing remains to admit
        {"2001:db8:5::1", "2001:db8::/32", 1},
        {"2001:db9::1", "2001:db8::/32", 0},
        {"2001:db8::1", "!2001:db8::/32, *", 0},
        {"2001:db9::1", "!2001:db8::/32, *", 1},
        {"2001:db8::1", "10.0.0.0/8, 2001:db8::/32", 1},
        {"2001:db8::1", "2001:db8:*", 1},  // a pattern with "*" is text
        {"2001:DB8::1", "2001:db8::/32", 1},
        {"2001:0db8::0001", "2001:db8::1", 1},
        {"10.1.2.3", "10.0.0.0/8", 1},
        {"11.1.2.3", "10.0.0.0/8", 0},
        {"10.1.2.3", "2001:db8::/32, 10.0.0.0/8", 1},
        {"fe80::1", "fe80::/10", 1},
        {"fe80::1", "fe80::/x", 0},  // not a prefix: no match
        {"fe80::1", "fe80::/", 0},
        {"fe80::1", "fe80::/129", 0},
        {"fe80::1", "fe80::/1000", 0},
        {"fe80::1", "nothing/8", 0},
        {"fe80::1", "fe80::1%eth0", 0},  // no literal: compared as text
        {"2001:db8::1", "!2001:db8:0, *", 1},
        {"2001:db8::1", "2001:db8:0", 0},
        {"fe80::1", "::/0", 1},
        {"10.0.0.1", "::/0", 0},  // a prefix of the other family
        // IPv4-mapped addresses, in the client and in the mask, are IPv4.
        {"::ffff:10.1.2.3", "10.1.2.3", 1},
        {"::ffff:10.1.2.3", "10.1.*", 1},
        {"::ffff:10.1.2.3", "!10.1.2.3, *", 0},
        {"::ffff:10.1.2.3", "10.0.0.0/8", 1},
        {"10.1.2.3", "::ffff:10.1.2.3", 1},
        {"10.1.2.3", "::ffff:10.0.0.0/104", 1},
        {"11.1.2.3", "::ffff:10.0.0.0/104", 0},
        {"10.1.2.3", "::ffff:10.0.0.0/95", 0},
        {"::1", "*", 1},
        {"::1", "", 0},
        {"not an address", "::1", 0},
    };
    for (const MaskCase& c : cases)
        EXPECT_EQ(address_matches_mask(c.address, c.mask), c.admitted)
            << c.address << " against \"" << c.mask << "\"";
}

TEST(KelsockDeath, RequiredArgumentsAreAsserted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(open_passive_tcp(nullptr, 5), "Assertion failed!");
    EXPECT_DEATH(open_passive_tcp("80", 0), "Assertion failed!");
    EXPECT_DEATH(address_matches_mask("1.2.3.4", nullptr), "Assertion failed!");
    EXPECT_DEATH(
        {
            sock_startup();
            SockReady ready[1];
            sock_select(ready, 1, nullptr);
        },
        "Assertion failed!");
}

}  // namespace
