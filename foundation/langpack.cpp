/*
 * Loads a language pack, checks it and keeps its unpacked block in one process-wide state behind a
 * mutex; text, font and icon questions are answered from that block. A pack is a fixed header
 * (version, text length, digest) followed by a zlib stream of a fixed binary body and a text of
 * section-id:value lines. CheckHeader bounds the sizes before anything is inflated, Unpack
 * inflates and compares the MD5 digest, and InstallPack swaps the new block in only when both
 * pass; otherwise it leaves an empty block. A successful install reads section 000 into the
 * branding values. Every looked-up text, found or default, goes through DecodeLangText.
 */
#include "foundation/langpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/branding.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/utils.h"
#include "platform/file_status.h"
#include "platform/text.h"

namespace {

using namespace langpack_layout;

// The largest ratio a deflate stream can reach (258 bytes from 2 bits).
constexpr uint64_t kMaxDeflateRatio = 1032;
// Room for a pack writer that pads its file a little after the stream.
constexpr uint64_t kCompressedSlack = 64 * 1024;

struct LangState {
  // Also true for the empty block that a damaged pack leaves, so it alone does not mean that text
  // is available.
  bool blockSet = false;        // LangPackBuffer is set
  std::vector<uint8_t> block;   // header, body, text, then zero bytes
  uint32_t textLength = 0;      // text length of the block itself
  // Not cleared when a later load fails, so after a good pack and then a damaged one the empty
  // block still counts as usable.
  bool loadedFromFile = false;  // LoadedFromFile
  bool reusedFromMemory = false;  // ReusedFromMemory
  std::string fileName;         // LangFileName
  // The last header read, even from a load that then failed; a short read overwrites only the
  // bytes it got.
  std::array<uint8_t, kLangHeaderSize> headerCopy{};  // LangHeaderCopy
};

std::mutex& StateLock() {
  static std::mutex m;
  return m;
}
LangState& State() {
  static LangState s;
  return s;
}

uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool Usable(const LangState& st) {
  return st.blockSet && (st.loadedFromFile || st.reusedFromMemory) &&
         st.block.size() >= kLangHeaderSize;
}

uint32_t BlockVersion(const LangState& st) {
  if (st.block.size() < kLangHeaderSize) return 0;
  return ReadU32(st.block.data() + kHeaderVersion);
}

// A usable pack whose body can be read.
bool BodyReadable(const LangState& st) {
  return Usable(st) && BlockVersion(st) == kLangPackVersion &&
         st.block.size() >= kLangTextOffset;
}

// ---- Text decoding ----------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed, truncated, overlong and surrogate sequences, and values above U+10FFFF, each become
// U+FFFD and consume one byte. Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      size_t need = 0;
      uint32_t min = 0;
      if ((c & 0xE0) == 0xC0) {
        need = 1, cp = c & 0x1F, min = 0x80;
      } else if ((c & 0xF0) == 0xE0) {
        need = 2, cp = c & 0x0F, min = 0x800;
      } else if ((c & 0xF8) == 0xF0) {
        need = 3, cp = c & 0x07, min = 0x10000;
      }
      // i + need < s.size() makes sure every continuation byte lies inside the string.
      bool ok = need > 0 && i + need < s.size();
      for (size_t k = 1; ok && k <= need; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        else cp = (cp << 6) | (cc & 0x3F);
      }
      if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
      if (ok) {
        len = need + 1;
      } else {
        cp = 0xFFFD;
        len = 1;
      }
    }
    // U+1F600 becomes the pair D83D DE00: 0xF600 >> 10 = 0x3D and 0xF600 & 0x3FF = 0x200.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += len;
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Lone surrogates become U+FFFD.
std::string Utf16ToUtf8(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

// Every occurrence present before the call is replaced once; the inserted
// value is not searched again, so a value holding its own name ends.
template <class S>
void ReplaceEvery(S& text, const S& from, const S& to) {
  // An empty search text would match at the same place forever, so it is refused.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != S::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// conv turns each UTF-8 literal or branding value into the text's own string type, so the same
// code serves byte text and UTF-16 units.
template <class S, class Conv>
void ReplacePlaceholders(S& text, Conv conv) {
  if (text.find(conv("%")) == S::npos) {
    // Nothing to replace, but the prefix repair belongs to every decoding.
    if (cAppPrefix().size() != 3) SetAppPrefix("qor");
    return;
  }
  ReplaceEvery(text, conv("%cAppName%"), conv(cAppName()));
  ReplaceEvery(text, conv("%cAppTitle%"), conv(cAppTitle()));
  ReplaceEvery(text, conv("%cAppPrefix%"), conv(cAppPrefix()));
  if (cAppPrefix().size() != 3) SetAppPrefix("qor");
  ReplaceEvery(text, conv("%sDesktopFilename%"), conv(sDesktopFilename()));
  ReplaceEvery(text, conv("%Dottedversion%"), conv(kDottedVersion));
  ReplaceEvery(text, conv("%HTMLversion%"), conv(kHtmlVersion));
}

// "%XX" escapes, always restarting at the first "%": the escaped byte is put
// back in place of the last digit so that an escaped "%" is looked at again.
std::string DecodeByteEscapes(std::string s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (;;) {
    size_t p = s.find('%', start);
    if (p == std::string::npos || p + 2 >= s.size()) break;
    int hi = HexValue(s[p + 1]), lo = HexValue(s[p + 2]);
    // The first invalid escape, or %00, ends decoding and everything from there on is copied
    // unchanged, so %zz%41 stays as it is.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) break;
    out.append(s, start, p - start);
    // Trace of %2541: the first escape gives %, which is written over the 5 to make %2%41. The
    // search restarts at that %, which with 41 gives A, so the result is A.
    s[p + 2] = char(hi * 16 + lo);
    start = p + 2;
  }
  out.append(s, start, std::string::npos);
  return out;
}

// "%XXXX" escapes of UTF-16 code units (0 allowed), same restart rule.
std::u16string DecodeUnitEscapes(std::u16string s) {
  std::u16string out;
  out.reserve(s.size());
  size_t start = 0;
  for (;;) {
    size_t p = s.find(u'%', start);
    // Four hex digits are needed; a unit of 0 is allowed here, unlike the byte escapes.
    if (p == std::u16string::npos || p + 4 >= s.size()) break;
    uint32_t unit = 0;
    bool hex = true;
    for (size_t k = 1; k <= 4 && hex; ++k) {
      char16_t c = s[p + k];
      int v = c < 0x80 ? HexValue(char(c)) : -1;
      if (v < 0) hex = false;
      else unit = unit * 16 + uint32_t(v);
    }
    if (!hex) break;
    out.append(s, start, p - start);
    s[p + 4] = char16_t(unit);
    start = p + 4;
  }
  out.append(s, start, std::u16string::npos);
  return out;
}

std::string DecodeIpcText(const std::string& hex) {
  std::u16string units;
  units.reserve(hex.size() / 4);
  // Four hex digits make one unit, low byte first: 4100 gives U+0041 and e900 gives U+00E9. A
  // group with a non-hex character gives a zero unit, and one to three leftover digits are
  // dropped.
  for (size_t i = 0; i + 4 <= hex.size(); i += 4) {
    int d[4];
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      d[k] = HexValue(hex[i + k]);
      if (d[k] < 0) ok = false;
    }
    // Low byte first.
    units.push_back(ok ? char16_t((d[0] * 16 + d[1]) | (d[2] * 16 + d[3]) << 8) : u'\0');
  }
  // The // comment is searched after decoding, so it is cut from the units, not from the hex.
  size_t cut = units.find(u"//");
  if (cut != std::u16string::npos) units.resize(cut);
  ReplacePlaceholders(units, [](const std::string& s) { return Utf8ToUtf16(s); });
  return Utf16ToUtf8(DecodeUnitEscapes(std::move(units)));
}

// ---- Lookups under the lock -----------------------------------------------------

std::string LookupLocked(const LangState& st, const std::string& section,
                         const std::string& id, const std::string& def, bool& found) {
  found = false;
  std::string value = def;
  // The section must have three characters and the id eight; anything else gives the default with
  // found false.
  if (Usable(st) && section.size() == 3 && id.size() == 8) {
    // A block that passed the checks is version 7; the empty block left by a
    // damaged pack reads version 0 and holds no text.
    size_t offset = BlockVersion(st) == kLangPackVersion ? kLangTextOffset : kLangHeaderSize;
    if (st.block.size() > offset) {
      size_t textLength = std::min<size_t>(st.textLength, st.block.size() - offset);
      std::string v;
      if (FindLangLine(reinterpret_cast<const char*>(st.block.data() + offset), textLength,
                       section, id, v)) {
        found = true;
        value = std::move(v);
      }
    }
  }
  // The default also passes through DecodeLangText, so placeholders and escapes in a caller's
  // default are decoded like pack text.
  return DecodeLangText(value);
}

// Sets the four branding values from section "000"; false when a line is missing.
bool BrandingLookupsLocked(const LangState& st) {
  struct Entry {
    const char* id;
    const char* def;
    void (*set)(const std::string&);
  };
  static const Entry kEntries[] = {
      {"00000002", "Terminal Server", &SetAppTitle},
      {"00000003", "VerudiduZiraza", &SetAppName},
      {"00000004", "qor", &SetAppPrefix},
      {"00000005", "VerudiduZirazaSupport.zip", &SetDesktopFilename},
  };
  // Each of the four values is set in any case, to its default when the line is missing; the
  // answer only says whether all four were found.
  bool all = true;
  for (const Entry& e : kEntries) {
    bool found = false;
    std::string value = LookupLocked(st, "000", e.id, e.def, found);
    all = all && found;
    // These values become parts of file names.
    if (!IsSafeBrandingValue(value)) value = e.def;
    e.set(value);
  }
  return all;
}

// ---- Pack checks -----------------------------------------------------------------

enum class PackCheck { kOk, kShortHeader, kWrongVersion, kDamaged };

// The version, and the text length against what the compressed part can hold.
PackCheck CheckHeader(const uint8_t* header, size_t headerLength, uint64_t compressedSize) {
  // A short header or a wrong version is reported apart from damage; InstallPack then leaves the
  // current block as it is.
  if (headerLength < kLangHeaderSize) return PackCheck::kShortHeader;
  if (ReadU32(header + kHeaderVersion) != kLangPackVersion) return PackCheck::kWrongVersion;
  uint64_t textLength = ReadU32(header + kHeaderTextLength);
  if (textLength > kLangMaxTextLength) return PackCheck::kDamaged;
  uint64_t content = kLangBodySize + textLength;
  // A stream cannot expand past the deflate ratio, and a stream much larger than compressBound of
  // its content plus the slack is refused. Both the inflated size and the compressed size are
  // therefore bounded before anything is allocated.
  if (content > compressedSize * kMaxDeflateRatio) return PackCheck::kDamaged;
  if (compressedSize > compressBound(uLong(content)) + kCompressedSlack) return PackCheck::kDamaged;
  return PackCheck::kOk;
}

// Unpacks body and text into a new block and checks the digest. The stream
// must hold exactly body and text.
PackCheck Unpack(const uint8_t* header, const uint8_t* compressed, size_t compressedLength,
                 std::vector<uint8_t>& block) {
  uint32_t textLength = ReadU32(header + kHeaderTextLength);
  size_t content = kLangBodySize + textLength;
  // The block is zero-filled, so the bytes after the text are already zero.
  block.assign(kLangHeaderSize + content + kLangTailZeros, 0);
  uLongf outLength = uLongf(content);
  // uncompress fails when the stream would produce more than content bytes, and the length check
  // catches a stream that produces fewer.
  int rc = uncompress(block.data() + kLangHeaderSize, &outLength, compressed, uLong(compressedLength));
  if (rc != Z_OK || outLength != content) return PackCheck::kDamaged;
  TMDDigest digest = MD5Buffer(block.data() + kLangHeaderSize, content);
  if (std::memcmp(digest.data(), header + kHeaderMd5, digest.size()) != 0) return PackCheck::kDamaged;
  std::memcpy(block.data(), header, kLangHeaderSize);
  return PackCheck::kOk;
}

// The previous pack is gone; an empty block (version 0, no text) takes its
// place and gives only defaults.
void InstallEmptyBlock(LangState& st) {
  // Only the header room and the tail zeros, all zero, so its version reads 0 and its text length
  // is 0.
  st.block.assign(kLangHeaderSize + kLangTailZeros, 0);
  st.blockSet = true;
  st.textLength = 0;
}

// Checks the pack whose header is in st.headerCopy; readCompressed fills the
// compressed part and answers false when it could not be read completely.
template <class Reader>
bool InstallPack(LangState& st, uint64_t compressedSize, Reader readCompressed) {
  PackCheck check = CheckHeader(st.headerCopy.data(), kLangHeaderSize, compressedSize);
  if (check == PackCheck::kShortHeader || check == PackCheck::kWrongVersion) return false;
  std::vector<uint8_t> block;
  if (check == PackCheck::kOk) {
    std::vector<uint8_t> compressed;
    // A compressed part that could not be read completely counts as damage and replaces the block
    // with the empty one.
    if (!readCompressed(compressed)) check = PackCheck::kDamaged;
    else check = Unpack(st.headerCopy.data(), compressed.data(), compressed.size(), block);
  }
  if (check != PackCheck::kOk) {
    InstallEmptyBlock(st);
    return false;
  }
  // The block is swapped in only after every check has passed, so a failure never leaves a
  // half-built block behind.
  st.block = std::move(block);
  st.blockSet = true;
  st.textLength = ReadU32(st.headerCopy.data() + kHeaderTextLength);
  st.loadedFromFile = true;
  // Branding is refreshed from the new block; whether all four lines were found does not change
  // the answer.
  BrandingLookupsLocked(st);
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Steps of a file load; result is changed only where the load decides it.
void LoadFromFileLocked(LangState& st, const std::string& name, bool& result) {
  Fd file;
  // Non-blocking so a pipe in place of the file cannot stop the start-up.
  file.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // If the file cannot be opened, is not a regular file or cannot be read, result keeps the value
  // the caller set.
  if (file.fd < 0) return;
  struct stat sb {};
  if (::fstat(file.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return;
  uint64_t fileSize = sb.st_size > 0 ? uint64_t(sb.st_size) : 0;
  size_t got = 0;
  std::array<uint8_t, kLangHeaderSize> header{};
  if (!ReadFully(file.fd, header.data(), header.size(), got)) return;
  std::memcpy(st.headerCopy.data(), header.data(), got);
  if (got < kLangHeaderSize) {
    result = false;
    return;
  }
  uint64_t compressedSize = fileSize > kLangHeaderSize ? fileSize - kLangHeaderSize : 0;
  result = InstallPack(st, compressedSize, [&](std::vector<uint8_t>& compressed) {
    compressed.resize(size_t(compressedSize));
    size_t n = 0;
    return ReadFully(file.fd, compressed.data(), compressed.size(), n) && n == compressed.size();
  });
}

std::string FirstLangPackIn(const std::string& folder) {
  // The first directory entry whose name ends in .utf.lang, compared case-sensitively, in the
  // order the listing gives; empty when none matches.
  static const std::string kSuffix = ".utf.lang";
  TSearchRec rec;
  int32_t rc = DirFindFirst(folder, faAnyFile, rec);
  std::string found;
  while (rc == 0) {
    if (rec.Name.size() >= kSuffix.size() &&
        rec.Name.compare(rec.Name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      found = AddPathDelimiter(folder) + rec.Name;
      break;
    }
    rc = DirFindNext(rec);
  }
  DirFindClose(rec);
  return found;
}

// Font name field: blanks and zero bytes trimmed, cut at an inner zero byte.
std::string FontName(const LangState& st, size_t offset) {
  // The field is a fixed kFontNameSize bytes of the body: "  Sans" followed by zero bytes gives
  // Sans, and A, a zero byte, B gives A.
  const char* p = reinterpret_cast<const char*>(st.block.data() + kLangHeaderSize + offset);
  std::string s(p, kFontNameSize);
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\0')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  s = s.substr(b, e - b);
  size_t zero = s.find('\0');
  if (zero != std::string::npos) s.resize(zero);
  return s;
}

// The caller's default is returned whenever no readable body of the expected version is installed.
std::string FontNameOr(size_t offset, const std::string& def) {
  std::lock_guard<std::mutex> g(StateLock());
  const LangState& st = State();
  return BodyReadable(st) ? FontName(st, offset) : def;
}

uint32_t BodyValueOr(size_t offset, uint32_t def) {
  std::lock_guard<std::mutex> g(StateLock());
  const LangState& st = State();
  return BodyReadable(st) ? ReadU32(st.block.data() + kLangHeaderSize + offset) : def;
}


}  // namespace

// ---- Public ------------------------------------------------------------------------

std::string DecodeLangText(const std::string& value) {
  static const std::string kIpc = "<as>ipc";
  // Values starting with the ipc prefix take the hex UTF-16 path and skip the byte escapes.
  if (value.compare(0, kIpc.size(), kIpc) == 0) return DecodeIpcText(value.substr(kIpc.size()));
  std::string text = value;
  // Placeholders are replaced before the escapes are decoded, so an escaped % cannot form a
  // placeholder.
  ReplacePlaceholders(text, [](const std::string& s) { return s; });
  return DecodeByteEscapes(std::move(text));
}

bool FindLangLine(const char* text, size_t textLength, const std::string& section,
                  const std::string& id, std::string& value) {
  if (section.size() != 3 || id.size() != 8) return false;
  // The key is the section, a dash, the id and a colon, and it must start a line. With section 000
  // and id 00000002 it is 000-00000002:, and the first matching line wins.
  const std::string key = section + "-" + id + ":";
  auto keyAt = [&](size_t pos) {
    return pos + key.size() <= textLength && std::memcmp(text + pos, key.data(), key.size()) == 0;
  };
  size_t pos = 0;
  // Each round tests one line start and jumps past the next line feed; a last line without one
  // ends the scan at textLength.
  while (pos < textLength && !keyAt(pos)) {
    const void* lf = std::memchr(text + pos, '\n', textLength - pos);
    pos = lf ? size_t(static_cast<const char*>(lf) - text) + 1 : textLength;
  }
  // keyAt also fails when the scan ran off the end, so a missing key gives false.
  if (!keyAt(pos)) return false;
  const void* lf = std::memchr(text + pos, '\n', textLength - pos);
  size_t end = lf ? size_t(static_cast<const char*>(lf) - text) : textLength;
  // A key with nothing after it is treated as missing, so the caller keeps its default.
  if (end - pos <= key.size()) return false;  // a key without a value
  // Trimmed before the key goes, so a blank after ":" stays.
  std::string line = platform::Trim(std::string_view(text + pos, end - pos));
  line.erase(0, std::min(line.size(), key.size()));
  // // anywhere in the value starts a comment. A value that needs // can write it as %2F%2F,
  // because escapes are decoded only after this cut.
  size_t comment = line.find("//");
  if (comment != std::string::npos) line.resize(comment);
  value = std::move(line);
  return true;
}

bool IsSafeBrandingValue(const std::string& value) {
  // Rejects . and .., any slash or backslash, bytes below 0x20 and 0x7F; an empty value passes.
  if (value == "." || value == "..") return false;
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool LoadLanguagePack(const std::string& fileName, const std::string& programDir) {
  std::lock_guard<std::mutex> g(StateLock());
  LangState& st = State();
  bool result = false;
  st.fileName.clear();
  try {
    bool readFile = false;
    if (fileName.empty()) {
      bool allFound = false;
      // A block already in memory is reused and counts as success, and its header is copied back
      // into headerCopy.
      if (st.blockSet) {
        result = true;
        st.reusedFromMemory = true;
        std::fill(st.headerCopy.begin(), st.headerCopy.end(), 0);
        std::copy_n(st.block.begin(), std::min(st.block.size(), kLangHeaderSize), st.headerCopy.begin());
        allFound = BrandingLookupsLocked(st);
      }
      // A reused block that lacks any branding line still sends the call to the program folder for
      // a pack file.
      if (!st.blockSet || !allFound) {
        st.fileName = FirstLangPackIn(programDir);
        readFile = true;
      }
    } else {
      st.fileName = fileName;
      readFile = true;
    }
    // When no pack file is found, the reuse result stands; otherwise the file load decides.
    if (readFile && !st.fileName.empty()) LoadFromFileLocked(st, st.fileName, result);
  } catch (...) {
    // The result stays as it was; the block in use is replaced only as a whole.
  }
  return result;
}

bool LoadLanguagePackFromBuffer(const void* data, size_t size) {
  std::lock_guard<std::mutex> g(StateLock());
  LangState& st = State();
  try {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // A buffer shorter than a header fails, but the bytes it has still overwrite the start of
    // headerCopy.
    size_t headerLength = std::min(size, kLangHeaderSize);
    if (headerLength > 0) std::memcpy(st.headerCopy.data(), bytes, headerLength);
    if (headerLength < kLangHeaderSize) return false;
    uint64_t compressedSize = size - kLangHeaderSize;
    return InstallPack(st, compressedSize, [&](std::vector<uint8_t>& compressed) {
      compressed.assign(bytes + kLangHeaderSize, bytes + size);
      return true;
    });
  } catch (...) {
    return false;
  }
}

bool CheckLanguagePackFile(const std::string& fileName) {
  try {
    Fd file;
    // O_NOFOLLOW makes open fail when the last part of the name is a symbolic link. The loaded
    // state is never touched here.
    file.fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (file.fd < 0) return false;
    struct stat sb {};
    if (::fstat(file.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    std::array<uint8_t, kLangHeaderSize> header{};
    size_t got = 0;
    if (!ReadFully(file.fd, header.data(), header.size(), got) || got < kLangHeaderSize) return false;
    uint64_t fileSize = uint64_t(sb.st_size);
    uint64_t compressedSize = fileSize > kLangHeaderSize ? fileSize - kLangHeaderSize : 0;
    if (CheckHeader(header.data(), kLangHeaderSize, compressedSize) != PackCheck::kOk) return false;
    // CheckHeader has already bounded this size, so the allocation stays limited.
    std::vector<uint8_t> compressed(static_cast<size_t>(compressedSize));
    if (!ReadFully(file.fd, compressed.data(), compressed.size(), got) || got != compressed.size()) return false;
    std::vector<uint8_t> block;
    return Unpack(header.data(), compressed.data(), compressed.size(), block) == PackCheck::kOk;
  } catch (...) {
    return false;
  }
}

void FreeLanguagePack() {
  std::lock_guard<std::mutex> g(StateLock());
  LangState& st = State();
  // Swapping with an empty vector releases the memory, not just the contents; the file name and
  // the header copy stay.
  std::vector<uint8_t>().swap(st.block);
  st.blockSet = false;
  st.textLength = 0;
  st.loadedFromFile = false;
  st.reusedFromMemory = false;
}

std::string LangFileName() {
  std::lock_guard<std::mutex> g(StateLock());
  return State().fileName;
}

bool LangLoadedFromFile() {
  std::lock_guard<std::mutex> g(StateLock());
  return State().loadedFromFile;
}

bool LangReusedFromMemory() {
  std::lock_guard<std::mutex> g(StateLock());
  return State().reusedFromMemory;
}

std::string GetLangText(const std::string& section, const std::string& id, const std::string& def) {
  bool found = false;
  return GetLangTextW(section, id, def, found);
}

std::string GetLangTextW(const std::string& section, const std::string& id,
                         const std::string& def, bool& found) {
  std::lock_guard<std::mutex> g(StateLock());
  return LookupLocked(State(), section, id, def, found);
}

uint32_t GetLangPackVersion() {
  std::lock_guard<std::mutex> g(StateLock());
  const LangState& st = State();
  // Gives 0 whenever no usable block exists; the empty block left by a damaged pack also reads 0.
  return Usable(st) ? BlockVersion(st) : 0;
}

std::string GetLangFontName(const std::string& def) { return FontNameOr(kFont3Name, def); }
uint32_t GetLangFontSize(uint32_t def) { return BodyValueOr(kFont3Value, def); }
std::string GetLangFont1Name(const std::string& def) { return FontNameOr(kFont1Name, def); }
uint32_t GetLangFont1Value1(uint32_t def) { return BodyValueOr(kFont1Value1, def); }
uint32_t GetLangFont1Value2(uint32_t def) { return BodyValueOr(kFont1Value2, def); }
uint32_t GetLangFont1Value3(uint32_t def) { return BodyValueOr(kFont1Value3, def); }
std::string GetLangFont2Name(const std::string& def) { return FontNameOr(kFont2Name, def); }
uint32_t GetLangFont2Value(uint32_t def) { return BodyValueOr(kFont2Value, def); }

std::string WriteBrandIcons(const std::string& folder) {
  std::string messages;
  if (!platform::IsFolder(folder)) {
    AppendMsgLine(messages, MsgPrefixError() + "Folder does not exist: " + folder + " [" +
                                OsErrorText(ENOENT) + "]");
    return messages;
  }
  std::lock_guard<std::mutex> g(StateLock());
  const LangState& st = State();
  if (!Usable(st)) {
    AppendMsgLine(messages, MsgPrefixWarning() + "No languagefile is available: " +
                                BoolToText(st.blockSet) + " " + BoolToText(st.loadedFromFile) +
                                " " + BoolToText(st.reusedFromMemory));
    return messages;
  }
  uint32_t version = BlockVersion(st);
  if (version != kLangPackVersion || !BodyReadable(st)) {
    AppendMsgLine(messages, MsgPrefixWarning() + "Unknown languagefile version: " +
                                std::to_string(version));
    return messages;
  }
  struct Icon {
    const char* name;
    size_t sizeOffset;
    size_t dataOffset;
  };
  static const Icon kIcons[] = {{"icon_32x32.ico", kIcon32Size, kIcon32},
                                {"icon_16x16.ico", kIcon16Size, kIcon16}};
  const uint8_t* body = st.block.data() + kLangHeaderSize;
  for (const Icon& icon : kIcons) {
    std::string fileName = AddPathDelimiter(folder) + icon.name;
    // Never more than the icon's buffer.
    size_t length = std::min<size_t>(ReadU32(body + icon.sizeOffset), kIconBufferSize);
    errno = 0;
    // An existing file is truncated and overwritten; mode 0644 is subject to the umask.
    int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    size_t written = 0;
    while (ok && written < length) {
      ssize_t n = ::write(fd, body + icon.dataOffset + written, length - written);
      // A write cut short by a signal is retried, and a write of 0 bytes counts as failure, so the
      // loop cannot spin.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else written += size_t(n);
    }
    // errno is read before close can change it; ENOENT is reported when no error was recorded.
    int error = errno != 0 ? errno : ENOENT;
    // A close failure is reported only when the write succeeded, so the first error is the one
    // shown.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      error = errno != 0 ? errno : ENOENT;
    }
    if (ok) {
      AppendMsgLine(messages, MsgPrefixInfo() + "Created file: " + fileName);
    } else {
      AppendMsgLine(messages, MsgPrefixError() + "Can not create file: " + fileName + " [" +
                                  OsErrorText(uint32_t(error)) + "]");
    }
  }
  return messages;
}
