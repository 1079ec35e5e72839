// Load balancing: the farm's server list fetched over TCP, kept in a file,
// shown on the Farm Info tab and handed to the connect road as the farm
// address and its ports. Everything runs on the GUI thread inside nested
// message loops.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>

#include "foundation/environment.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/file_status.h"
#include "platform/socket_util.h"
#include "platform/tcp_client.h"
#include "platform/text.h"
#include "session/core/farm_list.h"
#include "session/gui/app.h"
#include "session/main_window.h"
#include "session/gui/text.h"

namespace {

// Five minutes: a visible window refreshes at least this often, counted from when the last refresh
// began.
constexpr int64_t kRefreshEveryMs = 300000;
// How long the error image shows after a TCP error; HandleServerListTcpError turns it into a count
// of timer ticks.
constexpr int kErrorAnimationMs = 5000;
// 4 << 20 is 4194304 bytes; ReadSmallFile stops and reports tooBig once a file would pass it.
constexpr size_t kMaxListFileBytes = 4u << 20;  // a stored list is read up to this size

// One set of reply limits, built on first use and shared by the exchange and the file reader.
const FarmReplyLimits& Limits() {
  static const FarmReplyLimits limits;
  return limits;
}

using window_text::Q;
using window_text::S;

using platform::IsRegularFile;

std::string AppDataFile(const std::string& name) { return AddPathDelimiter(GetAppDataDir()) + name; }

// The farm list beside a connection file: folder + name, with ".rdp" put on
// and then replaced by "." + the list's file name.
std::string ListFileBesideConnection(const std::string& folder, const std::string& item, const std::string& listName) {
  // Only a name longer than four characters loses a trailing ".rdp", compared without case:
  // "Office.RDP" becomes "Office", followed by "." and the list name, while a name that is exactly
  // ".rdp" is kept whole.
  std::string base = item;
  if (base.size() > 4) {
    std::string tail = base.substr(base.size() - 4);
    // Lowers ASCII letters only, so the comparison ignores case just for A to Z.
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (tail == ".rdp") base.resize(base.size() - 4);
  }
  return AddPathDelimiter(folder) + base + "." + listName;
}

// What the value labels show when the list gives no value.
constexpr char kNoValue[] = "...";

// Values shown in the labels are the farm's own texts: never rich text, and
// what a peer could put in to upset a display or a log is escaped.
void SetValueLabel(QLabel* label, const std::string& value) {
  // Plain text format keeps a received value from being taken as markup, whatever it contains.
  label->setTextFormat(Qt::PlainText);
  label->setText(Q(platform::EscapeNetworkText(value)));
}

// A grid cell showing a text of the list.
QString CellText(const std::string& value) { return Q(platform::EscapeNetworkText(value)); }

// Reads the whole file into out in 16 KiB chunks; false means open or read failed with errno set,
// while true with tooBig set means reading stopped before the chunk that would pass limit, leaving
// out partial.
bool ReadSmallFile(const std::string& path, size_t limit, std::string& out, bool& tooBig) {
  tooBig = false;
  // O_CLOEXEC keeps the descriptor out of any child process started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried, not taken as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    // Checked before appending, so out never holds more than limit bytes.
    if (out.size() + static_cast<size_t>(n) > limit) {
      tooBig = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Also true when tooBig is set; the caller must test both.
  return true;
}

// Loops because write may take only part of the data; an interrupted call is retried.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The received list is written beside its file under this name and renamed
// over it once the "EOF" line is in, so a failed exchange never destroys the
// list kept from the last good one.
std::string PartName(const std::string& fileName) { return fileName + ".tmp"; }

}  // namespace

// ---- the list file being received ----------------------------------------------

void Tform_XClient::CloseServerListFile() {
  // Only an open part file is removed, so after a successful rename, which clears the flag first,
  // the finished list stays.
  if (!ServerListFileOpen) return;
  ServerListFileOpen = false;
  ::unlink(PartName(ServerListFileName).c_str());
}

namespace {

// Callers pass errno saved right after the failing call, since logging may change it.
void WarnCannotUpdate(const std::string& name, int err) {
  LogWarning("Can not update v001c003 file: " + name);
  LogWarning(OsErrorText(static_cast<uint32_t>(err)));
}

}  // namespace

// ---- the exchange -----------------------------------------------------------------

void Tform_XClient::ConnectForServerList(const std::string& host, unsigned port, const std::string& command) {
  const std::string hostPort = host + ":" + std::to_string(port);
  LogInfo("Connect to " + hostPort + " for the load balancing list");
  LabelInfo_EnterAnServerForTheFarm_AskFirstTime->clear();
  // Cleared so a list completed by an earlier exchange is not taken for this one.
  ServerListComplete = false;

  // An exchange still open is ended first.
  try {
    // Waits for the old connection to close, running events between 50 ms sleeps: it stops after
    // the wait limit or once the old exchange is done, but not before the minimum wait, and at
    // once if auto-close runs, load balancing is switched off, the client goes or disconnects, or
    // the program is ending.
    if (ServerListClient && ServerListClient->Connected()) {
      ServerListClient->Disconnect();
      const int64_t start = platform::NowMs();
      for (;;) {
        ProcessMessages();
        platform::SleepMs(50);
        const int64_t elapsed = platform::NowMs() - start;
        if (((elapsed > ServerListWaitLimitMs || ServerListDone) && elapsed >= ServerListMinWaitMs) ||
            Timer_AutoClose->Enabled() || !cb_DoLoadBalancing->isChecked() || !ServerListClient ||
            !ServerListClient->Connected() || ApplicationTerminating()) {
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    LogError(std::string("Excp CDCTF 2: ") + e.what());
  }

  // ServerListClientConnected picks the file name and the request from this command.
  ServerListCommand = command;
  if (ServerListClient) {
    ServerListClient->SetHost(host);
    // A port above 65535 becomes 0 here; the check below refuses it before any connect.
    ServerListClient->SetPort(static_cast<uint16_t>(port <= 65535 ? port : 0));
  }
  ServerListDone = false;
  ServerListLines.clear();
  const int64_t start = platform::NowMs();
  // The read time-out in ReadServerListLines counts from this moment until the first piece
  // arrives, then from each piece.
  ServerListPieceWaitStartMs = start;
  // Both buttons stay disabled while the nested loops below run, so neither can be clicked
  // mid-exchange.
  bn_Connect_Auth->setEnabled(false);
  bn_Close_Auth->setEnabled(false);

  // The address may come from a received list: only a plain host name or
  // IPv4 address and a real port are ever connected to.
  try {
    if (!ServerListClient) throw std::runtime_error("No load balancing client.");
    if (!IsValidFarmHost(host) || port < 1 || port > 65535) throw std::runtime_error("Invalid host name or port.");
    ServerListClient->Connect();  // OnConnected sends the request
  } catch (const std::exception& e) {
    LabelInfo_EnterAnServerForTheFarm_AskFirstTime->setTextFormat(Qt::PlainText);
    LabelInfo_EnterAnServerForTheFarm_AskFirstTime->setText(Q(std::string("Connect error: ") + e.what()));
    // The log gets the label's text, the same message the user sees.
    LogError(S(LabelInfo_EnterAnServerForTheFarm_AskFirstTime->text()));
  }

  // The reply is awaited here, in short waits between which the window's
  // events run (timers, clicks, a close); a read never blocks the window.
  for (;;) {
    // Events run first, so a connect or disconnect callback can set the flags tested below.
    ProcessMessages();
    bool tookPiece = false;
    if (ServerListClient && ServerListClient->Connected()) {
      // True means a piece was taken or an error was handled; false means nothing was readable yet
      // or there is no client.
      tookPiece = ReadServerListLines();
    } else {
      // A failed connect or a closed connection marks the exchange done, so the loop ends once the
      // minimum wait has passed.
      ServerListDone = true;
    }
    const int64_t elapsed = platform::NowMs() - start;
    // The drain loop's exit rule, with a complete list also ending it; ServerListMinWaitMs holds
    // even a quick failure for that long.
    if (((elapsed > ServerListWaitLimitMs || ServerListComplete || ServerListDone) && elapsed >= ServerListMinWaitMs) ||
        Timer_AutoClose->Enabled() || !cb_DoLoadBalancing->isChecked() || ApplicationTerminating()) {
      break;
    }
    // A piece just taken may have others behind it; otherwise wait a little.
    if (!tookPiece) platform::SleepMs(50);
  }
  // An exchange that ended before its end came (a farm that stays silent
  // runs into the time-out) lets the farm go.
  if (!ServerListDone) EndServerListExchangeByTimeOut();

  bn_Close_Auth->setEnabled(true);
  bn_Connect_Auth->setEnabled(true);
  if (ServerListComplete) LogInfo("Server " + hostPort + " did supply a list.");
  // Removes a part file left by an exchange that never reached its end line; a completed one was
  // already renamed.
  CloseServerListFile();
}

// Runs on connect: opens a fresh part file for the list, then sends the request built from the
// command and the user name.
void Tform_XClient::ServerListClientConnected() {
  try {
    if (ServerListClient) {
      LogInfo("Load Balancing: connected to: " + ServerListClient->PeerAddress() + ":" +
              std::to_string(ServerListClient->PeerPort()));
    }
    CloseServerListFile();

    // The kFarmCommandV001C001 command stores under its own file name, so the two list forms never
    // share a file.
    const bool older = ServerListCommand == kFarmCommandV001C001;
    const std::string listName = older ? GetFarmListV001C001FileName() : GetFarmListV001C003FileName();
    std::string fileName;
    // The file comes from the second program argument when there is one, else the app data folder
    // for single-connection use, else beside the chosen connection file; with none of these
    // fileName stays empty.
    if (Args().size() >= 2) {
      fileName = ExpandVariables(Args()[1]);
    } else if (rb_SingleConnectionUsage->isChecked()) {
      fileName = AppDataFile(listName);
    } else if (cmbx_FolderMultipleConnectionsRDPFiles->currentIndex() >= 0) {
      fileName = ListFileBesideConnection(S(ed_FolderMultipleConnectionsRDPFiles->text()),
                                          S(cmbx_FolderMultipleConnectionsRDPFiles->currentText()), listName);
    }
    if (fileName.empty()) {
      // No connection chosen, or an empty argument: the list is not stored.
      LogWarning("Can not update v001c003 file: " + fileName);
    } else {
      // Creates or empties the part file and closes it at once; each piece reopens it to append.
      // O_NOFOLLOW makes the open fail when the part name is a symbolic link.
      const int fd = ::open(PartName(fileName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0) {
        WarnCannotUpdate(fileName, errno);
      } else {
        ::close(fd);
        // Set only after the part file exists, so ReadServerListLines appends only to a file made
        // for this exchange.
        ServerListFileName = fileName;
        ServerListFileOpen = true;
        LogInfo("Update v001c003 file: " + fileName);
      }
    }
  } catch (const std::exception& e) {
    LogError(std::string("Excp CDCTF Write 5: ") + e.what());
  }

  try {
    // An empty user name is filled with the login name before the request is built from it.
    if (Edit_UserName_Auth->text().isEmpty()) Edit_UserName_Auth->setText(Q(GetLoginName()));
    const std::string request = BuildFarmRequest(ServerListCommand, S(Edit_UserName_Auth->text()));
    // The log leaves out the request's final two characters.
    LogInfo("Load Balancing: send command: " + request.substr(0, request.size() - 2));
    if (ServerListClient && ServerListClient->Connected()) ServerListClient->Write(request);
  } catch (const std::exception& e) {
    LogError(std::string("Excp CDCTF Write 5: ") + e.what());
    // A failed request ends the exchange like any TCP error, showing the error image.
    HandleServerListTcpError();
  }
}

// Takes at most one piece per call; returns false only with no client or when nothing was readable
// yet, so the exchange loop sleeps only then.
bool Tform_XClient::ReadServerListLines() {
  try {
    if (!ServerListClient) {
      ServerListDone = true;
      return false;
    }
    // One piece up to CR, taken once it is whole; the waiting for it is the
    // exchange loop's. An over-long piece fails as a TCP error; no piece
    // within the read time-out ends the exchange by time-out.
    std::string piece;
    try {
      // Zero is passed as the wait, and the piece may be at most maxPieceLength long.
      piece = ServerListClient->ReadLn("\r", 0, Limits().maxPieceLength);
    } catch (const platform::TcpError& e) {
      if (e.Kind() != platform::TcpErrorKind::ReadTimeout) throw;
      // A negative read time-out means no limit here; the exchange then ends only by the loop's
      // own limits.
      const int limit = ServerListClient->ReadTimeout();
      if (limit >= 0 && platform::NowMs() - ServerListPieceWaitStartMs > limit) EndServerListExchangeByTimeOut();
      return false;
    }
    // Each piece restarts the read time-out.
    ServerListPieceWaitStartMs = platform::NowMs();
    const std::vector<std::string> lines = SplitFarmPiece(piece);
    // A piece with no lines is taken but neither stored nor counted.
    if (lines.empty()) return true;

    if (ServerListFileOpen) {
      const int fd = ::open(PartName(ServerListFileName).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
      // Each piece goes to the part file as received, plus a newline, before StepFarmPiece decides
      // how many of its lines to take.
      const bool ok = fd >= 0 && WriteAll(fd, piece + "\n");
      // errno is saved before close can change it.
      const int err = errno;
      if (fd >= 0) ::close(fd);
      if (!ok) {
        WarnCannotUpdate(ServerListFileName, err);
        // A failed write drops the part file, but the lines still collect in memory, so the list
        // can complete and be parsed.
        CloseServerListFile();
      }
    }

    // StepFarmPiece gets the count and byte size of the lines held so far and says how many of
    // these lines to take, or that the list is too long.
    const FarmPieceStep step =
        StepFarmPiece(ServerListLines.size(), FarmLinesBytes(ServerListLines), lines, Limits());
    // Thrown to the catch below, which handles it as a TCP error.
    if (step.tooLong) throw platform::TcpError(platform::TcpErrorKind::LineTooLong, kTextFarmListTooLong);
    // Stops after the end line: lines behind it in the same piece are dropped, since
    // ServerListDone is then set.
    for (size_t i = 0; i < step.take && !ServerListDone; ++i) {
      ServerListLines.push_back(lines[i]);
      // The end line itself is kept in ServerListLines before the exchange is closed.
      if (FarmLineHasEof(lines[i])) {
        ServerListComplete = true;
        ServerListDone = true;
        if (ServerListClient) ServerListClient->Disconnect();
        // The list is whole: it replaces the file (before events run that
        // could start another exchange on the same file).
        if (ServerListFileOpen) {
          ServerListFileOpen = false;
          if (::rename(PartName(ServerListFileName).c_str(), ServerListFileName.c_str()) != 0) {
            WarnCannotUpdate(ServerListFileName, errno);
            ::unlink(PartName(ServerListFileName).c_str());
          }
        }
        // Events run only after the file is in place.
        ProcessMessages();
      }
    }
    // The piece is logged with network text escaped.
    LogInfo(platform::EscapeNetworkText(piece, true));
  } catch (const std::exception& e) {
    LogError(std::string("Excp CDCTF Read 5: ") + e.what());
    // Any failure, a too-long list included, ends the exchange and shows the error image.
    HandleServerListTcpError();
  }
  // Also true after a handled error, so the loop does not sleep before it sees ServerListDone.
  return true;
}

// Ends an exchange without the error image: marks it done, drops the connection and discards the
// part file.
void Tform_XClient::EndServerListExchangeByTimeOut() {
  ServerListDone = true;
  try {
    if (ServerListClient && ServerListClient->Connected()) ServerListClient->Disconnect();
  } catch (const std::exception& e) {
    LogError(std::string("Excp CDCTF 4: ") + e.what());
  }
  CloseServerListFile();
}

// Like the time-out ending, but also starts the error animation.
void Tform_XClient::HandleServerListTcpError() {
  LogError("Load Balancing: TCP error");
  ServerListDone = true;
  const int interval = Timer_RefreshServerList->Interval();
  // A negative state counts up by one each timer tick: an interval of 500 ms gives -10, about 5000
  // ms of error image; a zero interval shows none.
  BusyImageState = interval > 0 ? -(kErrorAnimationMs / interval) : 0;
  try {
    if (ServerListClient && ServerListClient->Connected()) ServerListClient->Disconnect();
  } catch (const std::exception& e) {
    LogError(std::string("Excp CDCTF 4: ") + e.what());
  }
  CloseServerListFile();
}

// The exchange loop sees this on its next pass and stops once its minimum wait is over.
void Tform_XClient::ServerListClientDisconnected() {
  LogInfo("Load Balancing: disconnected");
  ServerListDone = true;
}

void Tform_XClient::ServerListClientStatus(const std::string& text) { LogInfo("Load Balancing: " + text); }

// ---- refresh and parsing ----------------------------------------------------------

namespace {

// After a complete list the stored list of the other form is out of date.
void DeleteOtherListFile(const std::string& command) {
  // Only the other file in the app data folder is removed, wherever the new list was stored.
  if (command == kFarmCommandV001C003) {
    ::unlink(AppDataFile(GetFarmListV001C001FileName()).c_str());
  } else if (command == kFarmCommandV001C001) {
    ::unlink(AppDataFile(GetFarmListV001C003FileName()).c_str());
  }
}

}  // namespace

// Asks each grid server in turn, kFarmCommandV001C003 first and then kFarmCommandV001C001, and
// stops at the first complete answer.
void Tform_XClient::RefreshServerList(const std::string& reason) {
  // Re-entry guard: the nested loops below can run the refresh timer again.
  if (ServerListRefreshBusy) {
    LogInfo("Refresh server list is busy...");
    return;
  }
  LogInfo("Begin Refresh server list: " + reason);
  BusyImageState = 1;
  ServerListRefreshBusy = true;
  // Set at the start, so the five-minute period counts from when a refresh began.
  LastServerListRefresh = platform::NowMs();
  ServerListComplete = false;
  std::string lastCommand;
  try {
    KxStringGrid* grid = StringGrid_Servers_FarmInfo;
    // Row 0 is the header; the loop also ends when load balancing is switched off during an
    // exchange.
    for (int row = 1; row < grid->RowCount() && !ServerListComplete && cb_DoLoadBalancing->isChecked(); ++row) {
      if (ApplicationTerminating()) break;
      int port = 0;
      // Rows whose load balancing port in column 4 is not 1 to 65534 are skipped, as are invalid
      // hosts in column 1.
      if (!ParseFarmPort(S(grid->Cell(4, row)), 1, 65534, port)) continue;
      const std::string host = S(grid->Cell(1, row));
      if (!IsValidFarmHost(host)) {
        LogWarning("Load Balancing: not a valid host: " + host);
        continue;
      }
      // lastCommand keeps the command that gave the complete list, telling ParseServerList which
      // form to read.
      lastCommand = kFarmCommandV001C003;
      ConnectForServerList(host, static_cast<unsigned>(port), lastCommand);
      if (!ServerListComplete) {
        lastCommand = kFarmCommandV001C001;
        ConnectForServerList(host, static_cast<unsigned>(port), lastCommand);
      }
    }
    // With no complete answer from any row the grid keeps its rows.
    if (ServerListComplete) {
      ParseServerList(true, lastCommand);
      DeleteOtherListFile(lastCommand);
    } else if (cb_DoLoadBalancing->isChecked() && cb_DoAskLoadBalancingHostname->isChecked()) {
      ShowAskFirstTimePanel();
    }
  } catch (const std::exception& e) {
    LogError(std::string("Excp RSL: ") + e.what());
  }
  // Cleared even after an exception, since the catch above does not return.
  ServerListRefreshBusy = false;
  LogInfo("End Refresh server list");
}

// Applies a complete ServerListLines to the farm fields, the value labels and the server grid,
// keeping the selected server by name.
void Tform_XClient::ParseServerList(bool setDomain, const std::string& command) {
  if (!ServerListComplete) return;
  KxStringGrid* grid = StringGrid_Servers_FarmInfo;
  bool haveName = false;
  QString rememberedName;
  // The selected row's name in column 0 is remembered so the same server can be selected after the
  // grid is rebuilt.
  const int selected = grid->Row();
  if (selected >= 1 && selected < grid->RowCount()) {
    rememberedName = grid->Cell(0, selected);
    haveName = true;
  }

  const FarmListInfo info = ParseFarmList(ServerListLines, command);
  for (const auto& w : info.warnings) LogWarning(platform::EscapeNetworkText(w));

  // An empty list leaves the farm address, ports and labels as they were.
  if (!ServerListLines.empty()) {
    // Only kFarmCommandV001C003 with a header sets the farm address and ports; setDomain also
    // copies the domain into the edit field.
    if (command == kFarmCommandV001C003 && info.hasHeader) {
      FarmAddress = info.farmAddress;
      FarmRdpPort = info.farmRdpPort;
      FarmVeloxPort = info.farmVeloxPort;
      SetValueLabel(label_value_PreferredServer_FarmInfo, info.preferredServer);
      SetValueLabel(Label_value_PreferredServer_Auth, info.preferredServer);
      SetValueLabel(label_value_Domain_FarmInfo, info.domain);
      SetValueLabel(Label_value_PreferredDomain_Auth, info.domain);
      if (setDomain) Edit_Domain_Auth->setText(Q(info.domain));
    } else if (command == kFarmCommandV001C003 || command == kFarmCommandV001C001) {
      // Without a header the farm fields are emptied and every value label shows kNoValue.
      FarmAddress.clear();
      FarmRdpPort.clear();
      FarmVeloxPort.clear();
      for (QLabel* l : {label_value_PreferredServer_FarmInfo, Label_value_PreferredServer_Auth,
                        label_value_Domain_FarmInfo, Label_value_PreferredDomain_Auth}) {
        SetValueLabel(l, kNoValue);
      }
    }
  }

  // Five columns: name, address, RDP port, Velox port and load balancing port, matching the cells
  // written below.
  if (grid->ColCount() < 5) grid->SetColCount(5);
  // The grid is cut to one data row and that row is blanked, so an empty list leaves one empty
  // row, and three servers grow it to rows 1 to 3.
  grid->SetRowCount(2);
  for (int c = 0; c < grid->ColCount(); ++c) grid->SetCell(c, 1, QString());
  int row = 1;
  for (const auto& r : info.rows) {
    // Rows are added one at a time as entries come.
    if (row >= grid->RowCount()) grid->SetRowCount(row + 1);
    grid->SetCell(0, row, CellText(r.name));
    grid->SetCell(1, row, CellText(r.ip));
    grid->SetCell(2, row, CellText(r.rdpPort));
    grid->SetCell(3, row, CellText(r.veloxPort));
    grid->SetCell(4, row, CellText(r.lbPort));
    ++row;
  }

  // Falls back to row 1 when nothing was selected or the name is gone.
  int select = 1;
  if (haveName) {
    for (int r = 1; r < grid->RowCount(); ++r) {
      // Names are compared without case.
      if (grid->Cell(0, r).compare(rememberedName, Qt::CaseInsensitive) == 0) {
        select = r;
        break;
      }
    }
  }
  grid->SetRow(select);
}

// Loads a stored list into ServerListLines and, once complete, into the grid as the
// kFarmCommandV001C003 form.
void Tform_XClient::Read_V001C003_file(const std::string& name, bool setDomain) {
  std::string fileName = name.empty() ? AppDataFile(GetFarmListV001C003FileName()) : name;
  const auto& args = Args();
  std::string fromArgs;
  // The second program argument wins when it names a regular file, then the fourth; otherwise
  // name, or the app data file when name is empty.
  if (args.size() >= 2 && IsRegularFile(fromArgs = ExpandVariables(args[1]))) {
    fileName = fromArgs;
  } else if (args.size() >= 4 && IsRegularFile(fromArgs = ExpandVariables(args[3]))) {
    fileName = fromArgs;
  }
  LogInfo("Begin Read_V001C003_file: " + fileName + " [" + BoolToText(setDomain) + "]");
  if (IsRegularFile(fileName)) {
    LogInfo("File: " + fileName);
    std::string text;
    bool tooBig = false;
    // errno below is the one left by the failed open or read.
    if (!ReadSmallFile(fileName, kMaxListFileBytes, text, tooBig)) {
      LogWarning("Can not read file: " + fileName);
      LogWarning(OsErrorText(static_cast<uint32_t>(errno)));
    } else {
      const FarmReply list = ReadFarmListText(text, Limits());
      // A file over the limit, or a text ReadFarmListText finds too long, leaves the current lines
      // untouched.
      if (tooBig || list.state == FarmReplyState::TooLong) {
        LogWarning("File too long: " + fileName);
      } else {
        ServerListLines = list.lines;
        // Only a complete text sets ServerListComplete; nothing here clears it, and while it is
        // true the lines just read are parsed.
        if (list.state == FarmReplyState::Complete) ServerListComplete = true;
        if (ServerListComplete) ParseServerList(setDomain, kFarmCommandV001C003);
      }
    }
  } else {
    LogInfo("File does not exist: " + fileName);
  }
  // Reports the flag, which may still be true from an earlier list.
  LogInfo("End Read_V001C003_file: " + BoolToText(ServerListComplete));
}

// ---- ask-first-time panel ------------------------------------------------------------

void Tform_XClient::ShowAskFirstTimePanel() {
  // Swaps the login panel for the first-server panel and makes its OK button the default, so Enter
  // submits the address.
  panel_AskFirstTime->show();
  Panel_UserPswDomain->hide();
  bn_Connect_Auth->setDefault(false);
  bn_OkFirstTimeServer_AskFirstTime->setDefault(true);
  edit_FirstTimeServerAddress_AskFirstTime->setFocus();
  bn_OtherFarm_Auth->show();
}

void Tform_XClient::bn_OkFirstTimeServer_AskFirstTimeClick() {
  // Disabled through both exchanges, so the button cannot start another during their nested loops.
  bn_OkFirstTimeServer_AskFirstTime->setEnabled(false);
  BusyImageState = 0;
  int port = 0;
  // At most six characters of the port field are parsed, accepted from 1 to 65534.
  if (ParseFarmPort(S(edit_FirstTimeServerPort_AskFirstTime->text().left(6)), 1, 65534, port)) {
    const std::string host = S(edit_FirstTimeServerAddress_AskFirstTime->text().trimmed());
    std::string command = kFarmCommandV001C003;
    ConnectForServerList(host, static_cast<unsigned>(port), command);
    if (!ServerListComplete) {
      command = kFarmCommandV001C001;
      ConnectForServerList(host, static_cast<unsigned>(port), command);
    }
    // On failure the panel stays open for another address.
    if (ServerListComplete) {
      panel_AskFirstTime->hide();
      Panel_UserPswDomain->show();
      bn_OkFirstTimeServer_AskFirstTime->setDefault(false);
      bn_Connect_Auth->setDefault(true);
      ParseServerList(true, command);
      DeleteOtherListFile(command);
    }
  }
  bn_OkFirstTimeServer_AskFirstTime->setEnabled(true);
}

void Tform_XClient::bn_OtherFarm_AuthClick() { ShowAskFirstTimePanel(); }

// ---- timer and check boxes ---------------------------------------------------------------

void Tform_XClient::Timer_RefreshServerListTimer(KxTimer* sender) {
  // A call with no sender uses the refresh timer itself.
  KxTimer* timer = sender ? sender : Timer_RefreshServerList;
  // Tag counts down one per tick: a tag of 2 reaches 1 on the next tick and triggers a refresh
  // there; 3 waits one tick longer.
  if (timer->Tag() > 0) timer->SetTag(timer->Tag() - 1);
  if (isVisible()) {
    // Refreshes only while the window is visible: five minutes after the last refresh began, or
    // when the countdown hits 1.
    const bool due = platform::NowMs() - LastServerListRefresh >= kRefreshEveryMs || timer->Tag() == 1;
    if (due && !ServerListRefreshBusy) RefreshServerList("2");
  }

  const bool lb = cb_DoLoadBalancing->isChecked();
  // States 0 to 4 each show one busy image, 0 when idle; a negative state shows the error image
  // instead; without load balancing all are hidden.
  for (int i = 0; i < 5; ++i) image_busy[i]->setVisible(lb && BusyImageState == i);
  images_error->setVisible(lb && BusyImageState < 0);

  if (BusyImageState > 0) {
    ++BusyImageState;
    // States cycle 1, 2, 3, 4, then back to 1 while a refresh is busy, or to 0 once it has ended.
    if (BusyImageState > 4) BusyImageState = ServerListRefreshBusy ? 1 : 0;
  } else if (BusyImageState < 0) {
    // The error countdown climbs back to 0.
    ++BusyImageState;
  } else {
    bool connected = false;
    try {
      connected = ServerListClient && ServerListClient->Connected();
    } catch (const std::exception&) {
    }
    // An idle state starts the animation when a connection is open; an exception from Connected
    // counts as not connected.
    if (connected) BusyImageState = 1;
  }
}

void Tform_XClient::bn_GetListClick() {
  // Tag 2 brings the refresh on the next tick; nothing happens with the SSL gateway on.
  if (cb_DoLoadBalancing->isChecked() && !cb_DoSSLGateway->isChecked()) Timer_RefreshServerList->SetTag(2);
}

void Tform_XClient::Edit_UserName_AuthChange() {
  if (Edit_UserName_Auth->text().isEmpty()) Edit_Password_Auth->clear();
  // Tag 3 brings the refresh on the second tick, and each change sets it back to 3.
  if (!cb_DoSSLGateway->isChecked()) Timer_RefreshServerList->SetTag(3);
}

void Tform_XClient::cb_DoLoadBalancingClick() {
  const bool lb = cb_DoLoadBalancing->isChecked();
  const bool ssl = cb_DoSSLGateway->isChecked();
  // Farm features apply only with load balancing on and the SSL gateway off; the host field stays
  // shown for the gateway.
  const bool farm = lb && !ssl;
  Edit_Domain_Auth->setVisible(!lb);
  Label_Domain_Auth->setVisible(!lb);
  Edit_Host_Auth->setVisible(!lb || ssl);
  Label_Host_Auth->setVisible(!lb || ssl);
  Panel_PreferredServerDomain_Auth->setVisible(farm);

  // The timer runs only in farm mode; tag 3 schedules a refresh two ticks after switching on.
  Timer_RefreshServerList->SetEnabled(farm);
  bn_GetList->setEnabled(lb);
  if (Timer_RefreshServerList->Enabled()) {
    Timer_RefreshServerList->SetTag(3);
  } else {
    for (QLabel* image : image_busy) image->hide();
    images_error->hide();
  }

  cb_DoAskLoadBalancingHostname->setEnabled(farm);
  bn_OtherFarm_Auth->setVisible(farm);
  if (!farm) {
    panel_AskFirstTime->hide();
    Panel_UserPswDomain->show();
  }

  // Load balancing forces Velox on and locks the box; cb_DoVeloxClick applies the change.
  if (lb) {
    cb_DoVelox->setChecked(true);
    cb_DoVelox->setEnabled(false);
    cb_DoVeloxClick();
  } else {
    cb_DoVelox->setEnabled(true);
  }
}

void Tform_XClient::cb_DoAskLoadBalancingHostnameClick() {
  // The other-farm button and the panels follow farm mode, not this box's own state.
  const bool farm = cb_DoLoadBalancing->isChecked() && !cb_DoSSLGateway->isChecked();
  bn_OtherFarm_Auth->setVisible(farm);
  if (!farm) {
    panel_AskFirstTime->hide();
    Panel_UserPswDomain->show();
  }
}
