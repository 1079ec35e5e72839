#pragma once
// What both tunnels (Velox and the SSL gateway) build on: the per-connection
// tunnel state, the listener with the settings its connections read, the
// machine's local addresses, and socket buffer sizes.
//
// Every accepted local connection runs on a thread of its own with its own
// TunnelContext; the listener's typed handlers receive it as such.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "platform/outbox.h"
#include "platform/tcp_client.h"
#include "platform/typed_tcp_server.h"
#include "velox/handoff.h"
#include "velox/path_policy.h"
#include "velox/record_buffer.h"
#include "velox/records.h"

class TunnelServer;
struct TunnelProfile;
struct FinishingReceivedFile;

inline constexpr int kFileActionSlots = 50;
using type_array_file_details = std::array<type_VeloxFile_details, kFileActionSlots>;

// Time-outs of both connections of a tunnel.
inline constexpr int kTunnelConnectTimeoutMs = 30000;
inline constexpr int kTunnelReadTimeoutMs = 60000;
// A peer that does not take our bytes within this time ends the connection.
inline constexpr int kTunnelWriteTimeoutMs = 60000;

// What the local file service's watch keeps of the listed folder's status:
// the modification and status-change times in nanoseconds (the access time
// is left out: our own listing changes it). Not saved after a reset, so the
// next check lists the folder again.
struct FolderWatch {
  bool saved = false;
  int64_t modifiedNs = 0;
  int64_t statusChangedNs = 0;
};

// The tunnel state of one accepted local connection. Used by its own
// connection thread only (a stop may interrupt its connections from another).
class TunnelContext : public platform::TcpContext {
 public:
  TunnelContext(std::unique_ptr<platform::TcpConnection> connection, TunnelServer& listener);
  ~TunnelContext() override;

  // The listener that accepted the connection.
  TunnelServer& Listener() const { return listener_; }

  // The connection to the server; null when it could not be made.
  std::unique_ptr<platform::TcpClient> UpstreamClient;

  // File transfer (later parts of the tunnel read and write these).
  bool FTMaxSizeUnlimited = false;
  uint16_t FTMaxSizeValue = 1;
  uint8_t FTMaxSizeUnit = 2;  // 0 kB, 1 MB, 2 GB
  type_array_file_details FileActions_StoC{};
  type_array_file_details FileActions_CtoS{};
  // What the client resolved for each server-to-client slot when its r00B
  // came; the transfer uses these, never the names in the slot again.
  struct ReceivedFile {
    std::string receiveFile;  // in the receive folder
    std::string target;       // resolved by the path policy
    std::string named;        // the target as the server named it
    bool workFile = false;    // placed into the application data folder
    bool clientUpdate = false;
    std::string packageName;  // a client update's name as the server gave it
    pathpolicy::UniqueFd file;  // the receive file, open while the slot lives
    // The digest of the bytes so far, for a file sent as it is (a zipped
    // one is checked after unpacking).
    std::unique_ptr<MD5Stream> digest;
    // The finishing of the whole file (unpacking, digest, move into place),
    // running on a thread of its own while the session goes on.
    std::shared_ptr<FinishingReceivedFile> finishing;
    pathpolicy::UniqueFd folder;  // the receive folder, opened when the r00B came
    // Removes the receive file (and a staged client update) from that
    // folder, whatever has been put in its place since: 0 or an errno value.
    int Remove(bool stagedUpdateToo) const;
  };
  std::array<ReceivedFile, kFileActionSlots> Received_StoC{};
  // The temporary file a client-to-server slot sends, open while that
  // transfer (its id) sends it.
  struct SentFile {
    int64_t transferId = 0;
    pathpolicy::UniqueFd file;
    pathpolicy::UniqueFd folder;  // the send folder, opened when it was queued
    std::string name;             // the temporary file's name in it
    // Where its last record ends in ToServer's stream once it is queued
    // (0 before): the transfer is done when ToServer has left it behind.
    uint64_t lastRecordEnd = 0;
    // Removes the temporary file from that folder: 0 or an errno value.
    int Remove() const;
  };
  std::array<SentFile, kFileActionSlots> Sent_CtoS{};
  bool TransferPaused = false;
  bool TransferToServerBusy = false;  // makes the pump fast
  int FinishingFiles = 0;             // received files being finished: the pump looks often
  uint32_t OverwriteMode = 0;

  // Local file service.
  std::string LoFSFolder;       // the watched folder; empty: the service is off
  std::string LoFSRealFolder;   // where it really is (its links resolved)
  int64_t LoFSKeepAliveMs = 0;  // the last request other than stop; 0: off
  uint16_t LoFSFlags = 0;       // flags of the request of the last listing
  FolderWatch LoFSWatch;
  int64_t LoFSLastCheckMs = 0;
  uint16_t LoFSState = 0;
  int64_t LoFSLastScanMs = 0;
  bool AllowBeyondHome = false;
  std::string AppFolder;  // filled in the first pass of outgoing work
  // The folders the server's paths may reach, resolved once when the
  // connection starts (pathpolicy::ResolveRoots).
  std::optional<pathpolicy::Roots> PathRoots;

  // What the two sides told each other.
  int64_t ServerFeatures = 0;
  uint16_t ServerBuild = 0, ServerSubBuild = 0;
  uint16_t ClientBuild = 0, ClientSubBuild = 0;
  uint8_t ClientPlatform = 0;

  // The record buffers. What the server sends is cut into records in
  // RecvRecord. Every record to the server goes through ToServer, in order:
  // the program's bytes are read straight into the data of up to
  // kSendRecords r002 records laid out at its end. Data of r002 records the
  // program has not taken yet waits in ToProgram. Neither side waits for
  // the other: while the server takes nothing, its own records are still
  // read and passed on; while the program takes nothing, what it sends still
  // goes out.
  static constexpr std::size_t kSendRecords = 8;
  RecordBuffer RecvRecord;  // RecvFill is RecvRecord.Fill()
  platform::Outbox ToServer;
  platform::Outbox ToProgram;
  // The program's bytes and transfers are taken while less than this waits
  // for the server; each of the server's records (whose answers go there
  // too) is handled only while less than kToServerMost waits: answers take
  // the queue at most one record's answers beyond it.
  static constexpr std::size_t kToServerRoom = 256 * 1024;
  static constexpr std::size_t kToServerMost = 1024 * 1024;

  // The pump's clocks and counters (NowMs values).
  bool UpstreamWasConnected = false;
  int32_t IdleCycles = 0;
  bool LastPassMovedBytes = false;
  int64_t SelectTimeoutBase = 500;
  int32_t SelectTimeout = 1000;
  int64_t LastWorkMs = 0;
  int64_t FirstWorkMs = 0;
  int64_t LastReadMs;
  int64_t LastWriteMs;
  // A lost server has been reported to the user (once a connection).
  bool UpstreamLossReported = false;
  // What the relay has seen of each side's end. How each of our ends goes
  // is decided from it in one place (EndOf): in order only when the stream
  // it ends is whole, otherwise a cut.
  // The program's end (FIN or reset) was read: every byte before it was.
  bool ProgramEnded() const;
  // The server's orderly end was read: every byte before it was.
  bool ServerEnded() const;
  // Bytes read from the server that will never reach the program (a
  // record a stop dropped).
  std::size_t ServerBytesDropped = 0;
  // Bytes the program had sent that were never read: counted when its
  // connection ends, for the line of a cut toward the server.
  std::size_t ProgramBytesUnread = 0;
  // Why the relay ended, when it was not a side's end (a stop, a failure):
  // the reason a cut's line gives. The first one counts.
  std::string EndWhy;
  void NoteEnd(const std::string& why) {
    if (EndWhy.empty()) EndWhy = why;
  }
  // The upstream connection came through the SSL gateway and the server's
  // certificate passed the allow-list check (client builds may come from it).
  std::atomic<bool> ServerVerifiedByGateway{false};
  // How long the rest of a record of an unknown type may take to arrive, and
  // how long either peer may take to accept our bytes.
  int UnknownRecordTimeoutMs = kTunnelReadTimeoutMs;
  int WriteTimeoutMs = kTunnelWriteTimeoutMs;

  // Prepares the upstream client with the transport of the listener's
  // profile, before the connect handler runs.
  void BeforeRun() override;
  // Ends the program's connection, if the relay has not, as the rule says.
  void AfterRun() override;

  // How one of our ends goes: in order, or the stream is cut. The program
  // gets what waits for it either way, the server only in order.
  struct EndPlan {
    bool inOrder = false;  // our end is orderly; else a reset
    bool report = false;   // a cut worth a line: the peer had not ended and the relay had started
    std::string why;       // the reason in that line
  };
  // The one rule for every way a relay ends: an end goes in order only when
  // the stream it ends is whole, as far as the client has seen. Toward the
  // server: the program's own end (FIN or reset) has been read, and
  // everything before it goes out. Toward the program: the server's orderly
  // end has been read, and every byte read from it goes out. The
  // connection itself must still be usable (not cut by a stop, not
  // failed).
  EndPlan EndOf(platform::DeliveryKind side) const;
  // Ends the program's connection by that rule, through the listener's
  // closer with what waits for it; a connection a stop cut or that failed
  // is cut at once. Once only.
  void EndProgramSide();

 private:
  // Ends the server's connection by the rule (at the context's end).
  void EndServerSide();

  TunnelServer& listener_;
};

// What a start gives a tunnel listener; its connections read it.
struct TunnelSettings {
  std::string ClientIdText;       // the user id of r001
  uint16_t ClientIdWord = 0;      // the Word of r001 when UseClientIdWord is set
  bool UseClientIdWord = false;   // else r001 carries 1
  std::string UpstreamHost;
  uint16_t UpstreamPort = 0;
  bool ShowConnectionBar = false;  // told to the server in r012
  bool DoVelox = true;             // the features record r006 and the session record r010 are sent
};

// A tunnel's listener: loopback only, one TunnelContext per connection, the
// handlers of its profile. Settings are set before Start().
class TunnelServer : public platform::TypedTcpServer<TunnelContext> {
 public:
  // The listener of the tunnel described by the profile (its handlers, log,
  // error texts and transport).
  TunnelServer(const TunnelProfile& profile, const std::string& certName, bool useSsl);
  ~TunnelServer() override;

  const TunnelProfile& Profile() const { return profile_; }
  // The log of the lines about this listener's ends that the program's
  // closer carries on: bound to the session whose tunnel log was open when
  // the listener was made (the start opens the log first), so they never go
  // into a later session's log. Any thread; copied by whoever outlives it.
  const TunnelLineLog& CarriedEndLog() const { return carriedEndLog_; }

  // The tunnels' stop: raise the flag and free the port, give the
  // connection threads up to graceMs to end in order on their own (a relay
  // at work, which sees the stop at its next pass, up to kMostOrderlyEndMs),
  // then cut what is still running and join. The ends of the connections go on in the
  // program's closer.
  void StopTunnel(int64_t graceMs = 1000) { StopInOrder(graceMs, kMostOrderlyEndMs); }
  static constexpr int64_t kMostOrderlyEndMs = 10000;

  TunnelSettings Settings;
  // The client's feature bits sent in r006; the pump replaces them when the
  // printer dialog changes the option mask.
  std::atomic<int64_t> ClientFeatures{0};
  // The server asked for the home folder; the pump answers and clears it.
  std::atomic<bool> HomeFolderRequested{false};
  // The upstream connection uses TLS with the client certificate CertName.
  const bool UseSSL;
  const std::string CertName;

 protected:
  // The refusal line is a warning message line.
  void LogRefusal(const std::string& text) override;

 private:
  const TunnelProfile& profile_;
  const TunnelLineLog carriedEndLog_;
};

// The client's exit: the ends of tunnel connections the program's closer
// still carries get at most budgetMs in all (less where nothing moves for
// the write limit), then they are cut, each cut logged. True when none was
// cut.
inline constexpr int kTunnelEndsAtExitMs = 10000;
bool FinishTunnelEnds(int budgetMs = kTunnelEndsAtExitMs);

// True when the context, its connection or the connection's listener is
// missing, or when that listener's stop has been asked for.
bool IsStopRequested(const TunnelContext* context);

// ---- local addresses --------------------------------------------------------------

// The local IP address of every outgoing connection so far, each once, in the
// order seen. Any thread.
void AddLocalAddress(const std::string& ip);
std::vector<std::string> LocalIPAddresses();
// Makes AddLocalAddress the TCP layer's hook for every outgoing connect.
void InstallLocalAddressHook();
// Empties the list (tests).
void ClearLocalIPAddresses();

// The address told to the server in r004: the first entry of at least seven
// characters that does not begin with "127.", else "127.0.0.127".
std::string AddressForServer(const std::vector<std::string>& addresses);

// ---- socket buffers -----------------------------------------------------------------

// Makes the socket's buffer (SO_RCVBUF or SO_SNDBUF) at least 65,536 bytes
// and returns message lines (joined with CR LF) about what it found: a
// warning when the system gave more, an error when it gave less, info lines
// only when verbose, and one error line for each failed call.
std::string SetSocketBuffers(const std::string& tag, int socket, int option, bool verbose);
