// Local token estimates of what the model will be sent (o200k_base, ordinary
// encoding; media parts count a flat 1,500), the base overhead a request
// carries besides its messages, and the byte bounds tried before any
// tokenizing: a token never covers less than one byte, so a request whose
// wire-form JSON fits a limit in bytes fits it in tokens.
//
// Sums saturate; differences stop at 0. Thread-safe; the functions taking a
// Session lock its cleared-result ids only while they copy them.
#ifndef TOLVO_SRC_AGENT_ESTIMATE_H_
#define TOLVO_SRC_AGENT_ESTIMATE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "lib/llm/message.h"
#include "src/agent/skills/skill.h"
#include "src/agent/token_cache.h"
#include "src/session/session.h"

namespace tolvo::agent::history {

inline constexpr uint64_t kMediaTokens = 1500;
inline constexpr uint64_t kMessageTokens = 4;

// o200k_base tokens of `text`; 0 for the empty text without tokenizing.
uint64_t text_tokens(std::string_view text);

// How many texts text_tokens has handed to the tokenizer in this process.
uint64_t tokenizer_calls();

// `a + b`, saturating.
uint64_t saturating_add(uint64_t a, uint64_t b);

// value * pct / 100 in integer arithmetic, without overflow.
constexpr uint64_t percent_of(uint64_t value, uint64_t pct) { return value / 100 * pct + value % 100 * pct / 100; }

// The compact JSON text of a tool call's arguments; the text unchanged when
// it is not JSON.
std::string compact_arguments(std::string_view arguments);

// 4 for the message plus its parts' tokens; long texts through `cache` when given.
uint64_t estimate_message_tokens(const llm::Message& message, TokenCounter* cache = nullptr);

// Tokens of a tool result's content parts; long texts through `cache` when given.
uint64_t tool_result_tokens(std::span<const llm::ContentPart> content, TokenCounter* cache = nullptr);

// The session's measured overhead, else the tokens of its latest summary, else 0.
uint64_t base_overhead(const session::Session& session);

// Reported prompt tokens of a run's last request minus the estimate of the
// messages before it (earlier clears re-applied to a copy); none for 0.
std::optional<uint64_t> measured_overhead_tokens(uint64_t prompt_tokens, std::span<const llm::Message> messages,
                                                 const std::set<std::string>& cleared);

// Base overhead plus the messages' estimate after clearing a copy; texts
// through `counts` when given.
uint64_t estimate_transcript_tokens(const session::Session& session, std::span<const llm::Message> messages,
                                    TokenCounter* counts = nullptr);

// Base overhead plus the estimate of the session's full cold conversion; a
// text taken unchanged from a row counts the row's tokens.
uint64_t estimate_model_facing_tokens(const session::Session& session, std::span<const skills::Skill> skills,
                                      const std::optional<std::filesystem::path>& skill_cache);

// Whether a request is over `limit` tokens; settled by bytes when it can be.
bool request_exceeds(std::span<const llm::Message> messages, std::string_view tools_json, uint64_t limit,
                     TokenCounter* cache = nullptr);

// Whether the request's bytes pass 60 % of `window`, so clearing might be due.
bool may_reach_clear_trigger(std::span<const llm::Message> messages, std::string_view tools_json, uint64_t window);

}  // namespace tolvo::agent::history

#endif  // TOLVO_SRC_AGENT_ESTIMATE_H_
