// Helpers shared by the test suites: temporary folders that clean up after themselves, and
// locales generated where a test needs one.
#pragma once

#include <locale.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace q2test {

// Runs `body` in a child process whose files may grow to `bytes` at most, with SIGXFSZ
// ignored, so that a write beyond that fails as it would on a full disk. Returns what `body`
// returned, as the child's exit status (0 to 255), or -1 when the child did not exit so.
inline int InChildWithFileSizeLimit(rlim_t bytes, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs `write`, which should throw a std::runtime_error naming `path`, on a disk that takes
// `bytes` at most (see above), and looks at what it left. Returns 0 when it failed so and
// left no file at `path`; otherwise the sum of the faults seen: 1 the write reported done,
// 2 its message lacks the file, 4 part of the file left behind.
inline int CutShortFaults(rlim_t bytes, const std::string& path,
                          const std::function<void()>& write) {
  return InChildWithFileSizeLimit(bytes, [&] {
    int found = 0;
    try {
      write();
      found |= 1;
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()).find(path) == std::string::npos) found |= 2;
    }
    if (std::filesystem::exists(path)) found |= 4;
    return found;
  });
}
inline constexpr const char* kCutShortFaults =
    "1: reported done; 2: the message lacks the file; 4: part of the file left";

// Runs `body` in a child process as the unprivileged user 65534 (nobody), for a test run as
// root to meet the permission checks that root passes. Returns what `body` returned, as the
// child's exit status, 2 when the child could not become that user, -1 when it did not exit.
inline int InChildAsNobody(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs `action` as nobody (above), which should throw a std::runtime_error with exactly
// `message`. Returns 0 when it did; 1 when it went through, 3 for another message.
inline int FailsAsNobodyWith(const std::function<void()>& action, const std::string& message) {
  return InChildAsNobody([&] {
    try {
      action();
    } catch (const std::runtime_error& e) {
      return e.what() == message ? 0 : 3;
    }
    return 1;
  });
}
inline constexpr const char* kFailsAsNobodyWith =
    "1: it went through; 2: not run as nobody; 3: another message";

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "q2test.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder with a trailing "/".
  std::string path() const { return path_ + "/"; }

 private:
  std::string path_;
};

// Makes sure the locale `name` (for example "ru_RU.UTF-8", listed in the archive as
// `archiveName`, "ru_RU.utf8") is installed: when it is not, it is generated from the
// sources of Debian's locales package with localedef into the system's locale archive (root
// only). Returns "" when the locale can be used, else why not. The archive is looked at with
// localedef, not in this process: glibc maps the archive once, so a locale looked for in
// vain before it was generated stays unknown to the process.
inline std::string MakeLocale(const std::string& source, const std::string& charmap,
                              const std::string& name, const std::string& archiveName) {
  const std::string listed =
      "localedef --list-archive 2>/dev/null | grep -qx '" + archiveName + "'";
  int rc = 0;
  if (std::system(listed.c_str()) != 0) {
    if (!std::filesystem::exists("/usr/share/i18n/locales/" + source)) {
      return "the locale source /usr/share/i18n/locales/" + source +
             " is missing (Debian package locales)";
    }
    // localedef exits 1 after mere warnings; whether the locale loads is what counts.
    const std::string generate =
        "localedef -c -i " + source + " -f " + charmap + " " + name + " >/dev/null 2>&1";
    rc = std::system(generate.c_str());
  }
  locale_t loc = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(0));
  if (loc != static_cast<locale_t>(0)) {
    freelocale(loc);
    return std::string();
  }
  return "localedef could not generate " + name + " (exit status " + std::to_string(rc) +
         "; writing the system's locale archive needs root)";
}

}  // namespace q2test
