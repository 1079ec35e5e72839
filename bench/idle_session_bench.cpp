// What a connected session costs while nothing happens: the Velox tunnel
// with a program connected to it and the server behind it, both silent, and
// the launcher's session loop on the GUI thread while the remote-desktop
// program runs (a child that sleeps; the loop's wait as the launcher's,
// woken by the program's output and end). For 30 seconds (or the seconds given
// as the first argument) it takes the process's processor time and counts
// how often its threads were woken (context switches), and prints both per
// second with the load average. The test server's and the program's threads
// sleep in poll() without a time-out: what is counted is the client's.
// Target: under 0.1% of a core.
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

#include "fixtures/velox_test_server.h"
#include "platform/child_process.h"
#include "platform/process_setup.h"
#include "platform/tcp_client.h"
#include "session/gui/app.h"
#include "session/rdp_launcher.h"
#include "tunnel_bench_util.h"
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

}  // namespace

int main(int argc, char** argv) {
  platform::SetupProcess();
  const benchutil::PrivateHome home("idle-bench");
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  int qtArgc = 1;
  QCoreApplication app(qtArgc, argv);

  // The tunnel, its server and a connected program that sends nothing.
  kxtest::VeloxTestServer server;
  const uint16_t port = StartVeloxTunnel(server.Port());
  platform::TcpClient program;
  program.SetConnectTimeout(10000);
  program.Connect("127.0.0.1", port);
  if (!kxtest::VeloxTestServer::WaitFor([&] { return !server.Openings().empty() && !server.Openings().back().r006.empty(); }))
    Die("the tunnel's opening");
  // Let the first passes of outgoing work go by.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The remote-desktop program: a child that sleeps; the launcher's loop
  // looks at its output and its state, then waits with the window's events
  // handled until the program writes or ends, at most kSessionWaitMs.
  platform::ChildProcess child;
  if (!child.Start({"sleep", std::to_string(seconds + 30)})) Die("sleep");

  const double cpu0 = CpuSeconds();
  const uint64_t switches0 = Switches();
  QElapsedTimer elapsed;
  elapsed.start();
  uint64_t loops = 0;
  const bool launcherLoop = !(argc > 2 && std::string(argv[2]) == "tunnel");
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
  child.Terminate(15);
  Stop_Velox_TCP_Client_Server(nullptr, "2");

  const double share = cpu / wall * 100.0;
  std::printf("idle connected session over %.1f s (%llu launcher loops); %s\n", wall,
              static_cast<unsigned long long>(loops), LoadAverage().c_str());
  std::printf("  processor  %.4f%% of a core (%.1f ms)\n", share, cpu * 1000.0);
  std::printf("  wake-ups   %.1f a second (context switches of all threads)\n", static_cast<double>(switches) / wall);
  std::printf("target (under 0.1%% of a core) %s\n", share < 0.1 ? "met" : "NOT met");
  return 0;
}
