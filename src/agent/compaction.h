// Folding older history into a written summary: where to cut the history,
// the prompt sent to the summary model, the one model call with its limits,
// and the note on the open checklist appended to the summary.
//
// The runner's compaction after a turn and the mid-run summaries share
// build_compaction_prompt and complete_summary. The pure functions are
// thread-safe; the model calls run on the caller's task and keep `model`
// by reference until they return. Pass their text arguments as std::string
// values (g++ 12 destroys a converted temporary argument of a coroutine twice
// inside co_await).
#ifndef TOLVO_SRC_AGENT_COMPACTION_H_
#define TOLVO_SRC_AGENT_COMPACTION_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/llm/client.h"
#include "src/session/session.h"

namespace tolvo::agent::compaction {

// The model that writes summaries.
struct SummaryModel {
  llm::Client client;
  std::string model;
};

inline constexpr uint64_t kSummaryMaxTokens = 4096;
inline constexpr std::chrono::seconds kSummaryTimeLimit{300};
inline constexpr size_t kToolTextLimit = 2000;
inline constexpr size_t kLargePrompt = 200000;

// The heading of the checklist note; followed by the rendered checklist.
inline constexpr std::string_view kChecklistNoteHead =
    "\n\nChecklist when this summary was written ([x] done, [~] in progress, [ ] not started):\n";

// The index of the last entry the summary covers: just before the last user
// entry when the turn from there stays under budget*20/100 tokens, else the
// last index; none for an empty history.
std::optional<size_t> pick_boundary(std::span<const session::SessionMessage> history, uint64_t budget);

// The summary prompt over `entries`; empty summary and instructions read "(none)".
std::string build_compaction_prompt(std::string_view previous_summary, std::string_view instructions,
                                    std::span<const session::SessionMessage> entries);

// The same prompt around a transcript already written (blank: "(no messages)").
std::string compaction_prompt_for_transcript(std::string_view previous_summary, std::string_view instructions,
                                             std::string_view transcript);

// The note on the last `todo` call among `entries`, when it left items open.
std::optional<std::string> open_checklist_note(std::span<const session::SessionMessage> entries);

// One completion of `prompt` (4,096 output tokens at most) within `limit`;
// the trimmed text of the answer, or the time-out, call or empty-answer error.
boost::asio::awaitable<Result<std::string>> complete_summary(const SummaryModel& model, std::string prompt,
                                                             std::chrono::milliseconds limit = kSummaryTimeLimit);

// complete_summary over the prompt of `entries`, plus the checklist note.
boost::asio::awaitable<Result<std::string>> generate_summary(const SummaryModel& model, std::string previous_summary,
                                                             std::span<const session::SessionMessage> entries,
                                                             std::chrono::milliseconds limit = kSummaryTimeLimit);

}  // namespace tolvo::agent::compaction

#endif  // TOLVO_SRC_AGENT_COMPACTION_H_
