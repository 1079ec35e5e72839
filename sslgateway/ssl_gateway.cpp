#include "sslgateway/ssl_gateway.h"

#include <memory>
#include <mutex>

#include "foundation/aes128.h"
#include "foundation/logfile.h"
#include "foundation/names.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "sslgateway/bundle_update.h"
#include "sslgateway/cert_info.h"
#include "sslgateway/gateway_log.h"
#include "sslgateway/openssl_binding.h"
#include "sslgateway/server_certs.h"
#include "sslgateway/tls_transport.h"
#include "velox/client_update.h"
#include "velox/handoff.h"
#include "velox/server_commands.h"
#include "velox/tunnel_log.h"

namespace {

// Never destroyed: the program's way out stops the listener, never a static
// destructor while connection threads may still log.
std::unique_ptr<type_vSSL_TCP_Client_Server>& ServerSlot() {
  static auto* server = new std::unique_ptr<type_vSSL_TCP_Client_Server>;
  return *server;
}

// The gateway log the start opened (installed for the log routines); never
// destroyed, like the listener that writes to it.
std::unique_ptr<TLogFile>& LogSlot() {
  static auto* log = new std::unique_ptr<TLogFile>;
  return *log;
}

// Never destroyed: connection threads decipher received packages with it.
std::unique_ptr<TBTAES128>& CipherSlot() {
  static auto* cipher = new std::unique_ptr<TBTAES128>;
  return *cipher;
}


void CloseGatewayLog() {
  std::unique_ptr<TLogFile> log = std::move(LogSlot());
  SetSslGatewayLog(nullptr);
  if (log) log->StopLog();
}

std::string CertsFolder() { return AddPathDelimiter(AddPathDelimiter(GetAppDataDir()) + "certs"); }

// The TLS transport of a new connection: a client context with the chosen
// certificate and the allow-list of this start.
void PrepareUpstream(TunnelContext& c) {
  std::string error;
  std::shared_ptr<const GatewayClientContext> context =
      GatewayClientContext::Create(CertsFolder(), c.Listener().CertName, error);
  if (!context) {
    SslLogError("Can not create jolTCPClient SSL: " + error);
    throw std::runtime_error("Can not create jolTCPClient SSL");
  }
  c.UpstreamClient->SetIoHandler(
      std::make_unique<TlsIoHandler>(context, &c.ServerVerifiedByGateway, c.Connection()));
}

// A pushed bundle of allowed servers, or a client update as every tunnel
// takes it, deciphered with the gateway's cipher.
void HandOverClientUpdate(TunnelRelay&, const std::string& deliveredFile, const ClientUpdateConnection& connection) {
  ClientUpdateConnection c = connection;
  c.Cipher = SslAes();
  if (IsServerBundleName(c.PackageName)) {
    HandleServerBundleUpdate(deliveredFile, c);
  } else {
    HandleClientUpdate(deliveredFile, c);
  }
}

SSL* UpstreamSsl(TunnelContext& c) {
  if (!c.UpstreamClient) return nullptr;
  auto* tls = dynamic_cast<TlsIoHandler*>(c.UpstreamClient->GetIoHandler());
  return tls ? tls->Handle() : nullptr;
}

}  // namespace

// Never destroyed, like the profile that points to them.
const TunnelErrorTexts& SslErrorTexts() {
  static const auto* texts = new TunnelErrorTexts([] {
    TunnelErrorTexts t;
    for (int i = 0; i < kTunnelErrorCount; ++i) t[static_cast<std::size_t>(i)] = SslErrorText(i + 1);
    return t;
  }());
  return *texts;
}

// Never destroyed, nor is anything it points to: the connection threads
// read it until the program's way out has stopped the listener.
TunnelProfile& SslProfile() {
  static auto* profile = new TunnelProfile([] {
    TunnelProfile p;
    p.errorTexts = &SslErrorTexts();
    p.errorCodeWord = "SSL";
    p.lastError = [] { return SslLastErrorText(); };
    p.setLastError = [](const std::string& text) { SetSslLastErrorText(text); };
    p.logInfo = SslLogInfo;
    p.logWarning = SslLogWarning;
    p.logError = SslLogError;
    p.carriedEndLog = [] {
      return [session = SslGatewayLogSession()](TunnelLineLevel level, const std::string& text) {
        if (!SslLogIfOpen(session, level, text)) AddTunnelEndLine(level, "SSL: " + text);
      };
    };
    p.connectLine = "SSL Client connect";
    p.decodeUserName = true;
    p.taggedUnknownRecords = true;
    p.passErrorTag = " [2]";
    p.prepareUpstream = PrepareUpstream;
    p.afterConnectLines = [](TunnelContext& c) {
      // A connect that raised goes to the failure handling without it.
      if (!c.UpstreamClient || !c.UpstreamClient->Connected()) return std::vector<std::string>{};
      return std::vector<std::string>{SslLoadStatus()};
    };
    p.connectedLines = [](TunnelContext& c) {
      return std::vector<std::string>{"Cipher: " + CipherDescription(UpstreamSsl(c))};
    };
    // Transfers, commands, the file service and updates as in the Velox tunnel.
    p.handlers = new VeloxRecordHandlers;
    p.timeDiffWarning = SslMaxTimeDiffWarning;
    p.timeDiffError = SslMaxTimeDiffError;
    p.clockAnswerTag = "34a";
    p.versionTag = "34b";
    // The server can tell which bundle of allowed servers the client holds.
    p.buildConstant = [] { return GatewayBundleDigest(GatewayRootCertFile()); };
    p.clientUpdate = HandOverClientUpdate;
    return p;
  }());
  return *profile;
}

// ---- handlers

bool IsSslStopRequested(const TunnelContext* context) { return IsStopRequested(context); }

void OnSslServerLogging(const std::string& text) { SslLogInfo(text); }

void OnSslServerException(TunnelContext&, const std::string& message) {
  const std::string text = SslErrorText(16) + "\r\n" + message;
  SetSslLastErrorText(text);
  SslLogError(text);
}

void OnSslClientConnect(TunnelContext& context) { TunnelRelay(SslProfile(), context).Connect(); }
void OnSslClientExecute(TunnelContext& context) { TunnelRelay(SslProfile(), context).Pass(); }
void OnSslClientDisconnect(TunnelContext& context) {
  // The relay ends here; the server's end goes on in the program's closer.
  // A renegotiation there is no longer this session's to report.
  if (const GatewayClientContext* tls = GatewayClientContext::Of(UpstreamSsl(context)))
    tls->HandedOn(context.Listener().CarriedEndLog());
  TunnelRelay(SslProfile(), context).Disconnect();
}

// ---- listener

type_vSSL_TCP_Client_Server::type_vSSL_TCP_Client_Server(const std::string& CertName)
    : TunnelServer(SslProfile(), CertName, true) {
  HomeFolderRequested = false;
  SetStopRequested(false);
  OnTypedExecute = OnSslClientExecute;
  OnLogging = OnSslServerLogging;
  OnTypedConnect = OnSslClientConnect;
  OnTypedException = OnSslServerException;
  OnTypedDisconnect = OnSslClientDisconnect;
}

type_vSSL_TCP_Client_Server::~type_vSSL_TCP_Client_Server() { Stop(); }

type_vSSL_TCP_Client_Server* SslGatewayServer() { return ServerSlot().get(); }

const TBTAES128* SslAes() { return CipherSlot().get(); }

std::string SslGatewayLogFileName() {
  TLogFile* log = SslGatewayLog();
  return log ? log->FileName() : std::string();
}

bool Start_SSL_TCP_Client_Server(const SslGatewayStartRequest& r) {
  SetSslLastErrorText("");
  SetSslShowErrorFlag(true);
  // What a previous start left: the log, then the listener with its threads.
  try {
    CloseGatewayLog();
  } catch (...) {
  }
  ServerSlot().reset();

  const std::string port = std::to_string(r.LocalPort);
  auto logError = [&r](const std::string& text) {
    if (r.LogFile) r.LogFile->Error(text);
  };
  bool result = false;
  try {
    if (r.CertName.empty()) {
      SetSslLastErrorText(SslErrorText(31));
      logError(SslErrorText(31));
      return false;
    }
    // A missing certs folder is a missing bundle (its "File does not exist"
    // line names the path).
    const std::string certs = CertsFolder();
    if (!Get_ALL_Server_Cert_File(certs + GetAllServerCertsFileName(), r.LogFile)) {
      SetSslLastErrorText(SslErrorText(33));
      logError(SslErrorText(33));
      return false;
    }
    LogSlot() = OpenTunnelLogFile(GetAppDataDir(), GetSslGatewayLogFileName(), r.LocalPort);
    SetSslGatewayLog(LogSlot().get());

    ServerSlot() = std::make_unique<type_vSSL_TCP_Client_Server>(r.CertName);
    type_vSSL_TCP_Client_Server& s = *ServerSlot();
    s.Settings.ClientIdText = r.IPAddressOrUserName;
    s.Settings.ClientIdWord = r.FarmMarker;
    s.Settings.UseClientIdWord = true;  // r001 carries the farm marker
    s.Settings.UpstreamHost = r.GatewayHost;
    s.Settings.UpstreamPort = r.GatewayPort;
    s.Settings.ShowConnectionBar = r.ShowConnectionBar;
    s.Settings.DoVelox = r.DoVelox;
    s.Keep = r.Keep;
    s.ClientFeatures = r.OptionMask;
    s.SetDefaultPort(r.LocalPort);
    s.SetMaxConnections(r.MaxConnections);
    s.Start();
    result = s.Active();
    if (result && r.LogFile) {
      r.LogFile->Info("Started client: " + port);
      r.LogFile->Info("lib crypto             : " + CryptoLibFileName());
      r.LogFile->Info("lib ssl                : " + SslLibFileName());
      r.LogFile->Info("SSL_get_certificate bug: " + BoolToText(SslGetCertificateBug()));
      for (const std::string& a : LocalIPAddresses()) r.LogFile->Info("Local IP Addresses: " + a);
    }
  } catch (const std::exception& e) {
    const std::string text = "Start_SSL_TCP_Client_Server: " + port + " " + e.what();
    logError(text);
    SslLogError(text);
    result = false;
  }
  if (!result) {
    ServerSlot().reset();
    CloseGatewayLog();
  }
  return result;
}

bool Stop_SSL_TCP_Client_Server(TLogFile* logFile, const std::string& reason) {
  auto info = [logFile](const std::string& text) {
    if (logFile) logFile->Info(text);
  };
  auto error = [logFile](const std::string& text) {
    if (logFile) logFile->Error(text);
  };
  const std::string head = "About to stop SSL client [" + reason + "] ";
  bool result = false;
  std::unique_ptr<type_vSSL_TCP_Client_Server>& server = ServerSlot();
  try {
    info(head + "1: " + BoolToText(server != nullptr) + " [" + reason + "]");
    if (server) {
      try {
        server->StopTunnel();
      } catch (const std::exception& e) {
        error(head + "3: " + e.what());
      }
      try {
        server.reset();
      } catch (const std::exception& e) {
        error(head + "7: " + e.what());
      }
    }
    result = true;
  } catch (const std::exception& e) {
    server.reset();
    error("About to stop SSL client [" + reason + "]: 8: " + e.what());
  }
  info(head + "7: " + BoolToText(server != nullptr));
  std::string trace;
  ReleaseSslLibrary(trace);
  SslLogInfo(trace);
  info(head + "8: " + BoolToText(server != nullptr) + " " + trace);
  try {
    CloseGatewayLog();
  } catch (const std::exception& e) {
    error("About to stop client [" + reason + "] 9: " + e.what());
  }
  return result;
}

void ListAllowedServerCerts(TLogFile* log) {
  if (!log) return;
  log->Info("Begin list allowed Server Certificates");
  for (const std::string& entry : AllowedServerCerts()) log->Info(entry);
  log->Info("End list allowed Server Certificates");
}

// ---- module

void InitialiseSslGatewayModule() {
  try {
    if (!CipherSlot()) CipherSlot() = std::make_unique<TBTAES128>();
  } catch (...) {
  }
}

void FinaliseSslGatewayModule() {
  Stop_SSL_TCP_Client_Server(nullptr, "2");
  CipherSlot().reset();
  ClearAllowedServerCerts();
  SetSslLastErrorText("");
}
