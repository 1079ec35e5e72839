// Certificate bundles arrive from the program folder and from servers that
// push them; subject lines come from the servers' certificates.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/text.h"
#include "sslgateway/cert_info.h"
#include "sslgateway/cert_install.h"
#include "sslgateway/server_certs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The gateway's reader: every block starts at a BEGIN line, ends in a line
  // end, and stays bounded however long its lines are.
  const std::vector<std::string> blocks = SplitCertificateBlocks(text);
  for (const std::string& block : blocks) {
    CHECK(!block.empty() && block.back() == '\n');
    CHECK(block.size() <= 2 * kMaxCertFileSize + 2);
    const std::string firstLine = platform::UpperAscii(block.substr(0, block.find('\n')));
    CHECK(firstLine.find("-----BEGIN CERTIFICATE-----") != std::string::npos || block.size() > kMaxCertFileSize);
  }
  // Read in two pieces, the bundle gives the same blocks.
  std::vector<std::string> pieces;
  CertBlockReader reader([&pieces](const std::string& block) { pieces.push_back(block); });
  reader.Feed(text.substr(0, size / 2));
  reader.Feed(text.substr(size / 2));
  reader.Finish();
  CHECK(pieces == blocks);

  // The installer's reader: one line per body, never a line break in it.
  std::size_t lineCount = 0;
  const std::vector<std::string> bodies = BundleBodies(text, lineCount);
  CHECK(bodies.size() <= lineCount);
  for (const std::string& body : bodies) {
    CHECK(!body.empty());
    CHECK(body.find('\r') == std::string::npos && body.find('\n') == std::string::npos);
  }

  // A subject line: the serial is a piece of it, the text of the error names both.
  const std::string subject(text);
  std::string serial, name;
  ParseCertSubject(subject, serial, name);
  CHECK(serial.size() <= size);
  if (!serial.empty()) CHECK(subject.find(serial) != std::string::npos);
  const std::string error = UnknownServerCertificateText(subject);
  CHECK(error.find("[SSLE21]\r\n\r\nServer: " + name + "\r\nSerial: " + serial) != std::string::npos);

  CertDate date;
  AsnTimeToCertDate(subject, date);
  CHECK(date.MilliSecond == 0);
  return 0;
}
