#include "src/paths/paths.h"

#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "lib/base/utf8.h"
#include "src/config/env.h"

namespace tolvo::paths {
namespace {

// Joins like a path join: an absolute rest replaces the base.
std::string join(const std::string& base, std::string_view rest) {
  if (rest.starts_with('/')) return std::string(rest);
  std::string out = base;
  if (!out.ends_with('/')) out.push_back('/');
  out.append(rest);
  return out;
}

}  // namespace

std::optional<std::string> home_dir() {
  if (std::optional<std::string> home = config::env::raw("HOME")) return utf8::lossy(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw;
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr) {
    return std::nullopt;
  }
  return utf8::lossy(result->pw_dir);
}

std::optional<std::string> state_home() {
  if (std::optional<std::string> v = config::env::raw("XDG_STATE_HOME"); v && v->starts_with('/')) {
    return utf8::lossy(*v);
  }
  if (auto home = home_dir(); home && home->starts_with('/')) return join(*home, ".local/state");
  return std::nullopt;
}

std::string expand_home(std::string_view path) {
  std::string_view rest;
  if (path == "~" || path == "$HOME") {
    rest = {};
  } else if (path.starts_with("~/")) {
    rest = path.substr(2);
  } else if (path.starts_with("$HOME/")) {
    rest = path.substr(6);
  } else {
    return std::string(path);
  }
  const auto home = home_dir();
  if (!home) return std::string(path);
  if (path == "~" || path == "$HOME") return *home;
  return join(*home, rest);
}

}  // namespace tolvo::paths
