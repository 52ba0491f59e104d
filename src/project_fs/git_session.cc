// ProjectFs: the git road of set-up and finalisation.
#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/manager/client.h"
#include "src/project_fs/project_fs.h"
#include "src/telemetry/log.h"

namespace tolvo::project_fs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::project_fs";
constexpr std::string_view kLookupBranchMarker = "__lookup_branch__";

std::string trimmed(std::string_view s) { return std::string(utf8::trim(utf8::lossy(s))); }

std::optional<std::string> non_blank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t = trimmed(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

asio::awaitable<std::optional<std::string>> ProjectFs::lookup_preferred_git_branch(std::string project_id,
                                                                                   std::string session_id) {
  proto::GitSessionInitRequest probe;
  probe.set_project_id(std::move(project_id));
  probe.set_session_id(std::move(session_id));
  probe.set_base_commit_sha(std::string(kLookupBranchMarker));
  auto answer = co_await client_->git_session_init(std::move(probe));
  if (!answer || !answer->ok()) co_return std::nullopt;
  std::string branch = trimmed(answer->branch_name());
  if (branch.empty()) co_return std::nullopt;
  co_return branch;
}

asio::awaitable<Result<SessionFsContext>> ProjectFs::init_git_session(std::string project_id, std::string session_id,
                                                                      InitSessionArgs args) {
  auto creds = co_await client_->get_git_clone_credentials(project_id);
  if (!creds) co_return fail(std::move(creds.error()).context("fetch git clone credentials"));
  if (!creds->ok()) {
    std::string why = trimmed(creds->error());
    co_return fail(fmt::format("git clone credentials unavailable: {}", why.empty() ? "unknown error" : why));
  }
  std::string url = trimmed(creds->authenticated_clone_url());
  if (url.empty()) url = trimmed(creds->clone_url());
  if (url.empty()) co_return fail("git clone credentials missing clone URL");

  if (Status s = co_await git_.ensure_clone(project_id, url, creds->default_branch()); !s) {
    log::warn(kTarget, "git project clone failed",
              {{"session_id", session_id}, {"project_id", project_id}, {"error", s.error().chain()}});
    co_return fail(std::move(s.error()).context("ensure git project clone"));
  }

  const std::optional<std::string> reuse = non_blank(args.reuse_session_id);
  SessionFsContext ctx;
  ctx.project_id = project_id;
  ctx.session_id = session_id;
  ctx.file_system_type = "git";
  ctx.main_dir = git_.project_main_dir(project_id);
  ctx.clone_initialized = true;

  if (args.read_only) {
    auto ro = co_await git_.init_read_only_worktree(project_id, session_id);
    if (!ro) co_return fail(std::move(ro.error()));
    ctx.session_dir = ro->worktree;
    ctx.worktree_path = utf8::lossy(ro->worktree.native());
    ctx.base_commit_sha = ro->head_commit;
    ctx.worktree_session_id = session_id;
  } else {
    std::string branch, base;
    std::optional<fs::path> aside;
    if (reuse) {
      std::optional<std::string> preferred = co_await lookup_preferred_git_branch(project_id, *reuse);
      auto got = co_await git_.attach_session_worktree(project_id, session_id, *reuse, preferred, url);
      if (!got) co_return fail(std::move(got.error()));
      ctx.session_dir = got->worktree;
      branch = got->branch;
      base = got->head_commit;
      aside = got->set_aside_to;
    } else {
      std::optional<std::string> preferred = co_await lookup_preferred_git_branch(project_id, session_id);
      auto got = co_await git_.init_session_worktree(project_id, session_id, args.branch_hint, preferred);
      if (!got) co_return fail(std::move(got.error()));
      ctx.session_dir = got->worktree;
      branch = got->branch;
      base = got->base_commit;
      aside = got->set_aside_to;
    }
    const std::string worktree_text = utf8::lossy(ctx.session_dir.native());
    proto::GitSessionInitRequest reg;
    reg.set_project_id(project_id);
    reg.set_session_id(session_id);
    reg.set_reuse_session_id(reuse.value_or(""));
    reg.set_branch_name(branch);
    reg.set_worktree_path(worktree_text);
    reg.set_base_commit_sha(base);
    if (auto r = co_await client_->git_session_init(std::move(reg)); !r) {
      log::warn(kTarget, "workspace manager GitSessionInit RPC failed",
                {{"project_id", project_id}, {"session_id", session_id}, {"error", r.error().chain()}});
    }
    ctx.branch = branch;
    ctx.worktree_path = worktree_text;
    ctx.base_commit_sha = base;
    ctx.worktree_session_id = reuse.value_or(session_id);
    if (aside) ctx.worktree_set_aside_to = utf8::lossy(aside->native());
  }
  if (Status s = co_await assert_session_ready(ctx); !s) co_return fail(std::move(s.error()));
  co_return ctx;
}

asio::awaitable<Result<FinalizeSessionResult>> ProjectFs::finalize_git_session(SessionFsContext ctx) {
  const std::string session_id = non_blank(ctx.worktree_session_id).value_or(ctx.session_id);
  auto summary = co_await git_.finalize_session_at(ctx.session_dir, ctx.project_id, session_id);
  if (!summary) co_return fail(std::move(summary.error()));
  auto told = co_await client_->git_session_finalize(session_id, ctx.project_id);
  FinalizeSessionResult result;
  if (!told) {
    log::warn(kTarget, "GitSessionFinalize RPC failed",
              {{"project_id", ctx.project_id}, {"session_id", session_id}, {"error", told.error().chain()}});
    result.manager_told = false;
  } else if (!told->ok()) {
    log::warn(kTarget, "GitSessionFinalize returned not-ok",
              {{"project_id", ctx.project_id}, {"session_id", session_id}, {"error", told->error()}});
  }
  result.head_commit_sha = summary->head_commit;
  result.changed_files_count = summary->changed_files_count;
  co_return result;
}

}  // namespace tolvo::project_fs
