// Between-turn compaction: after every completed turn the turn's user message
// is marked done; when the session's history has grown past its model's
// threshold, a summary model folds the older part into a summary that is
// stored with UpdateSessionSummary, and the session's skill markers are
// written again so that loaded skills stay in the history.
//
// Called by the run event drain on the session's drain task, once per
// completed turn. Never fails: every problem is logged and leaves the session
// as it was. The turn's in-memory session is not changed. The caller keeps
// `client`, `summary_model` and the turn alive until the call returns.
#ifndef TOLVO_SRC_RUNNER_COMPACT_H_
#define TOLVO_SRC_RUNNER_COMPACT_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/llm/message.h"
#include "src/agent/skills/skill.h"
#include "src/config/config.h"
#include "src/runner/agent_runner.h"
#include "src/session/session.h"
#include "src/agent/compaction.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::runner {

// The summary model used when the workspace manager names none.
inline constexpr std::string_view kDefaultSummaryModel = "gpt-5-mini";

// Builds the completion model `name` for summaries (request tag "summary").
using SummaryModelFactory = std::function<Result<agent::compaction::SummaryModel>(const std::string& name)>;

// What the compaction after a turn reads besides the turn.
struct CompactInputs {
  ModelCompaction settings;
  std::vector<agent::skills::Skill> skills;  // expand skill markers in the estimate
  std::optional<std::filesystem::path> cache_dir;
  std::vector<std::string> loaded_skill_names;  // the session's loaded skills as the run ends
  std::optional<std::span<const llm::Message>> model_history;  // the run's, kept alive by the caller
  // The run's answer with its count, held by the caller (inside model_history
  // when that holds it): the reloaded row with this text and the transcript's
  // answer take the count instead of counting the text again.
  std::optional<session::CountedText> answer;
  // The string that holds the answer's bytes (inside model_history when that
  // holds it). The reloaded row with the same bytes borrows its buffer while
  // the compaction reads the rows, so that the reload does not copy a long
  // answer; it is back in place when maybe_compact returns.
  std::string* answer_holder = nullptr;
  uint64_t last_context_tokens = 0;  // last prompt plus output tokens; 0 when unknown
  std::chrono::milliseconds summary_limit = agent::compaction::kSummaryTimeLimit;
};

// What the compaction after a turn did.
struct CompactOutcome {
  bool user_message_done = false;  // the user message was marked "done"
  bool compacted = false;          // a summary was stored
};

// Marks the user message done, then compacts when the estimate of the
// reloaded history exceeds context_window * threshold_pct / 100.
boost::asio::awaitable<CompactOutcome> maybe_compact(manager::WorkspaceManagerClient& client,
                                           const SummaryModelFactory& summary_model, const SessionTurn& turn,
                                           CompactInputs in);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_COMPACT_H_
