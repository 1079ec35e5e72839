/*
 * Answers yes-or-no questions about a path with one stat or lstat call each; every query is false
 * for an empty path or when the call fails.
 */
#include "platform/file_status.h"

#include <sys/stat.h>

namespace platform {

namespace {

// stat follows symbolic links, so the queries built on it judge a link by its target.
bool Stat(const std::string& path, struct stat& st) { return !path.empty() && ::stat(path.c_str(), &st) == 0; }

}  // namespace

bool Exists(const std::string& path) {
  struct stat st {};
  return Stat(path, st);
}

bool EntryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return Stat(path, st) && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return Stat(path, st) && S_ISREG(st.st_mode);
}

bool IsNonFolder(const std::string& path) {
  struct stat st {};
  return Stat(path, st) && !S_ISDIR(st.st_mode);
}

}  // namespace platform
