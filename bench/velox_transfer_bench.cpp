// File transfer through the Velox tunnel and the test Velox server: a
// 100 MB incompressible file from the server to the client (r00B and r00D
// records into the client's target), and the same size from the client to
// the server (the server asks for a file of the home folder). Prints MB/s
// each way (target: at least 200 MB/s on loopback).
#include <sys/stat.h>
#include <unistd.h>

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
  auto start = NewRecord<type_record_RDPEncap_Tell_RDPServer_StartOfFileTransfer>("r00B");
  PutFileName(start.Details.FileName, "C:\\srv\\received.bin");
  PutFileName(start.Details.TargetName, target);
  start.Details.FileSize = static_cast<int64_t>(kBytes);
  start.Details.TransferId = 0x100000001;
  start.Details.State = 1;
  start.Details.TransferSize = static_cast<int64_t>(kBytes);
  start.Details.FileStamp = NowFileStamp();
  start.Details.Checksum = MD5String(content);
  const auto t0 = Clock::now();
  server.Send(Bytes(start));
  auto p = NewRecord<type_record_RDPEncap_Tell_RDPServer_FileTransferPayLoad>("r00D");
  p.PayLoad.TransferId = start.Details.TransferId;
  p.PayLoad.TransferSize = start.Details.TransferSize;
  // The server writes 64 records at a time.
  std::string batch;
  for (size_t at = 0; at < kBytes; at += kChunk) {
    const size_t n = std::min(kChunk, kBytes - at);
    p.PayLoad.EndOffset = static_cast<int64_t>(at + n);
    std::memcpy(p.PayLoad.Data, content.data() + at, n);
    batch.append(reinterpret_cast<const char*>(&p), sizeof p);
    if (batch.size() >= 64 * sizeof p || at + n == kBytes) server.Send(std::exchange(batch, std::string()));
  }
  if (!kxtest::VeloxTestServer::WaitFor(
          [&] {
            struct stat st {};
            return ::stat(target.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kBytes;
          },
          120000)) {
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

  std::printf("100 MB incompressible file through the tunnel and the test Velox server\n");
  std::printf("server -> client  %8.1f MB/s  (target >= 200)\n", MBs(t0, t1));
  std::printf("client -> server  %8.1f MB/s  (target >= 200; includes the temporary copy)\n", MBs(t2, t3));
  ::close(program);
  Stop_Velox_TCP_Client_Server(nullptr, "2");
  return 0;
}
