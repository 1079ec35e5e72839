#pragma once
// Details of one PEM certificate, and the proof that a private key belongs to
// it: the library's own key check, and the pairing code that a client
// certificate carries in its locality (the MD5 digest of the key file,
// scrambled with a table shared with whoever issues the certificates).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/timestamps.h"

class TLogFile;

// A validity date as seven 16-bit fields.
struct CertDate {
  uint16_t Year = 1970;
  uint16_t Month = 1;
  uint16_t Day = 1;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint16_t MilliSecond = 0;
  bool operator==(const CertDate&) const = default;
};

// 1970-01-01 00:00:00.000.
void DefaultCertDate(CertDate& date);
// A time text of a certificate: 12 digits YYMMDDhhmmss (a year below 50 is
// 20YY, from 50 on 19YY) or 14 digits YYYYMMDDhhmmss, each optionally followed
// by "Z". A two-digit year that is no number gives 1970; any other part that
// is no number keeps its default. Other lengths give the default date.
void AsnTimeToCertDate(const std::string& text, CertDate& date);
// As a date-time value; an invalid date part or time part counts as 0.
TDateTime CertDateToDateTime(const CertDate& date);

// What GetCertInfo reads.
struct CertInfo {
  std::string ValidFromText;   // "YYYY-MM-DD hh:mm:ss"
  std::string ValidUntilText;
  CertDate ValidFrom;
  CertDate ValidUntil;
  std::string Locality;        // upper case
  std::string SerialHex;       // upper-case hex, two digits a byte
  std::string CommonName;
  // Why the library refused the certificate (code -13), e.g. "key too
  // small: 1024 bits".
  std::string Refusal;
};

// Result codes of GetCertInfo.
//   1 read (with a key file: the key belongs to the certificate)
//   0 the TLS library cannot be loaded (the outputs are untouched)
//  -4 no context, -5 cipher list refused, -6 the certificate does not load
//  -7 the key does not load, -8 no SSL object, -9 no certificate,
//  -10 no private key, -11 key and certificate do not belong together,
//  -12 no subject, -20 no common name, -22 no locality,
//  -23 the locality is not the key's pairing code (or no valid scramble table),
//  -33/-34/-35 notBefore missing / empty / longer than 15 characters,
//  -43/-44/-45 the same for notAfter,
//  -13 the library refuses the certificate (a key too small, a digest too
//      weak for its security level): CertInfo::Refusal says why,
//  -50/-51/-52 no serial / serial of 0 bytes / of more than 100 bytes,
//  21 an exception. (-60, the fault of SSL_get_certificate, does not occur:
//  this library has no such fault, whatever the fault counter says.)
//
// The certificate is read from certFile (at most 1 MiB); a key file, when
// given, is read whole and must be a PEM private key. An encrypted key is
// tried with the empty password; nothing ever prompts. Log may be null.
int GetCertInfo(TLogFile* Log, const std::string& KeyFile, const std::string& CertFile, CertInfo& Info);
// The same for a certificate held in memory (PEM text).
int GetCertInfoFromText(TLogFile* Log, const std::string& KeyFile, std::string_view CertText, CertInfo& Info);

// The library's security level of every context that reads or uses a
// certificate: keys of RSA and DH at least 2048 bits, whatever the system's
// configuration says.
inline constexpr int kCertSecurityLevel = 2;

// Most bytes of a certificate or key file that are read.
inline constexpr std::size_t kMaxCertFileSize = 1048576;

// The main window's fault counter of SSL_get_certificate is set (a crash or
// kill during an earlier listing). Only reported: it changes no check.
bool SslGetCertificateBug();
void SetSslGetCertificateBug(bool value);

// ---- pairing code ---------------------------------------------------------------------

// 16 rows, each a permutation of "0123456789abcdef", all different, none in
// natural order.
using ScrambleTable = std::array<std::string, 16>;

// Parses "row0,row1,...,row15" (blanks around a row ignored). False with the
// reason when the text is no such table.
bool ParseScrambleTable(const std::string& text, ScrambleTable& table, std::string& reason);
// The table of "clientsetup.ini" ([certificates] "Scramble table"); false
// with the reason when it is missing or invalid. There is no built-in table.
bool CurrentScrambleTable(ScrambleTable& table, std::string& reason);

// Position i (from 1) of the lower-cased text is looked up in row i mod 16
// and replaced by the character at the same place of row 15 - (i mod 16);
// characters that are no lower-case hex digit stay.
std::string ScrambleHexText(const std::string& text, const ScrambleTable& table);
// The locality a client certificate carries for a key file of these bytes:
// the MD5 digest in lower-case hex, scrambled, upper-cased.
std::string PairingCode(std::string_view keyFileBytes, const ScrambleTable& table);
