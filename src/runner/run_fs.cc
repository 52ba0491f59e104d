#include "src/runner/run_fs.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/paths/attachments.h"
#include "src/project_fs/hydrate.h"
#include "src/runner/run_scope.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tolvo::runner::agent_runner";
constexpr std::string_view kUploadsOnlyLog = "uploads-only session (topic/DM); no project working directory";
constexpr std::string_view kNoProjectLog =
    "no project_id resolved; using a scratch working directory — file changes will NOT sync to a project "
    "(topic/legacy/run session, or a schedule session that lost its project_id)";
constexpr std::string_view kInitFailedLog =
    "project fs init failed; aborting run so the agent does not proceed without workspace files";
constexpr std::string_view kTagsWithoutKeysLog = "chat attachment tags present without matching media keys";
constexpr std::string_view kHydrateFailedLog = "failed to hydrate chat attachments into session working directory";
constexpr std::string_view kRefsMissingLog = "prompt attachment files missing from session working directory after sync";
constexpr std::string_view kRefsPresentLog = "prompt project file refs present in session working directory";
constexpr std::string_view kNotReadyLog = "session working directory not ready; aborting run";
constexpr std::string_view kReadyLog =
    "project fs context ready; using session clone as working directory (file changes sync to the project on "
    "finalize unless read_only)";

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_escaped(items[i]);
  }
  return out + "]";
}

std::string debug_opt(const std::optional<std::string>& s) { return s ? "Some(" + quote_escaped(*s) + ")" : "None"; }

// The count check of the chat references against the non-blank keys.
Status check_attachment_counts(const std::vector<std::string>& media, size_t refs) {
  size_t keys = 0;
  for (const std::string& k : media) keys += utf8::trim(k).empty() ? 0 : 1;
  if (keys == 0) return fail("chat attachment tags present but message has no media keys");
  if (keys < refs) return fail(fmt::format("chat attachment tags ({}) exceed media keys ({})", refs, keys));
  return {};
}

// Fails the run with `text`: finalised first, then returned.
asio::awaitable<Result<std::optional<project_fs::SessionFsContext>>> failed(const FailRun& fail_run, std::string text) {
  std::string copy = text;
  co_await fail_run(std::move(copy));
  co_return fail(std::move(text));
}

}  // namespace

asio::awaitable<Result<std::optional<project_fs::SessionFsContext>>> init_run_fs(AgentRunner& runner,
                                                                                 const SessionTurn& turn,
                                                                                 FailRun fail_run) {
  using Out = Result<std::optional<project_fs::SessionFsContext>>;
  const session::Session& session = turn.session;
  const std::optional<session::FileAccess> access = file_access_of(session.file_access);
  if (access == session::FileAccess::UploadsOnly) {
    log::info(kTarget, kUploadsOnlyLog, {{"session_id", turn.session_id}});
    co_return Out(std::nullopt);
  }
  const std::string project_id(session.project_id ? utf8::trim(*session.project_id) : std::string_view());
  if (project_id.empty()) {
    log::info(kTarget, kNoProjectLog, {{"session_id", turn.session_id}, {"session_key", session.session_key}});
    co_return Out(std::nullopt);
  }

  project_fs::InitSessionArgs args;
  args.project_id = project_id;
  args.session_id = turn.session_id;
  args.file_system_type = session.file_system_type;
  args.reuse_session_id = session.reuse_git_session_id;
  if (!session.reuse_git_session_id) args.branch_hint = turn.prompt;
  args.read_only = access == session::FileAccess::ReadOnly;
  auto ctx = co_await runner.project_fs()->init_session(std::move(args));
  if (!ctx) {
    log::warn(kTarget, kInitFailedLog,
              {{"session_id", turn.session_id}, {"project_id", project_id}, {"error", ctx.error().chain()}});
    std::string text = fmt::format("project filesystem init failed: {}", ctx.error().message());
    co_return co_await failed(fail_run, std::move(text));
  }

  auto [chat_refs, project_refs] =
      paths::attachments::split_chat_attachment_refs(paths::attachments::parse_file_refs(turn.prompt));
  if (!chat_refs.empty()) {
    if (auto counts = check_attachment_counts(turn.media, chat_refs.size()); !counts) {
      log::warn(kTarget, kTagsWithoutKeysLog,
                {{"session_id", turn.session_id},
                 {"project_id", project_id},
                 {"media_count", static_cast<unsigned long long>(turn.media.size())},
                 {"attachment_count", static_cast<unsigned long long>(chat_refs.size())},
                 {"error", counts.error().chain()}});
      std::string text = fmt::format("attachment sync failed: {}", counts.error().message());
      co_return co_await failed(fail_run, std::move(text));
    }
    std::filesystem::path root = ctx->session_dir;
    std::vector<std::string> keys = turn.media;
    std::vector<std::string> refs = chat_refs;
    auto written =
        co_await project_fs::hydrate_chat_attachments_into(*runner.client(), std::move(root), std::move(keys),
                                                           std::move(refs));
    if (!written) {
      log::warn(kTarget, kHydrateFailedLog,
                {{"session_id", turn.session_id},
                 {"project_id", project_id},
                 {"media_count", static_cast<unsigned long long>(turn.media.size())},
                 {"error", written.error().chain()}});
      std::string text = fmt::format("attachment sync failed: {}", written.error().message());
      co_return co_await failed(fail_run, std::move(text));
    }
  }

  if (!project_refs.empty()) {
    project_fs::SessionFsContext for_check = *ctx;
    std::vector<std::string> refs = project_refs;
    if (auto present = co_await runner.project_fs()->ensure_session_files(std::move(for_check), std::move(refs));
        !present) {
      log::warn(kTarget, kRefsMissingLog,
                {{"session_id", turn.session_id},
                 {"project_id", project_id},
                 {"file_refs", debug_list(project_refs)},
                 {"error", present.error().chain()}});
      std::string text = fmt::format("attachment sync failed: {}", present.error().message());
      co_return co_await failed(fail_run, std::move(text));
    }
    log::info(kTarget, kRefsPresentLog,
              {{"session_id", turn.session_id},
               {"project_id", project_id},
               {"attachment_count", static_cast<unsigned long long>(project_refs.size())}});
  }

  project_fs::SessionFsContext for_ready = *ctx;
  if (auto ready = co_await runner.project_fs()->assert_session_ready(std::move(for_ready)); !ready) {
    log::warn(kTarget, kNotReadyLog,
              {{"session_id", turn.session_id},
               {"project_id", project_id},
               {"session_dir", ctx->session_dir.string()},
               {"error", ready.error().chain()}});
    std::string text = fmt::format("project filesystem not ready: {}", ready.error().message());
    co_return co_await failed(fail_run, std::move(text));
  }
  log::info(kTarget, kReadyLog,
            {{"session_id", turn.session_id},
             {"session_key", session.session_key},
             {"project_id", ctx->project_id},
             {"session_clone_dir", ctx->session_dir.string()},
             {"file_system_type", ctx->file_system_type},
             {"clone_initialized", ctx->clone_initialized},
             {"branch", debug_opt(ctx->branch)},
             {"read_only", access == session::FileAccess::ReadOnly}});
  co_return Out(std::move(*ctx));
}

}  // namespace tolvo::runner
