/*
 * Checks how the window's settings code reads and writes the user ini under HOME: how the stored
 * crash marker steps, the format of column-width keys, reading every value with defaults and bad
 * input, a write-then-read round trip that keeps sections it does not own, and an ini that cannot
 * be written. Each ini test builds its window through Prepared() in a WindowFixture. That
 * fixture's SetUp has already written an ini that switches the system probe off, so tests needing
 * other content overwrite that file before calling Prepared().
 */
#include "session/window_settings.h"

#include <QHeaderView>

#include "platform/ini_file.h"
#include "velox/handoff.h"
#include "window_fixture.h"

namespace {

using kxtest::WindowFixture;

// One table row: the marker text as stored in the ini, and the value NextOpenSSLBugCounter must
// return for it.
struct CounterCase {
  const char* stored;
  uint8_t next;
};
// Lets gtest name a failing row readably; next goes through int so a uint8_t is printed as a
// number, not a character.
void PrintTo(const CounterCase& c, std::ostream* os) { *os << "stored [" << c.stored << "] next " << int(c.next); }

class WindowSettingsCounter : public ::testing::TestWithParam<CounterCase> {};

TEST_P(WindowSettingsCounter, EachStartRaisesAStoredCrashMarker) {
  EXPECT_EQ(NextOpenSSLBugCounter(GetParam().stored), GetParam().next) << GetParam().stored;
}

// "0" stays 0 and 1 to 9 step up by one; "10" gives 0 because 11 is past 10; empty, non-digit and
// negative text give 0.
INSTANTIATE_TEST_SUITE_P(Table, WindowSettingsCounter,
                         ::testing::Values(CounterCase{"0", 0}, CounterCase{"1", 2}, CounterCase{"7", 8},
                                           CounterCase{"9", 10}, CounterCase{"10", 0},
                                           CounterCase{"123", 0},  // read as 12, raised to 13, past 10
                                           CounterCase{"", 0}, CounterCase{"x1", 0}, CounterCase{"-3", 0}));

// A key is the grid name, " Column width", two blanks, then the column padded to two digits; three
// digits are kept whole.
TEST(WindowSettingsKeys, ColumnKeysHaveTwoBlanksBeforeTheNumber) {
  EXPECT_EQ(ColumnWidthKey("StringGrid_Servers_FarmInfo", 0), "StringGrid_Servers_FarmInfo Column width  00");
  EXPECT_EQ(ColumnWidthKey("strg_SSL_ClientCertsUsed", 3), "strg_SSL_ClientCertsUsed Column width  03");
  EXPECT_EQ(ColumnWidthKey("g", 123), "g Column width  123");
}

class WindowSettingsIni : public WindowFixture {
 protected:
  // A window whose grids and engine combo look as they do at the first show.
  Tform_XClient& Prepared() {
    // The engine combo gets both items before the read, since ReadAllIniValues chooses the engine
    // by index and index 1 exists only then.
    Tform_XClient& w = Make();
    w.cb_RDPbinary->addItem("rdesktop");
    w.cb_RDPbinary->addItem("xfreerdp");
    w.cb_RDPbinary->setCurrentIndex(0);
    // ReadsEveryValue relies on the four columns here to show that a key for column 04 is ignored.
    w.StringGrid_Servers_FarmInfo->SetColCount(5);
    for (KxStringGrid* g : {w.strg_SSL_ServerCertsUsed, w.strg_SSL_ServerCertsNotUsed, w.strg_SSL_ClientCertsUsed,
                            w.strg_SSL_ClientCertsNotUsed})
      g->SetColCount(4);
    // Qt keeps sections at least 25 pixels wide unless told otherwise.
    for (KxStringGrid* g : {w.StringGrid_Servers_FarmInfo, w.strg_SSL_ServerCertsUsed})
      g->horizontalHeader()->setMinimumSectionSize(1);
    return w;
  }
};

// Yes, YES, No and NO are mixed on purpose, since the reader must accept any case.
TEST_F(WindowSettingsIni, ReadsEveryValue) {
  home_.write("rdpAppDir/qor.ini",
              "[dialog settings]\nquery OS and files for versions=no\n"
              "[Version]\nVersion=6.0.1\n"
              "[OpenSSL]\nOpenSSL bug ssl_get_certificate=7\n"
              "Tell user about OpenSSL bug ssl_get_certificate=No\nrdp engine=1\n"
              "[Client Update]\nAccept Client Updates from Server=NO\n"
              "[velox]\naccept builds over plain tunnel=Yes\nallow listings beyond home=YES\n"
              "[Column widths]\n"
              "StringGrid_Servers_FarmInfo Column width  00=10\n"
              "StringGrid_Servers_FarmInfo Column width  01=11\n"
              "StringGrid_Servers_FarmInfo Column width  02=wide\n"
              "strg_SSL_ServerCertsUsed Column width  03=222\n"
              "strg_SSL_ServerCertsUsed Column width  04=333\n");
  Tform_XClient& w = Prepared();
  // Preset widths make skipped values visible: columns 0 and 2 must keep 50 and 60.
  w.StringGrid_Servers_FarmInfo->SetColWidth(0, 50);
  w.StringGrid_Servers_FarmInfo->SetColWidth(2, 60);
  w.ReadAllIniValues();
  EXPECT_EQ(w.IniVersion, "6.0.1");
  // The stored 7 becomes 8 at this read.
  EXPECT_EQ(OpenSSLBugCounter, 8);
  EXPECT_FALSE(TellUserAboutOpenSSLBug);
  EXPECT_EQ(w.cb_RDPbinary->currentIndex(), 1);
  EXPECT_FALSE(AcceptClientUpdates());
  EXPECT_TRUE(AcceptBuildsOverPlainTunnel());
  EXPECT_TRUE(AllowListingsBeyondHome());
  EXPECT_EQ(w.StringGrid_Servers_FarmInfo->ColWidth(0), 50);  // 10 is not a width
  EXPECT_EQ(w.StringGrid_Servers_FarmInfo->ColWidth(1), 11);
  EXPECT_EQ(w.StringGrid_Servers_FarmInfo->ColWidth(2), 60);  // not a number
  EXPECT_EQ(w.strg_SSL_ServerCertsUsed->ColWidth(3), 222);
  EXPECT_EQ(w.strg_SSL_ServerCertsUsed->ColCount(), 4);  // a fifth key is not read
  EXPECT_EQ(CountLog("Begin ReadAllIniValues: " + UserIni()), 1);
  EXPECT_EQ(CountLog("End ReadAllIniValues"), 1);
}

TEST_F(WindowSettingsIni, MissingValuesGiveTheDefaults) {
  Tform_XClient& w = Prepared();
  // Each global is set opposite to its default, so the read has to reset it actively rather than
  // leave it alone.
  SetAcceptClientUpdates(false);
  SetAcceptBuildsOverPlainTunnel(true);
  SetAllowListingsBeyondHome(true);
  TellUserAboutOpenSSLBug = false;
  OpenSSLBugCounter = 5;
  w.cb_RDPbinary->setCurrentIndex(1);
  w.ReadAllIniValues();
  EXPECT_EQ(w.IniVersion, "");
  EXPECT_EQ(OpenSSLBugCounter, 0);
  EXPECT_TRUE(TellUserAboutOpenSSLBug);
  EXPECT_EQ(w.cb_RDPbinary->currentIndex(), 0);
  EXPECT_TRUE(AcceptClientUpdates());
  EXPECT_FALSE(AcceptBuildsOverPlainTunnel());  // an opt-in, off unless written
  EXPECT_FALSE(AllowListingsBeyondHome());      // the same
}

// Each pass makes a new window; Make() frees the one from the pass before.
TEST_F(WindowSettingsIni, UnknownEngineNumbersSelectRdesktop) {
  for (const char* engine : {"2", "-1", "x", "1x"}) {
    home_.write("rdpAppDir/qor.ini", std::string("[OpenSSL]\nrdp engine=") + engine + "\n");
    Tform_XClient& w = Prepared();
    // Index 1 before the read, so a 0 afterwards proves the read picked rdesktop.
    w.cb_RDPbinary->setCurrentIndex(1);
    w.ReadAllIniValues();
    EXPECT_EQ(w.cb_RDPbinary->currentIndex(), 0) << engine;
  }
}

TEST_F(WindowSettingsIni, WriteThenReadRoundTrip) {
  // A foreign section, and the user's value under [Velox], must both survive the write.
  home_.write("rdpAppDir/qor.ini", "[Other]\nkept=1\n[Velox]\nAccept builds over plain tunnel=yes\n");
  {
    Tform_XClient& w = Prepared();
    w.StringGrid_Servers_FarmInfo->SetColCount(3);
    w.StringGrid_Servers_FarmInfo->SetColWidth(0, 120);
    w.StringGrid_Servers_FarmInfo->SetColWidth(2, 77);
    w.cb_RDPbinary->setCurrentIndex(1);
    OpenSSLBugCounter = 2;
    TellUserAboutOpenSSLBug = false;
    SetAcceptClientUpdates(false);
    w.WriteAllIniValues();
  }
  platform::IniFile ini(UserIni());
  EXPECT_EQ(ini.ReadString("Other", "kept", ""), "1");
  EXPECT_EQ(ini.ReadString("Velox", "Accept builds over plain tunnel", ""), "yes");  // the user's, kept
  // A version is written although this window never read one.
  EXPECT_EQ(ini.ReadString("Version", "Version", ""), "6.1.119.1");
  EXPECT_EQ(ini.ReadString("OpenSSL", "OpenSSL bug ssl_get_certificate", ""), "2");
  EXPECT_EQ(ini.ReadString("OpenSSL", "Tell user about OpenSSL bug ssl_get_certificate", ""), "no");
  EXPECT_EQ(ini.ReadString("OpenSSL", "rdp engine", ""), "1");
  EXPECT_EQ(ini.ReadString("Client Update", "Accept Client Updates from Server", ""), "no");
  EXPECT_EQ(ini.ReadString("Column widths", "StringGrid_Servers_FarmInfo Column width  00", ""), "120");
  EXPECT_EQ(ini.ReadString("Column widths", "StringGrid_Servers_FarmInfo Column width  02", ""), "77");
  // With three farm columns there is no 03 key, while the four-column certificate grids still
  // write one.
  EXPECT_FALSE(ini.ValueExists("Column widths", "StringGrid_Servers_FarmInfo Column width  03"));
  EXPECT_TRUE(ini.ValueExists("Column widths", "strg_SSL_ClientCertsNotUsed Column width  03"));

  // Replaces the first window; the flipped globals must come back from the file alone.
  Tform_XClient& again = Prepared();
  again.StringGrid_Servers_FarmInfo->SetColCount(3);
  SetAcceptClientUpdates(true);
  TellUserAboutOpenSSLBug = true;
  again.ReadAllIniValues();
  EXPECT_EQ(again.StringGrid_Servers_FarmInfo->ColWidth(0), 120);
  EXPECT_EQ(again.StringGrid_Servers_FarmInfo->ColWidth(2), 77);
  EXPECT_EQ(again.cb_RDPbinary->currentIndex(), 1);
  // Written as 2, read back as 3.
  EXPECT_EQ(OpenSSLBugCounter, 3);  // a stored marker is raised at every read
  EXPECT_FALSE(TellUserAboutOpenSSLBug);
  EXPECT_FALSE(AcceptClientUpdates());
}

TEST_F(WindowSettingsIni, UnwritableIniIsLoggedNotThrown) {
  Tform_XClient& w = Prepared();
  // The ini's place is taken by a folder.
  ::unlink(UserIni().c_str());
  home_.write("rdpAppDir/qor.ini/blocker", "x");
  w.WriteAllIniValues();
  // The failure is logged once, and the End line still follows it, so the write does not throw.
  EXPECT_EQ(CountLog("Exception [1] WriteAllIniValues: "), 1);
  EXPECT_EQ(CountLog("End WriteAllIniValues"), 1);
}

}  // namespace
