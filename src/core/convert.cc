#include "core/convert.h"

#include <langinfo.h>
#include <locale.h>

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "platform/codepage.h"
#include "platform/ini.h"

namespace q2 {

bool TryStrToInt(const std::string& text, int32_t* value) { return ParseIniInteger(text, value); }

int32_t StrToInt(const std::string& text) {
  int32_t value;
  if (!ParseIniInteger(text, &value)) {
    throw std::runtime_error("''" + text + "'' is not a valid integer value");
  }
  return value;
}

int64_t StrToInt64(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i >= text.size()) throw std::runtime_error("''" + text + "'' is not a valid integer value");
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || v > (UINT64_MAX - 9) / 10) {
      throw std::runtime_error("''" + text + "'' is not a valid integer value");
    }
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (v > (negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull)) {
    throw std::runtime_error("''" + text + "'' is not a valid integer value");
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Numbers are written with std::to_chars, which always uses "." whatever the process-wide
// locale: Qt sets that locale from the environment, and printf would then write "1,5".

std::string FormatFloatGeneral(double value, char decimalSeparator) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  std::string s(buffer, result.ptr);
  for (char& c : s) {
    if (c == '.') c = decimalSeparator;
    if (c == 'e') c = 'E';
  }
  return s;
}

std::string FormatNumber2(double value, const std::string& thousandSep, char decimalSep) {
  char buffer[400];  // the longest double in fixed notation has 309 integer digits
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  std::string s(buffer, result.ptr);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const size_t dot = s.find('.');
  if (dot == std::string::npos) return sign + s;  // inf, nan
  std::string intPart = s.substr(0, dot), frac = s.substr(dot + 1);
  std::string grouped;
  for (size_t i = 0; i < intPart.size(); ++i) {
    if (i > 0 && (intPart.size() - i) % 3 == 0) grouped += thousandSep;
    grouped += intPart[i];
  }
  return sign + grouped + decimalSep + frac;
}

namespace {

// The name of the environment's LC_NUMERIC locale (LC_ALL, LC_NUMERIC, LANG), "C" without.
std::string NumericLocaleName() {
  for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

// The environment's LC_NUMERIC (LC_ALL, LC_NUMERIC, LANG); the C locale when the named one
// is not installed. Its character set (LC_CTYPE of the same name) is loaded with it: a
// locale of an 8-bit set gives its separators in that set, and texts here are UTF-8.
class tNumericLocale final {
 public:
  tNumericLocale()
      : loc_(newlocale(LC_NUMERIC_MASK | LC_CTYPE_MASK, NumericLocaleName().c_str(),
                       static_cast<locale_t>(0))) {
    if (!loc_) loc_ = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    if (!loc_) loc_ = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  }
  ~tNumericLocale() {
    if (loc_) freelocale(loc_);
  }
  tNumericLocale(const tNumericLocale&) = delete;
  tNumericLocale& operator=(const tNumericLocale&) = delete;

  char Decimal() const {
    const char* s = loc_ ? nl_langinfo_l(RADIXCHAR, loc_) : nullptr;
    return (s && s[0] && !s[1]) ? s[0] : '.';
  }
  std::string Thousands() const {
    const char* s = loc_ ? nl_langinfo_l(THOUSEP, loc_) : nullptr;
    const char* codeset = loc_ ? nl_langinfo_l(CODESET, loc_) : nullptr;
    return s ? CharsetTextToUtf8(s, codeset ? codeset : "") : std::string();
  }

 private:
  locale_t loc_;
};

// The environment's numeric locale, made again only when LC_ALL, LC_NUMERIC or LANG has
// changed since the last call on this thread: making it reads the locale's files, and an
// order's waiter message asks for it once per dish.
const tNumericLocale& NumericLocale() {
  thread_local std::string made;
  thread_local std::unique_ptr<tNumericLocale> locale;
  std::string now;
  for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    const char* value = std::getenv(name);
    now += value == nullptr ? std::string(1, '\1') : std::string(value);
    now += '\0';
  }
  if (!locale || now != made) {
    locale = std::make_unique<tNumericLocale>();
    made = now;
  }
  return *locale;
}

}  // namespace

char LocaleDecimalSeparator() { return NumericLocale().Decimal(); }

std::string LocaleThousandSeparator() { return NumericLocale().Thousands(); }

std::string FormatNumber2Locale(double value) {
  const tNumericLocale& locale = NumericLocale();
  return FormatNumber2(value, locale.Thousands(), locale.Decimal());
}

int64_t RoundHalfEven(double value) {
  // nearbyint rounds in the current mode; the program never leaves the default, nearest-even.
  return static_cast<int64_t>(std::nearbyint(value));
}

std::string UpperCaseAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool SameTextAscii(const std::string& a, const std::string& b) {
  return UpperCaseAscii(a) == UpperCaseAscii(b);
}

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

std::string EscapeTabbedField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool UnescapeTabbedField(const std::string& text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        *out += '\\';
        break;
      case 't':
        *out += '\t';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace q2
