#pragma once
// Client builds and language packages that a server pushes through a tunnel.
//
// A package arrives as an ordinary server-to-client transfer whose target
// holds the client-update folder tag. The relay stages it in a transfer
// folder and hands it over here (HandleClientUpdate), which decides whether
// to accept it, deciphers it (AES-128 with a key made from the UTC date and
// the key pieces of clientsetup.ini), installs it into the program folder and
// deletes what it no longer needs. Builds are stored beside the program under
// a versioned name with a fixed-name symbolic link pointed at them; language
// packages replace the installed language files.
//
// Nothing reaches the program folder before the package passed every check
// (a language pack must load, a build must be an executable this machine
// runs), and then only by a rename, so a half-written file never carries an
// installed name. The build the link named before stays under its own build
// name, so the link can be set back; a plain file at the link name (the
// program as first installed) is kept as the own build, 119.1. Links and permissions are set through a descriptor of the
// program folder and never follow a link found in place of a name.
//
// Runs on the connection's thread; several connections may hand packages
// over at the same time.
#include <cstdint>
#include <string>

#include "foundation/aes128.h"

class TLogFile;
class TunnelRelay;
namespace platform {
class Clock;
}

// The program's own build: 119.1. Only newer builds are accepted.
inline constexpr uint16_t kOwnBuild = 119;
inline constexpr uint16_t kOwnSubBuild = 1;

// Size of an enciphered package, both limits included: the marker and at
// most 30 MiB of plain file.
inline constexpr int64_t kPackageMinSize = 16;
inline constexpr int64_t kPackageMaxSize = 16 + 31457280;

// The smallest build taken: the program with its window and tunnels does not
// fit in less.
inline constexpr int64_t kBuildMinSize = 64 * 1024;

enum class PackageKind { kUnknown, kLanguage, kOsxBuild, kLinux32Build, kLinux64Build };

struct PackageInfo {
  PackageKind kind = PackageKind::kUnknown;
  std::string language;   // xx of "ipcAUMf1xx", as sent
  std::string plainName;  // file name in the program folder
  std::string linkName;   // fixed link name of a build; empty for a language
};

// The package a file name stands for, compared without regard to letter
// case: "ipcAUMf1" + two characters (a language), "ipcAUMf5" (macOS),
// "ipcAUMf6" (32-bit Linux), "ipcAUMf7" (64-bit Linux). Anything else, and a
// language whose two characters are not printable ASCII or hold a path
// separator, is unknown. The build file names use the announced build.
PackageInfo ClassifyPackageName(const std::string& name, uint16_t serverBuild, uint16_t serverSubBuild);

// Above 119, or 119 with a sub-build above 1.
bool IsNewerThanOwnBuild(uint16_t build, uint16_t subBuild);

// Whether a deciphered build of this kind is a program this machine runs:
// an ELF executable (a fixed-address one, or a position-independent one with
// a program interpreter) of the kind's word size for this machine's
// architecture and byte order (the 64-bit build: this machine's own; the
// 32-bit build: its 32-bit counterpart), with its program headers inside the
// file, a segment to execute and at least kBuildMinSize bytes. A macOS build
// never is. False with the reason in why.
bool CheckBuildFile(const std::string& file, PackageKind kind, std::string& why);

// What the hand-over needs from the connection.
struct ClientUpdateConnection {
  // The build the server announced (r015 command 0xE0); 0.0 until then.
  uint16_t ServerBuild = 0;
  uint16_t ServerSubBuild = 0;
  // The connection came through the SSL gateway and the server's
  // certificate passed the allow-list check. Builds from other connections
  // are installed only with AcceptBuildsOverPlainTunnel (velox/handoff.h).
  bool ServerVerifiedByGateway = false;
  // The log the lines go to: the relay's tunnel log when the relay hands
  // the package over, else Log; neither writes nothing.
  const TunnelRelay* Relay = nullptr;
  TLogFile* Log = nullptr;
  // The tunnel's package cipher; null: the Velox tunnel's.
  const TBTAES128* Cipher = nullptr;
  // The program folder; empty: GetProgramDir().
  std::string ProgramDir;
  // The package's name as the server gave it (the target's file name);
  // empty: the delivered file's own name.
  std::string PackageName;
  // The clock whose UTC date makes the key; null: the current clock.
  platform::Clock* Clock = nullptr;

  // Lines to the log above.
  void Info(const std::string& text) const;
  void Warning(const std::string& text) const;
  void Error(const std::string& text) const;
};

enum class ClientUpdateResult {
  kDiscarded,    // updates not accepted, or a build over an unchecked connection
  kOldBuild,     // the server's build is not newer than the own one
  kUnknownName,  // no package of the table
  kRefused,      // deciphering, the pack check or the installation failed
  kInstalled,
};

// The hand-over of a delivered update file (checksum already verified):
// deliveredFile is its full path in the transfer folder, where the package
// is also deciphered under a temporary name. The delivered file is deleted
// in every case; the transfer counts as delivered whatever the result.
// Why a package is discarded, as its warning line says.
inline constexpr const char* kUpdatesSwitchedOff = "client updates are switched off";
inline constexpr const char* kNotFromACheckedServer = "not from a checked gateway server";
ClientUpdateResult HandleClientUpdate(const std::string& deliveredFile, const ClientUpdateConnection& connection);

// Deciphers a package into plainFile, which must not exist yet (it is
// created exclusively, never through a link). The key is tried with the UTC
// date of today, yesterday and tomorrow. True when the plain file was
// written whole; on failure an "LBTE" error line is logged and no plain file
// is left behind.
bool DecryptPackageFile(const std::string& packageFile, const std::string& plainFile, TLogFile* log,
                        platform::Clock* clock = nullptr);
// The same with the connection's log, clock and cipher.
bool DecryptPackageFile(const std::string& packageFile, const std::string& plainFile,
                        const ClientUpdateConnection& connection);

// Makes folder + "/" + linkName a symbolic link to targetName (a name in the
// same folder) and sets rwxr-x--- on the target. The link is made under a
// temporary name and renamed over linkName, so a link or file found there
// is replaced, never followed; the target's mode is set through a
// descriptor opened without following a link. Info ("|I|") and error
// ("|E|") lines are appended to messages. Names with a "/" are refused.
void CreateFileOrSymLink(const std::string& targetName, const std::string& linkName, const std::string& folder,
                         std::string& messages);
