/*
 * Settles where a run works and what its commands are confined to. prepare_run_scope picks the
 * root first, either the project copy's directory or a scratch root it creates and fills with chat
 * attachments. The access mode then decides whether commands get a separate scratch folder, and
 * the sandbox is built last because its working directory depends on both. A failure on the way
 * goes to fail_run before it is returned, so the caller gets an error that is already finalised.
 */
#include "src/runner/run_scope.h"

#include <system_error>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/runtime/blocking.h"
#include "src/paths/attachments.h"
#include "src/project_fs/hydrate.h"
#include "src/paths/scoping.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::runner::agent_runner";
constexpr std::string_view kScratchFailedLog = "failed to create scratch root for project-less session";
constexpr std::string_view kScratchLog = "session has no project; scoping file tools to a scratch root";
constexpr std::string_view kHydrateFailedLog = "failed to hydrate chat attachments into scratch root";
constexpr std::string_view kSandboxLog = "sandbox config";

// Creates `dir` and its missing parents on the blocking pool; the error text
// is the operating system's.
asio::awaitable<Status> create_dirs(fs::path dir) {
  // The path is moved into the closure because the work runs on another thread. A directory that
  // already exists sets no error code, so a later run of the same session passes.
  auto work = [dir = std::move(dir)]() -> Status {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    return {};
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

asio::awaitable<Result<RunScope>> failed(const FailRun& fail_run, std::string text) {
  std::string copy = text;
  co_await fail_run(std::move(copy));
  co_return fail(std::move(text));
}

}  // namespace

// The match is exact and case-sensitive after trimming: " write " gives Write, but "Write" gives
// UploadsOnly. A misspelt mode therefore loses the project files instead of gaining write access.
std::optional<session::FileAccess> file_access_of(const std::optional<std::string>& attribute) {
  if (!attribute) return std::nullopt;
  const std::string_view t = utf8::trim(*attribute);
  if (t.empty()) return std::nullopt;
  if (t == "write") return session::FileAccess::Write;
  if (t == "read_only") return session::FileAccess::ReadOnly;
  return session::FileAccess::UploadsOnly;
}

asio::awaitable<Result<RunScope>> prepare_run_scope(AgentRunner& runner,
                                                    std::optional<project_fs::SessionFsContext> fs_context,
                                                    const SessionTurn& turn, FailRun fail_run) {
  const session::Session& session = turn.session;
  RunScope scope;
  // The context's type wins over the session attribute. The conditional yields a temporary, and
  // binding it to a const reference keeps it alive to the end of the function.
  const std::optional<std::string>& fs_type = fs_context ? std::optional(fs_context->file_system_type)
                                                         : session.file_system_type;
  scope.is_git_project = fs_type && *fs_type == "git";

  if (!fs_context) {
    const fs::path scratch = paths::scoping::session_scratch_root(runner.project_fs()->workspace_root(),
                                                                        turn.session_id);
    // The path is consumed by the call, and scratch is still needed for the logs, the attachments
    // and the root.
    fs::path to_make = scratch;
    if (auto made = co_await create_dirs(std::move(to_make)); !made) {
      log::warn(kTarget, kScratchFailedLog,
                {{"session_id", turn.session_id}, {"path", scratch.string()}, {"error", made.error().chain()}});
      std::string text = fmt::format("scratch workspace init failed: {}", made.error().message());
      co_return co_await failed(fail_run, std::move(text));
    }
    log::info(kTarget, kScratchLog, {{"session_id", turn.session_id}, {"path", scratch.string()}});
    // Only the chat attachments are kept; references to project files are dropped, as there is no
    // project copy to look for them in.
    auto chat_refs = paths::attachments::split_chat_attachment_refs(
                         paths::attachments::parse_file_refs(turn.prompt, runner.config().settings.dirs))
                         .first;
    // Either one is enough, unlike in a project run: media without a reference in the prompt is
    // handed on too, and keys are not counted against references.
    if (!turn.media.empty() || !chat_refs.empty()) {
      fs::path root = scratch;
      std::vector<std::string> keys = turn.media;
      paths::UserDirs dirs = runner.config().settings.dirs;
      auto written = co_await project_fs::hydrate_chat_attachments_into(
          *runner.client(), std::move(root), std::move(keys), std::move(chat_refs), std::move(dirs));
      if (!written) {
        log::warn(kTarget, kHydrateFailedLog,
                  {{"session_id", turn.session_id},
                   {"media_count", static_cast<unsigned long long>(turn.media.size())},
                   {"error", written.error().chain()}});
        std::string text = fmt::format("attachment sync failed: {}", written.error().message());
        co_return co_await failed(fail_run, std::move(text));
      }
    }
    scope.root = scratch;
  } else {
    scope.root = fs_context->session_dir;
  }

  scope.file_access = file_access_of(session.file_access);
  // Without a context a read-only session leaves the flag false, and its commands run directly in
  // the scratch root.
  if (scope.file_access == session::FileAccess::ReadOnly && fs_context) {
    scope.read_only_scratch = true;
    // Must exist before the sandbox names it as working directory: root /w/s1 gives
    // /w/s1/.tolvo/scratch.
    fs::path to_make = scope.root / ".tolvo" / "scratch";
    if (auto made = co_await create_dirs(std::move(to_make)); !made) {
      std::string text = fmt::format("read-only scratch init failed: {}", made.error().message());
      co_return co_await failed(fail_run, std::move(text));
    }
  }

  const Config& config = runner.config();
  // Unset counts as on; only an explicit false turns the operating system's sandbox off.
  const bool os_jail = config.sandbox_os.value_or(true);
  sandbox::Sandbox sb = sandbox::Sandbox::create(config.settings, os_jail, config.shell);
  // A configured workspace root replaces the one from create; an empty one leaves that in place.
  if (fs::path ws = config.settings.dirs.workspace_root; !ws.empty()) sb.workspace_root = std::move(ws);
  sb.workdir = scope.read_only_scratch ? scope.root / ".tolvo" / "scratch" : scope.root;
  // Stays empty for a session without a project id, so absence is not passed on as an empty
  // string.
  std::optional<std::string_view> project_id;
  if (session.project_id) project_id = *session.project_id;
  sb = sb.with_project_session(project_id, std::string_view(turn.session_id));
  // The branches exclude each other: a read-only run in a git project requires the operating
  // system's sandbox and does not get the worktree added.
  if (scope.read_only_scratch) {
    sb.require_os = true;
  } else if (scope.is_git_project) {
    sb = sb.with_git_worktree(scope.root);
  }
  log::debug(kTarget, kSandboxLog,
             {{"sandbox_os_enabled", os_jail},
              {"is_git_project", scope.is_git_project},
              {"shell", config.shell ? "Some(" + quote_escaped(*config.shell) + ")" : std::string("None")}});
  scope.sandbox = std::move(sb);
  // Moved only now, since the root, the git flag and the read-only test above all read it.
  scope.fs_context = std::move(fs_context);
  co_return scope;
}

}  // namespace tolvo::runner
