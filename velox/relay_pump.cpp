#include "velox/relay_pump.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/environment.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "foundation/timestamps.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "velox/handoff.h"

using platform::TcpError;

namespace {

// The handlers of a profile without its own: nothing of the later parts.
// Never destroyed: connection threads use them until the program's way out
// has stopped the listeners.
TunnelRecordHandlers& DefaultHandlers() {
  static auto* none = new TunnelRecordHandlers;
  return *none;
}

std::atomic<uint64_t> g_throttleSleeps{0};
std::atomic<uint64_t> g_passes{0};

}  // namespace

uint64_t TunnelThrottleSleeps() { return g_throttleSleeps.load(std::memory_order_relaxed); }
uint64_t TunnelPasses() { return g_passes.load(std::memory_order_relaxed); }

bool IsNormalEnd(const std::string& message) { return platform::IsClosedPeerMessage(message); }

bool IsNormalEnd(const std::exception& e) {
  const auto* tcp = dynamic_cast<const TcpError*>(&e);
  return (tcp && tcp->IsClosedPeer()) || IsNormalEnd(std::string(e.what()));
}

std::string WithMessage(const std::string& text, const std::string& message) {
  return message.empty() ? text : text + "\r\n" + message;
}

void TunnelRecordHandlers::HandleRecord(TunnelRelay& relay, std::string_view code, const uint8_t* record) {
  if (code == "r015") {
    const auto r = ReadRecord<type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply>(record);
    relay.Error("Received unknown Command/Reply: $" + LongToHex(r.Command));
    return;
  }
  relay.Info("Record not handled: " + std::string(code));
}

// ---------------------------------------------------------------- common

TunnelRelay::TunnelRelay(const TunnelProfile& profile, TunnelContext& context)
    : profile_(profile), context_(context), handlers_(profile.handlers ? *profile.handlers : DefaultHandlers()) {}

void TunnelRelay::Info(const std::string& text) const {
  if (profile_.logInfo) profile_.logInfo(text);
}
void TunnelRelay::Warning(const std::string& text) const {
  if (profile_.logWarning) profile_.logWarning(text);
}
void TunnelRelay::Error(const std::string& text) const {
  if (profile_.logError) profile_.logError(text);
}

const std::string& TunnelRelay::ErrorText(int n) const {
  static const auto* none = new std::string;  // outlives every connection thread
  if (!profile_.errorTexts || n < 1 || n > kTunnelErrorCount) return *none;
  return (*profile_.errorTexts)[static_cast<std::size_t>(n - 1)];
}

// A closed peer is the normal end of a connection: its text never reaches
// the hand-off, so the GUI thread cannot catch it there before it is gone.
void TunnelRelay::SetUserError(const std::string& text, const std::string& message, bool normalEnd) {
  if (normalEnd || IsNormalEnd(message)) return;
  if (profile_.setLastError) profile_.setLastError(WithMessage(text, message));
}

void TunnelRelay::Fail(const std::string& text, const std::string& message, const std::string& step, int pauseMs,
                       bool normalEnd) {
  context_.NoteEnd(text);
  Error(WithMessage(text, message));
  SetUserError(text, message, normalEnd);
  platform::SleepMs(pauseMs);
  DisconnectLocalClient(step);
  throw PassEnded{};
}

void TunnelRelay::Fail(const std::string& text, const std::exception& e, const std::string& step, int pauseMs) {
  Fail(text, e.what(), step, pauseMs, IsNormalEnd(e));
}

void TunnelRelay::DisconnectLocalClient(const std::string& step) {
  try {
    platform::TcpConnection* local = context_.Connection();
    if (local == nullptr) {
      Info("Disconnect [" + step + "-2]");
      return;
    }
    Info("Disconnect [" + step + "-3]");
    context_.NoteEnd("Disconnect [" + step + "]");
    context_.EndProgramSide();
  } catch (...) {
  }
}

// Ends the program's connection at once, before the failure's pause; why
// is the failure's text.
void TunnelRelay::CloseLocalSocket(const std::string& why) {
  context_.NoteEnd(why);
  platform::TcpConnection* local = context_.Connection();
  if (local && local->Connected()) context_.EndProgramSide();
}

std::string TunnelRelay::BothConnected() {
  platform::TcpClient* up = context_.UpstreamClient.get();
  platform::TcpConnection* local = context_.Connection();
  return BoolToText(up && up->Connected()) + " " + BoolToText(local && local->Connected());
}

// An answer to a server that has closed or reset the connection cannot go
// out any more: it is skipped, so that what the server sent before still
// reaches the program; the close then ends the connection.
bool TunnelRelay::SkippedAfterServerClose(const std::string& write, const std::exception& e) const {
  const auto* tcp = dynamic_cast<const TcpError*>(&e);
  if (tcp == nullptr || !tcp->IsClosedPeer() || Stop()) return false;
  Info(write + " not sent, the server has closed the connection: " + e.what());
  return true;
}

// The record goes behind what waits for the server: sent means it is on its
// way in order, as far as the server takes it.
TunnelRelay::Written TunnelRelay::WriteRecord(const void* record, std::size_t size, const std::string& step,
                                              const char* failStep) {
  platform::TcpClient* up = context_.UpstreamClient.get();
  if (!up) return Written::Sent;
  try {
    const iovec piece{const_cast<void*>(record), size};
    context_.ToServer.Send(*up, &piece, 1);
    context_.LastWriteMs = platform::NowMs();
    moved_ = true;
    return Written::Sent;
  } catch (const std::exception& e) {
    if (SkippedAfterServerClose("Write[" + step + "]", e)) {
      context_.ToServer.Clear();
      return Written::Skipped;
    }
    Error("Write[" + step + "] :" + e.what());
    platform::SleepMs(profile_.writeFailurePauseMs);
    if (failStep) DisconnectLocalClient(failStep);
    return Written::Failed;
  }
}

bool TunnelRelay::ServerTakesRecords() const {
  const platform::TcpClient* up = context_.UpstreamClient.get();
  return up && up->TakesWrites();
}

bool TunnelRelay::ServerHasRoom() const {
  return ServerTakesRecords() && context_.ToServer.Size() < TunnelContext::kToServerRoom;
}

// Once the server takes nothing more, the program's bytes are still read
// (and dropped) while what the server sent before reaches the program.
bool TunnelRelay::TakesFromProgram() const {
  return context_.ToServer.Size() < TunnelContext::kToServerRoom || !ServerTakesRecords();
}

bool TunnelRelay::TakesFromServer() const { return context_.ToProgram.Empty() && HandlesRecords(); }

bool TunnelRelay::HandlesRecords() const {
  return serverClosed_ || context_.ToServer.Size() < TunnelContext::kToServerMost;
}

// Every byte the program sent before its end goes to the server: what is
// still unread in its socket is read now, whatever already waits for the
// server (a reset leaves readable what came before it). Writing it, and the
// server's end, are the listener's once the connection ends.
void TunnelRelay::ProgramLeft() {
  if (context_.Connection()->Interrupted()) context_.NoteEnd("a stop");
  ReadProgramRest(0);
  throw PassEnded{};
}

bool TunnelRelay::ReadProgramRest(int waitMs) {
  platform::TcpConnection* local = context_.Connection();
  if (local == nullptr || local->Handle() < 0) return true;
  const int64_t start = platform::SystemClock().NowMs();
  int receiveBuffer = 0;
  socklen_t size = sizeof receiveBuffer;
  ::getsockopt(local->Handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &size);
  const std::size_t most = std::max(kMostProgramRest, 2 * static_cast<std::size_t>(std::max(receiveBuffer, 0)));
  std::size_t total = 0;
  try {
    for (;;) {
      const std::size_t n = ReadProgram();
      total += n;
      // More than an ending program can hold on its way: one still at work.
      if (total >= most) break;
      if (n > 0) continue;
      const int64_t left = waitMs - (platform::SystemClock().NowMs() - start);
      if (left <= 0 || platform::WaitFd(local->Handle(), POLLIN | POLLRDHUP, static_cast<int>(left)) <= 0) break;
    }
  } catch (const TcpError&) {
    // The program's end, read with everything before it (or a stop's cut,
    // which the connection remembers as such).
  }
  return context_.ProgramEnded();
}

// A stop: the program may be ending right now, so its end is awaited a
// moment; once read, what it sent goes to the server and the server's end
// follows in order. The server's stream has not ended: the program's end
// is a cut.
void TunnelRelay::EndForStop(const std::string& step) {
  context_.MarkEndingInOrder();
  context_.NoteEnd("a stop");
  ReadProgramRest(kProgramRestWaitMs);
  DisconnectLocalClient(step);
}

// The server's side has gone. A close or reset by the server is the normal
// end of a session; any other failure is a lost server, shown to the user
// once a connection.
void TunnelRelay::UpstreamEnded(const std::string& step) {
  platform::TcpClient* up = context_.UpstreamClient.get();
  const std::optional<TcpError> reason = up ? up->EndReason() : std::nullopt;
  const bool closed = !reason || reason->IsClosedPeer();
  if (up && up->Interrupted()) {
    context_.NoteEnd("a stop");
  } else if (reason && !context_.ServerEnded()) {
    context_.NoteEnd(reason->what());
  }
  if (closed) DrainBuffer();
  const std::string words = BothConnected();
  if (closed) {
    Info("Server closed the connection: " + words + (reason ? std::string(" ") + reason->what() : std::string()));
  } else if (!context_.UpstreamLossReported) {
    context_.UpstreamLossReported = true;
    const std::string& e23 = ErrorText(23);
    if (profile_.setLastError) profile_.setLastError(e23);
    Warning(e23 + ": " + words);
    Warning(e23 + ": " + reason->what());
  }
  CloseLocalSocket(context_.EndWhy);
  DisconnectLocalClient(step);
  throw PassEnded{};
}

// The server closed its side: every whole record it sent before is still
// handled (data to the program, control records run), then the connection
// ends. A record cut off by the close is dropped.
void TunnelRelay::DrainBuffer() {
  RecordBuffer& b = context_.RecvRecord;
  auto wholeRecord = [&] {
    if (b.Fill() < 4) return false;
    if (ReceiveGroupOf(CodeAt(b.Data())) != 0) return CompleteRecordWaits();
    const uint16_t size = b.Fill() >= 8 ? ReadWord(b.Data(), 4) : 0;
    return b.Data()[0] == 'r' && size >= 8 && size <= b.Fill();
  };
  serverClosed_ = true;
  try {
    while (wholeRecord()) {
      const std::size_t before = b.Staged();
      HandleBuffer();
      if (b.Staged() == before) break;
    }
  } catch (const PassEnded&) {
    throw;
  } catch (const std::exception& e) {
    Fail(ErrorText(30) + profile_.passErrorTag, e, "61", profile_.failurePauseMs);
  }
}

// ---------------------------------------------------------------- opening

void TunnelRelay::Connect() {
  try {
    TunnelContext& c = context_;
    TunnelServer& l = Listener();
    platform::TcpConnection* local = c.Connection();
    // 1.
    if (Stop()) return DisconnectOnConnect("-1");
    if (!c.UpstreamClient) return DisconnectOnConnect("0");
    // 2. The local socket.
    platform::SetNoDelay(local->Handle(), true);
    Info(SetSocketBuffers("RCV-1", local->Handle(), SO_RCVBUF, false));
    Info(SetSocketBuffers("SND-1", local->Handle(), SO_SNDBUF, false));
    // 3.
    Info(profile_.connectLine);
    Info("FT Info: maximum filesize: " + FormatMaxFileSize(c.FTMaxSizeUnlimited, c.FTMaxSizeValue, c.FTMaxSizeUnit));
    // 4.
    local->SetReadTimeout(kTunnelReadTimeoutMs);
    local->SetWriteTimeout(c.WriteTimeoutMs);
    // 5. A connection left over from before.
    if (c.UpstreamClient->Handle() >= 0) {
      try {
        c.UpstreamClient->Disconnect(false);
      } catch (const std::exception& e) {
        Error("Error while disconnecting the client from the server: \r\n" + std::string(e.what()) + " [" +
              profile_.errorCodeWord + "E2]");
        platform::SleepMs(profile_.failurePauseMs);
      }
    }
    // 6.
    if (Stop()) return DisconnectOnConnect("1");
    if (!c.UpstreamClient) return DisconnectOnConnect("2");
    // 7. and 8.
    bool stopped = false;
    // A program that left before the connection was up waits for no error.
    bool programLeft = false;
    try {
      const std::string host = platform::LowerAscii(l.Settings.UpstreamHost);
      Info("Connect client to server [c]: " + host + " " + std::to_string(l.Settings.UpstreamPort));
      c.UpstreamClient->SetPort(l.Settings.UpstreamPort);
      c.UpstreamClient->SetHost(host);
      if (Stop()) {
        DisconnectOnConnect("3");
        stopped = true;
      } else {
        c.UpstreamClient->SetConnectTimeout(kTunnelConnectTimeoutMs);
        try {
          c.UpstreamClient->Connect();
        } catch (...) {
          if (profile_.afterConnectLines)
            for (const std::string& line : profile_.afterConnectLines(c)) Info(line);
          throw;
        }
        if (profile_.afterConnectLines)
          for (const std::string& line : profile_.afterConnectLines(c)) Info(line);
      }
      if (!stopped && c.UpstreamClient->Connected()) {
        try {
          const int fd = c.UpstreamClient->Handle();
          platform::SetNoDelay(fd, true);
          Info(SetSocketBuffers("RCV-2", fd, SO_RCVBUF, false));
          Info(SetSocketBuffers("SND-2", fd, SO_SNDBUF, false));
          if (profile_.connectedLines)
            for (const std::string& line : profile_.connectedLines(c)) Info(line);
        } catch (const std::exception& e) {
          Info(std::string("BUF-2: ") + e.what());
        }
      }
    } catch (const std::exception& e) {
      // 9. The connect failed.
      const std::string message = e.what();
      programLeft = local->PeerGone();
      if (profile_.lastError && profile_.lastError().empty()) {
        // A server that closes or resets before the connection is up is a
        // failed connect, never a normal end; a stop is no error to show.
        Error(WithMessage(ErrorText(17), message));
        if (profile_.setLastError && !Stop() && !programLeft)
          profile_.setLastError(WithMessage(ErrorText(17), message));
      } else {
        Error(message + " [" + profile_.errorCodeWord + "E17]");
      }
      platform::SleepMs(profile_.failurePauseMs);
      DisconnectOnConnect("5");
    }
    // 10.
    if (!Stop() && c.UpstreamClient && c.UpstreamClient->Connected()) {
      SendOpeningRecords();
      return;
    }
    // 11.
    const bool upConnected = c.UpstreamClient && c.UpstreamClient->Connected();
    const std::string words = BoolToText(upConnected) + " " + BoolToText(local->Connected()) + " " +
                              BoolToText(Stop()) + " " + BoolToText(c.UpstreamClient != nullptr);
    if (profile_.lastError && profile_.lastError().empty()) {
      const std::string text = ErrorText(19) + " " + words;
      Error(text);
      // A stop is no error the user has to see.
      if (profile_.setLastError && !Stop() && !programLeft) profile_.setLastError(text);
    } else {
      Error(words + " [" + profile_.errorCodeWord + "E19]");
    }
    CloseLocalSocket(ErrorText(19));
    DisconnectOnConnect("16");
  } catch (...) {
    // 12.
  }
}

void TunnelRelay::SendOpeningRecords() {
  TunnelContext& c = context_;
  TunnelServer& l = Listener();
  c.UpstreamClient->SetReadTimeout(kTunnelReadTimeoutMs);
  c.UpstreamClient->SetWriteTimeout(c.WriteTimeoutMs);
  c.ServerBuild = 0;
  c.ServerSubBuild = 0;
  c.ClientBuild = 119;
  c.ClientSubBuild = 1;
  c.ClientPlatform = 4;

  // Each record's guards skip only that record.
  auto guarded = [&](const char* stopStep, const char* missingStep, const char* notConnectedStep) {
    if (Stop()) {
      DisconnectOnConnect(stopStep);
      return false;
    }
    if (!c.UpstreamClient) {
      DisconnectOnConnect(missingStep);
      return false;
    }
    if (!c.UpstreamClient->Connected()) {
      DisconnectOnConnect(notConnectedStep);
      return false;
    }
    return true;
  };
  auto send = [&](const void* record, std::size_t size) {
    c.UpstreamClient->Write(record, size);
    c.LastWriteMs = platform::NowMs();
  };
  try {
    if (guarded("6", "7", "8")) {
      const auto r = Make_r001(l.Settings.ClientIdText, l.Settings.UseClientIdWord ? l.Settings.ClientIdWord : 1);
      send(&r, sizeof r);
    }
    if (guarded("9", "10", "11")) {
      const auto r = Make_r004(AddressForServer(LocalIPAddresses()), GetHostName());
      send(&r, sizeof r);
    }
    if (l.Settings.DoVelox && guarded("12", "13", "14")) {
      const int64_t features = l.ClientFeatures.load();
      const auto r = Make_Features("r006", features);
      Info("Tell Server I do features[9]:");
      static const char* const kPrintModes[4] = {" Leave print files on server", " Copy print files to client",
                                                 " Move print files to client", " Print print files on client"};
      Info(kPrintModes[(features & 12) >> 2]);
      send(&r, sizeof r);
    }
  } catch (const std::exception& e) {
    const std::string message = e.what();
    Error(WithMessage(ErrorText(18), message));
    SetUserError(ErrorText(18), message, IsNormalEnd(e));
    platform::SleepMs(profile_.failurePauseMs);
    DisconnectOnConnect("15");
  }
}

void TunnelRelay::Disconnect() {
  try {
    Info("Local Client disconnect");
  } catch (const std::exception& e) {
    Error(WithMessage(ErrorText(20), e.what()));
    SetUserError(ErrorText(20), e.what());
  }
}

// ---------------------------------------------------------------- a pass

void TunnelRelay::Pass() {
  g_passes.fetch_add(1, std::memory_order_relaxed);
  moved_ = false;
  try {
    if (EntryChecks()) Wait();
    // C. Throttle: an idle connection whose waits return at once does not
    // spin. It is a guard for the processor, so it sleeps in real time.
    if (context_.IdleCycles >= kIdleCyclesBeforeSleep) {
      context_.IdleCycles = 0;
      g_throttleSleeps.fetch_add(1, std::memory_order_relaxed);
      platform::SystemClock().SleepMs(50);
    }
    if (!Guards()) return;
    // D. The work of the pass.
    try {
      SendWaiting();
      LocalToServer();
      ServerToBuffer();
      HandleBuffer();
      OutgoingWork();
      KeepAlive();
    } catch (const PassEnded&) {
      throw;
    } catch (const std::exception& e) {
      Fail(ErrorText(30) + profile_.passErrorTag, e, "61", profile_.failurePauseMs);
    }
  } catch (const PassEnded&) {
  }
  context_.LastPassMovedBytes = moved_;
  if (moved_) context_.IdleCycles = 0;
}

// A. False when the pass goes straight to the throttle and guards.
bool TunnelRelay::EntryChecks() {
  TunnelContext& c = context_;
  if (Stop()) {
    EndForStop("19");
    throw PassEnded{};
  }
  if (!c.UpstreamClient) {
    Error(ErrorText(22));
    SetUserError(ErrorText(22), "");
    DisconnectLocalClient("20");
    throw PassEnded{};
  }
  if (!UpstreamConnected()) {
    if (c.UpstreamWasConnected) UpstreamEnded("21");
    Warning("Cannot write (yet) client to server: " + BothConnected());
    platform::SleepMs(profile_.failurePauseMs);
    return false;
  }
  return true;
}

// Bytes taken from the server beyond the receive buffer's window count as
// bytes its connection still holds: a close behind them waits until they
// have come into the window.
bool TunnelRelay::UpstreamConnected() const {
  const RecordBuffer& b = context_.RecvRecord;
  return context_.UpstreamClient->StillConnected() || b.Staged() > b.Fill();
}

bool TunnelRelay::CompleteRecordWaits() const {
  const RecordBuffer& b = context_.RecvRecord;
  if (b.Fill() < 4) return false;
  const std::string_view code = CodeAt(b.Data());
  if (code == "r003") return R003FormAt(b.Data(), b.Fill(), serverClosed_) != R003Form::None;
  for (const ReceivedRecord& r : kReceiveGroup1)
    if (r.code == code) return r.isComplete(b.Data(), b.Fill());
  for (const ReceivedRecord& r : kReceiveGroup2)
    if (r.code == code) return r.isComplete(b.Data(), b.Fill());
  return true;  // an unknown record is dealt with at once
}

// B. The wait: a poll on both connections, for the directions a pass can
// move now. Bytes a side already holds, or a whole record waiting in the
// receive buffer, mean no waiting, when the pass takes that side's bytes.
void TunnelRelay::Wait() {
  TunnelContext& c = context_;
  platform::TcpClient* up = c.UpstreamClient.get();
  platform::TcpConnection* local = c.Connection();
  try {
    c.UpstreamWasConnected = true;
    const bool fromProgram = TakesFromProgram();
    const bool fromServer = TakesFromServer();
    int timeout;
    try {
      timeout = static_cast<int>(c.SelectTimeoutBase);
      if (!c.LoFSFolder.empty()) timeout = 50;
      if (c.FinishingFiles > 0) timeout = 10;
      // A transfer to the server goes on at once while the server has room
      // for it; without room, the wait ends as soon as the server takes bytes.
      const bool transferGoesOn = c.TransferToServerBusy && !c.TransferPaused && ServerHasRoom();
      if (transferGoesOn || (fromProgram && !local->Drained()) || (fromServer && !up->Drained()) ||
          (HandlesRecords() && CompleteRecordWaits()))
        timeout = 0;
      // Bytes waiting for a side: whether it still takes them is looked at
      // often enough for the write limit.
      if ((!c.ToServer.Empty() || !c.ToProgram.Empty()) && timeout > platform::kStallLookMs)
        timeout = platform::kStallLookMs;
    } catch (...) {
      timeout = 50;
    }
    c.SelectTimeout = timeout;
    const platform::WaitFor program{local->Handle() >= 0 ? local : nullptr, fromProgram, !c.ToProgram.Empty()};
    const platform::WaitFor server{up, fromServer, !c.ToServer.Empty()};
    if (timeout == 0) {
      ++c.IdleCycles;
      // No waiting, but a look at a connection whose last read emptied it:
      // a steady stream one way never holds up the other.
      if (up->Drained() || local->Drained()) platform::WaitReady(program, server, 0);
      return;
    }
    const int64_t start = platform::SystemClock().NowMs();
    // A stop ends the wait at once.
    const platform::WaitResult r = platform::WaitReady(program, server, timeout, Listener().StopWakeFd());
    const int64_t d = platform::SystemClock().NowMs() - start;
    if (d >= 2 || d >= timeout) {
      c.IdleCycles = 0;
    } else {
      ++c.IdleCycles;
    }
    if (r.error != 0) {
      Error("select: " + OsErrorText(static_cast<uint32_t>(r.error)));
      platform::SleepMs(50);
    }
  } catch (const std::exception& e) {
    Fail(ErrorText(30) + " [1]", e, "22", profile_.failurePauseMs);
  }
}

// C. Guards; false when the pass ends here.
bool TunnelRelay::Guards() {
  TunnelContext& c = context_;
  platform::TcpConnection* local = c.Connection();
  if (local == nullptr) {
    DisconnectLocalClient("27");
    return false;
  }
  if (local->GetIoHandler() == nullptr) {
    DisconnectLocalClient("28");
    return false;
  }
  if (Stop()) {
    EndForStop("23");
    return false;
  }
  if (!c.UpstreamClient) {
    DisconnectLocalClient("24");
    return false;
  }
  if (!UpstreamConnected()) {
    if (c.UpstreamWasConnected) UpstreamEnded("25");
    DisconnectLocalClient("25");
    return false;
  }
  if (c.UpstreamClient->GetIoHandler() == nullptr) {
    DisconnectLocalClient("26");
    return false;
  }
  return true;
}

// D.0 What waits for either side goes out as far as that side takes it; a
// side that took nothing for the write limit ends the connection as a
// write to it would.
void TunnelRelay::SendWaiting() {
  TunnelContext& c = context_;
  platform::TcpConnection* local = c.Connection();
  platform::TcpClient* up = c.UpstreamClient.get();
  auto timedOut = [] { return platform::TcpError(platform::TcpErrorKind::WriteTimeout, platform::kTextWriteTimedOut); };
  if (!c.ToProgram.Empty()) {
    try {
      if (c.ToProgram.Flush(*local) > 0) moved_ = true;
    } catch (const std::exception& e) {
      ProgramWriteFailed(e);
    }
    if (c.ToProgram.Stalled(*local, c.WriteTimeoutMs)) {
      local->FailWith(timedOut());
      Fail(ErrorText(27), timedOut(), "32", profile_.failurePauseMs);
    }
  }
  if (!c.ToServer.Empty()) {
    const std::size_t waiting = c.ToServer.Size();
    try {
      if (c.ToServer.Flush(*up) > 0) moved_ = true;
    } catch (const std::exception& e) {
      if (!SkippedAfterServerClose(std::to_string(waiting) + " bytes for the server", e))
        Fail(ErrorText(24), e, "29", profile_.failurePauseMs);
      c.ToServer.Clear();
    }
    if (c.ToServer.Stalled(*up, c.WriteTimeoutMs)) {
      up->FailWith(timedOut());
      Fail(ErrorText(24), timedOut(), "29", profile_.failurePauseMs);
    }
  }
}

// D.1 What the program sent goes to the server as r002 records, while the
// server has room for them; what waits then goes out as far as it takes it.
void TunnelRelay::LocalToServer() {
  TunnelContext& c = context_;
  if (c.Connection()->Drained() || !TakesFromProgram()) return;
  std::size_t n = 0;
  try {
    n = ReadProgram();
  } catch (const TcpError&) {
    ProgramLeft();
  }
  if (n == 0) return;
  moved_ = true;
  // Once the server has closed, the program's bytes have nowhere to go; the
  // first of them said so in the log.
  if (!ServerTakesRecords()) return;
  try {
    c.ToServer.Flush(*c.UpstreamClient);
  } catch (const std::exception& e) {
    // Part of the records may have gone: the stream cannot go on. A server
    // that has closed takes nothing more, but what it sent before is still
    // handled.
    if (!SkippedAfterServerClose(std::to_string(n) + " bytes of the program", e))
      Fail(ErrorText(24), e, "29", profile_.failurePauseMs);
    c.ToServer.Clear();
  }
}

// One read fills the data of up to kSendRecords records in place at the end
// of what waits for the server; the bytes read (0: none now; dropped once
// the server takes nothing more). Throws the program's TcpError at its end.
std::size_t TunnelRelay::ReadProgram() {
  TunnelContext& c = context_;
  constexpr std::size_t kRecords = TunnelContext::kSendRecords;
  uint8_t* records = c.ToServer.Reserve(kRecords * kAllOfThemSize);
  iovec data[kRecords];
  for (std::size_t i = 0; i < kRecords; ++i) data[i] = {records + i * kAllOfThemSize + 6, kMaxRdpDataLength};
  const std::size_t n = c.Connection()->ReadAvailable(data, static_cast<int>(kRecords));
  if (n == 0 || !ServerTakesRecords()) return n;
  // Every record but the last is full.
  std::size_t length = 0;
  for (std::size_t left = n; left > 0;) {
    const auto chunk = static_cast<uint16_t>(std::min<std::size_t>(left, kMaxRdpDataLength));
    uint8_t* record = records + length;
    std::memcpy(record, "r002", 4);
    std::memcpy(record + 4, &chunk, sizeof chunk);
    length += chunk + 6;
    left -= chunk;
  }
  c.ToServer.Commit(length);
  c.LastWriteMs = platform::NowMs();
  return n;
}

// D.2 What the server sent is taken in one large read behind the receive
// buffer's window, while the window is not full yet.
void TunnelRelay::ServerToBuffer() {
  RecordBuffer& b = context_.RecvRecord;
  platform::TcpClient* up = context_.UpstreamClient.get();
  if (!TakesFromServer() || b.Staged() >= RecordBuffer::kCapacity || up->Drained()) return;
  std::size_t room = 0;
  uint8_t* tail = b.ReadTail(room);
  std::size_t r = 0;
  try {
    r = up->ReadAvailable(tail, room);
  } catch (const TcpError&) {
    UpstreamEnded("21");
  }
  b.CommitRead(r);
  if (r > 0) moved_ = true;
}

// D.3 to D.5 The records at the front of the receive buffer. Data the
// program does not take at once waits for it while the records behind are
// handled; no more is read from the server until the program has taken it.
void TunnelRelay::HandleBuffer() {
  TunnelContext& c = context_;
  RecordBuffer& b = c.RecvRecord;
  if (b.Fill() < 4 || !HandlesRecords()) return;
  c.LastReadMs = platform::NowMs();
  bool handled = false;
  switch (ReceiveGroupOf(CodeAt(b.Data()))) {
    case 1:
      handled = HandleGroup1();
      break;
    case 2:
      handled = HandleGroup2();
      break;
    default:
      HandleUnknown();
      return;
  }
  // A record that can never be complete ends the connection: nothing could
  // be read or removed any more.
  if (IsOversizedRdpData(b.Data(), b.Fill())) {
    CloseLocalSocket(ErrorText(25));
    Fail(ErrorText(25), "r002 $" + LongToHex(ReadWord(b.Data(), 4)), "47", profile_.failurePauseMs);
  }
  if (!handled && b.Full()) {
    CloseLocalSocket(ErrorText(25));
    Fail(ErrorText(25), platform::EscapeNetworkText(CodeText(b.Data())) + " incomplete in a full buffer", "47",
         profile_.failurePauseMs);
  }
}

// Each record is handled only while its answers have room (HandlesRecords):
// one buffer of records that all answer cannot push the queue to the server
// far beyond its bound.
bool TunnelRelay::HandleGroup1() {
  TunnelContext& c = context_;
  RecordBuffer& b = c.RecvRecord;
  auto next = [&](bool (*isComplete)(const uint8_t*, std::size_t)) {
    return HandlesRecords() && isComplete(b.Data(), b.Fill());
  };
  bool any = false;
  for (R003Form form;
       HandlesRecords() && (form = R003FormAt(b.Data(), b.Fill(), serverClosed_)) != R003Form::None; any = true)
    HandleR003(form == R003Form::Long);
  for (; next(IsComplete_r002); any = true) HandleR002();
  FlushToLocal();
  for (; next(IsComplete_r008); any = true) HandleFeatures("10");
  for (; next(IsComplete_r009); any = true) HandleFeatures("11");
  for (; next(IsComplete_r00B); any = true) {
    handlers_.HandleRecord(*this, "r00B", b.Data());
    b.Remove(sizeof(type_record_RDPEncap_Tell_RDPServer_StartOfFileTransfer));
  }
  for (; next(IsComplete_r00D); any = true) {
    handlers_.HandleRecord(*this, "r00D", b.Data());
    b.Remove(sizeof(type_record_RDPEncap_Tell_RDPServer_FileTransferPayLoad));
  }
  for (; next(IsComplete_r011) && c.UpstreamClient; any = true) HandleR011();
  return any;
}

void TunnelRelay::HandleR003(bool longForm) {
  RecordBuffer& b = context_.RecvRecord;
  if (longForm) {
    const auto r = ReadRecord<type_record_RDPEncap_Tell_Client_ThisIsServer_2011>(b.Data());
    const std::string farm = GetText(r.FarmName);
    SetFarmName(farm);
    if (!farm.empty()) Info("I am connected to Farm: " + platform::EscapeNetworkText(farm));
    const std::string server = GetText(r.ServerName);
    SetServerName(server);
    Info("I am connected to server: " + platform::EscapeNetworkText(server) + " [2]");
    b.Remove(sizeof r);
  } else {
    const auto r = ReadRecord<type_record_RDPEncap_Tell_Client_ThisIsServer_2010>(b.Data());
    SetFarmName("");
    const std::string server = GetText(r.ServerName);
    SetServerName(server);
    Info("I am connected to server: " + platform::EscapeNetworkText(server) + " [1]");
    b.Remove(sizeof r);
  }
}

void TunnelRelay::HandleR002() {
  RecordBuffer& b = context_.RecvRecord;
  const std::size_t n = ReadWord(b.Data(), 4);
  if (Stop()) {
    EndForStop("30");
    context_.ServerBytesDropped += n;
    b.Remove(n + 6);
    throw PassEnded{};
  }
  if (pendingCount_ == kMaxPendingPieces) FlushToLocal();
  pending_[pendingCount_++] = {const_cast<uint8_t*>(b.Data()) + 6, n};
  b.Remove(n + 6);
}

// A write that finds the program gone is its end as much as a read that
// sees it: what it sent before still goes to the server.
void TunnelRelay::ProgramWriteFailed(const std::exception& e) {
  if (IsNormalEnd(e)) ReadProgramRest(0);
  Fail(ErrorText(27), e, "32", profile_.failurePauseMs);
}

void TunnelRelay::FlushToLocal() {
  if (pendingCount_ == 0) return;
  const int count = pendingCount_;
  pendingCount_ = 0;
  try {
    context_.ToProgram.Send(*context_.Connection(), pending_, count);
  } catch (const std::exception& e) {
    ProgramWriteFailed(e);
  }
  moved_ = true;
}

void TunnelRelay::HandleFeatures(const char* number) {
  RecordBuffer& b = context_.RecvRecord;
  const auto r = ReadRecord<type_record_RDPEncap_TheseAreMy_jol_Velox_Features>(b.Data());
  context_.ServerFeatures = r.Features;
  Info(std::string("Server does features[") + number + "]:");
  Info(" Universal Printer: " + BoolToText((r.Features & 1) != 0));
  Info(" File Transfer    : " + BoolToText((r.Features & 2) != 0));
  b.Remove(sizeof r);
}

void TunnelRelay::HandleR011() {
  TunnelContext& c = context_;
  RecordBuffer& b = c.RecvRecord;
  const auto r = ReadRecord<type_record_RDPEncap_Tell_Client_RDP_UserName_Domain>(b.Data());
  std::string user = GetText(r.UserName);
  if (profile_.decodeUserName) user = PunyDecodeUtf8(user);
  Info("I am logged in as: " + platform::EscapeNetworkText(PunyDecodeUtf8(GetText(r.Domain)) + "\\" + user) + " [" +
       std::to_string(r.Number) + "]");
  const auto bar = Make_r012(Listener().Settings.ShowConnectionBar);
  const Written sent = WriteRecord(bar, "24", "34");
  b.Remove(sizeof r);
  if (sent == Written::Failed) throw PassEnded{};
}

bool TunnelRelay::HandleGroup2() {
  RecordBuffer& b = context_.RecvRecord;
  bool any = false;
  for (const ReceivedRecord& entry : kReceiveGroup2) {
    for (; HandlesRecords() && entry.isComplete(b.Data(), b.Fill()); any = true) {
      if (!SizeWordMatches(b.Data(), entry.size)) {
        const uint16_t size = ReadWord(b.Data(), 4);
        const std::string& e02 = ErrorText(2);
        SetUserError(e02, "");
        Error(entry.code == "r024" ? "FT: " + e02 : e02);
        Error(std::string(entry.code) + " incorrect size: $" + LongToHex(size));
        CloseLocalSocket(e02);
        DisconnectLocalClient(entry.sizeStep);
        b.Remove(entry.size);
        throw PassEnded{};
      }
      if (entry.code != "r023") handlers_.HandleRecord(*this, entry.code, b.Data());
      b.Remove(entry.size);
    }
  }
  return any;
}

// D.5 A record whose code the client does not receive: skipped by its size
// word. Its missing part comes from the server's stream only; what cannot be
// skipped ends the connection.
void TunnelRelay::HandleUnknown() {
  TunnelContext& c = context_;
  RecordBuffer& b = c.RecvRecord;
  const std::string code = platform::EscapeNetworkText(CodeText(b.Data()));
  const bool tagged = profile_.taggedUnknownRecords;
  const std::string& e26 = ErrorText(26);
  if (b.Data()[0] != 'r') {
    const std::string text = e26 + (tagged ? "[f4]" : "");
    SetUserError(text, "");
    Error(text);
    Error(tagged ? "$" + LongToHex(ReadWord(b.Data(), 0)) : code);
    CloseLocalSocket(text);
    DisconnectLocalClient("45");
    throw PassEnded{};
  }
  if (b.Fill() < 8) return;
  const uint16_t s = ReadWord(b.Data(), 4);
  const std::string sizeText = code + " $" + LongToHex(s);
  if (s > RecordBuffer::kCapacity) {
    const std::string text = e26 + (tagged ? "[f3]" : "");
    SetUserError(text, "");
    Error(text);
    Error(sizeText);
    CloseLocalSocket(text);
    DisconnectLocalClient("44");
    throw PassEnded{};
  }
  if (s > b.Fill()) {
    Warning("Attempting to read " + std::to_string(s) + " of unknown recordtype: " + code);
    const std::string limit = std::to_string(c.UnknownRecordTimeoutMs);
    try {
      const std::size_t missing = s - b.Fill();
      c.UpstreamClient->ReadExact(b.Tail(), missing, c.UnknownRecordTimeoutMs);
      b.Commit(missing);
      moved_ = true;
    } catch (const TcpError& e) {
      if (e.Kind() == platform::TcpErrorKind::ReadTimeout) {
        const std::string text = e26 + (tagged ? "[f1]" : "");
        SetUserError(text, "");
        Error(text);
        Error(sizeText + " Unable to read this amount of data. [" + limit + "]");
      } else {
        const std::string text = e26 + (tagged ? "[f2]" : "");
        if (!IsNormalEnd(e.what())) SetUserError(text, "");
        Error(text);
        Error(sizeText + " Unable to read this amount of data: " + e.what() + " [" + limit + "]");
      }
      // The record's end is unknown: the stream cannot be followed any more.
      CloseLocalSocket(e26);
      DisconnectLocalClient("46");
      throw PassEnded{};
    }
  }
  if (s >= 8) {
    Warning("Deleting " + std::to_string(s) + " of unknown recordtype: " + code);
    b.Remove(s);
    return;
  }
  CloseLocalSocket(e26);
  DisconnectLocalClient("43");
  throw PassEnded{};
}

// E. Outgoing work: at most every 50 ms, every pass while a transfer to the
// server runs, or at once when an answer of the Trash service waits.
void TunnelRelay::OutgoingWork() {
  TunnelContext& c = context_;
  if (Stop()) {
    EndForStop("49");
    throw PassEnded{};
  }
  if (!c.UpstreamClient) {
    DisconnectLocalClient("50");
    throw PassEnded{};
  }
  const int64_t now = platform::NowMs();
  const int64_t since = AbsDiff64(now, c.LastWorkMs);
  // Looked at every pass: a transfer whose last record has just left is
  // finished at once.
  c.TransferToServerBusy = handlers_.TransferToServerBusy(*this);
  const bool due = c.TransferToServerBusy || since > 50 || handlers_.AnswerWaiting(*this);
  if (!due || !c.UpstreamClient->Connected()) return;
  c.LastWorkMs = now;

  if (c.FirstWorkMs == 0) {
    c.FirstWorkMs = now;
    c.AppFolder = GetAppDataDir();
    handlers_.OutgoingWork(*this, OutgoingStep::FirstPass);
  }

  // The session id, once.
  const std::string sessionId = platform::Trim(TakeSessionId());
  if (!sessionId.empty() && Listener().Settings.DoVelox) {
    if (Stop()) {
      EndForStop("55");
      throw PassEnded{};
    }
    if (!c.UpstreamClient) {
      DisconnectLocalClient("56");
      throw PassEnded{};
    }
    if (WriteRecord(Make_r010(sessionId), "SessionId", "61") == Written::Failed) throw PassEnded{};
  }

  handlers_.OutgoingWork(*this, OutgoingStep::Transfers);
  handlers_.OutgoingWork(*this, OutgoingStep::HomeFolder);
  handlers_.OutgoingWork(*this, OutgoingStep::LocalFileService);

  // The printer dialog changed the option mask: tell the server.
  if (int64_t features = 0; TakePendingOptionMask(features)) {
    Listener().ClientFeatures = features;
    const auto r = Make_Features("r006", features);
    Info("Tell Server I do features[9u]: $" + Int64ToDottedHex(static_cast<uint64_t>(features)));
    if (WriteRecord(r, "ClientFeatures") == Written::Failed) throw PassEnded{};
  }

  handlers_.OutgoingWork(*this, OutgoingStep::FileServiceAnswers);
}

// F. Keep-alive and the silence warning.
void TunnelRelay::KeepAlive() {
  TunnelContext& c = context_;
  const int64_t now = platform::NowMs();
  if (AbsDiff64(now, c.LastWriteMs) >= kKeepAliveMs) {
    c.LastWriteMs = now;
    const auto r = Make_r023(GetHostName());
    if (WriteRecord(r, "NOOP") == Written::Failed) throw PassEnded{};
  }
  const int64_t silent = AbsDiff64(now, c.LastReadMs);
  if (silent >= kServerSilenceMs) {
    Warning("Have not seen Server for " + std::to_string(silent / 1000) + " seconds");
    c.LastReadMs = now;
  }
}
