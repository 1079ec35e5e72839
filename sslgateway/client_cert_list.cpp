/*
 * Lists the client certificates of a folder that can be offered for choice. Each file named with
 * the client stem, a name part holding an underscore and ".crt" is read with GetCertInfo together
 * with the ".key" file beside it. Only a certificate whose key belongs to it and whose validity
 * covers the current UTC time becomes a choice; every other one is logged as a warning. Captions
 * shared by several choices get the file name appended, and the library file names are logged when
 * at least one candidate file was seen.
 */
#include "sslgateway/client_cert_list.h"

#include <algorithm>

#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "foundation/timestamps.h"
#include "foundation/utils.h"
#include "platform/text.h"
#include "sslgateway/cert_info.h"
#include "sslgateway/gateway_log.h"
#include "sslgateway/openssl_binding.h"

namespace {


// "<prefix>Client_" + something with an underscore + ".crt"; the name part
// between, or empty when the name does not match.
std::string NamePart(const std::string& fileName, const std::string& stem) {
  // With a stem of "pClient_", "pClient_ab_cd.crt" gives "ab_cd", while "pClient_ab.crt" gives
  // empty because its part lacks an underscore; the comparison is case-sensitive.
  constexpr std::string_view kExt = ".crt";
  if (fileName.size() < stem.size() + kExt.size() || fileName.compare(0, stem.size(), stem) != 0 ||
      fileName.compare(fileName.size() - kExt.size(), kExt.size(), kExt) != 0)
    return "";
  const std::string part = fileName.substr(stem.size(), fileName.size() - stem.size() - kExt.size());
  return part.find('_') == std::string::npos ? "" : part;
}

}  // namespace

std::vector<ClientCertChoice> ListClientCertificates(const std::string& certsFolder) {
  std::vector<ClientCertChoice> choices;
  TDateTime now = NowUtc();
  const std::string stem = GetAppPrefix() + "Client_";
  LogInfo("Look for certs in: " + certsFolder + " [" + GetAppPrefix() + "]");

  if (SslGetCertificateBug()) LogWarning(kSslGetCertificateCounterText);
  bool seen = false;
  bool tableProblemTold = false;
  TSearchRec rec;
  for (int32_t rc = DirFindFirst(certsFolder, faAnyFile, rec); rc == 0; rc = DirFindNext(rec)) {
    const std::string name = rec.Name;
    // Folders and the file of all client certificates are skipped even when their names would
    // match.
    if ((rec.Attr & faDirectory) != 0 || platform::SameTextAscii(name, GetAllClientCertsFileName())) continue;
    const std::string certName = NamePart(name, stem);
    if (certName.empty()) continue;
    seen = true;
    const std::string certFile = AddPathDelimiter(certsFolder) + name;
    // The key file is the certificate name with ".crt" replaced by ".key"; with a key file given,
    // code 1 also means key and certificate belong together.
    const std::string keyFile = AddPathDelimiter(certsFolder) + name.substr(0, name.size() - 4) + ".key";
    CertInfo info;
    const int code = GetCertInfo(nullptr, keyFile, certFile, info);
    if (code == 1) {
      const TDateTime from = CertDateToDateTime(info.ValidFrom);
      const TDateTime until = CertDateToDateTime(info.ValidUntil);
      // The clock is read again only when the certificate seems not yet valid, so one that became
      // valid after the listing began is still accepted.
      if (now < from) now = NowUtc();
      // Valid from its start, inclusive, to its end, exclusive.
      if (from <= now && now < until) {
        LogInfo("Certificate: " + PunyDisplayName(info.CommonName));
        choices.push_back({PunyDecodeUtf8(info.CommonName), certName, name});
      } else {
        LogWarning("Certificate: " +
                   platform::LowerAscii("/L=" + info.Locality + "/CN=" + info.CommonName) +
                   " has an invalid date: " + info.ValidFromText + " -- " + info.ValidUntilText +
                   " now (UTC): " + DateTimeToDigits12(now));
      }
    } else {
      LogWarning("Cannot get details from certificate: " + certFile + " [" + std::to_string(code) + "]" +
                 (info.Refusal.empty() ? "" : " " + info.Refusal));
      ScrambleTable table;
      std::string reason;
      // A missing or invalid scramble table is reported once per listing; until then each -23
      // reads the table again.
      if (code == -23 && !tableProblemTold && !CurrentScrambleTable(table, reason)) {
        LogWarning("Client certificates cannot be checked against their keys: " + reason);
        tableProblemTold = true;
      }
    }
  }
  DirFindClose(rec);
  // Certificates of the same common name are told apart by their files.
  std::vector<std::string> captions;
  for (const ClientCertChoice& choice : choices) captions.push_back(choice.Caption);
  // Counts come from the unchanged captions, so every member of a duplicate group gets its file
  // name, not only the later ones.
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (std::count(captions.begin(), captions.end(), captions[i]) > 1)
      choices[i].Caption += " (" + choices[i].FileName + ")";

  // Logged only when a candidate file was found, whether or not it became a choice.
  if (seen) {
    LogInfo("lib crypto             : " + CryptoLibFileName());
    LogInfo("lib ssl                : " + SslLibFileName());
    LogInfo(std::string("SSL_get_certificate bug: ") + (SslGetCertificateBug() ? "true" : "false"));
  }
  return choices;
}
