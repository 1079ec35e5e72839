/*
 * Keeps an ini file as a list of lines, each with its original text and ending plus the section,
 * key or trimmed value parsed from it. Reload reads through ReadIniText and ParseText splits the
 * text; lookups find the first header matching in ASCII case-insensitive form, then scan up to the
 * next header. Writes edit or insert single lines so untouched lines keep their bytes, and Save
 * joins text and endings and replaces the file through a temporary file and a rename.
 */
#include "platform/ini_file.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

using platform::Trim;

// A line break inside a name or value would split the line and could forge
// other keys or sections, so it becomes a blank.
std::string OneLine(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}


// Loops because write may take only part of the buffer; EINTR retries, and a zero-byte write
// becomes EIO so the caller's errno explains the failure.
bool WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

namespace {

enum class ReadResult { kOk, kMissing, kFailed };

ReadResult ReadIniText(const std::string& path, std::string& content) {
  content.clear();
  // Not blocking: a named pipe put where the ini belongs would wait for a
  // writer for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A missing file is told apart from other errors, so it can count as an empty ini while kFailed
  // blocks later saves.
  if (fd < 0) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  // Only a regular file of sane size is read: a pipe or device (/dev/zero)
  // would block or never end.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > IniFile::kMaxFileSize) {
    ::close(fd);
    return ReadResult::kFailed;
  }
  // Once the file is known to be regular, O_NONBLOCK is cleared; a failing fcntl is ignored and
  // reading goes on.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  content.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (content.size() > static_cast<size_t>(IniFile::kMaxFileSize)) {
      ::close(fd);
      return ReadResult::kFailed;
    }
  }
  ::close(fd);
  return ReadResult::kOk;
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) { Reload(); }

bool IniFile::Reload() {
  lines_.clear();
  std::string content;
  const ReadResult r = ReadIniText(path_, content);
  // kMissing leaves lines_ empty and readFailed_ false, so a missing file reads as an empty ini
  // that Save may create.
  readFailed_ = r == ReadResult::kFailed;
  if (r == ReadResult::kOk) ParseText(content);
  return !readFailed_;
}

void IniFile::ParseText(const std::string& content) {
  lines_.clear();
  size_t start = 0;
  while (start < content.size()) {
    Line line;
    size_t nl = content.find('\n', start);
    // The last line without a newline keeps an empty eol, so Save adds no ending the file did not
    // have.
    if (nl == std::string::npos) {
      line.text = content.substr(start);
      start = content.size();
    } else {
      line.text = content.substr(start, nl - start);
      line.eol = "\n";
      start = nl + 1;
      // A CR before the LF moves from text to eol, so "a=1\r\n" gives text "a=1" and eol "\r\n",
      // and Save restores both.
      if (!line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
        line.eol = "\r\n";
      }
    }
    std::string view = line.text;
    // A UTF-8 byte order mark on the first line is dropped only from the parsed view; text keeps
    // it, so Save writes it back.
    if (lines_.empty() && view.compare(0, 3, "\xEF\xBB\xBF") == 0) view.erase(0, 3);
    const std::string t = Trim(view);
    if (t.empty() || t[0] == ';' || t[0] == '#') {
      // blank line or comment
    } else if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      line.isSection = true;
      line.section = t.substr(1, t.size() - 2);
    } else if (size_t eq = t.find('='); eq != std::string::npos) {
      line.key = Trim(t.substr(0, eq));
      if (!line.key.empty()) line.value = Trim(t.substr(eq + 1));
    }
    lines_.push_back(std::move(line));
  }
}

int IniFile::FindSection(const std::string& section) const {
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].isSection && SameTextAscii(lines_[i].section, section)) return static_cast<int>(i);
  return -1;
}

int IniFile::SectionEnd(int header) const {
  // The section's own lines are those from header+1 up to, but not including, the returned index.
  size_t i = static_cast<size_t>(header) + 1;
  while (i < lines_.size() && !lines_[i].isSection) ++i;
  return static_cast<int>(i);
}

int IniFile::FindKey(const std::string& section, const std::string& key) const {
  int h = FindSection(section);
  if (h < 0) return -1;
  int end = SectionEnd(h);
  for (int i = h + 1; i < end; ++i)
    if (!lines_[i].key.empty() && SameTextAscii(lines_[i].key, key)) return i;
  return -1;
}

// New lines take the ending of the first line that has one, so a CRLF file gets CRLF lines; with
// no ending anywhere "\n" is used.
std::string IniFile::DefaultEol() const {
  for (const Line& l : lines_)
    if (!l.eol.empty()) return l.eol;
  return "\n";
}

bool IniFile::SectionExists(const std::string& section) const { return FindSection(section) >= 0; }

bool IniFile::ValueExists(const std::string& section, const std::string& key) const {
  return FindKey(section, key) >= 0;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> out;
  for (const Line& l : lines_) {
    if (!l.isSection) continue;
    bool seen = false;
    for (const std::string& s : out) seen = seen || SameTextAscii(s, l.section);
    if (!seen) out.push_back(l.section);
  }
  return out;
}

std::vector<std::string> IniFile::Keys(const std::string& section) const {
  std::vector<std::string> out;
  int h = FindSection(section);
  if (h < 0) return out;
  int end = SectionEnd(h);
  for (int i = h + 1; i < end; ++i)
    if (!lines_[i].key.empty()) out.push_back(lines_[i].key);
  return out;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
  int i = FindKey(section, key);
  return i < 0 ? def : lines_[i].value;
}

int64_t IniFile::ReadInteger(const std::string& section, const std::string& key, int64_t def) const {
  int i = FindKey(section, key);
  if (i < 0) return def;
  const std::string& v = lines_[i].value;
  if (v.empty()) return def;
  // Accepts one optional sign followed only by digits, so "12a", "1e3", "0x10" or a lone "+" give
  // def; strtoll then rejects values beyond long long through ERANGE.
  size_t pos = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  if (pos == v.size()) return def;
  for (size_t k = pos; k < v.size(); ++k)
    if (v[k] < '0' || v[k] > '9') return def;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (errno == ERANGE || end != v.c_str() + v.size()) return def;
  return static_cast<int64_t>(n);
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  int i = FindKey(section, key);
  if (i < 0) return def;
  // Any other value, "true" and "1" included, is false; def applies only when the key is missing.
  return SameTextAscii(lines_[i].value, "yes");
}

void IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  // Flattened before any lookup, so the lookup uses the same names that would be written.
  const std::string sec = OneLine(section);
  const std::string k = Trim(OneLine(key));
  const std::string v = OneLine(value);
  if (k.empty()) return;

  int i = FindKey(sec, k);
  if (i >= 0) {
    Line& l = lines_[i];
    // Trimmed values are compared, so writing " 5" over 5 changes nothing; otherwise the line is
    // rebuilt from the stored key, losing the old spacing around =.
    if (l.value == Trim(v)) return;  // unchanged lines stay byte for byte
    l.text = l.key + "=" + v;
    l.value = Trim(v);
    return;
  }

  const std::string eol = DefaultEol();
  Line line;
  line.key = k;
  line.value = Trim(v);
  line.text = k + "=" + v;
  line.eol = eol;

  int h = FindSection(sec);
  if (h < 0) {
    // A new section goes at the end, set off by a blank line.
    if (!lines_.empty() && lines_.back().eol.empty()) lines_.back().eol = eol;
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) lines_.push_back(Line{"", "", "", "", eol, false});
    Line header;
    header.text = "[" + sec + "]";
    header.section = sec;
    header.isSection = true;
    header.eol = eol;
    lines_.push_back(std::move(header));
    lines_.push_back(std::move(line));
    return;
  }

  // After the last line with content, so trailing blank lines and the comments
  // that introduce the next section stay where they are.
  int end = SectionEnd(h);
  int pos = h + 1;
  // Example: header at 0, then a=1, a blank line, ;comment, next header at 4: pos ends at 2, so
  // the new key goes right after a=1.
  for (int j = h + 1; j < end; ++j) {
    const std::string t = Trim(lines_[j].text);
    if (!t.empty() && t[0] != ';' && t[0] != '#') pos = j + 1;
  }
  // The line before the insertion may be the file's last, without an ending; it gets one so the
  // new line starts on its own.
  if (lines_[pos - 1].eol.empty()) lines_[pos - 1].eol = eol;
  lines_.insert(lines_.begin() + pos, std::move(line));
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "yes" : "no");
}

void IniFile::DeleteKey(const std::string& section, const std::string& key) {
  int i = FindKey(section, key);
  if (i >= 0) lines_.erase(lines_.begin() + i);
}

void IniFile::EraseSection(const std::string& section) {
  int h = FindSection(section);
  if (h < 0) return;
  lines_.erase(lines_.begin() + h, lines_.begin() + SectionEnd(h));
}

bool IniFile::Save(std::string* error, int newFileMode) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  if (readFailed_) return fail("Cannot save " + path_ + ": the file could not be read");

  std::string content;
  for (const Line& l : lines_) {
    content += l.text;
    content += l.eol;
  }

  // Through a symbolic link the file it points to is replaced, not the link.
  std::string target = path_;
  struct stat st {};
  // realpath resolves the whole chain; when it fails, as for a dangling link, target stays path_
  // and the rename replaces the link itself.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path_.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  mode_t mode = static_cast<mode_t>(newFileMode) & 07777;
  // The sync before the rename keeps an old file from being replaced by one
  // whose bytes are not on disk yet; a new file has no old one to keep.
  bool replacing = false;
  if (::stat(target.c_str(), &st) == 0) {
    replacing = true;
    if (!S_ISREG(st.st_mode)) return fail("Cannot save " + path_ + ": not a regular file");
    mode = st.st_mode & 07777;
    // A file that already holds these bytes is left as it is: the write and
    // its sync would change nothing but cost the start-up a disk flush.
    std::string onDisk;
    if (static_cast<size_t>(st.st_size) == content.size() && ReadIniText(target, onDisk) == ReadResult::kOk &&
        onDisk == content) {
      if (error) error->clear();
      return true;
    }
  }

  // The temporary file is created in the target's directory, so rename replaces the target in one
  // step; mkostemp fills in the XXXXXX.
  std::string tmp = target + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail("Cannot save " + path_ + ": " + ErrnoText(errno));
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("Cannot save " + path_ + ": " + ErrnoText(err));
  };
  // fchmod sets the final mode before any byte is written, since mkostemp creates the file 0600;
  // each failure from here on removes the temporary file.
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  if (!WriteAll(fd, content)) return abandon(errno);
  if (replacing && ::fsync(fd) != 0) return abandon(errno);
  // close can report a write error that surfaced late, so its result is checked before the rename.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("Cannot save " + path_ + ": " + ErrnoText(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("Cannot save " + path_ + ": " + ErrnoText(err));
  }
  if (error) error->clear();
  return true;
}

}  // namespace platform
