#pragma once
// Installation of certificates at start-up: from the "certs" folder of the
// program folder (path1) into the "certs" folder of the user's application
// data folder (path2). Merge unites the two bundles of allowed server
// certificates and copies every client certificate and key; replace removes
// the client's own certificate and key files from the target and copies the
// bundle and the files of one named certificate.
//
// Every file is written under a temporary name and renamed into place, so a
// failure never leaves a half file; key files are readable by the user only
// (0600) and the target folder is the user's alone (0700).
//
// Result: 1 without failure, else the code of the last failing step (the
// operation goes on after most failures):
//   -1/-2 source/target folder missing; -3 the source bundle holds only blanks;
//   -4/-6 source/target bundle missing; -5/-9 empty or over 1048576 bytes;
//   -7/-8 cannot be opened; -11/-10 not read in full;
//   -12 neither bundle holds a certificate (merge; nothing written or copied);
//   -13 the target bundle cannot be created; -16/-15/-14 short write of a
//   begin, body or end line; -17 a client file failed to copy (replace: any
//   copied file, a target file failed to delete, or a refused name);
//   -18 merge: a key file failed to copy; replace: the bundle failed to copy.
#include <string>
#include <string_view>
#include <vector>

class TLogFile;

inline constexpr long kMaxBundleSize = 1048576;

int MergeCertificates(const std::string& Path1, const std::string& Path2, TLogFile* Log);
int ReplaceCertificates(const std::string& Path1, const std::string& Path2, const std::string& CertName,
                        TLogFile* Log);

// The certificate bodies of a bundle's text, one Base64 line each, in
// order: the PEM blocks of the text (as the allow-list reads them), each
// without its markers, line breaks and blanks; text around the blocks, such
// as the comment lines certificate tools write, is skipped. lineCount is 0
// when the text holds nothing but blanks, else the number of blocks (at
// least 1).
std::vector<std::string> BundleBodies(std::string_view text, std::size_t& lineCount);
