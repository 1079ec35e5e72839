#pragma once
// Language and branding pack ("*.utf.lang").
//
// A pack is a 312-byte header followed by one zlib stream that holds the body
// record (icons, fonts) and the text lines "SSS-IIIIIIII:value". The whole
// unpacked content is kept in one zero-padded block and checked with the MD5
// digest of the header. Loading also sets the branding (foundation/branding.h)
// from section "000", ids "00000002" to "00000005".
//
// Packs may arrive from a server, so every length in them is bounded before
// anything is allocated, and a branding value that could leave a folder when
// used in a file name is refused (the built-in default stays).
//
// Loading and freeing run on the GUI thread; the pack state is still guarded
// so a lookup from another thread is safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/names.h"

// ---- Layout (little-endian) -------------------------------------------------

inline constexpr std::size_t kLangHeaderSize = 312;
inline constexpr std::size_t kLangBodySize = 1079428;
inline constexpr std::size_t kLangTextOffset = kLangHeaderSize + kLangBodySize;  // 1,079,740
inline constexpr std::size_t kLangTailZeros = 1024;
inline constexpr uint32_t kLangPackVersion = 7;
// Largest text a pack may declare; real packs hold a few hundred KB.
inline constexpr uint32_t kLangMaxTextLength = 64u * 1024 * 1024;

namespace langpack_layout {
// Header record.
inline constexpr std::size_t kHeaderText1 = 0;     // 40 bytes, unused
inline constexpr std::size_t kHeaderText2 = 40;    // 240 bytes, unused
inline constexpr std::size_t kHeaderMd5 = 280;     // 16 bytes: MD5 of body + text
inline constexpr std::size_t kHeaderVersion = 296;  // uint32
inline constexpr std::size_t kHeaderTextLength = 300;  // uint32
inline constexpr std::size_t kHeaderDateTime = 304;    // double, unused

// Body record (offsets inside the body).
inline constexpr std::size_t kIconBufferSize = 10240;
inline constexpr std::size_t kFontNameSize = 32;
inline constexpr std::size_t kLogoSize = 0;             // uint32, unused
inline constexpr std::size_t kLogo = 4;                 // 1,048,576 bytes, unused
inline constexpr std::size_t kIcon32Size = 1048580;     // uint32
inline constexpr std::size_t kIcon32 = 1048584;         // ".ico" image
inline constexpr std::size_t kIcon16Size = 1058824;     // uint32
inline constexpr std::size_t kIcon16 = 1058828;         // ".ico" image
inline constexpr std::size_t kImage3Size = 1069068;     // uint32, unused
inline constexpr std::size_t kImage3 = 1069072;         // unused
inline constexpr std::size_t kFont1Name = 1079312;
inline constexpr std::size_t kFont1Value1 = 1079344;
inline constexpr std::size_t kFont1Value2 = 1079348;
inline constexpr std::size_t kFont1Value3 = 1079352;
inline constexpr std::size_t kFont2Name = 1079356;
inline constexpr std::size_t kFont2Value = 1079388;
inline constexpr std::size_t kFont3Name = 1079392;  // the window font
inline constexpr std::size_t kFont3Value = 1079424;  // the window font size
}  // namespace langpack_layout

// ---- Loading ------------------------------------------------------------------

// Loads and checks a pack and sets the branding. An empty name reuses the
// block in memory and, when there is none or it lacks a branding line, takes
// the first "*.utf.lang" of programDir. True when a pack was loaded or
// reused. A pack with a wrong header leaves the one in memory in use; a pack
// with a damaged body replaces it by an empty block (defaults only).
bool LoadLanguagePack(const std::string& fileName,
                      const std::string& programDir = GetProgramDir());

// The same checks and state changes for a whole pack file image in memory
// (header followed by the zlib stream).
bool LoadLanguagePackFromBuffer(const void* data, std::size_t size);

// True when the file is a pack that loading would take whole: a regular
// file (a link is not followed) with a valid header and a body that unpacks
// and matches its digest. Changes nothing: neither the pack in use nor the
// branding. For packs that arrive from a server before they are installed.
bool CheckLanguagePackFile(const std::string& fileName);

// Releases the block; the file name and the branding keep their values.
void FreeLanguagePack();

// The pack file last chosen by LoadLanguagePack ("" when none).
std::string LangFileName();
bool LangLoadedFromFile();
bool LangReusedFromMemory();

// ---- Texts --------------------------------------------------------------------

// The decoded text of line section-id, or the decoded default. The section
// must have 3 and the id 8 characters, else the default is used at once.
std::string GetLangText(const std::string& section, const std::string& id,
                        const std::string& def);
// The same; found tells whether the pack has the line.
std::string GetLangTextW(const std::string& section, const std::string& id,
                         const std::string& def, bool& found);

// Decodes a value: "<as>ipc" + hexadecimal UTF-16 (low byte first), or UTF-8
// with "%XX" escapes; placeholders "%cAppName%" etc. are replaced first.
// Resets cAppPrefix to "qor" when it has not exactly three characters.
std::string DecodeLangText(const std::string& value);

// Searches a text for the line section-id and cuts its value (key removed,
// trimmed, cut at "//"). Reads at most textLen bytes of text. False when the
// line is missing or has nothing after the key.
bool FindLangLine(const char* text, std::size_t textLen, const std::string& section,
                  const std::string& id, std::string& value);

// False for a branding value that must not become part of a file name:
// one holding "/", "\" or a control character, or "." or "..".
bool IsSafeBrandingValue(const std::string& value);

// ---- Header and body values ------------------------------------------------------

// The version of the pack in use; 0 without a usable pack.
uint32_t GetLangPackVersion();

// Font entry 3 (the window font), or the default without a usable pack.
std::string GetLangFontName(const std::string& def);
uint32_t GetLangFontSize(uint32_t def);
std::string GetLangFont1Name(const std::string& def);
uint32_t GetLangFont1Value1(uint32_t def);
uint32_t GetLangFont1Value2(uint32_t def);
uint32_t GetLangFont1Value3(uint32_t def);
std::string GetLangFont2Name(const std::string& def);
uint32_t GetLangFont2Value(uint32_t def);

// Writes "icon_32x32.ico" and "icon_16x16.ico" of the pack into folder.
// Returns message lines ("HH:MM:SS.zzz|I|...") joined with CR LF.
std::string WriteBrandIcons(const std::string& folder);
