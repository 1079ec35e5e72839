/*
 * Implements the password scrambling the header describes. The login name becomes an alphabet of
 * distinct bytes, pairs of its bytes form a 100-entry code table, and each decimal digit pair of
 * the plain text is replaced by its table entry. Unscrambling builds the same table from the same
 * login and looks the entries up in reverse. The nibble functions then map the bytes to printable
 * characters and back.
 */
#include "foundation/scrambler.h"

#include <array>
#include <cstdint>

namespace {

constexpr size_t kMaxKeyLength = 255;
constexpr size_t kMinAlphabet = 10;
constexpr size_t kMaxAlphabet = 100;
constexpr size_t kTableSize = 100;

using CodeTable = std::array<std::string, kTableSize>;

// Shifts the key by its own length before repeats are removed. "ab" becomes "cd" (0x63, 0x64) and
// is then extended with 0x67, 0x69 and so on up to 0x75, giving ten bytes.
std::string PrepareAlphabet(std::string_view login) {
  std::string key(login.substr(0, kMaxKeyLength));
  if (key.empty()) key.assign(1, '\0');
  key = ShiftKeyChars(key, static_cast<int>(key.size()));
  key = RemoveRepeatedChars(key);
  key = ExtendKeyAlphabet(key);
  if (key.size() > kMaxAlphabet) key.resize(kMaxAlphabet);
  return key;
}

// Fills entries row by row from pairs of alphabet bytes until 100 are made. With ten bytes, every
// pair is used exactly once. The alphabet bytes are distinct, so all entries differ, which the
// reverse lookup depends on.
CodeTable MakeCodeTable(std::string_view login) {
  const std::string alphabet = PrepareAlphabet(login);
  CodeTable table;
  size_t entry = 0;
  for (size_t i = 0; i < alphabet.size() && entry < kTableSize; ++i) {
    for (size_t j = 0; j < alphabet.size() && entry < kTableSize; ++j) {
      table[entry++] = std::string{alphabet[i], alphabet[j]};
    }
  }
  return table;
}

}  // namespace

std::string ShiftKeyChars(std::string_view key, int amount) {
  std::string out(key);
  for (char& c : out) {
    c = static_cast<char>((static_cast<unsigned>(static_cast<unsigned char>(c)) + static_cast<unsigned>(amount)) & 0xFF);
  }
  return out;
}

std::string RemoveRepeatedChars(std::string_view key) {
  std::array<bool, 256> seen{};
  std::string out;
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (!seen[b]) {
      seen[b] = true;
      out.push_back(c);
    }
  }
  return out;
}

std::string ExtendKeyAlphabet(std::string_view key) {
  std::string out(key);
  const size_t m = out.size();
  if (m == 0 || m >= kMinAlphabet) return out;
  std::array<bool, 256> present{};
  for (char c : out) present[static_cast<unsigned char>(c)] = true;
  const unsigned first = static_cast<unsigned char>(out[0]);
  // The candidates repeat after at most 256 steps; ten are reached long
  // before for every M of 1..9, the bound only guards the loop.
  for (unsigned k = 2; out.size() < kMinAlphabet && k < 2 + 256; ++k) {
    const unsigned candidate = (first + k * static_cast<unsigned>(m)) & 0xFF;
    if (!present[candidate]) {
      present[candidate] = true;
      out.push_back(static_cast<char>(candidate));
    }
  }
  return out;
}

// Byte 200 gives "0200". The leading 0 keeps every code four digits long, so each first digit pair
// is 00, 01 or 02.
std::string ToDecimalCodes(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 4);
  for (char c : text) {
    const unsigned b = static_cast<unsigned char>(c);
    out.push_back('0');
    out.push_back(static_cast<char>('0' + b / 100));
    out.push_back(static_cast<char>('0' + b / 10 % 10));
    out.push_back(static_cast<char>('0' + b % 10));
  }
  return out;
}

std::string ScramblePassword(std::string_view plain, std::string_view key) {
  const CodeTable table = MakeCodeTable(key);
  const std::string digits = ToDecimalCodes(plain);
  std::string out;
  out.reserve(digits.size());
  // Digit pairs "00".."99" index the table directly. Four digits per byte give two entries, so
  // four output bytes.
  for (size_t pos = 0; pos + 1 < digits.size(); pos += 2) {
    out += table[(digits[pos] - '0') * 10 + (digits[pos + 1] - '0')];
  }
  return out;
}

std::string UnscramblePassword(std::string_view scrambled, std::string_view key) {
  const CodeTable table = MakeCodeTable(key);
  std::string digits;
  for (size_t pos = 0; pos < scrambled.size(); pos += 2) {
    const std::string_view group = scrambled.substr(pos, 2);
    // A group that matches no entry, an odd last byte included, adds no digits.
    for (size_t entry = 0; entry < kTableSize; ++entry) {
      if (table[entry] == group) {
        digits.push_back(static_cast<char>('0' + entry / 10));
        digits.push_back(static_cast<char>('0' + entry % 10));
        break;
      }
    }
  }
  std::string out;
  out.reserve(digits.size() / 4 + 1);
  // Every four digits form one byte. A value above 255 comes out as a space (32).
  for (size_t pos = 0; pos < digits.size(); pos += 4) {
    unsigned value = 0;
    for (char d : std::string_view(digits).substr(pos, 4)) value = value * 10 + static_cast<unsigned>(d - '0');
    out.push_back(static_cast<char>(value > 255 ? 32 : value));
  }
  return out;
}

// Byte 0x41 gives '!' (low nibble 1), then '$' (high nibble 4).
std::string NibbleEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const unsigned b = static_cast<unsigned char>(c);
    out.push_back(static_cast<char>((b & 0x0F) | 0x20));
    out.push_back(static_cast<char>((b >> 4) | 0x20));
  }
  return out;
}

std::string NibbleDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t pos = 0; pos + 1 < text.size(); pos += 2) {
    const int c0 = static_cast<unsigned char>(text[pos]);
    const int c1 = static_cast<unsigned char>(text[pos + 1]);
    // '!' and '$' give (0x21 - 32) + 16 * (0x24 - 32) = 65.
    out.push_back(static_cast<char>(static_cast<unsigned>((c0 - 32) + 16 * (c1 - 32)) & 0xFF));
  }
  return out;
}
