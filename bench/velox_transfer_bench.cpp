// File transfer through the Velox tunnel and the test Velox server: a
// 100 MB incompressible file from the server to the client (r00B and r00D
// records into the client's target), and the same size from the client to
// the server (the server asks for a file of the home folder). Prints MB/s
// each way (target: at least 200 MB/s on loopback). Then the same file
// zipped from the server while the server keeps sending session data:
// prints the longest gap between two arrivals of session data at the
// program while the file is received and finished (target: below 1 s).
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "fixtures/velox_test_server.h"
#include "tunnel_bench_util.h"
#include "foundation/md5.h"
#include "platform/child_process.h"
#include "platform/process_setup.h"
#include "velox/transfers.h"
#include "velox/velox_listener.h"

using namespace benchutil;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBytes = 100ull * 1024 * 1024;
constexpr size_t kChunk = sizeof(type_PayLoad);

template <typename Record>
std::string Bytes(const Record& r) {
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

double MBs(Clock::time_point a, Clock::time_point b) {
  return kBytes / 1048576.0 / std::chrono::duration<double>(b - a).count();
}

// The r00B and the r00D records of a file, written by the server in
// batches of 64 records.
void SendFile(kxtest::VeloxTestServer& server, const std::string& payload, const std::string& target, int64_t id,
              int64_t fileSize, bool zipped, const TMDDigest& checksum) {
  auto start = NewRecord<type_record_RDPEncap_Tell_RDPServer_StartOfFileTransfer>("r00B");
  PutFileName(start.Details.FileName, "C:\\srv\\received.bin");
  PutFileName(start.Details.TargetName, target);
  start.Details.FileSize = fileSize;
  start.Details.Zipped = zipped ? -1 : 0;
  start.Details.TransferId = id;
  start.Details.State = 1;
  start.Details.TransferSize = static_cast<int64_t>(payload.size());
  start.Details.FileStamp = NowFileStamp();
  start.Details.Checksum = checksum;
  server.Send(Bytes(start));
  auto p = NewRecord<type_record_RDPEncap_Tell_RDPServer_FileTransferPayLoad>("r00D");
  p.PayLoad.TransferId = id;
  p.PayLoad.TransferSize = start.Details.TransferSize;
  std::string batch;
  for (size_t at = 0; at < payload.size(); at += kChunk) {
    const size_t n = std::min(kChunk, payload.size() - at);
    p.PayLoad.EndOffset = static_cast<int64_t>(at + n);
    std::memcpy(p.PayLoad.Data, payload.data() + at, n);
    batch.append(reinterpret_cast<const char*>(&p), sizeof p);
    if (batch.size() >= 64 * sizeof p || at + n == payload.size()) server.Send(std::exchange(batch, std::string()));
  }
}

bool Arrived(const std::string& file, size_t size) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == size;
}

}  // namespace

int main() {
  platform::SetupProcess();
  const benchutil::PrivateHome home("transfer-bench");
  const std::string& h = home.Path();

  std::string content(kBytes, '\0');
  std::mt19937_64 gen(42);
  for (size_t i = 0; i + 8 <= content.size(); i += 8) {
    const uint64_t v = gen();
    std::memcpy(content.data() + i, &v, 8);
  }

  kxtest::VeloxTestServer::Options options;
  options.keepPayloadData = false;
  kxtest::VeloxTestServer server(options);
  const int program = Connect(StartVeloxTunnel(server.Port()));
  if (!kxtest::VeloxTestServer::WaitFor([&] {
        const auto o = server.Openings();
        return !o.empty() && !o.back().r006.empty();
      })) {
    Die("opening");
  }

  // Server to client.
  const std::string target = h + "/received.bin";
  // The checksum is the server's, known before the transfer: not timed.
  const TMDDigest checksum = MD5String(content);
  const auto t0 = Clock::now();
  SendFile(server, content, target, 0x100000001, static_cast<int64_t>(kBytes), false, checksum);
  if (!kxtest::VeloxTestServer::WaitFor([&] { return Arrived(target, kBytes); }, 120000)) {
    Die("file to the client did not arrive");
  }
  const auto t1 = Clock::now();

  // Client to server.
  const std::string source = h + "/send.bin";
  std::ofstream(source, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  auto request = NewRecord<type_record_RDPEncap_Tell_RDPServer_StartOfFileTransfer>("r00B");
  PutFileName(request.Details.FileName, source);
  PutFileName(request.Details.TargetName, "D:\\send.bin");
  request.Details.TransferId = 0x200000001;
  request.Details.State = 8;
  const size_t chunks = (kBytes + kChunk - 1) / kChunk;
  const auto t2 = Clock::now();
  server.Send(Bytes(request));
  if (!kxtest::VeloxTestServer::WaitFor([&] { return server.CountRecords("r00D") >= chunks; }, 120000)) {
    Die("file to the server did not arrive");
  }
  const auto t3 = Clock::now();

  // Zipped from the server, while session data flows: every 5 ms a record
  // of 64 bytes to the program, whose arrivals are timed.
  const std::string zipFolder = h + "/zip";
  std::filesystem::create_directories(zipFolder);
  std::ofstream(zipFolder + "/received.bin", std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  platform::ChildOptions zipRun;
  zipRun.argv = {"zip", "-q", "-j", zipFolder + "/a.zip", zipFolder + "/received.bin"};
  zipRun.stdinPipe = false;
  platform::ChildProcess::RunAndCollect(zipRun, 600000);
  std::string archive;
  {
    std::ifstream in(zipFolder + "/a.zip", std::ios::binary);
    archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (archive.empty()) Die("zip");
  std::atomic<bool> done{false};
  std::vector<Clock::time_point> arrivals;
  std::thread reader([&] {
    char buf[65536];
    while (!done.load()) {
      pollfd p{program, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(program, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) arrivals.push_back(Clock::now());
      if (n == 0) break;
    }
  });
  std::thread session([&] {
    while (!done.load()) {
      server.SendData(std::string(64, 's'));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const std::string zippedTarget = h + "/zipped.bin";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t4 = Clock::now();
  SendFile(server, archive, zippedTarget, 0x300000001, static_cast<int64_t>(kBytes), true, checksum);
  if (!kxtest::VeloxTestServer::WaitFor([&] { return Arrived(zippedTarget, kBytes); }, 300000)) {
    Die("zipped file to the client did not arrive");
  }
  const auto t5 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done = true;
  session.join();
  reader.join();
  double longestMs = 0;
  for (size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i] < t4) continue;
    longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }

  std::printf("100 MB incompressible file through the tunnel and the test Velox server\n");
  std::printf("server -> client  %8.1f MB/s  (target >= 200)\n", MBs(t0, t1));
  std::printf("client -> server  %8.1f MB/s  (target >= 200; includes the temporary copy)\n", MBs(t2, t3));
  std::printf("zipped (%zu bytes) server -> client in %.1f s; longest gap between session data records "
              "meanwhile: %.0f ms  (target < 1000)\n",
              archive.size(), std::chrono::duration<double>(t5 - t4).count(), longestMs);
  ::close(program);
  Stop_Velox_TCP_Client_Server(nullptr, "2");
  return 0;
}
