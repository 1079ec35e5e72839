// Language packs may come from a server: the loader, the text decoder and the
// line search must survive any bytes. The first byte picks the part:
//   0  the rest is a whole pack image (header and zlib stream);
//   1  the rest is one value for the text decoder;
//   2  the rest is pack text for the line search;
//   3  the rest is pack text, wrapped in a pack with a valid header, body
//      and digest, so the loaded pack is searched and its branding set.
// Whatever a pack said, the branding may never name a path.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/branding.h"
#include "foundation/langpack.h"
#include "fuzz_check.h"

namespace {

const char* const kDefault = "default";

void PutU32(std::string& s, std::size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The body record is the same for every pack: it is compressed and digested
// once, and each pack continues from copies of that state with its text.
class PackWrapper {
 public:
  PackWrapper() : md5_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    std::string body(kLangBodySize, '\0');
    std::memcpy(body.data() + langpack_layout::kFont3Name, "Sans", 4);
    PutU32(body, langpack_layout::kFont3Value, 10);
    if (!md5_ || EVP_DigestInit_ex(md5_.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(md5_.get(), body.data(), body.size()) != 1)
      __builtin_trap();
    if (deflateInit(&zip_, Z_DEFAULT_COMPRESSION) != Z_OK) __builtin_trap();
    // A full flush ends the body on a byte boundary; the copies go on from there.
    bodyStream_ = Deflate(zip_, body, Z_FULL_FLUSH);
  }
  ~PackWrapper() { deflateEnd(&zip_); }

  std::string Wrap(const std::string& text) {
    std::string header(kLangHeaderSize, '\0');
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!md5 || EVP_MD_CTX_copy_ex(md5.get(), md5_.get()) != 1 ||
        EVP_DigestUpdate(md5.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(md5.get(), digest, &digestLength) != 1 || digestLength != 16)
      __builtin_trap();
    std::memcpy(header.data() + langpack_layout::kHeaderMd5, digest, 16);
    PutU32(header, langpack_layout::kHeaderVersion, kLangPackVersion);
    PutU32(header, langpack_layout::kHeaderTextLength, static_cast<uint32_t>(text.size()));

    z_stream copy{};
    if (deflateCopy(&copy, &zip_) != Z_OK) __builtin_trap();
    std::string tail = Deflate(copy, text, Z_FINISH);
    deflateEnd(&copy);
    return header + bodyStream_ + tail;
  }

 private:
  static std::string Deflate(z_stream& z, const std::string& in, int flush) {
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buffer[16384];
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) __builtin_trap();
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return out;
  }

  z_stream zip_{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5_;
  std::string bodyStream_;
};

void Lookups() {
  GetLangText("004", "00000001", kDefault);
  GetLangText("100", "00000001", kDefault);
  GetLangFontName("x");
  GetLangFontSize(0);
  GetLangFont1Name("x");
  GetLangFont2Value(0);
  GetLangPackVersion();
}

// A found value is one line, trimmed at its start, without its comment.
void CheckFound(const std::string& text, const std::string& section, const std::string& id) {
  std::string value;
  if (!FindLangLine(text.data(), text.size(), section, id, value)) return;
  CHECK(value.find('\n') == std::string::npos);
  CHECK(value.find("//") == std::string::npos);
  CHECK(value.size() < text.size());
  CHECK(text.find(section + "-" + id + ":") != std::string::npos);
}

// The section and id of the text's first line, when it has that form.
std::pair<std::string, std::string> FirstKey(const std::string& text) {
  if (text.size() < 13 || text[3] != '-' || text[12] != ':') return {"004", "00000001"};
  return {text.substr(0, 3), text.substr(4, 8)};
}

void CheckLoaded(PackWrapper& wrapper, const std::string& text) {
  const std::string image = wrapper.Wrap(text);
  CHECK(LoadLanguagePackFromBuffer(image.data(), image.size()));
  CHECK(GetLangPackVersion() == kLangPackVersion);
  CHECK(GetLangFontName("x") == "Sans");
  CHECK(GetLangFontSize(0) == 10);
  // A branding line that is missing leaves the built-in name.
  std::string value;
  if (!FindLangLine(text.data(), text.size(), "000", "00000003", value)) CHECK(cAppName() == "VerudiduZiraza");
  // Decoding repairs a prefix of the wrong length once; after that the same
  // value decodes the same every time.
  DecodeLangText("");
  const auto first = FirstKey(text);
  const std::pair<std::string, std::string> keys[] = {
      first, {"004", "00000001"}, {"000", "00000003"}, {"100", "00000001"}};
  for (const auto& [section, id] : keys) {
    bool found = false;
    const std::string got = GetLangTextW(section, id, kDefault, found);
    value.clear();
    const bool inText = FindLangLine(text.data(), text.size(), section, id, value);
    CHECK(found == inText);
    CHECK(got == DecodeLangText(inText ? value : std::string(kDefault)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PackWrapper wrapper;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      LoadLanguagePackFromBuffer(rest.data(), rest.size());
      Lookups();
      break;
    case 1:
      DecodeLangText(rest);
      break;
    case 2: {
      const auto first = FirstKey(rest);
      CheckFound(rest, first.first, first.second);
      CheckFound(rest, "004", "00000001");
      CheckFound(rest, "000", "00000003");
      break;
    }
    default:
      CheckLoaded(wrapper, rest);
      Lookups();
      break;
  }
  for (const std::string& v : {cAppName(), cAppPrefix(), cAppTitle(), sDesktopFilename()})
    CHECK(IsSafeBrandingValue(v));
  FreeLanguagePack();
  ResetBranding();
  return 0;
}
