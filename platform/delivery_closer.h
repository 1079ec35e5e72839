#pragma once
// The end of a connection that loses nothing of what was written to it:
// the bytes still to send go out first and the end of the sending side
// follows them; what the peer sends meanwhile is read and dropped (a close
// with unread bytes would reset the connection and drop what is still on
// its way); the socket is closed once the peer has taken everything (the
// socket's queue, the end included, is acknowledged), has closed or reset,
// or took nothing for the stall limit.
//
// Such ends are handed to the program's DeliveryCloser: one thread carries
// all of them, beyond the connection's thread and beyond the listener that
// accepted the connection, so neither waits for a slow peer and the end of
// a session loses nothing that was on its way.
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/stall_watch.h"
#include "platform/tcp_connection.h"

namespace platform {

// Whose end it is.
enum class DeliveryKind {
  // An accepted connection (the local program): done once the peer has
  // taken everything.
  Accepted,
  // An outgoing connection (a server, maybe far away): once the peer has
  // taken everything and our end, its own end is awaited a few seconds, as
  // a close with unread bytes could make it drop what it has not read yet.
  Outgoing,
};

// How long an outgoing end waits for the peer's own end once the peer has
// taken everything (reading and dropping what it still sends).
inline constexpr int kPeerEndWaitMs = 3000;

// How the bytes before a place in an end fared.
enum class MarkOutcome {
  Taken,         // the peer has taken every one of them
  Lost,          // the end was cut before the peer took them all
  LeftToSystem,  // the client's exit left them in the socket, for the system to deliver
};

// A place in the bytes of an end: told once how the bytes before it fared.
struct DeliveryMark {
  std::size_t offset = 0;
  std::function<void(MarkOutcome)> done;
};

// What goes with an end besides its bytes.
struct DeliveryTerms {
  int stallLimitMs = kNoTimeout;
  DeliveryKind kind = DeliveryKind::Accepted;
  // Told one line when the end is cut short here: why, and how many bytes
  // did not reach the peer. Called on the thread that cuts it.
  std::function<void(const std::string&)> report;
  std::vector<DeliveryMark> marks;  // in offset order
  CutAfter cutAfter;
};

// The line of a cut end.
std::string DeliveryCutLine(DeliveryKind kind, const std::string& why, std::size_t undelivered);
// The line of an end whose bytes and end were all in its socket when the
// client went: the system delivers them on its own.
std::string DeliveryLeftLine(DeliveryKind kind, const std::string& why, std::size_t undelivered);

// One connection on its way to its end; the connection stays the caller's.
// Cut short here (a limit, a cut from outside, a failure of our own), the
// end is a reset with nothing before it (no TLS close_notify), so the peer
// can tell a cut stream from a whole one; a peer that reset or closed ends
// it at once.
class Delivery {
 public:
  Delivery(TcpConnection& connection, std::string unsent, DeliveryTerms terms, int peerEndWaitMs = kPeerEndWaitMs);
  // Moves on without waiting; true once finished.
  bool Step();
  // What to wait for on the socket (0: nothing, only the time), and for
  // how long at most, before the next Step.
  short Events() const;
  int WaitMs() const { return waitMs_; }
  // Cut short from outside; why goes into the line.
  void Cut(const std::string& why);
  // Ends the connection: in order once finished whole, a reset otherwise.
  void Close();
  // Every byte, and the end after them, is in the socket: the system can
  // deliver the rest without us.
  bool InSocket() const { return endSent_; }
  // Closes an end that is InSocket without a reset, leaving what the peer
  // has not taken yet to the system (why goes into its line). What the
  // peer sent is read first: a close with unread bytes would reset.
  void LeaveToSystem(const std::string& why);
  DeliveryKind Kind() const { return terms_.kind; }

 private:
  // Marks whose bytes have all gone into the socket learn what the peer
  // must acknowledge; those it has acknowledged are told.
  void FollowMarks();
  // Tells every mark not told yet: Taken where the peer took its bytes,
  // otherwise `rest`.
  void EndMarks(MarkOutcome rest);
  bool MarkTaken(std::size_t index) const;
  // Bytes of ours the peer has not taken, our end not counted, with those
  // lost before the hand-over.
  std::size_t Undelivered() const;
  // Everything is written and the end is to be a reset.
  bool ResetEndDue() const { return !terms_.cutAfter.why.empty() && sent_ == unsent_.size(); }

  TcpConnection& connection_;
  std::string unsent_;
  std::size_t sent_ = 0;
  std::size_t written_ = 0;  // bytes of unsent_ that went into the socket, kept past its release
  DeliveryTerms terms_;
  std::size_t nextMark_ = 0;  // the first mark not told yet
  // Per mark: what the peer's acknowledged bytes reach once it has taken
  // the mark's bytes (-1: not all in the socket yet).
  std::vector<int64_t> markAcks_;
  int peerEndWaitMs_;
  bool endSent_ = false;
  bool peerEnded_ = false;  // the peer's end has been read
  bool finished_ = false;
  bool whole_ = false;     // everything, our end included, was taken
  bool resetNow_ = false;  // everything was taken: the reset of a stream that is not whole
  bool peerGone_ = false;  // the peer reset or closed: nothing is left to cut
  std::string cutWhy_;
  int64_t takenAtMs_ = -1;
  int waitMs_ = 0;
  StallWatch stall_;
};

class DeliveryCloser {
 public:
  // At most `most` ends of each kind wait at once: beyond them the oldest
  // of that kind is cut. peerEndWaitMs: see kPeerEndWaitMs.
  explicit DeliveryCloser(std::size_t most = 8, int peerEndWaitMs = kPeerEndWaitMs);
  ~DeliveryCloser();  // cuts what still waits
  DeliveryCloser(const DeliveryCloser&) = delete;
  DeliveryCloser& operator=(const DeliveryCloser&) = delete;

  // Takes an accepted connection's socket over (any thread).
  void Take(int fd, std::string unsent, DeliveryTerms terms);
  // Takes a connection over with its transport (any thread).
  void Take(std::unique_ptr<TcpConnection> connection, std::string unsent, DeliveryTerms terms);
  // Every end that still waits is cut now.
  void CloseAll(const std::string& why);
  // Waits until every end has finished, at most budgetMs in all. Then an
  // end whose bytes and end are all in its socket is left to the system
  // (closed without a reset), the rest is cut; why goes into their lines.
  // True when none was cut.
  bool Finish(int budgetMs, const std::string& why);
  std::size_t Count() const;
  std::size_t Count(DeliveryKind kind) const;
  // Processor time the closing thread has used so far, in ms.
  int64_t ThreadCpuMs() const;

 private:
  struct Entry {
    std::unique_ptr<TcpConnection> connection;
    std::unique_ptr<Delivery> delivery;
  };
  void Run();
  void Wake();
  static void End(Entry& entry);
  std::size_t CountLocked(DeliveryKind kind) const;

  const std::size_t most_;
  const int peerEndWaitMs_;
  int wakeFd_ = -1;
  mutable std::mutex mutex_;  // guards everything below; a Step runs under it
  std::condition_variable fewer_;  // an end has gone
  std::deque<Entry> waiting_;  // oldest first
  bool ending_ = false;
  std::thread thread_;  // started with the first connection
};

// The program's closer: every listener hands its ends to it unless given
// another one. Never destroyed; the program's way out finishes it.
DeliveryCloser& ProgramCloser();

}  // namespace platform
