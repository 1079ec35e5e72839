#pragma once
// AES-128 in ECB mode over whole 16-byte blocks, in place allowed. Packages
// that a server pushes through a tunnel arrive enciphered this way. Bytes
// after the last whole block are left as they are; blocks are not chained.
//
// An instance keeps nothing between calls: every call works on state of its
// own, so the connection threads of a tunnel share one instance freely.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TBTAES128 {
 public:
  using TKey = std::array<uint8_t, 16>;

  // input and output may be the same array, or arrays that do not overlap.
  // False only when the cipher library fails; the output may then hold a
  // part of the result. A length below 16 does nothing and answers true.
  bool Encrypt(const TKey& key, const uint8_t* input, uint8_t* output, int32_t length) const;
  bool Decrypt(const TKey& key, const uint8_t* input, uint8_t* output, int32_t length) const;

  // The key as 32 lower-case hex digits, most significant digit of each byte
  // first. Any other character counts as the digit 0, missing digits too.
  bool EncryptHexKey(std::string_view keyText, const uint8_t* input, uint8_t* output, int32_t length) const;
  bool DecryptHexKey(std::string_view keyText, const uint8_t* input, uint8_t* output, int32_t length) const;

  // Two lower-case hex digits.
  static std::string ByteToHex(uint8_t value);
  // Lower-case hex of size bytes.
  static std::string BytesToHex(const uint8_t* data, size_t size);
  // Two lower-case hex digits to a byte; upper-case letters are no digits.
  static uint8_t HexToByte(char high, char low);
  static TKey HexToKey(std::string_view keyText);
};
