// alloccount - heap allocation counters for benchmark builds of tvpro.
//
// Linked into tvpro only when CMake is given -DTARVEX_COUNT_ALLOCATIONS=ON
// (never with the sanitizers, which own malloc themselves).  malloc, calloc,
// realloc and free of the whole process are counted on their way to the C
// library, so the figure covers the tracking allocator, operator new and
// the C library's own users alike.  When the environment names a file in
// TARVEX_ALLOC_COUNTS, each SIGUSR2 appends one line to it:
//
//   malloc <calls> free <calls> kelmem <allocations> <frees>
//
// A benchmark takes a line before and after a run of a known number of
// requests and divides the differences by it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include "kel/kelmem.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {

// Plain words: the counters are read from a signal handler.
volatile long malloc_calls = 0;
volatile long free_calls = 0;
const char* report_name = nullptr;  // the file of TARVEX_ALLOC_COUNTS

// Appends the decimal digits of value to the text at *cursor.
void put_number(char** cursor, long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0)
        *(*cursor)++ = digits[--count];
}

void put_text(char** cursor, const char* text) {
    while (*text)
        *(*cursor)++ = *text++;
}

// Writes one line of counters; only async-signal-safe calls.
void report_counters(int) {
    char line[160];
    char* cursor = line;
    put_text(&cursor, "malloc ");
    put_number(&cursor, malloc_calls);
    put_text(&cursor, " free ");
    put_number(&cursor, free_calls);
    put_text(&cursor, " kelmem ");
    put_number(&cursor, mem_allocations());
    put_text(&cursor, " ");
    put_number(&cursor, mem_frees());
    put_text(&cursor, "\n");
    // Opened for each report: start-up may close descriptors it did not open.
    int handle = open(report_name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (handle < 0) return;
    ssize_t ignored = write(handle, line, static_cast<size_t>(cursor - line));
    (void)ignored;
    close(handle);
}

// Installs the handler before main() runs.
struct ReportSetUp {
    ReportSetUp() {
        report_name = getenv("TARVEX_ALLOC_COUNTS");
        if (!report_name || !*report_name) return;
        struct sigaction action {};
        action.sa_handler = report_counters;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR2, &action, nullptr);
    }
};
ReportSetUp report_set_up;

}  // namespace

extern "C" {

void* malloc(size_t size) {
    malloc_calls = malloc_calls + 1;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    malloc_calls = malloc_calls + 1;
    return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
    malloc_calls = malloc_calls + 1;
    return __libc_realloc(block, size);
}

void free(void* block) {
    if (block) free_calls = free_calls + 1;
    __libc_free(block);
}
}
