// FTP folders as sources of order and command files: every file of a remote folder is
// downloaded into a local folder and then deleted on the server. Log lines carry the
// prefix "thrd.ftp : ". Called by the worker thread once per iteration, before it lists
// the local folders.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/con_settings.h"

namespace q2 {

inline constexpr long kFTPConnectTimeoutMs = 30'000;
// A reply, or a transfer that moves no byte, stalled this long fails the poll.
inline constexpr long kFTPStallTimeoutS = 60;
// The longest one transfer (a listing, a download, a deletion) may take as a whole, from
// connecting to its last reply. The stall limit alone applies to each reply of the control
// connection, of which a transfer has several on a fresh connection: a server that answers
// each just within it held the worker for many minutes, past the service watchdog (300 s).
inline constexpr long kFTPTransferTimeoutMs = 120'000;
// A longer listing is refused rather than held in memory.
inline constexpr size_t kFTPMaxListingBytes = 16u << 20;
// The default bound on one downloaded file, in bytes: the worker's default MaxFileSizeKB.
inline constexpr int64_t kFTPDefaultMaxFileBytes = int64_t{16384} * 1024;

// Logs "thrd.ftp : listing " + ComposeURL(endpoint, false, true), logs in to Host:Port (21
// when Port is 0) as Login/Password (anonymous when Login is empty), changes to Route as it
// stands (an empty Route sends "CWD " with the empty name, which most servers refuse: the
// poll then fails with the server's answer) and lists it. Each entry of kind
// file, in listing order, is logged as "thrd.ftp : found item NAME", downloaded in binary to
// localFolder + NAME and deleted on the server; directories and other kinds are left alone.
// A name that is not a plain file name ("." or "..", with "/", "\" or a control character)
// is skipped with a warning. A download goes to a hidden temporary file in localFolder and
// is renamed into place when complete; an existing local file of the name is never
// replaced: the download fails and the remote file stays. A file larger than maxFileBytes
// (by the size the server gives, else by the bytes that come, the transfer stopped there)
// is not fetched: it stays on the server, with the warning "thrd.ftp : skipped item NAME:
// larger than the limit of N bytes (MaxFileSizeKB); it stays on the server" at every poll.
// Returns true when at least one file was fetched. Throws std::runtime_error on any failure,
// after the connection is closed: "FTP folder URL: cannot list|download NAME|delete NAME: "
// and the FTP client's message (URL as in the listing line); files fetched before it
// stay fetched (and deleted remotely). `localFolder` must name an existing folder; a
// missing trailing "/" is supplied.
// A file whose deletion on the server failed is in the local folder (fetched now or by an
// earlier poll) and still on the server: tFTPDeleteFailure, naming it.
bool FetchFTPFolder(const tConSettings& endpoint, const std::string& localFolder,
                    int64_t maxFileBytes = kFTPDefaultMaxFileBytes);

// Replaces kFTPTransferTimeoutMs (milliseconds; 0 restores it), for tests.
void SetFTPTransferTimeLimit(long ms);

class tFTPDeleteFailure : public std::runtime_error {
 public:
  tFTPDeleteFailure(const std::string& message, std::string name)
      : std::runtime_error(message), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Fetches the order folder ftpOrders into orderDir when configured (Host not empty); only when
// that fetched nothing, the command folder ftpCommands into cmdDir. So orders always arrive
// before the commands that refer to them. Returns true when a file was fetched. Throws as
// FetchFTPFolder. With neither endpoint configured nothing happens and nothing is logged.
// `commandsOnServer`, when given, holds the names of local command files that the server
// still offers (their deletion there failed): a name is added when that happens and all are
// cleared by a poll of the command folder that succeeds. Such a file must not be carried out
// meanwhile: the next poll of the command folder would fetch it again. `maxFileBytes` bounds
// each file of both folders, as for FetchFTPFolder.
bool PollFTP(const tConSettings& ftpOrders, const std::string& orderDir,
             const tConSettings& ftpCommands, const std::string& cmdDir,
             std::set<std::string>* commandsOnServer = nullptr,
             int64_t maxFileBytes = kFTPDefaultMaxFileBytes);

}  // namespace q2
