#pragma once
// Local TCP listener. Binds 127.0.0.1 only; a listener thread accepts, and
// every accepted connection runs on a thread of its own: the context's
// BeforeRun, OnConnect, OnExecute again and again while the connection stays
// connected, OnDisconnect, the context's AfterRun, then the context is
// destroyed. Each connection has its own context object, made by the context
// factory, so a tunnel supplies its own state type.
//
// Exceptions escaping a handler go to OnException (a closed peer silently
// ends the connection); they never leave the thread. Stop() raises the stop
// flag, wakes every blocked call (shutdown of every socket) and joins every
// thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/delivery_closer.h"
#include "platform/tcp_connection.h"

namespace platform {

class TcpServer;

// Per-connection state; tunnels derive their own.
class TcpContext {
 public:
  explicit TcpContext(std::unique_ptr<TcpConnection> connection);
  virtual ~TcpContext();
  TcpContext(const TcpContext&) = delete;
  TcpContext& operator=(const TcpContext&) = delete;

  // The accepted connection; owned by the context.
  TcpConnection* Connection() const { return connection_.get(); }
  // The listener that accepted it (the connection's Server()).
  TcpServer* Server() const { return connection_ ? connection_->Server() : nullptr; }

  // On the connection's thread, before OnConnect / after OnDisconnect.
  virtual void BeforeRun() {}
  virtual void AfterRun() {}

  // Any thread: wakes every blocked call of this context, on its connection
  // and on every linked connection (calls made later fail at once too).
  virtual void Interrupt();
  // Further connections of this context that a stop must wake, such as the
  // outgoing one of a tunnel. A connection linked after the interrupt is
  // interrupted at once. Unlink a connection before destroying it.
  void LinkConnection(TcpConnection* connection);
  void UnlinkConnection(TcpConnection* connection);

  // Set on the connection's thread once it has seen a stop and ends in
  // order with work of bounded size; a stop lets it finish (see
  // TcpServer::StopInOrder).
  void MarkEndingInOrder() { endingInOrder_ = true; }
  bool EndingInOrder() const { return endingInOrder_; }
  // The connection runs its execute handler (it is past its opening): the
  // handler looks at the stop between its calls.
  bool Executing() const { return executing_; }

 private:
  friend class TcpServer;
  std::unique_ptr<TcpConnection> connection_;
  std::atomic<bool> endingInOrder_{false};
  std::atomic<bool> executing_{false};
  std::mutex linkMutex_;
  std::vector<TcpConnection*> linked_;
  bool interrupted_ = false;
};

using TcpContextFactory = std::function<std::unique_ptr<TcpContext>(std::unique_ptr<TcpConnection>)>;

// The refusal text of the connection limit: "Max [N] connections exceeded: ip.port".
std::string MaxConnectionsExceededText(int maxConnections, const std::string& peerIp, uint16_t peerPort);

class TcpServer {
 public:
  TcpServer();
  // Stops. A derived class whose handlers use its own members calls Stop()
  // in its own destructor.
  virtual ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Settings and handlers: set them before Start().
  void SetDefaultPort(uint16_t port) { defaultPort_ = port; }  // 0: a free port
  uint16_t DefaultPort() const { return defaultPort_; }
  void SetContextFactory(TcpContextFactory factory) { factory_ = std::move(factory); }
  std::function<void(TcpContext&)> OnConnect;
  std::function<void(TcpContext&)> OnExecute;  // required
  std::function<void(TcpContext&)> OnDisconnect;
  std::function<void(TcpContext&, const std::string& message)> OnException;
  std::function<void(const std::string& text)> OnLogging;  // see DoLogging

  // More than this many connections at once (0: no limit) are refused: the
  // newcomer is closed and DoLogging gets MaxConnectionsExceededText. A
  // connection whose peer has closed counts as gone.
  void SetMaxConnections(int n) { maxConnections_ = n; }
  int MaxConnections() const { return maxConnections_; }

  // Binds 127.0.0.1:DefaultPort() and starts the listener thread; nothing
  // when already active. Throws TcpError (kTextNoExecuteHandler, or a bind or
  // listen failure such as a port in use); the server then stays inactive and
  // may be started again, e.g. on the next port.
  void Start();
  // Closes the listening socket (the port is free at once) and ends the
  // listener thread; the connections go on. Any thread but the server's own.
  void StopListening();
  // Sets StopRequested, closes the listener, cuts every connection still
  // running (TcpContext::Interrupt) and joins every thread. Ends being
  // carried by the closer go on. Any number of times, from any thread but
  // the server's own (there it throws std::logic_error: a thread cannot
  // wait for itself).
  void Stop();
  // A stop that lets the connections end in order first: raises the flag,
  // frees the port, gives the connection threads up to graceMs to end on
  // their own, then Stop(). One that runs its execute handler sees the stop
  // at its next call, however busy the machine, and then ends with work of
  // bounded size (see TcpContext::MarkEndingInOrder): it gets up to mostMs.
  void StopInOrder(int64_t graceMs, int64_t mostMs);
  bool Active() const { return active_; }
  uint16_t BoundPort() const { return boundPort_; }  // the port bound by the last Start

  // Set by Stop() (and by a caller that announces a stop before it, so the
  // connections end in order on their own); cleared by Start(). Setting it
  // makes StopWakeFd() readable.
  void SetStopRequested(bool value);
  bool StopRequested() const { return stopRequested_; }
  // Readable once a stop has been asked for; a connection thread's wait
  // includes it so it ends at once. Valid while its thread runs.
  int StopWakeFd() const { return stopWakeFd_.load(); }

  // Connections whose thread is running.
  size_t ConnectionCount() const;

  // The closer that carries the ends of this listener's connections (the
  // program's unless set); set before Start().
  void SetDeliveryCloser(DeliveryCloser* closer) { closer_ = closer ? closer : &ProgramCloser(); }
  DeliveryCloser& Closer() const { return *closer_; }
  // Told a line for every end of this listener's connections that is cut
  // short (see DeliveryTerms::report); it may be called after the listener
  // has gone, so it must not use the listener. Set before Start().
  std::function<void(const std::string& line)> OnDeliveryCut;
  void ReportCut(DeliveryKind kind, const std::string& why, size_t undelivered) const;

  // An accepted connection's close that waits for delivery
  // (TcpConnection::CloseWhenDelivered): the socket is carried to its end
  // by the closer, beyond the connection's thread and beyond this listener.
  // It no longer counts against the connection limit.
  void CloseWhenDelivered(int fd, std::string unsent, int stallLimitMs, CutAfter cutAfter = {});
  static constexpr size_t kMostDeliveringCloses = 8;
  // The same for an outgoing connection of a context (a tunnel's server),
  // with its transport and the bytes still waiting for it: written, then
  // the end, then the peer's own end is awaited (DeliveryKind::Outgoing).
  // marks: places in unsent told when their bytes have gone, or never will.
  void CloseOutgoingWhenDelivered(std::unique_ptr<TcpConnection> connection, std::string unsent, int stallLimitMs,
                                  std::vector<DeliveryMark> marks = {});
  // The ends of each kind the closer carries (of every listener using it).
  size_t DeliveringCloses() const { return closer_->Count(DeliveryKind::Accepted); }
  size_t DeliveringOutgoingCloses() const { return closer_->Count(DeliveryKind::Outgoing); }

  // Calls OnLogging when set; from the listener thread.
  virtual void DoLogging(const std::string& text);

 protected:
  // On the listener thread: a connection beyond the limit was refused; text
  // is MaxConnectionsExceededText. Hands it to DoLogging.
  virtual void LogRefusal(const std::string& text) { DoLogging(text); }
  // On the listener thread, after a wake-up that was not a stop and before
  // the wake signal is drained. Nothing here; tests widen that gap.
  virtual void BeforeWakeDrain() {}

 private:
  struct Worker {
    std::thread thread;
    std::unique_ptr<TcpContext> context;  // null once the connection's thread has ended it
    bool finished = false;
  };

  void ListenLoop();
  void CloseListener();  // under runMutex_
  void AcceptOne();
  void RunConnection(Worker* worker);
  void ReapFinished();
  size_t OpenConnectionCount() const;
  // Running connections that have seen the stop and are ending in order,
  // or will see it at their next execute call.
  size_t EndingInOrderCount() const;
  bool IsOwnThread() const;

  uint16_t defaultPort_ = 0;
  std::atomic<int> maxConnections_{0};
  TcpContextFactory factory_;

  std::mutex runMutex_;  // serialises Start and Stop
  std::thread listener_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: stop, or a connection thread has finished
  std::atomic<int> stopWakeFd_{-1};  // eventfd: a stop was asked for
  std::atomic<bool> active_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<uint16_t> boundPort_{0};

  mutable std::mutex mutex_;  // guards workers_ and the fields of each Worker
  std::list<std::unique_ptr<Worker>> workers_;
  DeliveryCloser* closer_ = &ProgramCloser();
};

}  // namespace platform
