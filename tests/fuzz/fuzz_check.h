#pragma once
// A property of a fuzz target: when it fails, the report names it.
#include <cstdio>
#include <cstdlib>
#include <string>

#define CHECK(cond)                                          \
  do {                                                       \
    if (!(cond)) {                                           \
      std::fprintf(stderr, "property failed: %s\n", #cond); \
      __builtin_trap();                                      \
    }                                                        \
  } while (0)

// The path with every link resolved; empty when it does not exist.
inline std::string Realpath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}
