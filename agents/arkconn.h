// arkconn - the connection layer that every service builds on.
//
// A Connection is one client's byte stream: its socket, the transport that
// moves its bytes, and what it still has to send.  A service's thread reads
// and writes through it directly while the socket takes the bytes at once;
// only what would block is handed to the socket agent (as WRITE requests,
// whose replies the thread awaits through kernel/arkwait), so that the
// common request costs no event at all.  Files are sent from the descriptor
// (small ones read into the same vector as the header, larger ones after
// it without copying where the transport allows).  Closing can linger:
// the sending side is shut down and input is drained for a bounded time
// through the socket agent, so that answers already sent survive unread
// requests behind them.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "kel/kelsock.h"
#include "kernel/arklib.h"
#include "kernel/arkwait.h"

struct Connection;

// How the bytes of a connection move.  Plain TCP is the first transport; a
// TLS connection brings its own functions over the same record.  Results
// are those of the socket layer: a count, 0 for the peer's end (read) or the
// end of the file (send_file), -1 with errno (EAGAIN: would block).
struct ConnTransport {
    const char* name;
    ssize_t (*read)(Connection* connection, void* into, size_t size);
    // The pieces in order, as far as they go; `more` tells that more follows.
    ssize_t (*write)(Connection* connection, const iovec* pieces, int count, bool more);
    // Up to count bytes of the file from *offset (moved past them): without
    // copying when the transport can, else through a buffer.
    ssize_t (*send_file)(Connection* connection, int file, off_t* offset, size_t count);
    // Hands the pieces from byte `skip` on to whoever sends what the socket
    // does not take at once; returns the number of replies the calling
    // thread is to await.
    int (*hand_over)(Thread* thread, Connection* connection, const iovec* pieces, int count,
                     size_t skip);
    // Optional: bytes the transport has read and not yet delivered (a read
    // goes on while there are some, since the socket will not wake for them).
    size_t (*pending)(const Connection* connection);
    // Optional: bytes the transport has accepted and not yet written to the
    // socket (a write that leaves some is handed over).
    size_t (*unsent)(const Connection* connection);
    // Optional: the connection no longer uses the transport's state.
    void (*release)(Connection* connection);
};

// The plain TCP transport.
extern const ConnTransport conn_plain_transport;

struct Connection {
    sock_t socket;  // 0 when there is none (sockets never take 0, 1 or 2)
    const ConnTransport* transport;
    void* transport_state;   // the transport's own record (none for plain TCP)
    uint16_t write_timeout;  // seconds a handed-over write may wait; 0 none
    ReplyWait wait;          // write replies still awaited from the socket agent
    // Bytes written to the client so far: everything the socket (or the
    // transport) took directly, and what was handed over to be written.
    // A service takes differences of it to tell what one answer sent.
    uint64_t bytes_out;
};

// Makes a connection of the socket: with the transport offered for it
// (conn_offer_transport), else plain TCP.
void conn_open(Connection* connection, sock_t socket);

// Offers a transport for a socket that another agent has prepared (a TLS
// connection after its handshake): the next conn_open of the socket takes
// it with its state.  conn_withdraw_transport takes the offer of this
// state back; true when it was still there (no connection took it).
void conn_offer_transport(sock_t socket, const ConnTransport* transport, void* state);
bool conn_withdraw_transport(sock_t socket, const void* state);

// What a direct operation came to.
enum class ConnResult {
    done,     // everything asked was moved
    blocked,  // the socket would block: the rest must wait
    closed,   // the peer has gone (reset or closed)
    failed,   // another failure; errno tells it
};

// Reads what is there into the buffer: *count receives the bytes read.
// done with *count > 0, closed at the peer's end, blocked when nothing is
// waiting, failed otherwise.
ConnResult conn_read(Connection* connection, void* into, size_t size, size_t* count);

// Writes the pieces directly, as far as the socket takes them; *written
// receives the bytes written (they count in bytes_out).  Never waits.
ConnResult conn_write(Connection* connection, const iovec* pieces, int count, bool more,
                      size_t* written);

// Writes the pieces, handing what the socket does not take at once to the
// socket agent, whose replies the calling module then awaits (it runs again
// with each event; see kernel/arkwait).  True when everything went out
// directly and the list goes on at once.  A write still awaited on the
// connection keeps the order: everything is handed over then.
bool conn_write_or_wait(Thread* thread, Connection* connection, const iovec* pieces, int count);

// True for the socket agent's reply to a handed-over write: the `is_reply`
// of a service's ReplyKind (which adds its own failure events) for
// resume_awaited on the connection's wait.
bool conn_is_write_reply(const Event* event);

// True while write replies are awaited on the connection.
bool conn_writing(const Connection* connection);

// Sends up to count bytes of the file from *offset directly; *sent receives
// the bytes sent and *offset moves past them.  done when count bytes went,
// blocked when the socket is full, closed when the peer has gone or the file
// ended early (*sent tells how far), failed otherwise.
ConnResult conn_send_file(Connection* connection, int file, off_t* offset, size_t count,
                          size_t* sent);

// Hands the bytes to the socket agent (or the transport's own sender)
// without trying the socket first; returns the number of replies to await.
// Handed-over bytes count in bytes_out when they are handed over: the
// socket agent writes them unless the peer goes first.
int conn_hand_over(Thread* thread, Connection* connection, const void* data, size_t size);

// Forgets what the connection awaited (the thread is ending) and lets go
// of the transport's state.
void conn_forget(Connection* connection);

// Bytes of a file that are read into the header's vector instead of being
// sent from the file after it.
inline constexpr size_t CONN_SMALL_FILE = 16384;

// Files of up to this many bytes keep their descriptor for the next
// answers (conn_file_open); larger ones are opened for each answer.
inline constexpr size_t CONN_KEPT_FILE = 1048576;

// A buffer of CONN_SMALL_FILE bytes shared by every connection for the one
// write in progress (the server runs on one operating-system thread; what
// is not written at once is copied into the socket agent's requests).
unsigned char* conn_file_buffer();

// --- Open files of hot answers ---------------------------------------------

// A read-only, non-blocking descriptor of the regular file at path, kept
// open for the next answers that send the same file: a file sent again and
// again costs no open or close.  A kept descriptor is checked against the
// path (device, inode, size, modification time) at most once a second and
// whenever `size` differs from what was seen, and replaced when the file has
// changed.  -1 when the file cannot be opened or is not a regular file.  The
// caller must not close the descriptor.
int conn_file_open(const char* path, size_t size);

// Closes every kept descriptor (when no connection is left, and at the end).
void conn_files_close();

// --- Lingering close -------------------------------------------------------

// Most time and most bytes a lingering close spends draining input.
inline constexpr int CONN_LINGER_SECONDS = 2;
inline constexpr size_t CONN_LINGER_BYTES = 65536;

// Closes the connection so that what was written reaches the peer even when
// requests that will not be answered are still arriving: the sending side
// is shut down, input is read and dropped until the peer closes, for at most
// CONN_LINGER_SECONDS and CONN_LINGER_BYTES, and the socket is closed then.
// The socket agent does the waiting; the connection no longer owns the
// socket afterwards (its socket is 0).  Pending requests of the socket at
// the socket agent are cancelled first.
void conn_close_lingering(Connection* connection);
