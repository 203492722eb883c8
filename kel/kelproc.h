// kelproc - child programs (CGI programs and filters) and the server's own
// process: priority and detaching into the background.
//
// A child is started from an argument vector (never through a shell) with its
// standard files redirected, an environment of its own and its own process
// group; the caller polls it (process_status) and ends it with its whole
// group (process_kill) or releases it once ended (process_close).  Scripts
// that cannot be executed directly are run by the interpreter named on their
// "#!" or "/*!" line.  Used from the server's one OS thread; find_program
// returns a static buffer.
#pragma once

#include <sys/types.h>

#include "kel/kelmem.h"

// A started child program, owned by the caller until process_close (or
// process_kill, which closes it).
struct ChildProcess {
    pid_t handle;       // process id, also the id of the child's process group
    int stdin_handle;   // files opened for the child; -1 once it has started,
    int stdout_handle;  // since the parent closes its copies at once
    int stderr_handle;
    Descriptor* environment_block;  // the environment passed, as a string block
    bool ended;                     // reaped by process_status
    int exit_status;                // wait status once ended
    int watch_handle;               // pidfd of the child (readable once it ends), or -1
};

// Results of process_status.
enum ProcessState : int {
    PROCESS_UNKNOWN = -1,
    PROCESS_RUNNING = 0,
    PROCESS_ENDED = 1,
    PROCESS_ABANDONED = 2,  // kept for callers; a Linux child never ends this way
};

// Marks a space that belongs to a program path rather than ending it.
inline constexpr char PROCESS_ESCAPE = 27;
// Size of the buffer find_program returns, with its NUL.
inline constexpr size_t PROCESS_COMMAND_MAX = 1024;

// Starts the program that the first word of `command` names (see
// find_program).  Its arguments are arguments[1..] when an argument list is
// given, otherwise the words of `command` after its first space (escape bytes
// turned back into spaces).  working_directory: the child's current
// directory (none: the server's).  stdin_file is opened for reading (created
// if absent); stdout_file and stderr_file are created if absent and appended
// to; a missing name, or an input file that cannot be opened, leaves the
// server's own file.  environment: "NAME=value" strings ending with none
// (none: the server's environment).  The child gets its own process group,
// default signal handling and no other descriptor of the server.
// Returns the record, or none (errno set) when the program cannot be found
// or started or an output file cannot be opened.  With `wait` the call
// blocks until the child ends, releases it and returns none with errno 0
// on success.
ChildProcess* process_create(const char* command, char** arguments, const char* working_directory,
                             const char* stdin_file, const char* stdout_file,
                             const char* stderr_file, char** environment, bool wait);
// Polls the child without waiting: PROCESS_RUNNING, PROCESS_ENDED, or
// PROCESS_UNKNOWN when its state cannot be learned.
int process_status(ChildProcess* child);
// Polls the child like process_status but without reaping it, so that its
// process group id stays reserved for process_kill: PROCESS_RUNNING,
// PROCESS_ENDED, or PROCESS_UNKNOWN when its state cannot be learned.
int process_poll(ChildProcess* child);
// Ends the child's process group and releases the record without waiting:
// a running group gets SIGTERM now, and process_end_dying sends SIGKILL to
// what is left of it after a short grace and reaps it.  A child that has
// already ended is reaped at once, and what is left of its group (children
// that outlived it) is killed while it is still unreaped.  Returns 0.
int process_kill(ChildProcess* child);
// Finishes the groups that process_kill told to end: a group whose leader
// has ended, or whose grace has passed (every one when `now`), gets SIGKILL
// and its leader is reaped.  Called about once a second by the socket
// agent and, with `now`, at the end of the run.  Returns how many groups
// are still dying.
size_t process_end_dying(bool now);
// Releases the record, its open files and its environment block; none is
// ignored.  Does not end a running child.
void process_close(ChildProcess* child);

// Replaces every space with PROCESS_ESCAPE, in place; returns text.
char* process_escape(char* text);
// Copies text into destination (room for it required) with every space
// replaced by PROCESS_ESCAPE; returns destination.
char* process_escape(char* destination, const char* text);
// The reverse of process_escape, in place or into destination.
char* process_unescape(char* text);
char* process_unescape(char* destination, const char* text);

// The command line that would run the first word of `command`: for a script
// (a file beginning "#!" or "/*!" that cannot be executed directly) the
// interpreter's full name, its arguments, a space and the script's full path
// in double quotes; for any other file found, its full path; otherwise the
// word itself.  A name without "/" is looked up along PATH; an interpreter
// that does not exist where its line says is looked up along PATH by its
// last component.  Static buffer of PROCESS_COMMAND_MAX bytes.
const char* find_program(const char* command);

// Sets the server's priority: 0 idle (nice 10), 2 high (nice -5, needs the
// right to raise priority), anything else normal (nice 0).  0 or -1 (errno).
int set_process_priority(int priority);

// Detaches the server: the calling process exits with status 0 and its child
// goes on in a new session with standard files on /dev/null.  Returns 0 in
// the detached process, -1 (errno) when detaching failed and nothing changed.
int process_background();
