// arkftpd - the FTP data agent: one thread per data connection.
//
// A control connection creates a data thread (ftpd_create_thread) and sends
// it FTPD_PASSIVE (listen on a free port and wait for the client, which must
// come from the control connection's client address; its socket is of that
// address's family) or, for an active
// connection, the transfer request itself, upon which the thread connects to
// the address and port that PORT gave.  Once connected the file is handed to
// the transfer agent (text conversion only for the ASCII type) and the
// thread reports FTPD_CONNECTED, then FTPD_END (bytes moved), FTPD_ERROR or,
// after FTPD_ABORT, FTPD_ABORTED to the control thread.  FTPD_CLOSECTRL ends
// the thread without a report.  Passive ports in use are kept in one table
// so that two passive threads never share a port.
#pragma once

#include <cstdint>

#include "kernel/arklib.h"

// FTPD_PASSIVE and FTPD_PASS_OK have the layouts of agents/arkmsg.h
// (FTPD_PASSIVE's address is the client's that may connect, as text of
// either family, and its bind address the one to listen on, "" for every
// IPv4 address).  The file requests FTPD_PUT_FILE (download), FTPD_GET_FILE
// (upload) and FTPD_APPEND_FILE carry "qdwsQsdd": control number, passive
// flag, type bits, file name, restart position (64-bit), data address
// (active: the text of the address to connect to, of either family), data
// port, and the seconds every read and write of the transfer may wait.
inline constexpr char FTPD_TRANSFER_FORMAT[] = "qdwsQsdd";
// FTPD_END: "Q": bytes moved (64-bit).
inline constexpr char FTPD_END_FORMAT[] = "Q";

// Declares the agent (and the operator, socket, timer and transfer agents).
// 0, or -1 when a declaration failed.
int arkftpd_init();
// A new data thread, or none (thread limit, memory).
Thread* ftpd_create_thread(uint32_t control_number);
// Passive ports (without the port base) in use.
int ftpd_passive_ports();
// The agent's dialog (for check_dialog in tests).
DialogDefinition arkftpd_dialog();
