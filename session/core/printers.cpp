/*
 * Runs the print system's command-line tools as child processes and keeps what they report in
 * module-wide lists. One PrinterModule singleton holds the child process, the lists and the
 * program names; g_mutex guards the lists, and every accessor returns a copy. GetPrinters clears
 * the lists, builds the child environment and runs whereis, then "lpstat -v" for the queue names
 * and "lpstat -l -p" per queue for its description, each through RunPrinterCommand, which polls,
 * times out and stores the output lines. A discovery function set at start-up can run ahead
 * through a Prefetch and be taken later by StartUpPrinterDiscovery.
 */
#include "session/core/printers.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <memory>
#include <mutex>

#include "foundation/environment.h"
#include "foundation/log.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/prefetch.h"
#include "platform/text.h"

namespace {

using Lines = std::vector<std::string>;

struct PrinterModule {
  // Created in this order when the program starts.
  std::unique_ptr<platform::ChildProcess> process;
  std::unique_ptr<Lines> logLines;
  std::unique_ptr<Lines> devices;
  std::unique_ptr<Lines> descriptions;
  std::unique_ptr<Lines> childErrors;
  std::unique_ptr<Lines> childOutput;
  std::unique_ptr<Lines> childEnvironment;
  std::string commandText;  // of the child last started; "" once it was collected
  std::string lpstat = "lpstat";
  std::string whereis = "whereis";

  PrinterModule() { Create(); }
  ~PrinterModule() { Free(); }

  // Makes only the missing members, so a call after Free restores the module and a second call
  // changes nothing.
  void Create() {
    if (!process) process = std::make_unique<platform::ChildProcess>();
    for (auto* list : {&logLines, &devices, &descriptions, &childErrors, &childOutput, &childEnvironment})
      if (!*list) *list = std::make_unique<Lines>();
  }

  void Free() {
    // A child still running gets signal 15; the process object's end kills
    // and reaps whatever ignored it.
    if (process) process->Terminate(15);
    process.reset();
    logLines.reset();
    devices.reset();
    descriptions.reset();
    childErrors.reset();
    childOutput.reset();
    childEnvironment.reset();
    commandText.clear();
  }
};

// Guards the lists; the process itself is used by the GUI thread only.
std::mutex g_mutex;

PrinterModule& Module() {
  static PrinterModule module;
  return module;
}

// Copies under the lock, so a caller never reads a list another thread is changing; a freed list
// gives an empty copy.
Lines CopyList(const std::unique_ptr<Lines>& list) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return list ? *list : Lines{};
}

// Text for the log only: {"lpstat", "-v"} gives "lpstat -v", with no quoting of arguments that
// hold blanks.
std::string JoinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

void AddLine(const std::string& text, const std::string& prefix) { AddPrinterLogLine(text, prefix); }

}  // namespace

// ---- lpstat output -----------------------------------------------------------------

std::vector<std::string> SplitPrinterOutputLines(const std::string& output) {
  // Cuts at each LF and drops one CR before it; a final LF adds no empty line. "a\r\n\nb\n" gives
  // "a", "" and "b", and an empty output gives no lines.
  Lines lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = output.size();
    size_t stop = end;
    if (stop > start && output[stop - 1] == '\r') --stop;
    lines.push_back(output.substr(start, stop - start));
    if (last) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> ParseLpstatDevices(const std::vector<std::string>& lines) {
  static const std::string kPrefix = "device for ";
  Lines devices;
  for (const std::string& line : lines) {
    if (line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    std::string rest = line.substr(kPrefix.size());
    // lpstat writes name + ": " + address; a queue name may hold ":" but no
    // blank, so the name ends at the first colon followed by a blank.
    size_t colon = rest.find(": ");
    if (colon == std::string::npos) colon = rest.find(':');
    if (colon == std::string::npos) continue;
    rest.erase(colon);
    // A line with an empty name or without any colon adds no device.
    if (!rest.empty()) devices.push_back(rest);
  }
  return devices;
}

std::string ParseLpstatDescription(const std::vector<std::string>& lines, const std::string& device) {
  static const std::string kLabel = "description:";
  std::string description = device;
  for (const std::string& line : lines) {
    // The label is found in any letter case anywhere in the line, and when several lines hold it
    // the last one wins: "\tDescription: Office" gives "Office", a bare "Description:" gives the
    // device name.
    const size_t at = platform::LowerAscii(line).find(kLabel);
    if (at == std::string::npos) continue;
    // The label goes; the blank lpstat puts after it goes with the trim, so
    // a value written right after the colon is kept whole.
    const std::string value = platform::Trim(line.substr(at + kLabel.size()));
    description = value.empty() ? device : value;
  }
  return description;
}

// ---- module ------------------------------------------------------------------------

void AddPrinterLogLine(const std::string& text, const std::string& prefix) {
  // Takes g_mutex itself, so it must not be called while the lock is held; with the log list freed
  // the line is dropped.
  std::lock_guard<std::mutex> lock(g_mutex);
  PrinterModule& m = Module();
  if (m.logLines) m.logLines->push_back(prefix + text);
}

std::vector<std::string> PrinterDevices() { return CopyList(Module().devices); }
std::vector<std::string> PrinterDescriptions() { return CopyList(Module().descriptions); }
std::vector<std::string> PrinterLogLines() { return CopyList(Module().logLines); }
std::vector<std::string> PrinterChildOutput() { return CopyList(Module().childOutput); }
std::vector<std::string> PrinterChildErrors() { return CopyList(Module().childErrors); }
std::vector<std::string> PrinterChildEnvironment() { return CopyList(Module().childEnvironment); }

std::string PrinterDeviceAt(int index) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto& devices = Module().devices;
  // A negative or too large index, or freed lists, give an empty name.
  if (!devices || index < 0 || static_cast<size_t>(index) >= devices->size()) return {};
  return (*devices)[static_cast<size_t>(index)];
}

void CreatePrinterModule() {
  std::lock_guard<std::mutex> lock(g_mutex);
  Module().Create();
}

void FreePrinterModule() {
  std::lock_guard<std::mutex> lock(g_mutex);
  Module().Free();
}

void SetPrinterPrograms(const std::string& lpstat, const std::string& whereis) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An empty name falls back to the plain program name.
  Module().lpstat = lpstat.empty() ? "lpstat" : lpstat;
  Module().whereis = whereis.empty() ? "whereis" : whereis;
}

void BuildChildEnvironment() {
  // LANG=C comes first so the tools write their untranslated texts, which the lpstat parsers look
  // for ("device for ", "description:"). Of the snapshot, only the listed variables are passed,
  // and a variable with an empty value is left out.
  Lines env{"LANG=C"};
  for (const char* name :
       {"HOME", "TMP", "TEMP", "TMPDIR", "PATH", "LOGNAME", "HOSTNAME", "HOSTTYPE", "PWD", "USER", "UID"}) {
    const std::string value = GetSnapshotEnvVar(name);
    if (!value.empty()) env.push_back(std::string(name) + "=" + value);
  }
  // Where the user's print scheduler is and how to reach it: without these
  // a scheduler named only here is not found.
  for (const char* name : {"CUPS_SERVER", "CUPS_USER", "CUPS_ENCRYPTION"}) {
    // The live process value wins over the snapshot.
    std::string value = GetProcessEnvVar(name);
    if (value.empty()) value = GetSnapshotEnvVar(name);
    if (!value.empty()) env.push_back(std::string(name) + "=" + value);
  }
  // The list is built without the lock and moved in under it; a freed list keeps nothing.
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& list = Module().childEnvironment;
  if (list) *list = std::move(env);
}

int RunPrinterCommand(const std::vector<std::string>& argv, const std::string& commandText) {
  int result = kPrinterCmdFailed;
  PrinterModule& m = Module();
  const std::string text = commandText.empty() ? JoinArgs(argv) : commandText;
  try {
    if (!m.process) {
      AddLine("Err printersX: vlpProcess = nil", MsgPrefixError());
      return kPrinterCmdNoProcess;
    }
    // Only one child runs at a time: a command while the last still runs returns Busy and logs the
    // running command's text.
    if (m.process->Running()) {
      AddLine("printersX: incarnation: " + m.commandText, MsgPrefixWarning());
      return kPrinterCmdBusy;
    }

    platform::ChildOptions options;
    options.argv = argv;
    options.env = PrinterChildEnvironment();
    options.stdinPipe = false;
    // Stored before Start, so a later Busy message can name this command.
    m.commandText = text;
    const int64_t started = platform::NowMs();
    if (!m.process->Start(options)) throw std::runtime_error(m.process->Error());
    // The pipe is drained while polling, so a talkative child never blocks on
    // it; what exceeds the limit is dropped.
    std::string output;
    auto collect = [&] {
      std::string chunk = m.process->ReadAvailable();
      // Appends only up to kPrinterCmdMaxOutput in total: with 990 bytes held and a limit of 1000,
      // a 50-byte chunk adds 10 and later chunks add nothing, though they are still read off the
      // pipe.
      if (output.size() < kPrinterCmdMaxOutput)
        output.append(chunk, 0, std::min(chunk.size(), kPrinterCmdMaxOutput - output.size()));
    };
    // Ends when the child exits or kPrinterCmdTimeoutMs have passed since the start.
    while (m.process->Running() && platform::NowMs() - started < kPrinterCmdTimeoutMs) {
      collect();
      m.process->WaitFor(kPrinterCmdPollMs);  // returns as soon as the child ends
    }
    const bool stillRunning = m.process->Running();
    const int64_t elapsed = platform::NowMs() - started;
    bool stopFailed = false;
    std::string stopError;
    // Only a child still running after the time limit gets signal 15.
    if (stillRunning) {
      try {
        m.process->Terminate(15);
        // A moment for it to go, so its last output is read below and the
        // next command does not find it still running.
        m.process->WaitFor(200);
      } catch (const std::exception& e) {
        stopFailed = true;
        stopError = e.what();
      }
    }

    // The lines are taken once, after the child ended or was stopped.
    try {
      // A last read takes what the child wrote between the final poll and its end.
      collect();
      Lines lines = SplitPrinterOutputLines(output);
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (m.childOutput) *m.childOutput = lines;
        // Standard error is joined to the output, so there is no error stream.
        if (m.childErrors) m.childErrors->clear();
      }
      // Each line is also logged once the lock is released, as AddLine takes it.
      for (const std::string& line : lines) AddLine(line, MsgPrefixInfo());
    } catch (const std::exception& e) {
      AddLine(std::string("Excp printersX 3:") + e.what(), MsgPrefixError());
    }

    // Ok means only that the child ended in time; its exit status is not looked at.
    if (!stillRunning) {
      result = kPrinterCmdOk;
    } else {
      AddLine("Terminate [" + text + "] " + std::to_string(elapsed) + " mSec", MsgPrefixError());
      if (stopFailed) {
        AddLine("Excp printersX 2:" + stopError, MsgPrefixError());
        result = kPrinterCmdTerminateFailed;
      } else {
        result = kPrinterCmdTimedOut;
      }
    }
  } catch (const std::exception& e) {
    AddLine(std::string("Excp printersX 1:") + e.what(), MsgPrefixError());
    result = kPrinterCmdFailed;
  }
  return result;
}

int GetPrinters() {
  int result = -1;
  PrinterModule& m = Module();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A missing list returns its own code before any command runs.
    if (!m.logLines) return kGetPrintersNoLogLines;
    if (!m.devices) return kGetPrintersNoDevices;
    if (!m.descriptions) return kGetPrintersNoDescriptions;
    if (!m.childOutput) return kGetPrintersNoChildOutput;
  }
  try {
    std::string lpstat;
    std::string whereis;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Only the list clearing and the copying of the program names happen under the lock; the
      // commands then run without it, so readers may see empty lists while the query runs.
      m.logLines->clear();
      m.devices->clear();
      m.descriptions->clear();
      lpstat = m.lpstat;
      whereis = m.whereis;
    }
    BuildChildEnvironment();

    // Its result is ignored; its output only goes to the log.
    RunPrinterCommand({whereis, "lpstat"}, "whereis lpstat");

    Lines devices;
    result = RunPrinterCommand({lpstat, "-v"}, "lpstat -v");
    // Devices are parsed only when "lpstat -v" ended in time; otherwise the list stays empty and
    // no description is asked for.
    if (result == kPrinterCmdOk) devices = ParseLpstatDevices(PrinterChildOutput());
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (m.devices) *m.devices = devices;
    }

    for (const std::string& device : devices) {
      // Starts as the device name and is kept when the query fails or holds no description, so
      // each device adds one description.
      std::string description = device;
      // "-p" and the name in one argument: a name beginning with "-" cannot
      // become an option of lpstat.
      result = RunPrinterCommand({lpstat, "-l", "-p" + device}, "lpstat -l -p " + device);
      // result ends as the code of the last command run, so a failed query for the last device
      // becomes the result of GetPrinters.
      if (result == kPrinterCmdOk) description = ParseLpstatDescription(PrinterChildOutput(), device);
      std::lock_guard<std::mutex> lock(g_mutex);
      if (m.descriptions) m.descriptions->push_back(description);
    }

    size_t nDevices = 0;
    size_t nDescriptions = 0;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      nDevices = m.devices ? m.devices->size() : 0;
      nDescriptions = m.descriptions ? m.descriptions->size() : 0;
    }
    // Both counts are read under the lock; a difference is logged with both numbers.
    if (nDevices != nDescriptions) {
      AddLine("printersX 10: " + std::to_string(nDescriptions) + " <> " + std::to_string(nDevices),
              MsgPrefixError());
      if (result == 0) result = kGetPrintersListsDiffer;
    }
  } catch (const std::exception& e) {
    AddLine(std::string("Excp printersX 0:") + e.what(), MsgPrefixError());
    result = kGetPrintersException;
  }
  return result;
}

// ---- the start-up discovery ------------------------------------------------------------

namespace {

// The discovery to run at start-up; while it is unset, StartUpPrinterDiscovery returns an empty
// PrinterDiscovery.
std::function<PrinterDiscovery()>& StartUpDiscovery() {
  static std::function<PrinterDiscovery()> discovery;
  return discovery;
}

platform::Prefetch<PrinterDiscovery>& StartedDiscovery() {
  static platform::Prefetch<PrinterDiscovery> started;
  return started;
}

}  // namespace

void SetPrinterDiscovery(std::function<PrinterDiscovery()> discovery) { StartUpDiscovery() = std::move(discovery); }

// Passes the stored discovery and done to the shared Prefetch object.
void StartPrinterDiscovery(std::function<void()> done) {
  StartedDiscovery().Start(StartUpDiscovery(), std::move(done));
}

void DropPrinterDiscovery() { StartedDiscovery().Discard(); }

PrinterDiscovery StartUpPrinterDiscovery() {
  // A prefetched result is used when Take gives one; otherwise the discovery runs here on the
  // caller's thread, or an empty PrinterDiscovery comes back when none is set.
  if (std::optional<PrinterDiscovery> started = StartedDiscovery().Take()) return std::move(*started);
  return StartUpDiscovery() ? StartUpDiscovery()() : PrinterDiscovery{};
}

PrinterDiscovery DiscoverPrinters() {
  PrinterDiscovery d;
  // GetPrinters fills the module lists first, and the copies taken after it carry its outcome.
  d.result = GetPrinters();
  d.devices = PrinterDevices();
  d.descriptions = PrinterDescriptions();
  d.logLines = PrinterLogLines();
  return d;
}
