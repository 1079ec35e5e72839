/*
 * Holds one step byte per probe chain and the fixed table that ties each byte to its commands, so
 * a driver can clear, mark and poll every chain through ProbeChains alone. ChildProcessProbeRunner
 * starts each command as a child process without a stdin pipe. ApplyProbeTest turns that child's
 * output into a found flag or a log line, and ProbeFinalVerdict turns the gathered findings into
 * the message text and the parts of the window to switch off. The host type comes from the
 * bracketed system name in a version output, either asked at once or fetched early on a worker
 * thread and taken by QueryHostType.
 */
#include "session/core/system_probe.h"

#include <csignal>
#include <exception>
#include <stdexcept>

#include "foundation/logfile.h"
#include "foundation/utils.h"
#include "platform/prefetch.h"
#include "platform/text.h"

// Every byte starts at 0 (idle). MarkProbeStepsToDo sets each to 1, and the driver then moves it
// through the step numbers of its chain's commands.
uint8_t UnameProbeStep = 0;
uint8_t SslProbeStep = 0;
uint8_t RdesktopProbeStep = 0;
uint8_t XfreerdpProbeStep = 0;
uint8_t XfreerdpHelpProbeStep = 0;
uint8_t KbdListProbeStep = 0;
uint8_t ZipProbeStep = 0;
uint8_t DateProbeStep = 0;
uint8_t LprProbeStep = 0;

namespace {

bool ContainsText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
}  // namespace

// ---- the chains

// The chains in the order they run.
const std::vector<ProbeChain>& ProbeChains() {
  // Built once on first call and shared. Each entry points at one of the globals above, so the
  // loops below reach every byte only through this table. A command uses three steps from its
  // firstStep, so one starting at 1 uses 1 to 3 and the next starts at 4. In the SSL chain the
  // commands start at 1, 4, 11 and 14. The two xfreerdp entries with an empty label are logged as
  // "Begin (command)" and "End".
  static const std::vector<ProbeChain> chains = {
      {&UnameProbeStep, {{{"uname", "-a"}, "Read_X_version", "uname", 1, ProbeTest::None}}},
      {&SslProbeStep,
       {{{"ssleay", "version", "-v", "-p"}, "Read_SSL_version", "ssl", 1, ProbeTest::None},
        {{"whereis", "-b", "ssleay"}, "whereis ssleay", "ssl", 4, ProbeTest::None},
        {{"openssl", "version", "-v", "-p"}, "Read_OpenSSL_version", "ssl", 11, ProbeTest::OpenSSLVersion},
        {{"whereis", "-b", "openssl"}, "whereis openssl", "ssl", 14, ProbeTest::OpenSSLFound}}},
      {&RdesktopProbeStep,
       {{{"rdesktop"}, "Read_RDP_version", "rdp", 1, ProbeTest::None},
        {{"whereis", "-b", "rdesktop"}, "whereis rdesktop", "rdp", 4, ProbeTest::RdesktopFound}}},
      {&XfreerdpProbeStep,
       {{{"xfreerdp", "--version"}, "Read_RDP_version", "rdp", 1, ProbeTest::None},
        {{"whereis", "-b", "xfreerdp"}, "whereis xfreerdp", "rdp", 4, ProbeTest::XfreerdpFound}}},
      {&XfreerdpHelpProbeStep, {{{"xfreerdp", "--help"}, "", "rdp", 1, ProbeTest::None}}},
      {&KbdListProbeStep, {{{"xfreerdp", "--kbd-list"}, "", "rdp", 1, ProbeTest::None}}},
      {&ZipProbeStep,
       {{{"zip", "-???"}, "Read_ZIP_version", "zip", 1, ProbeTest::None},
        {{"whereis", "-b", "zip"}, "whereis zip", "zip", 4, ProbeTest::ZipFound}}},
      {&DateProbeStep, {{{"date", "-u"}, "date UTC", "UTC", 1, ProbeTest::None}}},
      {&LprProbeStep, {{{"whereis", "lpr"}, "whereis lpr", "lpr", 1, ProbeTest::None}}},
  };
  return chains;
}

// ---- step state

void ClearProbeSteps() {
  // Sets every chain to 0. Because 0 means both idle and done, a cleared set already passes
  // AllProbeStepsDone.
  for (const ProbeChain& chain : ProbeChains()) *chain.step = 0;
}

void MarkProbeStepsToDo() {
  for (const ProbeChain& chain : ProbeChains()) *chain.step = 1;
}

bool AllProbeStepsDone() {
  // True only when every chain is back at 0, so a chain still at 1 (marked but not started) counts
  // as pending.
  for (const ProbeChain& chain : ProbeChains())
    if (*chain.step != 0) return false;
  return true;
}

// ---- the real children

bool ChildProcessProbeRunner::Start(const std::vector<std::string>& argv, std::string& error) {
  platform::ChildOptions options;
  options.argv = argv;
  // The child gets no stdin pipe; only its output is read, through TakeOutput.
  options.stdinPipe = false;
  if (process_.Start(options)) return true;
  // On failure the process object's reason is handed back for the caller's log.
  error = process_.Error();
  return false;
}

bool ChildProcessProbeRunner::Running() { return process_.Running(); }

std::string ChildProcessProbeRunner::TakeOutput() { return process_.ReadAvailable(); }

void ChildProcessProbeRunner::Terminate(int signal) { process_.Terminate(signal); }

// ---- reading the output

std::string ProbeCommandLine(const std::vector<std::string>& argv) {
  // Joins the arguments with one blank and no quoting: {"whereis", "-b", "zip"} gives "whereis -b
  // zip", and an empty argv gives "".
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

ProbeReadResult ApplyProbeTest(ProbeTest test, const std::string& output, bool sslGetCertificateBug) {
  // Each call starts from a fresh result, so None leaves found false and both lines empty.
  ProbeReadResult result;
  switch (test) {
    case ProbeTest::None:
      break;
    case ProbeTest::OpenSSLVersion:
      // Only this test writes a log line, and sslGetCertificateBug chooses which one. Without
      // "0.9.8y" in the output neither line is set.
      if (ContainsText(output, "0.9.8y")) {
        if (sslGetCertificateBug)
          result.warningLine = "OpenSSL 0.9.8y on OSX contains a bug in the function SSL_get_certificate() .....";
        else
          result.infoLine = "Apple seems to have fixed OpenSSL 0.9.8y, function SSL_get_certificate() .....";
      }
      break;
    case ProbeTest::OpenSSLFound:
      // Plain substring checks on the whereis output: "zip: /usr/bin/zip" holds "/zip", while
      // "zip:" alone, when nothing was found, does not.
      result.found = ContainsText(output, "/openssl");
      break;
    case ProbeTest::RdesktopFound:
      result.found = ContainsText(output, "/rdesktop");
      break;
    case ProbeTest::XfreerdpFound:
      result.found = ContainsText(output, "/xfreerdp");
      break;
    case ProbeTest::ZipFound:
      result.found = ContainsText(output, "/zip");
      break;
  }
  return result;
}

// ---- the final check

ProbeVerdict ProbeFinalVerdict(const ProbeFindings& f) {
  ProbeVerdict verdict;
  std::string& text = verdict.text;
  // The tab is shown whenever either indication is set, but the caption enters the text only when
  // the user is to be told and the counter is exactly 2.
  if (f.openSSLBugCounter > 0 || f.sslGetCertificateBug) {
    verdict.showOpenSSLTab = true;
    if (f.tellUserAboutOpenSSLBug && f.openSSLBugCounter == 2) text = f.openSSLWarningCaption + "\r\n";
  }
  // Only "yes", in any case, makes openssl required. Any other setupDoSSL, empty included, lets a
  // missing openssl pass.
  const bool sslNeeded = platform::SameTextAscii(f.setupDoSSL, "yes");
  if (!f.rdesktop && !f.xfreerdp) text += "Can not find rdesktop or xfreerdp.\r\n";
  if (!f.openssl && sslNeeded) text += "Can not find openssl.\r\n";
  if (!f.zip) text += "Can not find zip.\r\n";
  // The flags are set only when some text exists; otherwise the verdict stays all false and no box
  // is shown. Example: rdesktop found but zip missing gives only the zip line, hideSupport true
  // and disableConnect false.
  if (!text.empty()) {
    verdict.disableConnect = (!f.rdesktop && !f.xfreerdp) || (!f.openssl && sslNeeded);
    verdict.hideSupport = !f.zip;
    text += "\r\nPlease install these packages, or contact your Administrator in case of questions.";
  }
  return verdict;
}

// ---- host type

// The first line names the system in its last brackets; its words are
// translated with the user's language, so only the brackets are looked at.
std::string HostTypeFromVersionOutput(const std::string& output) {
  // Only the first non-empty line is examined, because the loop body either returns or breaks.
  // Example: "... (x86_64-pc-linux-gnu)" gives the system text "x86_64-pc-linux-gnu" and then
  // "x86_64", the part before its first dash. A missing bracket, or a dash at position 0 or none,
  // gives "".
  for (const std::string& line : TextLines(output)) {
    if (line.empty()) continue;
    const std::size_t open = line.rfind('(');
    const std::size_t close = line.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) break;
    const std::string system = line.substr(open + 1, close - open - 1);
    const std::size_t dash = system.find('-');
    if (dash == std::string::npos || dash == 0) break;
    return system.substr(0, dash);
  }
  return {};
}

void GetHostType(TLogFile* Log, std::string& HostType, const std::vector<std::string>& argv) {
  HostType.clear();
  platform::ChildProcess process;
  // A failed start is thrown so that it shares the catch block, and its "xGHT:" log line, with any
  // other exception.
  try {
    platform::ChildOptions options;
    options.argv = argv;
    options.stdinPipe = false;
    if (!process.Start(options)) throw std::runtime_error(process.Error());
    // Waits with no time limit (-1), then reads what the child printed once.
    process.WaitFor(-1);
    const std::string output = process.ReadAvailable();
    // Output with no lines is logged as a warning and leaves HostType empty.
    if (TextLines(output).empty()) {
      if (Log) Log->Warning("xGHT: no result [2]");
    } else {
      HostType = HostTypeFromVersionOutput(output);
    }
  } catch (const std::exception& e) {
    if (Log) Log->Error(std::string("xGHT: ") + e.what());
  }
  // Runs on every path, including after an exception.
  process.Terminate(SIGTERM);
}

std::string GetHostType(TLogFile* Log) {
  std::string hostType;
  GetHostType(Log, hostType);
  return hostType;
}

namespace {

// The query and the early result are function-local statics, so both are created on first use.
std::function<std::string(TLogFile*)>& HostTypeQuery() {
  static std::function<std::string(TLogFile*)> query;
  return query;
}

platform::Prefetch<std::string>& EarlyHostType() {
  static platform::Prefetch<std::string> early;
  return early;
}

}  // namespace

void SetHostTypeQuery(std::function<std::string(TLogFile*)> query) { HostTypeQuery() = std::move(query); }

void StartHostTypeQueryEarly(TLogFile* Log) {
  // Does nothing while no query is set. The lambda holds its own copy of the query, so a later
  // SetHostTypeQuery does not change a run already started.
  if (HostTypeQuery()) EarlyHostType().Start([query = HostTypeQuery(), Log] { return query(Log); });
}

void DropEarlyHostTypeQuery() { EarlyHostType().Discard(); }

std::string QueryHostType(TLogFile* Log) {
  // A result fetched by StartHostTypeQueryEarly comes first. Otherwise the query runs now, or ""
  // is returned when none is set.
  if (std::optional<std::string> early = EarlyHostType().Take()) return *early;
  return HostTypeQuery() ? HostTypeQuery()(Log) : std::string();
}
