// A scripted AgentRunner for tests of the drain loop: each run_session call
// takes the next action from a script (the default keeps the session) and
// records the turn it was given. Like the real run it checks for a stop
// during start-up, starts its work as a task of its own and registers that
// task with the runner's abort registry, so a stop reaches it.
//
// Thread-safe: tests script and read while drain tasks run.
#ifndef TOLVO_TESTS_SUPPORT_SCRIPTED_RUNNER_H_
#define TOLVO_TESTS_SUPPORT_SCRIPTED_RUNNER_H_

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "lib/runtime/notify.h"
#include "src/runner/agent_runner.h"

namespace tolvo::test_support {

enum class RunAction {
  kKeepSession,      // success, the turn's session handed back
  kNoSession,        // success, nothing to keep
  kModelError,       // fails with a ModelError
  kError,            // fails with a plain error
  kThrow,            // throws std::runtime_error
  kWaitUntilAborted,  // runs until stopped, then ends with no session
  kWaitForRelease,    // runs until release(), then keeps the session
  kMarkDone           // marks the user message "done" itself, as a completed run does, and keeps the session
};

// What one run_session call was given.
struct RecordedTurn {
  std::string session_id;
  std::string assistant_message_id;
  std::string user_message_id;
  std::string prompt;
  std::vector<std::string> history_ids;  // the session's entries, in order
  bool stopped_before_start = false;
};

class ScriptedRunner : public runner::AgentRunner {
 public:
  using runner::AgentRunner::AgentRunner;

  // Appends actions for the next calls.
  void script(std::vector<RunAction> actions);
  // File conflicts that successful runs report.
  void set_conflicts(std::vector<project_fs::FileConflictInfo> conflicts);

  boost::asio::awaitable<Result<runner::RunOutcome>> run_session(runner::SessionTurn turn) override;

  std::vector<RecordedTurn> turns() const;
  // Lets a kWaitForRelease run finish.
  void release() { release_.notify_one(); }

  // Returns once `n` runs have registered their task (a single waiter).
  boost::asio::awaitable<void> until_registered(size_t n);

 private:
  mutable std::mutex mu_;
  std::deque<RunAction> script_;                        // guarded by mu_
  std::vector<project_fs::FileConflictInfo> conflicts_;  // guarded by mu_
  std::vector<RecordedTurn> turns_;                     // guarded by mu_
  size_t registered_ = 0;                               // guarded by mu_
  runtime::Notify registered_changed_;
  runtime::Notify release_;
};

}  // namespace tolvo::test_support

#endif  // TOLVO_TESTS_SUPPORT_SCRIPTED_RUNNER_H_
