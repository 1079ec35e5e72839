#pragma once
// The SSL gateway: the local listener that the remote-desktop program
// connects to instead of the server, its start and stop, and the handlers
// every accepted connection runs. Each connection opens TLS to the server's
// gateway with the chosen client certificate, checks the server against the
// allow-list, and relays the Velox records inside it (the relay of
// velox/relay_pump.h with the gateway's profile).
//
// Start and stop run on the GUI thread; the handlers on the connection's
// own thread; the log routines (gateway_log.h) on any thread.
#include <cstdint>
#include <string>

#include "foundation/timestamps.h"
#include "sslgateway/ssl_start_request.h"
#include "velox/relay_pump.h"

class TBTAES128;
class TLogFile;

// Clock differences to the server that the gateway's clock check reports.
inline constexpr TDateTime SslMaxTimeDiffWarning = 20.0 / (24.0 * 60.0);  // 20 minutes
inline constexpr TDateTime SslMaxTimeDiffError = 1.0 / 24.0;              // 1 hour

// The gateway's 33 user-visible texts as a tunnel table.
const TunnelErrorTexts& SslErrorTexts();

class type_vSSL_TCP_Client_Server : public TunnelServer {
 public:
  explicit type_vSSL_TCP_Client_Server(const std::string& CertName);
  ~type_vSSL_TCP_Client_Server() override;

  bool Keep = true;  // the start's unread flag
};

// The gateway's profile. Change it only while no listener runs.
TunnelProfile& SslProfile();

// Starts the listener on 127.0.0.1:LocalPort; a running one is torn down
// first. Checks, in order: a client certificate is chosen (else SSLE31), the
// allow-list of the certs folder has an entry (else SSLE33, also for a
// missing folder); each such error ends the connect road's port search. True when
// it listens. Clears the error text and sets the show flag first.
bool Start_SSL_TCP_Client_Server(const SslGatewayStartRequest& request);
// Stops the listener (reason "1" after a session, "2" at shutdown, "3" after
// a tunnel error), releases the TLS library (which stays loaded) and closes
// the gateway log. True unless the stop itself failed.
bool Stop_SSL_TCP_Client_Server(TLogFile* logFile, const std::string& reason);

// The running listener or null (GUI thread).
type_vSSL_TCP_Client_Server* SslGatewayServer();
// The cipher of pushed packages (null before the module starts).
const TBTAES128* SslAes();
// The open gateway log's file name; empty without one.
std::string SslGatewayLogFileName();

// The stop test of every pass.
bool IsSslStopRequested(const TunnelContext* context);

// The listener's event handlers.
void OnSslServerLogging(const std::string& text);
void OnSslServerException(TunnelContext& context, const std::string& message);
void OnSslClientConnect(TunnelContext& context);
void OnSslClientExecute(TunnelContext& context);
void OnSslClientDisconnect(TunnelContext& context);

// Writes the allow-list to the log between its begin and end lines.
void ListAllowedServerCerts(TLogFile* log);

// Module start and end.
void InitialiseSslGatewayModule();
void FinaliseSslGatewayModule();
