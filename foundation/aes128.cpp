/*
 * Wraps OpenSSL's AES-128 in ECB mode for encrypting and decrypting caller buffers, with the key
 * given either as 16 raw bytes or as hex text. Each call builds and frees its own cipher context
 * in RunCipher, so the methods keep no state between calls. Only whole 16-byte blocks are
 * processed, and output bytes past the last whole block are not written. Hex helpers turn bytes
 * into lowercase text and turn text back into a key.
 */
#include "foundation/aes128.h"

#include <openssl/evp.h>

#include <memory>

namespace {

constexpr int32_t kBlockSize = 16;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

bool RunCipher(bool encrypt, const TBTAES128::TKey& key, const uint8_t* input, uint8_t* output, int32_t length) {
  // Under one block, nothing is written and the call still reports success. Length 40 processes 32
  // bytes and leaves the last 8 bytes of output unwritten.
  if (length < kBlockSize) return true;
  const int whole = length - length % kBlockSize;
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // ECB takes no IV, hence the null; the last argument selects encryption or decryption.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    return false;
  }
  // Whole blocks only, so nothing is held back or padded.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), output, &written, input, whole) != 1) return false;
  // With padding off and whole blocks only, a single update writes exactly whole bytes, so no
  // final call is made.
  return written == whole;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

}  // namespace

bool TBTAES128::Encrypt(const TKey& key, const uint8_t* input, uint8_t* output, int32_t length) const {
  return RunCipher(true, key, input, output, length);
}

bool TBTAES128::Decrypt(const TKey& key, const uint8_t* input, uint8_t* output, int32_t length) const {
  return RunCipher(false, key, input, output, length);
}

bool TBTAES128::EncryptHexKey(std::string_view keyText, const uint8_t* input, uint8_t* output,
                              int32_t length) const {
  return RunCipher(true, HexToKey(keyText), input, output, length);
}

bool TBTAES128::DecryptHexKey(std::string_view keyText, const uint8_t* input, uint8_t* output,
                              int32_t length) const {
  return RunCipher(false, HexToKey(keyText), input, output, length);
}

std::string TBTAES128::ByteToHex(uint8_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string{kDigits[value >> 4], kDigits[value & 0x0F]};
}

std::string TBTAES128::BytesToHex(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) out += ByteToHex(data[i]);
  return out;
}

uint8_t TBTAES128::HexToByte(char high, char low) {
  return static_cast<uint8_t>(HexDigit(high) * 16 + HexDigit(low));
}

TBTAES128::TKey TBTAES128::HexToKey(std::string_view keyText) {
  TKey key{};
  for (size_t n = 0; n < key.size(); ++n) {
    // Positions beyond the end of a short key text count as '0', so "ab" gives 0xab followed by
    // fifteen zero bytes. Text past 32 characters is ignored.
    const char high = 2 * n < keyText.size() ? keyText[2 * n] : '0';
    const char low = 2 * n + 1 < keyText.size() ? keyText[2 * n + 1] : '0';
    key[n] = HexToByte(high, low);
  }
  return key;
}
