// arklazy - file calls that report "would block" to the dialog.
//
// Each call is the plain low-level file operation.  When it fails because
// it would block, io_completed becomes 0, errno EAGAIN and the module asks
// to run again on the thread's next turn; otherwise io_completed becomes 1.
// The operation's own result is always returned unchanged.  There is no
// text or binary mode here: both variants open the file the same way.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/arklib.h"

namespace {

// Files opened without an explicit permission may be written by their owner
// and read by anyone the umask allows.
constexpr mode_t kWriteAllowed = 0666;

template <class Result>
Result settle(Result result) {
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        io_completed = 0;
        errno = EAGAIN;
        set_module_retry(true);
    } else {
        io_completed = 1;
    }
    return result;
}

}  // namespace

// Text and binary files are the same on this system, so the binary forms
// delegate to the text ones.
int lazy_create_text(const char* path, int permission) {
    return settle(open(path, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(permission)));
}

int lazy_create_binary(const char* path, int permission) {
    return lazy_create_text(path, permission);
}

int lazy_open(const char* path, int flags) {
    return settle(open(path, flags, kWriteAllowed));
}

int lazy_open_binary(const char* path, int flags) {
    return lazy_open(path, flags);
}

long lazy_read(int handle, void* buffer, size_t size) {
    return settle(static_cast<long>(read(handle, buffer, size)));
}

long lazy_write(int handle, const void* buffer, size_t size) {
    return settle(static_cast<long>(write(handle, buffer, size)));
}

int lazy_close(int handle) {
    return settle(close(handle));
}
