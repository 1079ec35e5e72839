#include "velox/tunnel_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "foundation/log.h"
#include "foundation/timestamps.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "velox/relay_pump.h"
#include "velox/transfer_to_server.h"

// ---- context

TunnelContext::TunnelContext(std::unique_ptr<platform::TcpConnection> connection, TunnelServer& listener)
    : platform::TcpContext(std::move(connection)),
      LastReadMs(platform::NowMs()),
      LastWriteMs(platform::NowMs()),
      listener_(listener) {
  try {
    UpstreamClient = std::make_unique<platform::TcpClient>();
    UpstreamClient->SetConnectTimeout(kTunnelConnectTimeoutMs);
    UpstreamClient->SetReadTimeout(kTunnelReadTimeoutMs);
    UpstreamClient->SetWriteTimeout(kTunnelWriteTimeoutMs);
    // A stop wakes the upstream connection's calls too.
    LinkConnection(UpstreamClient.get());
  } catch (...) {
    UpstreamClient.reset();  // the connect handler then disconnects
  }
}

TunnelContext::~TunnelContext() {
  // Finishing work still running is stopped before its files go.
  for (ReceivedFile& rf : Received_StoC) rf.finishing.reset();
  // Transfers still open when the connection ends leave no temporary files:
  // the received part of a file, a staged update, the copy for the server.
  for (std::size_t i = 0; i < FileActions_StoC.size(); ++i) {
    if (FileActions_StoC[i].TransferId != 0) Received_StoC[i].Remove(FileActions_StoC[i].State != 4);
  }
  for (std::size_t i = 0; i < FileActions_CtoS.size(); ++i) {
    if (FileActions_CtoS[i].TransferId != 0) Sent_CtoS[i].Remove();
  }
  if (UpstreamClient) {
    UnlinkConnection(UpstreamClient.get());
    try {
      EndServerSide();
    } catch (...) {
    }
    UpstreamClient.reset();
  }
}

// What the connection's reads met, be it a read or a look: the
// peer's end when it is a closed peer's, not a cut of ours.
static std::optional<platform::TcpError> PeersEnd(const platform::TcpConnection* c) {
  if (c == nullptr || c->Interrupted()) return std::nullopt;
  std::optional<platform::TcpError> reason = c->EndReason();
  if (reason && !reason->IsClosedPeer()) return std::nullopt;
  return reason;
}

bool TunnelContext::ProgramEnded() const { return PeersEnd(Connection()).has_value(); }

bool TunnelContext::ServerEnded() const {
  const std::optional<platform::TcpError> end = PeersEnd(UpstreamClient.get());
  return end && end->Kind() == platform::TcpErrorKind::ClosedGracefully && end->OsError() == 0;
}

TunnelContext::EndPlan TunnelContext::EndOf(platform::DeliveryKind side) const {
  EndPlan plan;
  if (side == platform::DeliveryKind::Accepted) {
    const platform::TcpConnection* local = Connection();
    const bool usable = local && local->Handle() >= 0 && !local->Interrupted() && !local->EndReason();
    plan.inOrder = usable && ServerEnded() && !ServerBytesDropped && RecvRecord.Staged() == 0;
    // A program that ended first is not told what it no longer waits for.
    plan.report = !ProgramEnded() && UpstreamWasConnected;
    plan.why = local && local->Interrupted() ? "a stop" : EndWhy;
    if (plan.why.empty()) plan.why = ServerEnded() ? "a record the server's end cut off" : "the server's end";
    return plan;
  }
  const platform::TcpConnection* up = UpstreamClient.get();
  if (!up) return plan;
  const std::optional<platform::TcpError> reason = up->EndReason();
  const bool interrupted = up->Interrupted();
  const bool usable = up->Handle() >= 0 && !interrupted &&
                      (!reason || reason->Kind() == platform::TcpErrorKind::ClosedGracefully);
  plan.inOrder = usable && ProgramEnded();
  // A server that closed or reset first (seen by a read, or by a write it
  // refused) is not told what it no longer waits for.
  const bool serverEnded = PeersEnd(up).has_value() || (usable && !reason && !up->TakesWrites());
  plan.report = !serverEnded && UpstreamWasConnected;
  if (interrupted) {
    plan.why = "a stop";
  } else if (reason && !reason->IsClosedPeer()) {
    plan.why = reason->what();
  } else {
    plan.why = EndWhy.empty() ? "the program has not ended" : EndWhy;
  }
  return plan;
}

void TunnelContext::EndProgramSide() {
  platform::TcpConnection* local = Connection();
  if (!local || local->Handle() < 0) return;
  ProgramBytesUnread = static_cast<std::size_t>(std::max(platform::UnreadBytes(local->Handle()), 0L));
  const EndPlan plan = EndOf(platform::DeliveryKind::Accepted);
  platform::CutAfter cut;
  if (!plan.inOrder) {
    const int up = UpstreamClient ? UpstreamClient->Handle() : -1;
    const long unread = platform::UnreadBytes(up);
    cut = {plan.why, ServerBytesDropped + RecvRecord.Staged() + static_cast<std::size_t>(std::max(unread, 0L)),
           !plan.report};
  }
  // A connection cut by a stop, or failed, is cut at once with its own line.
  local->CloseWhenDelivered(WriteTimeoutMs, ToProgram.Take(), std::move(cut));
}

void TunnelContext::AfterRun() { EndProgramSide(); }

void TunnelContext::EndServerSide() {
  // In order, the server's end loses nothing: what still waits for it goes
  // out, then the end (TLS: close_notify), and what the server still sends
  // is read until its own end, as a close with unread bytes would reset the
  // connection and drop what the server has not taken yet. The program's
  // closer carries it, beyond the listener's stop. Otherwise the program's
  // stream is not whole, and what the server got of it is no use to it:
  // the end is cut now, with a reset and no close_notify.
  const EndPlan plan = EndOf(platform::DeliveryKind::Outgoing);
  std::vector<platform::DeliveryMark> marks = EndTransfersToServer(*this, plan.inOrder, listener_.CarriedEndLog());
  if (plan.inOrder) {
    listener_.CloseOutgoingWhenDelivered(std::move(UpstreamClient), ToServer.Take(), WriteTimeoutMs, std::move(marks));
    return;
  }
  const int fd = UpstreamClient->Handle();
  if (fd >= 0) {
    if (plan.report) {
      const long queued = platform::UnsentBytes(fd);
      listener_.ReportCut(platform::DeliveryKind::Outgoing, plan.why,
                          ProgramBytesUnread + ToServer.Size() + static_cast<std::size_t>(std::max(queued, 0L)));
    }
    platform::AbortConnection(fd);
  }
  UpstreamClient->Disconnect(false);
}

int TunnelContext::ReceivedFile::Remove(bool stagedUpdateToo) const {
  auto nameOf = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
  int error = receiveFile.empty() ? 0 : pathpolicy::RemoveFileAt(folder, nameOf(receiveFile));
  if (stagedUpdateToo && clientUpdate && !target.empty()) {
    const int updateError = pathpolicy::RemoveFileAt(folder, nameOf(target));
    if (error == 0) error = updateError;
  }
  return error;
}

int TunnelContext::SentFile::Remove() const { return name.empty() ? 0 : pathpolicy::RemoveFileAt(folder, name); }

void TunnelContext::BeforeRun() {
  const TunnelProfile& profile = listener_.Profile();
  if (profile.prepareUpstream && UpstreamClient) profile.prepareUpstream(*this);
}

// ---- listener

TunnelServer::TunnelServer(const TunnelProfile& profile, const std::string& certName, bool useSsl)
    : UseSSL(useSsl),
      CertName(certName),
      profile_(profile),
      carriedEndLog_(profile.carriedEndLog ? profile.carriedEndLog() : TunnelLineLog()) {
  // Copied: a cut may come after this listener has gone.
  OnDeliveryCut = [log = carriedEndLog_](const std::string& line) {
    if (log) log(TunnelLineLevel::Warning, line);
  };
  SetTypedContextFactory([this](std::unique_ptr<platform::TcpConnection> c) {
    return std::make_unique<TunnelContext>(std::move(c), *this);
  });
}

void TunnelServer::LogRefusal(const std::string& text) { DoLogging(MsgPrefixWarning() + text); }

// The handlers use this object's members: stop before they go.
TunnelServer::~TunnelServer() { Stop(); }

bool FinishTunnelEnds(int budgetMs) { return platform::ProgramCloser().Finish(budgetMs, "the client's exit"); }

bool IsStopRequested(const TunnelContext* context) {
  try {
    if (context == nullptr || context->Connection() == nullptr) return true;
    const platform::TcpServer* server = context->Connection()->Server();
    return server == nullptr || server->StopRequested();
  } catch (...) {
    return true;
  }
}

// ---- local addresses

namespace {

std::mutex& AddressLock() {
  static std::mutex m;
  return m;
}

// Never destroyed: connection threads add to it and read it until the
// program's way out has stopped them.
std::vector<std::string>& Addresses() {
  static auto* list = new std::vector<std::string>;
  return *list;
}

}  // namespace

void AddLocalAddress(const std::string& ip) {
  std::lock_guard<std::mutex> lock(AddressLock());
  auto& list = Addresses();
  if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
}

std::vector<std::string> LocalIPAddresses() {
  std::lock_guard<std::mutex> lock(AddressLock());
  return Addresses();
}

void ClearLocalIPAddresses() {
  std::lock_guard<std::mutex> lock(AddressLock());
  Addresses().clear();
}

void InstallLocalAddressHook() { platform::SetOutgoingConnectHook(AddLocalAddress); }

std::string AddressForServer(const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses) {
    if (a.size() >= 7 && a.compare(0, 4, "127.") != 0) return a;
  }
  return "127.0.0.127";
}

// ---- socket buffers

std::string SetSocketBuffers(const std::string& tag, int socket, int option, bool verbose) {
  constexpr int kWanted = 65536;
  std::vector<std::string> lines;
  int errors[3] = {0, 0, 0};
  int old = 0;
  errors[0] = platform::GetSocketBufferSize(socket, option, old);
  if (old < kWanted || old == 0) {
    errors[1] = platform::SetSocketBufferSize(socket, option, kWanted);
    int now = 0;
    errors[2] = platform::GetSocketBufferSize(socket, option, now);
    const std::string text =
        tag + " [" + std::to_string(old) + "] [" + std::to_string(kWanted) + "] [" + std::to_string(now) + "]";
    if (now > kWanted) {
      AddMsgWarning(lines, text);
    } else if (now < kWanted) {
      AddMsgError(lines, text);
    } else if (verbose) {
      AddMsgInfo(lines, text);
    }
  } else if (verbose) {
    AddMsgInfo(lines, tag + " [" + std::to_string(old) + "] [" + std::to_string(kWanted) + "]");
  }
  for (int i = 0; i < 3; ++i) {
    if (errors[i] != 0) {
      AddMsgError(lines, tag + " " + std::to_string(i + 1) + ": " + OsErrorText(static_cast<uint32_t>(errors[i])));
    }
  }
  std::string joined;
  for (const std::string& line : lines) AppendMsgLine(joined, line);
  return joined;
}

