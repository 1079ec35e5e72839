// The environment snapshot is the shell's own "set" output, read back into
// names and values. Any text splits into entries that join back to it; a
// value quoted the way dash or bash print it unquotes to itself, also when
// it spans lines, and stays one entry with its name.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/environment.h"
#include "fuzz_check.h"

namespace {

// dash: runs without a quote in '...', runs of quotes in "...".
std::string DashQuote(const std::string& value) {
  std::string out;
  std::size_t i = 0;
  do {
    const std::size_t quote = std::min(value.find('\'', i), value.size());
    out += "'" + value.substr(i, quote - i) + "'";
    i = quote;
    const std::size_t after = std::min(value.find_first_not_of('\'', i), value.size());
    if (after == i) break;
    out += "\"" + value.substr(i, after - i) + "\"";
    i = after;
  } while (i < value.size());
  return out;
}

// bash: one '...' with '\'' for every quote.
std::string BashQuote(const std::string& value) {
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void CheckSplit(const std::string& text) {
  SetEnvSnapshotTextForTests(text);
  const std::vector<std::string> lines = EnvSnapshotLines();
  CHECK(GetSnapshotCount() == static_cast<int32_t>(lines.size()));
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  if (!text.empty() && text.back() == '\n') joined += '\n';
  CHECK(joined == text);
  for (int32_t i = 1; i <= GetSnapshotCount(); ++i) {
    const std::string& line = lines[static_cast<std::size_t>(i - 1)];
    const std::string name = GetSnapshotName(i);
    CHECK(name.empty() || (name.find('=') == std::string::npos && line.compare(0, name.size() + 1, name + "=") == 0));
    // Only a quoted value goes on over several lines, behind its name.
    if (line.find('\n') != std::string::npos) CHECK(!name.empty());
    GetSnapshotValue(i);
  }
  GetSnapshotEnvVar("HOME");
}

void CheckQuoted(const std::string& value, const std::string& quoted) {
  CHECK(UnquoteShellValue(quoted) == value);
  SetEnvSnapshotTextForTests("FUZZ_VALUE=" + quoted + "\nNEXT='x'\n");
  CHECK(GetSnapshotCount() == 2);
  CHECK(GetSnapshotName(1) == "FUZZ_VALUE");
  CHECK(GetSnapshotValue(1) == value);
  CHECK(GetSnapshotEnvVar("fuzz_value") == value);
  CHECK(GetSnapshotName(2) == "NEXT" && GetSnapshotValue(2) == "x");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckSplit(text);
  UnquoteShellValue(text);
  // A shell variable cannot hold a zero byte.
  std::string value = text;
  std::erase(value, '\0');
  CheckQuoted(value, DashQuote(value));
  CheckQuoted(value, BashQuote(value));
  ResetEnvSnapshotForTests();
  return 0;
}
