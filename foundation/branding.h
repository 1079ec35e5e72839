#pragma once
// Branding of the language pack: the program's name, title, file prefix and
// support file name. Read by the name routines at every call, so a pack
// loaded later renames every file; guarded because tunnel threads read them.
#include <string>

std::string cAppName();
std::string cAppTitle();
std::string cAppPrefix();
std::string sDesktopFilename();

void SetAppName(const std::string& value);
void SetAppTitle(const std::string& value);
void SetAppPrefix(const std::string& value);
void SetDesktopFilename(const std::string& value);
void ResetBranding();  // back to the built-in defaults

inline constexpr const char* kDottedVersion = "6.1.119.1";
inline constexpr const char* kHtmlVersion = "6_1_119_1";
inline constexpr const char* kBuildDate = "01-Nov-2015";
