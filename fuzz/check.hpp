#pragma once

#include <cstdio>
#include <cstdlib>

// A property that does not hold ends the run with a report: libFuzzer then saves the input that
// broke it, and the replay of the saved inputs fails.
#define NIVRA_FUZZ_CHECK(condition, what)                                                  \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: property broken: %s (%s)\n", __FILE__, __LINE__, what, \
                   #condition);                                                            \
      std::abort();                                                                        \
    }                                                                                      \
  } while (false)
