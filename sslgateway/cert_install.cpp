/*
 * Carries out the two start-up installations declared in the header. Both begin with BeginInstall,
 * which logs the folders, stops with -1 or -2 when one is missing and makes the target folder the
 * user's alone. Merge reads the source bundle and then the target bundle through ReadBundle into
 * one list of Base64 bodies, leaving out bodies already in the list. It writes that list back as
 * PEM through WriteBundle and then copies the client certificate and key files with CopyMatching.
 * Replace deletes the client's own files from the target, copies the bundle and then every file of
 * the named certificate. Each step records its failure in a shared result and the operation goes
 * on, so the last failing step decides the returned code.
 */
#include "sslgateway/cert_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>

#include "foundation/logfile.h"
#include "foundation/names.h"
#include "foundation/utils.h"
#include "platform/file_status.h"
#include "platform/text.h"
#include "sslgateway/server_certs.h"

namespace {

// BundleBodies searches the upper-cased block for these markers, so a marker in any ASCII case is
// found; WriteBundle writes them exactly as they stand here.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// Length of each Base64 line WriteBundle writes: a body of 130 characters becomes lines of 64, 64
// and 2 characters.
constexpr std::size_t kBodyLineLength = 64;

// Together with the process id, this gives each temporary bundle name of one process a distinct
// number, also across threads.
std::atomic<unsigned> g_tempCounter{0};

// Lets every step log through a possibly null TLogFile without checking it each time.
class InstallLog {
 public:
  explicit InstallLog(TLogFile* log) : log_(log) {}
  void Info(const std::string& text) const {
    if (log_) log_->Info(text);
  }
  void Error(const std::string& text) const {
    if (log_) log_->Error(text);
  }

 private:
  TLogFile* log_;
};

using platform::IsFolder;

// The target folder holds private keys: the user's alone.
void MakePrivate(const std::string& folder) {
  // lstat does not follow a link, so a symbolic link to a folder fails S_ISDIR and its target's
  // mode is left as it is; a folder already at 0700 is not touched.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) != 0700)
    ::chmod(folder.c_str(), 0700);
}

bool EndsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && std::string_view(text).substr(text.size() - end.size()) == end;
}

bool StartsWith(const std::string& text, std::string_view start) {
  return text.size() >= start.size() && std::string_view(text).substr(0, start.size()) == start;
}

// Key files are for the user only.
uint32_t InstallMode(const std::string& name) {
  // The name is lower-cased first, so "a.KEY" also gets 0600.
  return EndsWith(platform::LowerAscii(name), ".key") ? 0600 : 0644;
}

// The names of the regular entries (anything but a folder) of a folder, in
// the order of the listing.
std::vector<std::string> FileNames(const std::string& folder) {
  std::vector<std::string> names;
  TSearchRec rec;
  // DirFindFirst and DirFindNext return 0 while an entry was found; the search is closed once
  // after the loop, also when nothing was found.
  for (int32_t rc = DirFindFirst(folder, faAnyFile, rec); rc == 0; rc = DirFindNext(rec)) {
    if (rec.Name == "." || rec.Name == ".." || (rec.Attr & faDirectory) != 0) continue;
    names.push_back(rec.Name);
  }
  DirFindClose(rec);
  return names;
}

struct BundleCodes {
  int missing, open, size, partial, blank;
};

// Reads one bundle into the work list; sets result to the code of a failing
// step.
void ReadBundle(const std::string& path, const BundleCodes& codes, std::vector<std::string>& work, int& result,
                const InstallLog& log) {
  struct stat st {};
  // Checked apart from the open so that a missing bundle gets its own code.
  if (::stat(path.c_str(), &st) != 0) {
    log.Error("Bundle does not exist: " + path);
    result = codes.missing;
    return;
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO; the fstat on the open descriptor then
  // refuses anything that is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    log.Error("Bundle can not be opened: " + path);
    result = codes.open;
    return;
  }
  if (st.st_size < 1 || st.st_size > kMaxBundleSize) {
    ::close(fd);
    log.Error("Bundle is empty or larger than " + std::to_string(kMaxBundleSize) + " bytes: " + path);
    result = codes.size;
    return;
  }
  // Reads exactly the size fstat gave, retrying after EINTR; an end of file or an error before
  // that leaves got short and the bundle counts as partial.
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != text.size()) {
    log.Error("Bundle not read in full: " + path);
    result = codes.partial;
    return;
  }
  std::size_t lineCount = 0;
  const std::vector<std::string> bodies = BundleBodies(text, lineCount);
  // A blank target bundle sets no code because its blank code is 0; the source's blank code -3
  // stays even when the target bundle supplies bodies.
  if (lineCount == 0 && codes.blank != 0) result = codes.blank;
  for (const std::string& body : bodies) {
    bool known = false;
    for (const std::string& have : work)
      if (platform::SameTextAscii(have, body)) {
        known = true;
        break;
      }
    if (known)
      log.Info("Already loaded: " + body.substr(0, 64) + "....");
    else
      work.push_back(body);
  }
}

// Writes the merged bundle under a temporary name and renames it into
// place only when every write went through; an incomplete bundle never
// replaces the one the gateway reads.
void WriteBundle(const std::string& folder, const std::string& target, const std::vector<std::string>& bodies,
                 int& result, const InstallLog& log) {
  log.Info("Creating and merging: " + target);
  std::string work;
  int fd = -1;
  // The temporary file lies in the target folder so the rename replaces the bundle within one file
  // system; O_EXCL with O_NOFOLLOW refuses an existing name or link, and only EEXIST leads to
  // another try, at most 100 names in all.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    work = AddPathDelimiter(folder) + ".kxbundle" + std::to_string(::getpid()) + "_" +
           std::to_string(g_tempCounter.fetch_add(1)) + ".part";
    fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    log.Error("Can not create: " + target);
    result = -13;
    return;
  }
  bool complete = true;
  // One write per piece; a short one is reported and the writing goes on.
  auto writePiece = [&](const std::string& piece, int code) {
    ssize_t n;
    do {
      n = ::write(fd, piece.data(), piece.size());
    } while (n < 0 && errno == EINTR);
    // A failed write gives n = -1 and is logged as "did write -1 of ..."; the code names the kind
    // of line: -16 begin, -15 body, -14 end.
    if (n != static_cast<ssize_t>(piece.size())) {
      log.Error("did write " + std::to_string(n) + " of " + std::to_string(piece.size()) + " bytes");
      result = code;
      complete = false;
    }
  };
  const std::string beginLine = std::string(kBegin) + "\r\n";
  const std::string endLine = std::string(kEnd) + "\r\n";
  for (const std::string& body : bodies) {
    writePiece(beginLine, -16);
    for (std::size_t at = 0; at < body.size(); at += kBodyLineLength)
      writePiece(body.substr(at, kBodyLineLength) + "\r\n", -15);
    writePiece(endLine, -14);
  }
  // A failed close also keeps the bundle from replacing the target, though it sets no code.
  if (::close(fd) != 0) complete = false;
  // The rename happens only after every piece and the close went through; on any failure the
  // temporary file is removed and the old bundle stays.
  if (complete && ::rename(work.c_str(), target.c_str()) != 0) {
    log.Error("Can not create: " + target + " " + OsErrorText(static_cast<uint32_t>(errno)));
    result = -13;
    complete = false;
  }
  if (!complete) ::unlink(work.c_str());
}

// For example, head "X" with code 5 gives "X", "5" and the request to contact the administrator on
// three CRLF-separated lines.
std::string AdministratorText(const std::string& head, int32_t code) {
  return head + "\r\n" + std::to_string(code) + "\r\n" + "Please contact your Administrator.";
}

// The three lines of one copied file, as information or error lines.
void CopiedLines(const InstallLog& log, bool ok, const std::string& name, const std::string& from,
                 const std::string& to) {
  for (const std::string& line : {"Copied: " + name, "  from: " + from, "    to: " + to}) {
    if (ok)
      log.Info(line);
    else
      log.Error(line);
  }
}

// Copies the files of path1 that match into path2; failures set code.
void CopyMatching(const std::string& path1, const std::string& path2, const std::function<bool(const std::string&)>& match,
                  const std::string& tag, int code, int& result, const InstallLog& log) {
  // Every failing file is logged and sets code, and the copying goes on with the next name; the
  // mode follows InstallMode, so key files get 0600.
  for (const std::string& name : FileNames(path1)) {
    if (!match(name)) continue;
    const int32_t rc = CopyFileWithMode(path1 + "/" + name, path2 + "/" + name, InstallMode(name));
    CopiedLines(log, rc == kFileOk, name, path1, path2);
    if (rc != kFileOk) {
      log.Error(AdministratorText("Can not install Certificates.  " + tag, rc));
      result = code;
    }
  }
}

}  // namespace

std::vector<std::string> BundleBodies(std::string_view input, std::size_t& lineCount) {
  std::vector<std::string> bodies;
  const std::vector<std::string> blocks = SplitCertificateBlocks(input);
  for (const std::string& block : blocks) {
    // The text between the markers, without line breaks or blanks.
    const std::string upper = platform::UpperAscii(block);
    const std::size_t begin = upper.find(kBegin);
    if (begin == std::string::npos) continue;  // a block cut at the size limit
    std::size_t end = upper.find(kEnd, begin + kBegin.size());
    // A block with a begin marker but no end marker gives everything after the begin marker as its
    // body.
    if (end == std::string::npos) end = block.size();
    std::string body;
    // Every byte at or below a blank, line breaks included, is dropped, so the body becomes one
    // Base64 line.
    for (std::size_t i = begin + kBegin.size(); i < end; ++i)
      if (static_cast<unsigned char>(block[i]) > ' ') body += block[i];
    // A block with nothing between its markers adds no body.
    if (!body.empty()) bodies.push_back(std::move(body));
  }
  const bool blank = std::all_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
  // Text that is not blank but holds no block still counts as one line: a file of comment lines
  // gives lineCount 1 and no bodies, so it does not get the blank code.
  lineCount = blank ? 0 : std::max<std::size_t>(blocks.size(), 1);
  return bodies;
}

namespace {

// The opening lines and folder checks of both operations: 1 when both
// folders exist (the target then made the user's alone), else -1 or -2.
int BeginInstall(const std::string& what, const std::string& Path1, const std::string& Path2,
                 const InstallLog& log) {
  log.Info("Begin " + what + " certificates: ");
  log.Info(" Path 1: " + Path1);
  log.Info(" Path 2: " + Path2);
  if (!IsFolder(Path1)) {
    log.Error("Does not exist: " + Path1);
    return -1;
  }
  if (!IsFolder(Path2)) {
    log.Error("Does not exist: " + Path2);
    return -2;
  }
  // Only reached when both folders exist; the mode is set before any file is written into the
  // target.
  MakePrivate(Path2);
  return 1;
}

}  // namespace

int MergeCertificates(const std::string& Path1, const std::string& Path2, TLogFile* Log) {
  const InstallLog log(Log);
  int result = BeginInstall("Merging", Path1, Path2, log);
  if (result == 1) {
    const std::string bundle = GetAllServerCertsFileName();
    std::vector<std::string> work;
    // Source first with missing -4, open -7, size -5, partial -11 and blank -3, then the target
    // with -6, -8, -9, -10 and no blank code; a missing bundle only contributes no bodies.
    ReadBundle(Path1 + "/" + bundle, {-4, -7, -5, -11, -3}, work, result, log);
    ReadBundle(Path2 + "/" + bundle, {-6, -8, -9, -10, 0}, work, result, log);
    if (work.empty()) {
      log.Error("Merging of Certificates failed: no certs and/or keys.");
      result = -12;
    } else {
      WriteBundle(Path2, Path2 + "/" + bundle, work, result, log);
      const std::string stem = GetAppPrefix() + "Client_";
      // Prefix and extension are compared as they stand, case included; certificates fail with
      // -17, keys with -18.
      CopyMatching(
          Path1, Path2, [&](const std::string& n) { return StartsWith(n, stem) && EndsWith(n, ".crt"); }, "[2]",
          -17, result, log);
      CopyMatching(
          Path1, Path2, [&](const std::string& n) { return StartsWith(n, stem) && EndsWith(n, ".key"); }, "[4]",
          -18, result, log);
    }
  }
  log.Info("End Merging certificates: ");
  return result;
}

int ReplaceCertificates(const std::string& Path1, const std::string& Path2, const std::string& CertName,
                        TLogFile* Log) {
  const InstallLog log(Log);
  int result = BeginInstall("Replace", Path1, Path2, log);
  // A refused name stops the replace before anything is deleted or copied.
  if (result == 1 && !IsSafeCertName(CertName)) {
    // The name stands for files inside the folder and nothing else.
    log.Error(AdministratorText("Can not install Certificates.  [2]: refused certificate name \"" + CertName + "\"",
                                -1));
    result = -17;
  } else if (result == 1) {
    // Only the client's own certificate and key files make way.
    const std::string prefix = GetAppPrefix();
    for (const std::string& name : FileNames(Path2)) {
      // The extension check here is case-sensitive, so a file ending in ".KEY" stays; a failed
      // delete sets -17 and the remaining files are still handled.
      if (!StartsWith(name, prefix) || !(EndsWith(name, ".crt") || EndsWith(name, ".key"))) continue;
      const std::string path = Path2 + "/" + name;
      if (::unlink(path.c_str()) == 0) {
        log.Info("Delete: " + name);
        log.Info("  from: " + Path2);
      } else {
        // The errno of the failed unlink is the number shown in the message.
        log.Error(AdministratorText("Can not install Certificates.  [2]: " + path, errno));
        result = -17;
      }
    }
    const std::string bundle = GetAllServerCertsFileName();
    const int32_t rc = CopyFileWithMode(Path1 + "/" + bundle, Path2 + "/" + bundle, InstallMode(bundle));
    if (rc == kFileOk) {
      CopiedLines(log, true, bundle, Path1, Path2);
    } else {
      log.Error(AdministratorText("Can not install Certificates.  [4]", rc));
      result = -18;
    }
    // The stem is matched as it stands: no wildcard in it counts.
    const std::string stem = CertName + ".";
    CopyMatching(
        Path1, Path2, [&](const std::string& n) { return StartsWith(n, stem); }, "[2]", -17, result, log);
  }
  log.Info("End Replace certificates: ");
  return result;
}
