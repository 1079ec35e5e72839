/*
 * Tests LockedFile, a file handle that holds an exclusive lock while open. One test per behaviour:
 * the lock refuses a second open in the same process and is seen by the external flock program in
 * a child process. Other tests cover the create flag and the owner-only mode of new files, the
 * close-on-exec descriptor, and positioned reads and writes with their short reads and zero-filled
 * holes. The last tests cover truncation both ways and that a never-opened object refuses every
 * operation.
 */
#include "platform/locked_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixtures/temp_dir.h"

using platform::LockedFile;

TEST(LockedFile, SecondOpenInTheSameProcessFails) {
  kxtest::TempDir dir;
  const std::string path = dir.file("x.utf8.log");
  LockedFile first;
  ASSERT_TRUE(first.Open(path)) << first.Error();
  LockedFile second;
  // A second LockedFile on the same path is refused, so the lock conflicts even between two
  // handles of one process.
  EXPECT_FALSE(second.Open(path));
  EXPECT_FALSE(second.IsOpen());
  EXPECT_FALSE(second.Error().empty());
  first.Close();
  EXPECT_TRUE(second.Open(path)) << second.Error();  // the lock went with the close
}

TEST(LockedFile, LockSeenByAnotherProcess) {
  kxtest::TempDir dir;
  const std::string path = dir.file("x.log");
  LockedFile held;
  ASSERT_TRUE(held.Open(path)) << held.Error();
  // flock(1) from util-linux answers 1 when the lock cannot be taken at once.
  if (access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "no flock program";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With -n flock does not wait, and -E 7 makes a lock conflict exit with 7 instead of 1.
    execl("/usr/bin/flock", "flock", "-n", "-E", "7", path.c_str(), "true", static_cast<char*>(nullptr));
    // Reached only if execl failed; _exit skips the atexit handlers the child copied from the test
    // process.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 7 means a conflict, unlike 0 (lock taken) or 127 (exec failed).
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(LockedFile, CreateFlagAndMode) {
  kxtest::TempDir dir;
  LockedFile f;
  EXPECT_FALSE(f.Open(dir.file("absent"), false));
  EXPECT_FALSE(kxtest::FileExists(dir.file("absent")));
  // The create flag does not make the missing directory.
  EXPECT_FALSE(f.Open(dir.file("no-folder/x"), true));
  ASSERT_TRUE(f.Open(dir.file("new"), true)) << f.Error();
  struct stat st {};
  ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
  // No group or other permission bits on a created file.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(f.Size(), 0);
  // An existing file opens without the create flag and keeps its content.
  const std::string old = dir.write("old", "content");
  LockedFile g;
  ASSERT_TRUE(g.Open(old, false)) << g.Error();
  EXPECT_EQ(g.Size(), 7);
}

TEST(LockedFile, DescriptorIsCloseOnExec) {
  kxtest::TempDir dir;
  LockedFile f;
  ASSERT_TRUE(f.Open(dir.file("c")));
  // The newest descriptor of the process is ours; look it up through /proc.
  bool found = false;
  // Descriptors 0 to 2 are the standard streams. readlink writes no terminating NUL, hence sizeof
  // target - 1 and target[n] = 0.
  for (int fd = 3; fd < 1024; ++fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::string(target) == dir.file("c")) {
      found = true;
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
  }
  EXPECT_TRUE(found);
}

TEST(LockedFile, PositionedReadsAndWrites) {
  kxtest::TempDir dir;
  LockedFile f;
  ASSERT_TRUE(f.Open(dir.file("ring")));
  // 16 bytes: a 3-byte BOM, 9 spaces, "16" and CRLF.
  const std::string header = "\xEF\xBB\xBF         16\r\n";
  ASSERT_TRUE(f.WriteAt(0, header.data(), header.size()));
  ASSERT_TRUE(f.WriteAt(16, "line one\r\n", 10));
  ASSERT_TRUE(f.WriteAt(16, "LINE", 4));  // overwrite in place
  // 16 + 10 = 26; the 4-byte overwrite stays inside the file.
  EXPECT_EQ(f.Size(), 26);
  // Writing past the end leaves a hole of zero bytes.
  ASSERT_TRUE(f.WriteAt(30, "z", 1));
  EXPECT_EQ(f.Size(), 31);

  char buf[64] = {};
  EXPECT_EQ(f.ReadAt(0, buf, 16), 16);
  EXPECT_EQ(std::string(buf, 16), header);
  EXPECT_EQ(f.ReadAt(16, buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), "LINE one\r\n");
  // From 26 only 31 - 26 = 5 bytes remain: the hole at 26 to 29, then 'z'.
  EXPECT_EQ(f.ReadAt(26, buf, sizeof buf), 5);  // short read at the end
  EXPECT_EQ(std::string(buf, 5), std::string(4, '\0') + "z");
  EXPECT_EQ(f.ReadAt(100, buf, sizeof buf), 0);
  // Negative offsets fail: -1 for a read, false for a write.
  EXPECT_EQ(f.ReadAt(-1, buf, 1), -1);
  EXPECT_FALSE(f.WriteAt(-1, "x", 1));
  EXPECT_TRUE(f.Sync());
  f.Close();
  EXPECT_EQ(kxtest::ReadFile(dir.file("ring")).size(), 31u);
}

TEST(LockedFile, TruncateShrinksAndGrows) {
  kxtest::TempDir dir;
  LockedFile f;
  ASSERT_TRUE(f.Open(dir.write("t", "0123456789")));
  ASSERT_TRUE(f.Truncate(4));
  EXPECT_EQ(f.Size(), 4);
  ASSERT_TRUE(f.Truncate(8));
  EXPECT_EQ(f.Size(), 8);
  f.Close();
  EXPECT_EQ(kxtest::ReadFile(dir.file("t")), std::string("0123") + std::string(4, '\0'));
}

// Never opened: Size gives -1 and every other call fails.
TEST(LockedFile, ClosedFileRefusesEverything) {
  LockedFile f;
  char c;
  EXPECT_EQ(f.Size(), -1);
  EXPECT_EQ(f.ReadAt(0, &c, 1), -1);
  EXPECT_FALSE(f.WriteAt(0, "x", 1));
  EXPECT_FALSE(f.Truncate(0));
  EXPECT_FALSE(f.Sync());
}
