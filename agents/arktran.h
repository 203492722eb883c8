// arktran - the transfer agent: whole blocks and whole files between sockets
// and memory or disk, so that a protocol agent hands over one request and
// waits for one reply.
//
// Block requests (PUT_BLOCK, GET_BLOCK, PUT_HUGE, GET_HUGE) are served by the
// agent's one master thread, which frames each block with a 2- or 4-byte
// length in network order and matches the socket agent's replies by tag.
// Every file request (PUT_FILE, PUT_SLICE, PUT_TEXT, GET_FILE, GET_SLICE,
// GET_TEXT, GET_APPEND) gets a thread of its own that moves the file in
// pieces of 16,384 bytes; text transfers turn LF into CR LF when sending and
// drop CR and Ctrl-Z both ways.  Offsets and counts are 64-bit.  GET_SLICE
// and GET_TEXT with a start offset keep the file up to it and write from
// there (a restarted upload); GET_APPEND with its binary flag set appends
// the bytes unconverted.  COMMIT answers TRAN_CLOSED once no transfer is
// left.  Bodies and replies are the transfer layouts of agents/arkmsg.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/kelsock.h"
#include "kernel/arklib.h"

// Largest block GET_HUGE accepts.  The peer chooses the 4-byte length; a
// longer one is answered TRAN_ERROR ("Message too long") instead of asking
// the socket agent for a buffer of that size.
inline constexpr uint32_t ARKTRAN_HUGE_MAX = 8u * 1024 * 1024;

// A PUT_*, GET_* file request may carry one more field after its layout: a
// time-out in seconds (2 bytes) for every socket read and write of the
// transfer.  A peer that takes or sends nothing for that long ends the
// transfer with TRAN_ERROR.  Without the field the transfer waits for ever.
inline constexpr char ARKTRAN_TIMEOUT_FIELD[] = "d";

// Declares the agent "arktran" (its methods and dialog), the operator, socket
// and timer agents it drives, creates the master thread and sends it
// "_MASTER".  Returns 0 at once when the agent exists already; -1 when the
// kernel refused a declaration or one of the agents it uses could not start.
int arktran_init();

// The master thread's queue, where every request goes; NULL_QUEUE when the
// agent has no master thread.
QueueId arktran_queue();

// File threads now running, and block requests the master still holds.
int arktran_file_threads();
size_t arktran_block_requests();

// Ends at once, without replies, every file thread and block request that
// works on this socket: files are closed, buffers freed, and COMMIT no longer
// waits for them.  Call it before the socket is closed (arksock_close then
// cancels the socket requests they left), so that no transfer outlives its
// connection or writes to the descriptor number once it is reused.  Safe
// when the agent does not exist or has nothing on the socket.
void arktran_cancel(sock_t socket);

// What the last file thread on this socket had sent or received when it
// ended without its success reply (the peer closed, an error, a time-out or
// arktran_cancel), taken once: later calls give 0 until another such thread
// ends.  0 when none is known; a new file request on the socket forgets it.
// A requester that must tell what a cut transfer moved asks here after the
// failure reply (or after cancelling).
uint64_t arktran_take_sent(sock_t socket);

// The agent's dialog (for check_dialog in tests).
DialogDefinition arktran_dialog();
