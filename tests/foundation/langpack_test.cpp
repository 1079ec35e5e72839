/*
 * Tests the language pack module through its public functions: loading a pack from a file, from a
 * buffer or as the first pack of a program folder, checking a file without loading it, looking up
 * section-id lines, decoding values, applying branding lines and writing brand icons. Each test
 * builds pack images with the fixture builder, writes them into a temporary folder, and reads back
 * texts, fonts, version and branding. Pack and branding state lives in the module rather than in
 * an object, so every test starts and ends with both cleared. Many tests load a good pack first
 * and then a failing one, to show which failures keep the pack in use and which replace it by
 * defaults.
 */
#include "foundation/langpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/pack_builder.h"
#include "fixtures/temp_dir.h"
#include "foundation/branding.h"
#include "foundation/utils.h"

namespace {

using kxtest::BuildLangPack;
using kxtest::LangPackSpec;

// Branding lines in section 000 with ids 2 to 5, which the tests read back through cAppTitle,
// cAppName, cAppPrefix and sDesktopFilename. The "// name" tail is a comment that lookup strips.
// The prefix "abc" has three letters, the length that survives the repair shown further down.
const char* const kBrandingText =
    "000-00000002:My Title\n"
    "000-00000003:MyApp // name\n"
    "000-00000004:abc\n"
    "000-00000005:MySupport.zip\n";

// ASCII text as "<as>ipc" hexadecimal UTF-16, low byte first.
std::string Ipc(const std::string& ascii) {
  static const char* hex = "0123456789abcdef";
  std::string out = "<as>ipc";
  for (unsigned char c : ascii) {
    // High nibble first, then low nibble: 'A' (0x41) gives "41", and the "00" appended after it is
    // the high byte of the code unit, so "A" becomes "<as>ipc4100".
    out += hex[c >> 4];
    out += hex[c & 15];
    out += "00";
  }
  return out;
}

// Shared fixture: a temporary folder plus helpers that write pack images into it and return their
// paths.
class LangPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing the pack and branding here and in TearDown keeps one test's loaded pack or changed
    // name from leaking into the next.
    FreeLanguagePack();
    ResetBranding();
  }
  void TearDown() override {
    FreeLanguagePack();
    ResetBranding();
  }
  // Writes a pack into the temp folder and returns its path.
  std::string WritePack(const std::string& name, const LangPackSpec& spec) {
    return dir_.write(name, BuildLangPack(spec));
  }
  // Only the text is set; every other spec field keeps the builder default, which loads as version
  // 7 in the tests below.
  std::string WriteText(const std::string& name, const std::string& text) {
    LangPackSpec spec;
    spec.text = text;
    return WritePack(name, spec);
  }
  // A program folder that holds no pack.
  std::string EmptyFolder() {
    // Tests call this more than once. The later mkdir calls fail because the folder already
    // exists, and the same empty folder is returned each time.
    std::string f = dir_.file("empty");
    ::mkdir(f.c_str(), 0700);
    return f;
  }

  kxtest::TempDir dir_;
};

// ---- loading --------------------------------------------------------------------

TEST_F(LangPackTest, RoundTripSetsBrandingTextsAndFonts) {
  LangPackSpec spec;
  spec.text = std::string(kBrandingText) + "100-00000001:Hello %cAppName%!\n";
  // Leading and trailing blanks plus NUL padding; the expected "Sans Bold" shows that loading
  // trims blanks and stops at the first NUL.
  spec.font3Name = std::string("  Sans Bold ") + std::string(3, '\0');
  spec.font3Value = 11;
  spec.font1Name = "Mono";
  spec.font1Values[0] = 1, spec.font1Values[1] = 2, spec.font1Values[2] = 3;
  spec.font2Name = "Serif";
  spec.font2Value = 9;
  std::string path = WritePack("de.utf.lang", spec);

  // The second argument is a program folder; here it holds nothing, so only the named file can
  // supply the pack.
  ASSERT_TRUE(LoadLanguagePack(path, EmptyFolder()));
  EXPECT_TRUE(LangLoadedFromFile());
  EXPECT_FALSE(LangReusedFromMemory());
  EXPECT_EQ(LangFileName(), path);
  EXPECT_EQ(GetLangPackVersion(), 7u);

  EXPECT_EQ(cAppTitle(), "My Title");
  EXPECT_EQ(cAppName(), "MyApp ");  // the blank before "//" stays
  EXPECT_EQ(cAppPrefix(), "abc");
  EXPECT_EQ(sDesktopFilename(), "MySupport.zip");
  // The placeholder takes the name loaded from the same pack, blank included: "Hello " + "MyApp "
  // + "!".
  EXPECT_EQ(GetLangText("100", "00000001", "x"), "Hello MyApp !");

  EXPECT_EQ(GetLangFontName("def"), "Sans Bold");
  // Each font getter takes a fallback and returns it only when no pack is loaded, as the checks
  // after FreeLanguagePack show.
  EXPECT_EQ(GetLangFontSize(99), 11u);
  EXPECT_EQ(GetLangFont1Name("def"), "Mono");
  EXPECT_EQ(GetLangFont1Value1(0), 1u);
  EXPECT_EQ(GetLangFont1Value2(0), 2u);
  EXPECT_EQ(GetLangFont1Value3(0), 3u);
  EXPECT_EQ(GetLangFont2Name("def"), "Serif");
  EXPECT_EQ(GetLangFont2Value(0), 9u);

  // Freeing drops texts, fonts and version back to the caller's defaults, but the file name and
  // the branding values remain.
  FreeLanguagePack();
  EXPECT_FALSE(LangLoadedFromFile());
  EXPECT_EQ(LangFileName(), path);  // kept after freeing
  EXPECT_EQ(cAppName(), "MyApp ");  // branding kept
  EXPECT_EQ(GetLangText("100", "00000001", "x"), "x");
  EXPECT_EQ(GetLangPackVersion(), 0u);
  EXPECT_EQ(GetLangFontName("def"), "def");
  EXPECT_EQ(GetLangFontSize(99), 99u);
}

TEST_F(LangPackTest, BufferLoadBehavesLikeAFile) {
  LangPackSpec spec;
  spec.text = std::string(kBrandingText) + "100-00000001:from memory\n";
  std::string image = BuildLangPack(spec);
  ASSERT_TRUE(LoadLanguagePackFromBuffer(image.data(), image.size()));
  EXPECT_EQ(GetLangText("100", "00000001", "x"), "from memory");
  EXPECT_EQ(cAppPrefix(), "abc");
  // A 100-byte slice is shorter than the 312-byte header, so it is refused and the pack from the
  // first call stays in use.
  EXPECT_FALSE(LoadLanguagePackFromBuffer(image.data(), 100));
  EXPECT_EQ(GetLangText("100", "00000001", "x"), "from memory");
  EXPECT_FALSE(LoadLanguagePackFromBuffer(nullptr, 0));
}

TEST_F(LangPackTest, PrefixOfWrongLengthIsRepairedByTheNextLookup) {
  // The two-letter prefix does not stay: it reads back as the default "qor".
  // EveryDecodingRepairsThePrefix shows that decoding restores the default whenever the length is
  // not three.
  ASSERT_TRUE(LoadLanguagePack(WriteText("p.utf.lang", "000-00000004:ab\n"), EmptyFolder()));
  EXPECT_EQ(cAppPrefix(), "qor");
}

TEST_F(LangPackTest, DamagedDigestReplacesThePackByDefaults) {
  ASSERT_TRUE(LoadLanguagePack(WriteText("good.utf.lang", "100-00000001:good\n"), EmptyFolder()));
  LangPackSpec bad;
  bad.text = "100-00000001:bad\n000-00000003:Evil\n";
  bad.damageMd5 = true;
  // Unlike the header faults below, a bad digest drops the earlier good pack. Texts, version and
  // branding go back to defaults, and the name line "Evil" is not applied.
  EXPECT_FALSE(LoadLanguagePack(WritePack("bad.utf.lang", bad), EmptyFolder()));
  EXPECT_EQ(GetLangText("100", "00000001", "default"), "default");
  EXPECT_EQ(GetLangPackVersion(), 0u);
  EXPECT_EQ(cAppName(), "VerudiduZiraza");
  EXPECT_TRUE(LangLoadedFromFile());  // flags keep their values
}

TEST_F(LangPackTest, DamagedDigestWithoutEarlierPackGivesBuiltInDefaults) {
  LangPackSpec bad;
  bad.text = kBrandingText;
  bad.damageMd5 = true;
  std::string folder = dir_.file("prog");
  WritePack("prog/only.utf.lang", bad);
  // With an empty name the folder is searched; the file found is recorded as the pack name even
  // though its digest then fails.
  EXPECT_FALSE(LoadLanguagePack("", folder));
  EXPECT_EQ(LangFileName(), folder + "/only.utf.lang");
  EXPECT_EQ(cAppName(), "VerudiduZiraza");
  EXPECT_EQ(cAppTitle(), "Terminal Server");
  EXPECT_EQ(cAppPrefix(), "qor");
  EXPECT_EQ(GetLangText("000", "00000003", "def"), "def");
}

TEST_F(LangPackTest, HeaderFaultsKeepThePackInUse) {
  ASSERT_TRUE(LoadLanguagePack(WriteText("good.utf.lang", "100-00000001:good\n"), EmptyFolder()));
  LangPackSpec v6;
  v6.text = "100-00000001:six\n";
  v6.version = 6;
  std::string image = BuildLangPack(v6);
  // Header faults: an unsupported version, 311 bytes (one short of the header) and an empty file.
  // All of them are refused without dropping the pack loaded before.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"wrong version", image},
      {"short header", image.substr(0, 311)},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(LoadLanguagePack(dir_.write("h.utf.lang", c.content), EmptyFolder()));
    EXPECT_EQ(GetLangText("100", "00000001", "x"), "good");
    EXPECT_EQ(GetLangPackVersion(), 7u);
  }
}

TEST_F(LangPackTest, MissingFileKeepsThePackInUse) {
  ASSERT_TRUE(LoadLanguagePack(WriteText("good.utf.lang", "100-00000001:good\n"), EmptyFolder()));
  // A missing file also leaves the earlier pack serving its texts.
  EXPECT_FALSE(LoadLanguagePack(dir_.file("missing.utf.lang"), EmptyFolder()));
  EXPECT_EQ(GetLangText("100", "00000001", "x"), "good");
}

TEST_F(LangPackTest, DamagedBodiesAreRefused) {
  LangPackSpec spec;
  spec.text = std::string(kBrandingText) + "100-00000001:hello\n";
  std::string good = BuildLangPack(spec);

  // Changes only the text length stored in the header; the text and the digest stay as built.
  auto withTextLength = [&](uint32_t n) {
    LangPackSpec s = spec;
    s.headerTextLength = n;
    return BuildLangPack(s);
  };
  LangPackSpec trailing = spec;
  trailing.trailingContent = "not digested";
  // The stream ends before the text does, and the digest covers the zero
  // bytes that would stand in for the missing part.
  LangPackSpec shortStream = spec;
  shortStream.text += std::string(100, '\0');
  // The stream length leaves out the 100 padding bytes, so the stream ends 100 bytes before the
  // padded text does.
  shortStream.streamLength = kLangBodySize + spec.text.size();
  std::string flipped = good;
  // Toggling one bit changes content without changing any length, so only the digest check can
  // refuse it.
  flipped[good.size() / 2] ^= 0x20;

  // 312 is the header length, as the "header only" case and the 311-byte short header show; the
  // other cases damage what follows it.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"truncated stream", good.substr(0, 312 + (good.size() - 312) / 2)},
      {"stream cut by one byte", good.substr(0, good.size() - 1)},
      {"huge text length", withTextLength(0xFFFFFFFFu)},
      {"text length above the limit", withTextLength(kLangMaxTextLength + 1)},
      {"text length the stream cannot hold", withTextLength(200u * 1024 * 1024 / 4)},
      {"text length beyond the stream", withTextLength(uint32_t(spec.text.size() + 100))},
      {"text length short of the stream", withTextLength(uint32_t(spec.text.size() - 1))},
      {"content after the text", BuildLangPack(trailing)},
      {"stream shorter than the text", BuildLangPack(shortStream)},
      {"flipped stream byte", flipped},
      {"header only", good.substr(0, 312)},
      {"garbage after the header", good.substr(0, 312) + std::string(5000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused body resets everything to defaults, so each case reloads the good pack to show
    // that the failure drops it.
    ASSERT_TRUE(LoadLanguagePack(dir_.write("good.utf.lang", good), EmptyFolder()));
    // The same image is refused three ways: by the file check, by loading the file and by loading
    // it from a buffer.
    EXPECT_FALSE(CheckLanguagePackFile(dir_.write("bad.utf.lang", c.content)));
    EXPECT_FALSE(LoadLanguagePack(dir_.file("bad.utf.lang"), EmptyFolder()));
    EXPECT_EQ(GetLangText("100", "00000001", "default"), "default");
    EXPECT_EQ(GetLangPackVersion(), 0u);
    EXPECT_FALSE(LoadLanguagePackFromBuffer(c.content.data(), c.content.size()));
  }
}

// Packs from a server are checked before they replace an installed one;
// the check must leave the pack in use and the branding alone.
TEST_F(LangPackTest, CheckingAPackFileChangesNothing) {
  ASSERT_TRUE(LoadLanguagePack(WriteText("in-use.utf.lang", "100-00000001:in use\n"), EmptyFolder()));
  LangPackSpec spec;
  spec.text = std::string(kBrandingText) + "100-00000001:checked\n";
  const std::string good = WritePack("good.utf.lang", spec);
  LangPackSpec version6 = spec;
  version6.version = 6;
  const std::string link = dir_.file("link.utf.lang");
  // A symlink to a good pack fails the check although its target passes.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);

  EXPECT_TRUE(CheckLanguagePackFile(good));
  EXPECT_FALSE(CheckLanguagePackFile(WritePack("v6.utf.lang", version6)));
  EXPECT_FALSE(CheckLanguagePackFile(link));
  EXPECT_FALSE(CheckLanguagePackFile(dir_.file("missing.utf.lang")));
  // A folder is not accepted as a pack file.
  EXPECT_FALSE(CheckLanguagePackFile(dir_.path()));

  // The checks loaded nothing: the earlier pack, its name and the default branding are untouched,
  // although the good file carries branding lines.
  EXPECT_EQ(GetLangText("100", "00000001", "x"), "in use");
  EXPECT_EQ(LangFileName(), dir_.file("in-use.utf.lang"));
  EXPECT_EQ(cAppTitle(), "Terminal Server");
  EXPECT_EQ(cAppPrefix(), "qor");
}

// Each value holds a path separator, is "." or "..", or holds a control character. Some reach that
// form only after decoding a % escape or an ipc value, so the check applies to decoded text.
TEST_F(LangPackTest, UnsafeBrandingValuesKeepTheDefaults) {
  struct Case {
    std::string id;
    std::string value;
    std::string (*get)();
    std::string def;
  } cases[] = {
      {"00000003", "a/b", &cAppName, "VerudiduZiraza"},
      {"00000003", "a\\b", &cAppName, "VerudiduZiraza"},
      {"00000003", "..", &cAppName, "VerudiduZiraza"},
      {"00000003", ".", &cAppName, "VerudiduZiraza"},
      {"00000003", "a\tb", &cAppName, "VerudiduZiraza"},
      {"00000003", "%2Fetc", &cAppName, "VerudiduZiraza"},  // "/" through an escape
      {"00000003", "a%01b", &cAppName, "VerudiduZiraza"},
      {"00000003", Ipc("x\ny"), &cAppName, "VerudiduZiraza"},
      {"00000004", "../", &cAppPrefix, "qor"},
      {"00000004", "a/b", &cAppPrefix, "qor"},
      {"00000002", "A/B", &cAppTitle, "Terminal Server"},
      {"00000005", "../x.zip", &sDesktopFilename, "VerudiduZirazaSupport.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.value);
    ResetBranding();
    // The name is set to "Previous" first, yet refused name values read back as the built-in
    // default, not the earlier value.
    SetAppName("Previous");
    std::string text = "000-" + c.id + ":" + c.value + "\n100-00000001:ok\n";
    // The load still succeeds and ordinary lines are served, so a refused value affects only its
    // own branding entry.
    ASSERT_TRUE(LoadLanguagePack(WriteText("u.utf.lang", text), EmptyFolder()));
    EXPECT_EQ(c.get(), c.def);
    EXPECT_EQ(GetLangText("100", "00000001", "x"), "ok");
  }
  // Blanks, dot runs longer than two and non-ASCII letters are accepted; DEL (0x7f) is refused
  // like other control characters.
  EXPECT_TRUE(IsSafeBrandingValue("My App"));
  EXPECT_TRUE(IsSafeBrandingValue("..."));
  EXPECT_TRUE(IsSafeBrandingValue("Zürich"));
  EXPECT_FALSE(IsSafeBrandingValue("a\x7f"));
}

// ---- finding lines ------------------------------------------------------------------

TEST_F(LangPackTest, LookupHitsMissesAndDefaults) {
  // Keys count only at the start of a line. A value ends at LF, a trailing CR or "//". A key with
  // nothing after the colon counts as absent, while a lone CR still counts as present with an
  // empty value. Line order does not matter.
  const std::string text =
      "comment line\n"
      "100-00000001:Hello\n"
      "\n"
      "100-00000002:After an empty line\n"
      "100-00000003:  spaced value  // comment\n"
      "100-00000004:\n"
      "100-00000005:\r\n"
      "100-00000006:crlf value\r\n"
      "100-00000007:a//b\n"
      "  100-00000008:not at the start of the line\n"
      "x 100-00000011:inside a line\n"
      "100-00000010:%cAppTitle%\n"
      "100-00000009:last line without LF";
  ASSERT_TRUE(LoadLanguagePack(WriteText("t.utf.lang", text), EmptyFolder()));
  // Defaults are decoded too: "%cAppName%!" becomes the default name plus "!", and "%41" becomes
  // "A".
  struct Case {
    const char* section;
    const char* id;
    const char* def;
    std::string expected;
    bool found;
  } cases[] = {
      {"100", "00000001", "d", "Hello", true},
      {"100", "00000002", "d", "After an empty line", true},
      {"100", "00000003", "d", "  spaced value  ", true},
      {"100", "00000004", "d", "d", false},  // key without a value
      {"100", "00000005", "d", "", true},    // the CR counts
      {"100", "00000006", "d", "crlf value", true},
      {"100", "00000007", "d", "a", true},
      {"100", "00000008", "d", "d", false},
      {"100", "00000011", "d", "d", false},
      {"100", "00000009", "d", "last line without LF", true},
      {"100", "00000010", "d", "Terminal Server", true},
      {"100", "00000099", "%cAppName%!", "VerudiduZiraza!", false},
      {"10", "00000001", "short section", "short section", false},
      {"1000", "00000001", "long section", "long section", false},
      {"100", "0000001", "short id", "short id", false},
      {"100", "000000001", "long id", "long id", false},
      {"200", "00000001", "%41", "A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "-" + c.id);
    // Starting from the opposite of the expected flag shows GetLangTextW sets it both ways rather
    // than only on a hit.
    bool found = !c.found;
    EXPECT_EQ(GetLangTextW(c.section, c.id, c.def, found), c.expected);
    EXPECT_EQ(found, c.found);
    // The plain form must return exactly what the form with the flag returned.
    EXPECT_EQ(GetLangText(c.section, c.id, c.def), c.expected);
  }
}

TEST_F(LangPackTest, LookupWithoutPackGivesDecodedDefault) {
  bool found = true;
  // With no pack, the default is still decoded: "%25" becomes "%" and the prefix placeholder
  // becomes "qor", while the flag reports a miss.
  EXPECT_EQ(GetLangTextW("100", "00000001", "50%25 of %cAppPrefix%", found), "50% of qor");
  EXPECT_FALSE(found);
}

TEST_F(LangPackTest, FindLangLineStaysInsideTheText) {
  // The key runs past the given length: not found, nothing beyond is read.
  const std::string text = "100-00000001:value";
  std::string value;
  // "100-00000001" is 12 bytes. At length 12 the colon is cut off, at 13 the key has no value, and
  // at 15 the value is the two bytes "va".
  EXPECT_FALSE(FindLangLine(text.data(), 12, "100", "00000001", value));
  EXPECT_FALSE(FindLangLine(text.data(), 13, "100", "00000001", value));
  EXPECT_TRUE(FindLangLine(text.data(), 15, "100", "00000001", value));
  EXPECT_EQ(value, "va");
  EXPECT_FALSE(FindLangLine(text.data(), 0, "100", "00000001", value));
  // A key of zero bytes never matches the zero bytes after a text.
  EXPECT_FALSE(FindLangLine(text.data(), text.size(), std::string(3, '\0'), std::string(8, '\0'), value));
}

// ---- decoding -----------------------------------------------------------------------

TEST_F(LangPackTest, DecoderCases) {
  // Values starting with "<as>ipc" are read as four-digit groups of little-endian UTF-16 and
  // converted to UTF-8, and inside them "//" ends the value and escapes take four digits. Plain
  // values use two-digit escapes and refuse "%00". After an escape that does not parse, the rest
  // of the value is kept as is.
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {"plain text", "plain text"},
      {"<as>ipc41004200", "AB"},
      {"<as>ipc410042", "A"},  // a remainder under four digits is ignored
      {"<as>ipc4100zz004200", std::string("A\0B", 3)},  // a bad group is code unit 0
      {"<as>ipce900", "\xC3\xA9"},
      {"<as>ipc3dd800de", "\xF0\x9F\x98\x80"},  // surrogate pair
      {"<as>ipc00d8", "\xEF\xBF\xBD"},          // lone surrogate
      {Ipc("A//B"), "A"},
      {Ipc("%0041x"), "Ax"},
      {Ipc("%0000x"), std::string("\0x", 2)},  // 0 is allowed here
      {Ipc("%00e9"), "\xC3\xA9"},
      {Ipc("%00250041"), "A"},  // an escaped "%" is looked at again
      {Ipc("%004"), "%004"},
      {Ipc("%zz41%0041"), "%zz41%0041"},
      {Ipc("%cAppName%"), "VerudiduZiraza"},
      {"<as>ipc", ""},
      {"50%25", "50%"},
      {"%41%zz%42", "A%zz%42"},
      {"%2541", "A"},
      {"%41%42", "AB"},
      {"%00", "%00"},
      {"%4", "%4"},
      {"%", "%"},
      {"a%41", "aA"},
      {"%c3%A9", "\xC3\xA9"},
      {"%cAppName% v%Dottedversion%", "VerudiduZiraza v6.1.119.1"},
      {"%HTMLversion%", "6_1_119_1"},
      {"[%cAppTitle%][%cAppPrefix%][%sDesktopFilename%]",
       "[Terminal Server][qor][VerudiduZirazaSupport.zip]"},
      {"%cappname%", "\xCA" "ppname%"},  // names match with exact case only
      {"x // not a comment in a default", "x // not a comment in a default"},
  };
  // Worked case: "%00250041" decodes "%0025" to "%", which is then read again together with "0041"
  // as "%0041", giving "A".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(DecodeLangText(c.value), c.expected);
  }
}

TEST_F(LangPackTest, PlaceholderHoldingItselfEnds) {
  SetAppName("[%cAppName%]");
  // Each placeholder is replaced once and the inserted text is not scanned again, so a name
  // containing its own placeholder comes out literally.
  EXPECT_EQ(DecodeLangText(Ipc("%cAppName%%cAppName%")), "[%cAppName%][%cAppName%]");
}

TEST_F(LangPackTest, EveryDecodingRepairsThePrefix) {
  SetAppPrefix("ab");
  // Even a value with no placeholders restores a prefix whose length is not three.
  EXPECT_EQ(DecodeLangText("x"), "x");
  EXPECT_EQ(cAppPrefix(), "qor");
  SetAppPrefix("abcd");
  EXPECT_EQ(DecodeLangText("%cAppPrefix%"), "abcd");  // replaced before the repair
  EXPECT_EQ(cAppPrefix(), "qor");
}

TEST_F(LangPackTest, TitleUsesTheNameFromBeforeThePack) {
  ASSERT_TRUE(LoadLanguagePack(
      WriteText("t.utf.lang", "000-00000002:%cAppName% Client\n000-00000003:NewName\n"),
      EmptyFolder()));
  // The title's placeholder used the default name, not "NewName" from the same pack.
  EXPECT_EQ(cAppTitle(), "VerudiduZiraza Client");
  EXPECT_EQ(cAppName(), "NewName");
}

// ---- empty name: reuse and the program folder -------------------------------------------

TEST_F(LangPackTest, EmptyNameTakesTheFirstPackOfTheProgramFolder) {
  // Only names ending in ".utf.lang" count as packs; the readme and the ".bak" file are passed
  // over.
  std::string folder = dir_.file("prog");
  dir_.write("prog/readme.txt", "not a pack");
  dir_.write("prog/x.utf.lang.bak", "not a pack");
  LangPackSpec spec;
  spec.text = std::string(kBrandingText) + "100-00000001:from folder\n";
  WritePack("prog/fr.utf.lang", spec);

  // Start-up: the configured name is empty, so the folder itself fails first.
  EXPECT_FALSE(LoadLanguagePack(AddPathDelimiter(folder), folder));
  ASSERT_TRUE(LoadLanguagePack("", folder));
  EXPECT_EQ(LangFileName(), folder + "/fr.utf.lang");
  EXPECT_TRUE(LangLoadedFromFile());
  EXPECT_EQ(GetLangText("100", "00000001", "x"), "from folder");
  EXPECT_EQ(cAppName(), "MyApp ");
}

TEST_F(LangPackTest, EmptyNameWithoutPackAnywhere) {
  dir_.write("prog/readme.txt", "not a pack");
  // With no pack in the folder the recorded name stays empty; a folder that does not exist also
  // fails.
  EXPECT_FALSE(LoadLanguagePack("", dir_.file("prog")));
  EXPECT_EQ(LangFileName(), "");
  EXPECT_FALSE(LoadLanguagePack("", dir_.file("no such folder")));
  // A pipe named like a pack is not waited on.
  ASSERT_EQ(::mkfifo(dir_.file("prog/pipe.utf.lang").c_str(), 0600), 0);
  // The pipe is picked as the pack name but the load fails instead of blocking on it.
  EXPECT_FALSE(LoadLanguagePack("", dir_.file("prog")));
  EXPECT_EQ(LangFileName(), dir_.file("prog/pipe.utf.lang"));
}

TEST_F(LangPackTest, EmptyNameReusesACompletePack) {
  std::string path = WritePack("a.utf.lang", [] {
    LangPackSpec s;
    s.text = std::string(kBrandingText) + "100-00000001:first\n";
    return s;
  }());
  ASSERT_TRUE(LoadLanguagePack(path, EmptyFolder()));
  // Branding is reset while the pack stays in memory, so the reuse below must apply the pack's
  // branding lines again.
  ResetBranding();
  // The folder holds another pack, but the one in memory has every branding line.
  std::string folder = dir_.file("prog");
  WriteText("prog/other.utf.lang", "100-00000001:other\n");
  // Because the pack in memory has every branding line, it is kept instead of the folder's pack,
  // and the recorded file name becomes empty.
  EXPECT_TRUE(LoadLanguagePack("", folder));
  EXPECT_TRUE(LangReusedFromMemory());
  EXPECT_EQ(LangFileName(), "");
  EXPECT_EQ(cAppPrefix(), "abc");
  EXPECT_EQ(GetLangText("100", "00000001", "x"), "first");
}

TEST_F(LangPackTest, EmptyNameReplacesAPackWithoutBrandingLines) {
  // This pack lacks branding lines, so an empty-name load replaces it with the folder's pack.
  ASSERT_TRUE(LoadLanguagePack(WriteText("a.utf.lang", "100-00000001:first\n"), EmptyFolder()));
  std::string folder = dir_.file("prog");
  WriteText("prog/other.utf.lang", std::string(kBrandingText) + "100-00000001:other\n");
  EXPECT_TRUE(LoadLanguagePack("", folder));
  EXPECT_EQ(LangFileName(), folder + "/other.utf.lang");
  EXPECT_EQ(GetLangText("100", "00000001", "x"), "other");
  // A pack without branding lines again, and a damaged pack in the folder:
  // the reuse is undone by the failed load.
  FreeLanguagePack();
  ASSERT_TRUE(LoadLanguagePack(dir_.file("a.utf.lang"), EmptyFolder()));
  LangPackSpec bad;
  bad.text = "100-00000001:bad\n";
  bad.damageMd5 = true;
  std::string folder2 = dir_.file("prog2");
  WritePack("prog2/bad.utf.lang", bad);
  // The damaged folder pack fails, and the pack already in memory is dropped as well, leaving the
  // default text.
  EXPECT_FALSE(LoadLanguagePack("", folder2));
  EXPECT_EQ(GetLangText("100", "00000001", "x"), "x");
}

// ---- icons -----------------------------------------------------------------------------

TEST_F(LangPackTest, WriteBrandIconsWritesBothIcons) {
  LangPackSpec spec;
  spec.text = kBrandingText;
  // Icon bytes include NULs, so byte-for-byte read-back shows nothing is cut at a zero byte.
  spec.icon32 = std::string("\0\0\1\0icon32", 10) + std::string(500, '\x7f');
  spec.icon16 = std::string(10240, 'b');
  spec.icon16Size = 50000;  // more than the buffer: only the buffer is written
  ASSERT_TRUE(LoadLanguagePack(WritePack("i.utf.lang", spec), EmptyFolder()));
  std::string icons = dir_.file("icons");
  ::mkdir(icons.c_str(), 0700);
  // An existing icon file is overwritten, and the read-back must match the new content exactly.
  dir_.write("icons/icon_32x32.ico", "old content that is longer than nothing at all");

  // Messages come back as CRLF-separated lines, the 32x32 report before the 16x16 one.
  std::string messages = WriteBrandIcons(icons);
  EXPECT_EQ(kxtest::ReadFile(icons + "/icon_32x32.ico"), spec.icon32);
  EXPECT_EQ(kxtest::ReadFile(icons + "/icon_16x16.ico"), spec.icon16);
  size_t crlf = messages.find("\r\n");
  ASSERT_NE(crlf, std::string::npos);
  EXPECT_NE(messages.substr(0, crlf).find("|I|Created file: " + icons + "/icon_32x32.ico"),
            std::string::npos);
  EXPECT_NE(messages.substr(crlf + 2).find("|I|Created file: " + icons + "/icon_16x16.ico"),
            std::string::npos);
}

TEST_F(LangPackTest, WriteBrandIconsReportsWhatIsMissing) {
  std::string icons = EmptyFolder();
  std::string m = WriteBrandIcons(dir_.file("missing"));
  // A missing target folder is reported as an error with a bracketed code.
  EXPECT_NE(m.find("|E|Folder does not exist: " + dir_.file("missing") + " ["), std::string::npos);
  EXPECT_NE(m.find("[2]]"), std::string::npos);

  // Without a loaded pack only a warning comes back.
  EXPECT_NE(WriteBrandIcons(icons).find("|W|No languagefile is available: false false false"),
            std::string::npos);

  ASSERT_TRUE(LoadLanguagePack(WriteText("g.utf.lang", kBrandingText), EmptyFolder()));
  LangPackSpec bad;
  bad.damageMd5 = true;
  // The failed load leaves version 0, so icon writing is refused as an unknown version and no icon
  // file appears.
  EXPECT_FALSE(LoadLanguagePack(WritePack("b.utf.lang", bad), EmptyFolder()));
  EXPECT_NE(WriteBrandIcons(icons).find("|W|Unknown languagefile version: 0"), std::string::npos);
  EXPECT_FALSE(kxtest::FileExists(icons + "/icon_32x32.ico"));
}

TEST_F(LangPackTest, WriteBrandIconsReportsFilesItCannotCreate) {
  ASSERT_TRUE(LoadLanguagePack(WriteText("g.utf.lang", kBrandingText), EmptyFolder()));
  std::string icons = EmptyFolder();
  // A folder in the way of the first icon; the second is still written.
  ::mkdir((icons + "/icon_32x32.ico").c_str(), 0700);
  // The folder in the way makes the first create fail with an error message, and writing still
  // goes on to the second icon.
  std::string m = WriteBrandIcons(icons);
  EXPECT_NE(m.find("|E|Can not create file: " + icons + "/icon_32x32.ico ["), std::string::npos);
  EXPECT_NE(m.find("|I|Created file: " + icons + "/icon_16x16.ico"), std::string::npos);
  EXPECT_TRUE(kxtest::FileExists(icons + "/icon_16x16.ico"));
}

}  // namespace
