/*
 * Tests the farm list code: the request line, splitting received pieces into lines, finding EOF,
 * and reading a whole reply or stored text under size limits. It also covers parsing the header
 * and server rows for a command code, and checking host, port and domain values. Each test calls
 * free functions with fixed inputs, mostly as tables of cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/core/farm_list.h"

using Lines = std::vector<std::string>;

// The request is the command code, then the user, then CRLF; an empty user leaves just the code
// and CRLF.
TEST(FarmListCore, RequestIsCommandUserAndCrLf) {
  EXPECT_EQ(BuildFarmRequest("V001C003", "bob"), "V001C003bob\r\n");
  EXPECT_EQ(BuildFarmRequest("V001C001", ""), "V001C001\r\n");
}

// One trailing LF is dropped and a leading LF gives an empty first line. CRLF is one break, and an
// inner empty line is kept; an empty piece gives no lines.
TEST(FarmListCore, PieceSplitsLikeAStringList) {
  struct Case {
    std::string piece;
    Lines lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"\na", {"", "a"}},  // the LF after the previous CR
      {"a\n", {"a"}},
      {"\n", {""}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFarmPiece(c.piece), c.lines) << c.piece;
}

// The match ignores case and may sit anywhere in the line, so "GeOfF" counts; a blank inside "EO
// F" breaks it.
TEST(FarmListCore, EofInAnyCaseAnywhere) {
  EXPECT_TRUE(FarmLineHasEof("EOF"));
  EXPECT_TRUE(FarmLineHasEof("10.0.0.1 3389 3391 3390 GeOfF"));
  EXPECT_TRUE(FarmLineHasEof("eof"));
  EXPECT_FALSE(FarmLineHasEof("EO F"));
  EXPECT_FALSE(FarmLineHasEof("EO"));
  EXPECT_FALSE(FarmLineHasEof(""));
}

// Pieces end at CR, so the LF of a CRLF starts the next piece as an empty line, as in "crlf list".
// Reading stops at the first line holding EOF, even inside a name like "geoff", and later lines
// are dropped. Without that line, or with an unfinished last piece, the state stays Open, and
// unfinished text such as "EO" is not a line.
TEST(FarmListCore, ReplyReadUpToTheEofLine) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines lines;
    FarmReplyState state;
  };
  const Case cases[] = {
      {"crlf list", "h 1 2 s d\r\n1.1.1.1 1 2 3 A\r\nEOF\r\n", {"h 1 2 s d", "", "1.1.1.1 1 2 3 A", "", "EOF"},
       FarmReplyState::Complete},
      {"cr only", "h\rEOF\r", {"h", "EOF"}, FarmReplyState::Complete},
      {"nothing after eof", "a\rEOF\rb\r", {"a", "EOF"}, FarmReplyState::Complete},
      {"eof mid piece", "a\nEOF\nb\r", {"a", "EOF"}, FarmReplyState::Complete},
      {"eof in a name", "h\r\n1.1.1.1 1 2 3 geoff\r\n1.1.1.2 1 2 3 B\r\n", {"h", "", "1.1.1.1 1 2 3 geoff"},
       FarmReplyState::Complete},
      {"no eof", "h\r\n1.1.1.1 1 2 3 A\r\n", {"h", "", "1.1.1.1 1 2 3 A"}, FarmReplyState::Open},
      {"unfinished piece", "h\rEO", {"h"}, FarmReplyState::Open},
      {"empty", "", {}, FarmReplyState::Open},
  };
  for (const auto& c : cases) {
    const FarmReply r = ReadFarmReply(c.bytes);
    EXPECT_EQ(r.lines, c.lines) << c.name;
    EXPECT_EQ(r.state, c.state) << c.name;
  }
}

// The 10-byte piece stays Open, while 11 bytes is TooLong even before any CR. Three lines fit,
// four do not. "a\n\n\n\n" splits into four lines, so empty lines count too. The 16 bytes of the
// last case pass the 12-byte total.
TEST(FarmListCore, ReplyPastALimitIsRefused) {
  FarmReplyLimits limits;
  limits.maxPieceLength = 10;
  limits.maxLines = 3;
  limits.maxTotalBytes = 12;
  struct Case {
    const char* name;
    std::string bytes;
    FarmReplyState state;
  };
  const Case cases[] = {
      {"piece at the limit, unfinished", std::string(10, 'x'), FarmReplyState::Open},
      {"piece past the limit, unfinished", std::string(11, 'x'), FarmReplyState::TooLong},
      {"piece past the limit", std::string(11, 'x') + "\rEOF\r", FarmReplyState::TooLong},
      {"lines at the limit", "a\rb\rEOF\r", FarmReplyState::Complete},
      {"lines past the limit", "a\rb\rc\rEOF\r", FarmReplyState::TooLong},
      {"empty lines count", "a\n\n\n\n\r", FarmReplyState::TooLong},
      {"bytes past the limit", "aaaaa\rbbbbb\rEOF\r", FarmReplyState::TooLong},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadFarmReply(c.bytes, limits).state, c.state) << c.name;
}

// "xEOFx" stops the step after two lines. With maxLines - 1 lines already taken, two more lines
// are too many, and none is taken.
TEST(FarmListCore, StepTakesLinesUpToEof) {
  const FarmReplyLimits limits;
  FarmPieceStep s = StepFarmPiece(0, 0, {"a", "xEOFx", "b"}, limits);
  EXPECT_EQ(s.take, 2u);
  EXPECT_TRUE(s.eof);
  EXPECT_FALSE(s.tooLong);
  s = StepFarmPiece(limits.maxLines - 1, 0, {"a", "b"}, limits);
  EXPECT_TRUE(s.tooLong);
  EXPECT_EQ(s.take, 0u);
  // Lines after the "EOF" line do not count against the limit.
  s = StepFarmPiece(limits.maxLines - 1, 0, {"EOF", "b"}, limits);
  EXPECT_FALSE(s.tooLong);
  EXPECT_TRUE(s.eof);
}

// Stored text breaks at LF and does not stop at "GEOFF" inside a row; it ends on the "EOF" line as
// Complete. "h\r\nA" drops the CR and stays Open without EOF. The piece limit applies here too:
// "abcde" is 5 bytes against 4.
TEST(FarmListCore, StoredListText) {
  FarmReply r = ReadFarmListText("h\n\n1.1.1.1 1 2 3 GEOFF\n1.1.1.2 1 2 3 B\nEOF\n");
  EXPECT_EQ(r.lines, (Lines{"h", "", "1.1.1.1 1 2 3 GEOFF", "1.1.1.2 1 2 3 B", "EOF"}));
  EXPECT_EQ(r.state, FarmReplyState::Complete);
  r = ReadFarmListText("h\r\nA");
  EXPECT_EQ(r.lines, (Lines{"h", "A"}));
  EXPECT_EQ(r.state, FarmReplyState::Open);
  FarmReplyLimits limits;
  limits.maxPieceLength = 4;
  EXPECT_EQ(ReadFarmListText("abcde\nEOF\n", limits).state, FarmReplyState::TooLong);
}

// The first line gives five blank-separated fields in order: address, RDP port, Velox port,
// preferred server and domain. The "EOF" line adds no row.
TEST(FarmListCore, HeaderOfFiveFields) {
  const FarmListInfo info = ParseFarmList({"farm.example.com 3389 3391 TS01 CORP", "EOF"}, "V001C003");
  EXPECT_TRUE(info.hasHeader);
  EXPECT_EQ(info.farmAddress, "farm.example.com");
  EXPECT_EQ(info.farmRdpPort, "3389");
  EXPECT_EQ(info.farmVeloxPort, "3391");
  EXPECT_EQ(info.preferredServer, "TS01");
  EXPECT_EQ(info.domain, "CORP");
  EXPECT_TRUE(info.rows.empty());
  EXPECT_TRUE(info.warnings.empty());
}

// A first line without a blank gives no header and no row. Neither "noblank" nor "EOF x y" becomes
// a row, leaving five. Row fields come in the order ip, RDP port, Velox port, load-balancing port
// and name.
TEST(FarmListCore, ServerRows) {
  const Lines lines = {
      "farmonly",                              // header without a blank
      "",                                      // the LF after a CR
      "10.0.0.1 3389 3391 3390 TS01",          // a full row
      "#10.0.0.9 3389 3391 3390 HIDDEN",       // comment
      "10.0.0.2  3391 3390 TS02",              // two blanks: an empty field
      "10.0.0.3 3389",                         // short: the rest stays empty
      "10.0.0.4 1 2 3 TS04 sixth field here",  // the sixth field is ignored
      "10.0.0.5\t3389 1 2 3 TS05",             // a tab is no separator
      "noblank",
      "EOF x y",
  };
  const FarmListInfo info = ParseFarmList(lines, "V001C003");
  EXPECT_FALSE(info.hasHeader);
  EXPECT_EQ(info.farmAddress, "");
  ASSERT_EQ(info.rows.size(), 5u);
  // Puts the name first so each row compares as one vector.
  auto row = [&](size_t i) {
    const auto& r = info.rows[i];
    return Lines{r.name, r.ip, r.rdpPort, r.veloxPort, r.lbPort};
  };
  EXPECT_EQ(row(0), (Lines{"TS01", "10.0.0.1", "3389", "3391", "3390"}));
  EXPECT_EQ(row(1), (Lines{"TS02", "10.0.0.2", "", "3391", "3390"}));
  EXPECT_EQ(row(2), (Lines{"", "10.0.0.3", "3389", "", ""}));
  EXPECT_EQ(row(3), (Lines{"TS04", "10.0.0.4", "1", "2", "3"}));
  EXPECT_EQ(row(4), (Lines{"TS05", "10.0.0.5\t3389", "1", "2", "3"}));
}

// Missing fields stay empty rather than being copied from an earlier line, and a two-field header
// leaves the Velox port and domain empty.
TEST(FarmListCore, ShortLinesTakeNothingFromTheLineBefore) {
  const FarmListInfo info = ParseFarmList({"farm 3389 3391 PREF CORP", "10.0.0.3 3390"}, "V001C003");
  ASSERT_EQ(info.rows.size(), 1u);
  EXPECT_EQ(info.rows[0].veloxPort, "");
  EXPECT_EQ(info.rows[0].lbPort, "");
  EXPECT_EQ(info.rows[0].name, "");
  const FarmListInfo shortHeader = ParseFarmList({"farm 3389"}, "V001C003");
  EXPECT_EQ(shortHeader.farmVeloxPort, "");
  EXPECT_EQ(shortHeader.domain, "");
}

// With "V001C001" the same lines give neither a header nor rows, and an empty list gives no rows.
TEST(FarmListCore, OlderListGivesNothing) {
  const FarmListInfo info = ParseFarmList({"farm 3389 3391 PREF CORP", "10.0.0.1 1 2 3 A", "EOF"}, "V001C001");
  EXPECT_FALSE(info.hasHeader);
  EXPECT_TRUE(info.rows.empty());
  EXPECT_TRUE(ParseFarmList({}, "V001C003").rows.empty());
}

// A value that fails its check is emptied and adds one warning, while the other fields stay. Hosts
// starting with '-' or holding ';' are refused. RDP 0 and 99999 are refused while Velox "0"
// passes, and "03389" is stored as "3389" without a warning. A domain starting with '-' or holding
// a backslash is emptied.
TEST(FarmListCore, HeaderValuesAreChecked) {
  struct Case {
    std::string header;
    std::string address, rdp, velox, domain;
    size_t warnings;
  };
  const Case cases[] = {
      {"10.1.2.3 3389 0 PREF CORP", "10.1.2.3", "3389", "0", "CORP", 0},  // Velox "0": no Velox
      {"-oProxyCommand=x 3389 3391 P D", "", "3389", "3391", "D", 1},
      {"farm;reboot 3389 3391 P D", "", "3389", "3391", "D", 1},
      {"farm 99999 3391 P D", "farm", "", "3391", "D", 1},
      {"farm 0 3391 P D", "farm", "", "3391", "D", 1},
      {"farm 3389 abc P D", "farm", "3389", "", "D", 1},
      {"farm 03389 -1 P D", "farm", "3389", "", "D", 1},
      {"farm 3389 3391 P -dX", "farm", "3389", "3391", "", 1},
      {"farm 3389 3391 P a\\b", "farm", "3389", "3391", "", 1},
      {"farm  3391 P D", "farm", "", "3391", "D", 0},  // an empty field is no warning
  };
  for (const auto& c : cases) {
    const FarmListInfo info = ParseFarmList({c.header}, "V001C003");
    EXPECT_EQ(info.farmAddress, c.address) << c.header;
    EXPECT_EQ(info.farmRdpPort, c.rdp) << c.header;
    EXPECT_EQ(info.farmVeloxPort, c.velox) << c.header;
    EXPECT_EQ(info.domain, c.domain) << c.header;
    EXPECT_EQ(info.warnings.size(), c.warnings) << c.header;
  }
}

TEST(FarmListCore, HostCheck) {
  const char* valid[] = {"10.0.0.1", "0.0.0.0", "255.255.255.255", "farm.example.com", "ts-01", "TS_01.corp.local",
                         "host.", "a", "1host", "x1.2.3.4"};
  for (const char* h : valid) EXPECT_TRUE(IsValidFarmHost(h)) << h;
  const std::string label63(63, 'a');
  EXPECT_TRUE(IsValidFarmHost(label63 + ".com"));
  const std::string invalid[] = {"",
                                 ".",
                                 "-o",
                                 "a-",
                                 "a..b",
                                 ".a",
                                 "1.2.3",
                                 "1.2.3.4.5",
                                 "256.1.1.1",
                                 "01.2.3.4",
                                 "1.2.3.",
                                 "a b",
                                 "a;b",
                                 "$(id)",
                                 "host:3389",
                                 "fe80::1",
                                 "h\xc3\xa4st",
                                 std::string("a\0b", 3),
                                 "a\nb",
                                 label63 + "a.com",
                                 std::string(254, 'a')};
  for (const auto& h : invalid) EXPECT_FALSE(IsValidFarmHost(h)) << h;
}

// Only plain decimal digits pass, with leading zeros allowed, inside min and max inclusive. Signs,
// blanks, "0x" and '$' are refused, and "99999999999" is refused rather than wrapped.
TEST(FarmListCore, PortCheck) {
  struct Case {
    const char* text;
    int min, max;
    bool ok;
    int port;
  };
  const Case cases[] = {
      {"3389", 1, 65534, true, 3389},  {"1", 1, 65534, true, 1},        {"65534", 1, 65534, true, 65534},
      {"0", 1, 65534, false, 0},       {"65535", 1, 65534, false, 0},   {"65535", 1, 65535, true, 65535},
      {"0", 0, 65535, true, 0},        {"003389", 1, 65534, true, 3389}, {"", 1, 65534, false, 0},
      {"+1", 1, 65534, false, 0},      {" 1", 1, 65534, false, 0},      {"1 ", 1, 65534, false, 0},
      {"0x10", 1, 65534, false, 0},    {"$10", 1, 65534, false, 0},     {"-1", 0, 65534, false, 0},
      {"99999999999", 1, 65534, false, 0},
  };
  for (const auto& c : cases) {
    int port = 0;
    EXPECT_EQ(ParseFarmPort(c.text, c.min, c.max, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(FarmListCore, DomainCheck) {
  for (const char* d : {"CORP", "corp.example.com", "D\xc3\xb6m\xc3\xa4ne", "my-domain", "..."})
    EXPECT_TRUE(IsValidFarmDomain(d)) << d;
  const std::string invalid[] = {"",   "-d",  "a\\b", "a/b", "a:b",        "a*b",
                                 "a?", "a\"", "<a>", "a|b", "a\x01" "b", std::string(256, 'a')};
  for (const auto& d : invalid) EXPECT_FALSE(IsValidFarmDomain(d)) << d;
}
