// The records a Velox server sends, as the relay pump reads them: every
// validator on the bytes at every length, then the pump itself on real
// socket pairs, the bytes arriving in pieces.
//
// Input: byte 0 picks the piece size, the mode and the tunnel (its top bit:
// the SSL gateway's profile with its record handlers, transfers, commands and
// updates among them, whose records arrive from the decrypted side of its
// TLS connection, in a temporary home and program folder; else the Velox
// profile's behaviour without handlers); in raw mode the rest is
// the server's stream as it stands; in record mode the rest describes a
// stream of well-formed records (data records among control records), and
// the program must then receive exactly the data, in order.
//
// Properties: a validator that finds a whole record still finds it when more
// bytes are valid; the receive buffer never holds more than its capacity and
// stays zero behind its valid bytes; nothing reaches the program that was
// not data of the stream; every pass ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/names.h"
#include "fuzz_check.h"
#include "platform/clock.h"
#include "platform/delivery_closer.h"
#include "platform/process_setup.h"
#include "sslgateway/ssl_gateway.h"
#include "velox/relay_pump.h"

namespace {

const RecordValidator kValidators[] = {
    IsComplete_r002, IsComplete_r003_2011, IsComplete_r003_2010, IsComplete_r004, IsComplete_r005_2010,
    IsComplete_r005_2011, IsComplete_r006, IsComplete_r007, IsComplete_r008, IsComplete_r009,
    IsComplete_r00A, IsComplete_r00B, IsComplete_r00C, IsComplete_r00D, IsComplete_r011,
    IsComplete_r014, IsComplete_r015, IsComplete_r017, IsComplete_r019, IsComplete_r020,
    IsComplete_r021, IsComplete_r023, IsComplete_r024,
};

void CheckValidators(const uint8_t* data, size_t size) {
  const size_t n = std::min(size, RecordBuffer::kCapacity);
  for (RecordValidator v : kValidators) {
    bool before = false;
    for (size_t have = 0; have <= n; ++have) {
      const bool now = v(data, have);
      CHECK(!before || now);
      before = now;
    }
  }
  R003Form before = R003Form::None;
  for (size_t have = 0; have <= n; ++have) {
    const R003Form now = R003FormAt(data, have);
    CHECK(before == R003Form::None || now == before);  // a decision is never taken back
    // The end of the stream only decides what the bytes left open.
    CHECK(now == R003Form::None || R003FormAt(data, have, true) == now);
    before = now;
  }
}

std::string Word(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// Record mode: a stream of well-formed records and the data it carries.
void BuildRecords(const uint8_t* p, size_t n, std::string& stream, std::string& data) {
  size_t i = 0;
  while (i < n) {
    const uint8_t kind = p[i++] % 6;
    if (kind <= 2) {  // data
      const size_t len = i < n ? p[i++] : 0;
      const size_t take = std::min(len, n - i);
      const std::string payload(reinterpret_cast<const char*>(p + i), take);
      i += take;
      stream += "r002" + Word(static_cast<uint16_t>(payload.size())) + payload;
      data += payload;
    } else if (kind == 3) {
      stream += "r023" + Word(26) + std::string(20, 'h');
    } else if (kind == 4) {
      stream += "r008" + std::string(8, '\3');
    } else {
      stream += "r003" + std::string(20, 's') + std::string(252, '\0');  // long form, no farm
    }
  }
}

struct Pump {
  TunnelProfile profile;
  std::unique_ptr<TunnelServer> server;
  std::unique_ptr<TunnelContext> context;
  int program = -1, serverEnd = -1;

  explicit Pump(bool gateway) {
    if (gateway) {
      // The gateway's record handling; the bytes come as TLS would hand them
      // over once decrypted.
      profile = SslProfile();
      profile.prepareUpstream = nullptr;
      profile.afterConnectLines = nullptr;
      profile.connectedLines = nullptr;
    }
    profile.errorTexts = nullptr;
    profile.failurePauseMs = 0;
    profile.writeFailurePauseMs = 0;
    server = std::make_unique<TunnelServer>(profile, "", false);
    int local[2], up[2];
    CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local) == 0);
    CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, up) == 0);
    auto connection = std::make_unique<platform::TcpConnection>(server.get());
    connection->Adopt(local[0]);
    context = std::make_unique<TunnelContext>(std::move(connection), *server);
    context->UpstreamClient->Adopt(up[0]);
    context->SelectTimeoutBase = 0;  // never wait: the loop below decides
    context->UnknownRecordTimeoutMs = 1;
    context->WriteTimeoutMs = 100;
    program = local[1];
    serverEnd = up[1];
  }
  ~Pump() {
    context.reset();
    server.reset();
    // The server's end went to the program's closer: it ends with this run.
    platform::ProgramCloser().CloseAll("the end of a run");
    ::close(program);
    ::close(serverEnd);
  }
  bool Open() const { return context->Connection()->Handle() >= 0; }
  std::string Drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t r = ::recv(program, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) return out;
      out.append(buf, static_cast<size_t>(r));
    }
  }
};

void CheckBuffer(const RecordBuffer& b) {
  CHECK(b.Fill() <= RecordBuffer::kCapacity);
  for (size_t i = b.Fill(); i < RecordBuffer::kCapacity; i += 97) CHECK(b.Data()[i] == 0);
  if (b.Fill() < RecordBuffer::kCapacity) CHECK(b.Data()[RecordBuffer::kCapacity - 1] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    platform::SetupProcess();
    static platform::ManualClock clock;  // the failure paths' sleeps cost nothing
    platform::SetClock(&clock);
    // What the gateway's handlers create stays in a folder of the run.
    static char base[] = "/tmp/kx_records_fuzz_XXXXXX";
    CHECK(::mkdtemp(base) != nullptr);
    std::filesystem::create_directories(std::string(base) + "/home");
    std::filesystem::create_directories(std::string(base) + "/program");
    setenv("HOME", (std::string(base) + "/home").c_str(), 1);
    SetProgramDirForTests(std::string(base) + "/program");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(base, ec);
    });
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  const size_t piece = 1 + (data[0] & 0x3F) * 37;
  const bool recordMode = (data[0] & 0x40) != 0;
  const bool gateway = (data[0] & 0x80) != 0;
  std::string stream, expected;
  if (recordMode) {
    BuildRecords(data + 1, size - 1, stream, expected);
  } else {
    stream.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  CheckValidators(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());

  Pump pump(gateway);
  TunnelRelay relay(pump.profile, *pump.context);
  std::string received;
  // At most 32 pieces: the last one takes the rest.
  for (size_t at = 0, count = 1; at < stream.size() && pump.Open(); ++count) {
    const size_t n = count == 32 ? stream.size() - at : std::min(piece, stream.size() - at);
    CHECK(::send(pump.serverEnd, stream.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n));
    // Passes until two in a row change nothing.
    for (int still = 0, passes = 0; still < 2 && passes < 64 && pump.Open(); ++passes) {
      const size_t staged = pump.context->RecvRecord.Staged();
      const size_t got = received.size();
      relay.Pass();
      CheckBuffer(pump.context->RecvRecord);
      received += pump.Drain();
      still = (staged == pump.context->RecvRecord.Staged() && got == received.size()) ? still + 1 : 0;
    }
    at += n;
  }
  received += pump.Drain();
  CHECK(received.size() <= stream.size());
  if (recordMode) {
    CHECK(pump.Open());  // a well-formed stream never ends the connection
    CHECK(received == expected);
  }
  return 0;
}
