// kelassert - the assertion handler.
//
// A failed assertion is a programming error (a missing required argument, a
// documented limit exceeded): the handler prints "Assertion failed!" and
// "Module %s, line %u" on standard error and aborts the process.
#pragma once

[[noreturn]] void assertion_failed(const char* module, unsigned line);

#define kel_assert(condition) \
    ((condition) ? static_cast<void>(0) : assertion_failed(__FILE__, __LINE__))
