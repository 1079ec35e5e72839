#pragma once
// Punycode (Bootstring with the standard parameters) over whole texts: no
// labels, no ACE prefix, and "--" between the copied ASCII part and the
// encoded deltas. Names, messages and command texts travel in this form
// inside the tunnel records and certificate names, so the variant, delimiter
// included, is part of the wire format.
//
// The codec works on UTF-16 code units: each unit is one value for the
// algorithm (a surrogate pair is two values), units below 128 are basic.
#include <string>
#include <string_view>

class TPunyClass {
 public:
  constexpr TPunyClass() = default;

  // The encoded form (ASCII only); "EXCEPTION" when the conversion fails
  // (a text so long that a delta overflows 2,147,483,647).
  std::u16string Encode(std::u16string_view input) const;

  // The decoded text; empty when the input is no valid punycode (bad digit,
  // non-basic unit before the delimiter, overflow, a value outside
  // 128..0xFFFF); "EXCEPTION" when the conversion fails. The result is never
  // longer than the input.
  std::u16string Decode(std::u16string_view input) const;
};

// The one codec of the program; it keeps no state, so every thread uses it
// without a lock.
extern const TPunyClass PunyCoder;

// Encode on PunyCoder as an 8-bit (ASCII) text.
std::string PunyEncode(std::u16string_view input);

// Decode on PunyCoder of the UTF-8 input; when that is empty (no punycode,
// or the empty text) the input itself as UTF-16.
std::u16string PunyDecode(std::string_view input);

// Display form of a name received in punycode: the input when it decodes to
// itself, otherwise the decoded text (UTF-8) + " [" + input + "]".
std::string PunyDisplayName(std::string_view input);

// The round trips callers need most: UTF-8 text to punycode, and punycode
// (or a plain name) back to UTF-8.
std::string PunyEncodeUtf8(std::string_view utf8);
std::string PunyDecodeUtf8(std::string_view input);

namespace puny {
// UTF-8 to UTF-16; a malformed sequence (bad lead or continuation byte,
// overlong form, encoded surrogate, value above U+10FFFF, cut-off end)
// becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);
}  // namespace puny
