/*
 * Computes MD5 digests with OpenSSL's EVP interface, in one call for buffers and strings, and by
 * chunked reads for files. MD5Stream holds one EVP context behind a private Context and takes
 * Update calls until a single Final. The Try functions report failure and leave the caller's
 * digest untouched; MD5File falls back to the digest of empty input.
 */
#include "foundation/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TMDDigest MD5Buffer(const void* data, size_t size) {
  TMDDigest digest{};
  // A null pointer with size 0 hashes as empty input, which MD5File relies on.
  static const unsigned char kNothing = 0;
  if (data == nullptr) data = &kNothing;
  unsigned int length = 0;
  EVP_Digest(data, size, digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

TMDDigest MD5String(std::string_view text) { return MD5Buffer(text.data(), text.size()); }

bool TryMD5File(const std::string& path, TMDDigest& digest) {
  // FdCloser closes the descriptor on every return.
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return false;
  return TryMD5Fd(file.fd, digest);
}

bool TryMD5Fd(int fd, TMDDigest& digest) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
  std::vector<unsigned char> buffer(256 * 1024);
  // pread with its own offset reads from the start and never moves the descriptor's file offset; a
  // return of 0 ends the loop at end of file.
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
    if (got < 0) {
      // An interrupted read is retried at the same offset.
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    at += got;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1) return false;
  }
  TMDDigest result{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), result.data(), &length) != 1) return false;
  digest = result;
  return true;
}

struct MD5Stream::Context {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx{EVP_MD_CTX_new()};
};

MD5Stream::MD5Stream() : context_(std::make_unique<Context>()) {
  ok_ = context_->ctx && EVP_DigestInit_ex(context_->ctx.get(), EVP_md5(), nullptr) == 1;
}

MD5Stream::~MD5Stream() = default;

bool MD5Stream::Update(const void* data, size_t size) {
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(context_->ctx.get(), data, size) == 1;
  return ok_;
}

bool MD5Stream::Final(TMDDigest& digest) {
  if (!ok_) return false;
  // Cleared first, so a second Final, or any Update after it, returns false.
  ok_ = false;  // a stream gives one digest
  TMDDigest result{};
  unsigned int length = 0;
  // A length other than 16 bytes counts as failure.
  if (EVP_DigestFinal_ex(context_->ctx.get(), result.data(), &length) != 1 || length != result.size()) return false;
  digest = result;
  return true;
}

TMDDigest MD5File(const std::string& path) {
  TMDDigest digest;
  if (!TryMD5File(path, digest)) digest = MD5Buffer(nullptr, 0);
  return digest;
}

std::string MD5Print(const TMDDigest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Each byte gives its high nibble first: 0x3F becomes "3f".
  for (uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

bool MD5Match(const TMDDigest& a, const TMDDigest& b) { return a == b; }
