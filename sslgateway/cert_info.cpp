/*
 * Reads a PEM certificate, and optionally its private key, into a CertInfo through the OpenSSL
 * binding, and converts certificate dates for the window. GetCertInfoFromText loads the library.
 * ReadDetails then builds a throw-away server context under kCertSecurityLevel, installs the
 * certificate, checks the key against it, and reads validity, serial, locality and common name. It
 * returns 1, or a negative code naming the step that failed. With a key file the locality must
 * also equal the pairing code: the key file's MD5 in hex, scrambled with the 16-row table from
 * setup and upper-cased.
 */
#include "sslgateway/cert_info.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <set>
#include <vector>

#include "foundation/logfile.h"
#include "foundation/md5.h"
#include "foundation/settings.h"
#include "foundation/utils.h"
#include "platform/text.h"
#include "sslgateway/openssl_binding.h"

namespace {

std::atomic<bool> g_sslGetCertificateBug{false};

constexpr const char* kNaturalOrder = "0123456789abcdef";

// Any usable list: the context only serves to read the certificate.
constexpr const char* kCertReadCipherList = "DEFAULT";

// Never asks anybody: an encrypted key is tried with the empty password.
int NoPasswordPrompt(char* buf, int size, int, void*) {
  // Returning 0 as the length makes the library use an empty password, so an encrypted key fails
  // to decrypt instead of prompting.
  if (size > 0) buf[0] = '\0';
  return 0;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Only a non-empty all-digit view is converted, so "1a" or "" yields fallback; callers pass at
// most four digits, which keeps stoi in range.
int Number(std::string_view text, int fallback) { return AllDigits(text) ? std::stoi(std::string(text)) : fallback; }

std::string Two(int value) {
  std::string s = std::to_string(value);
  return s.size() < 2 ? "0" + s : s;
}

// "YYYY-MM-DD hh:mm:ss"
std::string DisplayText(const CertDate& d) {
  // Years below 1000 are padded to four digits, so 999 gives "0999".
  std::string year = std::to_string(d.Year);
  while (year.size() < 4) year = "0" + year;
  return year + "-" + Two(d.Month) + "-" + Two(d.Day) + " " + Two(d.Hour) + ":" + Two(d.Minute) + ":" +
         Two(d.Second);
}

struct Resources {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  // The SSL is freed before its context, and the error queue is emptied last so a failed read
  // leaves nothing for the next caller to take as its own.
  ~Resources() {
    if (ssl) ossl::SSL_free(ssl);
    if (ctx) ossl::SSL_CTX_free(ctx);
    if (cert) ossl::X509_free(cert);
    if (key) ossl::EVP_PKEY_free(key);
    ossl::ERR_clear_error();
  }
};

X509* ReadCertificate(std::string_view text) {
  if (text.size() > kMaxCertFileSize) return nullptr;
  BIO* bio = ossl::BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return nullptr;
  X509* cert = ossl::PEM_read_bio_X509(bio, nullptr, NoPasswordPrompt, nullptr);
  ossl::BIO_free(bio);
  return cert;
}

EVP_PKEY* ReadPrivateKey(const std::string& bytes) {
  BIO* bio = ossl::BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (!bio) return nullptr;
  static char empty[] = "";
  EVP_PKEY* key = ossl::PEM_read_bio_PrivateKey(bio, nullptr, NoPasswordPrompt, empty);
  ossl::BIO_free(bio);
  return key;
}

// One validity time: codes base-0 (missing), base-1 (empty), base-2 (long).
int ReadTime(const ASN1_TIME* time, int missing, std::string& text, CertDate& date) {
  // With missing = -33, no time gives -33, an empty one -34 and one over 15 characters -35; 0
  // means text and date were filled.
  if (!time) return missing;
  const int length = ossl::ASN1_STRING_length(time);
  if (length <= 0) return missing - 1;
  if (length > 15) return missing - 2;
  const std::string raw(reinterpret_cast<const char*>(ossl::ASN1_STRING_get0_data(time)),
                        static_cast<std::size_t>(length));
  // The library reads both forms, two-digit years (up to 2049) and
  // four-digit ones (from 2050), with their real century.
  struct tm tm {};
  if (ossl::ASN1_TIME_to_tm(time, &tm) == 1) {
    date.Year = static_cast<uint16_t>(tm.tm_year + 1900);
    date.Month = static_cast<uint16_t>(tm.tm_mon + 1);
    date.Day = static_cast<uint16_t>(tm.tm_mday);
    date.Hour = static_cast<uint16_t>(tm.tm_hour);
    date.Minute = static_cast<uint16_t>(tm.tm_min);
    date.Second = static_cast<uint16_t>(tm.tm_sec);
    date.MilliSecond = 0;
    text = DisplayText(date);
  } else {
    // When the library cannot convert the time, the date keeps its defaults and the text shows the
    // raw characters.
    DefaultCertDate(date);
    text = raw;
  }
  return 0;
}

std::string TextByNid(X509_NAME* name, int nid, int& length) {
  char buffer[256];
  std::memset(buffer, 0, sizeof buffer);
  // The buffer is zeroed and strnlen stops at 255, so the text stays bounded even without a
  // terminator; length <= 0 means the field is absent.
  length = ossl::X509_NAME_get_text_by_NID(name, nid, buffer, sizeof buffer);
  if (length <= 0) return "";
  return std::string(buffer, strnlen(buffer, sizeof buffer - 1));
}

// Why the context refused a certificate that parsed: the library's security
// level (a key too small, a weak digest).
std::string RefusalReason(X509* cert) {
  // Peeks without removing, and the queue was cleared just before SSL_CTX_use_certificate, so the
  // first error belongs to that call.
  const unsigned long code = ossl::ERR_peek_error();
  const int reason = ERR_GET_REASON(code);
  // For a key size refusal the certificate's public key bits are reported, such as "key too small:
  // 1024 bits"; 0 stands for a certificate without a readable key.
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && (reason == SSL_R_EE_KEY_TOO_SMALL || reason == SSL_R_CA_KEY_TOO_SMALL)) {
    EVP_PKEY* key = ossl::X509_get0_pubkey(cert);
    return "key too small: " + std::to_string(key ? ossl::EVP_PKEY_get_bits(key) : 0) + " bits";
  }
  const char* text = code ? ossl::ERR_reason_error_string(code) : nullptr;
  return text ? text : "refused by the TLS library";
}

void LogInfo(TLogFile* log, const std::string& text) {
  if (log) log->Info(text);
}

int ReadDetails(TLogFile* Log, const std::string& KeyFile, std::string_view CertText, CertInfo& Info) {
  // Every output is reset first so a failed call never leaves values of an earlier certificate.
  Info.ValidFromText.clear();
  Info.ValidUntilText.clear();
  Info.Locality.clear();
  Info.SerialHex.clear();
  Info.CommonName.clear();
  Info.Refusal.clear();
  DefaultCertDate(Info.ValidFrom);
  DefaultCertDate(Info.ValidUntil);

  Resources r;
  ossl::ERR_clear_error();
  r.ctx = ossl::SSL_CTX_new(ossl::SSLv23_server_method());
  if (!r.ctx) return -4;
  ossl::SSL_CTX_set_security_level(r.ctx, kCertSecurityLevel);
  if (ossl::SSL_CTX_set_cipher_list(r.ctx, kCertReadCipherList) != 1) return -5;
  r.cert = ReadCertificate(CertText);
  if (!r.cert) return -6;
  ossl::ERR_clear_error();
  // The context takes its own reference to the certificate, so Resources can still free r.cert.
  if (ossl::SSL_CTX_use_certificate(r.ctx, r.cert) != 1) {
    Info.Refusal = RefusalReason(r.cert);
    return -13;
  }
  ossl::SSL_CTX_set_default_passwd_cb(r.ctx, NoPasswordPrompt);
  static char empty[] = "";
  ossl::SSL_CTX_set_default_passwd_cb_userdata(r.ctx, empty);

  // The key is read from its bytes, the same bytes the pairing code is made
  // of; it is not handed to the context, whose own check would refuse a
  // foreign key before the key check below could tell so.
  std::string keyBytes;
  if (!KeyFile.empty()) {
    // A key file that is unreadable, larger than kMaxCertFileSize, or not a PEM private key gives
    // -7 in each case.
    if (!ReadFileText(KeyFile, keyBytes, kMaxCertFileSize)) return -7;
    r.key = ReadPrivateKey(keyBytes);
    if (!r.key) return -7;
  }
  r.ssl = ossl::SSL_new(r.ctx);
  if (!r.ssl) return -8;

  // OpenSSL 3 has no builds whose SSL_get_certificate crashes: a fault
  // counter left by an earlier run does not stop the reading.
  X509* cert = ossl::SSL_get_certificate(r.ssl);
  // This certificate is borrowed from the SSL object and is not freed here.
  if (!cert) return -9;
  if (!KeyFile.empty()) {
    if (!r.key) return -10;
    EVP_PKEY* publicKey = ossl::X509_get_pubkey(cert);
    if (publicKey) {
      ossl::EVP_PKEY_copy_parameters(r.key, publicKey);
      ossl::EVP_PKEY_free(publicKey);
    }
    if (ossl::X509_check_private_key(cert, r.key) != 1) return -11;
  }

  X509_NAME* subject = ossl::X509_get_subject_name(cert);
  if (!subject) return -12;

  if (const int code = ReadTime(ossl::X509_get0_notBefore(cert), -33, Info.ValidFromText, Info.ValidFrom))
    return code;
  LogInfo(Log, "Valid from:  " + Info.ValidFromText);
  if (const int code = ReadTime(ossl::X509_get0_notAfter(cert), -43, Info.ValidUntilText, Info.ValidUntil))
    return code;
  LogInfo(Log, "Valid until: " + Info.ValidUntilText);

  const ASN1_INTEGER* serial = ossl::X509_get_serialNumber(cert);
  // Serials of 1 to 100 bytes are accepted, and each byte adds the characters ByteToHex makes for
  // it.
  if (!serial) return -50;
  const int serialLength = ossl::ASN1_STRING_length(serial);
  if (serialLength <= 0) return -51;
  if (serialLength > 100) return -52;
  const unsigned char* serialBytes = ossl::ASN1_STRING_get0_data(serial);
  for (int i = 0; i < serialLength; ++i) Info.SerialHex += ByteToHex(serialBytes[i]);
  LogInfo(Log, "Serial 2: " + Info.SerialHex);

  int length = 0;
  // Upper-cased because it is compared with the upper-cased pairing code below.
  Info.Locality = platform::UpperAscii(TextByNid(subject, NID_localityName, length));
  if (length <= 0) return -22;

  if (!KeyFile.empty()) {
    ScrambleTable table;
    std::string reason;
    // Without a valid scramble table the pairing cannot be checked, and the certificate gets the
    // same -23 as a mismatch, with the reason logged as a warning.
    if (!CurrentScrambleTable(table, reason)) {
      if (Log) Log->Warning("Cannot check the pairing of certificate and key: " + reason);
      return -23;
    }
    if (platform::UpperAscii(PairingCode(keyBytes, table)) != Info.Locality) return -23;
  }
  LogInfo(Log, "Serial 1: " + Info.Locality +
                   (KeyFile.empty() ? " (cert not checked against key)" : " (cert matches key)"));

  Info.CommonName = TextByNid(subject, NID_commonName, length);
  if (length <= 0) return -20;
  LogInfo(Log, Info.CommonName);
  return 1;
}

}  // namespace

void DefaultCertDate(CertDate& date) { date = CertDate{}; }

void AsnTimeToCertDate(const std::string& text, CertDate& date) {
  DefaultCertDate(date);
  std::string_view digits(text);
  if (!digits.empty() && (digits.back() == 'Z' || digits.back() == 'z')) digits.remove_suffix(1);
  // After one trailing Z is dropped, only 12 (YYMMDDhhmmss) or 14 (YYYYMMDDhhmmss) digits are
  // read; any other length keeps the defaults set above.
  if (digits.size() != 12 && digits.size() != 14) return;
  try {
    std::size_t at = 0;
    if (digits.size() == 12) {
      const int yy = Number(digits.substr(0, 2), -30);
      // Two-digit years 50 to 99 fall in the 1900s and 00 to 49 in the 2000s: "491231235959Z"
      // gives 2049-12-31 23:59:59 and "500101000000Z" gives 1950, while a non-numeric year's
      // fallback -30 lands on 1970.
      date.Year = static_cast<uint16_t>(yy >= 50 ? 1900 + yy : 2000 + yy);
      at = 2;
    } else {
      date.Year = static_cast<uint16_t>(Number(digits.substr(0, 4), 1970));
      at = 4;
    }
    date.Month = static_cast<uint16_t>(Number(digits.substr(at, 2), 1));
    date.Day = static_cast<uint16_t>(Number(digits.substr(at + 2, 2), 1));
    date.Hour = static_cast<uint16_t>(Number(digits.substr(at + 4, 2), 0));
    date.Minute = static_cast<uint16_t>(Number(digits.substr(at + 6, 2), 0));
    date.Second = static_cast<uint16_t>(Number(digits.substr(at + 8, 2), 0));
  } catch (...) {
    DefaultCertDate(date);
  }
}

TDateTime CertDateToDateTime(const CertDate& d) {
  TDateTime day = 0;
  // An invalid date gives day 0; the time fraction is added only when every part is in range, so
  // 12:00:00.000 gives 43200000 / 86400000 = 0.5.
  if (!TryEncodeDateTime(d.Year, d.Month, d.Day, 0, 0, 0, 0, day)) day = 0;
  double time = 0;
  if (d.Hour < 24 && d.Minute < 60 && d.Second < 60 && d.MilliSecond < 1000)
    time = (d.Hour * 3600000.0 + d.Minute * 60000.0 + d.Second * 1000.0 + d.MilliSecond) / 86400000.0;
  // Before 1899-12-30 the fraction counts forward from the start of the day.
  return day + time;
}

int GetCertInfo(TLogFile* Log, const std::string& KeyFile, const std::string& CertFile, CertInfo& Info) {
  std::string text;
  // An unreadable or oversized file leaves the text empty, which fails the certificate read with
  // -6 once the library is loaded.
  if (!ReadFileText(CertFile, text, kMaxCertFileSize)) text.clear();
  return GetCertInfoFromText(Log, KeyFile, text, Info);
}

int GetCertInfoFromText(TLogFile* Log, const std::string& KeyFile, std::string_view CertText, CertInfo& Info) {
  int result = 0;
  try {
    LogInfo(Log, "Begin get Cert info");
    const bool loaded = EnsureSslLoaded();
    LogInfo(Log, SslLoadStatus());
    // Without the library the result stays 0 and Info is untouched; a throw gives 21, so only 1
    // means success.
    if (loaded) result = ReadDetails(Log, KeyFile, CertText, Info);
  } catch (...) {
    result = 21;
  }
  try {
    LogInfo(Log, "End get Cert info");
  } catch (...) {
  }
  return result;
}

bool SslGetCertificateBug() { return g_sslGetCertificateBug.load(); }
void SetSslGetCertificateBug(bool value) { g_sslGetCertificateBug = value; }

bool ParseScrambleTable(const std::string& text, ScrambleTable& table, std::string& reason) {
  std::vector<std::string> rows;
  std::size_t at = 0;
  // Splitting on every comma yields one row more than there are commas, each trimmed of spaces and
  // tabs, so "a, b" gives "a" and "b"; an empty text yields one empty row, which the blank test
  // below catches.
  while (true) {
    const std::size_t comma = text.find(',', at);
    std::string row = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const auto first = row.find_first_not_of(" \t");
    const auto last = row.find_last_not_of(" \t");
    row = first == std::string::npos ? std::string() : row.substr(first, last - first + 1);
    rows.push_back(row);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (text.find_first_not_of(" \t") == std::string::npos) {
    reason = "no scramble table is set";
    return false;
  }
  if (rows.size() != 16) {
    reason = "the scramble table has " + std::to_string(rows.size()) + " rows, not 16";
    return false;
  }
  std::set<std::string> seen;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string sorted = rows[r];
    std::sort(sorted.begin(), sorted.end());
    // Sorting a row and comparing it with kNaturalOrder proves it holds each of the 16 lower-case
    // hex digits exactly once, so upper-case rows fail here.
    if (sorted != kNaturalOrder) {
      reason = "row " + std::to_string(r) + " of the scramble table is no permutation of the 16 lower-case hex digits";
      return false;
    }
    if (rows[r] == kNaturalOrder) {
      reason = "row " + std::to_string(r) + " of the scramble table is in natural order";
      return false;
    }
    if (!seen.insert(rows[r]).second) {
      reason = "row " + std::to_string(r) + " of the scramble table repeats an earlier row";
      return false;
    }
  }
  // The table is filled only after every row has passed, so a refused text leaves the caller's
  // table as it was.
  for (std::size_t r = 0; r < rows.size(); ++r) table[r] = rows[r];
  reason.clear();
  return true;
}

bool CurrentScrambleTable(ScrambleTable& table, std::string& reason) {
  if (!ParseScrambleTable(SetupScrambleTable(), table, reason)) {
    reason += " (clientsetup.ini, [certificates] \"Scramble table\")";
    return false;
  }
  return true;
}

std::string ScrambleHexText(const std::string& text, const ScrambleTable& table) {
  std::string s = platform::LowerAscii(text);
  // Position i counts from 1 and row r = i mod 16 maps a character into row 15 - r: the first
  // character goes from row 1 to row 14, the sixteenth from row 0 to row 15, the seventeenth from
  // row 1 again; characters not in the row stay as they are.
  for (std::size_t i = 1; i <= s.size(); ++i) {
    const std::size_t r = i % 16;
    const std::size_t k = table[r].find(s[i - 1]);
    if (k != std::string::npos && k < table[15 - r].size()) s[i - 1] = table[15 - r][k];
  }
  return s;
}

std::string PairingCode(std::string_view keyFileBytes, const ScrambleTable& table) {
  // The digest's hex print is lower-cased and scrambled, then upper-cased for comparison with the
  // locality.
  return platform::UpperAscii(ScrambleHexText(MD5Print(MD5Buffer(keyFileBytes.data(), keyFileBytes.size())), table));
}
