// ProjectFs::init_session: validation, classification and the regular road.
#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/runtime/blocking.h"
#include "src/manager/client.h"
#include "src/project_fs/copy.h"
#include "src/project_fs/layout.h"
#include "src/project_fs/project_fs.h"
#include "src/paths/scoping.h"
#include "src/project_fs/sync.h"
#include "src/project_fs/walk.h"
#include "src/telemetry/log.h"

namespace tolvo::project_fs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::project_fs";
constexpr std::string_view kIdsRequired = "project_id and session_id are required";

// An absent text and a blank one both become empty, so file_system_kind has a single case to test
// for "not given".
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(utf8::trim(utf8::lossy(*text))) : std::string();
}

// Both ids are required, and each must name one folder.
Status check_ids(const std::string& project_id, const std::string& session_id) {
  // The caller passes trimmed ids, so an id made of blanks arrives here as empty.
  if (project_id.empty() || session_id.empty()) return fail(std::string(kIdsRequired));
  // Both ids become parts of paths below the workspace root. An id such as ".." or "a/b" would
  // lead to another folder, which later steps create, fill or even remove.
  if (!paths::scoping::is_plain_path_segment(project_id)) {
    return fail(fmt::format("project id '{}' cannot name a folder", project_id));
  }
  if (!paths::scoping::is_plain_path_segment(session_id)) {
    return fail(fmt::format("session id '{}' cannot name a folder", session_id));
  }
  return {};
}

// The session's file system type: `given` when set, else "git" when the
// project has clone credentials with a URL, else "regular".
asio::awaitable<std::string> file_system_kind(manager::WorkspaceManagerClient& client, std::string given,
                                              const std::string& project_id, const std::string& session_id) {
  if (!given.empty()) co_return given;
  auto creds = co_await client.get_git_clone_credentials(project_id);
  // Either URL is enough. A failed call or an answer that is not ok is no error here: the project
  // then counts as regular.
  if (creds && creds->ok() &&
      !(utf8::trim(utf8::lossy(creds->authenticated_clone_url())).empty() &&
        utf8::trim(utf8::lossy(creds->clone_url())).empty())) {
    log::info(kTarget, "file_system_type missing; treating project as git based on clone credentials",
              {{"project_id", project_id}, {"session_id", session_id}});
    co_return "git";
  }
  co_return "regular";
}

}  // namespace

// Checks the ids, settles the kind, and hands git projects over. For the rest it brings main up to
// date from the store, then either refreshes the session folder or makes it from main, and returns
// the context once the copy has passed the readiness check.
asio::awaitable<Result<SessionFsContext>> ProjectFs::init_session(InitSessionArgs args) {
  const std::string project_id(utf8::trim(utf8::lossy(args.project_id)));
  const std::string session_id(utf8::trim(utf8::lossy(args.session_id)));
  if (Status s = check_ids(project_id, session_id); !s) co_return fail(std::move(s.error()));
  const std::string kind = co_await file_system_kind(*client_, trimmed(args.file_system_type), project_id, session_id);
  // The comparison is exact, so "Git" or an unknown kind goes on along the regular road below.
  if (kind == "git") co_return co_await init_git_session(project_id, session_id, std::move(args));

  const fs::path main_dir = main_dir_of(dirs_.workspace_root, project_id);
  const fs::path sessions_dir = sessions_dir_of(main_dir);
  const fs::path session_dir = sessions_dir / session_id;
  log::debug(kTarget, "initializing per-session project filesystem",
             {{"project_id", project_id},
              {"session_id", session_id},
              {"workspace_root", dirs_.workspace_root.native()},
              {"main_dir", main_dir.native()},
              {"session_dir", session_dir.native()}});

  bool clone_initialized = false;
  {
    // Held from making the folders until the session matches main, so two set-ups of one project
    // cannot change main or a session under each other. Other projects have their own lock. It
    // ends with this block, before the completion entry is cleared.
    ProjectLockGuard lock = co_await project_lock(project_id);
    // The paths are captured by value, since work on the blocking pool runs to its end even when
    // this coroutine is aborted and its locals are gone.
    auto make_dirs = [sessions_dir]() -> Status {
      std::error_code ec;
      fs::create_directories(sessions_dir, ec);
      if (ec) return fail(Error::from_errno(ec.value()));
      return {};
    };
    if (Status s = co_await runtime::run_blocking(std::move(make_dirs)); !s) {
      co_return fail(std::move(s.error()).context(fmt::format("create sessions dir for project {}", project_id)));
    }
    // Must come before the session is looked at: the emptiness check, the refresh and the copy all
    // read main.
    if (Status s = co_await sync_main_from_store(project_id, main_dir); !s) co_return fail(std::move(s.error()));

    // A session folder emptied between turns while main has files is made
    // again from main, as a missing one is.
    auto exists = [session_dir, main_dir]() -> Result<bool> {
      std::error_code ec;
      const bool there = fs::exists(session_dir, ec);
      // A missing folder leaves the error code clear, so this catches just real failures, such as
      // a parent that cannot be searched.
      if (ec) return fail(Error::from_errno(ec.value()));
      if (!there) return false;
      auto session_count = walk::count_visible_entries(session_dir);
      auto main_count = walk::count_visible_entries(main_dir);
      // The folder is removed only when both counts are known, the session has 0 entries and main
      // has some. With 0 and 3 it is made again; with 0 and 0, or a count that failed, it is kept
      // and refreshed.
      if (!session_count || !main_count || *session_count > 0 || *main_count == 0) return true;
      log::warn(kTarget, "session folder is empty; making it again from main", {{"session_dir", session_dir.native()}});
      fs::remove_all(session_dir, ec);
      if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("remove '{}'", session_dir.native())));
      return false;
    };
    Result<bool> there = co_await runtime::run_blocking(std::move(exists));
    if (!there) co_return fail(std::move(there.error()).context(fmt::format("check session dir for session {}", session_id)));

    if (*there) {
      if (Status s = co_await refresh_session(project_id, session_id, main_dir, session_dir, true); !s) co_return fail(std::move(s.error()));
    } else {
      if (Status s = co_await sync::copy_tree_excluding_sessions(main_dir, session_dir); !s) co_return fail(std::move(s.error()));
      // The baseline is taken from main, which cannot have been changed by another set-up since
      // the copy because the lock is still held.
      auto hashes = co_await sync::hash_tree(main_dir, hash_cache_);
      if (!hashes) co_return fail(std::move(hashes.error()));
      // Comes last, so the session's state is replaced only after both the copy and the hashing
      // have succeeded.
      if (Status s = co_await replace_session_state(project_id, session_id, std::move(*hashes)); !s) co_return fail(std::move(s.error()));
      log::debug(kTarget, "created new session filesystem clone", {{"project_id", project_id}, {"session_id", session_id}});
      clone_initialized = true;
    }
  }

  // The session is in use again, so it should no longer be listed as a finished clone. A failure
  // is only logged, as the working copy itself is ready.
  if (Status s = co_await clear_session_clone_completion(project_id, session_id); !s) {
    log::warn(kTarget, "failed to clear session clone completion metadata on init",
              {{"project_id", project_id}, {"session_id", session_id}, {"error", s.error().chain()}});
  }

  SessionFsContext ctx;
  ctx.project_id = project_id;
  ctx.session_id = session_id;
  // Set to the road taken, not to the text given, so a caller that passed "Git" gets "regular"
  // back.
  ctx.file_system_type = "regular";
  ctx.main_dir = main_dir;
  ctx.session_dir = session_dir;
  ctx.clone_initialized = clone_initialized;
  // Refuses a session folder that is missing, or that is empty while main has files, so the caller
  // gets an error and not an unusable context.
  if (Status s = co_await assert_session_ready(ctx); !s) co_return fail(std::move(s.error()));
  co_return ctx;
}

}  // namespace tolvo::project_fs
