#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/sleep.h"
#include "platform/text.h"

namespace q2 {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool MatchFrom(const char* n, const char* t) {
  // Iterative wildcard match with single-star backtracking.
  const char* starT = nullptr;
  const char* starN = nullptr;
  while (*n) {
    if (*t == '*') {
      starT = t++;
      starN = n;
    } else if (*t == '?' || (*t && LowerAscii(*t) == LowerAscii(*n))) {
      ++t;
      ++n;
    } else if (starT) {
      t = starT + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (*t == '*') ++t;
  return *t == '\0';
}

}  // namespace

bool MatchesTemplate(const std::string& name, const std::string& nameTemplate) {
  // Windows treats "*.*" as "everything"; a name without a dot matches "*." too.
  if (nameTemplate == "*.*") return true;
  if (MatchFrom(name.c_str(), nameTemplate.c_str())) return true;
  if (nameTemplate.size() >= 2 && nameTemplate.compare(nameTemplate.size() - 2, 2, "*.") == 0 &&
      name.find('.') == std::string::npos) {
    return MatchFrom(name.c_str(), nameTemplate.substr(0, nameTemplate.size() - 1).c_str());
  }
  return false;
}

std::vector<std::string> ListDirectory(const std::string& folder, const std::string& nameTemplate) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return names;
  errno = 0;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (MatchesTemplate(name, nameTemplate)) names.push_back(name);
  }
  int err = errno;
  closedir(dir);
  errno = err;  // 0 after a complete listing
  return names;
}

bool IsWindowsPath(const std::string& path) {
  const bool driveLetter =
      path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return driveLetter || path.find('\\') != std::string::npos;
}

bool SameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FindFileNameNoCase(const std::string& folder, const std::string& name) {
  if (FileExists(folder + name)) return name;
  for (const std::string& entry : ListDirectory(folder, "*")) {
    if (SameNoCaseAscii(entry, name) && FileExists(folder + entry)) return entry;
  }
  return std::string();
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string NotAFileKind(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? "a link to nothing" : "";
  }
  if (S_ISREG(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "not a regular file";
}

namespace {

// The last step of a move made of a copy (or a second link) and a removal: removes `from`;
// when it cannot, removes `to` again, so that the file stays where it was and only there,
// and returns false with the removal's code.
bool RemoveSourceOfCopy(const std::string& from, const std::string& to) {
  if (unlink(from.c_str()) == 0) return true;
  const int err = errno;
  unlink(to.c_str());
  errno = err;
  return false;
}

}  // namespace

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: link and unlink never replace either.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  return RemoveSourceOfCopy(from, to);
}

tWriteBesideStep WriteBeside(const std::string& path, const std::string& bytes,
                             const tWriteBeside& how) {
  // Removes the temporary file, keeping the failing call's code for the caller.
  const auto failed = [&how](tWriteBesideStep step) {
    const int err = errno;
    unlink(how.temp.c_str());
    errno = err;
    return step;
  };
  struct stat old {};
  const bool keep = (how.keepOwnerAndMode || how.keepMode) && stat(path.c_str(), &old) == 0;
  tFileHandle file;
  // A failed open created nothing. The temporary file is made new: whatever has its name (a
  // leftover, or a link someone with write access to the folder put there, to a file
  // elsewhere) is removed first, and the exclusive creation follows no link, so the bytes
  // and the mode never reach another file. A file to be held is opened for reading as well,
  // and locked before it takes the name.
  // Created with the mode it is to get (the umask may narrow it until the fchmod below), so
  // that a file meant to be closed to others is never open to them: one who opened it
  // before the fchmod would read, through that descriptor, what is written after.
  const mode_t createMode =
      keep ? (old.st_mode & 0777) : (how.mode >= 0 ? static_cast<mode_t>(how.mode) & 0777 : 0666);
  // A leftover that cannot be removed fails the step with that reason, not "file exists".
  if (unlink(how.temp.c_str()) != 0 && errno != ENOENT) return tWriteBesideStep::kCreate;
  file = tFileHandle(open(how.temp.c_str(),
                          (how.held != nullptr ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC,
                          createMode));
  if (!file.IsOpen()) return tWriteBesideStep::kCreate;
  bool ok = how.held == nullptr || file.LockExclusive(0);
  if (keep) {
    // The new file belongs to whoever writes it: give it the old one's mode, and its owner
    // when asked.
    if (how.keepOwnerAndMode && (old.st_uid != geteuid() || old.st_gid != getegid()) &&
        fchown(file.Fd(), old.st_uid, old.st_gid) != 0) {
      ok = false;
    }
    ok = ok && fchmod(file.Fd(), old.st_mode & 07777) == 0;
  } else if (how.mode >= 0) {
    ok = ok && fchmod(file.Fd(), static_cast<mode_t>(how.mode)) == 0;
  }
  ok = ok && file.Write(bytes.data(), bytes.size()) && (!how.sync || file.Sync());
  if (!ok) {
    file.Close();
    return failed(tWriteBesideStep::kWrite);
  }
  if (how.held == nullptr) file.Close();
  const bool renamed =
      how.replace ? rename(how.temp.c_str(), path.c_str()) == 0 : RenameNoReplace(how.temp, path);
  if (!renamed) return failed(tWriteBesideStep::kRename);
  if (how.held != nullptr) *how.held = std::move(file);
  return tWriteBesideStep::kDone;
}

namespace {

// The copy behind CopyFile and a move across file systems; `durable` flushes the copy's
// bytes and its folder before it counts as made.
bool CopyFileBytes(const std::string& from, const std::string& to, bool failIfExists,
                   bool durable) {
  tFileHandle in;
  if (!in.Open(from, tFileHandle::tOpen::ReadOnly)) return false;
  // A file replaced is removed first and the copy made new: whatever had the name (a link to
  // a file elsewhere, a hard link to one, a named pipe) is neither written through nor
  // waited on. A folder stays, and the creation fails with "file exists". A file that cannot
  // be removed fails the copy with that reason.
  if (!failIfExists && !DeleteFile(to) && errno != ENOENT && errno != EISDIR) return false;
  struct stat st;
  const bool known = fstat(in.Fd(), &st) == 0;
  mode_t mode = known ? (st.st_mode & 0777) : 0644;
  tFileHandle out(open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_EXCL, mode));
  if (!out.IsOpen()) return false;
  // The copy is read as its original was (the unpaid copies by the staff and the front end,
  // other users than the service): it keeps the original's mode whatever the umask (0027
  // under systemd) and, where the copier may give it (root), its owner and group, as a file
  // moved by a rename does. A copier that may not keeps the copy as its own.
  if (known) {
    // Its owner and group, else its group alone (a copier of that group), else neither.
    const bool given = (st.st_uid == geteuid() && st.st_gid == getegid()) ||
                       fchown(out.Fd(), st.st_uid, st.st_gid) == 0 ||
                       fchown(out.Fd(), static_cast<uid_t>(-1), st.st_gid) == 0;
    static_cast<void>(given);
    fchmod(out.Fd(), mode);
  }
  // A copy cut short (a full disk) is removed, keeping the failing call's code: the program
  // that reads the target folder must never take part of a file for the whole.
  const auto failed = [&out, &to]() {
    const int err = errno;
    out.Close();
    unlink(to.c_str());
    errno = err;
    return false;
  };
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in.Fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (n == 0) break;
    if (!out.Write(buffer, static_cast<size_t>(n))) return failed();
  }
  if (durable && (!out.Sync() || !FlushFolder(FileFolder(to)))) return failed();
  return true;
}

}  // namespace

bool MoveFile(const std::string& from, const std::string& to) {
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  if (RenameNoReplace(from, to)) return true;
  if (errno != EXDEV) return false;
  // Across file systems the copy's bytes and its name must be on the disk before the
  // original goes, or a power cut could leave neither whole (an order file lost).
  if (!CopyFileBytes(from, to, true, true)) return false;
  return RemoveSourceOfCopy(from, to);
}

bool CopyFile(const std::string& from, const std::string& to, bool failIfExists) {
  return CopyFileBytes(from, to, failIfExists, false);
}

bool DeleteFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return unlink(path.c_str()) == 0;
}

bool CreateDirectory(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

int LastErrorCode() { return errno; }
void SetLastErrorCode(int code) { errno = code; }

std::string SysErrorMessage(int code) {
  char buffer[256];
  // GNU strerror_r returns the message pointer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(code);
}

std::string LastErrorText() { return SysErrorMessage(errno); }

std::string ReadFileBytes(const std::string& path) {
  tFileHandle f;
  if (!f.Open(path, tFileHandle::tOpen::ReadOnly)) {
    throw std::runtime_error("Cannot open file \"" + path + "\". " + LastErrorText());
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(f.Fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Cannot read file \"" + path + "\". " + LastErrorText());
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  tFileHandle f;
  if (!f.Open(path, tFileHandle::tOpen::CreateTruncate)) {
    throw std::runtime_error("Cannot create file \"" + path + "\". " + LastErrorText());
  }
  if (!f.Write(bytes.data(), bytes.size())) {
    throw std::runtime_error("Cannot write file \"" + path + "\". " + LastErrorText());
  }
}

std::string TempFolder() {
  const char* t = getenv("TMPDIR");
  std::string folder = (t && *t) ? t : "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder;
}

tFileHandle& tFileHandle::operator=(tFileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    owned_ = other.owned_;
    other.fd_ = -1;
  }
  return *this;
}

tFileHandle::~tFileHandle() { Close(); }

void tFileHandle::Close() {
  if (fd_ >= 0 && owned_) {
    int err = errno;
    close(fd_);
    errno = err;
  }
  fd_ = -1;
  owned_ = true;
}

bool CreateUniqueFile(const std::string& folder, const std::string& prefix, std::string* name) {
  std::string pattern = folder + prefix + "XXXXXX";
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  *name = pattern;
  return true;
}

bool tFileHandle::OpenTemporary(const std::string& folder, const std::string& prefix) {
  Close();
  fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No O_TMPFILE on this file system: a named file, unlinked before anything else.
    std::string pattern = folder + prefix + "XXXXXX";
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ >= 0) unlink(pattern.c_str());
  }
  if (fd_ < 0) return false;
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

bool tFileHandle::Open(const std::string& path, tOpen mode) {
  Close();
  int flags = O_CLOEXEC;
  switch (mode) {
    case tOpen::ReadOnly:
      flags |= O_RDONLY;
      break;
    case tOpen::ReadWrite:
      flags |= O_RDWR;
      break;
    case tOpen::ReadWriteCreate:
      flags |= O_RDWR | O_CREAT;
      break;
    case tOpen::CreateTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case tOpen::CreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case tOpen::AppendCreate:
      flags |= O_RDWR | O_CREAT | O_APPEND;
      break;
  }
  fd_ = open(path.c_str(), flags, 0666);
  return fd_ >= 0;
}

bool tFileHandle::LockExclusive(int timeoutMs) {
  for (int waited = 0;; waited += 10) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (waited >= timeoutMs) {
      errno = EWOULDBLOCK;
      return false;
    }
    SleepMs(10);
  }
}

void tFileHandle::Unlock() {
  if (fd_ >= 0) flock(fd_, LOCK_UN);
}

namespace {

// Asks only for what an identity needs: a look that asks for a file's times marks them as
// seen, and the next write to the file must then stamp a fine-grained time and write the
// inode again, where writes within one clock tick otherwise share one stamp. A log line is
// looked at before each write.
bool IdentityOf(int dirFd, const char* path, int flags, tFileIdentity* identity) {
  struct statx sx;
  if (statx(dirFd, path, flags, STATX_INO | STATX_SIZE, &sx) == 0) {
    *identity = {static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
                 static_cast<uint64_t>(sx.stx_ino), static_cast<int64_t>(sx.stx_size)};
    return true;
  }
  if (errno != ENOSYS) return false;
  struct stat st;
  if (fstatat(dirFd, path, &st, flags) != 0) return false;
  *identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
               static_cast<int64_t>(st.st_size)};
  return true;
}

}  // namespace

bool FileIdentityAt(const std::string& path, tFileIdentity* identity) {
  return IdentityOf(AT_FDCWD, path.c_str(), 0, identity);
}

bool tFileHandle::Identity(tFileIdentity* identity) const {
  return fd_ >= 0 && IdentityOf(fd_, "", AT_EMPTY_PATH, identity);
}

bool PathStillNames(const std::string& path, const tFileHandle& file) {
  tFileIdentity held, named;
  if (!file.Identity(&held)) return true;
  if (!FileIdentityAt(path, &named)) return errno != ENOENT && errno != ENOTDIR;
  return named.SameFile(held);
}

bool tFileHandle::ReadAt(int64_t offset, void* buffer, size_t count, size_t* got) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd_, static_cast<char*>(buffer) + done, count - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (got) *got = done;
  return true;
}

namespace {

// Writes all `count` bytes at `offset`, or at the current position when offset < 0.
bool WriteAll(int fd, int64_t offset, const void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    const char* from = static_cast<const char*>(buffer) + done;
    ssize_t n = offset < 0 ? write(fd, from, count - done)
                           : pwrite(fd, from, count - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // nothing taken: never spin
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool tFileHandle::WriteAt(int64_t offset, const void* buffer, size_t count) {
  return WriteAll(fd_, offset < 0 ? 0 : offset, buffer, count);
}

bool tFileHandle::Write(const void* buffer, size_t count) {
  return WriteAll(fd_, -1, buffer, count);
}

bool tFileHandle::Size(int64_t* size) const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  *size = st.st_size;
  return true;
}

bool tFileHandle::Truncate(int64_t size) { return ftruncate(fd_, size) == 0; }

bool tFileHandle::Sync() { return fdatasync(fd_) == 0; }

tBackgroundSync::tBackgroundSync(tSyncFn sync)
    : sync_(sync ? std::move(sync) : [](tFileHandle& f) { return f.Sync(); }) {}

tBackgroundSync::~tBackgroundSync() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return !busy_; });
    stop_ = true;
  }
  cond_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void tBackgroundSync::Start(tFileHandle& file) {
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return !busy_; });
  // Started before anything is asked of it: a thread that cannot be made leaves no flush
  // that nobody will ever carry out (it throws std::system_error).
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  file_ = &file;
  busy_ = true;
  ok_ = true;
  error_ = 0;
  lock.unlock();
  cond_.notify_all();
}

bool tBackgroundSync::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return !busy_; });
  if (ok_) return true;
  ok_ = true;  // said once
  SetLastErrorCode(error_);
  return false;
}

bool tBackgroundSync::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

void tBackgroundSync::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cond_.wait(lock, [this] { return stop_ || file_ != nullptr; });
    if (file_ == nullptr) return;  // stopping, nothing asked for
    tFileHandle* const file = file_;
    file_ = nullptr;
    lock.unlock();
    const bool ok = sync_(*file);
    const int error = ok ? 0 : LastErrorCode();
    lock.lock();
    ok_ = ok;
    error_ = error;
    busy_ = false;
    cond_.notify_all();
  }
}

bool FlushFolder(const std::string& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

namespace {
// Where the extension of the last name begins, or npos.
size_t ExtStart(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash)
             ? dot
             : std::string::npos;
}
}  // namespace

std::string FileExt(const std::string& path) {
  const size_t dot = ExtStart(path);
  return dot == std::string::npos ? std::string() : path.substr(dot);
}

std::string WithoutFileExt(const std::string& path) { return path.substr(0, ExtStart(path)); }

std::string FileFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace q2
