// arkftpc - the FTP control agent: the FTP service of the server.
//
// A master thread `main` listens on `ftp:port` (plus the port base) while
// `ftp:enabled` is "1" and the HTTP agent's master runs; every control
// connection gets a client thread that reads command lines, answers with
// numbered replies (texts from arkftpl) and hands transfers to the data
// agent arkftpd.  Users, directories and settings are the files named by the
// main configuration, re-read in place on RELOAD and RESTART from the HTTP
// master, so that connections keep being served across a restart.  Every
// command is logged to the FTP access log (`ftplog`), replies from 421 up to
// the FTP error log (`ftperrlog`).
#pragma once

#include <cstdint>

#include "kernel/arklib.h"

// Declares the agent with the FTP root directory (relative to the working
// directory or absolute; empty: `ftp:root`).  0, or -1 when a declaration
// failed.
int arkftpc_init(const char* ftp_root);
// The agent's dialog (for check_dialog in tests).
DialogDefinition arkftpc_dialog();

// One FTP control connection as the administration lists it.  The texts are
// borrowed from the session and valid only during the visit; no password
// (nor an anonymous user's e-mail text) is ever passed.
struct FtpConnectionView {
    const char* client_address;  // the client's address text
    const char* user_name;       // the user who logged in; "" before a log-in
    const char* command;         // the command word being served or last served; "" none
    uint32_t received;           // command bytes received on the session
};
// Calls visit(view, data) for each client connection of the FTP control
// agent, stopping when it returns false.  Nothing when the agent is absent.
void arkftpc_for_each_connection(bool (*visit)(const FtpConnectionView& view, void* data),
                                 void* data);
