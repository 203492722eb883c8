// arkoper - the operator agent: the kernel's console address.
//
// Agents send "ERROR", "WARNING" and "INFO" with a text (send_text_event to
// console_address()); the one unnamed thread prints each text on the console
// (kelcons, date-and-time prefix) and, once told the server log with "LOG"
// (the name of an arklog thread), puts it there too.  "DISABLE" silences
// both, "ENABLE" restores them; "SHUTDOWN" prints its reason and the thread
// stays.  Agent-wide state: the messages flag, the log queue, one text buffer.
#pragma once

#include "kernel/arklib.h"

// Declares the agent (priority 200, one thread), its methods and dialog,
// creates its thread and makes that thread's queue the console address
// (where the kernel sends its "ERROR" reports).  Returns 0 at once
// when the agent exists already, -1 with the kernel's error code when it
// could not be declared.
int arkoper_init();

// The operator's dialog, for tests that walk every (state, event) cell.
DialogDefinition arkoper_dialog();
