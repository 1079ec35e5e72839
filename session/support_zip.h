#pragma once
// The support ZIP: the program's log and ini files from the application data
// folder, packed into one archive on the user's desktop for a support case.
//
// Nothing secret goes into it: only "*.log" and "*.ini" files directly in the
// folder (regular files, not hidden, no symbolic links, no sub-folders, so
// neither key files nor the "certs" folder), and each file is first copied to
// a private temp folder without every line that holds "password" in any
// letter case; the archive is made from those copies, which are removed
// afterwards. Success and failure are visible only in the log.
#include <string>

#include "foundation/names.h"
#include "foundation/zipmaster.h"

// The desktop folder + "/" + "Client_" + cAppName + "Support.zip".
std::string SupportZipPath();

// Deletes the archive when it exists (one that cannot be deleted stays).
void DeleteOldSupportZip(const std::string& archive = SupportZipPath());

// Builds the archive; every message of the zip wrapper is logged as info,
// a failure as the error "ZIP: " + message.
void CreateSupportZip(const std::string& archive = SupportZipPath(),
                      const std::string& appDataDir = GetAppDataDir(),
                      const tZipPrograms& programs = {});

// True when a line holds "password" in any letter case.
bool SupportLineHoldsPassword(const std::string& line);

// Copies a text file line by line, leaving out the lines that hold a
// password; the copy gets the source's access and modification times. The
// number of lines left out, or -1 when the copy failed.
int CopyWithoutPasswordLines(const std::string& source, const std::string& target);
