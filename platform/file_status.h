#pragma once
// What stands at a path, asked of the file system once (stat or lstat). An
// empty path holds nothing. None of these throws.
#include <string>

namespace platform {

// Something exists at the path; a link counts by its target, so a dangling
// link does not.
bool Exists(const std::string& path);
// An entry stands at the path itself, a dangling link included (a link
// counts as itself, as moving or deleting it would).
bool EntryExists(const std::string& path);
// A folder (a link to one included).
bool IsFolder(const std::string& path);
// A regular file (a link to one included).
bool IsRegularFile(const std::string& path);
// Something that is not a folder (a link counts by its target).
bool IsNonFolder(const std::string& path);

}  // namespace platform
