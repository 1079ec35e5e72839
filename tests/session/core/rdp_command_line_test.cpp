/*
 * Checks BuildRdpCommandLine and the helpers around it. BuildRdpCommandLine turns an
 * RdpLaunchSettings record, a login name and a home folder into an argument vector, a log text and
 * the data to write to the program, for rdesktop (ClientKind 0) or xfreerdp (ClientKind 1). Each
 * test starts from Base, changes a few settings, builds once and compares argv, logText,
 * initialStdin, passwordAnswer, detachFromTerminal and connectionLogLines with what that kind must
 * get. Later groups check the pieces used while the program runs: the custom-option splitter,
 * ShownArgument quoting, failure exit codes, the xfreerdp keyboard table, and the recognising and
 * parsing of certificate and password prompts. No test shares state with another.
 */
#include "session/core/rdp_command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Common starting point: an explicit server, port, both working folders and a caption, with every
// other field left at its default. For kind 0 those defaults yield "-g 1024x800 -a 15 -r
// sound:local -x b", as DefaultsInOrder pins down.
RdpLaunchSettings Base(uint8_t kind) {
  RdpLaunchSettings s;
  s.ClientKind = kind;
  s.ServerAddress = "ts1.example";
  s.ServerPort = 3389;
  s.ServerWorkingDir = "mreb01022024101112123";
  s.ClientWorkingDir = "/usr/share/rdesktop/";
  s.Caption = "anna :: ts1.example";
  return s;
}

// Matches whole elements only. "-p" is found only as an argument that is exactly "-p", never
// inside "-p:x" or "/p:".
bool Contains(const Args& args, const std::string& value) {
  return std::find(args.begin(), args.end(), value) != args.end();
}

// The value after an option (rdesktop style); empty when the option is absent.
std::string After(const Args& args, const std::string& option) {
  // std::find stops at the first match, so with several "-r" options only the first value is
  // returned. SoundModes depends on the sound option being the first "-r" when Base has no disk or
  // printer.
  auto it = std::find(args.begin(), args.end(), option);
  // An absent option and an option that is the last element both give the empty string, so these
  // cases look the same to the caller.
  if (it == args.end() || it + 1 == args.end()) return {};
  return *(it + 1);
}

// logText is a header line, then CRLF, then the command. This keeps only the command. Without any
// CRLF, find returns npos, npos + 2 wraps to 1, and the result would be the whole text minus its
// first character.
std::string LogLine(const RdpCommandLine& c) { return c.logText.substr(c.logText.find("\r\n") + 2); }

// ---- rdesktop ------------------------------------------------------------------------

TEST(RdpCommandLineRdesktop, DefaultsInOrder) {
  // With only Base settings the order is: program, geometry, depth, sound, experience, caption,
  // server folder, and host:port last. No user, password, domain, full-screen, keyboard or
  // redirection option appears.
  const RdpCommandLine c = BuildRdpCommandLine(Base(0), "anna", "/home/anna");
  EXPECT_EQ(c.argv, (Args{"rdesktop", "-g", "1024x800", "-a", "15", "-r", "sound:local", "-x", "b", "-T",
                          "anna :: ts1.example", "-c", "mreb01022024101112123", "ts1.example:3389"}));
  // Only the caption is quoted in the log, since it is the one argument with blanks. Every other
  // word is shown bare.
  EXPECT_EQ(c.logText,
            "Start rdesktop in: /usr/share/rdesktop/\r\nrdesktop -g 1024x800 -a 15 -r sound:local -x b -T \"anna :: "
            "ts1.example\" -c mreb01022024101112123 ts1.example:3389");
  // Without a password there is nothing to write at start and nothing to answer at a prompt. An
  // rdesktop run with these settings stays attached to the terminal and adds no connection notes.
  EXPECT_TRUE(c.initialStdin.empty());
  EXPECT_TRUE(c.passwordAnswer.empty());
  EXPECT_FALSE(c.detachFromTerminal);
  EXPECT_TRUE(c.connectionLogLines.empty());
}

TEST(RdpCommandLineRdesktop, EveryOptionInOrder) {
  RdpLaunchSettings s = Base(0);
  // Custom options are split at blanks, with double quotes grouping, so "my host" becomes one
  // argument. Both words land straight after the program name.
  s.CustomOptions = "-z -n \"my host\"";
  s.ScreenWidth = 1280;
  s.ScreenHeight = 1024;
  s.ColorDepth = 24;
  // Mode 1 maps to sound:remote. SoundModes covers the other values.
  s.SoundMode = 1;
  s.RedirectDisk = true;
  s.Printer = "HP Laser";
  s.Experience = 'l';
  // The backslash passes through unchanged. In the log, "-u CORP\anna" stays unquoted because
  // ShownArgument quotes only words with blanks, quotes or control characters, as its table shows.
  s.UserName = "CORP\\anna";
  // The blank and the embedded double quote make any leak into argv or the log easy to detect. The
  // password is expected only in initialStdin, followed by a newline.
  s.Password = "pa ss\"word";
  s.Domain = "CORP";
  // Mode 6 hides window decorations, which for rdesktop is the bare "-D" option.
  s.ScreenMode = 6;
  s.Keyboard = "de";
  // The login given here becomes the share name anna_m_1: lower-cased, with '.' and '-' turned
  // into '_'. The home folder keeps its blank inside the single element "disk:anna_m_1=/home/anna
  // b".
  const RdpCommandLine c = BuildRdpCommandLine(s, "Anna.M-1", "/home/anna b");
  // Full rdesktop order: custom options, -g, -a, each -r (sound, disk, printer), -x, -u, -p, -d,
  // -D, -T, -k, -c, server. The password option carries only "-" as its value.
  EXPECT_EQ(c.argv, (Args{"rdesktop", "-z", "-n", "my host", "-g", "1280x1024", "-a", "24", "-r", "sound:remote", "-r",
                          "disk:anna_m_1=/home/anna b", "-r", "printer:HP Laser", "-x", "l", "-u", "CORP\\anna", "-p",
                          "-", "-d", "CORP", "-D", "-T", "anna :: ts1.example", "-k", "de", "-c",
                          "mreb01022024101112123", "ts1.example:3389"}));
  // The log names the vector that runs, the password's "-" shown as XXX.
  EXPECT_EQ(LogLine(c),
            "rdesktop -z -n \"my host\" -g 1280x1024 -a 24 -r sound:remote -r \"disk:anna_m_1=/home/anna b\" -r "
            "\"printer:HP Laser\" -x l -u CORP\\anna -p XXX -d CORP -D -T \"anna :: ts1.example\" -k de -c "
            "mreb01022024101112123 ts1.example:3389");
  // The password goes to standard input only.
  EXPECT_EQ(c.initialStdin, "pa ss\"word\n");
  // Every argument and the whole log are scanned for a piece of the password, not just the "-p"
  // slot.
  for (const std::string& a : c.argv) EXPECT_EQ(a.find("pa ss"), std::string::npos) << a;
  EXPECT_EQ(c.logText.find("pa ss"), std::string::npos);
}

TEST(RdpCommandLineRdesktop, SoundModes) {
  const struct {
    int mode;
    const char* value;
  } rows[] = {{0, "sound:local"}, {1, "sound:remote"}, {2, "sound:off"}, {3, "sound:local"}, {-1, "sound:local"}};
  for (const auto& row : rows) {
    RdpLaunchSettings s = Base(0);
    s.SoundMode = row.mode;
    const RdpCommandLine c = BuildRdpCommandLine(s, "anna", "/home/anna");
    EXPECT_EQ(After(c.argv, "-r"), row.value) << row.mode;
    // The blanks on both sides make the value match only as a whole word in the log line, not as
    // part of a longer word.
    EXPECT_NE(c.logText.find(std::string(" -r ") + row.value + " "), std::string::npos) << row.mode;
  }
}

TEST(RdpCommandLineRdesktop, DiskShareNameFromTheLoginName) {
  const struct {
    const char* login;
    const char* share;
  } rows[] = {{"anna", "anna"}, {"Anna", "anna"}, {"a.b-c", "a_b_c"}, {"MÜller", "m__ller"}, {"x y", "x_y"}};
  for (const auto& row : rows) {
    RdpLaunchSettings s = Base(0);
    s.RedirectDisk = true;
    const RdpCommandLine c = BuildRdpCommandLine(s, row.login, "/home/x");
    EXPECT_TRUE(Contains(c.argv, std::string("disk:") + row.share + "=/home/x")) << row.login;
    // No quotes are expected in the log here, because neither the share name nor "/home/x"
    // contains a blank.
    EXPECT_NE(c.logText.find(std::string(" -r disk:") + row.share + "=/home/x "), std::string::npos) << row.login;
  }
}

TEST(RdpCommandLineRdesktop, OptionalOptionsAbsentWhenEmpty) {
  const RdpCommandLine c = BuildRdpCommandLine(Base(0), "anna", "/home/anna");
  // Base sets no user, password, domain, full-screen mode or keyboard, so none of their options
  // may appear. The log check " -D" without a trailing blank catches any word starting with -D.
  for (const char* option : {"-u", "-p", "-d", "-D", "-k"}) EXPECT_FALSE(Contains(c.argv, option)) << option;
  for (const char* text : {" -u ", " -p ", " -d ", " -D", " -k ", "disk:", "printer:"})
    EXPECT_EQ(c.logText.find(text), std::string::npos) << text;
}

// rdesktop receives the keyboard name exactly as typed, with no table lookup. For kind 1, only
// exact table names produce an option.
TEST(RdpCommandLineRdesktop, AnyKeyboardNameUnchanged) {
  RdpLaunchSettings s = Base(0);
  s.Keyboard = "German Neo";  // an xfreerdp name: rdesktop gets it as it is
  EXPECT_EQ(After(BuildRdpCommandLine(s, "a", "/h").argv, "-k"), "German Neo");
}

// ---- xfreerdp ------------------------------------------------------------------------

TEST(RdpCommandLineXfreerdp, WithCredentialsInOrder) {
  RdpLaunchSettings s = Base(1);
  // Custom options for xfreerdp are split the same way and also come first, right after the
  // program name.
  s.CustomOptions = "/relax-order-checks +glyph-cache";
  s.ColorDepth = 16;
  // Experience 'm' maps to /network:modem. ExperienceToNetworkKind covers the other letters.
  s.Experience = 'm';
  s.UserName = "anna";
  s.Password = "s3cret \"quoted\"";
  s.Domain = "CORP";
  // Mode 5 hides decorations, shown as "-decorations" for xfreerdp.
  s.ScreenMode = 5;
  // "German" is looked up in the xfreerdp table and passed as its identifier string.
  s.Keyboard = "German";
  s.SoundMode = 1;       // not for xfreerdp
  s.RedirectDisk = true;  // not for xfreerdp
  s.Printer = "lp0";      // not for xfreerdp
  const RdpCommandLine c = BuildRdpCommandLine(s, "anna", "/home/anna");
  // xfreerdp order: custom options, /size, /bpp, /network, /u, /d, -decorations, /t, +clipboard,
  // /kbd, /shell-dir, and /v last. With both user and password given there is no -sec-nla.
  EXPECT_EQ(c.argv, (Args{"xfreerdp", "/relax-order-checks", "+glyph-cache", "/size:1024x800", "/bpp:16",
                          "/network:modem", "/u:anna", "/d:CORP", "-decorations", "/t:anna :: ts1.example",
                          "+clipboard", "/kbd:0x00000407", "/shell-dir:mreb01022024101112123",
                          "/v:ts1.example:3389"}));
  // The password goes to the program's prompt: the vector has none to show.
  EXPECT_EQ(c.logText,
            "Start xfreerdp in: /usr/share/rdesktop/\r\nxfreerdp /relax-order-checks +glyph-cache /size:1024x800 /bpp:16 "
            "/network:modem /u:anna /d:CORP -decorations \"/t:anna :: ts1.example\" +clipboard /kbd:0x00000407 "
            "/shell-dir:mreb01022024101112123 /v:ts1.example:3389");
  // For xfreerdp the password, with a newline, is held as passwordAnswer for the program's prompt.
  // Nothing is written at start.
  EXPECT_EQ(c.passwordAnswer, "s3cret \"quoted\"\n");
  EXPECT_TRUE(c.initialStdin.empty());
  // In this case xfreerdp runs detached from the terminal, while the rdesktop defaults above do
  // not. With user and password both set, no connection note is added.
  EXPECT_TRUE(c.detachFromTerminal);
  EXPECT_TRUE(c.connectionLogLines.empty());
  for (const std::string& a : c.argv) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
  EXPECT_EQ(c.logText.find("s3cret"), std::string::npos);
}

TEST(RdpCommandLineXfreerdp, MissingCredentialsSwitchOffOnlyNla) {
  const struct {
    const char* user;
    const char* password;
  } rows[] = {{"", ""}, {"anna", ""}, {"", "pw"}};
  for (const auto& row : rows) {
    RdpLaunchSettings s = Base(1);
    s.UserName = row.user;
    s.Password = row.password;
    const RdpCommandLine c = BuildRdpCommandLine(s, "anna", "/home/anna");
    EXPECT_TRUE(Contains(c.argv, "-sec-nla")) << row.user << "/" << row.password;
    EXPECT_FALSE(Contains(c.argv, "-sec-tls"));
    EXPECT_FALSE(Contains(c.argv, "/sec:rdp"));
    EXPECT_NE(c.logText.find(" -sec-nla "), std::string::npos);
    EXPECT_EQ(c.logText.find("-sec-tls"), std::string::npos);
    ASSERT_EQ(c.connectionLogLines.size(), 1u);
    // rfind with start position 0 can only match at index 0, so this is a starts-with check on the
    // note.
    EXPECT_EQ(c.connectionLogLines[0].rfind("No username and password are entered ==> ", 0), 0u);
  }
  // Once both credentials are set, the NLA switch and the note both disappear.
  RdpLaunchSettings both = Base(1);
  both.UserName = "anna";
  both.Password = "pw";
  const RdpCommandLine c = BuildRdpCommandLine(both, "anna", "/home/anna");
  EXPECT_FALSE(Contains(c.argv, "-sec-nla"));
  EXPECT_TRUE(c.connectionLogLines.empty());
}

// Without a user name there is no /d: argument at all. With a user name but an empty Domain, a
// bare "/d:" is passed and logged unquoted.
TEST(RdpCommandLineXfreerdp, EmptyDomainGivenWheneverTheProgramMightAskForOne) {
  RdpLaunchSettings s = Base(1);
  const Args none = BuildRdpCommandLine(s, "a", "/h").argv;
  // Prefix check: no argument may start with "/d:", whatever follows it.
  EXPECT_FALSE(std::any_of(none.begin(), none.end(), [](const std::string& a) { return a.rfind("/d:", 0) == 0; }));
  s.UserName = "anna";
  const RdpCommandLine c = BuildRdpCommandLine(s, "a", "/h");
  EXPECT_TRUE(Contains(c.argv, "/d:"));
  EXPECT_NE(c.logText.find(" /d: "), std::string::npos);
}

// Sound, disk and printer settings apply to rdesktop only. For xfreerdp no argument may mention
// them and the log has no "-r".
TEST(RdpCommandLineXfreerdp, NoSoundDiskOrPrinter) {
  RdpLaunchSettings s = Base(1);
  s.SoundMode = 2;
  s.RedirectDisk = true;
  s.Printer = "lp0";
  const RdpCommandLine c = BuildRdpCommandLine(s, "anna", "/home/anna");
  for (const std::string& a : c.argv) {
    EXPECT_EQ(a.find("sound"), std::string::npos) << a;
    EXPECT_EQ(a.find("disk"), std::string::npos) << a;
    EXPECT_EQ(a.find("lp0"), std::string::npos) << a;
  }
  EXPECT_EQ(c.logText.find(" -r "), std::string::npos);
  EXPECT_EQ(c.logText.find("lp0"), std::string::npos);
}

TEST(RdpCommandLineXfreerdp, ExperienceToNetworkKind) {
  const struct {
    char experience;
    const char* option;
  } rows[] = {{'b', "/network:broadband"}, {'l', "/network:lan"}, {'m', "/network:modem"}, {'z', nullptr}};
  for (const auto& row : rows) {
    RdpLaunchSettings s = Base(1);
    s.Experience = row.experience;
    const RdpCommandLine c = BuildRdpCommandLine(s, "a", "/h");
    const bool anyNetwork = std::any_of(c.argv.begin(), c.argv.end(), [](const std::string& a) {
      return a.rfind("/network:", 0) == 0;
    });
    if (row.option)
      EXPECT_TRUE(Contains(c.argv, row.option)) << row.experience;
    else
      EXPECT_FALSE(anyNetwork);
    if (row.option) EXPECT_NE(c.logText.find(std::string(" ") + row.option + " "), std::string::npos);
    // "-x" is rdesktop's experience option. For every row it must stay out of the xfreerdp log.
    EXPECT_EQ(c.logText.find(" -x "), std::string::npos);
  }
}

TEST(RdpCommandLineXfreerdp, KeyboardOnlyForExactTableNames) {
  const struct {
    const char* name;
    const char* id;  // null: no keyboard option
  } rows[] = {{"US", "0x00000409"},
              {"German Neo", "0xB0000407"},
              {"german", nullptr},
              {"us", nullptr},
              {"German ", nullptr},
              {"de", nullptr},
              {"", nullptr}};
  for (const auto& row : rows) {
    RdpLaunchSettings s = Base(1);
    s.Keyboard = row.name;
    const RdpCommandLine c = BuildRdpCommandLine(s, "a", "/h");
    const bool anyKbd = std::any_of(c.argv.begin(), c.argv.end(), [](const std::string& a) {
      return a.rfind("/kbd:", 0) == 0;
    });
    if (row.id) {
      EXPECT_TRUE(Contains(c.argv, std::string("/kbd:") + row.id)) << row.name;
      EXPECT_NE(c.logText.find(std::string(" /kbd:") + row.id + " "), std::string::npos) << row.name;
    } else {
      EXPECT_FALSE(anyKbd) << row.name;
      EXPECT_EQ(c.logText.find("/kbd:"), std::string::npos) << row.name;
    }
  }
}

// ---- both ----------------------------------------------------------------------------

TEST(RdpCommandLineBoth, ServerArgumentAndPort) {
  // Port 0 means no ":port" suffix. Any other port is appended after a colon, and xfreerdp adds
  // the /v: prefix to the whole server argument.
  const struct {
    uint8_t kind;
    int port;
    const char* arg;
    const char* log;
  } rows[] = {{0, 0, "ts1.example", " ts1.example"},
              {0, 3390, "ts1.example:3390", " ts1.example:3390"},
              {1, 0, "/v:ts1.example", " /v:ts1.example"},
              {1, 4001, "/v:ts1.example:4001", " /v:ts1.example:4001"}};
  for (const auto& row : rows) {
    RdpLaunchSettings s = Base(row.kind);
    s.ServerPort = row.port;
    const RdpCommandLine c = BuildRdpCommandLine(s, "a", "/h");
    // The server argument is always the last element, and the log must end with the same word.
    EXPECT_EQ(c.argv.back(), row.arg);
    EXPECT_TRUE(c.logText.size() >= std::string(row.log).size() &&
                c.logText.compare(c.logText.size() - std::string(row.log).size(), std::string::npos, row.log) == 0)
        << c.logText;
  }
}

// Among the modes tried, only 5 and 6 hide decorations: "-D" for rdesktop and "-decorations" for
// xfreerdp. Modes 0, 1, 4 and 7 add neither.
TEST(RdpCommandLineBoth, ScreenModesFiveAndSixHideDecorations) {
  for (uint8_t kind : {0, 1}) {
    for (int mode : {0, 1, 4, 5, 6, 7}) {
      RdpLaunchSettings s = Base(kind);
      s.ScreenMode = mode;
      const RdpCommandLine c = BuildRdpCommandLine(s, "a", "/h");
      const bool full = mode == 5 || mode == 6;
      EXPECT_EQ(Contains(c.argv, kind == 0 ? "-D" : "-decorations"), full) << int(kind) << " " << mode;
      EXPECT_EQ(c.logText.find(kind == 0 ? " -D " : " -decorations ") != std::string::npos, full)
          << int(kind) << " " << mode;
    }
  }
}

TEST(RdpCommandLineBoth, ValuesWithQuotesAndBlanksStayOneArgument) {
  // The value mixes blanks, double quotes, a semicolon, $( ), backticks and an asterisk. Each
  // field set to it must reach argv as exactly one unchanged element.
  const std::string odd = "a \"b\" c;$(x) `y` *";
  for (uint8_t kind : {0, 1}) {
    RdpLaunchSettings s = Base(kind);
    s.UserName = odd;
    s.Domain = odd;
    s.Caption = odd;
    s.ServerAddress = odd;
    // Port 0 keeps the server argument equal to the odd address itself, with no suffix.
    s.ServerPort = 0;
    // Keyboard and printer are checked only for kind 0. xfreerdp drops the printer and would look
    // the keyboard up in its table.
    if (kind == 0) {
      s.Keyboard = odd;
      s.Printer = odd;
    }
    const RdpCommandLine c = BuildRdpCommandLine(s, "a", "/h");
    if (kind == 0) {
      EXPECT_EQ(After(c.argv, "-u"), odd);
      EXPECT_EQ(After(c.argv, "-d"), odd);
      EXPECT_EQ(After(c.argv, "-T"), odd);
      EXPECT_EQ(After(c.argv, "-k"), odd);
      EXPECT_TRUE(Contains(c.argv, "printer:" + odd));
      EXPECT_EQ(c.argv.back(), odd);
    } else {
      EXPECT_TRUE(Contains(c.argv, "/u:" + odd));
      EXPECT_TRUE(Contains(c.argv, "/d:" + odd));
      EXPECT_TRUE(Contains(c.argv, "/t:" + odd));
      EXPECT_EQ(c.argv.back(), "/v:" + odd);
    }
  }
}

TEST(RdpCommandLineBoth, PasswordOnlyInTheDataForStandardInput) {
  // The password begins with "-p " and contains a blank and a quote. A leak into argv would show
  // up as a stray option, so "Pa55" is searched for in argv, the log and every connection note.
  const std::string password = "-p Pa55 w0rd\"!";
  for (uint8_t kind : {0, 1}) {
    RdpLaunchSettings s = Base(kind);
    s.UserName = "anna";
    s.Password = password;
    const RdpCommandLine c = BuildRdpCommandLine(s, "a", "/h");
    for (const std::string& a : c.argv) EXPECT_EQ(a.find("Pa55"), std::string::npos) << a;
    EXPECT_EQ(c.logText.find("Pa55"), std::string::npos);
    for (const std::string& line : c.connectionLogLines) EXPECT_EQ(line.find("Pa55"), std::string::npos);
    // rdesktop's "-p -" is logged as "-p XXX", where it stands; xfreerdp has
    // no password option.
    const std::string line = LogLine(c);
    if (kind == 0)
      EXPECT_NE(line.find(" -u anna -p XXX -T "), std::string::npos) << line;
    else
      EXPECT_EQ(line.find("XXX"), std::string::npos) << line;
    // The password plus newline lands in exactly one field: initialStdin for rdesktop,
    // passwordAnswer for xfreerdp. The other field stays empty.
    EXPECT_EQ((kind == 0 ? c.initialStdin : c.passwordAnswer), password + "\n");
    EXPECT_EQ((kind == 0 ? c.passwordAnswer : c.initialStdin), "");
  }
}

// A user name with an empty password gives no "-p" and nothing to write or answer, for either
// kind.
TEST(RdpCommandLineBoth, EmptyPasswordGivesNoPasswordOption) {
  for (uint8_t kind : {0, 1}) {
    RdpLaunchSettings s = Base(kind);
    s.UserName = "anna";
    const RdpCommandLine c = BuildRdpCommandLine(s, "a", "/h");
    EXPECT_EQ(c.logText.find(" -p "), std::string::npos);
    EXPECT_FALSE(Contains(c.argv, "-p"));
    EXPECT_TRUE(c.initialStdin.empty());
    EXPECT_TRUE(c.passwordAnswer.empty());
  }
}

TEST(RdpCommandLineBoth, CustomOptionsComeRightAfterTheProgram) {
  for (uint8_t kind : {0, 1}) {
    RdpLaunchSettings s = Base(kind);
    // Leading, repeated and trailing blanks are dropped, and the quoted pair becomes one word. So
    // argv[1] and argv[2] are "one" and "two three".
    s.CustomOptions = "  one   \"two three\" ";
    const RdpCommandLine c = BuildRdpCommandLine(s, "a", "/h");
    ASSERT_GE(c.argv.size(), 3u);
    EXPECT_EQ(c.argv[1], "one");
    EXPECT_EQ(c.argv[2], "two three");
    // RdpProgramName(kind) is the first word. The log quotes "two three" again, so the original
    // grouping can be read back.
    EXPECT_EQ(LogLine(c).rfind(RdpProgramName(kind) + " one \"two three\" ", 0), 0u) << LogLine(c);
  }
}

// ---- the logged command line

// The log names the arguments that run, in their order: read back as words
// (quotes keep blanks inside one word) they are the vector itself.
TEST(RdpCommandLineLog, NamesTheVectorThatRuns) {
  // Round trip: splitting the logged command with SplitCustomOptions must give argv back. So the
  // log quoting must be readable by the splitter for every argument built here, including the
  // blanks in the domain, the home folder and the printer. No argument here is both quoted and
  // holds a backslash or quote.
  for (uint8_t kind : {0, 1}) {
    RdpLaunchSettings s = Base(kind);
    s.CustomOptions = "/relax-order-checks \"+glyph cache\"";
    s.UserName = "CORP\\anna";
    s.Domain = "my domain";
    s.Keyboard = kind == 0 ? "de" : "German";
    s.RedirectDisk = true;
    s.Printer = "HP Laser";
    s.ScreenMode = 6;
    const RdpCommandLine c = BuildRdpCommandLine(s, "anna", "/home/anna b");
    // The header names the program and ClientWorkingDir, and ends in CRLF before the command.
    EXPECT_EQ(c.logText.rfind("Start " + RdpProgramName(kind) + " in: /usr/share/rdesktop/\r\n", 0), 0u);
    EXPECT_EQ(SplitCustomOptions(LogLine(c)), c.argv) << LogLine(c);
  }
}

TEST(RdpCommandLineLog, ShownArgumentTable) {
  const struct {
    const char* arg;
    const char* shown;
  } rows[] = {{"-g", "-g"},
              {"/v:ts1.example:3389", "/v:ts1.example:3389"},
              {"CORP\\anna", "CORP\\anna"},
              {"", "\"\""},
              {"a b", "\"a b\""},
              {"say \"hi\"", "\"say \\\"hi\\\"\""},
              {"back\\ slash", "\"back\\\\ slash\""},
              {"two\nlines\r", "\"two\\x0Alines\\x0D\""},
              {"tab\there", "\"tab\\x09here\""},
              {"\xC3\xBC", "\xC3\xBC"}};
  for (const auto& row : rows) EXPECT_EQ(ShownArgument(row.arg), row.shown) << row.arg;
}

// No password reaches the log, also not one typed into the custom options.
TEST(RdpCommandLineLog, PasswordOptionsAreMasked) {
  const struct {
    uint8_t kind;
    const char* custom;
    const char* shown;  // in the log line
  } rows[] = {{0, "-p Pa55", " -p XXX "},
              {1, "/p:Pa55", " /p:XXX "},
              {1, "-p:Pa55", " -p:XXX "},
              {1, "/gp:Pa55 /gu:gw", " /gp:XXX /gu:gw "},
              {1, "/pth:Pa55", " /pth:XXX "}};
  for (const auto& row : rows) {
    RdpLaunchSettings s = Base(row.kind);
    s.CustomOptions = row.custom;
    s.UserName = "anna";
    // Setting the real password to the same text means the single "Pa55" check covers both the
    // custom option and the password field.
    s.Password = "Pa55";
    const RdpCommandLine c = BuildRdpCommandLine(s, "a", "/h");
    EXPECT_EQ(c.logText.find("Pa55"), std::string::npos) << c.logText;
    EXPECT_NE(c.logText.find(row.shown), std::string::npos) << c.logText;
  }
}

// ---- exit codes

TEST(RdpCommandLineExit, FailureCodesOfThePrograms) {
  const struct {
    uint8_t kind;
    int code;
    bool failure;
  } rows[] = {
      // the session ended as the user or the server meant it
      {0, 0, false}, {1, 0, false}, {0, 1, false}, {1, 1, false}, {0, 2, false}, {1, 2, false},
      {0, 11, false}, {1, 11, false}, {0, 12, false}, {1, 12, false}, {0, 62, false},
      // the server ended it for a reason the user has to know
      {0, 3, true}, {1, 3, true}, {0, 7, true}, {1, 9, true}, {0, 18, true}, {1, 16, true},
      // the program could not connect: usage, protocol, authentication
      {0, 64, true}, {0, 76, true}, {1, 128, true}, {1, 131, true}, {1, 132, true}, {1, 147, true},
      {1, 62, true}, {0, 255, true}, {1, 255, true},
  };
  // The verdict depends on the kind as well as the code. 62 is not a failure for rdesktop but is
  // one for xfreerdp, while 255 counts as a failure for both.
  for (const auto& row : rows)
    EXPECT_EQ(IsFailureExitCode(row.kind, row.code), row.failure) << int(row.kind) << " " << row.code;
}

// ---- word splitter -------------------------------------------------------------------

TEST(RdpCommandLineSplit, Table) {
  const struct {
    const char* text;
    Args words;
  } rows[] = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"a b", {"a", "b"}},
      {" a\t\tb \r\n c ", {"a", "b", "c"}},
      {"\"a b\"", {"a b"}},
      {"x\"a b\"y", {"xa by"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"open quote", {"open quote"}},
      {"$HOME *.txt `id` $(id) a;b a|b", {"$HOME", "*.txt", "`id`", "$(id)", "a;b", "a|b"}},
      {"back\\ slash", {"back\\", "slash"}},
      {"'single quoted'", {"'single", "quoted'"}},
      {"/p:\"with blank\" +clipboard", {"/p:with blank", "+clipboard"}},
  };
  for (const auto& row : rows) EXPECT_EQ(SplitCustomOptions(row.text), row.words) << row.text;
}

// ---- keyboard table ------------------------------------------------------------------

TEST(RdpCommandLineKeyboard, TableShape) {
  // Names and identifiers are parallel arrays of kXfreerdpLayoutCount entries. Each identifier is
  // "0x" plus eight upper-case hex digits. Both sets must end up with as many elements as the
  // table, so no name or identifier repeats.
  std::set<std::string> names, ids;
  for (size_t i = 0; i < kXfreerdpLayoutCount; ++i) {
    ASSERT_NE(XfreerdpLayoutNames[i], nullptr) << i;
    ASSERT_NE(XfreerdpLayoutIds[i], nullptr) << i;
    const std::string id = XfreerdpLayoutIds[i];
    ASSERT_EQ(id.size(), 10u) << id;
    EXPECT_EQ(id.substr(0, 2), "0x");
    for (char c : id.substr(2)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
    names.insert(XfreerdpLayoutNames[i]);
    ids.insert(id);
  }
  EXPECT_EQ(names.size(), kXfreerdpLayoutCount);
  EXPECT_EQ(ids.size(), kXfreerdpLayoutCount);
  // The ends of the table are pinned here, and AllRows fixes every position. The order is not
  // plain alphabetical: "Albanian" comes after "Arabic (101)".
  EXPECT_STREQ(XfreerdpLayoutNames[0], "Arabic (101)");
  EXPECT_STREQ(XfreerdpLayoutNames[kXfreerdpLayoutCount - 1], "Vietnamese");
}

// Every row: name and identifier, in table order.
TEST(RdpCommandLineKeyboard, AllRows) {
  const std::pair<const char*, const char*> rows[] = {
      {"Arabic (101)", "0x00000401"},
      {"Albanian", "0x0000041C"},
      {"Arabic (102)", "0x00010401"},
      {"Arabic (102) AZERTY", "0x00020401"},
      {"Armenian Eastern", "0x0000042B"},
      {"Armenian Western", "0x0001042B"},
      {"Azeri Cyrillic", "0x0000082C"},
      {"Azeri Latin", "0x0000042C"},
      {"Belarusian", "0x00000423"},
      {"Belgian (Comma)", "0x0001080C"},
      {"Belgian (Period)", "0x00000813"},
      {"Belgian French", "0x0000080C"},
      {"Bengali", "0x00000445"},
      {"Bengali (Inscript)", "0x00010445"},
      {"Bosnian", "0x0000141A"},
      {"Bosnian Cyrillic", "0x0000201A"},
      {"Bulgarian", "0x00000402"},
      {"Bulgarian (Latin)", "0x00010402"},
      {"Canadian French", "0x00001009"},
      {"Canadian French (legacy)", "0x00000C0C"},
      {"Canadian Multilingual Standard", "0x00011009"},
      {"Chinese (Simplified) - NeiMa", "0xE0050804"},
      {"Chinese (Simplified) - QuanPin", "0xE0010804"},
      {"Chinese (Simplified) - ShuangPin", "0xE0020804"},
      {"Chinese (Simplified) - US Keyboard", "0x00000804"},
      {"Chinese (Simplified) - ZhengMa", "0xE0030804"},
      {"Chinese (Traditional) - Alphanumeric", "0xE00F0404"},
      {"Chinese (Traditional) - Array", "0xE0050404"},
      {"Chinese (Traditional) - Big5 Code", "0xE0040404"},
      {"Chinese (Traditional) - ChangJie", "0xE0020404"},
      {"Chinese (Traditional) - DaYi", "0xE0060404"},
      {"Chinese (Traditional) - Microsoft Pinyin IME 3.0", "0xE00E0804"},
      {"Chinese (Traditional) - New ChangJie", "0xE0090404"},
      {"Chinese (Traditional) - New Phonetic", "0xE0080404"},
      {"Chinese (Traditional) - Phonetic", "0xE0010404"},
      {"Chinese (Traditional) - Quick", "0xE0030404"},
      {"Chinese (Traditional) - Unicode", "0xE0070404"},
      {"Chinese (Traditional) - US Keyboard", "0x00000404"},
      {"Croatian", "0x0000041A"},
      {"Czech", "0x00000405"},
      {"Czech (QWERTY)", "0x00010405"},
      {"Czech Programmers", "0x00020405"},
      {"Danish", "0x00000406"},
      {"Devanagari - INSCRIPT", "0x00000439"},
      {"Divehi Phonetic", "0x00000465"},
      {"Divehi Typewriter", "0x00010465"},
      {"Dutch", "0x00000413"},
      {"Estonian", "0x00000425"},
      {"Faeroese", "0x00000438"},
      {"Farsi", "0x00000429"},
      {"Finnish", "0x0000040B"},
      {"Finnish with Sami", "0x0001083B"},
      {"French", "0x0000040C"},
      {"FYRO Macedonian", "0x0000042F"},
      {"Gaelic", "0x00011809"},
      {"Georgian", "0x00000437"},
      {"German", "0x00000407"},
      {"German (IBM)", "0x00010407"},
      {"German Neo", "0xB0000407"},
      {"Greek", "0x00000408"},
      {"Greek (220)", "0x00010408"},
      {"Greek (220) Latin", "0x00030408"},
      {"Greek (319)", "0x00020408"},
      {"Greek (319) Latin", "0x00040408"},
      {"Greek Latin", "0x00050408"},
      {"Greek Polytonic", "0x00060408"},
      {"Gujarati", "0x00000447"},
      {"Hebrew", "0x0000040D"},
      {"Hindi Traditional", "0x00010439"},
      {"Hungarian", "0x0000040E"},
      {"Hungarian 101-key", "0x0001040E"},
      {"Icelandic", "0x0000040F"},
      {"Inuktitut Latin", "0x0000085D"},
      {"Irish", "0x00001809"},
      {"Italian", "0x00000410"},
      {"Italian (142)", "0x00010410"},
      {"Japanese", "0x00000411"},
      {"Japanese Input System (MS-IME2002)", "0xE0010411"},
      {"Kannada", "0x0000044B"},
      {"Kazakh", "0x0000043F"},
      {"Korean", "0x00000412"},
      {"Korean Input System (IME 2000)", "0xE0010412"},
      {"Kyrgyz Cyrillic", "0x00000440"},
      {"Latin American", "0x0000080A"},
      {"Latvian", "0x00000426"},
      {"Latvian (QWERTY)", "0x00010426"},
      {"Lithuanian", "0x00010427"},
      {"Lithuanian IBM", "0x00000427"},
      {"Luxembourgish", "0x0000046E"},
      {"Malayalam", "0x0000044C"},
      {"Maltese 47-key", "0x0000043A"},
      {"Maltese 48-key", "0x0001043A"},
      {"Maori", "0x00000481"},
      {"Marathi", "0x0000044E"},
      {"Mongolian Cyrillic", "0x00000450"},
      {"Nepali", "0x00000461"},
      {"Norwegian", "0x00000414"},
      {"Norwegian with Sami", "0x0000043B"},
      {"Pashto", "0x00000463"},
      {"Polish (214)", "0x00010415"},
      {"Polish (Programmers)", "0x00000415"},
      {"Portuguese", "0x00000816"},
      {"Portuguese (Brazilian ABNT)", "0x00000416"},
      {"Portuguese (Brazilian ABNT2)", "0x00010416"},
      {"Punjabi", "0x00000446"},
      {"Romanian", "0x00000418"},
      {"Russian", "0x00000419"},
      {"Russian (Typewriter)", "0x00010419"},
      {"Sami Extended Finland-Sweden", "0x0002083B"},
      {"Sami Extended Norway", "0x0001043B"},
      {"Serbian (Cyrillic)", "0x00000C1A"},
      {"Serbian (Latin)", "0x0000081A"},
      {"Slovak", "0x0000041B"},
      {"Slovak (QWERTY)", "0x0001041B"},
      {"Slovenian", "0x00000424"},
      {"Spanish", "0x0000040A"},
      {"Spanish Variation", "0x0001040A"},
      {"Swedish", "0x0000041D"},
      {"Swedish with Sami", "0x0000083B"},
      {"Swiss French", "0x0000100C"},
      {"Swiss German", "0x00000807"},
      {"Syriac", "0x0000045A"},
      {"Syriac Phonetic", "0x0001045A"},
      {"Tamil", "0x00000449"},
      {"Tatar", "0x00000444"},
      {"Telugu", "0x0000044A"},
      {"Thai Kedmanee", "0x0000041E"},
      {"Thai Kedmanee (non-ShiftLock)", "0x0002041E"},
      {"Thai Pattachote", "0x0001041E"},
      {"Thai Pattachote (non-ShiftLock)", "0x0003041E"},
      {"Turkish F", "0x0001041F"},
      {"Turkish Q", "0x0000041F"},
      {"Ukrainian", "0x00000422"},
      {"United Kingdom", "0x00000809"},
      {"United Kingdom Extended", "0x00000452"},
      {"United States-Dvorak", "0x00010409"},
      {"United States-Dvorak for left hand", "0x00030409"},
      {"United States-Dvorak for right hand", "0x00040409"},
      {"United States-International", "0x00020409"},
      {"Urdu", "0x00000420"},
      {"US", "0x00000409"},
      {"US English Table for IBM Arabic 238_L", "0x00050409"},
      {"Uzbek Cyrillic", "0x00000843"},
      {"Vietnamese", "0x0000042A"},
  };
  // The compile-time size check fails the build, not just the test, when a row is added to one
  // side only.
  static_assert(std::size(rows) == kXfreerdpLayoutCount);
  for (size_t i = 0; i < kXfreerdpLayoutCount; ++i) {
    EXPECT_STREQ(XfreerdpLayoutNames[i], rows[i].first) << i;
    EXPECT_STREQ(XfreerdpLayoutIds[i], rows[i].second) << i;
    // Besides position-by-position equality, each name must resolve through XfreerdpLayoutId to
    // the identifier in the same row.
    EXPECT_EQ(XfreerdpLayoutId(rows[i].first), rows[i].second);
  }
}

// ---- program prompts -----------------------------------------------------------------

TEST(RdpCommandLinePrompts, CertificateQuestions) {
  const struct {
    uint8_t kind;
    const char* output;
    // For kind 1 the question counts only when the "(Y/T/N)" line ends the output, with or without
    // a trailing blank. An error line after it means no open question. The rdesktop "(yes/no)?"
    // form counts only for kind 0, the xfreerdp form only for kind 1, and empty output is never a
    // question.
    bool question;
  } rows[] = {
      {1, "Certificate details for h:1 (RDP-Server):\n\tSubject: CN = h\nDo you trust the above certificate? (Y/T/N) ", true},
      {1, "Do you trust the above certificate? (Y/T/N)", true},
      {1, "Do you trust the above certificate? (Y/T/N) \n[ERROR] certificate not trusted", false},
      {1, "Do you trust this certificate (yes/no)? ", false},
      {0, "Review ...\n\nDo you trust this certificate (yes/no)? ", true},
      {0, "Do you trust the above certificate? (Y/T/N) ", false},
      {0, "", false},
  };
  for (const auto& row : rows) EXPECT_EQ(IsCertificateQuestion(row.kind, row.output), row.question) << row.output;
  // Each kind gets its own answer words, both ending in a newline: y/n for xfreerdp, yes/no for
  // rdesktop.
  EXPECT_EQ(CertificateAnswer(1, true), "y\n");
  EXPECT_EQ(CertificateAnswer(1, false), "n\n");
  EXPECT_EQ(CertificateAnswer(0, true), "yes\n");
  EXPECT_EQ(CertificateAnswer(0, false), "no\n");
}

TEST(RdpCommandLinePrompts, PasswordPrompt) {
  // "Password:" must end the output, optionally followed by one blank. Text before it on the same
  // line is allowed, but a newline after it, or "Password?" as part of another word, does not
  // count.
  EXPECT_TRUE(IsPasswordPrompt("connecting\nPassword: "));
  EXPECT_TRUE(IsPasswordPrompt("Password:"));
  EXPECT_TRUE(IsPasswordPrompt("Do you trust ...? (Y/T/N) Password: "));
  EXPECT_FALSE(IsPasswordPrompt("Password: \n"));
  EXPECT_FALSE(IsPasswordPrompt("GatewayPassword? "));
  EXPECT_FALSE(IsPasswordPrompt(""));
}

TEST(RdpCommandLinePrompts, ReadableLines) {
  const std::string out =
      "[15:03:07:920] [9783:9787] [ERROR][com.freerdp.crypto] - WARNING: CERTIFICATE NAME MISMATCH!\n\n"
      "Certificate details for 127.0.0.1:3389 (RDP-Server):\r\n\tSubject:     CN = vm   \n"
      "Do you trust the above certificate? (Y/T/N) ";
  // The bracketed log prefix up to " - " is removed, empty lines are dropped, trailing blanks and
  // CR are trimmed, and a leading tab is kept. A limit of 10 keeps all four lines.
  EXPECT_EQ(ReadableOutputLines(out, 10),
            (Args{"WARNING: CERTIFICATE NAME MISMATCH!", "Certificate details for 127.0.0.1:3389 (RDP-Server):",
                  "\tSubject:     CN = vm", "Do you trust the above certificate? (Y/T/N)"}));
  // The line limit keeps the last lines, so with 1 only the question itself is left.
  EXPECT_EQ(ReadableOutputLines(out, 1), (Args{"Do you trust the above certificate? (Y/T/N)"}));
  // Long lines are cut to 200 bytes: a 500-character line comes back with 200.
  EXPECT_EQ(ReadableOutputLines(std::string(500, 'x'), 5)[0].size(), 200u);
  // A character is never cut in two.
  EXPECT_EQ(ReadableOutputLines(std::string(199, 'a') + "\xC3\xA9z", 5)[0], std::string(199, 'a'));
}

// The question as xfreerdp 2.11 and rdesktop 1.9 ask it (standard error and
// output merged, as the launcher reads them).
const char kXfreerdpNameMismatch[] =
    "[05:44:58:831] [20374:20384] [WARN][com.freerdp.crypto] - Certificate verification failure 'self-signed certificate (18)' at stack position 0\n"
    "[05:44:58:831] [20374:20384] [WARN][com.freerdp.crypto] - CN = vm\n"
    "[05:44:58:832] [20374:20384] [ERROR][com.freerdp.crypto] - @@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "[05:44:58:832] [20374:20384] [ERROR][com.freerdp.crypto] - @           WARNING: CERTIFICATE NAME MISMATCH!           @\n"
    "[05:44:58:832] [20374:20384] [ERROR][com.freerdp.crypto] - @@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "[05:44:58:832] [20374:20384] [ERROR][com.freerdp.crypto] - The hostname used for this connection (127.0.0.1:33890) \n"
    "[05:44:58:832] [20374:20384] [ERROR][com.freerdp.crypto] - does not match the name given in the certificate:\n"
    "[05:44:58:832] [20374:20384] [ERROR][com.freerdp.crypto] - Common Name (CN):\n"
    "[05:44:58:832] [20374:20384] [ERROR][com.freerdp.crypto] - \tvm\n"
    "[05:44:58:832] [20374:20384] [ERROR][com.freerdp.crypto] - A valid certificate for the wrong name should NOT be trusted!\n"
    "[05:44:58:791] [20374:20384] [INFO][com.freerdp.crypto] - creating directory /home/u/.config/freerdp\n"
    "Certificate details for 127.0.0.1:33890 (RDP-Server):\n"
    "\tCommon Name: vm\n"
    "\tSubject:     CN = vm\n"
    "\tIssuer:      CN = vm\n"
    "\tThumbprint:  46:42:4a:f3:fc:92:44:7e:51:08:32:65:7f:19:f9:7d:dc:0c:49:de:99:37:e6:4e:d3:0a:d3:39:79:49:81:06\n"
    "The above X.509 certificate could not be verified, possibly because you do not have\n"
    "the CA certificate in your certificate store, or the certificate has expired.\n"
    "Please look at the OpenSSL documentation on how to add a private CA to the store.\n"
    "Do you trust the above certificate? (Y/T/N) ";

// The changed-certificate output lists New and Old details. The parser must take the new subject,
// issuer and thumbprint and set changed.
const char kXfreerdpChanged[] =
    "[05:45:13:606] [22437:22440] [ERROR][com.freerdp.crypto] - The host key for 127.0.0.1:33890 has changed\n"
    "[05:45:13:606] [22437:22440] [ERROR][com.freerdp.crypto] - @    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
    "[05:45:13:606] [22437:22440] [ERROR][com.freerdp.crypto] - Add correct host key in /home/u/.config/freerdp/known_hosts2 to get rid of this message.\n"
    "!!!Certificate for 127.0.0.1:33890 (RDP-Server) has changed!!!\n\n"
    "New Certificate details:\n"
    "\tCommon Name: vm\n"
    "\tSubject:     CN = vm\n"
    "\tIssuer:      CN = issuer-new\n"
    "\tThumbprint:  63:f2:cb\n\n"
    "Old Certificate details:\n"
    "\tSubject:     CN = old\n"
    "\tIssuer:      CN = issuer-old\n"
    "\tThumbprint:  46:42:4a\n\n"
    "The above X.509 certificate does not match the certificate used for previous connections.\n"
    "Do you trust the above certificate? (Y/T/N) ";

// rdesktop output names no server, so server stays empty. It prints the issuer twice and gives
// both sha1 and sha256 fingerprints, and the sha256 value is the one expected.
const char kRdesktop[] =
    "\nATTENTION! The server uses and invalid security certificate which can not be trusted for\n"
    "the following identified reasons(s);\n\n"
    " 1. Certificate issuer is not trusted by this system.\n\n"
    "     Issuer: CN=ca.example\n\n\n"
    "Review the following certificate info before you trust it to be added as an exception.\n"
    "If you do not trust the certificate the connection atempt will be aborted:\n\n"
    "    Subject: O=Example,CN=ts.example\n"
    "     Issuer: CN=ca.example\n"
    " Valid From: Sun Dec 13 05:45:11 2026\n"
    "         To: Fri Dec 12 05:45:11 2031\n\n"
    "  Certificate fingerprints:\n\n"
    "       sha1: 884cc1c28206f9f79ee0c6c19b54233d547fa595\n"
    "     sha256: 63f2cb76db44cc66f5f7ec3590d03cfe53c62f07729d068b79b2dc9a14ea69dd\n\n\n"
    "Do you trust this certificate (yes/no)? ";

TEST(RdpCommandLinePrompts, CertificateQuestionDetails) {
  const struct {
    const char* what;
    const char* output;
    // Expected fields, in aggregate order: server, common name, subject, issuer, fingerprint,
    // nameMismatch, changed.
    CertificateDetails expected;
  } rows[] = {
      {"xfreerdp, name mismatch", kXfreerdpNameMismatch,
       {"127.0.0.1:33890", "vm", "CN = vm", "CN = vm",
        "46:42:4a:f3:fc:92:44:7e:51:08:32:65:7f:19:f9:7d:dc:0c:49:de:99:37:e6:4e:d3:0a:d3:39:79:49:81:06", true, false}},
      {"xfreerdp, changed", kXfreerdpChanged,
       {"127.0.0.1:33890", "vm", "CN = vm", "CN = issuer-new", "63:f2:cb", false, true}},
      {"rdesktop", kRdesktop,
       {"", "ts.example", "O=Example,CN=ts.example", "CN=ca.example",
        "63f2cb76db44cc66f5f7ec3590d03cfe53c62f07729d068b79b2dc9a14ea69dd", false, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const CertificateDetails d = ParseCertificateQuestion(row.output);
    EXPECT_EQ(d.server, row.expected.server);
    EXPECT_EQ(d.commonName, row.expected.commonName);
    EXPECT_EQ(d.subject, row.expected.subject);
    EXPECT_EQ(d.issuer, row.expected.issuer);
    EXPECT_EQ(d.fingerprint, row.expected.fingerprint);
    EXPECT_EQ(d.nameMismatch, row.expected.nameMismatch);
    EXPECT_EQ(d.changed, row.expected.changed);
  }
  // When only a sha1 line exists, its value is taken as the fingerprint. The rdesktop reason line
  // about a hostname mismatch alone sets nameMismatch.
  EXPECT_EQ(ParseCertificateQuestion(" 2. Certificate hostname does not match\nsha1: ab\n").fingerprint, "ab");
  EXPECT_TRUE(ParseCertificateQuestion(" 2. Certificate hostname does not match\n").nameMismatch);
}

// The program's own banners and folder lines stay out of the question.
TEST(RdpCommandLinePrompts, CertificateQuestionText) {
  // The question text has a fixed opening, then one line per known field, then a warning when
  // nameMismatch is set, then the question. The banners, log prefixes and folder lines of the raw
  // output never appear.
  const std::string text = CertificateQuestionText(ParseCertificateQuestion(kXfreerdpNameMismatch));
  EXPECT_EQ(text,
            "The remote-desktop program cannot verify the certificate of the server.\n\n"
            "Server: 127.0.0.1:33890\n"
            "Common name: vm\n"
            "Subject: CN = vm\n"
            "Issuer: CN = vm\n"
            "Fingerprint: 46:42:4a:f3:fc:92:44:7e:51:08:32:65:7f:19:f9:7d:dc:0c:49:de:99:37:e6:4e:d3:0a:d3:39:79:49:81:06\n"
            "\nWarning: the certificate was issued for \"vm\", not for the server of this connection "
            "(127.0.0.1:33890). A valid certificate for the wrong name should not be trusted.\n"
            "\nDo you trust this certificate?");
  // For a changed certificate the opening differs, only the new issuer is shown, and a warning
  // about a possible listener is added.
  const std::string changed = CertificateQuestionText(ParseCertificateQuestion(kXfreerdpChanged));
  EXPECT_EQ(changed.rfind("The server shows another certificate than at the last connection.\n", 0), 0u);
  EXPECT_NE(changed.find("Issuer: CN = issuer-new\n"), std::string::npos);
  EXPECT_EQ(changed.find("issuer-old"), std::string::npos);
  EXPECT_NE(changed.find("Warning: someone may be listening in"), std::string::npos);
  // Unknown fields leave no empty lines.
  EXPECT_EQ(CertificateQuestionText(CertificateDetails{}),
            "The remote-desktop program cannot verify the certificate of the server.\n\n\nDo you trust this certificate?");
}

}  // namespace
