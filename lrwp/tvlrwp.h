// tvlrwp - the gateway for long-running web processes.
//
// Programs ("peers") connect to the LRWP port, name an application (a URL
// prefix) and a virtual host in a start-up string, and from then on answer
// the web requests under that prefix, one at a time each; several peers of
// one application share its requests.  The agent claims each application's
// prefix at the HTTP agent (WSX_INSTALL) while it has a peer, receives the
// requests as WSX_REQUEST at its router thread `main`, hands each to an idle
// peer (or keeps it until one is free), and answers WSX_OK with the name of
// a reply file into which the peer's reply was streamed, or WSX_ERROR.
// Threads: one master (the listening socket), the router `main`, one per
// peer connection.  One operating-system thread; nothing blocks.
#pragma once

#include <cstddef>

#include "kernel/arklib.h"

// Declares the agent (methods, dialog), the operator, socket and transfer
// agents it uses, its master thread and its router `main`.  Returns 0, also
// when the agent exists; -1 when it cannot be declared.  The master opens
// `lrwp:port` (plus the port base) when it starts; a port that cannot be
// opened stops the whole server.
int tvlrwp_init();

// The agent's dialog, for the test that walks every (state, event) cell.
DialogDefinition tvlrwp_dialog();

// Applications registered now, and requests waiting for an idle peer.
size_t tvlrwp_application_count();
size_t tvlrwp_saved_request_count();
