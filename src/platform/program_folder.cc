#include "platform/program_folder.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace q2 {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  std::string path(buffer, static_cast<size_t>(n));
  // The link of a program whose file was replaced (a package upgrade under the running
  // service) or removed reads "PATH (deleted)": the program's name is still PATH's, and
  // the map and the journal named after it must not become new, empty files.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted) && !FileExists(path)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::string ExecutableName() { return FileNameOf(ExecutablePath()); }

std::string ProgramFolder() {
  const char* home = getenv("QUILLON2_HOME");
  std::string folder;
  if (home && *home) {
    // A relative folder is taken from the working folder now: the folders derived from it
    // (the window's proposals, the default log folder) must be full paths, as the worker's
    // start refuses relative ones and the service runs in "/".
    folder = home;
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(folder, ec);
    if (folder.front() != '/' && !ec) folder = full.lexically_normal().string();
  } else {
    std::string path = ExecutablePath();
    size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  }
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string FindFileNoCase(const std::string& folder, const std::string& name) {
  const std::string found = FindFileNameNoCase(folder, name);
  return folder + (found.empty() ? name : found);
}

std::string SettingsFilePath() { return FindFileNoCase(ProgramFolder(), "Quillon2.INI"); }

std::string MapFilePath() {
  std::string name = ExecutableName();
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  // A map carried over from Windows is named after "Quillon2.exe": "Quillon2.map".
  return FindFileNoCase(ProgramFolder(), name + ".map");
}

}  // namespace q2
