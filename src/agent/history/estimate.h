// Local token estimates of what the model will be sent, over the counts of
// count.h: a request's (settled by its bytes when it can be), a transcript's
// after clearing, a session's full conversion, and the overhead a run's last
// request measured.
//
// Sums saturate; differences stop at 0. Thread-safe; the functions taking a
// Session lock its cleared-result ids only while they copy them.
#ifndef TOLVO_SRC_AGENT_HISTORY_ESTIMATE_H_
#define TOLVO_SRC_AGENT_HISTORY_ESTIMATE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "lib/llm/message.h"
#include "src/agent/skills/skill.h"
#include "src/agent/history/clear.h"
#include "src/agent/history/count.h"
#include "src/session/session.h"

namespace tolvo::agent::history {

// Reported prompt tokens of a run's last request minus the estimate of the
// messages before it (earlier clears re-applied to a copy); none for 0.
std::optional<uint64_t> measured_overhead_tokens(uint64_t prompt_tokens, std::span<const llm::Message> messages,
                                                 const std::set<std::string>& cleared, ClearableTools clearable);

// Base overhead plus the messages' estimate after clearing a copy; texts
// through `counts` when given.
uint64_t estimate_transcript_tokens(const session::Session& session, std::span<const llm::Message> messages,
                                    ClearableTools clearable, TokenCounter* counts = nullptr);

// Base overhead plus the estimate of the session's full cold conversion; a
// text taken unchanged from a row counts the row's tokens.
uint64_t estimate_model_facing_tokens(const session::Session& session, std::span<const skills::Skill> skills,
                                      const std::optional<std::filesystem::path>& skill_cache,
                                      ClearableTools clearable);

// Whether a request is over `limit` tokens; settled by bytes when it can be.
bool request_exceeds(std::span<const llm::Message> messages, std::string_view tools_json, uint64_t limit,
                     TokenCounter* cache = nullptr);

}  // namespace tolvo::agent::history

#endif  // TOLVO_SRC_AGENT_HISTORY_ESTIMATE_H_
