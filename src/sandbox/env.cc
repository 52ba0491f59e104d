/*
 * Builds the variables, search path and home folder that child processes run with, out of the
 * host's environment. The search path feeds both the git base list and the tool lookups; the
 * isolated list starts from the git base, drops its temporary-folder and git-config entries and
 * appends those of a SandboxHome. That struct only computes paths until materialize puts its tmp
 * folder and gitconfig on disk. The only state shared between calls is the mutex that materialize
 * holds.
 */
#include "src/sandbox/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/unique_fd.h"
#include "lib/base/utf8.h"

namespace tolvo::sandbox {
namespace {

namespace fs = std::filesystem;

// The two {} take the name and the e-mail, in that order. materialize formats this through
// fmt::runtime, which skips the compile-time check, so a placeholder without an argument would
// throw there, and a literal brace has to be doubled.
constexpr const char* kGitconfig =
    "# Tolvo agent sandbox gitconfig. Do not inherit the host profile.\n[user]\n\tname = {}\n\temail = {}\n"
    "[credential]\n\thelper =\n[commit]\n\tgpgsign = false\n";

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Component-wise form of a search-path entry, for duplicate detection.
std::string normal_form(std::string_view entry) {
  // Empty and "." parts are dropped while ".." stays, so "/usr/bin//" and "/usr/./bin" both become
  // "/usr/bin". The leading slash is kept, so "/a" and "a" remain different.
  std::string out = entry.starts_with('/') ? "/" : "";
  size_t i = 0;
  while (i < entry.size()) {
    size_t j = entry.find('/', i);
    if (j == std::string_view::npos) j = entry.size();
    const std::string_view part = entry.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    i = j + 1;
  }
  return out;
}

// Makes `name` in `dir_fd` a folder: whatever else stands there (a link, a
// file) is removed first, never followed.
Status replace_unless_folder(int dir_fd, const char* name) {
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW a link to a folder would pass as a folder and stay in place.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return {};
  // ENOENT is the normal first run. With flags 0 a link is removed itself, not its target.
  if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
    return fail(Error::from_errno(errno).context(fmt::format("failed to replace sandbox folder {}", name)));
  }
  if (::mkdirat(dir_fd, name, 0777) != 0 && errno != EEXIST) {
    return fail(Error::from_errno(errno).context(fmt::format("failed to create sandbox folder {}", name)));
  }
  return {};
}

}  // namespace

namespace env {

std::mutex& materialize_lock() {
  static std::mutex mu;
  return mu;
}

std::string child_search_path(const config::Environment& env) {
  const auto path = env.utf8("PATH");
  const std::string base = path ? *path : "/usr/bin:/bin:/usr/local/bin";
  std::vector<std::string> entries;
  // The venv goes in first so that its programs win over the host's of the same name.
  if (const auto home = env.utf8("HOME")) {
    const fs::path venv = fs::path(*home) / ".tolvo/skills-venv/bin";
    if (is_dir(venv)) entries.push_back(venv.native());
  }
  for (size_t i = 0; i <= base.size();) {
    size_t j = base.find(':', i);
    if (j == std::string::npos) j = base.size();
    // Empty pieces are dropped: "a::b" gives "a" and "b".
    if (j > i) entries.push_back(base.substr(i, j - i));
    i = j + 1;
  }
  for (const char* extra : {"/opt/homebrew/bin", "/usr/local/bin", "/Applications/LibreOffice.app/Contents/MacOS"}) {
    if (is_dir(extra)) entries.push_back(extra);
  }
  std::vector<std::string> seen;
  std::string joined;
  for (const std::string& e : entries) {
    // Only the keys are compared; the entry is joined as it was written, and its first occurrence
    // keeps its place.
    const std::string key = normal_form(e);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    // Only the venv entry can hold a colon, through HOME: the others were split at colons or are
    // fixed. PATH has no way to escape one, so the host's path is returned alone.
    if (e.find(':') != std::string::npos) return utf8::lossy(base);
    if (!joined.empty()) joined.push_back(':');
    joined.append(e);
  }
  return utf8::lossy(joined);
}

EnvList product_git_env(const config::Environment& host) {
  EnvList env = {
      {"PATH", child_search_path(host)},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GH_TOKEN", ""},
      {"GITHUB_TOKEN", ""},
      {"GCM_INTERACTIVE", "never"},
      {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"},
  };
  for (std::string_view name : {"LANG", "LC_ALL", "LC_CTYPE", "TERM", "TMPDIR", "TMP", "SSL_CERT_FILE",
                                "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"}) {
    if (auto v = host.utf8(name)) env.emplace_back(std::string(name), *v);
  }
  return env;
}

std::pair<std::string, std::string> resolve_git_identity(std::optional<std::string_view> name,
                                                         std::optional<std::string_view> email) {
  std::string n(name ? utf8::trim(*name) : std::string_view{});
  std::string e(email ? utf8::trim(*email) : std::string_view{});
  // Trimming comes first, so a name made of spaces ends up as the default just like a missing one.
  if (n.empty()) n = kDefaultGitName;
  if (e.empty()) e = kDefaultGitEmail;
  return {n, e};
}

EnvList isolated_command_env(const config::Environment& host, const SandboxHome& home, std::string_view git_name,
                             std::string_view git_email, std::optional<std::string_view> project_id,
                             std::optional<std::string_view> session_id) {
  const auto [name, email] = resolve_git_identity(git_name, git_email);
  EnvList env = product_git_env(host);
  // These names are removed before the sandbox's values are appended, so the list holds each of
  // them once, even for a reader that does not collapse it with to_map.
  std::erase_if(env, [](const auto& kv) {
    return kv.first == "HOME" || kv.first == "TMPDIR" || kv.first == "GIT_CONFIG_GLOBAL" || kv.first == "TMP";
  });
  env.emplace_back("HOME", utf8::lossy(home.root.native()));
  env.emplace_back("GIT_CONFIG_GLOBAL", utf8::lossy(home.gitconfig.native()));
  env.emplace_back("TMPDIR", utf8::lossy(home.tmp.native()));
  env.emplace_back("TMP", utf8::lossy(home.tmp.native()));
  env.emplace_back("GIT_AUTHOR_NAME", name);
  env.emplace_back("GIT_AUTHOR_EMAIL", email);
  env.emplace_back("GIT_COMMITTER_NAME", name);
  env.emplace_back("GIT_COMMITTER_EMAIL", email);
  if (auto v = host.utf8("WORKSPACE_ROOT")) env.emplace_back("WORKSPACE_ROOT", *v);
  if (auto v = host.utf8("NODE_PATH")) {
    // Reached only when the host gives no NODE_PATH of its own; the home looked at here is the
    // host's, not the sandbox's.
    env.emplace_back("NODE_PATH", *v);
  } else if (auto h = host.utf8("HOME")) {
    const fs::path modules = fs::path(*h) / ".tolvo/skills-node/node_modules";
    if (is_dir(modules)) env.emplace_back("NODE_PATH", modules.native());
  }
  if (project_id && !utf8::trim(*project_id).empty()) {
    env.emplace_back("TOLVO_PROJECT_ID", std::string(utf8::trim(*project_id)));
  }
  if (session_id && !utf8::trim(*session_id).empty()) {
    env.emplace_back("TOLVO_SESSION_ID", std::string(utf8::trim(*session_id)));
  }
  return env;
}

std::map<std::string, std::string> to_map(const EnvList& list) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : list) out[k] = v;
  return out;
}

}  // namespace env

SandboxHome SandboxHome::for_workspace(const fs::path& workspace_root) {
  const fs::path root = workspace_root / ".tolvo" / "sandbox-home";
  return {root, root / ".gitconfig", root / "tmp"};
}

Status SandboxHome::materialize(std::string_view git_name, std::string_view git_email) const {
  const auto [name, email] = env::resolve_git_identity(git_name, git_email);
  // Held to the end, so two threads cannot interleave the folder replacement and the file write on
  // one workspace.
  std::lock_guard lock(env::materialize_lock());
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(Error::with_cause(IoError{ec.value()}, ec.message()));
  // Commands write the sandbox home: a link planted at its temporary folder
  // or its gitconfig is replaced or refused, never written through.
  UniqueFd dir(::open(gitconfig.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW makes the open fail if the last component of the home is a link. Both steps below
  // go through this descriptor, so they stay in the folder opened here even if its path changes
  // meanwhile.
  if (!dir.valid()) return fail(Error::from_errno(errno).context("failed to open the sandbox home"));
  if (Status s = replace_unless_folder(dir.get(), this->tmp.filename().c_str()); !s) return s;
  const std::string text = fmt::format(fmt::runtime(kGitconfig), name, email);
  if (Status s = write_file_atomic_at(dir.get(), gitconfig.filename().native(), text, 0644); !s) {
    return fail(std::move(s.error()).context("failed to write sandbox gitconfig"));
  }
  return {};
}

namespace tools {

std::optional<fs::path> which_on_path(const config::Environment& env, std::string_view name) {
  return which_in(env::child_search_path(env), name);
}

std::string python_program(const config::Environment& env) {
  if (which_on_path(env, "python3")) return "python3";
  if (which_on_path(env, "python")) return "python";
  return "python3";
}

std::optional<fs::path> which_in(std::string_view path, std::string_view name) {
  // The bound is <= so that an empty path, or one ending in a colon, still yields a last empty
  // piece; i then becomes size + 1 and ends the loop.
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string piece(path.substr(i, j - i));
    const fs::path candidate = (piece.empty() ? fs::path(".") : fs::path(piece)) / name;
    std::error_code ec;
    // A match in an empty piece is found as "./name" but returned as plain `name`. Folders of that
    // name are passed over.
    if (fs::is_regular_file(candidate, ec)) return piece.empty() ? fs::path(name) : candidate;
    i = j + 1;
  }
  return std::nullopt;
}

}  // namespace tools

}  // namespace tolvo::sandbox
