#pragma once
// Every well-known file, folder and placeholder name of the program, so the
// branding of the language pack reaches all of them: the routines read
// cAppPrefix() / cAppName() at every call. Also the application data, temp,
// desktop and program folders, and the texts that the connect road and the
// tunnels share.
//
// Folder routines return folders without a trailing "/"; callers add one
// with AddPathDelimiter before a name.
#include <cstdint>
#include <string>

// --- names ---------------------------------------------------------------------

std::string GetAppName();    // cAppName
std::string GetAppTitle();   // cAppTitle
std::string GetAppPrefix();  // cAppPrefix

std::string GetFarmRdpFileName();            // P + "_farm.rdp"
std::string GetFarmListV001C001FileName();   // P + "_farm_v001c001.txt"
std::string GetFarmListV001C003FileName();   // P + "_farm_v001c003.txt"
std::string GetMainLogFileName();            // N + "_FarmClient.utf8.log"
std::string GetUpdateClientLogFileName();    // N + "_UpdateClient.log"
std::string GetUpdateClientLog2FileName();   // N + "_UpdateClient_2.log"
std::string GetConsoleName();                // P + "console"
std::string GetSupportZipFileName();         // "Client_" + N + "Support.zip"
std::string GetClientKeyFileName(const std::string& certName);   // P + "Client_" + c + ".key"
std::string GetClientCertFileName(const std::string& certName);  // P + "Client_" + c + ".crt"
std::string GetAllClientCertsFileName();     // P + "Client_ALL.crt"
std::string GetAllServerCertsFileName();     // P + "Server_ALL.crt"
std::string GetPrintFilesFolderName();       // N + " Print Files"
std::string GetVeloxLogFileName();           // N + "_Velox.log"
std::string GetSslGatewayLogFileName();      // N + "_SSLGateway.log"
std::string GetClientSetupIniName();         // "clientsetup.ini"

// 1 "Win32", 2 "Win64", 3 "OSX", 4 "Linux32", 5 "Linux64", else "unknown".
std::string GetPlatformName(uint8_t code);
// "kivraOSX." / "kivraX32." / "kivraX64." + major + "." + minor + ".bin"
std::string GetOsxUpdateFileName(uint16_t major, uint16_t minor);
std::string GetLinux32UpdateFileName(uint16_t major, uint16_t minor);
std::string GetLinux64UpdateFileName(uint16_t major, uint16_t minor);

// --- placeholder tags of server paths (upper case; compare upper-cased texts) --

std::string GetIpcPrintFileFolderTag();     // IPCPRINTFILEFOLDER
std::string GetIpcHomeFolderTag();          // <IPCHOMEFOLDER>
std::string GetIpcPrinterSpoolFolderTag();  // <IPCPRINTERSPOOLFOLDER>
std::string GetIpcClientUpdateFolderTag();  // <IPCCLIENTUPDATEFOLDER>
std::string GetIpcStopLoFSTag();            // <IPCSTOPLOFS>
std::string GetIpcKALoFSTag();              // <IPCKALOFS>
std::string GetAllDrivesTag();              // (ALL DRIVES)

// --- folders --------------------------------------------------------------------

// HOME + "/rdpAppDir" when HOME is an existing folder, else the temp folder;
// created when missing. Computed anew at every call.
std::string GetAppDataDir();
std::string ComputeAppDataDir();  // the same
// "FTQueueRecv" / "FTQueueSend" in the application data folder; created.
std::string GetFTQueueRecvDir();
std::string GetFTQueueSendDir();
// TMP, TEMP, TMPDIR (process environment, then the snapshot), the first that
// is an existing folder; else HOME + "/TMP"; else ".". Created when missing.
std::string GetTempDir();
// XDG_DESKTOP_DIR of ~/.config/user-dirs.dirs when it names an existing
// folder, else the home folder.
std::string GetDesktopDir();
// The running program file (from /proc/self/exe) and its folder.
std::string GetProgramFileName();
std::string GetProgramDir();
// Tests point the program folder elsewhere; "" restores the real one.
void SetProgramFileNameForTests(const std::string& fileName);
void SetProgramDirForTests(const std::string& dir);

// Creates `path` with all missing parents and writes its ".directory"
// desktop entry (the print-files folder). `messages` is replaced by
// "CreatePathU: [" + tag + "] " + path, plus a line on failure. False when
// the folder could not be created. Throws std::runtime_error when the desktop
// entry cannot be written.
bool CreatePathU(const std::string& tag, const std::string& path, std::string& messages);

// The texts the connect road and the tunnels share (server name, farm name,
// session id) are hand-off values: velox/handoff.h.
