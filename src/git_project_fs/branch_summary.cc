// GitProjectFs: measuring a finished session's branch, removing a worktree.
#include <charconv>

#include "lib/base/utf8.h"
#include "lib/runtime/blocking.h"
#include "src/git_project_fs/git_cmd.h"
#include "src/git_project_fs/git_project_fs.h"

namespace tolvo::git_project_fs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::int32_t non_blank_lines(std::string_view text) {
  std::int32_t n = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (!utf8::trim(text.substr(0, nl)).empty()) ++n;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return n;
}

// A signed 32-bit decimal with an optional sign; nothing for other text.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  text = utf8::trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (std::int64_t{1} << 31)) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

asio::awaitable<Result<BranchSummary>> GitProjectFs::finalize_session_at(fs::path worktree, std::string project_id,
                                                                         std::string session_id) const {
  if (utf8::trim(project_id).empty() || utf8::trim(session_id).empty()) {
    co_return fail("project_id and session_id are required");
  }
  if (Status index = git_cmd::check_index(worktree); !index) co_return fail(std::move(index.error()));
  std::vector<std::string> status = {"status", "--porcelain"};
  auto porcelain = co_await git_cmd::run_git_output_within(worktree, std::move(status), git_cmd::kFinalizeTimeout);
  if (!porcelain) co_return fail(std::move(porcelain.error()));
  BranchSummary out;
  out.changed_files_count = non_blank_lines(*porcelain);
  std::vector<std::string> head = {"rev-parse", "HEAD"};
  auto commit = co_await git_cmd::run_git_output_within(worktree, std::move(head), git_cmd::kFinalizeTimeout);
  if (!commit) co_return fail(std::move(commit.error()));
  out.head_commit = std::string(utf8::trim(*commit));
  std::vector<std::string> ahead = {"rev-list", "--count", "main..HEAD"};
  if (auto n = co_await git_cmd::run_git_output_within(worktree, std::move(ahead), git_cmd::kFinalizeTimeout)) {
    if (auto v = parse_i32(*n); v && *v > out.changed_files_count) out.changed_files_count = *v;
  }
  if (out.changed_files_count == 0) {
    std::vector<std::string> diff = {"diff", "--name-only", "main...HEAD"};
    if (auto names = co_await git_cmd::run_git_output_within(worktree, std::move(diff), git_cmd::kFinalizeTimeout)) {
      if (const std::int32_t n = non_blank_lines(*names); n > 0) out.changed_files_count = n;
    }
  }
  co_return out;
}

asio::awaitable<void> GitProjectFs::remove_session_worktree(std::string project_id, fs::path worktree) const {
  const fs::path main = project_main_dir(project_id);
  std::vector<std::string> remove = {"worktree", "remove", "--force", utf8::lossy(worktree.native())};
  if (!co_await git_cmd::run_git(main, std::move(remove))) {
    auto work = [worktree] {
      std::error_code ec;
      fs::remove_all(worktree, ec);
    };
    co_await runtime::run_blocking(std::move(work));
  }
  std::vector<std::string> prune = {"worktree", "prune"};
  (void)co_await git_cmd::run_git(main, std::move(prune));
}

}  // namespace tolvo::git_project_fs
