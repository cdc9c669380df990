// Conversions between the UTF-8 texts held in memory and the encodings used at the edges:
// the system's ANSI code page (result file, EQ files, display texts) and UTF-16LE (log and
// CSV files). A character that the code page lacks becomes "?"; invalid UTF-8 input bytes
// become "?" as well. Code page 65001 is UTF-8 (Windows' "UTF-8 for worldwide language
// support"): texts pass as they are.
#pragma once

#include <string>

namespace q2 {

// The Windows ANSI code page in effect: the one set by SetAnsiCodePage (the settings key
// AnsiCodePage), else the one Windows derives from the locale's language (LC_ALL, LC_CTYPE,
// LANG), else 1252.
int AnsiCodePage();
// 0 returns to the locale's default.
void SetAnsiCodePage(int codePage);
// The code page Windows uses for a locale name such as "ru_RU.UTF-8" (1252 for unknown).
int CodePageForLocale(const std::string& localeName);

std::string Utf8ToAnsi(const std::string& utf8);
std::string AnsiToUtf8(const std::string& ansi);
std::string Utf8ToCodePage(const std::string& utf8, int codePage);
std::string CodePageToUtf8(const std::string& bytes, int codePage);
// As Utf8ToCodePage, cut to at most `maxBytes` bytes between two characters: a character of
// several bytes (UTF-8, or the double-byte code pages) that would not fit whole is left out
// with everything after it.
std::string Utf8ToCodePageAtMost(const std::string& utf8, int codePage, size_t maxBytes);
std::string Utf8ToAnsiAtMost(const std::string& utf8, size_t maxBytes);
// A short text (a locale's separator, say) in the character set named `charset` (as the
// C library names it: "CP1251", "ISO-8859-5") as UTF-8; valid UTF-8 passes unchanged, and a
// text that cannot be converted gives "".
std::string CharsetTextToUtf8(const std::string& text, const std::string& charset);
// True when texts can be converted to and from `codePage` here; otherwise false, with the
// conversion's message in `why` when given.
bool CanConvertCodePage(int codePage, std::string* why = nullptr);
// UTF-16 little-endian bytes, no byte-order mark.
std::string Utf8ToUtf16LE(const std::string& utf8);
std::string Utf16LEToUtf8(const std::string& bytes);
// True when every byte sequence is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool IsValidUtf8(const std::string& bytes);
// The content of a text file written by another program, as UTF-8: a UTF-8 byte-order mark
// is dropped, and a byte that is no UTF-8 behind it (a line added by an 8-bit tool) reads
// as "?", so that the result is UTF-8 whatever the file holds; a UTF-16 one (FF FE
// little-endian, FE FF big-endian) makes the rest UTF-16;
// other content is taken as UTF-8 when it is valid UTF-8, else as 8-bit text in the ANSI
// code page (how Windows programs wrote settings files before UTF-8).
std::string TextFileToUtf8(const std::string& bytes);
// Code points of a UTF-8 text (invalid bytes count one each).
size_t Utf8Length(const std::string& utf8);
// The first `count` code points of a UTF-8 text.
std::string Utf8Left(const std::string& utf8, size_t count);
// Upper case of a UTF-8 text, Cyrillic and other scripts included (for comparisons).
std::string Utf8UpperCase(const std::string& utf8);
bool SameTextNoCase(const std::string& a, const std::string& b);

}  // namespace q2
