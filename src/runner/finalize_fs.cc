/*
 * Takes the copy of the project that a run worked in and brings its outcome back. A run without a
 * project context ends at once, and one with a read-only copy only has that copy discarded. For
 * any other run, a notice about a worktree moved aside goes out first, then the file system layer
 * finalises the session, and its result decides which events and message updates follow. The small
 * builders above the entry point make the JSON, and the warning text is shared between event and
 * stored metadata. Errors returned by the client or the file system go no further than the log,
 * apart from the git events, whose results are dropped.
 */
#include "src/runner/finalize_fs.h"

#include <optional>

#include <fmt/format.h>

#include "lib/json/strict.h"
#include "src/manager/client.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using project_fs::FileConflictInfo;

constexpr std::string_view kTarget = "tolvo::runner::agent_runner::finalize";

// The tests search the log for this text and for the two after it, so new wording has to be
// carried over there too; the check that no discard warning was logged would otherwise pass
// without testing anything.
constexpr std::string_view kDiscardFailed = "failed to discard read-only session clone";
constexpr std::string_view kFinalizeFailed = "project fs finalize failed";
constexpr std::string_view kFinalized = "project fs finalized: session changes synced to main and S3";
constexpr std::string_view kManagerNotTold =
    "project fs finalized in the worktree, but the workspace manager was not told; the next turn tells it again";
constexpr std::string_view kConflictsNotSerialized = "failed to serialize project_file_conflicts";
constexpr std::string_view kConflictsNotPublished = "failed to publish project_file_conflicts";
constexpr std::string_view kConflictsPublished = "published project_file_conflicts for assistant response";
constexpr std::string_view kConflictsNotStored = "failed to persist file conflicts on assistant message metadata";
constexpr std::string_view kSyncFailedNotStored = "failed to persist file sync failure on assistant message metadata";
constexpr std::string_view kSyncFailedEvent = "project_file_sync_failed";
// What the user sees of a failed sync; the changes stay in the session's copy
// and on main's pending lists, so the next finalisation syncs them.
constexpr std::string_view kSyncFailedText =
    "The files changed in this turn could not be saved to the project yet. They are kept and will be saved with "
    "the next turn.";

constexpr std::string_view kSetAsideEvent = "session_worktree_set_aside";
constexpr std::string_view kSetAsideNotPublished = "failed to publish session_worktree_set_aside";
// What the user sees of a worktree set-up moved aside (its path follows).
constexpr std::string_view kSetAsideText =
    "The session's worktree was not a usable git checkout; its files were moved to {} and a new worktree was made.";

// Compared with the context's file_system_type at the end of a finalisation; a context of another
// type gets no git events.
constexpr std::string_view kGitType = "git";
constexpr std::string_view kStatusInvalidate = "git_session_status_invalidate";
constexpr std::string_view kPendingMerge = "git_session_pending_merge";

// Serves both the published event and the stored metadata, so the two show a conflict in the same
// shape. The list starts as an array, so no conflicts give [] and not null.
json::OrderedJson conflicts_json(const std::vector<FileConflictInfo>& conflicts) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const FileConflictInfo& c : conflicts) {
    json::OrderedJson item;
    item["path"] = c.path;
    item["conflict_path"] = c.conflict_path;
    item["reason"] = c.reason;
    list.push_back(std::move(item));
  }
  return list;
}

// Wraps a payload as {"type":...,"data":...}, with the keys in that order because the ordered JSON
// type keeps insertion order.
std::string event_json(std::string_view type, json::OrderedJson data) {
  json::OrderedJson event;
  event["type"] = type;
  event["data"] = std::move(data);
  return json::dump(event);
}

// The two git events; failures are dropped without a log line.
awaitable<void> publish_git_events(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                   const project_fs::SessionFsContext& ctx,
                                   const project_fs::FinalizeSessionResult& result) {
  // A session may work in the worktree of another one, and the events must then name that owner.
  // With worktree_session_id "s0" and a turn of session "s2" they carry "s0"; when the id is unset
  // or empty they carry "s2".
  const std::string session_id =
      ctx.worktree_session_id && !ctx.worktree_session_id->empty() ? *ctx.worktree_session_id : turn.session_id;
  json::OrderedJson data;
  data["session_id"] = session_id;
  // The key is left out at 0, so a reader takes its absence to mean that nothing changed.
  if (result.changed_files_count > 0) data["changed_files_count"] = result.changed_files_count;
  if (result.head_commit_sha) data["head_commit_sha"] = *result.head_commit_sha;
  std::string invalidate = event_json(kStatusInvalidate, data);
  (void)co_await client.publish_agent_event(std::move(invalidate));
  // The status event goes out for a clean worktree too, but a pending merge is announced from one
  // changed file on: a count of 0 sends one event, a count of 2 sends both.
  if (result.changed_files_count < 1) co_return;
  json::OrderedJson pending;
  pending["session_id"] = session_id;
  pending["changed_files_count"] = result.changed_files_count;
  if (result.head_commit_sha) pending["head_commit_sha"] = *result.head_commit_sha;
  std::string merge = event_json(kPendingMerge, std::move(pending));
  (void)co_await client.publish_agent_event(std::move(merge));
}

// The user's text of a worktree the set-up moved aside; none when it moved none.
std::optional<std::string> set_aside_text(const project_fs::SessionFsContext& ctx) {
  // The returned optional doubles as the flag for a moved worktree: finalize_run_fs tests it
  // before it publishes the notice and before it adds the text to the metadata.
  if (!ctx.worktree_set_aside_to) return std::nullopt;
  return fmt::format(kSetAsideText, *ctx.worktree_set_aside_to);
}

// Tells the user where the set-up moved the session's unusable worktree.
awaitable<void> publish_set_aside(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                  const project_fs::SessionFsContext& ctx, const std::string& text) {
  // The event points at a message, so without an id there is nothing to attach it to. The metadata
  // written later still carries the text.
  if (turn.assistant_message_id.empty()) co_return;
  json::OrderedJson data;
  data["session_id"] = turn.session_id;
  data["message_id"] = turn.assistant_message_id;
  // Dereferenced without a check: the caller must have got `text` from set_aside_text on this same
  // context, which proves that the path is set.
  data["moved_to"] = *ctx.worktree_set_aside_to;
  data["message"] = text;
  std::string event = event_json(kSetAsideEvent, std::move(data));
  if (auto published = co_await client.publish_agent_event(std::move(event)); !published) {
    log::warn(kTarget, kSetAsideNotPublished, {{"error", published.error().chain()}, {"session_id", turn.session_id}});
  }
}

// The conflicts stored on the assistant message, with the text of a worktree
// set aside beside them.
awaitable<void> store_conflicts(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                const std::vector<FileConflictInfo>& conflicts, std::string run_status,
                                const std::optional<std::string>& set_aside) {
  json::OrderedJson metadata;
  // Written even when the list is empty, which happens when the update is made only for a worktree
  // set aside.
  metadata["file_conflicts"] = conflicts_json(conflicts);
  if (set_aside) metadata["worktree_set_aside"] = *set_aside;
  proto::UpdateMessageStatusRequest request;
  request.set_session_id(turn.session_id);
  request.set_message_id(turn.assistant_message_id);
  // The update carries a status along with the metadata, so the run's own end status is sent
  // again: a paused run stays "paused". The content field is left unset.
  request.set_status(std::move(run_status));
  request.set_metadata(json::dump(metadata));
  auto stored = co_await client.update_message_status(std::move(request));
  if (!stored) {
    log::warn(kTarget, kConflictsNotStored,
              {{"error", stored.error().chain()},
               {"session_id", turn.session_id},
               {"assistant_id", turn.assistant_message_id}});
  }
}

// A regular session's changes that did not reach the project: published and
// stored on the assistant message beside its (empty) conflicts, so that the
// turn does not look complete.
awaitable<void> report_sync_failed(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                   std::string run_status, const std::optional<std::string>& set_aside) {
  // Only the event depends on the message id; the update below is sent either way.
  if (!turn.assistant_message_id.empty()) {
    json::OrderedJson data;
    data["session_id"] = turn.session_id;
    data["message_id"] = turn.assistant_message_id;
    data["error"] = kSyncFailedText;
    std::string event = event_json(kSyncFailedEvent, std::move(data));
    if (auto published = co_await client.publish_agent_event(std::move(event)); !published) {
      log::warn(kTarget, "failed to publish project_file_sync_failed",
                {{"error", published.error().chain()}, {"session_id", turn.session_id}});
    }
  }
  json::OrderedJson metadata;
  // A failed finalisation returned no conflict list, so the key holds an empty array and the
  // metadata keeps the shape that store_conflicts gives it.
  metadata["file_conflicts"] = json::OrderedJson::array();
  // The same text as in the event. The underlying error goes to the log in finalize_run_fs and is
  // not shown to the user.
  metadata["file_sync_error"] = kSyncFailedText;
  if (set_aside) metadata["worktree_set_aside"] = *set_aside;
  proto::UpdateMessageStatusRequest request;
  request.set_session_id(turn.session_id);
  request.set_message_id(turn.assistant_message_id);
  request.set_status(std::move(run_status));
  request.set_metadata(json::dump(metadata));
  if (auto stored = co_await client.update_message_status(std::move(request)); !stored) {
    log::warn(kTarget, kSyncFailedNotStored,
              {{"error", stored.error().chain()},
               {"session_id", turn.session_id},
               {"assistant_id", turn.assistant_message_id}});
  }
}

}  // namespace

// `completed` is tested first and so wins if both flags are set; "stopped" is what remains when
// neither is.
std::string run_end_status(const RunDrain& drain) {
  if (drain.completed) return "done";
  if (drain.paused) return "paused";
  return "stopped";
}

awaitable<void> publish_project_file_conflicts(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                               const std::vector<FileConflictInfo>& conflicts) {
  // Declared outside the try block because the event is built inside it and sent after it. An
  // exception while building is logged and ends the call before anything is published.
  std::string event;
  try {
    json::OrderedJson data;
    data["session_id"] = turn.session_id;
    data["message_id"] = turn.assistant_message_id;
    data["conflicts"] = conflicts_json(conflicts);
    event = event_json("project_file_conflicts", std::move(data));
  } catch (const std::exception& e) {
    log::warn(kTarget, kConflictsNotSerialized, {{"error", e.what()}, {"session_id", turn.session_id}});
    co_return;
  }
  auto published = co_await client.publish_agent_event(std::move(event));
  if (!published) {
    log::warn(kTarget, kConflictsNotPublished,
              {{"error", published.error().chain()},
               {"session_id", turn.session_id},
               {"assistant_id", turn.assistant_message_id},
               {"conflict_count", conflicts.size()}});
    co_return;
  }
  log::info(kTarget, kConflictsPublished,
            {{"session_id", turn.session_id},
             {"assistant_id", turn.assistant_message_id},
             {"conflict_count", conflicts.size()}});
}

// Control leaves by one of four ways: no context, a read-only copy, a failed finalisation, or the
// full path. `run_status` is moved from at most once, since the failure report returns before the
// conflict store can be reached; a new step that needs it has to copy it earlier.
awaitable<std::vector<FileConflictInfo>> finalize_run_fs(project_fs::ProjectFs& fs,
                                                         manager::WorkspaceManagerClient& client,
                                                         const SessionTurn& turn, const RunScope& scope,
                                                         bool agent_completed, std::string run_status) {
  if (!scope.fs_context) co_return std::vector<FileConflictInfo>{};
  const project_fs::SessionFsContext& ctx = *scope.fs_context;
  if (scope.read_only_scratch) {
    // The scope is const and discard_session is handed a context it may consume, so it gets a
    // copy; the log line below still reads `ctx`.
    project_fs::SessionFsContext discarded = ctx;
    if (Status s = co_await fs.discard_session(std::move(discarded)); !s) {
      log::warn(kTarget, kDiscardFailed,
                {{"session_id", turn.session_id}, {"project_id", ctx.project_id}, {"error", s.error().chain()}});
    }
    co_return std::vector<FileConflictInfo>{};
  }

  // Worked out and published before the merge, so the user learns where the files went even if
  // finalising fails. The same text then goes into whichever metadata update follows.
  const std::optional<std::string> set_aside = set_aside_text(ctx);
  if (set_aside) co_await publish_set_aside(client, turn, ctx, *set_aside);
  // Copied for the same reason as above: `ctx` is needed afterwards for the log lines, the type
  // check and the git events.
  project_fs::SessionFsContext finalized = ctx;
  auto result = co_await fs.finalize_session(std::move(finalized));
  if (!result) {
    log::warn(kTarget, kFinalizeFailed,
              {{"session_id", turn.session_id}, {"project_id", ctx.project_id}, {"error", result.error().chain()}});
    co_await report_sync_failed(client, turn, std::move(run_status), set_aside);
    co_return std::vector<FileConflictInfo>{};
  }
  // This flag chooses the log line only. Conflicts and git events are handled the same way in both
  // cases.
  if (result->manager_told) {
    log::info(kTarget, kFinalized,
              {{"session_id", turn.session_id},
               {"project_id", ctx.project_id},
               {"agent_completed", agent_completed},
               {"conflict_count", result->conflicts.size()}});
  } else {
    log::warn(kTarget, kManagerNotTold, {{"session_id", turn.session_id}, {"project_id", ctx.project_id}});
  }

  // Publishing needs a message id, storing below does not ask for one. One conflict on a turn with
  // an empty id gives no event and one update.
  if (!result->conflicts.empty() && !turn.assistant_message_id.empty()) {
    co_await publish_project_file_conflicts(client, turn, result->conflicts);
  }
  // A worktree set aside is reason enough for an update, even with no conflicts. With neither, the
  // message is not touched and keeps the status it already has.
  if (!result->conflicts.empty() || set_aside) {
    co_await store_conflicts(client, turn, result->conflicts, std::move(run_status), set_aside);
  }
  if (ctx.file_system_type == kGitType) co_await publish_git_events(client, turn, ctx, *result);
  // Moved out last, because the git events above still read `result`. The explicit move is needed
  // since a member of a local is not moved implicitly on return and would be copied.
  co_return std::move(result->conflicts);
}

}  // namespace tolvo::runner
