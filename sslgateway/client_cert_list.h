#pragma once
// The client certificates usable now, for the certificate combo of the main
// window: every "<prefix>Client_<a>_<b>.crt" of the user's "certs" folder
// (not the "Client_ALL" bundle) whose details read, whose key file
// ("... .key") belongs to it and carries its pairing code, and whose validity
// includes the current UTC time. Each listing step is logged with the log
// front end (GUI thread); a certificate not offered is logged with the
// reason.
#include <string>
#include <vector>

struct ClientCertChoice {
  // What the combo shows: the common name, punycode-decoded (UTF-8).
  std::string Caption;
  // The name part of the file name, which alone names the files the gateway
  // opens ("<prefix>Client_" + CertName + ".crt" / ".key").
  std::string CertName;
  // The certificate's file name; shown beside the common name when another
  // certificate has the same one.
  std::string FileName;
};

std::vector<ClientCertChoice> ListClientCertificates(const std::string& certsFolder);
