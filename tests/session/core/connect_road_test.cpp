/*
 * Tests the connection helpers: splitting a host from "host:port" text, reading the port after the
 * colon, falling back for a farm port, and choosing the default port and tunnel from the SSL and
 * Velox choices. It also covers searching tunnel ports through a start callback and an error
 * check, and building the Velox option mask. Most tests are tables, with the case text streamed
 * into each failure message.
 */
#include "session/core/connect_road.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------- host and port texts

TEST(ConnectRoadText, HostOfAddressTable) {
  // The host is the text before the first colon, kept untrimmed: "a:b:c" gives "a", " server :1"
  // keeps its blanks, and text without a colon comes back whole.
  const std::pair<std::string, std::string> cases[] = {
      {"server:3390", "server"}, {"server", "server"}, {" server :1", " server "},
      {":3390", ""},             {"a:b:c", "a"},      {"", ""},
  };
  for (const auto& [text, host] : cases) EXPECT_EQ(HostOfAddress(text), host) << text;
}

// Accepted ports run from 10 to 65534, with leading zeros allowed ("00010" is 10). "srv:338901"
// reads as 33890, but a second colon, a sign or a blank after the colon refuses the text.
TEST(ConnectRoadText, PortAfterColonTable) {
  struct Case {
    std::string text;
    bool read;
    int port;
  } cases[] = {
      {"srv:3390", true, 3390},  {"srv:10", true, 10},        {"srv:65534", true, 65534},
      {"srv:9", false, 0},       {"srv:65535", false, 0},     {"srv:338901", true, 33890},
      {"srv:", false, 0},        {"srv", false, 0},           {"srv:12a", false, 0},
      {"srv: 3390", false, 0},   {"srv:-3390", false, 0},     {"srv:3390:1", false, 0},
      {"srv:00010", true, 10},   {"srv:99999", false, 0},
  };
  for (const Case& c : cases) {
    // The port starts at 0, so every refused case must end with 0 there.
    int port = 0;
    EXPECT_EQ(ParsePortAfterColon(c.text, port), c.read) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

// The second argument comes back for empty, non-digit, negative or too large text, while "0" is
// accepted as 0.
TEST(ConnectRoadText, FarmPortNumberTable) {
  EXPECT_EQ(FarmPortNumber("3391", 7), 3391);
  EXPECT_EQ(FarmPortNumber("0", 7), 0);
  EXPECT_EQ(FarmPortNumber("", 7), 7);
  EXPECT_EQ(FarmPortNumber("33a", 7), 7);
  EXPECT_EQ(FarmPortNumber("70000", 7), 7);
  EXPECT_EQ(FarmPortNumber("-1", 7), 7);
}

// ---------------------------------------------------------------- port search

TEST(ConnectRoadPorts, FirstPortThatStartsWins) {
  // Ports are tried from 4000 upward, one at a time. With n refusals the found port is 4000 + n;
  // for 7 refusals, ports 4000 to 4007 are tried, 8 in all, and 4007 comes back.
  for (int failures : {0, 1, 7, 19}) {
    std::vector<uint16_t> tried;
    const uint16_t port = FindTunnelPort(
        [&](uint16_t p) {
          tried.push_back(p);
          return static_cast<int>(tried.size()) > failures;
        },
        [] { return false; });
    EXPECT_EQ(port, 4000 + failures);
    ASSERT_EQ(tried.size(), static_cast<size_t>(failures + 1));
    EXPECT_EQ(tried.front(), 4000);
  }
}

// Twenty refused starts, ports 4000 to 4019, end the search with 0.
TEST(ConnectRoadPorts, NoPortAfterTwentyFailures) {
  std::vector<uint16_t> tried;
  EXPECT_EQ(FindTunnelPort(
                [&](uint16_t p) {
                  tried.push_back(p);
                  return false;
                },
                [] { return false; }),
            0);
  ASSERT_EQ(tried.size(), 20u);
  EXPECT_EQ(tried.back(), 4019);
}

// The third start sets an error text. The error check then stops the search on that port, so 4002
// is returned although that start returned false.
TEST(ConnectRoadPorts, AnErrorTextStopsTheSearchOnThatPort) {
  int starts = 0;
  std::string error;
  const uint16_t port = FindTunnelPort(
      [&](uint16_t) {
        if (++starts == 3) error = "Can not connect [VeloxE17]";
        return false;
      },
      [&] { return !error.empty(); });
  EXPECT_EQ(port, 4002);
  EXPECT_EQ(starts, 3);
}

// ---------------------------------------------------------------- host, port and mode

TEST(ConnectRoadText, ModeGivesTheDefaultPortAndTheTunnel) {
  // Without a port in the text, the default is 3389, or 3443 with SSL. The tunnel is used when SSL
  // or Velox is chosen. A refused port ("srv:9") leaves the default and returns false.
  struct Case {
    bool ssl, velox;
    std::string text;
    bool read;
    int port;
    bool tunnelled;
  } cases[] = {
      {false, false, "srv", false, 3389, false}, {false, true, "srv", false, 3389, true},
      {true, false, "srv", false, 3443, true},   {true, true, "srv", false, 3443, true},
      {true, true, "srv:3390", true, 3390, true}, {false, false, "srv:9", false, 3389, false},
  };
  for (const Case& c : cases) {
    // The flag starts opposite to the expected value, which proves it is written in every case.
    bool tunnelled = !c.tunnelled;
    int port = 0;
    EXPECT_EQ(ParseHostPort(c.text, c.ssl, c.velox, tunnelled, port), c.read) << c.text;
    EXPECT_EQ(port, c.port) << c.text << " ssl " << c.ssl << " velox " << c.velox;
    EXPECT_EQ(tunnelled, c.tunnelled) << c.text;
  }
}

// ---------------------------------------------------------------- option mask

TEST(ConnectRoadMask, BitsFromThePlainChoices) {
  // Builds default choices, lets the lambda change some fields, and returns their mask.
  auto with = [](auto set) {
    VeloxOptionChoices c;
    set(c);
    return VeloxOptionMask(c);
  };
  EXPECT_EQ(VeloxOptionMask({}), 3u);
  // The print-job choice counts only with Velox, and only items 0 to 3.
  for (int item : {0, 1, 2, 3})
    EXPECT_EQ(with([&](VeloxOptionChoices& c) { c.velox = true; c.printJobItem = item; }), 3u + 4u * item);
  // Without Velox, print-job item 3 adds nothing. With Velox, item 2 gives 3 + 8 = 11.
  EXPECT_EQ(with([](VeloxOptionChoices& c) { c.printJobItem = 3; }), 3u);
  EXPECT_EQ(with([](VeloxOptionChoices& c) { c.velox = true; c.printJobItem = 4; }), 3u);
  EXPECT_EQ(with([](VeloxOptionChoices& c) { c.velox = true; c.printJobItem = -1; }), 3u);
  // Each icon field sets one bit over the base 3. Member pointers let one loop set each field
  // alone and also gather them all.
  const std::pair<bool VeloxOptionChoices::*, uint64_t> icons[] = {
      {&VeloxOptionChoices::fileTransferIconStartMenu, 0x10},
      {&VeloxOptionChoices::fileTransferIconDesktop, 0x20},
      {&VeloxOptionChoices::printerIconStartMenu, 0x40},
      {&VeloxOptionChoices::printerIconDesktop, 0x80},
      {&VeloxOptionChoices::fileTransferIconConnectionBar, 0x100},
      {&VeloxOptionChoices::printerIconConnectionBar, 0x200},
  };
  VeloxOptionChoices all;
  for (const auto& [field, bit] : icons) {
    EXPECT_EQ(with([&](VeloxOptionChoices& c) { c.*field = true; }), 3u | bit);
    all.*field = true;
  }
  // All six icons give 3 | 0x3F0 = 0x3F3, so no two choices share a bit.
  EXPECT_EQ(VeloxOptionMask(all), 0x3F3u);
}

}  // namespace
