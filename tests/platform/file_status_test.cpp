/*
 * Checks the file status predicates on one table of paths: a file, a folder, links to each, a
 * dangling link, a missing path and an empty one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixtures/temp_dir.h"
#include "platform/file_status.h"

namespace {

// Links report the kind of their target. A dangling link counts only for EntryExists, which looks
// at the entry itself, while Exists follows the link. The empty path is false for every test.
TEST(PlatformFileStatus, EachTestAnswersForFilesFoldersAndLinks) {
  kxtest::TempDir dir;
  const std::string file = dir.write("file.txt", "x");
  const std::string folder = dir.file("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string toFile = dir.file("to_file"), toFolder = dir.file("to_folder"), dangling = dir.file("dangling");
  ASSERT_EQ(::symlink(file.c_str(), toFile.c_str()), 0);
  ASSERT_EQ(::symlink(folder.c_str(), toFolder.c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dangling.c_str()), 0);

  struct Case {
    std::string path;
    bool exists, entry, folder, regular, nonFolder;
  } cases[] = {
      {"", false, false, false, false, false},
      {dir.file("missing"), false, false, false, false, false},
      {file, true, true, false, true, true},
      {folder, true, true, true, false, false},
      {toFile, true, true, false, true, true},
      {toFolder, true, true, true, false, false},
      {dangling, false, true, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Exists(c.path), c.exists) << c.path;
    EXPECT_EQ(platform::EntryExists(c.path), c.entry) << c.path;
    EXPECT_EQ(platform::IsFolder(c.path), c.folder) << c.path;
    EXPECT_EQ(platform::IsRegularFile(c.path), c.regular) << c.path;
    EXPECT_EQ(platform::IsNonFolder(c.path), c.nonFolder) << c.path;
  }
}

}  // namespace
