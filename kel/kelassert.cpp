// kelassert - the assertion handler: report on standard error, then abort.
#include "kel/kelassert.h"

#include <cstdio>
#include <cstdlib>

void assertion_failed(const char* module, unsigned line) {
    fflush(stdout);
    fprintf(stderr, "Assertion failed!\nModule %s, line %u\n", module ? module : "<Unknown>", line);
    fflush(stderr);
    abort();
}
