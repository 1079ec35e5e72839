#include "foundation/zipmaster.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "foundation/log.h"
#include "platform/text.h"
#include "platform/file_status.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using platform::LowerAscii;

using platform::Trim;

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

// Folder (without trailing "/", "/" for the root) and last part of a path.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
    return;
  }
  folder = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
}

// The child's output line by line, each trimmed.
std::vector<std::string> OutputLines(const std::string& output) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < output.size();) {
    const size_t end = std::min(output.find('\n', pos), output.size());
    lines.push_back(Trim(std::string_view(output).substr(pos, end - pos)));
    pos = end + 1;
  }
  return lines;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

using platform::IsFolder;
using platform::IsRegularFile;

bool IsHidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// A prompt of zip or unzip for the password ("Enter password:",
// "[a.zip] f.txt password:", "password incorrect--reenter:").
bool IsPasswordPrompt(const std::string& line) {
  const std::string t = LowerAscii(Trim(line));
  return !t.empty() && t.back() == ':' && t.find("password") != std::string::npos;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A folder for unzip's -d that cannot be taken for an option.
std::string NotAnOption(const std::string& path) {
  if (!path.empty() && path[0] == '-') return "./" + path;
  return path;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string UnzipLiteralEntry(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 4);
  // A leading "\-" keeps unzip from reading the entry as an option; its
  // matcher takes "\c" as the plain character c.
  if (!name.empty() && name[0] == '-') out += '\\';
  for (char c : name) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

std::string UnzipLiteralArchive(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::string last = path.substr(start);
  // unzip expands wildcards in the last part of the archive name; a name
  // without them is opened as it stands.
  if (last.find_first_of("*?[") == std::string::npos) return path;
  std::string out = path.substr(0, start);
  for (char c : last) {
    switch (c) {
      case '[': out += "[[]"; break;
      case '*': out += "[*]"; break;
      case '?': out += "[?]"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

bool ZipMaskMatches(const std::string& mask, const std::string& name) {
  size_t m = 0;
  size_t n = 0;
  size_t starM = std::string::npos;
  size_t starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      ++m;
      ++n;
    } else if (starM != std::string::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

tZipMaster::tZipMaster(tZipPrograms programs) : programs_(std::move(programs)) {}

tZipMaster::~tZipMaster() { process_.Terminate(15); }

void tZipMaster::Info(const std::string& text) { AddMsgInfo(Messages, text); }
void tZipMaster::Warning(const std::string& text) { AddMsgWarning(Messages, text); }
void tZipMaster::Error(const std::string& text) { AddMsgError(Messages, text); }

void tZipMaster::ClearMessages() { Messages.clear(); }

std::string tZipMaster::GetMessagesText() const {
  std::string text;
  for (const std::string& line : Messages) text += line + "\r\n";
  return text;
}

void tZipMaster::SetPassword(const std::string& value) {
  if (value.empty()) {
    password_.clear();
  } else if (value.size() < 4) {
    password_.clear();
    Error("Password to short");
  } else if (value.size() > kZipMaxPasswordLength) {
    // The programs' password prompt takes no more.
    password_.clear();
    Error("Password to long");
  } else if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
    password_.clear();
    Error("Password holds a line break");
  } else {
    password_ = value;
  }
}

void tZipMaster::SetVerbose(bool value) { verbose_ = value; }
void tZipMaster::SetZipOptions(uint8_t value) { zipOptions_ = value; }
void tZipMaster::SetUnzipOptions(uint8_t value) { unzipOptions_ = value; }
void tZipMaster::SetUnzipFolder(const std::string& value) { unzipFolder_ = value; }
void tZipMaster::SetZipFileName(const std::string& value) { zipFileName_ = value; }

void tZipMaster::SetCompressionLevel(int32_t value) {
  if (value == compressionLevel_) return;
  if (value >= 0 && value <= 9) {
    compressionLevel_ = value;
  } else {
    compressionLevel_ = 6;
    Error("Incorrect compression level: " + std::to_string(value));
  }
}

void tZipMaster::SetActive(bool value) {
  if (!value) {
    if (!process_.Running()) return;
    Warning("Active ZIP will be terminated");
    try {
      process_.Terminate(15);
    } catch (const std::exception& e) {
      Error(std::string("SIGTERM [a]: ") + e.what());
    }
    try {
      process_.WaitFor(1000);  // reaps it; the destructor kills what is left
    } catch (const std::exception& e) {
      Error(std::string("SIGTERM [b]: ") + e.what());
    }
    return;
  }
  if (active_) {
    Info("ZIP already loaded");
    return;
  }
  try {
    const std::string zipOut = RunCommand({programs_.whereis, "-b", "zip"}, programs_.whereis + " -b zip", 0);
    const bool zipFound = LowerAscii(zipOut).find("/zip") != std::string::npos;
    const std::string unzipOut =
        RunCommand({programs_.whereis, "-b", "unzip"}, programs_.whereis + " -b unzip", 0);
    const bool unzipFound = LowerAscii(unzipOut).find("/unzip") != std::string::npos;
    if (!zipFound) Info("Cannot locate zip. Please install zip / unzip package");
    if (!unzipFound) Info("Cannot locate unzip. Please install zip / unzip package");
    active_ = zipFound && unzipFound;
    if (!active_) Info("Cannot locate zip / unzip. Please install complete zip / unzip package");
  } catch (const std::exception& e) {
    Error(std::string("SetActive [a]: ") + e.what());
  }
}

void tZipMaster::AddOutputLines(const std::string& output) {
  for (std::string& line : OutputLines(output)) {
    // Should a child ever print the password, the log still does not get it.
    if (!password_.empty()) {
      for (size_t at = line.find(password_); at != std::string::npos; at = line.find(password_, at + 3))
        line.replace(at, password_.size(), "XXX");
    }
    Info(line);
  }
}

void tZipMaster::StartChild(const std::vector<std::string>& argv, bool discardErrors) {
  platform::ChildOptions options;
  options.argv = argv;
  options.stdinPipe = false;
  // Without a terminal of its own unzip cannot stop to ask for a password
  // on ours: it reports the entry instead of waiting for ever.
  options.newSession = true;
  options.discardErrors = discardErrors;
  if (!process_.Start(options)) throw std::runtime_error("Failed to execute " + argv[0] + ": " + process_.Error());
}

std::string tZipMaster::RunCommand(const std::vector<std::string>& argv, const std::string& logText,
                                   int maxPrompts) {
  Info(logText);
  std::string output;
  bool stopped = false;
  if (!password_.empty() && maxPrompts > 0) {
    output = RunOnTerminal(argv, maxPrompts, &stopped);
  } else {
    StartChild(argv, false);
    process_.WaitFor(-1);
    output = process_.ReadAvailable();
  }
  AddOutputLines(output);
  if (stopped) Error("Password not accepted, " + argv[0] + " stopped");
  return output;
}

// zip and unzip read a password only from their terminal (or from -P on the
// command line, which other users can read). So the child gets a pseudo
// terminal as its controlling terminal and the password is typed at its
// prompts. The terminal is raw and never echoes, so the password bytes reach
// the program unchanged and never come back in the output.
std::string tZipMaster::RunOnTerminal(const std::vector<std::string>& argv, int maxPrompts, bool* stopped) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw std::runtime_error(std::string("Cannot open a terminal: ") + std::strerror(errno));
  FdCloser closeMaster(master);
  char slaveName[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slaveName, sizeof slaveName) != 0)
    throw std::runtime_error(std::string("Cannot prepare a terminal: ") + std::strerror(errno));
  // Hold the terminal's other side open ourselves: until the child has opened
  // it, and after the child closed it, a read of the master would give EIO,
  // which must not be taken for the child's end.
  const int slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw std::runtime_error(std::string("Cannot open a terminal: ") + std::strerror(errno));
  FdCloser closeSlave(slave);
  termios tio{};
  if (::tcgetattr(master, &tio) == 0) {
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHONL | ICANON | ISIG | IEXTEN);
    // Echo stays on until the program turns it off for its password read:
    // that is how we know it is reading (see below).
    tio.c_lflag |= ECHO;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(master, TCSANOW, &tio);
  }
  const int flags = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, flags | O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // A new session first, so opening the terminal makes it the controlling one.
  ::posix_spawn_file_actions_addopen(&actions, 0, slaveName, O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("Failed to execute " + argv[0] + ": " + std::strerror(rc));

  std::string output;
  size_t scanned = 0;                            // start of the unfinished line
  size_t answeredLine = std::string::npos;       // start of the last prompt answered
  int promptsInRow = 0;
  int loopsWithoutEcho = 0;  // loops at a new prompt while echo is still on
  int loopsUnread = 0;       // loops at an answered prompt while the program waits
  bool answering = true;
  bool ended = false;
  int status = 0;
  const std::string reply = password_ + "\n";
  // The program turns echo off (flushing its input) just before it reads a
  // password, and back on once it has read it.
  auto programReading = [slave] {
    termios now{};
    return ::tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO);
  };
  auto unreadInput = [slave] {
    int n = 0;
    return ::ioctl(slave, FIONREAD, &n) == 0 ? n : 0;
  };
  auto type = [master, &reply] {
    const char* data = reply.data();
    size_t left = reply.size();
    while (left > 0) {
      const ssize_t w = ::write(master, data, left);
      if (w > 0) {
        data += w;
        left -= static_cast<size_t>(w);
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        break;
      }
    }
  };
  // Everything the terminal holds now (the master is non-blocking).
  auto drain = [master, &output] {
    for (;;) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  };
  while (!ended) {
    pollfd p{master, POLLIN, 0};
    ::poll(&p, 1, 100);
    drain();
    for (size_t nl = output.find('\n', scanned); nl != std::string::npos; nl = output.find('\n', scanned)) {
      const std::string line = output.substr(scanned, nl - scanned);
      if (!Trim(line).empty() && !IsPasswordPrompt(line)) promptsInRow = 0;
      scanned = nl + 1;
    }
    if (answering && IsPasswordPrompt(output.substr(scanned))) {
      const bool reading = programReading();
      if (scanned != answeredLine) {
        // A new prompt: type once the program reads (after its flush), or
        // after about 3 s for a program that never turns echo off.
        if (reading || ++loopsWithoutEcho >= 30) {
          if (!reading) {
            // This program never turns echo off: do it for it, so the
            // password does not come back in the output.
            termios now{};
            if (::tcgetattr(slave, &now) == 0) {
              now.c_lflag &= ~static_cast<tcflag_t>(ECHO);
              ::tcsetattr(slave, TCSANOW, &now);
            }
          }
          if (promptsInRow >= maxPrompts) {
            // The password was not taken; the program would ask for ever.
            answering = false;
            ::kill(pid, SIGTERM);
          } else {
            type();
            answeredLine = scanned;
            ++promptsInRow;
            loopsWithoutEcho = 0;
            loopsUnread = 0;
          }
        }
      } else if (reading && unreadInput() == 0) {
        // Still reading with nothing to read: our answer went before the
        // program's flush. Type it again.
        if (++loopsUnread >= 5) {
          type();
          loopsUnread = 0;
        }
      } else {
        loopsUnread = 0;
      }
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) ended = true;
  }
  drain();  // what the child wrote just before it ended
  if (stopped) *stopped = !answering;
  return output;
}

void tZipMaster::Zip() {
  if (!active_) {
    Error("zip binaries not loaded yet");
    return;
  }
  if (zipFileName_.size() < 3) {
    Error("invalid zip filename: " + zipFileName_);
    return;
  }
  if (Files.empty()) {
    Warning("no files to add / nothing to do: " + zipFileName_);
    return;
  }
  const std::string archive = AbsolutePath(zipFileName_);
  std::string folder;
  std::string name;
  SplitPath(archive, folder, name);
  Info("path: " + folder);
  Info("zip : " + archive);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!IsFolder(folder)) {
    Error("cannot access / create path: " + folder);
    return;
  }
  const std::vector<std::string> masks = Files;
  for (const std::string& entry : masks) {
    const std::string path = AbsolutePath(entry);
    std::string entryFolder;
    std::string mask;
    SplitPath(path, entryFolder, mask);
    // A path that names a file is that file, never a mask that could pick
    // up its neighbours.
    if (!mask.empty() && IsRegularFile(path))
      ZipOneFile(archive, entryFolder, mask);
    else
      WalkFolder(entryFolder, mask, archive);
  }
}

void tZipMaster::WalkFolder(const std::string& folder, const std::string& mask, const std::string& archive) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  if (zipOptions_ & kZipWalkSubFolders) {
    for (const std::string& name : names) {
      if (IsHidden(name) && !(zipOptions_ & kZipHiddenSubFolders)) continue;
      const std::string sub = JoinPath(folder, name);
      // Linked folders are not followed, so a link loop cannot trap the walk.
      struct stat st;
      if (::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) WalkFolder(sub, mask, archive);
    }
  }
  for (const std::string& name : names) {
    if (IsHidden(name) && !(zipOptions_ & kZipHiddenFiles)) continue;
    if (!ZipMaskMatches(mask, name)) continue;
    // Plain files only: zip would store a folder as an empty entry and could
    // hang reading a pipe.
    if (IsRegularFile(JoinPath(folder, name))) ZipOneFile(archive, folder, name);
  }
}

void tZipMaster::ZipOneFile(const std::string& archive, const std::string& folder, const std::string& name) {
  const std::string file = JoinPath(folder, name);
  std::vector<std::string> argv{programs_.zip};
  std::string log = programs_.zip;
  if (compressionLevel_ != 6) {
    argv.push_back("-" + std::to_string(compressionLevel_));
    log += " -" + std::to_string(compressionLevel_);
  }
  argv.push_back(verbose_ ? "-v" : "-q");
  log += verbose_ ? " -v" : " -q";
  if (!(zipOptions_ & kZipKeepFolderNames)) {
    argv.push_back("-j");
    log += " -j";
  }
  if (!password_.empty()) {
    argv.push_back("-e");
    log += " -P XXX";
  }
  argv.push_back("-nw");  // the name is a name, not a wildcard
  argv.push_back(archive);
  argv.push_back("--");
  argv.push_back(file);
  log += " " + Quoted(archive) + " " + Quoted(file);
  RunCommand(argv, log, 2);  // "Enter password:", "Verify password:"
}

void tZipMaster::Unzip() {
  if (!active_) {
    Error("zip binaries not loaded yet");
    return;
  }
  if (zipFileName_.size() < 3) {
    Error("invalid zip filename: " + zipFileName_);
    return;
  }
  const std::string archive = AbsolutePath(zipFileName_);
  Info("unzip: " + archive);
  if (!platform::IsNonFolder(archive)) return;
  if (!unzipFolder_.empty()) {
    std::error_code ec;
    fs::create_directories(unzipFolder_, ec);
    if (!IsFolder(unzipFolder_)) Error("cannot access / create path: " + unzipFolder_);
  }
  std::vector<std::string> entries;
  if (Files.empty()) {
    entries.emplace_back();
  } else {
    for (std::string entry : Files) {
      if (!entry.empty() && (entry[0] == '/' || entry[0] == '\\')) entry.erase(0, 1);
      entries.push_back(entry);
    }
  }
  for (const std::string& entry : entries) {
    std::vector<std::string> argv{programs_.unzip, "-o", "-C"};
    std::string log = programs_.unzip + " -o -C";
    if (!verbose_) {
      argv.push_back("-q");
      log += " -q";
    }
    if (!(unzipOptions_ & kZipKeepFolderNames)) {
      argv.push_back("-j");
      log += " -j";
    }
    if (!password_.empty()) log += " -P XXX";
    if (!unzipFolder_.empty()) {
      argv.push_back("-d");
      argv.push_back(NotAnOption(unzipFolder_));
      log += " -d " + Quoted(unzipFolder_);
    }
    argv.push_back(UnzipLiteralArchive(archive));
    log += " " + Quoted(archive);
    if (!entry.empty()) {
      argv.push_back(entry == "*" ? entry : UnzipLiteralEntry(entry));
      log += " " + Quoted(entry);
    }
    // unzip asks up to three times for each encrypted entry.
    RunCommand(argv, log, 3);
  }
}

tZipMaster::EntryResult tZipMaster::UnzipEntryTo(const std::string& entry, int64_t limit,
                                                 const std::function<bool(const char*, size_t)>& sink,
                                                 std::string& why) {
  why.clear();
  auto fail = [&](const std::string& text) {
    why = text;
    Error(text);
    return EntryResult::kFailed;
  };
  if (!active_) return fail("zip binaries not loaded yet");
  if (zipFileName_.size() < 3) return fail("invalid zip filename: " + zipFileName_);
  const std::string archive = AbsolutePath(zipFileName_);
  Info("unzip: " + archive);
  const std::string literalArchive = UnzipLiteralArchive(archive);
  const std::string literalEntry = UnzipLiteralEntry(entry);
  const std::string names = " " + Quoted(archive) + " " + Quoted(entry);

  // What the entry is, before a byte of it is taken.
  const std::string listing =
      RunCommand({programs_.unzip, "-Z", "-C", literalArchive, literalEntry}, programs_.unzip + " -Z -C" + names, 0);
  const int listed = process_.ExitCode();
  if (listed == 9) return fail("not a zip archive");
  if (listed == 11) return fail("no entry " + entry + " in the archive");
  if (listed != 0) return fail("unzip -Z ended with code " + std::to_string(listed));
  // One line per matching entry, its mode first: "-" a plain file, "?" no
  // file type unzip knows (many zip libraries write entries without type
  // bits; unzip makes plain files of them); "l" a link, "d" a folder, "c"
  // and "b" a device, "p" a FIFO, "s" a socket.
  std::vector<std::string> lines = OutputLines(listing);
  lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
  if (lines.size() != 1) return fail("more than one entry " + entry + " in the archive");
  if (lines[0][0] != '-' && lines[0][0] != '?') return fail("no plain file " + entry + " in the archive");

  Info(programs_.unzip + " -p -C" + names);
  StartChild({programs_.unzip, "-p", "-C", literalArchive, literalEntry}, true);  // the output: the entry's bytes alone
  EntryResult result = EntryResult::kDone;
  int64_t total = 0;
  while (result == EntryResult::kDone) {
    const std::string piece = process_.ReadOutput(1 << 16, 100);
    if (piece.empty() && process_.OutputEnded()) break;
    if (total + static_cast<int64_t>(piece.size()) > limit) {
      result = EntryResult::kTooLong;
    } else if (!sink(piece.data(), piece.size())) {
      result = EntryResult::kStopped;
    }
    total += static_cast<int64_t>(piece.size());
  }
  if (result != EntryResult::kDone) process_.Terminate(SIGKILL);
  process_.WaitFor(-1);
  if (result == EntryResult::kTooLong) {
    fail("longer than " + std::to_string(limit) + " bytes, unzip stopped");
    return result;
  }
  if (result == EntryResult::kStopped) {
    why = "unzip stopped";
    Info(why);
    return result;
  }
  const int code = process_.ExitCode();
  if (code != 0) return fail("unzip -p ended with code " + std::to_string(code));
  Info("unzipped " + std::to_string(total) + " bytes");
  return result;
}
