// EQ numbers and files.
#include "vdu/eq.h"

#include "core/log.h"
#include "platform/codepage.h"

namespace q2 {

namespace {

constexpr int32_t kUtf8CodePage = 65001;

// The character that byte `code` stands for in the ANSI code page, as UTF-8. Where the
// byte is no character of its own (UTF-8, the lead bytes of a double-byte code page) it is
// the character of that code in the Cyrillic code page 1251, the letters the Russian style
// stands for, so that every unit still gets a mark of its own.
std::string AnsiCharacter(int32_t code) {
  const std::string byte(1, static_cast<char>(static_cast<uint8_t>(code & 0xFF)));
  std::string text = AnsiToUtf8(byte);
  if (static_cast<uint8_t>(byte[0]) >= 0x80 && text == "?") text = CodePageToUtf8(byte, 1251);
  return text;
}

}  // namespace

std::string MakeEQNumber(int32_t seq, int32_t unit, uint8_t eqType) {
  std::string digits = std::to_string(seq % 100);
  while (digits.size() < 2) digits.insert(0, "0");
  // 64-bit so that unit - 1 cannot overflow for the lowest 32-bit unit.
  int64_t n = static_cast<int64_t>(unit) - 1;
  switch (eqType) {
    case 0:
      // Same as stepping down by 57 while n + 65 > 122, without a long loop for huge units.
      if (n + 65 > 122) n -= 57 * ((n + 65 - 122 + 56) / 57);
      return AnsiCharacter(static_cast<int32_t>(n + 65)) + "-" + digits;
    case 1:
      if (n + 192 > 255) n -= 63 * ((n + 192 - 255 + 62) / 63);
      return AnsiCharacter(static_cast<int32_t>(n + 192)) + "-" + digits;
    case 2:
      return std::to_string(unit) + digits;
    default:
      return digits;
  }
}

void WriteEQFile(const std::string& eqDir, const std::string& fileName, uint8_t mode,
                 const std::string& eqText) {
  WriteLog("thrd: creating EQ file \"" + fileName + "\"", kLogNote, 0);
  if (mode != 2 && mode != 3) return;
  if (eqDir.empty()) return;
  const std::string folder = IncludeTrailingDelimiter(eqDir);
  if (folder == "/") return;
  RemakeMissingFolder(folder);
  // The board's software runs as a user of its own: 0644 whatever the umask.
  WriteTextFile(Utf8ToAnsi(eqText), AnsiCodePage() == kUtf8CodePage, folder + fileName, 0644);
}

}  // namespace q2
