// The placement journal: append-only text lines with a check each, loaded and compacted at
// open.
#include "cashserver/placement_journal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "core/convert.h"
#include "core/log.h"
#include "xml/xml.h"

namespace q2 {
namespace {

constexpr size_t kHashBlockBytes = 64 * 1024;
constexpr size_t kCheckDigits = 8;

struct tDigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string Hex(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// SHA-256, fetched from the provider once: EVP_sha256() is looked up again by every digest
// that uses it, which costs more than hashing a journal line. Never freed (process lifetime).
// Throws when no provider offers it.
const EVP_MD* Sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::runtime_error("SHA-256 is not available");
  return md;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, Sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return Hex(digest, length);
}

std::string Check(const std::string& body) { return Sha256Hex(body).substr(0, kCheckDigits); }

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

const tPlacementState kStates[] = {tPlacementState::kBegun,      tPlacementState::kCreated,
                                   tPlacementState::kShown,      tPlacementState::kPaying,
                                   tPlacementState::kVoiding,    tPlacementState::kVoided,
                                   tPlacementState::kAbandoning, tPlacementState::kFailed};

bool ParseState(const std::string& name, tPlacementState* state) {
  for (const tPlacementState s : kStates) {
    if (name == PlacementStateName(s)) {
      *state = s;
      return true;
    }
  }
  return false;
}

bool ParseId(const std::string& text, uint32_t* id) {
  int32_t value = 0;
  if (!TryParseXmlInt(text, &value) || value <= 0) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

// A placement that has got further than its begin line needs a step line too.
bool HasStep(const tPlacementRecord& r) {
  return r.state != tPlacementState::kBegun || !r.guid.empty();
}

}  // namespace

const char* PlacementStateName(tPlacementState state) {
  switch (state) {
    case tPlacementState::kBegun:
      return "begun";
    case tPlacementState::kCreated:
      return "created";
    case tPlacementState::kShown:
      return "shown";
    case tPlacementState::kPaying:
      return "paying";
    case tPlacementState::kVoiding:
      return "voiding";
    case tPlacementState::kVoided:
      return "voided";
    case tPlacementState::kAbandoning:
      return "abandoning";
    case tPlacementState::kFailed:
      return "failed";
  }
  return "?";
}

std::string FileContentHash(const std::string& path) {
  tFileHandle file;
  if (!file.Open(path, tFileHandle::tOpen::ReadOnly)) {
    throw std::runtime_error("Cannot open file \"" + path + "\". " + LastErrorText());
  }
  std::unique_ptr<EVP_MD_CTX, tDigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  // Not zero-filled: only the bytes read are hashed.
  const std::unique_ptr<char[]> block(new char[kHashBlockBytes]);
  for (int64_t offset = 0;;) {
    size_t got = 0;
    if (!file.ReadAt(offset, block.get(), kHashBlockBytes, &got)) {
      throw std::runtime_error("Cannot read file \"" + path + "\". " + LastErrorText());
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), block.get(), got);
    offset += static_cast<int64_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return Hex(digest, length);
}

tPlacementJournal::tPlacementJournal(const std::string& path, tBackgroundSync::tSyncFn sync,
                                     tBackgroundSync::tSyncFn durableSync)
    : path_(path), flusher_(std::move(sync)), durableSync_(std::move(durableSync)) {
  const bool existed = FileExists(path_);
  if (!file_.Open(path_, tFileHandle::tOpen::ReadWriteCreate)) Fail("can't open");
  // A second holder would resume the same placements.
  if (!file_.LockExclusive(0)) Fail("in use by another holder");
  // A new file's name must reach the disk before a record does: its records are flushed
  // with the file's data alone, and after a power cut a record whose file had no name yet
  // would be gone, and the placement it guards repeated.
  if (!existed && !FlushFolder(FileFolder(path_))) Fail("can't flush its folder");
  Load();
}

void tPlacementJournal::Fail(const std::string& what) {
  throw std::runtime_error("placement journal " + path_ + ": " + what + ": " + LastErrorText());
}

tJournalText ParsePlacementJournal(const std::string& text) {
  tJournalText parsed;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t tab = line.find('\t');
    if (tab != kCheckDigits || Check(line.substr(tab + 1)) != line.substr(0, tab)) break;
    const std::vector<std::string> f = SplitTabs(line.substr(tab + 1));
    uint32_t id = 0;
    if (f.size() < 2 || !ParseId(f[1], &id)) break;
    if (f[0] == "begin" && f.size() == 7) {
      tPlacementRecord r;
      r.id = id;
      if (f[2] != "order" && f[2] != "command") break;
      r.source = f[2] == "order" ? tPlacementSource::kOrder : tPlacementSource::kCommand;
      if (!UnescapeTabbedField(f[3], &r.fileName) || !TryParseXmlInt(f[5], &r.orderNumber)) break;
      r.contentHash = f[4];
      r.command = f[6];
      parsed.inFlight[id] = r;
    } else if (f[0] == "step" && f.size() == 8) {
      auto it = parsed.inFlight.find(id);
      if (it != parsed.inFlight.end()) {
        tPlacementRecord r = it->second;
        if (!ParseState(f[2], &r.state) || !UnescapeTabbedField(f[3], &r.guid) ||
            !TryParseXmlInt(f[4], &r.visit) ||
            !UnescapeTabbedField(f[5], &r.failedStep) || !UnescapeTabbedField(f[6], &r.failure) ||
            !UnescapeTabbedField(f[7], &r.cashierText)) {
          break;
        }
        it->second = r;
      }
      // Either a step of a placement that is over, or one that joins its begin line: a
      // rewrite makes one pair of them.
      parsed.stale = true;
    } else if (f[0] == "end" && f.size() == 2) {
      parsed.inFlight.erase(id);
      parsed.stale = true;
    } else {
      break;
    }
    parsed.maxId = std::max(parsed.maxId, id);
    parsed.wholeBytes = end + 1;
  }
  return parsed;
}

std::string JournalBesideMap(const std::string& mapFile) {
  return WithoutFileExt(mapFile) + ".journal";
}

void tPlacementJournal::Load() {
  int64_t size = 0;
  if (!file_.Size(&size)) Fail("can't read");
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  if (size > 0 && !file_.ReadAt(0, text.data(), text.size(), &got)) Fail("can't read");
  text.resize(got);

  tJournalText parsed = ParsePlacementJournal(text);
  inFlight_ = std::move(parsed.inFlight);
  nextId_ = std::max(nextId_, parsed.maxId + 1);
  size_ = static_cast<int64_t>(parsed.wholeBytes);
  if (parsed.stale || parsed.wholeBytes != text.size()) Rewrite();
}

void tPlacementJournal::Rewrite() {
  // Placements that ended keep their lines until their "end" is written (Settle).
  std::map<uint32_t, tPlacementRecord> kept = inFlight_;
  kept.insert(ending_.begin(), ending_.end());
  if (kept.empty() && PathStillNames(path_, file_)) {
    // Empty either way: old lines that a crash brings back are all ended.
    if (!file_.Truncate(0)) Fail("can't cut");
    size_ = 0;
    return;
  }
  std::string text;
  for (const auto& [id, r] : kept) {
    text += BeginLine(r);
    if (HasStep(r)) text += StepLine(r);
  }
  // Beside, flushed, then renamed over: a crash leaves the old file or the new one.
  tWriteBeside how;
  how.temp = path_ + ".tmp";
  how.sync = true;
  const tWriteBesideStep failed = WriteBeside(path_, text, how);
  if (failed == tWriteBesideStep::kRename) Fail("can't replace");
  if (failed != tWriteBesideStep::kDone) Fail("can't write " + how.temp);
  // The handle goes to the new file first: were the folder's flush to fail while the handle
  // still held the old one, which the rename unlinked, later lines would go nowhere.
  if (!file_.Open(path_, tFileHandle::tOpen::ReadWrite)) Fail("can't open");
  if (!file_.LockExclusive(0)) Fail("in use by another holder");
  size_ = static_cast<int64_t>(text.size());
  // The new file must be the one found after a power cut before anything is added to it.
  if (!FlushFolder(FileFolder(path_))) Fail("can't flush its folder");
}

std::string tPlacementJournal::BeginLine(const tPlacementRecord& r) const {
  const std::string body = "begin\t" + std::to_string(r.id) + "\t" +
                           (r.source == tPlacementSource::kOrder ? "order" : "command") + "\t" +
                           EscapeTabbedField(r.fileName) + "\t" + r.contentHash + "\t" +
                           std::to_string(r.orderNumber) + "\t" + r.command;
  return Check(body) + "\t" + body + "\n";
}

std::string tPlacementJournal::StepLine(const tPlacementRecord& r) const {
  // The guid is the cash server's text: escaped like the other texts (a real guid has no
  // character that needs it, so lines written before read the same).
  const std::string body = "step\t" + std::to_string(r.id) + "\t" + PlacementStateName(r.state) +
                           "\t" + EscapeTabbedField(r.guid) + "\t" + std::to_string(r.visit) +
                           "\t" + EscapeTabbedField(r.failedStep) + "\t" +
                           EscapeTabbedField(r.failure) + "\t" + EscapeTabbedField(r.cashierText);
  return Check(body) + "\t" + body + "\n";
}

void tPlacementJournal::Append(const std::string& line, bool durable) {
  ReadyToAppend();
  if (!file_.WriteAt(size_, line.data(), line.size())) {
    // Whatever part reached the file is a torn line: cut it, so that the next line does not
    // follow garbage.
    file_.Truncate(size_);
    stale_ = true;
    Fail("can't write");
  }
  size_ += static_cast<int64_t>(line.size());
  if (durable && !(durableSync_ ? durableSync_(file_) : file_.Sync())) {
    stale_ = true;
    Fail("can't flush");
  }
}

void tPlacementJournal::ReadyToAppend() {
  AwaitFlush();
  if (!stale_ && !PathStillNames(path_, file_)) {
    // Removed or replaced by hand: lines added to the held file would be gone at the next
    // start, and the placements in flight repeated.
    TryWriteLog("thrd: placement journal " + path_ +
                    " was removed or replaced while the program held it; it is written anew "
                    "from the placements in memory",
                kLogWarning, 0);
    stale_ = true;
  }
  if (stale_) {
    // A later fdatasync would not write again what a failed one lost (the kernel reports a
    // write-back error once), and a line that could not be written is missing: the file is
    // written anew from what is known before anything is added to it.
    Rewrite();
    stale_ = false;
  }
}

const tPlacementRecord* tPlacementJournal::Find(tPlacementSource source,
                                                const std::string& fileName) const {
  for (const auto& [id, r] : inFlight_) {
    if (r.source == source && r.fileName == fileName) return &r;
  }
  return nullptr;
}

std::vector<tPlacementRecord> tPlacementJournal::InFlight() const {
  std::vector<tPlacementRecord> records;
  for (const auto& [id, r] : inFlight_) records.push_back(r);
  return records;
}

uint32_t tPlacementJournal::Begin(const tPlacementRecord& record, bool durable) {
  tPlacementRecord r = record;
  r.id = nextId_;
  std::string lines = BeginLine(r);
  if (HasStep(r)) lines += StepLine(r);
  ReadyToAppend();  // a rewrite changes the size: the cut below must not reach into it
  const int64_t before = size_;
  try {
    Append(lines, durable);
  } catch (const std::exception&) {
    // Written but not flushed: the file may still keep the line. The caller does not take
    // the step it was to guard, so the line is cut off (best effort: the failure stands).
    if (size_ > before && file_.Truncate(before)) {
      size_ = before;
      file_.Sync();
    }
    throw;
  }
  ++nextId_;
  inFlight_[r.id] = r;
  return r.id;
}

void tPlacementJournal::Step(uint32_t id, tPlacementState state, bool durable) {
  auto it = inFlight_.find(id);
  if (it == inFlight_.end())
    throw std::logic_error("placement journal: no placement " + std::to_string(id));
  tPlacementRecord r = it->second;
  r.state = state;
  Step(r, durable);
}

void tPlacementJournal::Step(const tPlacementRecord& record, bool durable) {
  auto it = inFlight_.find(record.id);
  if (it == inFlight_.end()) {
    throw std::logic_error("placement journal: no placement " + std::to_string(record.id));
  }
  try {
    Append(StepLine(record), durable);
  } catch (const std::exception&) {
    // The caller knows more than the file now says (a guid the cash server gave): a resume
    // in this run goes on from there, and the next line written brings the file up to it.
    it->second = record;
    throw;
  }
  it->second = record;
}

void tPlacementJournal::StepFlushing(const tPlacementRecord& record) {
  Step(record, false);
  flusher_.Start(file_);
}

void tPlacementJournal::AwaitFlush() {
  if (!flusher_.Wait()) {
    stale_ = true;
    Fail("can't flush");
  }
}

void tPlacementJournal::Finish(uint32_t id) {
  const auto it = inFlight_.find(id);
  if (it == inFlight_.end()) return;
  ending_.insert(*it);
  inFlight_.erase(it);
  pendingEnds_.push_back(id);
}

void tPlacementJournal::Settle(const std::function<void()>& makeDurable) {
  if (pendingEnds_.empty()) return;
  makeDurable();
  std::string lines;
  for (const uint32_t id : pendingEnds_) {
    const std::string body = "end\t" + std::to_string(id);
    lines += Check(body) + "\t" + body + "\n";
  }
  Append(lines, false);
  pendingEnds_.clear();
  ending_.clear();
  if (size_ <= kCompactBytes) return;
  if (inFlight_.empty()) {
    if (!file_.Truncate(0)) Fail("can't cut");
    size_ = 0;
  } else {
    // A placement kept in flight for long (its resume failing at every iteration) would
    // otherwise keep every later placement's lines until the next start: the file is
    // rewritten with the ones in flight alone, as at open.
    Rewrite();
  }
}

}  // namespace q2
