// What a connected session costs while nothing happens, for each tunnel: a
// program connected to it and the server behind it, all silent, and the
// launcher's session loop on the GUI thread while the remote-desktop
// program runs (a child that sleeps; the loop's wait as the launcher's,
// woken by the program's output and end). Three sessions, one after the
// other: the Velox tunnel; the SSL gateway (TLS 1.2) to a test TLS gateway
// that serves the Velox records itself; and that gateway session once the
// server asked for a renegotiation and sent, in the same write, only half
// of its next record, so the client holds part of a record and puts the
// renegotiation off until the rest comes (it never does here).
//
// For 30 seconds each (or the seconds given as the first argument;
// "tunnel" as the second leaves the launcher's loop out) it takes the
// process's processor time, counts how often its threads were woken
// (context switches) and how many passes the tunnel's pump ran, and prints
// them per second with the load average. The test servers' and the
// program's threads sleep in poll() without a time-out: what is counted is
// the client's. Target: under 0.1% of a core in each.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "fixtures/tls_test_gateway.h"
#include "fixtures/velox_test_server.h"
#include "gateway_bench_util.h"
#include "platform/child_process.h"
#include "platform/process_setup.h"
#include "platform/tcp_client.h"
#include "session/gui/app.h"
#include "session/rdp_launcher.h"
#include "sslgateway/ssl_gateway.h"
#include "tunnel_bench_util.h"
#include "velox/handoff.h"
#include "velox/relay_pump.h"
#include "velox/velox_listener.h"

using namespace benchutil;

namespace {

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Context switches of every thread of the process so far.
uint64_t Switches() {
  uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
    }
  }
  return total;
}

// The program connects to the tunnel on port and sends nothing; back once
// the connection's opening is through and its first passes of outgoing work
// have gone by.
void ConnectProgram(platform::TcpClient& program, uint16_t port, const kxtest::VeloxTestServer& server) {
  program.SetConnectTimeout(10000);
  program.Connect("127.0.0.1", port);
  if (!kxtest::VeloxTestServer::WaitFor(
          [&] { return !server.Openings().empty() && !server.Openings().back().r006.empty(); }))
    Die("the tunnel's opening");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// One idle session measured: the remote-desktop program is a child that
// sleeps; the launcher's loop looks at its output and its state, then waits
// with the window's events handled until the program writes or ends, at
// most kSessionWaitMs.
void MeasureIdle(const char* name, int seconds, bool launcherLoop) {
  platform::ChildProcess child;
  if (!child.Start({"sleep", std::to_string(seconds + 30)})) Die("sleep");
  const double cpu0 = CpuSeconds();
  const uint64_t switches0 = Switches();
  const uint64_t passes0 = TunnelPasses();
  QElapsedTimer elapsed;
  elapsed.start();
  uint64_t loops = 0;
  while (elapsed.elapsed() < seconds * 1000LL && child.Running()) {
    if (!launcherLoop) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (child.BytesAvailable() > 0) child.ReadAvailable();
    ProcessMessagesAndSleep(kSessionWaitMs, {child.OutputHandle(), child.EndHandle()});
    ++loops;
  }
  const double wall = static_cast<double>(elapsed.elapsed()) / 1000.0;
  const double cpu = CpuSeconds() - cpu0;
  const uint64_t switches = Switches() - switches0;
  const uint64_t passes = TunnelPasses() - passes0;
  child.Terminate(15);

  const double share = cpu / wall * 100.0;
  std::printf("%s: idle connected session over %.1f s (%llu launcher loops); %s\n", name, wall,
              static_cast<unsigned long long>(loops), LoadAverage().c_str());
  std::printf("  processor  %.4f%% of a core (%.1f ms)\n", share, cpu * 1000.0);
  std::printf("  wake-ups   %.1f a second (context switches of all threads)\n", static_cast<double>(switches) / wall);
  std::printf("  pump       %.1f passes a second\n", static_cast<double>(passes) / wall);
  std::printf("  target (under 0.1%% of a core) %s\n", share < 0.1 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetupProcess();
  const benchutil::PrivateHome home("idle-bench");
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const bool launcherLoop = !(argc > 2 && std::string(argv[2]) == "tunnel");
  int qtArgc = 1;
  QCoreApplication app(qtArgc, argv);

  {
    // The Velox tunnel, its server and a connected program that sends nothing.
    kxtest::VeloxTestServer server;
    const uint16_t port = StartVeloxTunnel(server.Port());
    platform::TcpClient program;
    ConnectProgram(program, port, server);
    MeasureIdle("Velox tunnel", seconds, launcherLoop);
    Stop_Velox_TCP_Client_Server(nullptr, "2");
  }

  {
    // The SSL gateway to a test TLS gateway serving the Velox records on its
    // session's thread.
    const GatewayIdentities ids = WriteGatewayCertificates();
    kxtest::VeloxTestServer::Options options;
    options.listen = false;
    kxtest::VeloxTestServer server(options);
    kxtest::TlsTestGateway::Options g;
    g.certPem = ids.server.certPem;
    g.keyPem = ids.server.keyPem;
    g.clientCaPem = ids.ca.certPem;
    g.velox = &server;
    g.maxVersion = TLS1_2_VERSION;  // which renegotiation needs
    kxtest::TlsTestGateway gateway(g);
    const uint16_t port = StartSslGateway(gateway.Port());
    platform::TcpClient program;
    ConnectProgram(program, port, server);
    MeasureIdle("SSL gateway", seconds, launcherLoop);

    gateway.RenegotiateBeforeHalfARecord();
    server.SendData("held back");
    if (!kxtest::VeloxTestServer::WaitFor([&] { return gateway.HoldsRestOfRecord(); })) Die("the half record");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    MeasureIdle("SSL gateway, renegotiation put off behind half a record", seconds, launcherLoop);
    if (!SslLastErrorText().empty()) Die("gateway: " + SslLastErrorText());
    Stop_SSL_TCP_Client_Server(nullptr, "2");
    FinaliseSslGatewayModule();
  }
  return 0;
}
