#pragma once
// Byte-string helpers every layer needs: ASCII-only letter case (keys of
// connection files and ini files are matched that way; other bytes, UTF-8
// included, are left alone), trimming, whole decimal numbers, the system's
// text for an error number, and text from the network made fit for a log or
// a label.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

inline std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

inline bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Blanks and control characters (every byte up to 0x20) off both ends.
inline std::string Trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

// A whole decimal number with an optional sign; nothing else around it.
inline std::optional<long long> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') ++first;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
  return value;
}

inline std::string ErrnoText(int err) { return std::strerror(err); }

// Text a peer sent, as it may be logged or shown: every control character
// (C0, DEL and the C1 range U+0080..U+009F) and every byte that is not part
// of valid UTF-8 becomes "\x" and two upper-case hex digits of its bytes
// ("\x1B", "\xC2\x85", "\xFF"), so a log stays plain UTF-8 text that tools
// read as such. keepLineBreaks leaves CR and LF for the caller's own line
// splitting. Everything else passes unchanged.
std::string EscapeNetworkText(std::string_view text, bool keepLineBreaks = false);

}  // namespace platform
