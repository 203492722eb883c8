// kelproc - starting, polling and ending child programs (see kelproc.h).
//
// Children are started with posix_spawn, which suspends this process until
// the child has replaced itself, so no other work of the server can run
// between fork and exec.  The child's standard files are opened here and
// duplicated onto 0..2; every other descriptor is closed in the child.  The
// ChildProcess record and its environment block come from the tracking
// allocator; argument vectors are built in local containers.
#include "kel/kelproc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kel/kelassert.h"
#include "kel/kelfile.h"
#include "kel/kelstr.h"

extern char** environ;

namespace {

// How long a group that process_kill sent SIGTERM may take to end before
// process_end_dying sends SIGKILL.
constexpr long kill_grace_ms = 500;

// A process group told to end and not yet reaped: its leader's pid, which is
// also the group id (reserved while the leader is unreaped), and when it
// gets SIGKILL.
struct DyingGroup {
    pid_t group;
    long kill_at_ms;
};
std::vector<DyingGroup> dying_groups;

// What find_program resolved: the file to execute and its leading arguments.
struct ProgramLine {
    std::string program;  // full path of what is executed
    std::vector<std::string> interpreter_arguments;
    std::string script;  // full path of the script, or empty
};

bool is_regular_file(const std::string& name) {
    struct stat facts {};
    return stat(name.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

bool can_execute(const std::string& name) {
    return is_regular_file(name) && access(name.c_str(), X_OK) == 0;
}

// The first line of a file, up to CR or LF, at most `limit` bytes; "" for
// anything but a regular file (open_file never waits on a FIFO or device).
std::string first_line(const std::string& name, size_t limit) {
    std::string line;
    if (FILE* file = open_file(name.c_str(), "r")) {
        int c;
        while (line.size() < limit && (c = fgetc(file)) != EOF && c != '\r' && c != '\n')
            line += static_cast<char>(c);
        fclose(file);
    }
    return line;
}

bool starts_script(const std::string& line) {
    return line.compare(0, 2, "#!") == 0 || line.compare(0, 3, "/*!") == 0;
}

// The name made absolute against the current directory.
std::string full_path(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return name;
    std::string path = cwd;
    std::string rest = name.compare(0, 2, "./") == 0 ? name.substr(2) : name;
    return path.back() == '/' ? path + rest : path + "/" + rest;
}

// The first file of that name along PATH that `accept` takes; empty PATH
// entries (the current directory) are not searched.
template <typename Accept>
std::string search_path(const std::string& name, Accept accept) {
    const char* path = getenv("PATH");
    if (!path) return {};
    std::string list = path;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string directory = list.substr(start, end - start);
        if (!directory.empty()) {
            std::string candidate = directory + (directory.back() == '/' ? "" : "/") + name;
            if (accept(candidate)) return candidate;
        }
        start = end + 1;
    }
    return {};
}

// A file the server could run: executable, or a script it can interpret.
bool is_runnable(const std::string& name) {
    return can_execute(name) ||
           (is_regular_file(name) && starts_script(first_line(name, PROCESS_COMMAND_MAX)));
}

// Words separated by white space.
std::vector<std::string> split_on_spaces(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
            i++;
        size_t start = i;
        while (i < text.size() && !isspace(static_cast<unsigned char>(text[i])))
            i++;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

void unescape(std::string& text) {
    for (char& c : text)
        if (c == PROCESS_ESCAPE) c = ' ';
}

// The program word of a command: at most PROCESS_COMMAND_MAX - 1 characters,
// "\" as "/", cut at the first space, escape bytes as spaces.
std::string program_word(const char* command) {
    std::string word(command, strnlen(command, PROCESS_COMMAND_MAX - 1));
    for (char& c : word)
        if (c == '\\') c = '/';
    size_t space = word.find(' ');
    if (space != std::string::npos) word.resize(space);
    unescape(word);
    return word;
}

// The interpreter named by a script's first line, with its arguments.
void read_interpreter(const std::string& line, ProgramLine& out) {
    std::string text = line.substr(line[0] == '#' ? 2 : 3);
    size_t start = text.find_first_not_of(" \t");
    text = start == std::string::npos ? std::string() : text.substr(start);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "*/") == 0)
        text.resize(text.size() - 2);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();

    size_t space = text.find_first_of(" \t");
    std::string interpreter = text.substr(0, space);
    if (space != std::string::npos) out.interpreter_arguments = split_on_spaces(text.substr(space));
    if (!can_execute(interpreter)) {
        std::string base = interpreter.substr(interpreter.rfind('/') + 1);
        std::string found = base.empty() ? std::string() : search_path(base, can_execute);
        if (!found.empty()) interpreter = found;
    }
    out.program = interpreter;
}

// Resolves the program word of a command; false when no such file exists.
bool locate_program(const char* command, ProgramLine& out) {
    std::string word = program_word(command);
    if (word.empty()) return false;
    std::string found;
    if (word.find('/') != std::string::npos)
        found = is_regular_file(word) ? full_path(word) : std::string();
    else
        found = search_path(word, is_runnable);
    if (found.empty()) return false;

    std::string line = first_line(found, PROCESS_COMMAND_MAX + 3);
    // An executable "#!" file is run by the system itself; "/*!" never is.
    bool script = starts_script(line) && !(line[0] == '#' && can_execute(found));
    if (!script) {
        out.program = found;
        return true;
    }
    read_interpreter(line, out);
    out.script = found;
    return !out.program.empty();
}

// Opens a file for the child, off descriptors 0..2 and close-on-exec here.
int open_for_child(const char* name, int flags) {
    int fd = open(name, flags | O_CLOEXEC, 0666);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

void close_handle(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The child's argument vector.
std::vector<std::string> child_arguments(const ProgramLine& line, const char* command,
                                         char** arguments) {
    std::vector<std::string> argv{line.program};
    for (const std::string& word : line.interpreter_arguments)
        argv.push_back(word);
    if (!line.script.empty()) argv.push_back(line.script);
    if (arguments) {
        if (arguments[0])
            for (char** argument = arguments + 1; *argument; argument++)
                argv.push_back(*argument);
        return argv;
    }
    const char* space = strchr(command, ' ');
    if (space)
        for (std::string word : split_on_spaces(space + 1)) {
            unescape(word);
            argv.push_back(word);
        }
    return argv;
}

// Pointers to the strings of a string block, ending with none.
std::vector<char*> block_strings(const Descriptor* block) {
    std::vector<char*> strings;
    auto* text = reinterpret_cast<char*>(block->data);
    while (*text) {
        strings.push_back(text);
        text += strlen(text) + 1;
    }
    strings.push_back(nullptr);
    return strings;
}

// Starts the child of a prepared record; 0 or an error number.
int spawn_child(ChildProcess* child, const std::vector<std::string>& arguments,
                const std::string& directory) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);

    const int handles[3] = {child->stdin_handle, child->stdout_handle, child->stderr_handle};
    for (int target = 0; target < 3; target++)
        if (handles[target] >= 0)
            posix_spawn_file_actions_adddup2(&actions, handles[target], target);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

    // The server ignores SIGPIPE and may block signals; a child starts clean.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp = block_strings(child->environment_block);

    int error = posix_spawn(&child->handle, arguments[0].c_str(), &actions, &attributes,
                            argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// Opens the redirection files and the environment block of a new record;
// false (errno set) when an output file or memory is missing.
bool prepare_child(ChildProcess* child, const char* stdin_file, const char* stdout_file,
                   const char* stderr_file, char** environment) {
    if (stdin_file) child->stdin_handle = open_for_child(stdin_file, O_RDONLY | O_CREAT);
    if (stdout_file) {
        child->stdout_handle = open_for_child(stdout_file, O_RDWR | O_CREAT | O_APPEND);
        if (child->stdout_handle < 0) return false;
    }
    if (stderr_file) {
        child->stderr_handle = open_for_child(stderr_file, O_RDWR | O_CREAT | O_APPEND);
        if (child->stderr_handle < 0) return false;
    }
    child->environment_block =
        pack_strings(environment ? environment : environ, __FILE__, __LINE__);
    if (!child->environment_block) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True once the child has ended, leaving it unreaped (so its process group
// id cannot be taken by another process yet).
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

char* replace_spaces(char* destination, const char* text, char from, char to) {
    kel_assert(destination);
    kel_assert(text);
    size_t i = 0;
    for (; text[i]; i++)
        destination[i] = text[i] == from ? to : text[i];
    destination[i] = '\0';
    return destination;
}

}  // namespace

ChildProcess* process_create(const char* command, char** arguments, const char* working_directory,
                             const char* stdin_file, const char* stdout_file,
                             const char* stderr_file, char** environment, bool wait) {
    kel_assert(command);
    std::string directory;
    if (working_directory && *working_directory) {
        char absolute[PATH_MAX];
        if (!realpath(working_directory, absolute)) return nullptr;
        directory = absolute;
    }
    ProgramLine line;
    if (!locate_program(command, line)) {
        errno = ENOENT;
        return nullptr;
    }

    ChildProcess* child = mem_new(ChildProcess);
    if (!child) {
        errno = ENOMEM;
        return nullptr;
    }
    child->handle = -1;
    child->watch_handle = -1;
    child->stdin_handle = child->stdout_handle = child->stderr_handle = -1;
    int error = 0;
    if (!prepare_child(child, stdin_file, stdout_file, stderr_file, environment))
        error = errno;
    else
        error = spawn_child(child, child_arguments(line, command, arguments), directory);
    close_handle(child->stdin_handle);
    close_handle(child->stdout_handle);
    close_handle(child->stderr_handle);
    if (error != 0) {
        process_close(child);
        errno = error;
        return nullptr;
    }
    if (!wait) {
        // The descriptor lets a caller wait for the end among its sockets;
        // without it (an older kernel) the caller polls.
        child->watch_handle = static_cast<int>(syscall(SYS_pidfd_open, child->handle, 0));
        if (child->watch_handle >= 0) fcntl(child->watch_handle, F_SETFD, FD_CLOEXEC);
        return child;
    }

    int status = 0;
    while (waitpid(child->handle, &status, 0) < 0 && errno == EINTR) {
    }
    process_close(child);
    errno = 0;
    return nullptr;
}

int process_status(ChildProcess* child) {
    kel_assert(child);
    if (child->ended) return PROCESS_ENDED;
    int status = 0;
    pid_t result = waitpid(child->handle, &status, WNOHANG);
    if (result == 0) return PROCESS_RUNNING;
    if (result != child->handle) return PROCESS_UNKNOWN;
    child->ended = true;
    child->exit_status = status;
    return PROCESS_ENDED;
}

int process_poll(ChildProcess* child) {
    kel_assert(child);
    if (child->ended) return PROCESS_ENDED;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child->handle), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return PROCESS_UNKNOWN;
    return info.si_pid == child->handle ? PROCESS_ENDED : PROCESS_RUNNING;
}

int process_kill(ChildProcess* child) {
    kel_assert(child);
    if (child->ended || child->handle <= 0) {
        process_close(child);
        return 0;
    }
    pid_t group = child->handle;
    int status = 0;
    if (has_ended(group)) {
        // Still unreaped, so the group id is ours: this ends the members
        // that outlived the leader, and the reaping does not wait.
        kill(-group, SIGKILL);
        while (waitpid(group, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        // The grace is not waited for here: the server's one thread goes on,
        // and process_end_dying finishes the group.
        kill(-group, SIGTERM);
        dying_groups.push_back({group, monotonic_ms() + kill_grace_ms});
    }
    child->ended = true;
    child->exit_status = status;
    process_close(child);
    return 0;
}

size_t process_end_dying(bool now) {
    long clock = monotonic_ms();
    size_t kept = 0;
    for (const DyingGroup& dying : dying_groups) {
        bool ended = has_ended(dying.group);
        if (ended || now || clock >= dying.kill_at_ms) {
            // The leader is unreaped, so the group id is still this group's:
            // members that ignored SIGTERM or outlived the leader end too.
            kill(-dying.group, SIGKILL);
            int status = 0;
            pid_t reaped;
            while ((reaped = waitpid(dying.group, &status, ended || now ? 0 : WNOHANG)) < 0 &&
                   errno == EINTR) {
            }
            if (reaped == dying.group || (reaped < 0 && errno == ECHILD)) continue;
        }
        dying_groups[kept++] = dying;
    }
    dying_groups.resize(kept);
    return kept;
}

void process_close(ChildProcess* child) {
    if (!child) return;
    if (!child->ended && child->handle > 0) process_status(child);
    close_handle(child->stdin_handle);
    close_handle(child->stdout_handle);
    close_handle(child->stderr_handle);
    close_handle(child->watch_handle);
    mem_free(child->environment_block);
    mem_free(child);
}

char* process_escape(char* text) {
    return replace_spaces(text, text, ' ', PROCESS_ESCAPE);
}

char* process_escape(char* destination, const char* text) {
    return replace_spaces(destination, text, ' ', PROCESS_ESCAPE);
}

char* process_unescape(char* text) {
    return replace_spaces(text, text, PROCESS_ESCAPE, ' ');
}

char* process_unescape(char* destination, const char* text) {
    return replace_spaces(destination, text, PROCESS_ESCAPE, ' ');
}

const char* find_program(const char* command) {
    kel_assert(command);
    static char result[PROCESS_COMMAND_MAX];
    ProgramLine line;
    std::string text;
    if (!locate_program(command, line)) {
        text = program_word(command);
    } else if (line.script.empty()) {
        text = line.program;
    } else {
        text = line.program;
        for (const std::string& argument : line.interpreter_arguments)
            text += " " + argument;
        text += " \"" + line.script + "\"";
    }
    snprintf(result, sizeof result, "%s", text.c_str());
    return result;
}

int set_process_priority(int priority) {
    int nice_value = priority == 0 ? 10 : priority == 2 ? -5 : 0;
    return setpriority(PRIO_PROCESS, 0, nice_value);
}

int process_background() {
    fflush(stdout);
    fflush(stderr);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        close(null_fd);
        errno = error;
        return -1;
    }
    if (pid > 0) _exit(0);
    setsid();
    if (null_fd <= STDERR_FILENO) fcntl(null_fd, F_SETFD, 0);
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; target++)
        if (null_fd != target) dup2(null_fd, target);
    if (null_fd > STDERR_FILENO) close(null_fd);
    return 0;
}
