/*
 * Measures a git worktree by running git commands: how many paths differ, and how many commits
 * HEAD has that a comparison point lacks. classify_worktree_status returns an error if the
 * worktree check, the index check or git status fails; later steps drop their failures and leave
 * fields at their defaults. The branch name is read before the fetch because it names both the ref
 * to refresh and the ref to compare with, and the fetch comes before the count so that the count
 * sees the refreshed ref. Comparisons run in a fixed order, and the first to give a count wins.
 */
#include "src/git_project_fs/status.h"

#include <cstdint>

#include "lib/base/utf8.h"
#include "src/git_project_fs/git_cmd.h"
#include "src/git_project_fs/remote.h"

namespace tolvo::git_project_fs::status {

boost::asio::awaitable<void> fetch_remote_branch_tip(std::filesystem::path dir, std::string remote,
                                                      std::string branch, std::optional<std::string> token) {
  if (branch.empty() || branch == "HEAD") co_return;
  // Branch "dev" on "origin" gives "+refs/heads/dev:refs/remotes/origin/dev". The explicit
  // destination updates the very ref that is later compared as "origin/dev", and the plus lets it
  // move after a rewritten history.
  const std::string refspec = "+refs/heads/" + branch + ":refs/remotes/" + remote + "/" + branch;
  if (token && !token->empty()) {
    std::vector<std::string> args = {"fetch", "--end-of-options", remote, refspec};
    (void)co_await git_cmd::run_git_output_auth(dir, *token, std::move(args));
    co_return;
  }
  git_cmd::GitCommand cmd = git_cmd::git(dir);
  // The -c setting must precede the subcommand. Its empty value clears the configured credential
  // helpers for this one command, so none of them is consulted.
  cmd.args = {"-c", "credential.helper=", "fetch", "--end-of-options", remote, refspec};
  (void)co_await git_cmd::checked(std::move(cmd), "fetch --end-of-options " + remote + " " + refspec);
}

namespace {

namespace asio = boost::asio;

// An unsigned 32-bit count, one leading "+" allowed; anything else is 0.
std::uint32_t parse_count(std::string_view text) {
  text = utf8::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  // Checking after each digit keeps n within 32 bits before the next multiplication, so the 64-bit
  // sum cannot wrap. "4294967295" is returned as is; "4294967296" gives 0.
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(n);
}

// `rev-parse --verify` then `rev-list --count` against one comparison.
asio::awaitable<std::optional<std::uint32_t>> ahead_of(const std::filesystem::path& dir, std::string verify_args0,
                                                        std::string comparison) {
  // The ref is checked first, so one that does not resolve yields nullopt and lets the caller try
  // its next comparison. A count of 0 is a real answer and stops that search.
  std::vector<std::string> verify = {"rev-parse", verify_args0, "--end-of-options", comparison};
  if (!co_await git_cmd::run_git(dir, std::move(verify))) co_return std::nullopt;
  std::vector<std::string> count = {"rev-list", "--count", "--end-of-options", comparison + "..HEAD"};
  auto out = co_await git_cmd::run_git_output(dir, std::move(count));
  if (!out) co_return std::nullopt;
  co_return parse_count(*out);
}

// Absent and blank values both take the fallback: " up " gives "up", while "  " gives the
// fallback.
std::string trimmed_or(const std::optional<std::string>& v, const char* fallback) {
  if (!v) return fallback;
  const std::string_view t = utf8::trim(*v);
  return t.empty() ? std::string(fallback) : std::string(t);
}

}  // namespace

asio::awaitable<Result<WorktreeStatus>> classify_worktree_status(std::filesystem::path dir,
                                                                 StatusOptions options) {
  WorktreeStatus st;
  std::vector<std::string> inside = {"rev-parse", "--is-inside-work-tree"};
  if (auto ok = co_await git_cmd::run_git(dir, std::move(inside)); !ok) co_return fail(std::move(ok.error()));
  if (Status index = git_cmd::check_index(dir); !index) co_return fail(std::move(index.error()));
  // With -uall, a new folder holding three untracked files counts as three paths, not one.
  std::vector<std::string> status_args = {"status", "--porcelain", "-uall"};
  auto porcelain = co_await git_cmd::run_git_output(dir, std::move(status_args));
  if (!porcelain) co_return fail(std::move(porcelain.error()));
  for (size_t i = 0; i <= porcelain->size();) {
    size_t j = porcelain->find('\n', i);
    if (j == std::string::npos) j = porcelain->size();
    if (!utf8::trim(std::string_view(*porcelain).substr(i, j - i)).empty()) ++st.dirty_count;
    i = j + 1;
  }
  std::vector<std::string> abbrev = {"rev-parse", "--abbrev-ref", "HEAD"};
  if (auto b = co_await git_cmd::run_git_output(dir, std::move(abbrev))) st.head_branch = *b;
  std::vector<std::string> head = {"rev-parse", "HEAD"};
  if (auto h = co_await git_cmd::run_git_output(dir, std::move(head))) st.head_commit_sha = *h;

  const std::string remote = trimmed_or(options.remote_name, "origin");
  const std::string base = trimmed_or(options.default_branch, "main");

  const std::string url = options.authenticated_clone_url ? std::string(utf8::trim(*options.authenticated_clone_url)) : "";
  if (!url.empty()) {
    // A URL that does not parse gets no fetch at all; the comparison then uses whatever tracking
    // ref is already there.
    if (auto auth = remote::parse_installation_auth_url(url)) {
      // Writes the plain URL for both fetch and push. It runs before and after the fetch, whose
      // token travels as an argument instead. The closure holds references, so it must be awaited
      // inside this scope.
      const auto set_urls = [&]() -> asio::awaitable<void> {
        std::vector<std::string> fetch_url = {"remote", "set-url", "--end-of-options", remote, auth->plain_url};
        (void)co_await git_cmd::run_git(dir, std::move(fetch_url));
        std::vector<std::string> push_url = {"remote", "set-url", "--push", "--end-of-options", remote, auth->plain_url};
        (void)co_await git_cmd::run_git(dir, std::move(push_url));
      };
      co_await set_urls();
      co_await fetch_remote_branch_tip(dir, remote, st.head_branch, auth->token);
      co_await set_urls();
    }
  } else {
    co_await fetch_remote_branch_tip(dir, remote, st.head_branch, std::nullopt);
  }

  std::optional<std::uint32_t> ahead;
  if (!st.head_branch.empty() && st.head_branch != "HEAD") {
    ahead = co_await ahead_of(dir, "--verify", remote + "/" + st.head_branch);
  }
  // The branch's configured upstream may differ from remote/branch, so it is tried second. If this
  // count fails too, ahead stays empty and the base branch is next.
  if (!ahead) {
    std::vector<std::string> upstream = {"rev-parse", "--abbrev-ref", "@{u}"};
    if (co_await git_cmd::run_git(dir, std::move(upstream))) {
      std::vector<std::string> count = {"rev-list", "--count", "@{u}..HEAD"};
      if (auto out = co_await git_cmd::run_git_output(dir, std::move(count))) ahead = parse_count(*out);
    }
  }
  if (!ahead && options.allow_base_ahead_fallback.value_or(true)) {
    ahead = co_await ahead_of(dir, "--verify", base);
  }
  // A zero count is ambiguous by itself; ahead_state tells "nothing ahead" from "no comparison
  // worked".
  st.ahead_count = ahead.value_or(0);
  st.ahead_state = ahead ? "known" : "unknown";
  co_return st;
}

}  // namespace tolvo::git_project_fs::status
