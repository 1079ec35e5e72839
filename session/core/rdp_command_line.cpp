#include "session/core/rdp_command_line.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "foundation/logfile.h"
#include "foundation/utils.h"
#include "platform/text.h"

std::string ServerArgument(const RdpLaunchSettings& s) {
  if (s.ServerPort == 0) return s.ServerAddress;
  return s.ServerAddress + ":" + std::to_string(s.ServerPort);
}

namespace {

const char kCrLf[] = "\r\n";

bool FullScreen(const RdpLaunchSettings& s) { return s.ScreenMode == 5 || s.ScreenMode == 6; }

// The text since the last line end, without trailing blanks.
std::string LastLineTrimmed(const std::string& output) {
  size_t end = output.size();
  while (end > 0 && (output[end - 1] == ' ' || output[end - 1] == '\t')) --end;
  size_t start = end;
  while (start > 0 && output[start - 1] != '\n' && output[start - 1] != '\r') --start;
  return output.substr(start, end - start);
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// xfreerdp's log lines start "[HH:MM:SS:mmm] [pid:tid] [LEVEL][tag] - ".
std::string WithoutLogPrefix(const std::string& line) {
  if (line.empty() || line[0] != '[') return line;
  const size_t dash = line.find("] - ");
  if (dash == std::string::npos || dash > 120) return line;
  return line.substr(dash + 4);
}

void BuildRdesktop(const RdpLaunchSettings& s, const std::string& loginName, const std::string& homeDir,
                   RdpCommandLine& out) {
  std::vector<std::string>& a = out.argv;
  if (!s.CustomOptions.empty())
    for (const std::string& word : SplitCustomOptions(s.CustomOptions)) a.push_back(word);
  a.insert(a.end(), {"-g", std::to_string(s.ScreenWidth) + "x" + std::to_string(s.ScreenHeight)});
  a.insert(a.end(), {"-a", std::to_string(s.ColorDepth)});
  a.insert(a.end(), {"-r", s.SoundMode == 1 ? "sound:remote" : s.SoundMode == 2 ? "sound:off" : "sound:local"});
  if (s.RedirectDisk)
    a.insert(a.end(), {"-r", "disk:" + MakeSafeName(platform::LowerAscii(loginName)) + "=" + homeDir});
  if (!s.Printer.empty()) a.insert(a.end(), {"-r", "printer:" + s.Printer});
  a.insert(a.end(), {"-x", std::string(1, s.Experience)});
  if (!s.UserName.empty()) a.insert(a.end(), {"-u", s.UserName});
  if (!s.Password.empty()) {
    // "-p -": the password is the first line on standard input.
    a.insert(a.end(), {"-p", "-"});
    out.initialStdin = s.Password + "\n";
  }
  if (!s.Domain.empty()) a.insert(a.end(), {"-d", s.Domain});
  if (FullScreen(s)) a.push_back("-D");
  a.insert(a.end(), {"-T", s.Caption});
  if (!s.Keyboard.empty()) a.insert(a.end(), {"-k", s.Keyboard});
  a.insert(a.end(), {"-c", s.ServerWorkingDir});
  a.push_back(ServerArgument(s));
}

// xfreerdp gets the current form of each option (its old one-letter forms
// are deprecated and cannot be combined with current options).
void BuildXfreerdp(const RdpLaunchSettings& s, RdpCommandLine& out) {
  std::vector<std::string>& a = out.argv;
  if (!s.CustomOptions.empty())
    for (const std::string& word : SplitCustomOptions(s.CustomOptions)) a.push_back(word);
  a.push_back("/size:" + std::to_string(s.ScreenWidth) + "x" + std::to_string(s.ScreenHeight));
  a.push_back("/bpp:" + std::to_string(s.ColorDepth));
  const char* network = s.Experience == 'b' ? "broadband" : s.Experience == 'l' ? "lan"
                        : s.Experience == 'm' ? "modem" : nullptr;
  if (network) a.push_back(std::string("/network:") + network);
  if (!s.UserName.empty()) a.push_back("/u:" + s.UserName);
  if (!s.Password.empty()) {
    // The password goes to the program's prompt, never onto its command line.
    out.passwordAnswer = s.Password + "\n";
    out.detachFromTerminal = true;
  }
  if (!s.Domain.empty()) {
    a.push_back("/d:" + s.Domain);
  } else if (!s.UserName.empty() || !s.Password.empty()) {
    // Without a domain the program would first read one from its input.
    a.push_back("/d:");
  }
  if (s.UserName.empty() || s.Password.empty()) {
    // The server's login screen is shown over TLS: only network-level
    // authentication, which needs both, is switched off.
    out.connectionLogLines.push_back(
        "No username and password are entered ==> disable NLA, the login screen comes over TLS");
    a.push_back("-sec-nla");
  }
  if (FullScreen(s)) a.push_back("-decorations");
  if (!s.Caption.empty()) a.push_back("/t:" + s.Caption);
  a.push_back("+clipboard");
  if (!s.Keyboard.empty()) {
    const std::string id = XfreerdpLayoutId(s.Keyboard);
    if (!id.empty()) a.push_back("/kbd:" + id);
  }
  if (!s.ServerWorkingDir.empty()) a.push_back("/shell-dir:" + s.ServerWorkingDir);
  a.push_back("/v:" + ServerArgument(s));
}

bool StartsWith(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

// The arguments as the log shows them: every password in its option's place
// as "XXX" (rdesktop: the value after "-p"; xfreerdp: "/p:", "/gp:" and
// "/pth:", also written with "-"), whether the option came from the program
// or from the custom options.
std::vector<std::string> MaskedArguments(const std::vector<std::string>& argv, uint8_t clientKind) {
  std::vector<std::string> shown = argv;
  for (std::size_t i = 1; i < shown.size(); ++i) {
    std::string& arg = shown[i];
    if (clientKind == 0) {
      if (arg == "-p" && i + 1 < shown.size()) shown[++i] = "XXX";
      continue;
    }
    for (const char* option : {"/p:", "-p:", "/gp:", "-gp:", "/pth:", "-pth:"})
      if (StartsWith(arg, option)) {
        arg = std::string(option) + "XXX";
        break;
      }
  }
  return shown;
}

}  // namespace

std::string RdpProgramName(uint8_t clientKind) { return clientKind == 1 ? "xfreerdp" : "rdesktop"; }

RdpCommandLine BuildRdpCommandLine(const RdpLaunchSettings& settings, const std::string& loginName,
                                   const std::string& homeDir) {
  RdpCommandLine out;
  const std::string program = RdpProgramName(settings.ClientKind);
  out.argv.push_back(program);
  if (settings.ClientKind == 1)
    BuildXfreerdp(settings, out);
  else
    BuildRdesktop(settings, loginName, homeDir, out);
  // The log names the very arguments that run.
  out.logText = "Start " + program + " in: " + settings.ClientWorkingDir + kCrLf + program;
  const std::vector<std::string> shown = MaskedArguments(out.argv, settings.ClientKind);
  for (std::size_t i = 1; i < shown.size(); ++i) out.logText += " " + ShownArgument(shown[i]);
  return out;
}

std::string ShownArgument(const std::string& arg) {
  bool plain = !arg.empty();
  for (unsigned char c : arg)
    if (c <= ' ' || c == '"' || c == 0x7F) plain = false;
  if (plain) return arg;
  static const char kHex[] = "0123456789ABCDEF";
  std::string shown = "\"";
  for (unsigned char c : arg) {
    if (c == '"' || c == '\\') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c < ' ' || c == 0x7F) {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown + "\"";
}

std::vector<std::string> SplitCustomOptions(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// Windows keyboard layout identifiers: the low word is the language, the high
// word the layout variant; input-method layouts have a high word from E000.
const char* const XfreerdpLayoutNames[kXfreerdpLayoutCount] = {
    "Arabic (101)",
    "Albanian",
    "Arabic (102)",
    "Arabic (102) AZERTY",
    "Armenian Eastern",
    "Armenian Western",
    "Azeri Cyrillic",
    "Azeri Latin",
    "Belarusian",
    "Belgian (Comma)",
    "Belgian (Period)",
    "Belgian French",
    "Bengali",
    "Bengali (Inscript)",
    "Bosnian",
    "Bosnian Cyrillic",
    "Bulgarian",
    "Bulgarian (Latin)",
    "Canadian French",
    "Canadian French (legacy)",
    "Canadian Multilingual Standard",
    "Chinese (Simplified) - NeiMa",
    "Chinese (Simplified) - QuanPin",
    "Chinese (Simplified) - ShuangPin",
    "Chinese (Simplified) - US Keyboard",
    "Chinese (Simplified) - ZhengMa",
    "Chinese (Traditional) - Alphanumeric",
    "Chinese (Traditional) - Array",
    "Chinese (Traditional) - Big5 Code",
    "Chinese (Traditional) - ChangJie",
    "Chinese (Traditional) - DaYi",
    "Chinese (Traditional) - Microsoft Pinyin IME 3.0",
    "Chinese (Traditional) - New ChangJie",
    "Chinese (Traditional) - New Phonetic",
    "Chinese (Traditional) - Phonetic",
    "Chinese (Traditional) - Quick",
    "Chinese (Traditional) - Unicode",
    "Chinese (Traditional) - US Keyboard",
    "Croatian",
    "Czech",
    "Czech (QWERTY)",
    "Czech Programmers",
    "Danish",
    "Devanagari - INSCRIPT",
    "Divehi Phonetic",
    "Divehi Typewriter",
    "Dutch",
    "Estonian",
    "Faeroese",
    "Farsi",
    "Finnish",
    "Finnish with Sami",
    "French",
    "FYRO Macedonian",
    "Gaelic",
    "Georgian",
    "German",
    "German (IBM)",
    "German Neo",
    "Greek",
    "Greek (220)",
    "Greek (220) Latin",
    "Greek (319)",
    "Greek (319) Latin",
    "Greek Latin",
    "Greek Polytonic",
    "Gujarati",
    "Hebrew",
    "Hindi Traditional",
    "Hungarian",
    "Hungarian 101-key",
    "Icelandic",
    "Inuktitut Latin",
    "Irish",
    "Italian",
    "Italian (142)",
    "Japanese",
    "Japanese Input System (MS-IME2002)",
    "Kannada",
    "Kazakh",
    "Korean",
    "Korean Input System (IME 2000)",
    "Kyrgyz Cyrillic",
    "Latin American",
    "Latvian",
    "Latvian (QWERTY)",
    "Lithuanian",
    "Lithuanian IBM",
    "Luxembourgish",
    "Malayalam",
    "Maltese 47-key",
    "Maltese 48-key",
    "Maori",
    "Marathi",
    "Mongolian Cyrillic",
    "Nepali",
    "Norwegian",
    "Norwegian with Sami",
    "Pashto",
    "Polish (214)",
    "Polish (Programmers)",
    "Portuguese",
    "Portuguese (Brazilian ABNT)",
    "Portuguese (Brazilian ABNT2)",
    "Punjabi",
    "Romanian",
    "Russian",
    "Russian (Typewriter)",
    "Sami Extended Finland-Sweden",
    "Sami Extended Norway",
    "Serbian (Cyrillic)",
    "Serbian (Latin)",
    "Slovak",
    "Slovak (QWERTY)",
    "Slovenian",
    "Spanish",
    "Spanish Variation",
    "Swedish",
    "Swedish with Sami",
    "Swiss French",
    "Swiss German",
    "Syriac",
    "Syriac Phonetic",
    "Tamil",
    "Tatar",
    "Telugu",
    "Thai Kedmanee",
    "Thai Kedmanee (non-ShiftLock)",
    "Thai Pattachote",
    "Thai Pattachote (non-ShiftLock)",
    "Turkish F",
    "Turkish Q",
    "Ukrainian",
    "United Kingdom",
    "United Kingdom Extended",
    "United States-Dvorak",
    "United States-Dvorak for left hand",
    "United States-Dvorak for right hand",
    "United States-International",
    "Urdu",
    "US",
    "US English Table for IBM Arabic 238_L",
    "Uzbek Cyrillic",
    "Vietnamese",
};

const char* const XfreerdpLayoutIds[kXfreerdpLayoutCount] = {
    "0x00000401",  // Arabic (101)
    "0x0000041C",  // Albanian
    "0x00010401",  // Arabic (102)
    "0x00020401",  // Arabic (102) AZERTY
    "0x0000042B",  // Armenian Eastern
    "0x0001042B",  // Armenian Western
    "0x0000082C",  // Azeri Cyrillic
    "0x0000042C",  // Azeri Latin
    "0x00000423",  // Belarusian
    "0x0001080C",  // Belgian (Comma)
    "0x00000813",  // Belgian (Period)
    "0x0000080C",  // Belgian French
    "0x00000445",  // Bengali
    "0x00010445",  // Bengali (Inscript)
    "0x0000141A",  // Bosnian
    "0x0000201A",  // Bosnian Cyrillic
    "0x00000402",  // Bulgarian
    "0x00010402",  // Bulgarian (Latin)
    "0x00001009",  // Canadian French
    "0x00000C0C",  // Canadian French (legacy)
    "0x00011009",  // Canadian Multilingual Standard
    "0xE0050804",  // Chinese (Simplified) - NeiMa
    "0xE0010804",  // Chinese (Simplified) - QuanPin
    "0xE0020804",  // Chinese (Simplified) - ShuangPin
    "0x00000804",  // Chinese (Simplified) - US Keyboard
    "0xE0030804",  // Chinese (Simplified) - ZhengMa
    "0xE00F0404",  // Chinese (Traditional) - Alphanumeric
    "0xE0050404",  // Chinese (Traditional) - Array
    "0xE0040404",  // Chinese (Traditional) - Big5 Code
    "0xE0020404",  // Chinese (Traditional) - ChangJie
    "0xE0060404",  // Chinese (Traditional) - DaYi
    "0xE00E0804",  // Chinese (Traditional) - Microsoft Pinyin IME 3.0
    "0xE0090404",  // Chinese (Traditional) - New ChangJie
    "0xE0080404",  // Chinese (Traditional) - New Phonetic
    "0xE0010404",  // Chinese (Traditional) - Phonetic
    "0xE0030404",  // Chinese (Traditional) - Quick
    "0xE0070404",  // Chinese (Traditional) - Unicode
    "0x00000404",  // Chinese (Traditional) - US Keyboard
    "0x0000041A",  // Croatian
    "0x00000405",  // Czech
    "0x00010405",  // Czech (QWERTY)
    "0x00020405",  // Czech Programmers
    "0x00000406",  // Danish
    "0x00000439",  // Devanagari - INSCRIPT
    "0x00000465",  // Divehi Phonetic
    "0x00010465",  // Divehi Typewriter
    "0x00000413",  // Dutch
    "0x00000425",  // Estonian
    "0x00000438",  // Faeroese
    "0x00000429",  // Farsi
    "0x0000040B",  // Finnish
    "0x0001083B",  // Finnish with Sami
    "0x0000040C",  // French
    "0x0000042F",  // FYRO Macedonian
    "0x00011809",  // Gaelic
    "0x00000437",  // Georgian
    "0x00000407",  // German
    "0x00010407",  // German (IBM)
    "0xB0000407",  // German Neo
    "0x00000408",  // Greek
    "0x00010408",  // Greek (220)
    "0x00030408",  // Greek (220) Latin
    "0x00020408",  // Greek (319)
    "0x00040408",  // Greek (319) Latin
    "0x00050408",  // Greek Latin
    "0x00060408",  // Greek Polytonic
    "0x00000447",  // Gujarati
    "0x0000040D",  // Hebrew
    "0x00010439",  // Hindi Traditional
    "0x0000040E",  // Hungarian
    "0x0001040E",  // Hungarian 101-key
    "0x0000040F",  // Icelandic
    "0x0000085D",  // Inuktitut Latin
    "0x00001809",  // Irish
    "0x00000410",  // Italian
    "0x00010410",  // Italian (142)
    "0x00000411",  // Japanese
    "0xE0010411",  // Japanese Input System (MS-IME2002)
    "0x0000044B",  // Kannada
    "0x0000043F",  // Kazakh
    "0x00000412",  // Korean
    "0xE0010412",  // Korean Input System (IME 2000)
    "0x00000440",  // Kyrgyz Cyrillic
    "0x0000080A",  // Latin American
    "0x00000426",  // Latvian
    "0x00010426",  // Latvian (QWERTY)
    "0x00010427",  // Lithuanian
    "0x00000427",  // Lithuanian IBM
    "0x0000046E",  // Luxembourgish
    "0x0000044C",  // Malayalam
    "0x0000043A",  // Maltese 47-key
    "0x0001043A",  // Maltese 48-key
    "0x00000481",  // Maori
    "0x0000044E",  // Marathi
    "0x00000450",  // Mongolian Cyrillic
    "0x00000461",  // Nepali
    "0x00000414",  // Norwegian
    "0x0000043B",  // Norwegian with Sami
    "0x00000463",  // Pashto
    "0x00010415",  // Polish (214)
    "0x00000415",  // Polish (Programmers)
    "0x00000816",  // Portuguese
    "0x00000416",  // Portuguese (Brazilian ABNT)
    "0x00010416",  // Portuguese (Brazilian ABNT2)
    "0x00000446",  // Punjabi
    "0x00000418",  // Romanian
    "0x00000419",  // Russian
    "0x00010419",  // Russian (Typewriter)
    "0x0002083B",  // Sami Extended Finland-Sweden
    "0x0001043B",  // Sami Extended Norway
    "0x00000C1A",  // Serbian (Cyrillic)
    "0x0000081A",  // Serbian (Latin)
    "0x0000041B",  // Slovak
    "0x0001041B",  // Slovak (QWERTY)
    "0x00000424",  // Slovenian
    "0x0000040A",  // Spanish
    "0x0001040A",  // Spanish Variation
    "0x0000041D",  // Swedish
    "0x0000083B",  // Swedish with Sami
    "0x0000100C",  // Swiss French
    "0x00000807",  // Swiss German
    "0x0000045A",  // Syriac
    "0x0001045A",  // Syriac Phonetic
    "0x00000449",  // Tamil
    "0x00000444",  // Tatar
    "0x0000044A",  // Telugu
    "0x0000041E",  // Thai Kedmanee
    "0x0002041E",  // Thai Kedmanee (non-ShiftLock)
    "0x0001041E",  // Thai Pattachote
    "0x0003041E",  // Thai Pattachote (non-ShiftLock)
    "0x0001041F",  // Turkish F
    "0x0000041F",  // Turkish Q
    "0x00000422",  // Ukrainian
    "0x00000809",  // United Kingdom
    "0x00000452",  // United Kingdom Extended
    "0x00010409",  // United States-Dvorak
    "0x00030409",  // United States-Dvorak for left hand
    "0x00040409",  // United States-Dvorak for right hand
    "0x00020409",  // United States-International
    "0x00000420",  // Urdu
    "0x00000409",  // US
    "0x00050409",  // US English Table for IBM Arabic 238_L
    "0x00000843",  // Uzbek Cyrillic
    "0x0000042A",  // Vietnamese
};

std::string XfreerdpLayoutId(const std::string& name) {
  for (size_t i = 0; i < kXfreerdpLayoutCount; ++i)
    if (name == XfreerdpLayoutNames[i]) return XfreerdpLayoutIds[i];
  return {};
}

bool IsCertificateQuestion(uint8_t clientKind, const std::string& output) {
  const std::string last = LastLineTrimmed(output);
  // xfreerdp: "Do you trust the above certificate? (Y/T/N)";
  // rdesktop: "Do you trust this certificate (yes/no)?".
  if (clientKind == 1) return last.find("Do you trust") != std::string::npos && EndsWith(last, "(Y/T/N)");
  return last.find("Do you trust") != std::string::npos && EndsWith(last, "(yes/no)?");
}

namespace {

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The value after "label:" at the start of a trimmed line; false when the
// line is another one.
bool LabelValue(const std::string& line, const char* label, std::string& value) {
  const size_t n = std::strlen(label);
  if (line.compare(0, n, label) != 0 || line.size() <= n || line[n] != ':') return false;
  value = Trimmed(line.substr(n + 1));
  return true;
}

// "CN = vm, O = x" or "/O=x/CN=vm" -> "vm".
std::string CommonNameOf(const std::string& subject) {
  size_t at = subject.find("CN");
  while (at != std::string::npos) {
    size_t p = at + 2;
    while (p < subject.size() && subject[p] == ' ') ++p;
    const bool startsField = at == 0 || subject[at - 1] == ' ' || subject[at - 1] == ',' || subject[at - 1] == '/';
    if (startsField && p < subject.size() && subject[p] == '=') {
      const size_t end = subject.find_first_of(",/", p + 1);
      return Trimmed(subject.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1));
    }
    at = subject.find("CN", at + 2);
  }
  return {};
}

}  // namespace

CertificateDetails ParseCertificateQuestion(const std::string& output) {
  CertificateDetails d;
  std::string sha1;
  bool oldDetails = false;  // xfreerdp lists the stored certificate after the new one
  for (const std::string& raw : ReadableOutputLines(output, output.size() + 1)) {
    const std::string line = Trimmed(raw);
    const std::string lower = platform::LowerAscii(line);
    std::string value;
    // "Certificate details for host:port (RDP-Server):",
    // "!!!Certificate for host:port (RDP-Server) has changed!!!".
    auto serverAfter = [&](size_t from) {
      const size_t end = line.find(" (", from);
      return end == std::string::npos ? std::string() : line.substr(from, end - from);
    };
    if (line.rfind("Certificate details for ", 0) == 0) {
      d.server = serverAfter(24);
    } else if (line.rfind("!!!Certificate for ", 0) == 0 && lower.find("has changed") != std::string::npos) {
      d.changed = true;
      d.server = serverAfter(19);
    } else if (lower.find("host key for ") != std::string::npos && lower.find("has changed") != std::string::npos) {
      d.changed = true;
    } else if (line.rfind("Old Certificate details", 0) == 0) {
      oldDetails = true;
    } else if (line.rfind("New Certificate details", 0) == 0) {
      oldDetails = false;
    } else if (lower.find("name mismatch") != std::string::npos ||
               (lower.find("does not match") != std::string::npos && lower.find("host") != std::string::npos)) {
      d.nameMismatch = true;
    } else if (oldDetails) {
      continue;
    } else if (LabelValue(line, "Common Name", value)) {
      if (d.commonName.empty()) d.commonName = value;
    } else if (LabelValue(line, "Subject", value)) {
      if (d.subject.empty()) d.subject = value;
    } else if (LabelValue(line, "Issuer", value)) {
      if (d.issuer.empty()) d.issuer = value;
    } else if (LabelValue(line, "Thumbprint", value) || LabelValue(line, "sha256", value)) {
      if (d.fingerprint.empty()) d.fingerprint = value;
    } else if (LabelValue(line, "sha1", value)) {
      if (sha1.empty()) sha1 = value;
    }
  }
  if (d.fingerprint.empty()) d.fingerprint = sha1;
  if (d.commonName.empty()) d.commonName = CommonNameOf(d.subject);
  return d;
}

std::string CertificateQuestionText(const CertificateDetails& d) {
  std::string text = d.changed ? "The server shows another certificate than at the last connection.\n"
                               : "The remote-desktop program cannot verify the certificate of the server.\n";
  text += "\n";
  const std::pair<const char*, const std::string*> fields[] = {{"Server", &d.server},
                                                                {"Common name", &d.commonName},
                                                                {"Subject", &d.subject},
                                                                {"Issuer", &d.issuer},
                                                                {"Fingerprint", &d.fingerprint}};
  for (const auto& [label, value] : fields)
    if (!value->empty()) text += std::string(label) + ": " + *value + "\n";
  if (d.nameMismatch)
    text += "\nWarning: the certificate was issued for " +
            (d.commonName.empty() ? std::string("another name") : "\"" + d.commonName + "\"") +
            ", not for the server of this connection" + (d.server.empty() ? "" : " (" + d.server + ")") +
            ". A valid certificate for the wrong name should not be trusted.\n";
  if (d.changed)
    text += "\nWarning: someone may be listening in on this connection, or the server's certificate was "
            "replaced. Ask the server's administrator before you trust it.\n";
  return text + "\nDo you trust this certificate?";
}

std::string CertificateAnswer(uint8_t clientKind, bool trust) {
  if (clientKind == 1) return trust ? "y\n" : "n\n";
  return trust ? "yes\n" : "no\n";
}

bool IsFailureExitCode(uint8_t clientKind, int exitCode) {
  switch (exitCode) {
    case 0:
    case 1:   // disconnected by an administrator
    case 2:   // logged off by an administrator
    case 11:  // disconnected by the user
    case 12:  // logged off by the user
      return false;
    case 62:  // rdesktop: its window was closed
      return clientKind != 0;
    default:
      return true;
  }
}

bool IsPasswordPrompt(const std::string& output) { return EndsWith(LastLineTrimmed(output), "Password:"); }

std::vector<std::string> ReadableOutputLines(const std::string& output, std::size_t maxLines) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t end = output.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = output.size();
    std::string line = WithoutLogPrefix(output.substr(pos, end - pos));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) lines.push_back(line.substr(0, Utf8CutLength(line, 200)));
    pos = end + 1;
  }
  if (lines.size() > maxLines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(maxLines));
  return lines;
}
