#pragma once
// MD5 digests of texts, buffers and whole files: the language pack check,
// transfer checksums, the package key and the certificate/key pairing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using TMDDigest = std::array<uint8_t, 16>;

TMDDigest MD5String(std::string_view text);
TMDDigest MD5Buffer(const void* data, size_t size);

// Digest of the whole file; false (digest untouched) when it cannot be
// opened or read, a folder included.
bool TryMD5File(const std::string& path, TMDDigest& digest);
// Digest of the whole open file, read from its start (the file offset is
// left alone); false (digest untouched) when it cannot be read.
bool TryMD5Fd(int fd, TMDDigest& digest);
// Same, but a file that cannot be read gives the digest of empty input.
TMDDigest MD5File(const std::string& path);

// A digest built piece by piece (a file that arrives in chunks).
class MD5Stream {
 public:
  MD5Stream();
  ~MD5Stream();
  MD5Stream(const MD5Stream&) = delete;
  MD5Stream& operator=(const MD5Stream&) = delete;
  // False once any step failed; the digest is then not to be used.
  bool Update(const void* data, size_t size);
  bool Final(TMDDigest& digest);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool ok_ = false;
};

// 32 lower-case hex digits.
std::string MD5Print(const TMDDigest& digest);
bool MD5Match(const TMDDigest& a, const TMDDigest& b);
