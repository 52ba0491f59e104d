/*
 * Stands in for a real agent run by replaying scripted actions. A run takes its action and a copy
 * of the conflicts under the mutex, checks for a cancelled start, then spawns a task and registers
 * its abort handle. Once that task is joined, the action decides what the caller gets. The mutex
 * is held only for short blocks and released before each co_await, so a suspended run doesn't
 * block the test's own calls.
 */
#include "tests/support/scripted_runner.h"

#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "lib/runtime/task.h"
#include "src/manager/client.h"

namespace tolvo::test_support {

namespace asio = boost::asio;

namespace {

// The run's own work: nothing, or a wait on `until` (never notified when
// the run waits for its abort).
asio::awaitable<void> work(RunAction action, runtime::Notify* release) {
  // After release this falls through to the next check, which ends the coroutine.
  if (action == RunAction::kWaitForRelease) co_await release->wait();
  if (action != RunAction::kWaitUntilAborted) co_return;
  runtime::Notify never;
  co_await never.wait();
}

}  // namespace

void ScriptedRunner::script(std::vector<RunAction> actions) {
  std::lock_guard lock(mu_);
  script_.insert(script_.end(), actions.begin(), actions.end());
}

void ScriptedRunner::set_conflicts(std::vector<project_fs::FileConflictInfo> conflicts) {
  std::lock_guard lock(mu_);
  conflicts_ = std::move(conflicts);
}

std::vector<RecordedTurn> ScriptedRunner::turns() const {
  std::lock_guard lock(mu_);
  return turns_;
}

asio::awaitable<void> ScriptedRunner::until_registered(size_t n) {
  // A wake-up may come before the count is high enough: with n = 2, the first registration leaves
  // registered_ at 1, so the loop waits again.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (registered_ >= n) co_return;
    }
    co_await registered_changed_.wait();
  }
}

asio::awaitable<Result<runner::RunOutcome>> ScriptedRunner::run_session(runner::SessionTurn turn) {
  RecordedTurn record{turn.session_id, turn.assistant_message_id, turn.user_message_id, turn.prompt, {}, false};
  for (const session::SessionMessage& m : turn.session.messages) record.history_ids.push_back(m.id);
  RunAction action = RunAction::kKeepSession;
  std::vector<project_fs::FileConflictInfo> conflicts;
  {
    std::lock_guard lock(mu_);
    // The action is used up before the cancel check, so a turn cancelled at start still consumes
    // one.
    if (!script_.empty()) {
      action = script_.front();
      script_.pop_front();
    }
    conflicts = conflicts_;
  }
  manager::ActiveRunAborts& aborts = *active_aborts();
  if (co_await aborts.is_start_cancelled(turn.session_id)) {
    record.stopped_before_start = true;
    std::lock_guard lock(mu_);
    turns_.push_back(std::move(record));
    co_return runner::RunOutcome{};
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the work starts, so turns() shows a run that is still waiting.
    turns_.push_back(record);
  }
  auto body = work(action, &release_);
  auto task = runtime::spawn(co_await asio::this_coro::executor, std::move(body));
  // Registration must finish before the count rises, so that a test returning from
  // until_registered can count on the abort handle being in place.
  co_await aborts.register_run(turn.session_id, task.abort_handle());
  {
    std::lock_guard lock(mu_);
    ++registered_;
  }
  registered_changed_.notify_one();
  Result<void> ended = co_await task.join();
  (void)ended;  // a stopped run ends without a session, like a finished one
  switch (action) {
    case RunAction::kKeepSession:
    case RunAction::kWaitForRelease:
      co_return runner::RunOutcome{std::move(turn.session), std::move(conflicts)};
    case RunAction::kNoSession:
    case RunAction::kWaitUntilAborted:
      co_return runner::RunOutcome{std::nullopt, std::move(conflicts)};
    case RunAction::kModelError:
      co_return fail(runner::model_error("rate limited"));
    case RunAction::kError:
      co_return fail("tool exploded");
    case RunAction::kThrow:
      // Reaches the caller as an exception from its co_await, not as a failed Result.
      throw std::runtime_error("runner threw");
    case RunAction::kMarkDone: {
      proto::UpdateMessageStatusRequest request;
      request.set_session_id(turn.session_id);
      request.set_message_id(turn.user_message_id);
      request.set_status("done");
      auto marked = co_await client()->update_message_status(std::move(request));
      runner::RunOutcome outcome{std::move(turn.session), std::move(conflicts)};
      // A failed update leaves the run successful and only clears this flag.
      outcome.user_message_done = marked.has_value();
      co_return outcome;
    }
  }
  co_return runner::RunOutcome{};
}

}  // namespace tolvo::test_support
