/*
 * Converts whole UTF-16 texts to and from the punycode form the header describes, and bridges
 * UTF-8 to it. EncodeText and DecodeText run the Bootstring loops and report trouble in two ways:
 * the encoder throws the local Overflow, and the decoder returns an empty text. The TPunyClass
 * methods turn exceptions into "EXCEPTION". The free functions wrap those methods with the UTF-8
 * converters at the end of the file. No routine keeps state between calls.
 */
#include "foundation/punycode.h"

#include <cstdint>
#include <exception>

namespace {

// Bootstring parameters. Adapt, Threshold and both loops depend on them together, so changing any
// one of them changes every encoded text.
constexpr int64_t kBase = 36;
constexpr int64_t kTMin = 1;
constexpr int64_t kTMax = 26;
constexpr int64_t kSkew = 38;
constexpr int64_t kDamp = 700;
constexpr int64_t kInitialBias = 72;
constexpr int64_t kInitialN = 128;
// The largest delta or decoded index accepted. Both loops check against it before adding, so their
// 64-bit sums never pass it.
constexpr int64_t kMaxInt = 2147483647;
constexpr std::u16string_view kDelimiter = u"--";
constexpr std::u16string_view kFailureText = u"EXCEPTION";

bool IsBasic(char16_t c) { return c < 0x80; }

// Recomputes the bias after each coded value. The delta is scaled down (by 700 for the first
// value, else by 2) and grown by its share per point. It is then divided by 35 until it is at most
// 455, and each division adds 36 to the result.
int64_t Adapt(int64_t delta, int64_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  int64_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Digit threshold for position k under the current bias, clamped to 1..26. With bias 72, k = 36
// gives 1, k = 90 gives 18 and k = 108 gives 26.
int64_t Threshold(int64_t k, int64_t bias) {
  if (k <= bias + kTMin) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

// Values 0..25 map to 'a'..'z' and 26..35 to '0'..'9'. Both call sites only produce values below
// 36.
char16_t EncodeDigit(int64_t d) {
  return static_cast<char16_t>(d < 26 ? u'a' + d : u'0' + (d - 26));
}

// -1 for a character that is no digit.
int64_t DecodeDigit(char16_t c) {
  // Both letter cases decode to the same value, so upper-case input is read the same way.
  if (c >= u'0' && c <= u'9') return c - u'0' + 26;
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a';
  return -1;
}

struct Overflow {};

// Codes the remaining units in increasing order. m is the smallest unit not yet coded, delta
// counts the positions passed to reach each of its occurrences, and every occurrence writes delta
// as a variable-length integer. For "ü" alone: b is 0, out starts as "--", delta is (252 - 128) *
// 1 = 124, and the digits 19, 3, 0 give "--tda".
std::u16string EncodeText(std::u16string_view input) {
  std::u16string out;
  for (char16_t c : input) {
    if (IsBasic(c)) out.push_back(c);
  }
  const int64_t b = static_cast<int64_t>(out.size());
  const int64_t length = static_cast<int64_t>(input.size());
  // The decoder splits at the last "--", so an all-basic text that holds
  // one needs a delimiter of its own.
  if (b < length || out.find(kDelimiter) != std::u16string::npos) {
    out += kDelimiter;
  }

  int64_t n = kInitialN;
  int64_t delta = 0;
  int64_t bias = kInitialBias;
  int64_t h = b;
  while (h < length) {
    int64_t m = kMaxInt;
    for (char16_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // The jump from n to m is charged once for each of the h + 1 slots around the units already
    // placed.
    delta += (m - n) * (h + 1);
    if (delta > kMaxInt) throw Overflow{};
    n = m;
    for (char16_t c : input) {
      // Each smaller unit, already placed, is one more position that delta passes over.
      if (c < n) {
        if (++delta > kMaxInt) throw Overflow{};
      }
      if (c == n) {
        int64_t q = delta;
        for (int64_t k = kBase;; k += kBase) {
          const int64_t t = Threshold(k, bias);
          if (q < t) break;
          out.push_back(EncodeDigit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(EncodeDigit(q));
        // The bias adapts and delta restarts after every coded unit. h == b marks the first coded
        // value, which gets the stronger damping.
        bias = Adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    // Moving past the end of the text counts as one more step before the next value.
    if (++delta > kMaxInt) throw Overflow{};
    ++n;
  }
  return out;
}

// Empty result for invalid input.
std::u16string DecodeText(std::u16string_view input) {
  // Splits at the last "--". The part before it is copied and must be ASCII; the rest is read as
  // integers. A text without the delimiter decodes to itself when it is all ASCII.
  const size_t split = input.rfind(kDelimiter);
  if (split == std::u16string_view::npos) {
    for (char16_t c : input) {
      if (!IsBasic(c)) return {};
    }
    return std::u16string(input);
  }
  std::u16string out(input.substr(0, split));
  for (char16_t c : out) {
    if (!IsBasic(c)) return {};
  }

  int64_t n = kInitialN;
  int64_t i = 0;
  int64_t bias = kInitialBias;
  size_t in = split + kDelimiter.size();
  while (in < input.size()) {
    const int64_t oldi = i;
    int64_t w = 1;
    // Each integer adds digit times weight w to i. A digit below the threshold ends the integer;
    // otherwise w grows by (36 - t). "--tda" reads 19 + 3 * 35 + 0 = 124.
    for (int64_t k = kBase;; k += kBase) {
      // A cut-off integer counts with the digits read so far.
      if (in >= input.size()) break;
      const int64_t digit = DecodeDigit(input[in++]);
      if (digit < 0) return {};
      // Both checks test the sum and the product against kMaxInt before computing them, so neither
      // can pass the limit.
      if (digit > (kMaxInt - i) / w) return {};
      i += digit * w;
      const int64_t t = Threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return {};
      w *= kBase - t;
    }
    // i counts insertion slots among points positions. The quotient raises the code value and the
    // remainder is the position. With 124 and one point, n becomes 128 + 124 = 252, inserted at 0.
    const int64_t points = static_cast<int64_t>(out.size()) + 1;
    bias = Adapt(i - oldi, points, oldi == 0);
    if (i / points > kMaxInt - n) return {};
    n += i / points;
    i %= points;
    // Only non-basic values that fit one UTF-16 unit can be stored.
    if (n < kInitialN || n > 0xFFFF) return {};
    out.insert(out.begin() + i, static_cast<char16_t>(n));
    // The next integer counts on from just after the unit inserted.
    ++i;
  }
  return out;
}

}  // namespace

constinit const TPunyClass PunyCoder;

// Overflow is caught on its own because it is no std::exception.
std::u16string TPunyClass::Encode(std::u16string_view input) const {
  try {
    return EncodeText(input);
  } catch (const Overflow&) {
    return std::u16string(kFailureText);
  } catch (const std::exception&) {
    return std::u16string(kFailureText);
  }
}

std::u16string TPunyClass::Decode(std::u16string_view input) const {
  try {
    return DecodeText(input);
  } catch (const std::exception&) {
    return std::u16string(kFailureText);
  }
}

std::string PunyEncode(std::u16string_view input) {
  const std::u16string encoded = PunyCoder.Encode(input);
  // All ASCII: one byte per unit.
  return std::string(encoded.begin(), encoded.end());
}

std::u16string PunyDecode(std::string_view input) {
  std::u16string wide = puny::Utf8ToUtf16(input);
  std::u16string decoded = PunyCoder.Decode(wide);
  return decoded.empty() ? wide : decoded;
}

// Compares the round trip in UTF-8 bytes. A well-formed input that is no punycode decodes to
// itself and is shown once.
std::string PunyDisplayName(std::string_view input) {
  const std::string decoded = puny::Utf16ToUtf8(PunyDecode(input));
  if (decoded == input) return std::string(input);
  return decoded + " [" + std::string(input) + "]";
}

std::string PunyEncodeUtf8(std::string_view utf8) { return PunyEncode(puny::Utf8ToUtf16(utf8)); }

std::string PunyDecodeUtf8(std::string_view input) { return puny::Utf16ToUtf8(PunyDecode(input)); }

namespace puny {

std::u16string Utf8ToUtf16(std::string_view utf8) {
  constexpr char16_t kReplacement = 0xFFFD;
  std::u16string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[pos]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++pos;
      continue;
    }
    size_t extra;
    char32_t cp;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1F;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0F;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      cp = lead & 0x07;
      minimum = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++pos;
      continue;
    }
    size_t taken = 1;
    bool good = true;
    while (taken <= extra) {
      if (pos + taken >= utf8.size()) {
        good = false;
        break;
      }
      const auto next = static_cast<unsigned char>(utf8[pos + taken]);
      if ((next & 0xC0) != 0x80) {
        good = false;
        break;
      }
      cp = (cp << 6) | (next & 0x3F);
      ++taken;
    }
    // Range checks after assembly reject overlong forms (below minimum), values past U+10FFFF and
    // surrogates. A cut-off E2 82 at the end stops with taken = 2, so both bytes become a single
    // U+FFFD.
    if (!good || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Skip the lead and the continuation bytes that belonged to it.
      out.push_back(kReplacement);
      pos += taken;
      continue;
    }
    // Values above 0xFFFF become a surrogate pair. U+1F600 minus 0x10000 is 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    pos += taken;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  // Writes one code point in 1 to 4 bytes, chosen by its size. The loop below passes at most
  // U+10FFFF.
  auto put = [&out](char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (size_t pos = 0; pos < utf16.size(); ++pos) {
    const char16_t unit = utf16[pos];
    // Only a high surrogate followed by a low one is joined. 0xD83D followed by 0xDE00 gives back
    // U+1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && pos + 1 < utf16.size() && utf16[pos + 1] >= 0xDC00 &&
        utf16[pos + 1] <= 0xDFFF) {
      put(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (utf16[pos + 1] - 0xDC00));
      ++pos;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(unit);
    }
  }
  return out;
}

}  // namespace puny
