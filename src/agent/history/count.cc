/*
 * Estimates tokens by walking a message's parts and sending each text through `counted_tokens`,
 * which uses the given counter or falls back to `text_tokens`. That fallback is also what the
 * token cache counts with, so the process-wide call counter sees its misses too. Sums go through
 * `saturating_add`, so a huge input sticks at the maximum instead of wrapping to a small estimate.
 */
#include "src/agent/history/count.h"

#include <atomic>
#include <limits>

#include "lib/json/strict.h"
#include "lib/llm/serialize.h"

namespace tolvo::agent::history {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::atomic<uint64_t> g_tokenizer_calls{0};

uint64_t part_tokens(const llm::Part& part, TokenCounter* cache) {
  if (const auto* t = std::get_if<llm::TextPart>(&part)) return counted_tokens(cache, t->text);
  if (std::holds_alternative<llm::ImagePart>(part)) return kMediaTokens;
  if (const auto* r = std::get_if<llm::ToolResultPart>(&part)) return tool_result_tokens(r->content, cache);
  if (const auto* c = std::get_if<llm::ToolCall>(&part)) {
    // Arguments are counted in compact form, so the spacing of the JSON doesn't change the
    // estimate.
    return saturating_add(text_tokens(c->name), counted_tokens(cache, compact_arguments(c->arguments)));
  }
  if (const auto* r = std::get_if<llm::ReasoningPart>(&part)) return counted_tokens(cache, r->text);
  return kMessageTokens;
}

}  // namespace

// Compares against `kMax - b` because `a + b` could already have wrapped: for `kMax - 1` and 5,
// `a` exceeds `kMax - 5` and the result is `kMax`.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

uint64_t text_tokens(std::string_view text) {
  if (text.empty()) return 0;
  // Relaxed order is enough: the counter guards no other data.
  g_tokenizer_calls.fetch_add(1, std::memory_order_relaxed);
  return session::count_tokens(text);
}

uint64_t tokenizer_calls() { return g_tokenizer_calls.load(std::memory_order_relaxed); }

std::string compact_arguments(std::string_view arguments) {
  const auto parsed = json::parse(arguments);
  if (!parsed) return std::string(arguments);
  return json::dump(*parsed);
}

TokenCache::TokenCache() : session::TokenCache(text_tokens) {}

uint64_t KnownText::tokens(std::string_view text) {
  // A miss goes to `next_`, which may be null; `counted_tokens` then uses `text_tokens`.
  if (session::holds_text(text, known_)) return known_->tokens;
  return counted_tokens(next_, text);
}

uint64_t counted_tokens(TokenCounter* counter, std::string_view text) {
  return counter != nullptr ? counter->tokens(text) : text_tokens(text);
}

uint64_t estimate_message_tokens(const llm::Message& message, TokenCounter* cache) {
  uint64_t sum = kMessageTokens;
  // In a system message only text parts count; other kinds add nothing, not even the flat media
  // amount.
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
      sum = saturating_add(sum, kMediaTokens);
    }
  }
  return sum;
}

uint64_t base_overhead(const session::Session& session) {
  // Tests whether a value is present, not its size: a measured overhead of 0 is returned and the
  // summary is not counted.
  if (session.overhead_tokens) return *session.overhead_tokens;
  if (!session.summaries.empty() && !session.summaries.back().text.empty()) {
    return text_tokens(session.summaries.back().text);
  }
  return 0;
}

uint64_t request_bytes(std::span<const llm::Message> messages, std::string_view tools_json) {
  return saturating_add(tools_json.size(), llm::messages_json_len(messages));
}

}  // namespace tolvo::agent::history
