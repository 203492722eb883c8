// tverror - the error agent.
//
// The error agent `tverror` (one thread `main`, no context) claims the URL
// /error-test at start and answers each WSX_REQUEST with the status named by
// its query ("/error-test?404", "/error-test?302:/x").  It holds at most one
// decoded request, between decoding and replying.  The error pages
// themselves are the request library's (http/arkhttpl_error.h).
#pragma once

#include "kernel/arklib.h"

// Declares the error agent and creates its thread `main`, which sends
// WSX_INSTALL (all hosts, path "error-test", agent "tverror") to the HTTP
// agent's thread `main` when it starts.  Returns 0, also when the agent
// exists already; -1 with the kernel's error code when it cannot be
// declared.
int tverror_init();

// The error agent's dialog, for the test that walks every (state, event) cell.
DialogDefinition tverror_dialog();
