// LZW coder and decoder of the transport's compressed payloads.
//
// Both sides move bytes through the streams in chunks and keep their dictionaries in flat
// arrays allocated once per call; nothing is allocated per byte or per code. The coder
// looks (string, byte) up in an open-addressing table small enough for the first-level
// cache, with strings known by their slot; the decoder copies each string once, from the
// earlier place in its output where the entry's string stands.
#include "transport/lzw.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace q2 {
namespace {

constexpr uint32_t kCodeEnd = 256;
constexpr uint32_t kCodeWiden = 257;
constexpr uint32_t kCodeClear = 258;
constexpr uint32_t kFirstEntry = 259;
constexpr uint32_t kLastEntry = 4095;
constexpr uint32_t kCodeCount = kLastEntry + 1;
constexpr int kMinWidthBits = 9;
constexpr int kMaxWidthBits = 12;
// The longest string an entry can stand for: a literal plus one byte per entry.
constexpr size_t kMaxStringBytes = kLastEntry - kFirstEntry + 2;
constexpr size_t kChunkBytes = 64 * 1024;

// The smallest code that needs a widen before it at `width` bits; none at 12 bits.
constexpr uint32_t WidenThreshold(int width) {
  return width < kMaxWidthBits ? (uint32_t{1} << width) - 1 : UINT32_MAX;
}

// ---------------------------------------------------------------------------------------
// Coder.
//
// The dictionary is an open-addressing table of kSlots slots of 16 bits (32 KiB, so that it
// stays in the first-level cache). A string is known by its id: the slot that holds it, or
// kLiteralId + b for the literal b. The entry (id, b) is looked for first at FirstSlot(id,
// b), which depends on the id and the byte alone.
//
// keys[slot]: the parent id of the entry there, with kMoved set if the entry is not at its
// first slot (its byte is then in bytes[slot]), or kEmpty. An entry at its first slot needs
// no byte: for one parent id, distinct bytes have distinct first slots (kByteMix holds 256
// distinct values), so "keys[FirstSlot(id, b)] == id" alone identifies (id, b). The table
// holds at most 3837 entries, under a quarter of the slots.
//
// Most bytes find at FirstSlot either their entry or an empty slot. Such a byte is coded
// without a branch: one compare and conditional moves give the next id and the next slot to
// look at (either the entry's child slot or the first slot of the literal's), and the key
// and the entry's records are stored either way, into a sink slot when the string goes on.
// Where a string ends is data, not a pattern, so a branch there would be mispredicted at
// the end of nearly every code. The rest (a first slot holding another entry, a full
// dictionary) takes the ordinary branching step.
//
// The next byte's key is read before the step is chosen, at both places it may be: the
// child slot of the string going on (its address depends on the slot, known a step
// earlier) and the first slot of the literal (known from the bytes alone). Both reads
// follow the step's store, so a slot just filled is read as filled; the choice then picks
// one by a conditional move, and the load is off the chain that decides the next step.
//
// The codes go out in a batch at each clear and at the end: taken[c - 259] is the slot of
// entry c and emitted[c - 259] the id of the string sent when entry c was made (the string
// that ended there), so the batch first writes each new entry's code into codes[slot], then
// emits codes[emitted[i]] in order, four codes to one write of bits where none of them
// needs a widen before it. codes[id] of a literal id is its byte.
constexpr uint32_t kSlotBits = 14;
constexpr uint32_t kSlots = uint32_t{1} << kSlotBits;
constexpr uint32_t kSlotMask = kSlots - 1;
constexpr uint32_t kLiteralId = kSlots;           // ids kLiteralId .. kLiteralId + 255: 15 bits
constexpr uint32_t kSinkSlot = kLiteralId + 256;  // takes the stores of a byte that adds nothing
constexpr uint16_t kMoved = 0x8000;
constexpr uint16_t kEmpty = 0xFFFF;  // no id has all 15 bits set
constexpr uint32_t kEntryCount = kLastEntry - kFirstEntry + 1;

// Per byte, a distinct 14-bit value that spreads the first slots: a fixed xorshift
// sequence, repeats skipped.
constexpr std::array<uint16_t, 256> MakeByteMix() {
  std::array<uint16_t, 256> mix{};
  std::array<bool, kSlots> used{};
  uint32_t x = 0x2545F491u;
  for (uint16_t& m : mix) {
    uint32_t v = 0;
    do {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = x >> (32 - kSlotBits);
    } while (used[v]);
    used[v] = true;
    m = static_cast<uint16_t>(v);
  }
  return mix;
}
constexpr std::array<uint16_t, 256> kByteMix = MakeByteMix();

// The first slot of (id, byte) for a mixed byte: one lea, one xor and one and.
inline uint32_t SlotOf(uint32_t id, uint32_t mixed) { return ((id * 9) ^ mixed) & kSlotMask; }
inline uint32_t FirstSlot(uint32_t id, uint32_t byte) { return SlotOf(id, kByteMix[byte]); }

// The branch-free choice of a byte's step: with `key` equal to `id` (the string goes on at
// `slot`), sink = kSinkSlot, nextId = slot, nextSlot = childSlot and the result is 0;
// otherwise the three keep their values (the slot to store into, the literal's id, the
// literal's child slot) and the result is 1. One compare, three conditional moves, written
// out for x86-64 because g++ makes a branch of such selects, the branch this step avoids.
// Q2_LZW_PORTABLE_STEP builds the plain form there too (the tests build the coder both ways).
inline uint64_t ChooseStep(uint32_t key, uint32_t id, uint32_t slot, uint32_t childSlot,
                           uint32_t* sink, uint32_t* nextId, uint32_t* nextSlot) {
#if defined(__x86_64__) && !defined(Q2_LZW_PORTABLE_STEP)
  uint64_t ended;
  const uint32_t sinkSlot = kSinkSlot;
  asm("xorl %k[ended], %k[ended]\n\t"
      "cmpl %[id], %[key]\n\t"
      "setne %b[ended]\n\t"
      "cmovel %[sinkSlot], %[sink]\n\t"
      "cmovel %[slot], %[nextId]\n\t"
      "cmovel %[childSlot], %[nextSlot]"
      : [ended] "=&q"(ended), [sink] "+&r"(*sink), [nextId] "+&r"(*nextId),
        [nextSlot] "+&r"(*nextSlot)
      : [key] "r"(key), [id] "r"(id), [slot] "r"(slot), [childSlot] "r"(childSlot),
        [sinkSlot] "r"(sinkSlot)
      : "cc");
  return ended;
#else
  // The same choice; a compiler may make a branch of it.
  const bool goesOn = key == id;
  if (goesOn) {
    *sink = kSinkSlot;
    *nextId = slot;
    *nextSlot = childSlot;
  }
  return goesOn ? 0 : 1;
#endif
}

// The key at the next slot: `childKey` unless the string `ended` (then `literalKey`, the
// key at the literal's first slot). A conditional move, for the same reason as above.
inline uint32_t NextKey(uint64_t ended, uint32_t childKey, uint32_t literalKey) {
#if defined(__x86_64__) && !defined(Q2_LZW_PORTABLE_STEP)
  asm("testq %[ended], %[ended]\n\t"
      "cmovel %[childKey], %[literalKey]"
      : [literalKey] "+r"(literalKey)
      : [ended] "r"(ended), [childKey] "r"(childKey)
      : "cc");
  return literalKey;
#else
  return ended != 0 ? literalKey : childKey;
#endif
}

class tCoder {
 public:
  // Output goes out in pieces of about outputBytes.
  tCoder(ITransportStream& out, size_t outputBytes)
      : out_(out),
        tables_(std::make_unique_for_overwrite<tTables>()),
        output_(std::make_unique_for_overwrite<uint8_t[]>(outputBytes + 16)),
        outputBytes_(outputBytes) {
    std::fill(std::begin(tables_->keys), std::end(tables_->keys), kEmpty);
    std::copy(kByteMix.begin(), kByteMix.end(), tables_->mix);
    for (uint32_t b = 0; b <= 0xFF; ++b) tables_->codes[kLiteralId + b] = static_cast<uint16_t>(b);
    at_ = output_.get();
    end_ = at_ + outputBytes_;
  }

  // Codes `length` bytes from `input` on, continuing the string `id` (for the first chunk,
  // the literal of its first byte, with input one byte on). input[length] must be readable.
  // Returns the id of the string pending at the end. False in *ok once the destination
  // fell short (checked at each clear).
  uint32_t Code(uint32_t id, const uint8_t* p, const uint8_t* end, bool* ok) {
    tTables* const t = tables_.get();
    if (p == end) return id;
    // Kept in a register here; next_ is brought up to date around the branching step.
    uint32_t next = next_;
    uint32_t slot = FirstSlot(id, *p);
    uint32_t key = t->keys[slot];  // always keys[slot]
    while (p < end) {
      // Another entry at the first slot, or a full dictionary: the branching step. The
      // product is 0 exactly when the key is the id or empty (both factors are below 2^16).
      if (((key ^ id) * (key ^ kEmpty)) != 0 || next > kLastEntry) [[unlikely]] {
        const uint32_t byte = p[0];
        const uint32_t mixed = t->mix[p[1]];
        ++p;
        bool found = key == id;
        bool moved = false;
        if (!found && key != kEmpty) {
          slot = Probe(id, byte, slot, &found);
          moved = true;
        }
        if (found) {
          id = slot;
        } else {
          next_ = next;
          if (!Add(id, byte, slot, moved)) *ok = false;
          next = next_;
          id = kLiteralId + byte;
        }
        slot = SlotOf(id, mixed);
        key = t->keys[slot];
        continue;
      }
      const uint32_t byte = p[0];
      const uint32_t mixed = t->mix[p[1]];
      ++p;
      uint32_t sink = slot;
      uint32_t nextId = kLiteralId + byte;
      // The literal's id times 9 is byte * 9 modulo kSlots, and both terms are below kSlots.
      const uint32_t literalSlot = (byte * 9) ^ mixed;
      const uint32_t childSlot = SlotOf(slot, mixed);
      uint32_t nextSlot = literalSlot;
      const uint64_t ended = ChooseStep(key, id, slot, childSlot, &sink, &nextId, &nextSlot);
      t->keys[sink] = static_cast<uint16_t>(id);
      t->taken[next - kFirstEntry] = static_cast<uint16_t>(slot);
      t->emitted[next - kFirstEntry] = static_cast<uint16_t>(id);
      next += static_cast<uint32_t>(ended);
      key = NextKey(ended, t->keys[childSlot], t->keys[literalSlot]);
      id = nextId;
      slot = nextSlot;
    }
    next_ = next;
    return id;
  }

  // The pending codes, the last string, the end code, the last partial byte with its high
  // bits 0.
  bool Finish(uint32_t id) {
    EmitCodes();
    Emit(tables_->codes[id]);
    Put(kCodeEnd, width_);
    if (pending_ > 0) *at_++ = static_cast<uint8_t>(bits_);
    Flush();
    return written_;
  }

 private:
  struct tTables {
    uint16_t keys[kSinkSlot + 1];
    uint16_t mix[256];
    uint16_t taken[kEntryCount];
    uint16_t emitted[kEntryCount];
    uint16_t codes[kSinkSlot];
    uint8_t bytes[kSlots];
  };

  // The string `id` followed by `byte` is not at its first slot `slot`, which holds
  // another entry: looks further. Returns the slot that holds the entry, or the empty
  // slot where it belongs with `found` false.
  [[gnu::noinline]] uint32_t Probe(uint32_t id, uint32_t byte, uint32_t slot, bool* found) const {
    const uint32_t moved = id | kMoved;
    for (;;) {
      slot = (slot + 1) & kSlotMask;
      const uint32_t key = tables_->keys[slot];
      if (key == kEmpty) {
        *found = false;
        return slot;
      }
      if (key == moved && tables_->bytes[slot] == byte) {
        *found = true;
        return slot;
      }
    }
  }

  // The string `id` followed by `byte` is not in the table, and `slot` is the empty slot
  // where it belongs (`moved` if that is not its first slot): the string ends; its entry
  // is added as the next code or, with the dictionary full, the codes go out, then the
  // string's own code and the clear code, and the dictionary is emptied. False once the
  // destination fell short.
  [[gnu::noinline]] bool Add(uint32_t id, uint32_t byte, uint32_t slot, bool moved) {
    tTables* const t = tables_.get();
    if (next_ <= kLastEntry) {
      if (moved) {
        t->keys[slot] = static_cast<uint16_t>(id | kMoved);
        t->bytes[slot] = static_cast<uint8_t>(byte);
      } else {
        t->keys[slot] = static_cast<uint16_t>(id);
      }
      t->taken[next_ - kFirstEntry] = static_cast<uint16_t>(slot);
      t->emitted[next_ - kFirstEntry] = static_cast<uint16_t>(id);
      ++next_;
      return written_;
    }
    EmitCodes();
    Emit(t->codes[id]);
    Put(kCodeClear, width_);  // at the width reached
    for (uint32_t code = kFirstEntry; code < next_; ++code) {
      t->keys[t->taken[code - kFirstEntry]] = kEmpty;
    }
    width_ = kMinWidthBits;
    widenAt_ = WidenThreshold(width_);
    next_ = kFirstEntry;
    emittedUpTo_ = kFirstEntry;
    return written_;
  }

  // Emits the strings sent since the last batch, in order: first the codes of the entries
  // made since then go into codes[].
  void EmitCodes() {
    tTables* const t = tables_.get();
    const uint32_t from = emittedUpTo_;
    const uint32_t to = next_;
    for (uint32_t code = from; code < to; ++code) {
      t->codes[t->taken[code - kFirstEntry]] = static_cast<uint16_t>(code);
    }
    // The writer's state stays in registers for the batch: every store through `at` could
    // change the members as far as the compiler knows, and it would reload them per code.
    uint64_t bits = bits_;
    uint32_t pending = pending_;
    uint32_t width = width_;
    uint32_t widenAt = widenAt_;
    uint8_t* at = at_;
    uint8_t* const end = end_;
    for (uint32_t code = from; code < to;) {
      // Four codes at a time while none of them needs a widen: at most 48 bits, with the
      // pending 7 still within one 64-bit word.
      if (code + 4 <= to) {
        const uint16_t* const e = t->emitted + (code - kFirstEntry);
        const uint64_t x0 = t->codes[e[0]], x1 = t->codes[e[1]], x2 = t->codes[e[2]],
                       x3 = t->codes[e[3]];
        if ((x0 | x1 | x2 | x3) < widenAt || std::max({x0, x1, x2, x3}) < widenAt) [[likely]] {
          PutBits(x0 | x1 << width | x2 << (2 * width) | x3 << (3 * width), 4 * width, &bits,
                  &pending, &at);
          code += 4;
          if (at >= end) [[unlikely]] {
            at_ = at;
            Flush();
            at = at_;
          }
          continue;
        }
      }
      const uint32_t x = t->codes[t->emitted[code - kFirstEntry]];
      while (x >= widenAt) [[unlikely]] {
          PutBits(kCodeWiden, width, &bits, &pending, &at);
          ++width;
          widenAt = WidenThreshold(width);
        }
      PutBits(x, width, &bits, &pending, &at);
      ++code;
      if (at >= end) [[unlikely]] {
        at_ = at;
        Flush();
        at = at_;
      }
    }
    bits_ = bits;
    pending_ = pending;
    width_ = width;
    widenAt_ = widenAt;
    at_ = at;
    emittedUpTo_ = to;
  }

  void Emit(uint32_t code) {
    while (code >= widenAt_) [[unlikely]] {
        Put(kCodeWiden, width_);
        ++width_;
        widenAt_ = WidenThreshold(width_);
      }
    Put(code, width_);
  }

  // Appends `width` bits (at most 57: one code, or four 12-bit ones), least significant
  // first. The pending bits (at most 7 between calls) and the new ones are stored as one
  // 64-bit little-endian word; the pointer moves on by the complete bytes, and the partial
  // byte is stored again with the next call.
  static void PutBits(uint64_t code, uint32_t width, uint64_t* bits, uint32_t* pending,
                      uint8_t** at) {
    *bits |= code << *pending;
    *pending += width;
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(*bits >> (8 * i));
    std::memcpy(*at, le, 8);
    const uint32_t whole = *pending >> 3;
    *at += whole;
    *bits >>= whole * 8;
    *pending &= 7;
  }
  void Put(uint32_t code, uint32_t width) { PutBits(code, width, &bits_, &pending_, &at_); }

  void Flush() {
    const size_t used = static_cast<size_t>(at_ - output_.get());
    if (used > 0 && written_) written_ = out_.Write(output_.get(), used) == used;
    at_ = output_.get();
  }

  ITransportStream& out_;
  std::unique_ptr<tTables> tables_;
  std::unique_ptr<uint8_t[]> output_;  // 16 bytes beyond outputBytes_ for the word stores
  const size_t outputBytes_;           // written out once this many bytes are in output_
  uint8_t* at_;                        // the next byte of output_
  uint8_t* end_;                       // output_ + outputBytes_
  uint64_t bits_ = 0;                  // pending bits, the oldest in bit 0
  uint32_t pending_ = 0;
  bool written_ = true;  // false once the destination took fewer bytes than offered
  uint32_t width_ = kMinWidthBits;
  uint32_t widenAt_ = WidenThreshold(kMinWidthBits);
  uint32_t next_ = kFirstEntry;
  uint32_t emittedUpTo_ = kFirstEntry;  // the entries whose strings went out already
};

int Compress(ITransportStream& in, ITransportStream& out) {
  // The byte after a chunk's last one is read (its value unused) when that one is coded.
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunkBytes + 1);
  uint8_t* const input = buffer.get();
  // The first chunk is filled up, so that an input shorter than a chunk is known whole.
  size_t length = 0;
  bool more = true;
  while (length < kChunkBytes) {
    const size_t got = in.Read(input + length, kChunkBytes - length);
    if (got == 0) {
      more = false;
      break;
    }
    length += got;
  }
  if (length == 0) return kLzOk;  // not even the end code
  // A short input gets an output buffer of the order of its own size.
  tCoder coder(out, more ? kChunkBytes : std::min(kChunkBytes, 2 * length + 64));
  bool ok = true;
  input[length] = 0;
  uint32_t id = coder.Code(kLiteralId + input[0], input + 1, input + length, &ok);
  while (more && ok) {
    length = in.Read(input, kChunkBytes);
    if (length == 0) break;
    input[length] = 0;
    id = coder.Code(id, input, input + length, &ok);
  }
  return coder.Finish(id) && ok ? kLzOk : kLzShortWrite;
}

// ---------------------------------------------------------------------------------------
// Decoder.
//
// Every entry's string already stands in the output: entry c = (old, byte) was made when
// the string of old had just been written and the next string, starting with that byte,
// followed it. So the decoder keeps for each entry where that copy starts and its length,
// and copies it. The output buffer grows up to kOutputBytes and then, after each flush,
// keeps its last kKeptBytes; an entry whose copy has left the buffer is written from its
// prefix chain, back to front (entries also keep their prefix code and last byte).
//
// The source is read in chunks when it can tell its size; what was read beyond the byte
// holding the last bit of the end code is put back, so the source ends where a reader of
// single bytes would have stopped (on damaged data: after the last byte it could read). A
// source that cannot tell its size is read one byte at a time, as the codes need them.
constexpr size_t kOutputBytes = 1024 * 1024;
constexpr size_t kKeptBytes = 64 * 1024;
// The copy moves 16 bytes at a time and may write up to 15 bytes beyond a string's end.
constexpr size_t kCopySlackBytes = 16;

class tDecompressor {
 public:
  // `known`: the bytes the source holds from its position, or -1 when it cannot tell.
  tDecompressor(ITransportStream& in, ITransportStream& out, int64_t known)
      : in_(in),
        out_(out),
        readAhead_(known >= 0),
        inputBytes_(known < 0 ? 1 : std::clamp<size_t>(static_cast<size_t>(known), 1, kChunkBytes)),
        // A response usually decodes to a few times its size; the buffer grows if not.
        limit_(known < 0 ? kKeptBytes
                         : std::clamp<size_t>(4 * static_cast<size_t>(known), 4096, kOutputBytes)),
        // Entries are written before they are read (only codes below next_ are used).
        start_(std::make_unique_for_overwrite<int64_t[]>(kCodeCount)),
        length_(std::make_unique_for_overwrite<uint16_t[]>(kCodeCount)),
        prefix_(std::make_unique_for_overwrite<uint16_t[]>(kCodeCount)),
        last_(std::make_unique_for_overwrite<uint8_t[]>(kCodeCount)),
        input_(std::make_unique_for_overwrite<uint8_t[]>(inputBytes_)),
        output_(
            std::make_unique_for_overwrite<uint8_t[]>(limit_ + kMaxStringBytes + kCopySlackBytes)) {
    for (uint32_t c = 0; c <= 0xFF; ++c) length_[c] = 1;
  }

  int Run() {
    const int status = Decode();
    // Bytes written before a fault stay written; a destination that fell short earlier
    // makes that the outcome.
    if (status != kLzShortWrite && !Flush(false)) return kLzShortWrite;
    return status;
  }

  // Puts back the bytes read beyond the last one a code used.
  void ReturnUnread() {
    const size_t unread = (inLength_ - inUsed_) + static_cast<size_t>(pending_ / 8);
    if (unread > 0) in_.Seek(-static_cast<int64_t>(unread), tSeekOrigin::soCurrent);
    inUsed_ = inLength_;
    pending_ %= 8;
  }

 private:
  int Decode() {
    if (!Restart()) return status_;
    uint8_t* out = output_.get();  // renewed when the buffer grows
    for (;;) {
      uint32_t code = 0;
      if (!Get(&code)) return kLzBadSource;
      if (code <= 0xFF) {
        out[used_] = static_cast<uint8_t>(code);
        Define(used_);
        ++used_;
      } else if (code >= kFirstEntry) {
        const size_t at = used_;
        if (code < next_) {
          const size_t length = length_[code];
          if (start_[code] >= base_) {
            Copy(out + at, out + (start_[code] - base_), length);
          } else {
            WriteChain(code, out + at + length);
          }
          used_ += length;
        } else if (code == next_) {
          // The string of old followed by its own first byte; old's string was the last
          // one written, so it is in the buffer.
          const size_t length = length_[old_];
          const uint8_t* source = out + (previous_ - base_);
          Copy(out + at, source, length);
          out[at + length] = source[0];
          used_ += length + 1;
        } else {
          return kLzBadSource;  // beyond the next free code: no encoder sends it
        }
        Define(at);
      } else if (code == kCodeEnd) {
        return kLzOk;
      } else if (code == kCodeWiden) {
        // Only damaged data widens past 12 bits; codes wider than 12 are never read.
        if (width_ >= kMaxWidthBits) return kLzBadSource;
        ++width_;
        continue;
      } else {  // kCodeClear
        if (!Restart()) return status_;
        out = output_.get();
        continue;
      }
      old_ = code;
      if (used_ >= limit_) {
        if (!MakeRoom()) return kLzShortWrite;
        out = output_.get();
      }
    }
  }

  // The string of the code just read starts at output_[at]: entry next_ is the string of
  // old (the previous string, just before it) plus that first byte.
  void Define(size_t at) {
    if (next_ <= kLastEntry) {
      start_[next_] = previous_;
      length_[next_] = static_cast<uint16_t>(length_[old_] + 1);
      prefix_[next_] = static_cast<uint16_t>(old_);
      last_[next_] = output_[at];
      ++next_;
    }
    previous_ = base_ + static_cast<int64_t>(at);
  }

  // Back to 9 bits and an empty dictionary; the next code is a literal, written at once.
  bool Restart() {
    width_ = kMinWidthBits;
    next_ = kFirstEntry;
    uint32_t code = 0;
    if (!Get(&code) || code > 0xFF) {
      status_ = kLzBadSource;
      return false;
    }
    output_[used_] = static_cast<uint8_t>(code);
    previous_ = base_ + static_cast<int64_t>(used_);
    ++used_;
    old_ = code;
    if (used_ >= limit_ && !MakeRoom()) {
      status_ = kLzShortWrite;
      return false;
    }
    return true;
  }

  // Copies a string from earlier in the buffer, 16 bytes at a time. `to` lies at or after
  // the end of `from`'s string, so the bytes the copy needs are never overwritten by it;
  // the 16-byte pieces may overlap, hence each one is loaded whole before it is stored.
  static void Copy(uint8_t* to, const uint8_t* from, size_t length) {
    uint8_t* const end = to + length;
    do {
      uint8_t piece[kCopySlackBytes];
      std::memcpy(piece, from, kCopySlackBytes);
      std::memcpy(to, piece, kCopySlackBytes);
      to += kCopySlackBytes;
      from += kCopySlackBytes;
    } while (to < end);
  }

  // Writes the string of a defined code from its prefix chain, ending just before `end`.
  void WriteChain(uint32_t code, uint8_t* end) const {
    while (code > 0xFF) {
      *--end = last_[code];
      code = prefix_[code];
    }
    *--end = static_cast<uint8_t>(code);
  }

  // The next code in width_ bits. Reading ahead, eight bytes at a time while the chunk
  // has them; otherwise one byte at a time, only as many as the code needs.
  bool Get(uint32_t* code) {
    if (pending_ < width_) {
      if (readAhead_ && inLength_ - inUsed_ >= 8) {
        uint8_t bytes[8];
        std::memcpy(bytes, input_.get() + inUsed_, 8);
        uint64_t word = 0;
        for (int i = 7; i >= 0; --i) word = word << 8 | bytes[i];
        const int take = (63 - pending_) >> 3;
        bits_ |= word << pending_;
        inUsed_ += static_cast<size_t>(take);
        pending_ += take * 8;
      } else {
        do {
          if (inUsed_ == inLength_ && !Refill()) {
            pending_ = 0;  // the source is used up, the bits held included
            return false;
          }
          bits_ |= uint64_t{input_[inUsed_++]} << pending_;
          pending_ += 8;
        } while (pending_ < width_);
      }
    }
    *code = static_cast<uint32_t>(bits_) & ((uint32_t{1} << width_) - 1);
    bits_ >>= width_;
    pending_ -= width_;
    return true;
  }

  bool Refill() {
    inLength_ = in_.Read(input_.get(), inputBytes_);
    inUsed_ = 0;
    return inLength_ > 0;
  }

  // A full buffer grows fourfold up to kOutputBytes, then is written out (keeping its end).
  bool MakeRoom() {
    if (limit_ >= kOutputBytes) return Flush(true);
    limit_ = std::min(4 * limit_, kOutputBytes);
    auto bigger =
        std::make_unique_for_overwrite<uint8_t[]>(limit_ + kMaxStringBytes + kCopySlackBytes);
    std::memcpy(bigger.get(), output_.get(), used_);
    output_ = std::move(bigger);
    return true;
  }

  // Writes out what is not written yet. With `keep`, the buffer's last kKeptBytes move to
  // the front so that the entries made lately can still be copied.
  bool Flush(bool keep) {
    const size_t count = used_ - written_;
    const bool ok = count == 0 || out_.Write(output_.get() + written_, count) == count;
    written_ = used_;
    if (keep) {
      const size_t kept = std::min(used_, kKeptBytes);
      std::memmove(output_.get(), output_.get() + (used_ - kept), kept);
      base_ += static_cast<int64_t>(used_ - kept);
      used_ = written_ = kept;
    }
    return ok;
  }

  ITransportStream& in_;
  ITransportStream& out_;
  const bool readAhead_;
  const size_t inputBytes_;  // read at a time
  size_t limit_;             // output_ is made room in once this many bytes are used
  // Entry c stands for the string of prefix_[c] followed by last_[c], length_[c] bytes; a
  // copy of it starts at the output offset start_[c] (counted from the first byte this
  // call wrote). Literals are entries of length 1.
  std::unique_ptr<int64_t[]> start_;
  std::unique_ptr<uint16_t[]> length_;
  std::unique_ptr<uint16_t[]> prefix_;
  std::unique_ptr<uint8_t[]> last_;
  std::unique_ptr<uint8_t[]> input_;
  size_t inLength_ = 0;  // bytes in input_
  size_t inUsed_ = 0;    // of those, the bytes taken into bits_
  uint64_t bits_ = 0;
  int pending_ = 0;
  std::unique_ptr<uint8_t[]> output_;
  size_t used_ = 0;       // bytes in output_
  size_t written_ = 0;    // of those, the bytes already written to the destination
  int64_t base_ = 0;      // output offset of output_[0]
  int64_t previous_ = 0;  // output offset where the string of old_ starts
  int width_ = kMinWidthBits;
  uint32_t next_ = kFirstEntry;
  uint32_t old_ = 0;
  int status_ = kLzOk;  // the failure behind a false Restart
};

}  // namespace

int LzCompress(ITransportStream& source, ITransportStream& destination) {
  return Compress(source, destination);
}

int LzDecompress(ITransportStream& source, ITransportStream& destination) {
  const int64_t start = source.Position();
  // Reading ahead needs a source that can tell its size and so seek back; the descrambling
  // stream of large responses cannot.
  int64_t known = -1;
  try {
    known = std::max<int64_t>(0, source.Size() - start);
  } catch (const EStreamError&) {
  }
  tDecompressor decompressor(source, destination, known);
  int status = decompressor.Run();
  decompressor.ReturnUnread();
  if (status == kLzBadSource && source.Position() == start) status = kLzOk;
  return status;
}

}  // namespace q2
