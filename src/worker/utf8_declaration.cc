#include "worker/utf8_declaration.h"

#include <climits>
#include <stdexcept>
#include <string_view>

#include "platform/files.h"

namespace q2 {

const char kUtf8Declaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

bool PutUtf8Declaration(const std::string& path) {
  // Read-only until the declaration goes in: with the folders watched, closing a file opened
  // for writing announces a finished file, and an order that stays for the next try would
  // start every iteration at once after the last.
  std::string bytes = ReadFileBytes(path);
  const std::string_view start(bytes);
  const bool utf8Mark = start.starts_with("\xEF\xBB\xBF");
  const std::string_view text = utf8Mark ? start.substr(3) : start;
  const bool declared = text.size() > 5 && text.starts_with("<?xml") &&
                        (text[5] == ' ' || text[5] == '\t' || text[5] == '\r' || text[5] == '\n');
  // A zero byte among the first four: text in two- or four-byte units (UTF-16 without its
  // mark, which the parser knows by "<?" in either byte order), never UTF-8 XML.
  const bool wide = start.substr(0, 4).find('\0') != std::string_view::npos;
  if (declared || wide || start.starts_with("\xFF\xFE") || start.starts_with("\xFE\xFF")) {
    return false;
  }
  bytes.insert(utf8Mark ? 3 : 0, kUtf8Declaration);

  // Hidden, and not named like an order, so that no listing of the folder takes it. The
  // file's own name is cut to leave room for the rest: a name of up to NAME_MAX bytes must
  // not give a temporary name too long to make (only this thread writes these, one at a time).
  constexpr size_t kPrefix = sizeof(".q2decl-") - 1, kSuffix = sizeof(".part") - 1;
  tWriteBeside how;
  how.temp = FileFolder(path) + ".q2decl-" +
             FileNameOf(path).substr(0, NAME_MAX - kPrefix - kSuffix) + ".part";
  how.sync = true;
  how.keepMode = true;
  if (WriteBeside(path, bytes, how) != tWriteBesideStep::kDone) {
    throw std::runtime_error("Cannot write file \"" + path + "\". " + LastErrorText());
  }
  return true;
}

}  // namespace q2
