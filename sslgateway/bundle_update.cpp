/*
 * Checks and installs a server certificate bundle pushed as a client update, and supplies the path
 * and MD5 of the gateway's root bundle. HandleServerBundleUpdate deciphers the delivered file into
 * a ".dl" file beside the target and reads it back under a size cap. It then checks through the
 * OpenSSL binding that the text is PEM certificates and renames it over the target. Every other
 * outcome leaves the target untouched.
 */
#include "sslgateway/bundle_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/logfile.h"
#include "foundation/names.h"
#include "foundation/utils.h"
#include "platform/text.h"
#include "sslgateway/openssl_binding.h"
#include "sslgateway/server_certs.h"
#include "velox/handoff.h"

namespace {

// Appends to out; returns false when the file cannot be opened or grows past limit, and the loop
// ends at the first read that returns nothing.
bool ReadSmallFile(const std::string& path, std::size_t limit, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return false;
  char buffer[1024];
  std::size_t n;
  bool ok = true;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    out.append(buffer, n);
    if (out.size() > limit) {
      ok = false;
      break;
    }
  }
  std::fclose(f);
  return ok;
}

// Nothing but certificates, each one readable, at least one.
bool IsCertificateBundle(const std::string& text, std::string& why) {
  if (!EnsureSslLoaded()) {
    why = "no TLS library";
    return false;
  }
  const std::vector<std::string> blocks = SplitCertificateBlocks(text);
  if (blocks.empty()) {
    why = "no certificate";
    return false;
  }
  for (const std::string& block : blocks) {
    BIO* bio = ossl::BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = bio ? ossl::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) ossl::BIO_free(bio);
    if (!cert) {
      // The error queue is emptied so this parse failure is not seen by a later library call.
      ossl::ERR_clear_error();
      why = "a block is no certificate";
      return false;
    }
    ossl::X509_free(cert);
  }
  return true;
}

}  // namespace

std::string GatewayRootCertFile() {
  return AddPathDelimiter(AddPathDelimiter(GetAppDataDir()) + "certs") + GetAllServerCertsFileName();
}

TMDDigest GatewayBundleDigest(const std::string& bundleFile) {
  TMDDigest digest = MD5String("");
  TryMD5File(bundleFile, digest);
  return digest;
}

bool IsServerBundleName(const std::string& name) { return platform::UpperAscii(name) == "IPCAUMF4"; }

ClientUpdateResult HandleServerBundleUpdate(const std::string& deliveredFile, const ClientUpdateConnection& c) {
  auto warning = [&c](const std::string& text) { c.Warning(text); };
  auto error = [&c](const std::string& text) { c.Error(text); };
  // Without a package name the last path part of the delivered file is used; with no slash, rfind
  // gives npos, npos + 1 wraps to 0 and the whole name is kept.
  const std::string name = c.PackageName.empty() ? deliveredFile.substr(deliveredFile.rfind('/') + 1) : c.PackageName;
  // Stays kRefused unless the rename succeeds or the permission test below discards the update.
  ClientUpdateResult result = ClientUpdateResult::kRefused;
  if (!AcceptClientUpdates() || !c.ServerVerifiedByGateway) {
    const char* why = AcceptClientUpdates() ? kNotFromACheckedServer : kUpdatesSwitchedOff;
    warning("Discarding Client Update: " + name + " (" + why + ")");
    result = ClientUpdateResult::kDiscarded;
  } else {
    const std::string folder = AddPathDelimiter(c.ProgramDir.empty() ? GetProgramDir() : c.ProgramDir) + "certs";
    ::mkdir(folder.c_str(), 0700);
    const std::string target = AddPathDelimiter(folder) + GetAllServerCertsFileName();
    const std::string temp = target + ".dl";
    ::unlink(temp.c_str());  // a stale one; the name itself is never followed
    std::string text, why;
    if (!DecryptPackageFile(deliveredFile, temp, c)) {
      why = "not deciphered";
    } else if (!ReadSmallFile(temp, kMaxPushedBundleSize, text)) {
      why = "larger than " + std::to_string(kMaxPushedBundleSize) + " bytes";
    } else if (IsCertificateBundle(text, why)) {
      if (std::rename(temp.c_str(), target.c_str()) == 0) {
        result = ClientUpdateResult::kInstalled;
      } else {
        const int e = errno;
        error("Can not create file [6]: " + target);
        error("                       : " + temp);
        error(OsErrorText(static_cast<uint32_t>(e)));
        // The rename failure already has its own three lines, so why is cleared to keep the
        // refusal line from following them.
        why.clear();
      }
    }
    if (result != ClientUpdateResult::kInstalled && !why.empty())
      error("Refused server certificate bundle " + name + ": " + why);
    struct stat st {};
    // After a successful rename the temp name no longer exists and lstat fails, so only the
    // leftovers of a refusal are deleted.
    if (::lstat(temp.c_str(), &st) == 0 && ::unlink(temp.c_str()) != 0) {
      error("Can not Delete Temp-DL-File [2]: " + temp);
      error(OsErrorText(static_cast<uint32_t>(errno)));
    }
  }
  ::unlink(deliveredFile.c_str());
  return result;
}
