// A failed property stops the harness loudly, under libFuzzer and in replay
// alike.
#ifndef ZORVANE_FUZZ_CHECK_HPP
#define ZORVANE_FUZZ_CHECK_HPP

#include <cstdio>
#include <cstdlib>

// Unlike assert, the check stays in under NDEBUG, and since abort throws nothing, a failure inside
// a try block cannot be swallowed by its catch. The do/while (0) makes it one statement, so an
// unbraced if/else still parses.
#define FUZZ_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);             \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

#endif
