#include "velox/work_files.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/branding.h"

namespace {

class WorkFiles : public ::testing::Test {
 protected:
  void SetUp() override { ResetBranding(); }
  void TearDown() override { ResetBranding(); }
};

TEST_F(WorkFiles, NamesFollowThePrefix) {
  struct Case {
    std::string (*routine)();
    const char* builtIn;
    const char* rebrand;
  } cases[] = {
      {&GetFTWorkExtension, ".qor", ".abc"},
      {&GetFTWorkTempExtension, ".qor_tmp", ".abc_tmp"},
      {&GetFTWorkPrefix, "qor_", "abc_"},
      {&GetFTQueuePrefix, "qor_FTqueue", "abc_FTqueue"},
      {&GetFolderListingPrefix, "qor_flnn_rdpft", "abc_flnn_rdpft"},
      {&GetCommandPrefix, "qor_command_velox_ft", "abc_command_velox_ft"},
      {&GetReplyPrefix, "qor_reply_velox_ft", "abc_reply_velox_ft"},
      {&GetLoFSPrefix, "qor_lofs_rdpft", "abc_lofs_rdpft"},
      {&GetTdqPrefix, "qor_tdq_rdpft", "abc_tdq_rdpft"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.routine(), c.builtIn);
  SetAppPrefix("abc");
  for (const Case& c : cases) EXPECT_EQ(c.routine(), c.rebrand);
}

TEST_F(WorkFiles, RecognisesWorkFileNamesAsTheServerSendsThem) {
  struct Case {
    const char* name;
    bool work;
  } cases[] = {
      {"qor_lofs_rdpft1234.qor", true},
      {"C:\\Temp\\qor_flnn_rdpft.x.qor", true},  // the part after the last "\"
      {"qor_FTqueue00000000.00000001_ab_0.qor", true},
      {"qor_command_velox_ft.qor", true},
      {"qor_reply_velox_ft7.qor", true},
      {"qor_tdq_rdpft.qor", true},
      {"qor_lofs_rdpft1234.qor_tmp", false},      // still being written
      {"/home/u/qor_flnn_rdpft.x.qor", false},    // "/" does not separate
      {".qor", false},                            // not longer than the extension
      {"qor_LOFS_rdpft1.qor", false},             // letter case counts
      {"qor_lofs_rdpft1.QOR", false},
      {"x\\qor_other.qor", false},                // not one of the prefixes
      {"qor_lofs_rdpft\\x.qor", false},           // the prefix only before the last "\"
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFTWorkFileName(c.name), c.work) << c.name;
}

// A language pack that changes the prefix changes which names are work files.
TEST_F(WorkFiles, ANewPrefixLeavesOldNamesBehind) {
  SetAppPrefix("abc");
  EXPECT_EQ(GetFTWorkExtension(), ".abc");
  EXPECT_FALSE(IsFTWorkFileName("qor_lofs_rdpft1234.qor"));
  EXPECT_TRUE(IsFTWorkFileName("abc_lofs_rdpft1234.abc"));
}

}  // namespace
