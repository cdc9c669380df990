// File-system operations of the program, with Windows semantics where the system relies on
// them: name templates match without regard to letter case, a move never replaces an
// existing target, and every failing call leaves an error code for LastErrorText().
// Callable from any thread; the last error is per thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace q2 {

// Names (without folder) of the entries of `folder` whose names match `nameTemplate`
// ("*" and "?" wildcards, letter case ignored). Hidden files and sub-folders whose names
// match are listed too; "." and ".." never. The order is the directory's own (no sorting).
// A folder that cannot be read gives an empty list and sets the last error.
std::vector<std::string> ListDirectory(const std::string& folder, const std::string& nameTemplate);

// True when `name` matches `nameTemplate` ("*", "?"), ignoring ASCII letter case.
bool MatchesTemplate(const std::string& name, const std::string& nameTemplate);

// True for a path written for Windows: one that begins with a drive letter ("C:") or holds
// a backslash ("C:\Quillon\orders\", "\\server\share"). Here it would name an odd folder
// relative to the working folder.
bool IsWindowsPath(const std::string& path);

// The extension of a path's last name with its dot ("55.xml" gives ".xml"), empty when the
// name has none; and the path without it ("/a.b/55.xml" gives "/a.b/55").
std::string FileExt(const std::string& path);
std::string WithoutFileExt(const std::string& path);
// A path's folder with its trailing "/" ("/a/b.map" gives "/a/"), empty for a bare name; and
// its last name ("/a/b.map" gives "b.map").
std::string FileFolder(const std::string& path);
std::string FileNameOf(const std::string& path);

// True when two folder paths name the same folder whatever their spelling ("a/b/", "a/./b",
// a link to it); folders that do not exist are compared by their normalised spelling.
bool SameFolder(const std::string& a, const std::string& b);

bool FileExists(const std::string& path);  // a regular file (or link to one)
// The name of the regular file in `folder` whose name equals `name` without regard to ASCII
// letter case, as a Windows folder finds it: `name` itself when that file exists, else the
// first such entry of the listing; empty when there is none.
std::string FindFileNameNoCase(const std::string& folder, const std::string& name);
bool DirectoryExists(const std::string& path);  // a folder
// What the entry `path` is when it is there but is no regular file, links followed: "a
// folder", "a named pipe", "a socket", "a device" or "a link to nothing" (so a file of a
// folder's listing can be refused before it is opened: opening a named pipe for reading
// waits for a writer, for ever; a device may never end). Empty for a regular file, a link to
// one, or a name that is not there.
std::string NotAFileKind(const std::string& path);

// Moves a file; fails (false, last error "file exists") when `to` exists. Across file
// systems the file is copied and the source deleted, as Windows' move does, once the copy
// and its folder have been flushed to the disk.
bool MoveFile(const std::string& from, const std::string& to);
// Copies a file, replacing `to` when it exists unless failIfExists (what had the name is
// removed, never written through). A copy that fails after `to` was opened removes it
// rather than leave part of the file there.
bool CopyFile(const std::string& from, const std::string& to, bool failIfExists = false);
// Renames in place without ever replacing an existing target.
bool RenameNoReplace(const std::string& from, const std::string& to);
bool DeleteFile(const std::string& path);
bool CreateDirectory(const std::string& path);
// Makes the folder's entries durable (the renames, creations and deletions in it reach the
// disk); false (last error set) on failure.
bool FlushFolder(const std::string& folder);

class tFileHandle;

// How WriteBeside puts a new content in place of a file.
struct tWriteBeside {
  std::string temp;               // written first, beside the target (the same folder)
  bool replace = true;            // false: an existing target stays and the rename fails
  bool sync = false;              // the new content reaches the disk before the rename
  int mode = -1;                  // the new file's permission bits; -1: 0666 less the umask
  bool keepOwnerAndMode = false;  // an existing target's owner and mode pass to the new file
  bool keepMode = false;          // its mode alone; the new file belongs to whoever writes it
  // When set, the new file stays open here for reading and writing, locked (LockExclusive)
  // before it takes the name, so that a holder of the old file holds the new one without a
  // gap; a lock that cannot be taken counts as kWrite.
  tFileHandle* held = nullptr;
};
// The step at which WriteBeside failed, kDone when it did not.
enum class tWriteBesideStep { kDone, kCreate, kWrite, kRename };
// Writes `bytes` to how.temp and renames it to `path`, so that a reader, a failure or (with
// sync) a crash finds the old content or the new one, never a part. After a failure the
// temporary file is gone and the last error holds the failing call's code (EEXIST for a
// target that may not be replaced). Owner, mode and sync failures count as kWrite.
tWriteBesideStep WriteBeside(const std::string& path, const std::string& bytes,
                             const tWriteBeside& how);

// The operating system's message for the calling thread's last error (errno), and the code.
int LastErrorCode();
void SetLastErrorCode(int code);
std::string LastErrorText();
std::string SysErrorMessage(int code);

// Whole content of a file; throws std::runtime_error with the system's message on failure.
std::string ReadFileBytes(const std::string& path);
// Creates or truncates a file and writes `bytes`; throws on failure.
void WriteFileBytes(const std::string& path, const std::string& bytes);

// The system's temporary folder, with a trailing "/".
std::string TempFolder();

// Which file a name or a handle leads to (device and inode), and its size.
struct tFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  bool SameFile(const tFileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};
// The file that `path` names (links followed); false (last error set) when there is none.
bool FileIdentityAt(const std::string& path, tFileIdentity* identity);

// An open file descriptor, closed on destruction. Random-access reads and writes, size,
// truncation, flush and an advisory whole-file lock (released when the handle closes).
class tFileHandle final {
 public:
  // CreateNew fails when the name exists, whatever it is (a link included).
  enum class tOpen {
    ReadOnly,
    ReadWrite,
    ReadWriteCreate,
    CreateTruncate,
    CreateNew,
    AppendCreate
  };
  tFileHandle() = default;
  explicit tFileHandle(int fd) : fd_(fd) {}
  // A handle on a descriptor that belongs to someone else: never closed by this object.
  static tFileHandle Borrow(int fd) {
    tFileHandle h(fd);
    h.owned_ = false;
    return h;
  }
  tFileHandle(const tFileHandle&) = delete;
  tFileHandle& operator=(const tFileHandle&) = delete;
  tFileHandle(tFileHandle&& other) noexcept : fd_(other.fd_), owned_(other.owned_) {
    other.fd_ = -1;
  }
  tFileHandle& operator=(tFileHandle&& other) noexcept;
  ~tFileHandle();

  // Opens `path`; false (last error set) on failure.
  bool Open(const std::string& path, tOpen mode);
  // Opens a new file in `folder` that has no name from the start (or is unlinked at once
  // where the file system cannot do that), so that it never outlives its handle, a crash
  // included; read and write, sequential access hinted. False (last error set) on failure.
  bool OpenTemporary(const std::string& folder, const std::string& prefix);
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close();

  // Exclusive advisory lock. Waits up to timeoutMs (0: try once). False when not obtained.
  bool LockExclusive(int timeoutMs);
  // Releases the lock taken with LockExclusive (closing the handle releases it as well).
  void Unlock();
  bool Identity(tFileIdentity* identity) const;

  // All of these return false (last error set) on failure.
  bool ReadAt(int64_t offset, void* buffer, size_t count, size_t* got);
  bool WriteAt(int64_t offset, const void* buffer, size_t count);
  bool Write(const void* buffer, size_t count);  // at the current position
  bool Size(int64_t* size) const;
  bool Truncate(int64_t size);
  bool Sync();  // data reaches the disk

 private:
  int fd_ = -1;
  bool owned_ = true;
};

// False when `path` no longer names the open `file`: removed or replaced by another file
// (by hand) while it was held, so that what is written to the handle would be lost at the
// next open. True as well when either cannot be looked at for another reason.
bool PathStillNames(const std::string& path, const tFileHandle& file);

// Flushes a file on a thread of its own, so that its caller can go on with work that does
// not depend on the flush (a request that changes nothing elsewhere) and wait for the flush
// only where it matters. One flush at a time; nobody else may use the handle from Start
// until Wait has returned. The thread is started with the first flush and ends with the
// object, which waits for a flush under way.
class tBackgroundSync final {
 public:
  // `sync` flushes the handle it is given, false with the last error set on failure; empty
  // (the default) is tFileHandle::Sync. A test gives its own to slow a flush or fail it.
  using tSyncFn = std::function<bool(tFileHandle&)>;
  explicit tBackgroundSync(tSyncFn sync = nullptr);
  tBackgroundSync(const tBackgroundSync&) = delete;
  tBackgroundSync& operator=(const tBackgroundSync&) = delete;
  ~tBackgroundSync();

  // Starts flushing `file`; a flush already under way is waited for first (its outcome
  // is then lost: call Wait before starting another).
  void Start(tFileHandle& file);
  // Waits for the flush under way. True when it succeeded or none was under way; false
  // with the calling thread's last error set to the flush's error code (said once: the
  // next Wait is true).
  bool Wait();
  bool Pending() const;

 private:
  void Run();

  const tSyncFn sync_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  tFileHandle* file_ = nullptr;  // the flush asked for, until the thread takes it
  bool busy_ = false;            // a flush asked for or under way
  bool ok_ = true;               // the outcome of the last flush
  int error_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Creates a new empty file with a unique name made from `prefix` in `folder` (ending in
// "/"); false (last error set) on failure.
bool CreateUniqueFile(const std::string& folder, const std::string& prefix, std::string* name);

}  // namespace q2
