#pragma once
// A property of a fuzz target: when it fails, the report names it.
#include <cstdio>

#define CHECK(cond)                                          \
  do {                                                       \
    if (!(cond)) {                                           \
      std::fprintf(stderr, "property failed: %s\n", #cond); \
      __builtin_trap();                                      \
    }                                                        \
  } while (0)
