// arkssl - the SSL agent: the HTTPS service of the HTTP agent.
//
// The thread `main` takes SSL_OPEN (start a listener on the port that the
// SSL configuration file names) and RESTART (end every listener and
// connection).  A listener loads the secure virtual hosts, checks their
// private keys, listens, and creates one connection thread per client; a
// connection thread performs the TLS handshake without blocking (through
// the socket agent's INPUT and OUTPUT waits, within a time-out), hands the
// connection to the HTTP agent with SSL_ACCEPT, and then serves its
// SSL_READ_REQUEST, SSL_WRITE_REQUEST and SSL_PUT_SLICE requests until
// SSL_CLOSE.  Once handed over, the socket belongs to the HTTP client
// thread, which closes it.
#pragma once

#include "kernel/arklib.h"

// Declares the agent with the operator, socket and timer agents and starts
// its thread `main`.  0, or at once when the agent exists; -1 on failure.
int arkssl_init();

// The agent's dialog, for the test that walks every cell.
DialogDefinition arkssl_dialog();
