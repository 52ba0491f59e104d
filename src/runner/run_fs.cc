/*
 * Decides whether a run gets a project working copy and brings that copy to a usable state.
 * init_run_fs first rules out sessions that get no copy, then has the project file system make one
 * and passes it through three steps in a fixed order: chat attachments are written, named project
 * files are checked, and the tree is checked for readiness. Each step gives back no value to go on
 * or the failure text to stop. Only init_run_fs turns such a text into a failed run, so every
 * failure is finalised once and returned with the same words.
 */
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

// The same target as in run_scope.cc, so one log filter catches both set-up phases.
constexpr std::string_view kTarget = "tolvo::runner::agent_runner";
constexpr std::string_view kUploadsOnlyLog = "uploads-only session (topic/DM); no project working directory";
constexpr std::string_view kNoProjectLog =
    "no project_id resolved; using a scratch working directory — file changes will NOT sync to a project "
    "(topic/legacy/run session, or a schedule session that lost its project_id)";
constexpr std::string_view kInitFailedLog =
    "project fs init failed; aborting run so the agent does not proceed without workspace files";
// Logged for both count failures, no usable key at all and fewer keys than references; the error
// field tells them apart.
constexpr std::string_view kTagsWithoutKeysLog = "chat attachment tags present without matching media keys";
constexpr std::string_view kHydrateFailedLog = "failed to hydrate chat attachments into session working directory";
constexpr std::string_view kRefsMissingLog = "prompt attachment files missing from session working directory after sync";
constexpr std::string_view kRefsPresentLog = "prompt project file refs present in session working directory";
constexpr std::string_view kNotReadyLog = "session working directory not ready; aborting run";
constexpr std::string_view kReadyLog =
    "project fs context ready; using session clone as working directory (file changes sync to the project on "
    "finalize unless read_only)";

// Log form of a list: an empty one gives [], and the separator goes in front of every item but the
// first, so two items get one comma.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_escaped(items[i]);
  }
  return out + "]";
}

// The Some(...) wrapper keeps an absent value apart from a string that happens to read None.
std::string debug_opt(const std::optional<std::string>& s) { return s ? "Some(" + quote_escaped(*s) + ")" : "None"; }

// The count check of the chat references against the non-blank keys.
Status check_attachment_counts(const std::vector<std::string>& media, size_t refs) {
  // Blank keys count as nothing. With media {"k1", "  "} and two references, keys is 1, and the
  // run fails with "chat attachment tags (2) exceed media keys (1)". Surplus keys pass, since a
  // message may carry media its prompt does not refer to.
  size_t keys = 0;
  for (const std::string& k : media) keys += utf8::trim(k).empty() ? 0 : 1;
  // Fails even for zero references, so the caller has to skip the check when the prompt has none.
  if (keys == 0) return fail("chat attachment tags present but message has no media keys");
  if (keys < refs) return fail(fmt::format("chat attachment tags ({}) exceed media keys ({})", refs, keys));
  return {};
}

// Fails the run with `text`: finalised first, then returned.
asio::awaitable<Result<std::optional<project_fs::SessionFsContext>>> failed(const FailRun& fail_run, std::string text) {
  // fail_run takes its text by value and the returned error needs the same text, so a copy is
  // handed over and the original is moved only after the await.
  std::string copy = text;
  co_await fail_run(std::move(copy));
  co_return fail(std::move(text));
}

// What init_session is asked for the turn's session in `project_id`.
project_fs::InitSessionArgs init_args(const SessionTurn& turn, const std::string& project_id,
                                      std::optional<session::FileAccess> access) {
  const session::Session& session = turn.session;
  project_fs::InitSessionArgs args;
  args.project_id = project_id;
  args.session_id = turn.session_id;
  args.file_system_type = session.file_system_type;
  args.reuse_session_id = session.reuse_git_session_id;
  // The prompt serves as a branch hint only when the session does not reuse another session's git
  // state; otherwise the hint stays unset.
  if (!session.reuse_git_session_id) args.branch_hint = turn.prompt;
  // Comparing with an optional: a session without an access mode gives false and so is not
  // read-only.
  args.read_only = access == session::FileAccess::ReadOnly;
  return args;
}

// Writes the chat attachments the prompt refers to into the working
// directory, after checking there are media keys for them; the failure text
// of the run when that fails (logged).
asio::awaitable<std::optional<std::string>> sync_chat_attachments(AgentRunner& runner, const SessionTurn& turn,
                                                                  const std::string& project_id,
                                                                  const project_fs::SessionFsContext& ctx,
                                                                  const std::vector<std::string>& chat_refs) {
  // Without references nothing is written and the keys are not looked at, so media alone cannot
  // fail a project run here.
  if (chat_refs.empty()) co_return std::nullopt;
  if (auto counts = check_attachment_counts(turn.media, chat_refs.size()); !counts) {
    // media_count is the raw list size with blank keys included, so it can be higher than the key
    // count in the error text.
    log::warn(kTarget, kTagsWithoutKeysLog,
              {{"session_id", turn.session_id},
               {"project_id", project_id},
               {"media_count", static_cast<unsigned long long>(turn.media.size())},
               {"attachment_count", static_cast<unsigned long long>(chat_refs.size())},
               {"error", counts.error().chain()}});
    // The run gets only the error's message, while the whole cause chain goes to the log. The
    // other failures of this phase are split the same way.
    co_return fmt::format("attachment sync failed: {}", counts.error().message());
  }
  std::filesystem::path root = ctx.session_dir;
  // The keys go on unfiltered, blanks included; the check above only counted them.
  std::vector<std::string> keys = turn.media;
  std::vector<std::string> refs = chat_refs;
  paths::UserDirs dirs = runner.config().settings.dirs;
  auto written = co_await project_fs::hydrate_chat_attachments_into(*runner.client(), std::move(root), std::move(keys),
                                                                    std::move(refs), std::move(dirs));
  if (!written) {
    log::warn(kTarget, kHydrateFailedLog,
              {{"session_id", turn.session_id},
               {"project_id", project_id},
               {"media_count", static_cast<unsigned long long>(turn.media.size())},
               {"error", written.error().chain()}});
    co_return fmt::format("attachment sync failed: {}", written.error().message());
  }
  co_return std::nullopt;
}

// Checks that the project files the prompt refers to are in the working
// directory; the failure text of the run when some are missing (logged).
asio::awaitable<std::optional<std::string>> check_project_refs(AgentRunner& runner, const SessionTurn& turn,
                                                               const std::string& project_id,
                                                               const project_fs::SessionFsContext& ctx,
                                                               const std::vector<std::string>& project_refs) {
  if (project_refs.empty()) co_return std::nullopt;
  // ctx is still needed by later steps, so the call is given its own copy to consume.
  project_fs::SessionFsContext for_check = ctx;
  std::vector<std::string> refs = project_refs;
  if (auto present = co_await runner.project_fs()->ensure_session_files(std::move(for_check), std::move(refs));
      !present) {
    log::warn(kTarget, kRefsMissingLog,
              {{"session_id", turn.session_id},
               {"project_id", project_id},
               {"file_refs", debug_list(project_refs)},
               {"error", present.error().chain()}});
    co_return fmt::format("attachment sync failed: {}", present.error().message());
  }
  log::info(kTarget, kRefsPresentLog,
            {{"session_id", turn.session_id},
             {"project_id", project_id},
             {"attachment_count", static_cast<unsigned long long>(project_refs.size())}});
  co_return std::nullopt;
}

// Checks that the working directory is ready; the failure text of the run
// when it is not (logged).
asio::awaitable<std::optional<std::string>> check_ready(AgentRunner& runner, const SessionTurn& turn,
                                                        const std::string& project_id,
                                                        const project_fs::SessionFsContext& ctx) {
  // Copied for the same reason: the caller logs ctx and returns it after this check.
  project_fs::SessionFsContext for_ready = ctx;
  if (auto ready = co_await runner.project_fs()->assert_session_ready(std::move(for_ready)); !ready) {
    log::warn(kTarget, kNotReadyLog,
              {{"session_id", turn.session_id},
               {"project_id", project_id},
               {"session_dir", ctx.session_dir.string()},
               {"error", ready.error().chain()}});
    co_return fmt::format("project filesystem not ready: {}", ready.error().message());
  }
  co_return std::nullopt;
}

// Has to run before the context is moved into the result, because it reads the directory, type and
// branch from it.
void log_ready(const SessionTurn& turn, const project_fs::SessionFsContext& ctx, bool read_only) {
  log::info(kTarget, kReadyLog,
            {{"session_id", turn.session_id},
             {"session_key", turn.session.session_key},
             {"project_id", ctx.project_id},
             {"session_clone_dir", ctx.session_dir.string()},
             {"file_system_type", ctx.file_system_type},
             {"clone_initialized", ctx.clone_initialized},
             {"branch", debug_opt(ctx.branch)},
             {"read_only", read_only}});
}

}  // namespace

// The helpers take the turn, the project id and the context by reference. Each is awaited on the
// spot, so those objects live in this coroutine's frame or its caller's for as long as a helper is
// suspended.
asio::awaitable<Result<std::optional<project_fs::SessionFsContext>>> init_run_fs(AgentRunner& runner,
                                                                                 const SessionTurn& turn,
                                                                                 FailRun fail_run) {
  using Out = Result<std::optional<project_fs::SessionFsContext>>;
  const session::Session& session = turn.session;
  // An unrecognised value maps to uploads-only, so a session with file_access "readonly" gets no
  // working copy even when it has a project id.
  const std::optional<session::FileAccess> access = file_access_of(session.file_access);
  if (access == session::FileAccess::UploadsOnly) {
    log::info(kTarget, kUploadsOnlyLog, {{"session_id", turn.session_id}});
    // A success that holds no context, as opposed to an error: fail_run is not called, and
    // prepare_run_scope given no context sets up a scratch root instead.
    co_return Out(std::nullopt);
  }
  // Trimmed into an owned string, so an id of only spaces is treated like an absent one and the
  // later steps all use the trimmed form.
  const std::string project_id(session.project_id ? utf8::trim(*session.project_id) : std::string_view());
  if (project_id.empty()) {
    log::info(kTarget, kNoProjectLog, {{"session_id", turn.session_id}, {"session_key", session.session_key}});
    co_return Out(std::nullopt);
  }

  auto ctx = co_await runner.project_fs()->init_session(init_args(turn, project_id, access));
  if (!ctx) {
    log::warn(kTarget, kInitFailedLog,
              {{"session_id", turn.session_id}, {"project_id", project_id}, {"error", ctx.error().chain()}});
    std::string text = fmt::format("project filesystem init failed: {}", ctx.error().message());
    co_return co_await failed(fail_run, std::move(text));
  }
  // The two kinds of reference part here: chat attachments have to be fetched by media key and
  // written, while project files should already be in the copy and are only checked.
  auto [chat_refs, project_refs] =
      paths::attachments::split_chat_attachment_refs(
          paths::attachments::parse_file_refs(turn.prompt, runner.config().settings.dirs));
  // A value here means failure, so the body runs on the error text and an empty optional falls
  // through to the next step.
  if (auto text = co_await sync_chat_attachments(runner, turn, project_id, *ctx, chat_refs)) {
    co_return co_await failed(fail_run, std::move(*text));
  }
  if (auto text = co_await check_project_refs(runner, turn, project_id, *ctx, project_refs)) {
    co_return co_await failed(fail_run, std::move(*text));
  }
  // Comes last so that it judges the tree as the agent will find it, after the attachments are
  // written and the named files checked.
  if (auto text = co_await check_ready(runner, turn, project_id, *ctx)) {
    co_return co_await failed(fail_run, std::move(*text));
  }
  log_ready(turn, *ctx, access == session::FileAccess::ReadOnly);
  // The context is moved out, so nothing after this point may read it.
  co_return Out(std::move(*ctx));
}

}  // namespace tolvo::runner
