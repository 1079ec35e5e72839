/*
 * Answers environment questions from the process environment, or a test override of it, first, and
 * from a snapshot of the shell's variables second. The snapshot is one shared record guarded by a
 * mutex and a condition variable. StartEnvironmentSnapshot marks it pending and hands it to a
 * worker, and every reader goes through LockSnapshot, which waits until the worker clears that
 * flag. Readers receive the list as a shared pointer and scan it after the lock is released.
 * ExpandVariables, ExpandServerPath and the identity getters are built on these lookups; the
 * getters fall back to system calls.
 */
#include "foundation/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/prefetch.h"
#include "platform/text.h"

extern char** environ;

namespace {

constexpr int kSnapshotWaits = 20;
constexpr int64_t kSnapshotWaitMs = 50;
// Cap on shell starts, checked against runs, which only the test seams set back.
constexpr uint8_t kSnapshotMaxRuns = 2;
constexpr int kExpandBudget = 500;
constexpr int kServerPathTokens = 20;

using Lines = std::vector<std::string>;

struct SnapshotState {
  std::shared_ptr<const Lines> lines;  // null: no snapshot list
  std::unique_ptr<Lines> notes;        // null: no notes list
  uint8_t runs = 0;
  std::optional<platform::ChildOptions> command;
  bool pending = false;  // a snapshot started on a thread has not ended yet
};

std::mutex& SnapshotLock() {
  static std::mutex m;
  return m;
}
// Never destroyed, nor is the override below: tunnel threads read the
// variables until the program's way out has stopped them.
SnapshotState& Snapshot() {
  static auto* s = new SnapshotState;
  return *s;
}
std::condition_variable& SnapshotEnded() {
  static auto* c = new std::condition_variable;
  return *c;
}
platform::Prefetch<bool>& EarlySnapshot() {
  static platform::Prefetch<bool> early;
  return early;
}

// The snapshot's lock, once a snapshot started on a thread has ended.
std::unique_lock<std::mutex> LockSnapshot() {
  std::unique_lock<std::mutex> g(SnapshotLock());
  SnapshotEnded().wait(g, [] { return !Snapshot().pending; });
  return g;
}

std::mutex& EnvLock() {
  static std::mutex m;
  return m;
}
// When it holds entries, GetProcessEnvVar and GetProcessEnvEntries answer from them alone and
// never read the real environment.
std::optional<EnvEntries>& EnvOverride() {
  static auto* e = new std::optional<EnvEntries>;
  return *e;
}

using platform::UpperAscii;

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

// Position of `needle` in `hay` at or after `from`, ASCII case ignored.
size_t FindNoCase(const std::string& hay, const std::string& needle, size_t from) {
  if (from > hay.size() || needle.size() > hay.size() - from) return std::string::npos;
  auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return UpperAscii(a) == UpperAscii(b); });
  return it == hay.end() ? std::string::npos : static_cast<size_t>(it - hay.begin());
}

// A letter or underscore first, then letters, digits or underscores: "PATH2" passes, while "2X",
// "A-B" and an empty name fail.
bool IsShellName(const std::string& s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The shell's quoting state of a value read line by line: whether the
// value goes on in the next line of the output. Each line is scanned once;
// a backslash ending a line escapes the line break, which leaves the state
// as it is.
class QuoteScanner {
 public:
  void Feed(std::string_view v) {
    for (size_t i = 0; i < v.size(); ++i) {
      const char c = v[i];
      switch (state_) {
        case kNone:
          if (c == '\\') ++i;
          else if (c == '\'') state_ = kSingle;
          else if (c == '"') state_ = kDouble;
          else if (c == '$' && i + 1 < v.size() && v[i + 1] == '\'') { state_ = kAnsi; ++i; }
          break;
        case kSingle:
          if (c == '\'') state_ = kNone;
          break;
        case kDouble:
          if (c == '\\') ++i;
          else if (c == '"') state_ = kNone;
          break;
        case kAnsi:
          if (c == '\\') ++i;
          else if (c == '\'') state_ = kNone;
          break;
      }
    }
  }
  bool Open() const { return state_ != kNone; }

 private:
  enum { kNone, kSingle, kDouble, kAnsi } state_ = kNone;
};

// Cuts the shell's output into entries: one a line, except that a variable
// whose quoted value holds line breaks keeps its following lines.
Lines SplitSnapshot(const std::string& text) {
  Lines raw;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    raw.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  Lines entries;
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string entry = std::move(raw[i]);
    const size_t eq = entry.find('=');
    // Only NAME= lines can continue: the lines X='a and b' become the one entry X='a\nb', while
    // lines that are not assignments stay one entry each.
    if (eq != std::string::npos && IsShellName(entry.substr(0, eq))) {
      QuoteScanner quote;
      quote.Feed(std::string_view(entry).substr(eq + 1));
      while (i + 1 < raw.size() && quote.Open()) {
        const std::string& next = raw[++i];
        quote.Feed(next);
        entry += '\n';
        entry += next;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// 0xE9 gives C3 A9: 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | (0xE9 & 0x3F) = 0xA9. Code points from
// 0x110000 up append nothing.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape of a $'...' text starting at v[i] == '\\'; returns the index
// after it.
size_t DecodeAnsiEscape(const std::string& v, size_t i, std::string& out) {
  if (i + 1 >= v.size()) {
    out += '\\';
    return i + 1;
  }
  const char e = v[i + 1];
  size_t j = i + 2;
  switch (e) {
    case 'a': out += '\a'; return j;
    case 'b': out += '\b'; return j;
    case 'e':
    case 'E': out += '\x1b'; return j;
    case 'f': out += '\f'; return j;
    case 'n': out += '\n'; return j;
    case 'r': out += '\r'; return j;
    case 't': out += '\t'; return j;
    case 'v': out += '\v'; return j;
    case '\\':
    case '\'':
    case '"':
    case '?': out += e; return j;
    case 'c':
      if (j < v.size()) {
        out += static_cast<char>(v[j] & 0x1F);
        return j + 1;
      }
      out += "\\c";
      return j;
    case 'x':
    case 'u':
    case 'U': {
      const size_t maxDigits = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
      uint32_t code = 0;
      size_t digits = 0;
      while (digits < maxDigits && j < v.size() && HexValue(v[j]) >= 0) {
        code = code * 16 + static_cast<uint32_t>(HexValue(v[j]));
        ++j;
        ++digits;
      }
      if (digits == 0) {
        out += '\\';
        out += e;
      } else if (e == 'x') {
        out += static_cast<char>(code);
      } else {
        AppendUtf8(out, code);
      }
      return j;
    }
    default:
      if (e >= '0' && e <= '7') {
        uint32_t code = 0;
        // j goes back to the first digit because e is itself that digit. Up to three octal digits
        // are read and cut to one byte, so \101 gives A and \777 gives 0xFF.
        j = i + 1;
        for (int k = 0; k < 3 && j < v.size() && v[j] >= '0' && v[j] <= '7'; ++k, ++j) code = code * 8 + (v[j] - '0');
        out += static_cast<char>(code & 0xFF);
        return j;
      }
      out += '\\';
      out += e;
      return j;
  }
}

std::string EntryName(const std::string& line) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return {};
  return line.substr(0, eq);
}

std::string EntryValue(const std::string& line) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return {};
  return UnquoteShellValue(line.substr(eq + 1));
}

void AddNote(SnapshotState& s, const std::string& line) {
  if (s.notes) s.notes->push_back(line);
}

// Caller holds SnapshotLock().
void TakeSnapshotLocked(SnapshotState& s) {
  if (s.runs >= kSnapshotMaxRuns) {
    AddNote(s, MsgPrefixWarning() + "GALLENV: " + std::to_string(s.runs));
    return;
  }
  // The run is counted before the shell starts, so a failed start uses up a run as well.
  ++s.runs;
  try {
    if (!s.notes) s.notes = std::make_unique<Lines>();
    s.notes->clear();
    // An empty list is put in place before the shell runs. After any later failure a list
    // therefore exists, and ReadSnapshot, which starts the shell only when no list exists, does
    // not retry.
    s.lines = std::make_shared<const Lines>();

    platform::ChildOptions options;
    if (s.command) {
      options = *s.command;
    } else {
      options.argv = {"sh", "-c", "set"};  // the one shell line of the program
      options.stdinPipe = false;
    }
    std::string output;
    {
      platform::ChildProcess child;
      try {
        if (!child.Start(options)) {
          AddNote(s, MsgPrefixError() + "Excp [1] GHN: " + child.Error());
        } else {
          // Up to the limit, but no longer than the shell runs: the window
          // waits for this.
          child.WaitFor(kSnapshotWaits * kSnapshotWaitMs);
        }
      } catch (const std::exception& e) {
        AddNote(s, MsgPrefixError() + "Excp [1] GHN: " + e.what());
      }
      // If the shell is still running after the wait, it gets signal 15 and a warning is noted.
      // The output is read afterwards in every case.
      if (child.Pid() > 0 && child.Running()) {
        child.Terminate(15);
        AddNote(s, MsgPrefixWarning() + "Terminate GHN");
      }
      output = child.ReadAvailable();
    }
    s.lines = std::make_shared<const Lines>(SplitSnapshot(output));
  } catch (const std::exception& e) {
    AddNote(s, MsgPrefixError() + "Excp [1] GHN: " + e.what());
  } catch (...) {
    AddNote(s, MsgPrefixError() + "Excp [1] GHN: unknown exception");
  }
}

// The snapshot for a reader, taken first when no list exists yet.
std::shared_ptr<const Lines> ReadSnapshot() {
  // The lock is held only while the pointer is copied. Callers iterate their own shared copy, so a
  // later snapshot replacing the list cannot pull it from under them.
  std::unique_lock<std::mutex> g = LockSnapshot();
  SnapshotState& s = Snapshot();
  if (!s.lines && s.runs < kSnapshotMaxRuns) TakeSnapshotLocked(s);
  return s.lines ? s.lines : std::make_shared<const Lines>();
}

// The process variable, else the snapshot's.
std::string EnvThenSnapshot(const std::string& name) {
  // An empty process value counts as missing, so a variable that is set but empty falls through to
  // the snapshot.
  std::string v = GetProcessEnvVar(name);
  if (v.empty()) v = GetSnapshotEnvVar(name);
  return v;
}

}  // namespace

// --- snapshot ------------------------------------------------------------------

void SnapshotEnvironment() {
  // Waits for a pending worker, then runs the shell again even when a list exists, up to the run
  // cap.
  std::unique_lock<std::mutex> g = LockSnapshot();
  TakeSnapshotLocked(Snapshot());
}

void StartEnvironmentSnapshot() {
  {
    std::unique_lock<std::mutex> g = LockSnapshot();
    // Marked before the worker starts, so a reader arriving in between waits instead of starting
    // the shell itself.
    Snapshot().pending = true;
  }
  EarlySnapshot().Start([] {
    {
      // The worker takes the plain lock: LockSnapshot would wait for pending, which only this
      // worker clears.
      std::lock_guard<std::mutex> g(SnapshotLock());
      TakeSnapshotLocked(Snapshot());
      Snapshot().pending = false;
    }
    SnapshotEnded().notify_all();
    return true;
  });
  // The worker may hold the snapshot's lock already: asking for it here
  // would make the caller wait for the whole snapshot.
  if (EarlySnapshot().Pending()) return;
  // No thread to run it: taken here.
  {
    std::lock_guard<std::mutex> g(SnapshotLock());
    // If pending is still set, no worker ran the snapshot; when a worker already finished, pending
    // is false and the shell does not run twice.
    if (Snapshot().pending) {
      TakeSnapshotLocked(Snapshot());
      Snapshot().pending = false;
    }
  }
  SnapshotEnded().notify_all();
}

std::string GetSnapshotEnvVar(const std::string& name) {
  // The key is the name plus '=', compared case-insensitively with the start of each entry, so
  // "home" finds HOME=/u; the first matching entry wins.
  const std::string key = UpperAscii(name) + "=";
  for (const std::string& line : *ReadSnapshot()) {
    if (line.size() >= key.size() && EqualNoCase(line.substr(0, key.size()), key))
      return UnquoteShellValue(line.substr(key.size()));
  }
  return {};
}

int32_t GetSnapshotCount() { return static_cast<int32_t>(ReadSnapshot()->size()); }

std::string GetSnapshotName(int32_t index) {
  auto lines = ReadSnapshot();
  if (index < 1 || static_cast<size_t>(index) > lines->size()) return {};
  return EntryName((*lines)[static_cast<size_t>(index) - 1]);
}

std::string GetSnapshotValue(int32_t index) {
  auto lines = ReadSnapshot();
  if (index < 1 || static_cast<size_t>(index) > lines->size()) return {};
  return EntryValue((*lines)[static_cast<size_t>(index) - 1]);
}

std::vector<std::string> EnvSnapshotLines() {
  std::unique_lock<std::mutex> g = LockSnapshot();
  const auto& lines = Snapshot().lines;
  return lines ? *lines : Lines{};
}

bool HasEnvSnapshot() {
  std::unique_lock<std::mutex> g = LockSnapshot();
  return Snapshot().lines != nullptr;
}

std::vector<std::string> EnvSnapshotNotes() {
  std::unique_lock<std::mutex> g = LockSnapshot();
  const auto& notes = Snapshot().notes;
  return notes ? *notes : Lines{};
}

uint8_t EnvSnapshotRuns() {
  std::unique_lock<std::mutex> g = LockSnapshot();
  return Snapshot().runs;
}

void FreeEnvSnapshot() {
  // The worker is discarded before the lock is taken, because it needs that lock itself to finish.
  EarlySnapshot().Discard();
  std::unique_lock<std::mutex> g = LockSnapshot();
  Snapshot().lines.reset();
  // runs is left as it is, so a later reader starts the shell again only while fewer than two runs
  // have been used.
  Snapshot().notes.reset();
}

// Trace of 'it'\''s': 'it' gives it, \' gives a quote and 's' gives s, so the result is it's.
std::string UnquoteShellValue(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  const size_t n = v.size();
  while (i < n) {
    const char c = v[i];
    if (c == '\'') {
      const size_t close = v.find('\'', i + 1);
      if (close == std::string::npos) {
        out.append(v, i + 1, std::string::npos);
        break;
      }
      out.append(v, i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '"') {
      ++i;
      while (i < n && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < n && std::strchr("$`\"\\\n", v[i + 1]) != nullptr) {
          if (v[i + 1] != '\n') out += v[i + 1];
          i += 2;
        } else {
          out += v[i++];
        }
      }
      ++i;
    } else if (c == '$' && i + 1 < n && v[i + 1] == '\'') {
      i += 2;
      while (i < n && v[i] != '\'') {
        if (v[i] == '\\') i = DecodeAnsiEscape(v, i, out);
        else out += v[i++];
      }
      ++i;
    } else if (c == '\\' && i + 1 < n) {
      if (v[i + 1] != '\n') out += v[i + 1];
      i += 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// --- process environment ------------------------------------------------------

std::string GetProcessEnvVar(const std::string& name) {
  {
    // Under the override a name is matched exactly, and a name absent from it answers empty even
    // when the real environment holds it.
    std::lock_guard<std::mutex> g(EnvLock());
    if (EnvOverride()) {
      for (const auto& [n, v] : *EnvOverride())
        if (n == name) return v;
      return {};
    }
  }
  if (name.empty()) return {};
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::vector<std::pair<std::string, std::string>> GetProcessEnvEntries() {
  {
    std::lock_guard<std::mutex> g(EnvLock());
    if (EnvOverride()) return *EnvOverride();
  }
  EnvEntries entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) entries.emplace_back(entry, std::string());
    else entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return entries;
}

// --- expanders -------------------------------------------------------------------

std::string ExpandVariables(const std::string& text) {
  try {
    std::string w = text;
    int counter = 0;
    // One name: replace its tokens, never searching an inserted value again.
    auto expandName = [&](const std::string& name, const std::string& value) {
      // A missing value leaves %NAME% in the text. An empty process value is not written, so the
      // snapshot pass for the same name can still fill the token.
      if (name.empty() || value.empty() || w.empty()) return;
      const std::string token = "%" + name + "%";
      size_t p = 0;
      do {
        // counter is shared by every name of this pass, so the budget covers the whole pass. Once
        // it is spent, each further name still makes one search and at most one replacement.
        ++counter;
        const size_t k = FindNoCase(w, token, p);
        if (k == std::string::npos) break;
        w.replace(k, token.size(), value);
        // The search goes on after the inserted value, so a value holding its own token is not
        // expanded again. Names handled later still search the whole text, inserted values
        // included.
        p = k + value.size();
      } while (counter <= kExpandBudget);
    };
    // Process entries go first, so their values win: when the snapshot entry for the same name is
    // tried, its token is already gone.
    for (const auto& [name, value] : GetProcessEnvEntries()) expandName(name, value);
    auto lines = ReadSnapshot();
    for (const std::string& line : *lines) expandName(EntryName(line), EntryValue(line));

    counter = 0;
    size_t p = 0;
    do {
      ++counter;
      const size_t k = w.find('&', p);
      if (k == std::string::npos) break;
      // p is set to one past the & before the edit, so an inserted byte, even an &, is not read
      // again.
      p = k + 1;
      int code = -1;
      // Only upper-case hex digits count, and the checks on '\0' keep strchr from matching the
      // string's terminator. &41 gives A, while &00 and &4g give nothing.
      if (k + 2 < w.size()) {
        static const char kHex[] = "0123456789ABCDEF";
        const char* hi = std::strchr(kHex, w[k + 1]);
        const char* lo = std::strchr(kHex, w[k + 2]);
        if (w[k + 1] != '\0' && w[k + 2] != '\0' && hi && lo) code = static_cast<int>((hi - kHex) * 16 + (lo - kHex));
      }
      w.erase(k, 3);
      if (code >= 1 && code <= 255) w.insert(k, 1, static_cast<char>(code));
    } while (counter <= kExpandBudget);
    return w;
  } catch (...) {
    return text;
  }
}

std::string ExpandServerPath(const std::string& path) {
  std::string w = path;
  int tokens = 0;
  // Each round handles the first '%' still in the text, so a replacement holding '%' is read again
  // in the next round; the token cap ends that. Example: %TMPDIR%/x becomes /tmp/x when the
  // snapshot holds TMPDIR=/tmp.
  while (tokens < kServerPathTokens) {
    const size_t open = w.find('%');
    if (open == std::string::npos) break;
    ++tokens;
    const size_t close = w.find('%', open + 1);
    if (close == std::string::npos) break;
    if (close == open + 1) {
      w.erase(open, 2);
      continue;
    }
    const std::string name = w.substr(open + 1, close - open - 1);
    std::string replacement;
    if (EqualNoCase(name, GetIpcPrintFileFolderTag())) {
      replacement = AddPathDelimiter(GetHomeDir()) + GetPrintFilesFolderName();
    } else if (EqualNoCase(name, GetIpcHomeFolderTag())) {
      replacement = GetHomeDir();
    } else {
      // Other names come from the snapshot only, not from the process environment, and an unknown
      // name leaves nothing in its place.
      replacement = GetSnapshotEnvVar(name);
    }
    w.replace(open, close - open + 1, replacement);
  }
  return w;
}

// --- identity and folders ---------------------------------------------------------

std::string GetLoginName() {
  std::string name = EnvThenSnapshot("USER");
  if (!name.empty()) return name;
  // Neither the environment nor the shell knows the user: ask the system.
  const uid_t uid = getuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit; that answer, or one above 1 MiB, is replaced by 16384
  // bytes.
  if (size <= 0 || size > (1 << 20)) size = 16384;
  std::vector<char> buffer(static_cast<size_t>(size));
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      found->pw_name[0] != '\0')
    return found->pw_name;
  // The numeric user id is the last resort and keeps the result non-empty.
  return std::to_string(uid);
}

std::string GetHostName() {
  std::string name = EnvThenSnapshot("HOSTNAME");
  if (!name.empty()) return name;
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) == 0) return std::string(buffer);
  return {};
}

std::string GetEnvHostType() { return EnvThenSnapshot("HOSTTYPE"); }

std::string GetHomeDir() { return EnvThenSnapshot("HOME"); }

std::string GetUserHomeDir() { return GetHomeDir(); }

// --- test seams ---------------------------------------------------------------------

void SetProcessEnvForTests(std::optional<EnvEntries> entries) {
  std::lock_guard<std::mutex> g(EnvLock());
  EnvOverride() = std::move(entries);
}

void SetEnvSnapshotTextForTests(const std::string& text) {
  std::unique_lock<std::mutex> g = LockSnapshot();
  SnapshotState& s = Snapshot();
  s.lines = std::make_shared<const Lines>(SplitSnapshot(text));
  s.notes = std::make_unique<Lines>();
  s.runs = 1;
}

void ResetEnvSnapshotForTests() {
  EarlySnapshot().Discard();
  std::unique_lock<std::mutex> g = LockSnapshot();
  SnapshotState& s = Snapshot();
  s.lines.reset();
  s.notes.reset();
  s.runs = 0;
}

void SetSnapshotCommandForTests(std::optional<platform::ChildOptions> options) {
  std::unique_lock<std::mutex> g = LockSnapshot();
  Snapshot().command = std::move(options);
}
