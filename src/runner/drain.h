// The run event drain: the runner's side of a running agent. It receives the
// run task's events in order until the channel closes or the run pauses or
// fails, builds the run's steps from them, keeps the run record and the
// session's tool rows up to date while the run goes on, and writes the final
// state: for a completed run the run record with usage, the finalised
// message, the tool exchanges, the compaction and the new turn in the
// in-memory session; for a paused run the paused exchange and "paused"; for a
// failed run the last snapshot and "stopped".
//
// run_session calls drain_run_events once per run, on the session's drain
// task, after it started the run task; it is the only reader of the run's
// event channel. It aborts the run task on a pause, an agent error or a
// storage failure after completion. Never fails: what makes the run a
// failure is recorded in the returned RunDrain.
#ifndef TOLVO_SRC_RUNNER_DRAIN_H_
#define TOLVO_SRC_RUNNER_DRAIN_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/agent/skills/skill.h"
#include "src/agent/stream/stream.h"
#include "src/agent/tools/skills/load_skill.h"
#include "src/config/config.h"
#include "src/runner/agent_runner.h"
#include "src/runner/compact.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::runner {

// What the end of a run uses of the runner; shared read-only by every run.
struct RunEnd {
  std::shared_ptr<manager::WorkspaceManagerClient> client;
  std::filesystem::path workspace_root;  // where pause checkpoints live
  SummaryModelFactory summary_model;     // the model of between-turn compaction
  std::string usage_provider{config::kDefaultUsageProvider};  // billed with the usage
};

// What the drain reads of the turn's resume decision.
struct DrainResume {
  bool resumes = false;               // the run continues a paused turn
  std::optional<std::string> result;  // the text given to the resumed call
};

// The run's skills, as the drain and the compaction read them.
struct DrainSkills {
  std::vector<agent::skills::Skill> skills;  // expand markers in estimates
  std::optional<std::filesystem::path> cache_dir;
  std::set<std::string> loaded;                        // loaded before the run
  std::shared_ptr<agent::tools::skills::LoadedSkills> loaded_shared;  // the load_skill tool adds to it; may be null
};

struct DrainInputs {
  DrainResume resume;
  ModelCompaction compaction;
  std::string model_name;  // the run's model, billed with the usage
  DrainSkills skills;
};

// Drains `stream` into a RunDrain and drops it. Pass the stream and the
// inputs as named locals moved in.
boost::asio::awaitable<RunDrain> drain_run_events(const RunEnd& end, SessionTurn& turn,
                                                  agent::stream::AgentStream stream, DrainInputs in);

// Cache read tokens as a rounded percentage of input tokens; 0 without input.
uint64_t cache_hit_pct(uint64_t cache_read_tokens, uint64_t input_tokens);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_DRAIN_H_
