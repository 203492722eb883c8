// arksignal - operating-system signals turned into kernel flags.
//
// SIGINT and SIGTERM ask for a shutdown, KERNEL_TIMER_SIGNAL is the timer
// tick, SIGHUP is passed on as the hang-up event, SIGUSR1 asks for the log
// files to be opened again (after a rotation tool moved them), and SIGSEGV writes the
// abort report and aborts.  The handler only sets sig_atomic_t flags (and
// writes with write(2) on its two abort paths); the scheduler reads and
// clears them at the start of each delivery pass.  The tick has a flag of
// its own, so a tick can never erase a pending shutdown.  Handlers are
// installed without SA_RESTART, so a signal ends a blocking wait (EINTR).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "kernel/arkstate.h"

namespace {

volatile sig_atomic_t signal_raised = 0;
volatile sig_atomic_t pending_shutdown = 0;
volatile sig_atomic_t signal_reason = 0;
volatile sig_atomic_t timer_tick = 0;
volatile sig_atomic_t hangup_raised = 0;
volatile sig_atomic_t reopen_raised = 0;
// Monotonic seconds (plus one, so 0 means unset) of the first interrupt
// since the last timer tick.
volatile sig_atomic_t first_interrupt = 0;

constexpr int kLoopSeconds = 2;
constexpr int kSignals[] = {SIGINT, SIGTERM, KERNEL_TIMER_SIGNAL, SIGSEGV, SIGHUP, SIGUSR1};

// An alternate stack, so that a stack overflow still produces the report.
alignas(16) char alternate_stack[64 * 1024];

void write_text(int descriptor, const char* text) {
    if (!text) text = "";
    ssize_t ignored = write(descriptor, text, strlen(text));
    (void)ignored;
}

sig_atomic_t monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<sig_atomic_t>(now.tv_sec + 1);
}

// "Abort at agent:module:activity (state, event)" on standard error.
[[noreturn]] void segment_violation() {
    const TraceContext& trace = kernel.trace;
    write_text(STDERR_FILENO, "Fatal error in application - aborted\n");
    write_text(STDERR_FILENO, "Abort at ");
    write_text(STDERR_FILENO, trace.agent);
    write_text(STDERR_FILENO, ":");
    write_text(STDERR_FILENO, trace.module);
    write_text(STDERR_FILENO, ":");
    write_text(STDERR_FILENO, trace.activity);
    write_text(STDERR_FILENO, " (");
    write_text(STDERR_FILENO, trace.state);
    write_text(STDERR_FILENO, ", ");
    write_text(STDERR_FILENO, trace.event);
    write_text(STDERR_FILENO, ")\n");
    signal(SIGABRT, SIG_DFL);
    abort();
}

void handle_signal(int number) {
    if (number == SIGHUP) {
        hangup_raised = 1;
        return;
    }
    if (number == SIGUSR1) {
        reopen_raised = 1;
        return;
    }
    if (number == KERNEL_TIMER_SIGNAL) {
        first_interrupt = 0;
        timer_tick = 1;
        return;
    }
    sig_atomic_t now = monotonic_seconds();
    if (!first_interrupt) first_interrupt = now;
    if (now - first_interrupt > kLoopSeconds) {
        write_text(STDOUT_FILENO, "Application looping - aborted\n");
        abort();
    }
    if (number == SIGSEGV) segment_violation();
    signal_raised = 1;
    signal_reason = number == SIGINT ? SHUTDOWN_INTERRUPTED : SHUTDOWN_TERMINATED;
    pending_shutdown = 1;
}

}  // namespace

void install_signal_handlers() {
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = handle_signal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int number : kSignals)
        sigaddset(&action.sa_mask, number);
    for (int number : kSignals)
        sigaction(number, &action, nullptr);
}

// The default actions return, except for the timer tick: a tick of a timer
// that was armed before the end would otherwise kill the process on its way
// out.
void restore_signal_handlers() {
    for (int number : kSignals)
        signal(number, number == KERNEL_TIMER_SIGNAL ? SIG_IGN : SIG_DFL);
}

void reset_signal_state() {
    signal_raised = 0;
    pending_shutdown = 0;
    signal_reason = 0;
    timer_tick = 0;
    hangup_raised = 0;
    reopen_raised = 0;
    first_interrupt = 0;
}

bool take_timer_tick() {
    if (!timer_tick) return false;
    timer_tick = 0;
    return true;
}

bool take_hangup() {
    if (!hangup_raised) return false;
    hangup_raised = 0;
    return true;
}

bool take_reopen() {
    if (!reopen_raised) return false;
    reopen_raised = 0;
    return true;
}

bool shutdown_raised() {
    return signal_raised != 0;
}
int shutdown_reason() {
    return signal_reason;
}
bool shutdown_pending() {
    return pending_shutdown != 0;
}
void clear_shutdown_pending() {
    pending_shutdown = 0;
}

void raise_program_shutdown() {
    signal_reason = SHUTDOWN_PROGRAM;
    signal_raised = 1;
}
