#pragma once
// Scrambler of the password field of connection files. The password (with
// the file prefix in front, so a reader can tell a correct unscrambling) goes
// through a substitution keyed by the login name and is then written as
// printable characters. Existing files must stay readable, so every step
// here is part of the file format. Texts are byte strings; no state.
//
// Stored form: NibbleEncode(ScramblePassword(cAppPrefix() + password, login))
// Reading:     UnscramblePassword(NibbleDecode(value), login), accepted only
//              when it begins with cAppPrefix().
#include <string>
#include <string_view>

// Scrambled text: four bytes for every byte of the plain text. The key is the
// login name; only its first 255 bytes count. An empty key stands for the
// one-byte key "\0", so a user without a login name still round-trips.
std::string ScramblePassword(std::string_view plain, std::string_view key);

// The plain text again under the same key; under another key or from a
// damaged text, other bytes (never an error).
std::string UnscramblePassword(std::string_view scrambled, std::string_view key);

// Every byte becomes two characters in 0x20..0x2F: low nibble, high nibble.
std::string NibbleEncode(std::string_view bytes);
// Pairs of characters back to bytes, modulo 256; an odd last character is
// ignored.
std::string NibbleDecode(std::string_view text);

// Key preparation, in this order.
// Adds amount to every byte, modulo 256.
std::string ShiftKeyChars(std::string_view key, int amount);
// Keeps the first occurrence of every byte, order preserved.
std::string RemoveRepeatedChars(std::string_view key);
// Fills a key of 1..9 bytes up to 10 with (first + k * M) mod 256,
// k = 2, 3, ..., skipping bytes already present; other keys unchanged.
std::string ExtendKeyAlphabet(std::string_view key);

// Each byte as four decimal digits ("A" gives "0065").
std::string ToDecimalCodes(std::string_view text);
