// The custom options come from a connection file (any bytes) and become
// arguments of the remote-desktop program; the program's output is read for
// its questions and shown to the user. The same bytes feed both.
//
// Custom options: no word holds a quote, an empty word needs quotes, a word
// without quotes around it holds no blank, and words quoted and joined again
// split into the same words. They stand right after the program name, and
// the password never stands on the command line or in its log text, which
// stays one line after its frame.
// Output: a question or prompt is seen in the last line only; the readable
// lines are non-empty single lines of at most 200 bytes, the last ones of all.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "session/core/rdp_command_line.h"
#include "fuzz_check.h"

namespace {

const char* const kPassword = "pw-Zq9!x";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void CheckCustomOptions(const std::string& text, uint8_t kind) {
  const std::vector<std::string> words = SplitCustomOptions(text);
  std::size_t quotes = 0;
  for (char c : text) quotes += c == '"';
  std::size_t empties = 0, total = 0;
  for (const std::string& w : words) {
    CHECK(w.find('"') == std::string::npos);
    empties += w.empty();
    total += w.size();
    if (quotes == 0) {
      CHECK(!w.empty());
      for (char c : w) CHECK(!IsBlank(c));
    }
  }
  // "" per empty word, or one quote left open at the end.
  CHECK(empties * 2 <= quotes + 1);
  CHECK(total + quotes <= text.size());
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "\"" : " \"") + w + "\"";
  CHECK(SplitCustomOptions(joined) == words);

  RdpLaunchSettings s;
  s.ClientKind = kind;
  s.CustomOptions = text;
  s.ServerAddress = "srv.example";
  s.UserName = "alice";
  s.Password = kPassword;
  s.Caption = "Session";
  const RdpCommandLine cmd = BuildRdpCommandLine(s, "alice", "/home/alice");
  CHECK(!cmd.argv.empty() && cmd.argv[0] == RdpProgramName(kind));
  CHECK(cmd.argv.size() > words.size());
  for (std::size_t i = 0; i < words.size(); ++i) CHECK(cmd.argv[i + 1] == words[i]);
  // The options themselves may happen to spell it; nothing else may.
  for (std::size_t i = words.size() + 1; i < cmd.argv.size(); ++i)
    CHECK(cmd.argv[i].find(kPassword) == std::string::npos);
  bool typed = false;  // the user may have typed it into the options (quotes removed)
  for (const std::string& w : words) typed = typed || w.find(kPassword) != std::string::npos;
  if (!typed) CHECK(cmd.logText.find(kPassword) == std::string::npos);
  if (kind == 0) CHECK(cmd.logText.find(" -p XXX") != std::string::npos);
  // One line break only: the frame's; no argument breaks the log line.
  const std::size_t frame = cmd.logText.find("\r\n");
  CHECK(frame != std::string::npos);
  CHECK(cmd.logText.find_first_of("\r\n", frame + 2) == std::string::npos);
  CHECK((kind == 1 ? cmd.passwordAnswer : cmd.initialStdin) == std::string(kPassword) + "\n");
}

void CheckOutput(const std::string& output, std::size_t maxLines) {
  const std::size_t cut = output.find_last_of("\r\n");
  const std::string last = cut == std::string::npos ? output : output.substr(cut + 1);
  for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
    const bool question = IsCertificateQuestion(kind, output);
    CHECK(IsCertificateQuestion(kind, last) == question);
    CHECK(IsCertificateQuestion(kind, output + " \t ") == question);
    CHECK(!IsCertificateQuestion(kind, output + "\n"));
  }
  CHECK(IsCertificateQuestion(0, output + "Do you trust this certificate (yes/no)?"));
  CHECK(IsCertificateQuestion(1, output + "Do you trust the above certificate? (Y/T/N)"));
  const bool prompt = IsPasswordPrompt(output);
  CHECK(IsPasswordPrompt(last) == prompt);
  CHECK(IsPasswordPrompt(output + "\t ") == prompt);
  CHECK(!IsPasswordPrompt(output + "\r"));
  CHECK(IsPasswordPrompt(output + "Password: "));

  const std::vector<std::string> all = ReadableOutputLines(output, std::numeric_limits<std::size_t>::max());
  for (const std::string& line : all) {
    CHECK(!line.empty() && line.size() <= 200);
    CHECK(line.find_first_of("\r\n") == std::string::npos);
    // Trailing blanks go, unless the cut at 200 bytes left some (the cut
    // backs off up to three bytes so as not to split a character).
    CHECK(line.size() >= 197 || (line.back() != ' ' && line.back() != '\t'));
  }
  const std::vector<std::string> some = ReadableOutputLines(output, maxLines);
  CHECK(some.size() == std::min(maxLines, all.size()));
  CHECK(std::equal(some.begin(), some.end(), all.end() - static_cast<std::ptrdiff_t>(some.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint8_t first = size > 0 ? data[0] : 0;
  CheckCustomOptions(text, first & 1);
  CheckOutput(text, first % 8);
  return 0;
}
