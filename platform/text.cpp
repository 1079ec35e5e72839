/*
 * Makes peer text fit for a log. At each position it looks for a well-formed UTF-8 sequence and
 * decodes its code point. Control code points, and bytes that start no valid sequence, are written
 * as \xHH for each byte; everything else is copied as it stands.
 */
#include "platform/text.h"

namespace platform {

namespace {

void AppendHexByte(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// Length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF); 0 when there is none.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i, uint32_t& codePoint) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    // The tight second-byte ranges reject overlong and out-of-range forms at the first
    // continuation byte: E0 80 80 fails there because E0 needs A0..BF, and F4 90 80 80 fails
    // because F4 allows only 80..8F.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text yields 0, so only its lead byte is escaped and the
  // bytes after it are judged on their own.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = at(i + k);
    if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
    codePoint = (codePoint << 6) | (b & 0x3F);
  }
  return length;
}

}  // namespace

std::string EscapeNetworkText(std::string_view text, bool keepLineBreaks) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    uint32_t codePoint = 0;
    const std::size_t length = Utf8SequenceLength(text, i, codePoint);
    if (length == 0) {
      AppendHexByte(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const bool lineBreak = codePoint == '\r' || codePoint == '\n';
    const bool control = codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint <= 0x9F);
    if (control && !(lineBreak && keepLineBreaks)) {
      for (std::size_t k = 0; k < length; ++k) AppendHexByte(out, static_cast<unsigned char>(text[i + k]));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace platform
