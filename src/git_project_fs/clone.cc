// GitProjectFs: the main clone (ensure_clone, provision_clone, pull_latest).
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/runtime/blocking.h"
#include "lib/runtime/mutex.h"
#include "src/git_project_fs/git_cmd.h"
#include "src/git_project_fs/git_project_fs.h"
#include "src/git_project_fs/names.h"
#include "src/git_project_fs/remote.h"
#include "src/git_project_fs/worktree.h"
#include "src/paths/scoping.h"
#include "src/telemetry/log.h"

namespace tolvo::git_project_fs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::git_project_fs";

// One lock per main folder for the life of the process (CLONE_LOCKS).
std::shared_ptr<runtime::AsyncMutex> clone_lock(const fs::path& main) {
  static std::mutex mu;
  static auto* locks = new std::map<fs::path, std::shared_ptr<runtime::AsyncMutex>>();
  std::lock_guard<std::mutex> hold(mu);
  auto& slot = (*locks)[main];
  if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
  return slot;
}

asio::awaitable<void> remove_tree(fs::path dir) {
  auto work = [dir = std::move(dir)] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  co_await runtime::run_blocking(std::move(work));
}

Status checked_default_branch(const std::string& branch) {
  if (!safe_git_word(branch)) {
    return fail(fmt::format("default branch '{}' must not start with '-' or contain control characters", branch));
  }
  return Status{};
}

// Both remote URLs of origin set to the plain URL; failures ignored.
asio::awaitable<void> set_plain_urls(const fs::path& main, const std::string& plain_url) {
  std::vector<std::string> fetch_url = {"remote", "set-url", "origin", plain_url};
  (void)co_await git_cmd::run_git(main, std::move(fetch_url));
  std::vector<std::string> push_url = {"remote", "set-url", "--push", "origin", plain_url};
  (void)co_await git_cmd::run_git(main, std::move(push_url));
}

}  // namespace

fs::path GitProjectFs::project_main_dir(std::string_view project_id) const {
  return git_project_fs::project_main_dir(workspace_root_, project_id);
}

fs::path GitProjectFs::session_worktree_dir(std::string_view project_id, std::string_view session_id) const {
  return git_project_fs::session_worktree_dir(workspace_root_, project_id, session_id);
}

asio::awaitable<Status> GitProjectFs::ensure_clone(std::string project_id, std::string auth_url,
                                                   std::string default_branch) const {
  if (!paths::scoping::is_plain_path_segment(utf8::trim(project_id))) {
    co_return fail(fmt::format("project id '{}' cannot name a folder", project_id));
  }
  const fs::path main = project_main_dir(project_id);
  std::shared_ptr<runtime::AsyncMutex> mutex = clone_lock(main);
  runtime::AsyncMutex::Guard guard = co_await mutex->lock();
  if (remote::is_git_repo(main)) {
    (void)remote::ensure_tolvo_git_exclude(main);
    if (Status s = co_await pull_latest(project_id, auth_url, default_branch); !s) {
      log::warn(kTarget, "git pull on ensure_clone failed; continuing with existing clone",
                {{"project_id", std::string(utf8::trim(project_id))}, {"error", s.error().chain()}});
    }
    co_return Status{};
  }
  co_return co_await provision_clone(std::move(project_id), std::move(auth_url), std::move(default_branch));
}

asio::awaitable<Status> GitProjectFs::provision_clone(std::string project_id, std::string auth_url,
                                                      std::string default_branch) const {
  project_id = std::string(utf8::trim(project_id));
  auth_url = std::string(utf8::trim(auth_url));
  default_branch = std::string(utf8::trim(default_branch));
  if (project_id.empty() || auth_url.empty()) co_return fail("project_id and clone_url are required");
  const fs::path main = project_main_dir(project_id);
  if (remote::is_git_repo(main)) {
    log::info(kTarget, "git project already cloned", {{"project_id", project_id}});
    co_return Status{};
  }
  std::error_code ec;
  if (fs::exists(main, ec)) co_await remove_tree(main);
  const fs::path parent = main.has_parent_path() ? main.parent_path() : fs::path(".");
  fs::create_directories(parent, ec);
  if (ec) co_return fail(Error::from_errno(ec.value()).context("create workspace parent"));
  const std::string branch = default_branch.empty() ? "main" : default_branch;
  if (Status s = checked_default_branch(branch); !s) co_return s;
  const std::string main_text = utf8::lossy(main.native());
  auto auth = remote::parse_installation_auth_url(auth_url);
  if (!auth) co_return fail("authenticated clone URL with installation token is required");

  std::vector<std::string> first = {"clone", "--depth", "1", "--branch", branch, "--end-of-options", auth->plain_url,
                                    main_text};
  if (Status s = co_await git_cmd::run_git_auth(".", auth->token, std::move(first)); !s) {
    co_await remove_tree(main);
    std::vector<std::string> second = {"clone", "--depth", "1", "--end-of-options", auth->plain_url, main_text};
    if (Status again = co_await git_cmd::run_git_auth(".", auth->token, std::move(second)); !again) {
      co_await remove_tree(main);
      co_return fail(std::move(again.error()).context("git clone failed"));
    }
  }
  if (!remote::is_git_repo(main)) {
    co_await remove_tree(main);
    co_return fail("clone finished but .git is missing");
  }
  // git keeps the URL as given, and the token never was in it; set anyway so
  // the stored URLs are exactly the plain one.
  co_await set_plain_urls(main, auth->plain_url);
  (void)remote::ensure_tolvo_git_exclude(main);
  log::info(kTarget, "git project cloned", {{"project_id", project_id}, {"branch", branch}});
  co_return Status{};
}

asio::awaitable<Status> GitProjectFs::pull_latest(std::string project_id, std::string auth_url,
                                                  std::string default_branch) const {
  const fs::path main = project_main_dir(project_id);
  if (Status s = co_await remote::ensure_main_git_repo(main); !s) co_return s;
  std::string branch(utf8::trim(default_branch));
  if (branch.empty()) branch = "main";
  if (Status s = checked_default_branch(branch); !s) co_return s;
  auto auth = remote::parse_installation_auth_url(auth_url);
  if (!auth) co_return fail("authenticated clone URL with installation token is required for pull");
  std::vector<std::string> fetch_url = {"remote", "set-url", "origin", auth->plain_url};
  if (Status s = co_await git_cmd::run_git(main, std::move(fetch_url)); !s) co_return s;
  std::vector<std::string> push_url = {"remote", "set-url", "--push", "origin", auth->plain_url};
  (void)co_await git_cmd::run_git(main, std::move(push_url));

  std::vector<std::string> fetch = {"fetch", "--depth", "1", "--end-of-options", "origin", branch};
  Status result = co_await git_cmd::run_git_auth(main, auth->token, std::move(fetch));
  if (result) {
    // checkout takes no --end-of-options; the branch was checked above.
    std::vector<std::string> checkout = {"checkout", branch};
    if (co_await git_cmd::run_git(main, std::move(checkout))) {
      std::vector<std::string> reset = {"reset", "--hard", "FETCH_HEAD"};
      result = co_await git_cmd::run_git(main, std::move(reset));
    } else {
      std::vector<std::string> create = {"checkout", "-B", branch, "FETCH_HEAD"};
      result = co_await git_cmd::run_git(main, std::move(create));
    }
  }
  co_await set_plain_urls(main, auth->plain_url);
  co_return result;
}

}  // namespace tolvo::git_project_fs
