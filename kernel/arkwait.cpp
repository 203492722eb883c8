// arkwait - send, then continue the action list when the replies are in.
//
// The kernel moves past a module that returns; stepping the thread's
// position back by one before suspending makes the same module run again
// with the next event, which is how a module waits in the middle of a list.
#include "kernel/arkwait.h"

#include "kel/kelmem.h"

struct DeferredReply {
    DeferredReply* next;
    QueueId sender;
    char* name;
    Descriptor* body;
};

namespace {

void run_again_on_next_event(Thread* thread) {
    thread->position--;
    suspend_until_event();
}

void keep_event(ReplyWait* wait, const Event* event) {
    auto* kept = mem_new(DeferredReply);
    if (!kept) return;
    kept->sender = event->sender;
    kept->name = mem_strdup(event->name);
    kept->body = event->body_size ? mem_descr(event->body, event->body_size) : nullptr;
    DeferredReply** tail = &wait->deferred;
    while (*tail)
        tail = &(*tail)->next;
    *tail = kept;
}

void free_kept(DeferredReply* kept) {
    mem_strfree(&kept->name);
    mem_free(kept->body);
    mem_free(kept);
}

}  // namespace

void await_replies(Thread* thread, ReplyWait* wait, int count) {
    if (count <= 0) return;
    wait->pending += count;
    run_again_on_next_event(thread);
}

bool resume_awaited(Thread* thread, ReplyWait* wait, const ReplyKind& kind) {
    if (wait->pending == 0) return false;
    if (kind.is_reply(thread->event)) {
        if (--wait->pending > 0)
            run_again_on_next_event(thread);
        else
            release_awaited(thread, wait);
        return true;
    }
    if (kind.ends_wait(external_event)) {
        discard_awaited(wait);
        raise_exception_event(external_event);
        return true;
    }
    keep_event(wait, thread->event);
    run_again_on_next_event(thread);
    return true;
}

void release_awaited(Thread* thread, ReplyWait* wait) {
    QueueId own = thread->queue->qid;
    while (DeferredReply* kept = wait->deferred) {
        wait->deferred = kept->next;
        send_event(own, kept->sender, kept->name, kept->body ? kept->body->data : nullptr,
                   kept->body ? kept->body->size : 0);
        free_kept(kept);
    }
}

void discard_awaited(ReplyWait* wait) {
    wait->pending = 0;
    while (DeferredReply* kept = wait->deferred) {
        wait->deferred = kept->next;
        free_kept(kept);
    }
}
