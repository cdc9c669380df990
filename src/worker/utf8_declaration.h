// The UTF-8 declaration put in front of an order file that does not declare its encoding,
// so that the file reads as UTF-8 wherever it goes next (the old orders, the unpaid copies).
#pragma once

#include <string>

namespace q2 {

// The 40 bytes put in.
extern const char kUtf8Declaration[];

// Puts kUtf8Declaration into the file at `path` where the file stays readable: in front of
// its bytes, or behind a UTF-8 byte-order mark (the parser takes the mark only as the first
// bytes). A file that starts with a declaration (one without an encoding means UTF-8), a
// UTF-16 mark or UTF-16 text without its mark is left as it is: a second declaration, or an
// 8-bit line in front of UTF-16 text, would make it unreadable. Returns true when the
// declaration went in.
//
// The new content is written beside the file, flushed and renamed over it, keeping its
// permission bits: a failure (a full disk) or a crash leaves the file as it was, never part
// of a rewrite. Throws std::runtime_error with the system's message on failure.
bool PutUtf8Declaration(const std::string& path);

}  // namespace q2
