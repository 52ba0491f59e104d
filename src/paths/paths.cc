/*
 * Derives the user's folders from variable values passed in and expands a leading home reference.
 * The folders build on each other, so resolve() settles the home folder first.
 */
#include "src/paths/paths.h"

#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "lib/base/utf8.h"

namespace tolvo::paths {
namespace {

// Joins like a path join: an absolute rest replaces the base.
std::string join(const std::string& base, std::string_view rest) {
  // A base that ends in a slash gets no second one: "/home/ann/" and "x" give "/home/ann/x".
  if (rest.starts_with('/')) return std::string(rest);
  std::string out = base;
  if (!out.ends_with('/')) out.push_back('/');
  out.append(rest);
  return out;
}

std::optional<std::string> user_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it knows no limit, hence the fixed size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw;
  passwd* result = nullptr;
  // A return of 0 with a null result means that the user has no entry. The strings of `pw` point
  // into `buf`, so the folder is copied out before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr) {
    return std::nullopt;
  }
  return utf8::lossy(result->pw_dir);
}

}  // namespace

UserDirs UserDirs::resolve(const Vars& vars) {
  UserDirs dirs;
  dirs.home = vars.home ? std::optional<std::string>(utf8::lossy(*vars.home)) : user_database_home();
  if (vars.state_home && vars.state_home->starts_with('/')) {
    dirs.state_home = utf8::lossy(*vars.state_home);
  } else if (dirs.home && dirs.home->starts_with('/')) {
    dirs.state_home = join(*dirs.home, ".local/state");
  }
  if (vars.workspace_root && !utf8::trim(*vars.workspace_root).empty()) {
    dirs.workspace_root = *vars.workspace_root;
  } else if (dirs.home) {
    dirs.workspace_root = std::filesystem::path(*dirs.home) / ".tolvo/workspace";
  }
  if (vars.tolvo_home) {
    // Reads vars.home and not dirs.home: a home taken from the user database gives no tolvo_home.
    dirs.tolvo_home = *vars.tolvo_home;
  } else if (vars.home && utf8::is_valid(*vars.home)) {
    dirs.tolvo_home = std::filesystem::path(*vars.home) / ".tolvo";
  }
  return dirs;
}

std::string expand_home(std::string_view path, const std::optional<std::string>& home) {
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
  if (!home) return std::string(path);
  // A bare reference returns the home text as it stands, while "~/" goes through join() and ends
  // in a slash.
  if (path == "~" || path == "$HOME") return *home;
  return join(*home, rest);
}

}  // namespace tolvo::paths
