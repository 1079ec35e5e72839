#pragma once
// Command lines of the two remote-desktop programs, built from the settings of
// one session. Plain C++: the launcher runs what this builds, the tests and the
// end-to-end script check it.
//
// The command line is an argument vector: a value with blanks or quotes stays
// one argument and nothing passes through a shell. The password never stands
// in the vector; the launcher hands it to the program's standard input. The log
// text names the argument vector that runs, each argument as ShownArgument
// gives it, with every password replaced by "XXX" (rdesktop's "-p -" is
// logged as "-p XXX").
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The settings of one session (the launcher's fields, with their defaults).
struct RdpLaunchSettings {
  std::string ServerWorkingDir;
  std::string ServerAddress;
  int32_t ServerPort = 3389;  // 0: the address alone
  int32_t ScreenWidth = 1024;
  int32_t ScreenHeight = 800;
  int32_t ColorDepth = 15;
  int32_t SoundMode = 0;  // 1 remote, 2 off, other: local (rdesktop only)
  bool RedirectDisk = false;  // rdesktop only
  std::string Printer;        // rdesktop only
  char Experience = 'b';
  std::string UserName;
  std::string Password;
  std::string Domain;
  int32_t ScreenMode = 0;  // 5 and 6: full screen without decorations
  std::string Keyboard;
  std::string ClientWorkingDir;  // current folder of the program
  uint8_t ClientKind = 0;        // 0 rdesktop, 1 xfreerdp
  std::string CustomOptions;     // words put right after the program name
  std::string Caption;           // window title of the session
  // The connection runs through the SSL gateway, whose own check has already
  // verified the server; the program's certificate question is then answered
  // without asking the user.
  bool ViaSslGateway = false;

  // Stored only; the command lines do not use them.
  bool ShowConnectionBar = false;
  int32_t WindowsKeyMode = 0;
  int32_t ScreenLeft = 0;
  int32_t ScreenTop = 0;
  int32_t DesiredScreenWidth = 1024;
  int32_t DesiredScreenHeight = 800;
};

// What the launcher runs.
struct RdpCommandLine {
  std::vector<std::string> argv;  // argv[0]: "rdesktop" or "xfreerdp"
  std::string logText;            // "Start rdesktop in: " + folder + CR LF + the arguments
  // Lines for the connection log before the program starts.
  std::vector<std::string> connectionLogLines;
  // Written to the program's standard input right after the start: rdesktop
  // reads the password of "-p -" as its first input line. Empty: nothing.
  std::string initialStdin;
  // xfreerdp asks for the password when the server wants it ("Password:" on
  // its output); the launcher answers that prompt once with this line.
  // Empty: no prompt is answered with a password.
  std::string passwordAnswer;
  // The program reads its prompts from standard input only when it has no
  // controlling terminal; the launcher then starts it in a session of its own.
  bool detachFromTerminal = false;
};

// The program name of a client kind: "rdesktop" for 0, "xfreerdp" for 1.
std::string RdpProgramName(uint8_t clientKind);

// The server as the program is told it: "address:port", or the address
// alone for port 0.
std::string ServerArgument(const RdpLaunchSettings& settings);

// Builds the command line. loginName and homeDir name the disk that rdesktop
// shares when RedirectDisk is set.
RdpCommandLine BuildRdpCommandLine(const RdpLaunchSettings& settings, const std::string& loginName,
                                   const std::string& homeDir);

// An argument as the logged command line shows it: as it is, or, when it is
// empty or holds a blank, a double quote or a control character, in double
// quotes with \" and \\ for a quote and a backslash and \xHH for a control
// character (so the log text stays one line).
std::string ShownArgument(const std::string& arg);

// Splits the custom options into words: blanks (space, tab, CR, LF) separate
// words; a double quote starts or ends a quoted run whose blanks belong to the
// word; the quotes themselves are dropped; "" gives an empty word; nothing
// else is special (no variables, no globbing, no backslash escapes). A quote
// left open runs to the end of the text.
std::vector<std::string> SplitCustomOptions(const std::string& text);

// ---- keyboard layouts of xfreerdp

inline constexpr std::size_t kXfreerdpLayoutCount = 144;
// Indexed 0..143 here; entry i of the identifiers belongs to entry i of the names.
extern const char* const XfreerdpLayoutNames[kXfreerdpLayoutCount];
extern const char* const XfreerdpLayoutIds[kXfreerdpLayoutCount];
// The identifier of a layout name (exact, case-sensitive, first match); empty
// when the name is not in the table.
std::string XfreerdpLayoutId(const std::string& name);

// ---- the certificate question of the programs

// True when the text (output of the program so far, since the last answer)
// ends in the program's question whether it trusts the server certificate.
bool IsCertificateQuestion(uint8_t clientKind, const std::string& output);
// The answer to send for yes or no, with its line end.
std::string CertificateAnswer(uint8_t clientKind, bool trust);
// What the program's output before its certificate question says about the
// certificate (xfreerdp: "Certificate details for ...", the name-mismatch
// banner, a changed certificate's new details; rdesktop: its reasons, the
// subject, issuer and fingerprints). Unknown fields stay empty.
struct CertificateDetails {
  std::string server;       // host and port as the program names them
  std::string commonName;   // the common name, or the CN of the subject
  std::string subject;
  std::string issuer;
  std::string fingerprint;  // xfreerdp's thumbprint; rdesktop's SHA-256, else SHA-1
  bool nameMismatch = false;  // the certificate names another host
  bool changed = false;       // not the certificate the program stored for this server
};
CertificateDetails ParseCertificateQuestion(const std::string& output);
// The question as the window asks it: the lines that matter, each with its
// label, then the warnings, then "Do you trust this certificate?".
std::string CertificateQuestionText(const CertificateDetails& details);

// True when the output so far ends in xfreerdp's prompt for the password.
bool IsPasswordPrompt(const std::string& output);

// True when the program's exit code says the connection failed or the
// server ended the session for a reason the user has to know (a refused
// login, a closed port, a protocol the server does not take, a time limit).
// False for an ordinary end: 0, a disconnect or logoff by the user or an
// administrator (1, 2, 11, 12) and, for rdesktop, its window closed (62).
bool IsFailureExitCode(uint8_t clientKind, int exitCode);

// The readable lines of program output for the user: blank lines dropped,
// the time/thread/level prefix of xfreerdp's log lines removed, at most
// maxLines (the last ones) of at most 200 characters.
std::vector<std::string> ReadableOutputLines(const std::string& output, std::size_t maxLines);
