#pragma once
// The relay of one tunnel connection, shared by both tunnels: the opening
// (upstream connect and the records r001, r004, r006), the pump that runs
// one pass per call of the listener's execute handler, and the end of the
// connection. A tunnel describes itself with a TunnelProfile (its error
// texts and error hand-off, its log, its transport and the few points where
// the tunnels differ); the records handled by later parts of the tunnel go
// through TunnelRecordHandlers.
//
// A pass never waits for one side while the other has bytes to move: what
// a side does not take at once waits in the context's queue for it, and the
// other side's bytes are taken only while that queue leaves room (so memory
// stays bounded and each side is read as fast as the other takes it).
//
// Everything here runs on the connection's own thread.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/uio.h>

#include "foundation/md5.h"
#include "foundation/timestamps.h"
#include "platform/tcp_connection.h"
#include "velox/handoff.h"
#include "velox/tunnel_server.h"

class TunnelRelay;
struct ClientUpdateConnection;

// Clock differences to the server that the Velox tunnel's clock check warns
// about.
inline constexpr TDateTime TimeDiffWarning = 20.0 / (24.0 * 60.0);  // 20 minutes
inline constexpr TDateTime TimeDiffError = 1.0 / 24.0;              // 1 hour

// Outgoing work of a pass that later parts of the tunnel do, in pass order.
enum class OutgoingStep {
  FirstPass,           // once: removal of old work files
  Transfers,           // client-to-server slots and clean-ups of both tables
  HomeFolder,          // the home folder announcement
  LocalFileService,    // its time-out and the re-listing of the watched folder
  FileServiceAnswers,  // answers of the Trash service, scan of the command files
};

// Records and work of later parts of the tunnel. The defaults handle
// nothing: such a record is logged and removed, and there is no work.
class TunnelRecordHandlers {
 public:
  virtual ~TunnelRecordHandlers() = default;
  // A complete record at the front of the receive buffer whose code belongs
  // to a later part (r00B, r00D; r024, r020, r021, r00C, r017, r019, r014,
  // r015 after their size check). The pump removes the record afterwards.
  virtual void HandleRecord(TunnelRelay& relay, std::string_view code, const uint8_t* record);
  virtual void OutgoingWork(TunnelRelay& relay, OutgoingStep step) {}
  // An answer of the Trash service waits: the outgoing work runs now.
  virtual bool AnswerWaiting(TunnelRelay& relay) { return false; }
  // Some client-to-server transfer is queued or running.
  virtual bool TransferToServerBusy(TunnelRelay& relay) { return false; }
};

// Number of the error texts a tunnel table has.
inline constexpr int kTunnelErrorCount = 33;
using TunnelErrorTexts = std::array<std::string, kTunnelErrorCount>;

struct TunnelProfile {
  // The tunnel's 33 user-visible error texts ("... [VeloxE01]" onwards), and
  // the code word inside their brackets ("Velox", "SSL").
  const TunnelErrorTexts* errorTexts = nullptr;
  std::string errorCodeWord;
  // The error hand-off to the GUI thread.
  std::function<std::string()> lastError;
  std::function<void(const std::string&)> setLastError;
  // The tunnel's log.
  std::function<void(const std::string&)> logInfo, logWarning, logError;
  // Lines about a connection's end that the program's closer carries on,
  // maybe beyond the listener's stop and into the next session: the log it
  // gives is bound to the session whose tunnel log is open now, and writes
  // to that log while it is still open, else to the main log
  // (AddTunnelEndLine) with the tunnel's prefix. A listener takes it when it
  // is made; the log it gives is called from any thread.
  std::function<TunnelLineLog()> carriedEndLog;
  // First line of the connect handler.
  std::string connectLine;
  // The r011 line decodes the user name from Punycode as well as the domain.
  bool decodeUserName = false;
  // Errors of unknown records carry the tags [f1] to [f4], and a first byte
  // other than "r" is logged as the first two bytes in hex.
  bool taggedUnknownRecords = false;
  // Appended to the error text of a failure in the work of a pass.
  std::string passErrorTag;
  // Prepares the upstream client before it connects (its transport, such as
  // TLS through the TCP layer's I/O handler); null: plain TCP.
  std::function<void(TunnelContext&)> prepareUpstream;
  // Info lines right after the upstream connect call returned (connected
  // or not) and after its socket settings (the negotiated cipher, say).
  std::function<std::vector<std::string>(TunnelContext&)> afterConnectLines;
  std::function<std::vector<std::string>(TunnelContext&)> connectedLines;
  // Later parts of the tunnel; null: the defaults.
  TunnelRecordHandlers* handlers = nullptr;
  // The clock check: the differences that give its warning and its error
  // line, and the write steps of the clock answer and of the client version.
  TDateTime timeDiffWarning = TimeDiffWarning;
  TDateTime timeDiffError = TimeDiffError;
  std::string clockAnswerTag = "24a";
  std::string versionTag = "24b";
  // The 16 bytes after the platform code in the client-build reply; null:
  // the program's build constant.
  std::function<TMDDigest()> buildConstant;
  // Takes a delivered client update over from the relay; null: the client
  // update handling of every tunnel (HandleClientUpdate).
  std::function<void(TunnelRelay&, const std::string& deliveredFile, const ClientUpdateConnection&)> clientUpdate;
  // Sleeps of the failure paths, in ms (the clock seam's sleep).
  int failurePauseMs = 20;
  int writeFailurePauseMs = 50;
};

// At a stop, how long the program's end is awaited while nothing comes,
// and how much of its bytes is read at most: at least kMostProgramRest,
// and twice the connection's receive buffer (what it and the program's
// send buffer hold) where the system lets that grow larger.
inline constexpr int kProgramRestWaitMs = 200;
inline constexpr std::size_t kMostProgramRest = 16u << 20;

// Keep-alive and silence limits of the pump.
inline constexpr int64_t kKeepAliveMs = 60000;
inline constexpr int64_t kServerSilenceMs = 120000;
// Passes whose wait returned at once without moving bytes before one sleeps.
inline constexpr int32_t kIdleCyclesBeforeSleep = 50;

class TunnelRelay {
 public:
  TunnelRelay(const TunnelProfile& profile, TunnelContext& context);

  // The listener's connect, execute (one pass) and disconnect handlers.
  void Connect();
  void Pass();
  void Disconnect();

  // How a record to the server went.
  enum class Written {
    Sent,
    Skipped,  // the server has closed or reset the connection: it takes nothing more
    Failed,   // any other failure: logged, the local client disconnected when asked
  };
  // The one way a record goes to the server; a record sent counts as bytes
  // the pass moved. A skipped record costs one info line, "Write[" + step +
  // "] not sent, the server has closed the connection: " + message, so that
  // what the server sent before still reaches the program. A failure is
  // logged as "Write[" + step + "] :" + message, followed by the
  // write-failure pause and, unless failStep is null, the disconnect of the
  // local client with that step.
  Written WriteRecord(const void* record, std::size_t size, const std::string& step, const char* failStep = "18");
  template <typename Record>
  Written WriteRecord(const Record& record, const std::string& step, const char* failStep = "18") {
    return WriteRecord(&record, sizeof record, step, failStep);
  }
  // The server's connection still takes records.
  bool ServerTakesRecords() const;
  // It takes records and has room for more of the client's own bulk (a
  // transfer's records): less than TunnelContext::kToServerRoom waits for it.
  bool ServerHasRoom() const;

  // A handler's work of this pass moved bytes (a transfer's records went
  // out): the pass does not count as idle.
  void NoteBytesMoved() { moved_ = true; }

  // Logs "Disconnect [" + step + "-3]" and ends the local connection once
  // what was written to it has reached the program (at once for a stop);
  // the pass goes on.
  void DisconnectLocalClient(const std::string& step);

  void Info(const std::string& text) const;
  void Warning(const std::string& text) const;
  void Error(const std::string& text) const;
  // Error text n (1..33) of the tunnel's table.
  const std::string& ErrorText(int n) const;

  TunnelContext& Context() const { return context_; }
  TunnelServer& Listener() const { return context_.Listener(); }
  const TunnelProfile& Profile() const { return profile_; }

 private:
  // The pass ends here: a step disconnected the local client.
  struct PassEnded {};

  // normalEnd: the failure is a peer's close; the user is not shown it.
  [[noreturn]] void Fail(const std::string& text, const std::string& message, const std::string& step, int pauseMs,
                         bool normalEnd = false);
  [[noreturn]] void Fail(const std::string& text, const std::exception& e, const std::string& step, int pauseMs);
  void SetUserError(const std::string& text, const std::string& message, bool normalEnd = false);
  void CloseLocalSocket(const std::string& why);
  void UpstreamEnded(const std::string& step);
  void DrainBuffer();
  bool SkippedAfterServerClose(const std::string& write, const std::exception& e) const;
  bool Stop() const { return IsStopRequested(&context_); }
  std::string BothConnected();
  // Which side's bytes a pass takes now: the program's while the server has
  // room for them, the server's while the program has taken all before and
  // its records are handled.
  bool TakesFromProgram() const;
  bool TakesFromServer() const;
  // The server's next record is handled while its answers have room (after
  // its close: all of them); looked at before each record.
  bool HandlesRecords() const;
  // The program has closed or reset its connection: what it sent before
  // still goes to the server, then the pass ends.
  [[noreturn]] void ProgramLeft();
  // Reads what the program sent until its end, until nothing comes for
  // waitMs, or the most its way holds (see kMostProgramRest). True once
  // its end has been read.
  bool ReadProgramRest(int waitMs);
  void EndForStop(const std::string& step);
  // A write to the program failed: E27, after the rest of what it sent when
  // it has gone.
  [[noreturn]] void ProgramWriteFailed(const std::exception& e);
  std::size_t ReadProgram();

  // Parts of a pass.
  bool EntryChecks();
  void Wait();
  bool Guards();
  void SendWaiting();
  void LocalToServer();
  void ServerToBuffer();
  void HandleBuffer();
  bool HandleGroup1();
  bool HandleGroup2();
  void HandleUnknown();
  void HandleR003(bool longForm);
  void HandleR002();
  // Hands the data of the r002 records handled so far to the program: as
  // much as it takes at once in one call, the rest waits in ToProgram.
  void FlushToLocal();
  void HandleFeatures(const char* number);
  void HandleR011();
  void OutgoingWork();
  void KeepAlive();
  bool CompleteRecordWaits() const;
  bool UpstreamConnected() const;

  // Opening.
  void DisconnectOnConnect(const std::string& step) { DisconnectLocalClient(step); }
  void SendOpeningRecords();

  const TunnelProfile& profile_;
  TunnelContext& context_;
  TunnelRecordHandlers& handlers_;
  bool moved_ = false;  // this pass moved bytes
  // The server has closed: no more bytes come, the buffer is handled as it stands.
  bool serverClosed_ = false;
  // Data of handled r002 records not yet written to the program; it points
  // into the receive buffer, whose removed bytes stay until its next read.
  static constexpr int kMaxPendingPieces = 64;
  iovec pending_[kMaxPendingPieces];
  int pendingCount_ = 0;
};

// How often the idle throttle of any pump has slept, and how many passes
// the pumps have run (process-wide). An idle connection runs about two
// passes a second.
uint64_t TunnelThrottleSleeps();
uint64_t TunnelPasses();

// True for the closed-peer texts, and for a TCP error of a peer that
// closed or reset: the user is never shown them.
bool IsNormalEnd(const std::string& message);
bool IsNormalEnd(const std::exception& e);

// The user-visible text of a failure: the table's text and, when there is
// one, CR LF and the message.
std::string WithMessage(const std::string& text, const std::string& message);
