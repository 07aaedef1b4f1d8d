/*
 * Finds the per-user folders from the environment, with the home directory as the base when an XDG
 * variable is of no use.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace brevanta {

namespace {

std::filesystem::path homeDirectory() {
  // An empty HOME counts as unset; the password database comes next, then /tmp.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdg(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') return v;
  return homeDirectory() / fallback;
}

}  // namespace

std::filesystem::path configDirectory() { return xdg("XDG_CONFIG_HOME", ".config") / "brevanta-guest"; }

std::filesystem::path cachesDirectory() {
  auto dir = xdg("XDG_CACHE_HOME", ".cache") / "brevanta-guest";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An error is ignored if the folder is there anyway.
  if (ec && !std::filesystem::is_directory(dir)) return {};
  return dir;
}

}  // namespace brevanta
