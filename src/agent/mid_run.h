// Mid-run summaries: when a running request stays over the compaction
// threshold after clearing, the older part of the run's messages is
// summarized by the summary model and replaced, in this and every later
// request of the run, by one user message holding the summary.
//
// The request hook owns the orchestration and keeps the run's MidRunSummary;
// these functions are pure apart from summarize's model call, which runs on
// the caller's task and holds no lock.
#ifndef TOLVO_SRC_AGENT_MID_RUN_H_
#define TOLVO_SRC_AGENT_MID_RUN_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/llm/message.h"
#include "src/agent/compaction.h"

namespace tolvo::agent::mid_run {

// One per run, in the agent loop's scratch store.
struct MidRunSummary {
  std::string text;     // the summary, possibly with the checklist note
  uint64_t covered = 0;  // leading request messages replaced (a leading system message excepted)
  bool stopped = false;  // an attempt failed or found nothing to cut: no more attempts this run
};

inline constexpr std::string_view kSummaryHead =
    "[Summary of the earlier part of this conversation. The original messages were removed to save context; "
    "re-read a file or repeat a lookup for details it does not hold.]\n";
inline constexpr std::string_view kInstructions =
    "This summary replaces the messages while the agent is still working on the task. Quote the user's most recent "
    "request word for word. List every file created or changed with its path, and state exactly what remains to be "
    "done.";

// One "role: text" line per part, each followed by a line feed.
std::string transcript(std::span<const llm::Message> messages);

// The open checklist of the newest `todo` call when it lies before `cut`.
std::optional<std::string> open_checklist_before(std::span<const llm::Message> messages, size_t cut);

// `messages` with the first `summary.covered` (after a leading system message)
// replaced by the summary message; unchanged when the summary does not fit.
std::vector<llm::Message> apply(std::vector<llm::Message> messages, const MidRunSummary& summary);

// A new summary of the run's messages up to a cut that keeps about a fifth of
// `window` verbatim; none when there is nothing to cut; the model's errors.
// Pass `existing` as a std::optional already (g++ 12 destroys a converted
// temporary argument of a coroutine twice inside co_await).
boost::asio::awaitable<Result<std::optional<MidRunSummary>>> summarize(
    std::span<const llm::Message> messages, std::optional<MidRunSummary> existing,
    const agent::compaction::SummaryModel& model, uint64_t window,
    std::chrono::milliseconds limit = agent::compaction::kSummaryTimeLimit);

}  // namespace tolvo::agent::mid_run

#endif  // TOLVO_SRC_AGENT_MID_RUN_H_
