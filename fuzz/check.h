#pragma once

#include <cstdio>
#include <cstdlib>

// FUZZ_CHECK stops the run on a broken property of a target, so libFuzzer records the input as a
// finding just as it does for a sanitizer report.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
