#include "src/git_project_fs/remote.h"

#include <vector>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/git_project_fs/git_cmd.h"
#include "src/paths/beneath.h"

namespace tolvo::git_project_fs::remote {
namespace {

constexpr std::string_view kPrefix = "https://x-access-token:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return utf8::lossy(out);
}

}  // namespace

std::optional<InstallationAuth> parse_installation_auth_url(std::string_view url) {
  url = utf8::trim(url);
  if (url.size() <= 22 || !url.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = url.substr(kPrefix.size());
  const size_t at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return InstallationAuth{percent_decode(rest.substr(0, at)), "https://" + std::string(rest.substr(at + 1))};
}

}  // namespace tolvo::git_project_fs::remote

namespace tolvo::git_project_fs::remote {
namespace {
namespace fs = std::filesystem;
}  // namespace

bool is_git_repo(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(folder / ".git", ec));
}

boost::asio::awaitable<Status> ensure_main_git_repo(fs::path main) {
  std::error_code ec;
  if (!fs::exists(main, ec) || ec) {
    co_return fail(fmt::format("git project main repository missing at '{}'. On Electron, open the project so it can "
                               "clone locally; on cloud, wait for provisioning to finish.",
                               main.native()));
  }
  if (!is_git_repo(main)) {
    co_return fail(fmt::format("git project main path exists but is not a git repository: '{}'. Re-open the project "
                               "to re-clone (local) or re-provision (cloud).",
                               main.native()));
  }
  std::vector<std::string> args = {"rev-parse", "HEAD"};
  if (Status s = co_await git_cmd::run_git(main, std::move(args)); !s) {
    co_return fail(std::move(s.error()).context(fmt::format("git project main at '{}' has no HEAD commit", main.native())));
  }
  co_return Status{};
}

boost::asio::awaitable<Status> assert_worktree_ready(fs::path worktree) {
  std::error_code ec;
  if (!fs::exists(worktree, ec) || ec) co_return fail(fmt::format("session worktree missing at '{}'", worktree.native()));
  const fs::file_status st = fs::status(worktree, ec);
  if (ec) {
    co_return fail(Error::from_errno(ec.value()).context(fmt::format("stat worktree '{}'", worktree.native())));
  }
  if (!fs::is_directory(st)) {
    co_return fail(fmt::format("session worktree path is not a directory: '{}'", worktree.native()));
  }
  bool usable = is_git_repo(worktree);
  if (usable) {
    std::vector<std::string> args = {"rev-parse", "HEAD"};
    usable = static_cast<bool>(co_await git_cmd::run_git(worktree, std::move(args)));
  }
  if (!usable) {
    co_return fail(fmt::format("session worktree at '{}' is not a usable git checkout (missing .git or HEAD)",
                               worktree.native()));
  }
  co_return Status{};
}

Status ensure_tolvo_git_exclude(const fs::path& main) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(main / ".git", ec))) return Status{};
  // Commands may write the git folder: a link there is refused, never followed.
  const fs::path info = main / ".git" / "info";
  auto git_dir = paths::beneath::open_root(main / ".git");
  if (!git_dir) return fail(std::move(git_dir.error()).context(fmt::format("create git info dir '{}'", info.native())));
  if (auto made = paths::beneath::make_parent(git_dir->get(), "info/exclude"); !made) {
    return fail(std::move(made.error()).context(fmt::format("create git info dir '{}'", info.native())));
  }
  const fs::path file = info / "exclude";
  auto read = paths::beneath::read_file(git_dir->get(), "info/exclude");
  std::string text = read ? std::move(*read) : std::string();
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = utf8::trim(rest.substr(0, nl));
    if (line == ".tolvo" || line == ".tolvo/" || line == "/.tolvo/") return Status{};
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text.append(kExcludeBlock);
  if (Status s = paths::beneath::replace_with_bytes(git_dir->get(), "info/exclude", text, 0644); !s) {
    return fail(std::move(s.error()).context(fmt::format("write git exclude '{}'", file.native())));
  }
  return Status{};
}

Result<std::size_t> count_visible_dir_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("read_dir '{}'", folder.native())));
  std::size_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8::lossy(it->path().filename().native());
    if (name != ".tolvo" && name != ".git") ++n;
  }
  if (ec) return fail(Error::from_errno(ec.value()));
  return n;
}

}  // namespace tolvo::git_project_fs::remote
