// AgentRunner: the process's one run orchestrator, and the small values every
// run of a turn passes around: the turn handed over by the drain loop
// (SessionTurn), the flags of a session's kind (RunKind), what draining a
// run's events collected (RunDrain) and what a successful run hands back
// (RunOutcome); ModelError marks a failure of the model call itself.
//
// One AgentRunner exists per process, shared by reference count with the
// warm-session registry and every drain loop. It is never mutated after
// construction; its members guard themselves (the abort registry, the
// requeued set behind a mutex held for one insert or erase).
#ifndef TOLVO_SRC_RUNNER_AGENT_RUNNER_H_
#define TOLVO_SRC_RUNNER_AGENT_RUNNER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "proto/proto.h"
#include "src/agent/trace.h"
#include "src/config/config.h"
#include "src/manager/active_aborts.h"
#include "src/project_fs/file_conflicts.h"
#include "src/project_fs/project_fs.h"
#include "src/runner/run_text.h"
#include "src/session/session.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::runner {

struct RunSeams;

// The cause of a run that failed in the model call itself; find it in an
// error chain with Error::find<ModelError>().
struct ModelError {
  std::string text;
};

// "agent error: {text}" with a ModelError cause.
Error model_error(std::string text);

// The flags of a session's kind.
struct RunKind {
  bool flow = false;
  bool interactive = false;
  bool non_interactive = false;
  bool slack = false;
  bool schedule = false;

  // From the kind text (trimmed, except for the slack test); absent counts
  // as no kind.
  static RunKind of(const std::optional<std::string>& kind);

  bool operator==(const RunKind&) const = default;
};

// One claimed turn, from the drain loop to the runner.
struct SessionTurn {
  session::Session session;
  std::string session_id;
  std::string assistant_message_id;
  std::string user_message_id;
  std::string prompt;
  std::string user_id;
  std::string sent_at;
  std::string model;
  std::string reasoning_effort;
  std::string reasoning_param;
  std::vector<std::string> media;
  int64_t context_window = 0;
  std::optional<bool> supports_vision;
  agent::trace::RunTrace trace;
};

// A successful run.
struct RunOutcome {
  // The conversation to keep warm; none when the next turn must reload it.
  std::optional<session::Session> session;
  std::vector<project_fs::FileConflictInfo> file_conflicts;
  // The run marked the user message "done" already; the drain loop does not
  // send the same update again.
  bool user_message_done = false;
};

// What draining a run's events collected.
struct RunDrain {
  std::vector<proto::AgentRunStepInput> steps;
  // What `steps` leave out of long message texts (close_text); stored with them.
  std::vector<size_t> cuts;
  // All text the run streamed; released once a completed run's answer is
  // taken, or moved into a failed run's record.
  RunText response_text;
  size_t segment_start = 0;  // where the text not yet in `steps` begins

  // Joins the text streamed since the last flush into `steps`.
  void flush_text();
  // The end of the run's text: flush_text, then `final_text` (a completed
  // run's answer) as its final message step, each long message text held by
  // its stored part alone (see agent::run_steps::close_message_steps).
  void close_text(std::optional<std::string_view> final_text);
  std::optional<std::string> error;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  bool completed = false;
  bool model_error = false;
  bool paused = false;
  bool compacted = false;
  bool user_message_done = false;  // the compaction step marked the user message "done"

  // The outcome: the error first (a ModelError when model_error is set);
  // else success, keeping the turn's session only for a completed,
  // uncompacted run that did not pause. Logs the pause or the completion.
  Result<RunOutcome> into_outcome(SessionTurn turn, std::vector<project_fs::FileConflictInfo> conflicts) &&;
};

// The final status and public message of an assistant message whose run
// ended on `error`: always "stopped"; the message is empty for a pause, the
// denial text for a denial, the failed-run text for a loop that an exception
// ended, else the classified text.
std::pair<std::string, std::string> error_finalize_status(std::string_view error);

// What the user reads of a run that failed on something internal (an
// exception): the run error classifier's fallback.
std::string failed_run_text();

// The paused tool calls whose turn was re-queued once in this process.
struct RequeuedSet {
  std::mutex mu;  // held for one insert or erase, never across an await
  std::set<std::string> ids;

  // True when `id` was not there yet.
  bool insert(const std::string& id);
  void erase(const std::string& id);
};

class AgentRunner {
 public:
  // The runner over `client`: the project file service, a new abort
  // registry and an empty requeued set; `seams` supply the integrations,
  // MCP servers, skills and tools of other modules (default_run_seams()
  // when null). Run tasks and the LLM client's transfers run on `workers`
  // (the runtime's worker executor); without one, on the executor of the
  // task that calls run_session.
  AgentRunner(std::shared_ptr<manager::WorkspaceManagerClient> client, Config config,
              std::shared_ptr<const RunSeams> seams = nullptr, boost::asio::any_io_executor workers = {});
  virtual ~AgentRunner() = default;
  AgentRunner(const AgentRunner&) = delete;
  AgentRunner& operator=(const AgentRunner&) = delete;

  // The run of one claimed turn: the set-up, the resume decision, the run
  // task and its drained events, the files brought back (run_session.cc).
  // Fails when model resolution, the file-system set-up or the scope failed,
  // or the run ended on an error; completed, paused, stopped and skipped
  // runs succeed.
  virtual boost::asio::awaitable<Result<RunOutcome>> run_session(SessionTurn turn);

  // Builds what the first run would otherwise build on its way, once for the
  // process: the built-in skills, the system prompt's templates, the tools'
  // fixed schemas and the agent model's HTTP client (no connection). Blocking
  // (about a millisecond); any thread, any time.
  void prepare_first_run() const;

  const std::shared_ptr<manager::WorkspaceManagerClient>& client() const { return client_; }
  const Config& config() const { return config_; }
  const std::shared_ptr<project_fs::ProjectFs>& project_fs() const { return project_fs_; }
  const std::shared_ptr<manager::ActiveRunAborts>& active_aborts() const { return active_aborts_; }
  RequeuedSet& requeued() const { return *requeued_; }
  const RunSeams& seams() const { return *seams_; }
  const boost::asio::any_io_executor& workers() const { return workers_; }

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  Config config_;
  std::shared_ptr<project_fs::ProjectFs> project_fs_;
  std::shared_ptr<manager::ActiveRunAborts> active_aborts_;
  std::shared_ptr<RequeuedSet> requeued_;
  std::shared_ptr<const RunSeams> seams_;
  boost::asio::any_io_executor workers_;
};

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_AGENT_RUNNER_H_
