/*
 * Estimates how many tokens a conversation costs once old tool results are cleared, without
 * altering the caller's messages or set of cleared ids. The transcript estimate and the overhead
 * measurement share one helper that runs a clear pass on a copy. The overhead is what a prompt
 * count leaves after subtracting the messages, and the other estimates add the session's overhead
 * back as their base.
 */
#include "src/agent/history/estimate.h"

#include <mutex>
#include <vector>

#include "src/agent/history/clear.h"
#include "src/agent/history/history.h"

namespace tolvo::agent::history {
namespace {

// `base` plus the messages' estimate after a clear pass with `ids` and
// `context`; the messages (and their long texts) are copied only when the
// pass has a tool result to clear.
uint64_t estimate_after_clear(uint64_t base, std::span<const llm::Message> messages, std::set<std::string> ids,
                              ClearableTools clearable, const std::optional<ClearContext>& context,
                              TokenCounter* counts) {
  uint64_t sum = base;
  if (!has_tool_result(messages)) {
    for (const llm::Message& m : messages) sum = saturating_add(sum, estimate_message_tokens(m, counts));
    return sum;
  }
  // The pass rewrites results and may add ids, so it works on this copy and on the by-value `ids`;
  // both are dropped on return.
  std::vector<llm::Message> copy(messages.begin(), messages.end());
  clear_pass(copy, ids, clearable, context, counts);
  for (const llm::Message& m : copy) sum = saturating_add(sum, estimate_message_tokens(m, counts));
  return sum;
}

}  // namespace

std::optional<uint64_t> measured_overhead_tokens(uint64_t prompt_tokens, std::span<const llm::Message> messages,
                                                 const std::set<std::string>& cleared, ClearableTools clearable) {
  if (prompt_tokens == 0) return std::nullopt;
  // The last message is left out of the estimate; the empty check keeps `size() - 1` from
  // wrapping.
  const std::span<const llm::Message> before = messages.empty() ? messages : messages.first(messages.size() - 1);
  // Without a context the pass only re-applies earlier clears, so those results count as
  // placeholders and no new ones are chosen.
  const uint64_t estimate = estimate_after_clear(0, before, cleared, clearable, std::nullopt, nullptr);
  // A prompt of 12000 with 9500 estimated gives 2500; an estimate above the prompt gives 0 instead
  // of wrapping.
  return prompt_tokens > estimate ? prompt_tokens - estimate : 0;
}

uint64_t estimate_transcript_tokens(const session::Session& session, std::span<const llm::Message> messages,
                                    ClearableTools clearable, TokenCounter* counts) {
  const uint64_t overhead = base_overhead(session);
  std::set<std::string> ids;
  {
    // Held only for the copy, so counting long texts doesn't block other users of the set.
    std::lock_guard lock(session.cleared_tool_results->mu);
    ids = session.cleared_tool_results->value;
  }
  // The overhead is passed twice but summed once: as the base of the result, and in the context
  // only to decide whether the trigger is passed.
  return estimate_after_clear(overhead, messages, std::move(ids), clearable,
                              ClearContext{session.context_window, overhead}, counts);
}

uint64_t estimate_model_facing_tokens(const session::Session& session, std::span<const skills::Skill> skills,
                                      const std::optional<std::filesystem::path>& skill_cache,
                                      ClearableTools clearable) {
  const CountedConversion converted = to_counted_model_messages(session, skills, skill_cache, clearable);
  uint64_t sum = saturating_add(base_overhead(session), converted.rows_tokens);
  for (const llm::Message& m : converted.messages) sum = saturating_add(sum, estimate_message_tokens(m));
  return sum;
}

bool request_exceeds(std::span<const llm::Message> messages, std::string_view tools_json, uint64_t limit,
                     TokenCounter* cache) {
  // Settles the common small request without tokenizing: 900 bytes can't hold more than 900 text
  // tokens, so a limit of 1000 is kept.
  if (limit >= request_bytes(messages, tools_json)) return false;
  uint64_t estimate = counted_tokens(cache, tools_json);
  for (const llm::Message& m : messages) estimate = saturating_add(estimate, estimate_message_tokens(m, cache));
  // An estimate equal to the limit still fits.
  return estimate > limit;
}

}  // namespace tolvo::agent::history
