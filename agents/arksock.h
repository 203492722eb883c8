// arksock - the socket agent: the one place where the server waits on sockets.
//
// Threads send it READ, READR, READH, READRH, WRITE, WRITEH, INPUT, INPUTR,
// OUTPUT, CONNECT and FLUSH (bodies in agents/arkmsg.h) and receive exactly
// one reply per request (repeating requests: one per completion).  The agent
// owns every pending request with its buffer, keeps them per socket (keyed by
// descriptor) and waits on all of them with one sock_select per pass.
// Before a socket with pending requests is closed, its owner cancels them
// with arksock_flush (or closes through arksock_close), because a closed
// descriptor number is reused at once by the next socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/kelsock.h"
#include "kernel/arklib.h"

// Declares the agent "arksock" (priority 50, one unnamed thread), its methods
// and dialog, the console it reports to, starts the socket layer and creates
// the thread.  Returns 0 at once when the agent exists; -1 when the kernel
// refused a declaration or the socket layer could not start (reported as
// "arksock: could not initialise socket interface" and "arksock: %s").
int arksock_init();

// The queue of the agent's thread, where requests go; NULL_QUEUE when the
// agent has no thread.
QueueId arksock_queue();

// Switches the socket trace (command-line option -t) on or off.  The lines
// go through trace_print, so they appear while tracing is on.
void arksock_set_trace(bool on);
bool arksock_trace();

// Cancels, without replies, every pending request whose read or write socket
// is this socket: the synchronous form of FLUSH, for modules that are about
// to close the socket.  Safe when the agent has no thread or no request.
void arksock_flush(sock_t socket);

// arksock_flush, then socket_close; returns socket_close's result.
int arksock_close(sock_t socket);

// Takes the socket over for a lingering close: its requests are cancelled,
// what arrives is read and dropped, and the agent closes the socket when the
// peer closes, after `bytes` bytes, on an error, or after `seconds` at the
// latest.  The caller has shut down the sending side and no longer uses the
// socket.  Nobody is answered.
void arksock_linger(sock_t socket, int seconds, size_t bytes);

// Sends the bytes to the agent as WRITE requests of at most 65,535 bytes
// each, replies to `from`, each with the time-out (seconds, 0 none), and
// counts them against the socket until the agent takes them from its queue.
// Returns the number of requests sent (one reply each is to be awaited).
int arksock_send_write(QueueId from, sock_t socket, const void* data, size_t size,
                       uint16_t timeout);

// True while a write to the socket waits at the agent (one filed for the
// socket, or one sent through arksock_send_write and still queued): bytes
// that another module sends on the socket directly would then overtake it.
// Costs the same with any number of sockets and queued events.
bool arksock_writes_pending(sock_t socket);

// Number of requests pending at the agent.
size_t arksock_request_count();

// The agent's dialog (for check_dialog in tests).
const DialogDefinition& arksock_dialog();
