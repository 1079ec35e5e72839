#pragma once
// Ini file: sections and keys matched without regard to (ASCII) case, lines
// that are not touched are written back as they were, saves go through a
// temporary file and a rename.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class IniFile {
 public:
  // Largest file read; a bigger one (or anything that is not a regular file)
  // is a read failure.
  static constexpr int64_t kMaxFileSize = 4 * 1024 * 1024;

  explicit IniFile(std::string path);  // loads at once; a missing file is an empty ini

  const std::string& Path() const { return path_; }
  bool Reload();  // false when the file exists but cannot be read
  bool ReadFailed() const { return readFailed_; }  // the last load (or Reload) failed
  void ParseText(const std::string& content);  // replaces the contents with this text (nothing is saved)

  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(const std::string& section) const;

  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  int64_t ReadInteger(const std::string& section, const std::string& key, int64_t def) const;  // bad number: def
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;  // "yes" (any case) is true

  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int64_t value);
  void WriteBool(const std::string& section, const std::string& key, bool value);  // "yes" / "no"
  void DeleteKey(const std::string& section, const std::string& key);
  void EraseSection(const std::string& section);

  // Writes the whole file (mode of an existing file kept, new files 0600 unless told).
  // A file whose last load failed is never saved: its other sections would be lost.
  bool Save(std::string* error = nullptr, int newFileMode = 0600);

 private:
  struct Line {
    std::string text;     // the line as read (or built)
    std::string section;  // for a section header: its name
    std::string key;      // for Key=Value lines
    std::string value;    // for Key=Value lines: the value, trimmed
    std::string eol;      // the line's own ending ("\r\n", "\n" or none at the end of the file)
    bool isSection = false;
  };
  int FindSection(const std::string& section) const;
  int FindKey(const std::string& section, const std::string& key) const;
  int SectionEnd(int header) const;  // index of the next header (or the line count)
  std::string DefaultEol() const;

  std::string path_;
  std::vector<Line> lines_;
  bool readFailed_ = false;
};

}  // namespace platform
