#include "notify/ftp.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/service_notify.h"
#include "notify/curl_easy.h"
#include "notify/ftp_listing.h"
#include "platform/files.h"

namespace q2 {

namespace {

constexpr long kDefaultFTPPort = 21;
std::atomic<long> gTransferTimeoutMs{kFTPTransferTimeoutMs};
constexpr int kPartFileAttempts = 16;
// The directory change to an empty name: the command, its space and no name.
constexpr const char* kEmptyFolderChange = "CWD ";

// A download in progress: a hidden file beside its target, named so that no file template
// of the worker ("*.xml") matches it. Removed on destruction unless kept. Takes at most
// `limit` bytes, so that a remote file of any size cannot fill the disk.
class tPartFile final {
 public:
  tPartFile(const std::string& folder, int64_t limit) : limit_(limit) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < kPartFileAttempts; ++attempt) {
      char tag[17];
      std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(random()));
      path_ = folder + ".q2ftp-" + tag + ".part";
      file_ = std::fopen(path_.c_str(), "wbx");  // exclusive: never reuses someone's file
      if (file_ != nullptr) return;
      if (errno != EEXIST) break;
    }
    const int error = errno;
    throw std::runtime_error("Cannot create file \"" + path_ + "\". " + SysErrorMessage(error));
  }
  tPartFile(const tPartFile&) = delete;
  tPartFile& operator=(const tPartFile&) = delete;
  ~tPartFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!kept_) DeleteFile(path_);
  }

  const std::string& path() const { return path_; }

  // Appends downloaded bytes; a short write keeps the system's reason for the failure that
  // the client then reports only as its own ("failure writing output"). Bytes past the
  // limit are refused, which stops the transfer.
  size_t Write(const char* data, size_t count) {
    if (count > static_cast<uint64_t>(limit_ - bytes_)) {
      overLimit_ = true;
      return 0;
    }
    bytes_ += static_cast<int64_t>(count);
    const size_t written = std::fwrite(data, 1, count, file_);
    if (written < count && writeError_ == 0) writeError_ = errno;
    return written;
  }
  // Throws the write failure kept by Write, if any.
  void CheckWritten() const {
    if (writeError_ != 0) {
      throw std::runtime_error("Cannot write file \"" + path_ + "\". " +
                               SysErrorMessage(writeError_));
    }
  }

  // Flushes and closes; throws when the data did not reach the file.
  void Close() {
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) {
      const int error = errno;
      throw std::runtime_error("Cannot write file \"" + path_ + "\". " + SysErrorMessage(error));
    }
  }
  void Keep() { kept_ = true; }
  bool OverLimit() const { return overLimit_; }

 private:
  std::string path_;
  int64_t limit_;
  int64_t bytes_ = 0;
  bool overLimit_ = false;
  std::FILE* file_ = nullptr;
  bool kept_ = false;
  int writeError_ = 0;
};

size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
  return static_cast<tPartFile*>(user)->Write(data, size * count);
}

size_t AppendListing(char* data, size_t size, size_t count, void* user) {
  auto* listing = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  if (listing->size() + bytes > kFTPMaxListingBytes) return 0;  // aborts the transfer
  listing->append(data, bytes);
  return bytes;
}

// An open file for reading, closed on destruction; throws when it cannot be opened.
class tReadFile final {
 public:
  explicit tReadFile(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb")) {
    if (file_ == nullptr) Fail();
  }
  tReadFile(const tReadFile&) = delete;
  tReadFile& operator=(const tReadFile&) = delete;
  ~tReadFile() { std::fclose(file_); }

  // Fills `buffer` as far as the file goes; the count read, short only at the end.
  size_t Read(char* buffer, size_t size) {
    const size_t count = std::fread(buffer, 1, size, file_);
    if (count < size && std::ferror(file_)) Fail();
    return count;
  }

 private:
  [[noreturn]] void Fail() const {
    const int error = errno;
    throw std::runtime_error("Cannot read file \"" + path_ + "\". " + SysErrorMessage(error));
  }

  std::string path_;
  std::FILE* file_;
};

// True when the two files hold the same bytes; throws when either cannot be read.
bool SameFileBytes(const std::string& pathA, const std::string& pathB) {
  tReadFile a(pathA), b(pathB);
  std::vector<char> bufferA(64 * 1024), bufferB(bufferA.size());
  for (;;) {
    const size_t countA = a.Read(bufferA.data(), bufferA.size());
    const size_t countB = b.Read(bufferB.data(), bufferB.size());
    if (countA != countB ||
        !std::equal(bufferA.begin(), bufferA.begin() + countA, bufferB.begin())) {
      return false;
    }
    if (countA < bufferA.size()) return true;  // both ended
  }
}

// Puts the bytes of a file on the disk; throws when that fails.
void SyncFile(const std::string& path) {
  tFileHandle file;
  if (!file.Open(path, tFileHandle::tOpen::ReadOnly) || !file.Sync()) {
    throw std::runtime_error("Cannot flush file \"" + path + "\". " + LastErrorText());
  }
}

// Puts the names of the folder on the disk; throws when that fails.
void SyncFolder(const std::string& folder) {
  if (!FlushFolder(folder)) {
    throw std::runtime_error("Cannot flush the folder \"" + folder + "\". " + LastErrorText());
  }
}

// What a download did with the local file.
enum class tDownload {
  kFetched,         // the file is new in the local folder
  kAlreadyFetched,  // the local file of that name already held the same bytes
  kTooLarge,        // the remote file is larger than the limit: not fetched
};

// The name as it may appear in a log line: control characters shown as \xNN.
std::string Printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One logged-in FTP connection to one remote folder. libcurl keeps the control connection
// open between the transfers of the session and sends QUIT when the session ends.
//
// URLs: the folder is one opaque path segment, "ftp://host:port/" + %-encoded Route + "/",
// fetched with one CWD ("single CWD" method), so the server gets Route exactly as configured,
// absolute or not. An empty Route cannot be put in a URL (libcurl would send no CWD and
// take the log-in folder): "ftp://host:port/" is fetched after a quoted "CWD " with the
// empty name, and the server's answer decides (most refuse it, and the poll fails).
class tFTPSession final {
 public:
  explicit tFTPSession(const tConSettings& endpoint) : endpoint_(endpoint) {
    const long port = endpoint.Port == 0 ? kDefaultFTPPort : endpoint.Port;
    folderURL_ = "ftp://" + endpoint.Host + ":" + std::to_string(port) + "/";
    if (!endpoint.Route.empty()) folderURL_ += EncodeURLSegment(endpoint.Route) + "/";
    if (endpoint.Route.empty()) emptyFolderChange_.Append(kEmptyFolderChange);
  }
  tFTPSession(const tFTPSession&) = delete;
  tFTPSession& operator=(const tFTPSession&) = delete;

  // The entries of the folder: MLSD, or LIST when the server does not know MLSD. Lines
  // that stand for no entry the parser knows go to `unread`.
  std::vector<tFTPEntry> List(std::vector<std::string>* unread) {
    std::string listing;
    Prepare(folderURL_);
    easy_.Set(CURLOPT_CUSTOMREQUEST, "MLSD");
    easy_.Set(CURLOPT_WRITEFUNCTION, AppendListing);
    easy_.Set(CURLOPT_WRITEDATA, static_cast<void*>(&listing));
    CURLcode code = easy_.Perform();
    if (code == CURLE_OK) return ParseFTPListing(listing, true, unread);
    const long reply = easy_.ResponseCode();
    if (reply != 500 && reply != 502) easy_.Check(code);  // 500/502: command unknown

    listing.clear();
    Prepare(folderURL_);
    easy_.Set(CURLOPT_WRITEFUNCTION, AppendListing);
    easy_.Set(CURLOPT_WRITEDATA, static_cast<void*>(&listing));
    easy_.Check(easy_.Perform());
    return ParseFTPListing(listing, false, unread);
  }

  // Downloads `name` to `target` (in `folder`), never replacing an existing file. When
  // `target` already exists the download still runs, into the temporary file only, and is
  // compared with it: the same bytes mean that an earlier poll fetched this remote file and
  // failed to delete it on the server (kAlreadyFetched; `target` stays as it is), other bytes
  // are a failure. A remote file larger than `maxBytes` is not fetched (kTooLarge): refused
  // by the size the server gives (SIZE), else stopped when its bytes pass the limit.
  tDownload Download(const std::string& name, const std::string& folder, const std::string& target,
                     int64_t maxBytes) {
    if (DirectoryExists(target)) {
      throw std::runtime_error("Destination file already exists: " + target);
    }
    const bool targetExisted = FileExists(target);
    tPartFile part(folder, maxBytes);
    Prepare(folderURL_ + EncodeURLSegment(name));
    easy_.Set(CURLOPT_WRITEFUNCTION, WriteToFile);
    easy_.Set(CURLOPT_WRITEDATA, static_cast<void*>(&part));
    easy_.Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    const CURLcode code = easy_.Perform();
    if (code == CURLE_FILESIZE_EXCEEDED || part.OverLimit()) return tDownload::kTooLarge;
    if (code != CURLE_OK) part.CheckWritten();
    easy_.Check(code);
    part.Close();
    if (targetExisted) {
      if (!SameFileBytes(part.path(), target)) {
        throw std::runtime_error("Destination file already exists: " + target +
                                 " (its content differs from the remote file)");
      }
      // The poll that fetched it may have failed before the file was on the disk.
      SyncFile(target);
      SyncFolder(folder);
      return tDownload::kAlreadyFetched;
    }
    // The remote copy is deleted next: until then the file must be on the disk under its
    // name, or a power cut could leave the order folder without it (or with an empty file of
    // the name, which would then hold the folder back) while the server no longer has it.
    // Its bytes first, so that the name never stands for less than the whole file.
    SyncFile(part.path());
    if (!RenameNoReplace(part.path(), target)) {
      throw std::runtime_error("Cannot rename \"" + part.path() + "\" to \"" + target + "\". " +
                               LastErrorText());
    }
    part.Keep();
    SyncFolder(folder);
    return tDownload::kFetched;
  }

  // DELE after the (empty) request has changed into the folder, so that the command always
  // runs in the folder, also on a fresh connection.
  void Delete(const std::string& name) {
    tCurlList commands;
    commands.Append("DELE " + name);
    Prepare(folderURL_);
    easy_.Set(CURLOPT_NOBODY, 1L);
    easy_.Set(CURLOPT_POSTQUOTE, commands.get());
    easy_.Check(easy_.Perform());
  }

 private:
  void Prepare(const std::string& url) {
    // Each transfer is bounded as a whole (kFTPTransferTimeoutMs), and a poll is several.
    WatchdogKeepAlive();
    easy_.Reset();
    easy_.Set(CURLOPT_URL, url.c_str());
    easy_.Set(CURLOPT_PROTOCOLS_STR, "ftp");
    easy_.Set(CURLOPT_PROXY, "");
    easy_.Set(CURLOPT_PATH_AS_IS, 1L);
    easy_.Set(CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    if (endpoint_.Route.empty()) easy_.Set(CURLOPT_QUOTE, emptyFolderChange_.get());
    if (!endpoint_.Login.empty()) {
      easy_.Set(CURLOPT_USERNAME, endpoint_.Login.c_str());
      easy_.Set(CURLOPT_PASSWORD, endpoint_.Password.c_str());
    }
    easy_.Set(CURLOPT_CONNECTTIMEOUT_MS, kFTPConnectTimeoutMs);
    easy_.Set(CURLOPT_SERVER_RESPONSE_TIMEOUT, kFTPStallTimeoutS);
    easy_.Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    easy_.Set(CURLOPT_LOW_SPEED_TIME, kFTPStallTimeoutS);
    easy_.Set(CURLOPT_TIMEOUT_MS, gTransferTimeoutMs.load());
  }

  const tConSettings& endpoint_;
  std::string folderURL_;
  tCurlList emptyFolderChange_;  // the quoted "CWD " of an empty Route
  tCurlEasy easy_;
};

}  // namespace

void SetFTPTransferTimeLimit(long ms) { gTransferTimeoutMs = ms > 0 ? ms : kFTPTransferTimeoutMs; }

bool FetchFTPFolder(const tConSettings& endpoint, const std::string& localFolder,
                    int64_t maxFileBytes) {
  WriteLog("thrd.ftp : listing " + ComposeURL(endpoint, false, true), kLogNote, 0);
  if (localFolder.empty()) throw std::runtime_error("FTP local folder unspecified");
  const std::string folder = IncludeTrailingDelimiter(localFolder);

  // The failure is logged by the worker alone on a "thrd: " line: it says which folder,
  // which step and which file, before the client's reason (which names none of them).
  const std::string where = "FTP folder " + ComposeURL(endpoint, false, true) + ": ";
  tFTPSession session(endpoint);
  std::vector<tFTPEntry> entries;
  std::vector<std::string> unread;
  try {
    entries = session.List(&unread);  // connects and logs in first
  } catch (const std::exception& e) {
    throw std::runtime_error(where + "cannot list: " + e.what());
  }
  // A file on a line of a listing form not known here would never be fetched: say so at
  // every poll, as for a name that is not safe.
  for (const std::string& line : unread) {
    WriteLog("thrd.ftp : cannot read the listing line \"" + Printable(line) +
                 "\"; a file it names is not fetched",
             kLogWarning, 0);
  }
  bool fetched = false;
  for (const tFTPEntry& entry : entries) {
    if (entry.Kind != tFTPEntryKind::ekFile) continue;
    if (!IsSafeFTPName(entry.Name)) {
      WriteLog("thrd.ftp : skipped item with unsafe name \"" + Printable(entry.Name) + "\"",
               kLogWarning, 0);
      continue;
    }
    // The server's limit may be in characters: a name it holds may not fit here, and would
    // fail every poll (and so hold back the local folders) once downloaded.
    if (entry.Name.size() > NAME_MAX) {
      WriteLog("thrd.ftp : skipped item \"" + entry.Name + "\": its name is " +
                   std::to_string(entry.Name.size()) +
                   " bytes, longer than a local file name may be (" + std::to_string(NAME_MAX) +
                   "); it stays on the server",
               kLogWarning, 0);
      continue;
    }
    WriteLog("thrd.ftp : found item " + entry.Name, kLogNote, 0);
    tDownload download;
    try {
      download = session.Download(entry.Name, folder, folder + entry.Name, maxFileBytes);
    } catch (const std::exception& e) {
      throw std::runtime_error(where + "cannot download " + entry.Name + ": " + e.what());
    }
    // The worker would set such a file aside unread; left on the server, it holds back
    // neither the files after it nor later polls, and is named at every poll.
    if (download == tDownload::kTooLarge) {
      WriteLog("thrd.ftp : skipped item " + entry.Name + ": larger than the limit of " +
                   std::to_string(maxFileBytes) + " bytes (MaxFileSizeKB); it stays on the server",
               kLogWarning, 0);
      continue;
    }
    // After an earlier delete failed, the remote file would otherwise come back at every poll
    // and fail it, before the local folders are ever listed again. A delete that fails again
    // fails the poll as before: the local file is not handled (and moved away) while the
    // server still offers the remote one, which would then be fetched and placed again.
    try {
      session.Delete(entry.Name);
    } catch (const std::exception& e) {
      throw tFTPDeleteFailure(where + "cannot delete " + entry.Name + ": " + e.what(), entry.Name);
    }
    if (download == tDownload::kAlreadyFetched) {
      WriteLog("thrd.ftp : item " + entry.Name +
                   " was already fetched (the local file holds the same bytes); deleted it on "
                   "the server now",
               kLogWarning, 0);
    }
    fetched = true;
  }
  return fetched;
}

bool PollFTP(const tConSettings& ftpOrders, const std::string& orderDir,
             const tConSettings& ftpCommands, const std::string& cmdDir,
             std::set<std::string>* commandsOnServer, int64_t maxFileBytes) {
  bool fetched = false;
  if (!ftpOrders.Host.empty()) fetched = FetchFTPFolder(ftpOrders, orderDir, maxFileBytes);
  if (!ftpCommands.Host.empty() && !fetched) {
    try {
      fetched = FetchFTPFolder(ftpCommands, cmdDir, maxFileBytes);
    } catch (const tFTPDeleteFailure& e) {
      if (commandsOnServer != nullptr) commandsOnServer->insert(e.Name());
      throw;
    }
    if (commandsOnServer != nullptr) commandsOnServer->clear();
  }
  return fetched;
}

}  // namespace q2
