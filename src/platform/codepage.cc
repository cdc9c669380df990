/*
 * Converts texts between the UTF-8 held in memory and Windows code pages or UTF-16LE. One
 * hand-written UTF-8 decoder serves validation, lengths, truncation and case mapping, while iconv,
 * under the name "CP" plus the number, converts code page bytes. Conversion to a code page goes
 * one decoded character at a time, so a missing character becomes a single "?" and a byte limit
 * can cut between characters. Conversion back tries one byte, then a byte pair for the four
 * double-byte pages. Code page 65001 opens no converter at all.
 */
#include "platform/codepage.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace q2 {

namespace {

// 0 means no override; SetAnsiCodePage stores only positive values or 0, so AnsiCodePage takes any
// positive value as set. It is atomic so that threads may read it while another sets it.
std::atomic<int> gCodePage{0};

// Decodes one UTF-8 sequence at s[i]; advances i. Invalid bytes give -1 and advance by one.
int32_t DecodeUtf8(const std::string& s, size_t& i) {
  // The lead byte fixes the sequence length and its payload bits; a continuation byte (10xxxxxx)
  // or F8..FF as a lead gives -1.
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len;
  int32_t cp;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return -1;
  }
  // For a sequence cut off by the end of the text, only the lead byte is consumed, so each
  // remaining byte is decoded again on its own and counts as one invalid byte.
  if (i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    // Advancing past the lead only keeps this non-continuation byte as the start of the next
    // decode.
    if ((d & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  // This is the smallest code point each length may carry. For example, C0 80 decodes to 0, below
  // 0x80, so that overlong form is rejected, as are surrogates and values above U+10FFFF.
  static const int32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += static_cast<size_t>(len);
  return cp;
}

// Expects a valid code point. For example, U+0416 (below 0x800) gives 0xC0|0x10 = D0, then
// 0x80|0x16 = 96.
void EncodeUtf8(int32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string IconvName(int codePage) { return "CP" + std::to_string(codePage); }

// Windows' UTF-8 code page, which iconv does not know by its number (and which a converter
// fed one byte at a time could not read anyway).
constexpr int kUtf8CodePage = 65001;

// UTF-8 as it stands, each invalid byte as "?".
std::string ValidUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t start = i;
    // A valid sequence is copied byte for byte, not re-encoded; an invalid one advanced i by a
    // single byte, so each bad byte yields one "?".
    if (DecodeUtf8(bytes, i) < 0) {
      out += '?';
    } else {
      out.append(bytes, start, i - start);
    }
  }
  return out;
}

// Owns one iconv descriptor, closed once since copying is deleted; the constructor throws for a
// pair iconv does not know.
class tIconv final {
 public:
  tIconv(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      throw std::runtime_error("code page conversion " + from + " to " + to + " is not available");
    }
  }
  ~tIconv() { iconv_close(cd_); }
  tIconv(const tIconv&) = delete;
  tIconv& operator=(const tIconv&) = delete;
  // Converts one unit, or a short text, from the initial shift state, and ends in it;
  // false (nothing appended) when the target cannot represent it.
  bool Convert(const char* in, size_t inLen, std::string& out) {
    char* inPtr = const_cast<char*>(in);
    const size_t before = out.size();
    // Returns to the initial shift state, so state left by an earlier failed call cannot affect
    // this one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // The first pass converts the input, and the second passes no input, to emit any closing shift
    // sequence. Either pass repeats while the 64-byte buffer overflows (E2BIG), appending each
    // chunk.
    for (bool flushing = false;;) {
      char buffer[64];
      char* outPtr = buffer;
      size_t outLeft = sizeof buffer;
      const size_t done = flushing ? iconv(cd_, nullptr, nullptr, &outPtr, &outLeft)
                                   : iconv(cd_, &inPtr, &inLen, &outPtr, &outLeft);
      out.append(buffer, sizeof buffer - outLeft);
      if (done == static_cast<size_t>(-1) && errno == E2BIG) continue;  // more room
      if (done == static_cast<size_t>(-1)) {
        // On any other error (unrepresentable or incomplete input), everything this call appended
        // is removed, so callers can retry with more bytes or write "?" instead.
        out.resize(before);
        return false;
      }
      if (flushing) return true;
      flushing = true;
    }
  }

 private:
  iconv_t cd_;
};

locale_t Utf8Locale() {
  // Created once under static initialization and never freed. It is null when neither locale
  // exists, which sends UpperCodePoint to its range fallback.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

int32_t UpperCodePoint(int32_t cp) {
  if (cp < 0) return cp;
  if (locale_t loc = Utf8Locale())
    return static_cast<int32_t>(towupper_l(static_cast<wint_t>(cp), loc));
  // Without a UTF-8 locale: ASCII, Latin-1 and Cyrillic by their ranges.
  if (cp >= 'a' && cp <= 'z') return cp - 32;
  // Maps à..þ to À..Þ, skipping ÷ (0xF7), which has no upper case; ÿ (0xFF) stays as it is.
  if ((cp >= 0xE0 && cp <= 0xFE && cp != 0xF7)) return cp - 32;
  // Maps а..я (U+0430..044F) down by 32; ѐ..џ (U+0450..045F) go down by 80, to U+0400..040F.
  if (cp >= 0x430 && cp <= 0x44F) return cp - 32;
  if (cp >= 0x450 && cp <= 0x45F) return cp - 80;
  return cp;
}

}  // namespace

int CodePageForLocale(const std::string& localeName) {
  // Strips the encoding and modifier. For example, "zh_TW.UTF-8" gives language "zh" and region
  // "TW", hence 950, while "C" gives language "c", hence 1252.
  std::string lang = localeName.substr(0, localeName.find_first_of(".@"));
  std::string language = lang.substr(0, lang.find('_'));
  std::string region = lang.find('_') == std::string::npos ? "" : lang.substr(lang.find('_') + 1);
  for (auto& c : language) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (auto& c : region) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  static const struct {
    const char* lang;
    int cp;
  } kTable[] = {{"ru", 1251}, {"uk", 1251}, {"be", 1251}, {"bg", 1251}, {"sr", 1251}, {"mk", 1251},
                {"cs", 1250}, {"pl", 1250}, {"sk", 1250}, {"hu", 1250}, {"ro", 1250}, {"hr", 1250},
                {"sl", 1250}, {"el", 1253}, {"tr", 1254}, {"he", 1255}, {"ar", 1256}, {"lt", 1257},
                {"lv", 1257}, {"et", 1257}, {"vi", 1258}, {"ja", 932},  {"ko", 949}};
  for (const auto& row : kTable) {
    if (language == row.lang) return row.cp;
  }
  if (language == "zh") return (region == "TW" || region == "HK" || region == "MO") ? 950 : 936;
  return 1252;
}

int AnsiCodePage() {
  // The override comes first. The environment is read again on each call, and the first non-empty
  // variable decides even when its language is unknown.
  int cp = gCodePage.load();
  if (cp > 0) return cp;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = getenv(var);
    if (v && *v) return CodePageForLocale(v);
  }
  return 1252;
}

void SetAnsiCodePage(int codePage) { gCodePage.store(codePage > 0 ? codePage : 0); }

std::string Utf8ToCodePage(const std::string& utf8, int codePage) {
  // With 65001 there is no byte limit: invalid bytes become "?" and everything else passes.
  if (codePage == kUtf8CodePage) return ValidUtf8(utf8);
  return Utf8ToCodePageAtMost(utf8, codePage, std::string::npos);
}

std::string Utf8ToCodePageAtMost(const std::string& utf8, int codePage, size_t maxBytes) {
  std::optional<tIconv> conv;
  // Opening the converter here throws for a code page iconv lacks, which is what
  // CanConvertCodePage relies on.
  if (codePage != kUtf8CodePage) conv.emplace(IconvName(codePage), "UTF-8");
  std::string out;
  out.reserve(std::min(utf8.size(), maxBytes));
  size_t i = 0;
  while (i < utf8.size()) {
    const size_t start = i, before = out.size();
    int32_t cp = DecodeUtf8(utf8, i);
    // ASCII is appended directly, without iconv.
    if (cp < 0x80 && cp >= 0) {
      out += static_cast<char>(cp);  // every ANSI code page keeps ASCII
    } else if (cp >= 0 && !conv) {
      out.append(utf8, start, i - start);
    } else if (cp < 0 || !conv->Convert(utf8.data() + start, i - start, out)) {
      out += '?';
    }
    // The check runs after appending, so a multi-byte result is measured whole. For example, with
    // maxBytes 3, "ab" plus a two-byte character reaches 4 bytes, is cut back to "ab", and the
    // loop stops.
    if (out.size() > maxBytes) {
      out.resize(before);  // the character does not fit whole
      break;
    }
  }
  return out;
}

std::string CodePageToUtf8(const std::string& bytes, int codePage) {
  if (codePage == kUtf8CodePage) return ValidUtf8(bytes);
  tIconv conv("UTF-8", IconvName(codePage));
  // In these pages a lone lead byte fails to convert, so the byte with its follower is tried next.
  const bool doubleByte = codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950;
  std::string out;
  out.reserve(bytes.size() * 2);
  // A failed Convert appends nothing, so trying one byte and then two never leaves partial output.
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (conv.Convert(bytes.data() + i, 1, out)) {
      // a single-byte character
    } else if (doubleByte && i + 1 < bytes.size() && conv.Convert(bytes.data() + i, 2, out)) {
      ++i;  // a lead byte with its trail byte
    } else {
      out += '?';
    }
  }
  return out;
}

std::string CharsetTextToUtf8(const std::string& text, const std::string& charset) {
  // Valid UTF-8 is returned unchanged whatever `charset` names.
  if (IsValidUtf8(text)) return text;  // ASCII, or a UTF-8 character set
  if (charset.empty()) return std::string();
  try {
    tIconv conv("UTF-8", charset);
    std::string out;
    // The whole text goes in one Convert, so a single unconvertible character gives "" rather than
    // a partial text.
    return conv.Convert(text.data(), text.size(), out) ? out : std::string();
  } catch (const std::exception&) {
    return std::string();  // a character set iconv does not know
  }
}

std::string Utf8ToAnsi(const std::string& utf8) { return Utf8ToCodePage(utf8, AnsiCodePage()); }
std::string Utf8ToAnsiAtMost(const std::string& utf8, size_t maxBytes) {
  return Utf8ToCodePageAtMost(utf8, AnsiCodePage(), maxBytes);
}
std::string AnsiToUtf8(const std::string& ansi) { return CodePageToUtf8(ansi, AnsiCodePage()); }

bool CanConvertCodePage(int codePage, std::string* why) {
  try {
    // Empty texts convert nothing but still construct both converters, so an unknown code page
    // throws here; 65001 constructs none and passes.
    Utf8ToCodePage(std::string(), codePage);
    CodePageToUtf8(std::string(), codePage);
    return true;
  } catch (const std::exception& e) {
    if (why != nullptr) *why = e.what();
    return false;
  }
}

std::string Utf8ToUtf16LE(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  size_t i = 0;
  auto put = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  while (i < utf8.size()) {
    int32_t cp = DecodeUtf8(utf8, i);
    // Each invalid byte becomes one "?". For example, U+1F600 minus 0x10000 is 0xF600, which gives
    // the high unit D800+0x3D = D83D and the low unit DC00+0x200 = DE00.
    if (cp < 0) cp = '?';
    if (cp >= 0x10000) {
      uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(static_cast<uint32_t>(cp));
    }
  }
  return out;
}

std::string Utf16LEToUtf8(const std::string& bytes) {
  std::string out;
  // A final odd byte is dropped, since each step needs two bytes.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t u = static_cast<unsigned char>(bytes[i]) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    // A high surrogate is combined only with a following low one; unpaired surrogates of either
    // kind fall through and become "?".
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t lo = static_cast<unsigned char>(bytes[i + 2]) |
                    (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 3])) << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        EncodeUtf8(static_cast<int32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)), out);
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = '?';
    EncodeUtf8(static_cast<int32_t>(u), out);
  }
  return out;
}

bool IsValidUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (DecodeUtf8(bytes, i) < 0) return false;
  }
  return true;
}

std::string TextFileToUtf8(const std::string& bytes) {
  // Kept as it was, such a byte would reach the readers as it is, and a rewrite in UTF-8
  // without the mark would make the whole file 8-bit text for the next read.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return ValidUtf8(bytes.substr(3));
  if (bytes.rfind("\xFF\xFE", 0) == 0) return Utf16LEToUtf8(bytes.substr(2));
  // Each byte pair is swapped so that the little-endian decoder can read big-endian text.
  if (bytes.rfind("\xFE\xFF", 0) == 0) {
    std::string swapped = bytes.substr(2);
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    return Utf16LEToUtf8(swapped);
  }
  // Content that is valid UTF-8 is kept as UTF-8, even when it was meant as 8-bit text.
  return IsValidUtf8(bytes) ? bytes : AnsiToUtf8(bytes);
}

size_t Utf8Length(const std::string& utf8) {
  size_t n = 0, i = 0;
  while (i < utf8.size()) {
    // Each decode advances at least one byte, so the loop ends, and each invalid byte counts as
    // one.
    DecodeUtf8(utf8, i);
    ++n;
  }
  return n;
}

std::string Utf8Left(const std::string& utf8, size_t count) {
  size_t i = 0, n = 0;
  while (i < utf8.size() && n < count) {
    DecodeUtf8(utf8, i);
    ++n;
  }
  // The cut falls where decoding stopped, so a valid character is never split; a count of 0 gives
  // "".
  return utf8.substr(0, i);
}

std::string Utf8UpperCase(const std::string& utf8) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    size_t start = i;
    int32_t cp = DecodeUtf8(utf8, i);
    // Invalid bytes are kept as they are rather than turned into "?".
    if (cp < 0) {
      out.append(utf8, start, i - start);
    } else {
      EncodeUtf8(UpperCodePoint(cp), out);
    }
  }
  return out;
}

bool SameTextNoCase(const std::string& a, const std::string& b) {
  // Texts differ when their invalid bytes differ, since those pass unchanged through the
  // upper-casing.
  return Utf8UpperCase(a) == Utf8UpperCase(b);
}

}  // namespace q2
