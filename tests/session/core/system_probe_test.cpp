/*
 * Checks the system probe helpers by their results. ApplyProbeTest turns a command's output into a
 * found flag plus info and warning lines for each test kind, and ProbeCommandLine joins arguments
 * into one line. The host-type functions take the architecture from a shell's version output. The
 * host-type query can be swapped with SetHostTypeQuery, so counting its runs shows how an early
 * query started by StartHostTypeQueryEarly is consumed or dropped. The last test runs a real shell
 * and two failing commands, then reads the log file for their messages.
 */
#include "session/core/system_probe.h"

#include <gtest/gtest.h>
#include <atomic>

#include <string>

#include "fixtures/program_state.h"
#include "fixtures/temp_dir.h"
#include "foundation/logfile.h"

// ---- output tests

TEST(SystemProbeOutput, ReadTestsTable) {
  // One row per probe: the test kind, the text the command printed, the bug flag passed to
  // ApplyProbeTest, and the expected found flag and info and warning lines.
  struct Case {
    ProbeTest test;
    const char* output;
    bool bug;
    bool found;
    const char* info;
    const char* warning;
  };
  const char* fixed = "Apple seems to have fixed OpenSSL 0.9.8y, function SSL_get_certificate() .....";
  const char* buggy = "OpenSSL 0.9.8y on OSX contains a bug in the function SSL_get_certificate() .....";
  // The same version output gives the warning text with the bug flag set and the info text with it
  // clear, while the other version line gives neither even with the flag set. In the zip rows, an
  // empty path, a path whose case differs from the program name or a shell error all count as not
  // found.
  const Case cases[] = {
      {ProbeTest::ZipFound, "zip: /usr/bin/zip\n", false, true, "", ""},
      {ProbeTest::ZipFound, "zip:\n", false, false, "", ""},
      {ProbeTest::ZipFound, "zip: /usr/bin/ZIP\n", false, false, "", ""},
      {ProbeTest::ZipFound, "/bin/sh: 1: whereis: not found\n", false, false, "", ""},
      {ProbeTest::RdesktopFound, "rdesktop: /usr/bin/rdesktop /usr/share/man/man1/rdesktop.1.gz\n", false, true, "",
       ""},
      {ProbeTest::RdesktopFound, "rdesktop:", false, false, "", ""},
      {ProbeTest::XfreerdpFound, "xfreerdp: /usr/local/bin/xfreerdp", false, true, "", ""},
      {ProbeTest::XfreerdpFound, "xfreerdp:\n", false, false, "", ""},
      {ProbeTest::OpenSSLFound, "openssl: /usr/bin/openssl /usr/lib/ssl/openssl.cnf\n", false, true, "", ""},
      {ProbeTest::OpenSSLFound, "openssl:\n", false, false, "", ""},
      {ProbeTest::OpenSSLVersion, "OpenSSL 0.9.8y 5 Feb 2013\n", true, false, "", buggy},
      {ProbeTest::OpenSSLVersion, "OpenSSL 0.9.8y 5 Feb 2013\n", false, false, fixed, ""},
      {ProbeTest::OpenSSLVersion, "OpenSSL 3.0.15 3 Sep 2024 (Library: OpenSSL 3.0.15 3 Sep 2024)\n", true, false,
       "", ""},
      {ProbeTest::None, "rdesktop: /usr/bin/rdesktop", false, false, "", ""},
  };
  for (const Case& c : cases) {
    const ProbeReadResult r = ApplyProbeTest(c.test, c.output, c.bug);
    // The row's output is streamed into each failure message so the failing case can be told
    // apart.
    EXPECT_EQ(r.found, c.found) << c.output;
    EXPECT_EQ(r.infoLine, c.info) << c.output;
    EXPECT_EQ(r.warningLine, c.warning) << c.output;
  }
}

TEST(SystemProbeOutput, CommandLine) {
  // The arguments come back joined by single spaces in their given order.
  EXPECT_EQ(ProbeCommandLine({"openssl", "version", "-v", "-p"}), "openssl version -v -p");
}

// ---- host type

// The query started before the window is answered once from its thread;
// the next query asks anew.
TEST(SystemProbeHostType, EarlyQueryIsTakenOnce) {
  kxtest::ProgramState state;
  std::atomic<int> runs{0};
  // The swapped query numbers its answers by run, so x86_64-1 must come from the early run and
  // x86_64-2 from a fresh one.
  SetHostTypeQuery([&](TLogFile*) { return "x86_64-" + std::to_string(++runs); });
  StartHostTypeQueryEarly(nullptr);
  EXPECT_EQ(QueryHostType(nullptr), "x86_64-1");
  EXPECT_EQ(QueryHostType(nullptr), "x86_64-2");
  // A second early query that is dropped still runs. The count reaching 3 right after
  // DropEarlyHostTypeQuery shows the drop waits for it, and the next call asks anew as run 4.
  StartHostTypeQueryEarly(nullptr);
  DropEarlyHostTypeQuery();  // the owner's clean-up waits for it
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(QueryHostType(nullptr), "x86_64-4");
}

TEST(SystemProbeHostType, FromVersionOutput) {
  // The architecture is the text inside the brackets of the line, up to the first dash. The i686
  // row has no dash and yields an empty result, as do text without brackets and empty input. The
  // CRLF row shows a carriage return does not disturb the match.
  EXPECT_EQ(HostTypeFromVersionOutput("GNU bash, version 5.2.15(1)-release (x86_64-pc-linux-gnu)\n"
                                      "Copyright (C) 2022 Free Software Foundation, Inc.\n"),
            "x86_64");
  EXPECT_EQ(HostTypeFromVersionOutput("GNU bash, version 5.1.4(1)-release (aarch64-unknown-linux-gnu)\r\n"),
            "aarch64");
  EXPECT_EQ(HostTypeFromVersionOutput("GNU bash, version 5.0 (i686)\n"), "");
  EXPECT_EQ(HostTypeFromVersionOutput("no version here\n"), "");
  EXPECT_EQ(HostTypeFromVersionOutput(""), "");
  // Translated first lines.
  EXPECT_EQ(HostTypeFromVersionOutput("GNU bash, Version 5.2.15(1)-release (x86_64-pc-linux-gnu)\n"), "x86_64");
  // An empty leading line is passed over, and the version word may be spelled differently, so the
  // match cannot rest on that word.
  EXPECT_EQ(HostTypeFromVersionOutput("\nGNU bash, \xD0\xB2\xD0\xB5\xD1\x80\xD1\x81\xD0\xB8\xD1\x8F 5.2.15(1)-release "
                                      "(aarch64-unknown-linux-gnu)\n"),
            "aarch64");
  // Only the first line counts: the licence lines below hold brackets too.
  EXPECT_EQ(HostTypeFromVersionOutput("GNU bash\nLicense GPLv3+ (see x-y)\n"), "");
}

TEST(SystemProbeHostType, RealBashAndFailures) {
  kxtest::TempDir dir;
  TLogFile log(dir.file("host.log"), 100);
  // Starting from a non-empty value shows that GetHostType overwrites its output argument.
  std::string hostType = "stale";
  GetHostType(&log, hostType);
  const std::string real = hostType;
  EXPECT_FALSE(real.empty());
  // The real result holds no dash, so only the architecture part is kept.
  EXPECT_EQ(real.find('-'), std::string::npos);
  // The overload without an output argument returns the same value and accepts a null log.
  EXPECT_EQ(GetHostType(nullptr), real);

  // A command that prints nothing and one that cannot be started both leave the output empty, and
  // the log must hold a distinct message for each.
  GetHostType(&log, hostType, {"true"});
  EXPECT_EQ(hostType, "");
  GetHostType(&log, hostType, {dir.file("no-such-shell")});
  EXPECT_EQ(hostType, "");
  const std::string text = kxtest::ReadFile(log.FileName());
  EXPECT_NE(text.find("xGHT: no result [2]"), std::string::npos);
  EXPECT_NE(text.find("xGHT: Cannot start"), std::string::npos);
}
