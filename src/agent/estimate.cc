/*
 * Estimates the tokens that messages, tool results and whole sessions will take, and compares a
 * request with a limit. Single parts are priced first, estimate_message_tokens sums them per
 * message, and estimate_after_clear sums a list as it would stand after a clear pass. The session
 * functions add the base overhead on top. Sums go through saturating_add, so a huge count sticks
 * at the maximum and cannot wrap to a small number that seems to fit.
 */
#include "src/agent/estimate.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "lib/json/strict.h"
#include "lib/llm/serialize.h"
#include "src/agent/clear.h"
#include "src/agent/history.h"

namespace tolvo::agent::history {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Relaxed order is enough, because no other data is published through this counter.
std::atomic<uint64_t> g_tokenizer_calls{0};

uint64_t part_tokens(const llm::Part& part, TokenCounter* cache) {
  if (const auto* t = std::get_if<llm::TextPart>(&part)) return counted_tokens(cache, t->text);
  if (std::holds_alternative<llm::ImagePart>(part)) return kMediaTokens;
  if (const auto* r = std::get_if<llm::ToolResultPart>(&part)) return tool_result_tokens(r->content, cache);
  if (const auto* c = std::get_if<llm::ToolCall>(&part)) {
    // Arguments are counted in compact form, so the spacing the model happened to write does not
    // change the estimate.
    return saturating_add(text_tokens(c->name), counted_tokens(cache, compact_arguments(c->arguments)));
  }
  if (const auto* r = std::get_if<llm::ReasoningPart>(&part)) return counted_tokens(cache, r->text);
  // A part of some other kind costs a flat 4 tokens.
  return kMessageTokens;
}

// `base` plus the messages' estimate after a clear pass with `ids` and
// `context`; the messages (and their long texts) are copied only when the
// pass has a tool result to clear.
uint64_t estimate_after_clear(uint64_t base, std::span<const llm::Message> messages, std::set<std::string> ids,
                              const std::optional<ClearContext>& context, TokenCounter* counts) {
  uint64_t sum = base;
  // With no tool result there is nothing to clear, and the messages can be summed where they are.
  if (!has_tool_result(messages)) {
    for (const llm::Message& m : messages) sum = saturating_add(sum, estimate_message_tokens(m, counts));
    return sum;
  }
  std::vector<llm::Message> copy(messages.begin(), messages.end());
  // The pass works on the copied messages and on this function's own `ids`, so the caller's
  // messages and the session's set stay as they were.
  clear_pass(copy, ids, context, counts);
  for (const llm::Message& m : copy) sum = saturating_add(sum, estimate_message_tokens(m, counts));
  return sum;
}

// Bytes of the request besides its messages plus the messages' JSON bytes.
uint64_t request_bytes(std::span<const llm::Message> messages, std::string_view tools_json) {
  return saturating_add(tools_json.size(), llm::messages_json_len(messages));
}

}  // namespace

// Comparing with kMax - b avoids the overflow it looks for: for a = kMax - 1 and b = 2, a is above
// kMax - 2 and the result is kMax.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

uint64_t text_tokens(std::string_view text) {
  if (text.empty()) return 0;
  g_tokenizer_calls.fetch_add(1, std::memory_order_relaxed);
  return session::count_tokens(text);
}

uint64_t tokenizer_calls() { return g_tokenizer_calls.load(std::memory_order_relaxed); }

std::string compact_arguments(std::string_view arguments) {
  const auto parsed = json::parse(arguments);
  if (!parsed) return std::string(arguments);
  return json::dump(*parsed);
}

uint64_t estimate_message_tokens(const llm::Message& message, TokenCounter* cache) {
  uint64_t sum = kMessageTokens;
  // System messages add only their text parts to this; for other roles every part counts, so a
  // user message with a single image comes to 4 + 1500 = 1504.
  if (message.role == llm::Role::kSystem) {
    for (const llm::Part& p : message.parts) {
      if (const auto* t = std::get_if<llm::TextPart>(&p)) sum = saturating_add(sum, counted_tokens(cache, t->text));
    }
    return sum;
  }
  for (const llm::Part& p : message.parts) sum = saturating_add(sum, part_tokens(p, cache));
  return sum;
}

uint64_t tool_result_tokens(std::span<const llm::ContentPart> content, TokenCounter* cache) {
  uint64_t sum = 0;
  for (const llm::ContentPart& p : content) {
    if (const auto* t = std::get_if<llm::TextPart>(&p)) {
      sum = saturating_add(sum, counted_tokens(cache, t->text));
    } else {
      // What is not text counts as media: 10 tokens of text and one image make 1510.
      sum = saturating_add(sum, kMediaTokens);
    }
  }
  return sum;
}

uint64_t base_overhead(const session::Session& session) {
  // Presence decides, not the value: a measured overhead of 0 is used and the summary is not
  // looked at.
  if (session.overhead_tokens) return *session.overhead_tokens;
  if (!session.summaries.empty() && !session.summaries.back().text.empty()) {
    return text_tokens(session.summaries.back().text);
  }
  return 0;
}

std::optional<uint64_t> measured_overhead_tokens(uint64_t prompt_tokens, std::span<const llm::Message> messages,
                                                 const std::set<std::string>& cleared) {
  if (prompt_tokens == 0) return std::nullopt;
  // The last message is left out. The empty case is split off because size() - 1 would wrap.
  const std::span<const llm::Message> before = messages.empty() ? messages : messages.first(messages.size() - 1);
  const uint64_t estimate = estimate_after_clear(0, before, cleared, std::nullopt, nullptr);
  // The estimate can exceed the reported count: 1000 reported against 1200 estimated gives 0,
  // where a plain subtraction would wrap. That 0 is a measurement, unlike the empty result above.
  return prompt_tokens > estimate ? prompt_tokens - estimate : 0;
}

uint64_t estimate_transcript_tokens(const session::Session& session, std::span<const llm::Message> messages,
                                    TokenCounter* counts) {
  const uint64_t overhead = base_overhead(session);
  std::set<std::string> ids;
  {
    // The lock covers only the copy; clearing and tokenizing can take long and run after its
    // release.
    std::lock_guard lock(session.cleared_tool_results->mu);
    ids = session.cleared_tool_results->value;
  }
  return estimate_after_clear(overhead, messages, std::move(ids), ClearContext{session.context_window, overhead},
                              counts);
}

uint64_t estimate_model_facing_tokens(const session::Session& session, std::span<const skills::Skill> skills,
                                      const std::optional<std::filesystem::path>& skill_cache) {
  const CountedConversion converted = to_counted_model_messages(session, skills, skill_cache);
  // Two counts join the overhead: the tokens the conversion already took from rows, then the
  // estimate of the messages it returned.
  uint64_t sum = saturating_add(base_overhead(session), converted.rows_tokens);
  for (const llm::Message& m : converted.messages) sum = saturating_add(sum, estimate_message_tokens(m));
  return sum;
}

bool request_exceeds(std::span<const llm::Message> messages, std::string_view tools_json, uint64_t limit,
                     TokenCounter* cache) {
  // A request of 900 bytes under a limit of 1000 is settled here without tokenizing. One of 1200
  // bytes may still be only a few hundred tokens, so it has to be counted.
  if (limit >= request_bytes(messages, tools_json)) return false;
  uint64_t estimate = counted_tokens(cache, tools_json);
  for (const llm::Message& m : messages) estimate = saturating_add(estimate, estimate_message_tokens(m, cache));
  // A request of exactly `limit` tokens still fits.
  return estimate > limit;
}

bool may_reach_clear_trigger(std::span<const llm::Message> messages, std::string_view tools_json, uint64_t window) {
  // For a window of 200,000 the bound is 120,000 bytes. Passing it proves nothing about tokens;
  // staying at or below it rules the trigger out cheaply.
  return percent_of(window, 60) < request_bytes(messages, tools_json);
}

}  // namespace tolvo::agent::history
