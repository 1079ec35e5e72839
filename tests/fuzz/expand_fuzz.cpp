// Command-line arguments and server paths are expanded before use.
#include <cstdint>
#include <string>

#include "foundation/environment.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A fixed environment: no shell runs while fuzzing.
  SetEnvSnapshotTextForTests("HOME='/home/user'\nUSER='user'\nTEMP='/tmp'\nX='a%X%b'\n");
  SetProcessEnvForTests(EnvEntries{{"HOME", "/home/user"}, {"USER", "user"}, {"LOOP", "%LOOP%%LOOP%"}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ExpandVariables(text);
  ExpandServerPath(text);
  return 0;
}
