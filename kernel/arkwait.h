// arkwait - send, then continue the action list when the replies are in.
//
// A module that has sent requests to other agents calls await_replies with
// the number of replies it expects; the kernel then runs the same module
// again with every event that reaches the thread.  At the top of such a
// module, resume_awaited counts a reply down, keeps aside any other event
// (it is given back to the thread's own queue, in order, once the last reply
// is in), and turns an event that ends the wait (a failure, a shutdown) into
// the dialog's exception for it.  When the last reply is in, the module
// returns and the list goes on with the module after it.  Any agent can use
// it: the record lives in the agent's own context block.
#pragma once

#include "kernel/arklib.h"

struct DeferredReply;  // an event kept aside while replies are awaited

// Which events are replies to the requests, and which end the wait.
struct ReplyKind {
    bool (*is_reply)(const Event* event);
    bool (*ends_wait)(short dialog_event);
};

// The wait of one thread (zero-filled: nothing awaited).
struct ReplyWait {
    int pending;              // replies still awaited
    DeferredReply* deferred;  // other events that arrived meanwhile, oldest first
};

// From a module that has just sent `count` requests: the module runs again
// with the next event (nothing happens when count is 0).
void await_replies(Thread* thread, ReplyWait* wait, int count);

// At the top of a module that may have called await_replies: false on the
// module's first run (nothing is awaited); true on a re-entry, after which
// the module returns at once.
bool resume_awaited(Thread* thread, ReplyWait* wait, const ReplyKind& kind);

// Gives the kept events back to the thread's queue, in order of arrival.
void release_awaited(Thread* thread, ReplyWait* wait);

// Forgets the wait and frees the kept events (the thread is ending).
void discard_awaited(ReplyWait* wait);
