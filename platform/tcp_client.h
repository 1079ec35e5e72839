#pragma once
// Outgoing TCP connection: host and port, connect with a time-out (names
// resolved with getaddrinfo, IPv4), the events a caller hooks on connect,
// status and disconnect. Reading and writing: TcpConnection.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/tcp_connection.h"

struct addrinfo;

namespace platform {

class TcpClient : public TcpConnection {
 public:
  TcpClient() = default;
  ~TcpClient() override = default;

  void SetHost(const std::string& host) { host_ = host; }
  const std::string& Host() const { return host_; }
  void SetPort(uint16_t port) { port_ = port; }
  uint16_t Port() const { return port_; }
  // Time-out of the TCP connect and the handler's Open together, in ms
  // (kNoTimeout: none). Name resolution is not bounded by it, but an
  // interrupt (a stop) leaves it at once.
  void SetConnectTimeout(int ms) { connectTimeoutMs_ = ms; }
  int ConnectTimeout() const { return connectTimeoutMs_; }

  // Connects to Host():Port() and opens the I/O handler on the socket (a TLS
  // handler does its handshake there). Throws TcpError: kTextConnectionRefused,
  // kTextConnectTimedOut, kTextAlreadyConnected, kTextNoHost, a resolver text,
  // the handler's text, or the system's text. On success the outgoing-connect
  // hook runs, then OnStatus("Connected.") and OnConnected. A socket left
  // open after the peer closed or failed (not Connected()) is closed first.
  void Connect();
  void Connect(const std::string& host, uint16_t port);

  // Events; set them while no other thread uses the client.
  std::function<void()> OnConnected;
  std::function<void()> OnDisconnected;  // after Disconnect() of an open connection
  std::function<void(const std::string& text)> OnStatus;

 protected:
  void DoStatus(const std::string& text) override;
  void DoDisconnected() override;

 private:
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> Resolve();
  void ConnectTo(const void* addr, unsigned addrLen, const std::string& ipText, int timeoutMs);

  std::string host_;
  uint16_t port_ = 0;
  int connectTimeoutMs_ = kNoTimeout;
};

// The name lookup of every outgoing connect: getaddrinfo for IPv4 stream
// sockets, or what a test puts in its place (null restores it). It runs on
// a thread of its own and may outlive the connect that asked.
using NameResolver = std::function<int(const std::string& host, const std::string& service, addrinfo** found)>;
void SetNameResolver(NameResolver resolver);

// Called after every successful outgoing TCP connect (before the handler's
// Open) with the local IP address of the new socket, on the connecting
// thread. Process-wide; null removes it.
void SetOutgoingConnectHook(std::function<void(const std::string& localIp)> hook);

}  // namespace platform
