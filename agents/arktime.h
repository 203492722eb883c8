// arktime - the timer agent: alarms after a delay, at a moment, or every
// interval.
//
// Other threads send "ALARM", "WAKEUP", "CLOCK" or "FLUSH" to the queue of
// the agent's one unnamed thread (find_thread("arktime", "")) and receive
// "TIME_ALARM" with their tag on the queue they sent from; each queue has at
// most one pending request.  One POSIX one-shot timer, armed for the earliest
// request, delivers KERNEL_TIMER_SIGNAL, which the kernel turns into "TIMER"
// for this thread.  Requests are tracked records owned by the agent.
#pragma once

#include "kel/keldate.h"
#include "kernel/arklib.h"

// Declares the agent (methods, dialog) and creates its thread; returns 0 at
// once when the agent exists already, -1 with the kernel's error code when
// the kernel could not declare it.
int arktime_init();

// --- Test hooks ----------------------------------------------------------------

// Where the agent reads the local date and time (hundredths included); none
// restores the system clock.
using ArktimeClock = void (*)(PackedDate* date, PackedTime* time);
void arktime_set_clock(ArktimeClock clock);
// The delay in milliseconds of the last arming of the operating-system timer
// since arktime_init declared the agent, or -1 when it has not been armed.
long long arktime_armed_milliseconds();
// Number of pending requests.
int arktime_pending_requests();
// The agent's dialog, for tests that walk every (state, event) cell.
DialogDefinition arktime_dialog();
