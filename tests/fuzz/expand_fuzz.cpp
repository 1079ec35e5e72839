// Command-line arguments and server paths are expanded before use. Both
// expanders are bounded: the argument expander replaces at most its budget of
// 500 tokens plus one per name (every later name still gets one try), the
// path expander at most 20 tokens, so a value that names itself cannot make
// the text grow without end. A text without "%" (and "&") is left alone.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/environment.h"
#include "foundation/names.h"
#include "fuzz_check.h"

namespace {

constexpr std::size_t kExpandBudget = 500;
constexpr std::size_t kServerPathTokens = 20;

struct Bounds {
  std::size_t names = 0;     // names the argument expander looks for
  std::size_t longest = 0;   // longest value one of them brings
  std::size_t longestPath = 0;  // longest text one server path token brings
};

Bounds Environment() {
  // A fixed environment: no shell runs while fuzzing.
  SetEnvSnapshotTextForTests("HOME='/home/user'\nUSER='user'\nTEMP='/tmp'\nX='a%X%b'\nLONG='" +
                             std::string(40, 'L') + "'\n");
  SetProcessEnvForTests(EnvEntries{{"HOME", "/home/user"}, {"USER", "user"}, {"LOOP", "%LOOP%%LOOP%"}});
  Bounds b;
  for (const auto& [name, value] : GetProcessEnvEntries()) {
    ++b.names;
    b.longest = std::max(b.longest, value.size());
  }
  for (int32_t i = 1; i <= GetSnapshotCount(); ++i) {
    ++b.names;
    b.longest = std::max(b.longest, GetSnapshotValue(i).size());
  }
  b.longestPath = std::max({b.longest, GetHomeDir().size() + 1 + GetPrintFilesFolderName().size()});
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Bounds bounds = Environment();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool percent = text.find('%') != std::string::npos;

  const std::string expanded = ExpandVariables(text);
  CHECK(expanded.size() <= text.size() + (kExpandBudget + bounds.names) * bounds.longest);
  // Without a token only "&" escapes are taken out, which never lengthens.
  if (!percent) CHECK(expanded.size() <= text.size());
  if (!percent && text.find('&') == std::string::npos) CHECK(expanded == text);

  const std::string path = ExpandServerPath(text);
  CHECK(path.size() <= text.size() + kServerPathTokens * bounds.longestPath);
  if (!percent) CHECK(path == text);
  return 0;
}
