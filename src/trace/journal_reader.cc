#include "trace/journal_reader.h"

#include <openssl/evp.h>

#include <map>
#include <stdexcept>

#include "platform/files.h"
#include "xml/xml.h"

namespace q2 {

namespace {

constexpr size_t kCheckDigits = 8;

// The first kCheckDigits hex digits of the SHA-256 of `body`.
std::string Check(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < kCheckDigits / 2; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

bool Unescape(const std::string& text, std::string* out) {
  out->clear();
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

std::vector<std::string> SplitTabs(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = text.find('\t', start);
    fields.push_back(text.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool ParseState(const std::string& name, tPlacementState* state) {
  for (int s = static_cast<int>(tPlacementState::kBegun);
       s <= static_cast<int>(tPlacementState::kFailed); ++s) {
    if (name == PlacementStateName(static_cast<tPlacementState>(s))) {
      *state = static_cast<tPlacementState>(s);
      return true;
    }
  }
  return false;
}

// One line of the journal applied to the placements read so far; false for a torn line.
bool Apply(const std::string& line, std::map<uint32_t, tPlacementRecord>& inFlight) {
  const size_t tab = line.find('\t');
  if (tab != kCheckDigits || Check(line.substr(tab + 1)) != line.substr(0, tab)) return false;
  const std::vector<std::string> f = SplitTabs(line.substr(tab + 1));
  int32_t id = 0;
  if (f.size() < 2 || !TryParseXmlInt(f[1], &id) || id <= 0) return false;
  const uint32_t key = static_cast<uint32_t>(id);
  if (f[0] == "begin" && f.size() == 7) {
    tPlacementRecord r;
    r.id = key;
    if (f[2] != "order" && f[2] != "command") return false;
    r.source = f[2] == "order" ? tPlacementSource::kOrder : tPlacementSource::kCommand;
    if (!Unescape(f[3], &r.fileName) || !TryParseXmlInt(f[5], &r.orderNumber)) return false;
    r.contentHash = f[4];
    r.command = f[6];
    inFlight[key] = r;
    return true;
  }
  if (f[0] == "step" && f.size() == 8) {
    auto it = inFlight.find(key);
    if (it == inFlight.end()) return true;  // a step of a placement that is over
    tPlacementRecord r = it->second;
    if (!ParseState(f[2], &r.state) || !TryParseXmlInt(f[4], &r.visit) ||
        !Unescape(f[5], &r.failedStep) || !Unescape(f[6], &r.failure) ||
        !Unescape(f[7], &r.cashierText)) {
      return false;
    }
    r.guid = f[3];
    it->second = r;
    return true;
  }
  if (f[0] == "end" && f.size() == 2) {
    inFlight.erase(key);
    return true;
  }
  return false;
}

}  // namespace

std::string JournalBesideMap(const std::string& mapFile) {
  const size_t slash = mapFile.rfind('/');
  const size_t dot = mapFile.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExtension ? mapFile.substr(0, dot) : mapFile) + ".journal";
}

tJournalSnapshot ReadJournalSnapshot(const std::string& fileName) {
  tJournalSnapshot journal;
  journal.fileName = fileName;
  if (!FileExists(fileName)) return journal;
  journal.exists = true;
  const std::string text = ReadFileBytes(fileName);
  std::map<uint32_t, tPlacementRecord> inFlight;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (!Apply(text.substr(start, end - start), inFlight)) break;
  }
  journal.tornBytes = static_cast<int64_t>(text.size() - start);
  for (const auto& [id, r] : inFlight) journal.inFlight.push_back(r);
  return journal;
}

}  // namespace q2
