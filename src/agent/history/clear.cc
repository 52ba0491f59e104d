/*
 * Shrinks a conversation in place by swapping the content of old tool results for a placeholder
 * built from the call that produced them. A pass pairs results with calls by id, re-applies the
 * ids already in the caller's set, and then, if the estimate is still over the trigger, takes
 * further results from the oldest on. Newly taken ids go into the set, so the caller must keep it
 * between passes for the same results to stay cleared.
 */
#include "src/agent/history/clear.h"

#include <map>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/history/count.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::history {
namespace {

constexpr size_t kProtectedNewest = 8;
constexpr size_t kSummaryLimit = 200;
constexpr std::string_view kTarget = "tolvo::agent::history";
constexpr std::string_view kClearingLog = "clearing old tool results";

// Clamps at 0: a placeholder can count more tokens than the short result it replaces, and a
// wrapped difference would look like a huge gain.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

struct Call {
  std::string_view name;
  std::string_view arguments;
};

struct Candidate {
  llm::ToolResultPart* part;
  size_t position;
  std::string placeholder;
  uint64_t freed = 0;  // counted only for the candidates the pass weighs

  void count_freed(TokenCounter* cache) {
    freed = minus(tool_result_tokens(part->content, cache), counted_tokens(cache, placeholder));
  }
};

// Looks at the first part only, since a cleared result consists of a single text part.
bool already_cleared(const llm::ToolResultPart& r) {
  if (r.content.empty()) return false;
  const auto* t = std::get_if<llm::TextPart>(&r.content.front());
  return t != nullptr && t->text.starts_with(kClearedPrefix);
}

}  // namespace

std::string cleared_placeholder(std::string_view name, std::string_view arguments) {
  std::string summary = compact_arguments(arguments);
  // Cuts after compacting, so whitespace in the JSON uses up none of the 200 bytes; 250 compact
  // bytes become the first 200 and an ellipsis.
  if (summary.size() > kSummaryLimit) summary = fmt::format("{}…", utf8::cut(summary, kSummaryLimit));
  return fmt::format("{} — {} {}. If you still need it and the call only reads data, call it again.]", kClearedPrefix,
                     name, summary);
}

bool has_tool_result(std::span<const llm::Message> messages) {
  for (const llm::Message& m : messages) {
    for (const llm::Part& p : m.parts) {
      if (std::holds_alternative<llm::ToolResultPart>(p)) return true;
    }
  }
  return false;
}

void clear_pass(std::vector<llm::Message>& messages, std::set<std::string>& cleared, ClearableTools clearable,
                const std::optional<ClearContext>& context, TokenCounter* cache) {
  if (clearable == nullptr || !has_tool_result(messages)) return;
  uint64_t estimate = 0;
  const bool may_add = context && context->window != 0;
  const uint64_t window = may_add ? context->window : 0;
  if (may_add) {
    estimate = context->overhead;
    for (const llm::Message& m : messages) estimate = saturating_add(estimate, estimate_message_tokens(m, cache));
    // A non-empty set keeps the pass going even below the trigger, because its ids must be
    // replaced in every request.
    if (cleared.empty() && estimate <= percent_of(window, 60)) return;
  } else if (cleared.empty()) {
    return;
  }

  // Keys and values are views into the assistant messages, which the pass leaves unmodified; the
  // placeholders built from them own their text.
  std::map<std::string_view, Call> calls;
  for (const llm::Message& m : messages) {
    if (m.role != llm::Role::kAssistant) continue;
    for (const llm::Part& p : m.parts) {
      if (const auto* c = std::get_if<llm::ToolCall>(&p)) calls[c->id] = Call{c->name, c->arguments};
    }
  }

  std::vector<Candidate> candidates;
  size_t results = 0;
  for (llm::Message& m : messages) {
    if (m.role != llm::Role::kUser) continue;
    for (llm::Part& p : m.parts) {
      auto* r = std::get_if<llm::ToolResultPart>(&p);
      if (r == nullptr) continue;
      // Counts every result, including ones skipped below, so the protected newest are the last 8
      // of all results and not of the clearable ones.
      const size_t position = results++;
      const auto call = calls.find(r->call_id);
      if (call == calls.end() || !clearable(call->second.name) || already_cleared(*r)) continue;
      candidates.push_back({r, position, cleared_placeholder(call->second.name, call->second.arguments)});
    }
  }

  // With 11 results this is 3, so positions 0 to 2 are eligible; with 8 or fewer it is 0 and none
  // are.
  const size_t eligible_below = results > kProtectedNewest ? results - kProtectedNewest : 0;
  std::vector<Candidate*> marked;
  std::vector<Candidate*> eligible;
  uint64_t reapplied = 0;
  // `candidates` must not grow from here on: `marked` and `eligible` hold pointers into it.
  for (Candidate& c : candidates) {
    if (cleared.contains(c.part->call_id)) {
      c.count_freed(cache);
      marked.push_back(&c);
      reapplied = saturating_add(reapplied, c.freed);
    } else if (c.position < eligible_below) {
      eligible.push_back(&c);
    }
  }
  const uint64_t after = minus(estimate, reapplied);

  if (may_add && after > percent_of(window, 60)) {
    uint64_t freed = 0;
    size_t taken = 0;
    for (Candidate* c : eligible) {
      // With a window of 100000 and 70000 tokens, results of about 20000 each leave 50000, then
      // 30000; that is under the 40000 target, so a third stays.
      if (minus(after, freed) <= percent_of(window, 40)) break;
      c->count_freed(cache);
      freed = saturating_add(freed, c->freed);
      ++taken;
    }
    // Below the minimum gain nothing is recorded: three results of 3000 tokens free less than
    // 10000 of a 100000 window, so text and set stay as they were.
    if (taken > 0 && freed >= percent_of(window, 10)) {
      log::debug(kTarget, kClearingLog, {{"cleared", taken}, {"freed_tokens", freed}, {"before_tokens", after},
                                      {"context_window", window}});
      for (size_t i = 0; i < taken; ++i) {
        cleared.insert(eligible[i]->part->call_id);
        marked.push_back(eligible[i]);
      }
    }
  }

  // Content is replaced last, after all counting, because `count_freed` needs both the old content
  // and the placeholder that is moved out here.
  for (Candidate* c : marked) c->part->content = {llm::TextPart{std::move(c->placeholder)}};
}

bool may_reach_clear_trigger(std::span<const llm::Message> messages, std::string_view tools_json, uint64_t window) {
  return percent_of(window, 60) < request_bytes(messages, tools_json);
}

void clear_request_tool_results(std::vector<llm::Message>& messages, std::string_view tools_json, uint64_t window,
                                ClearableTools clearable, std::set<std::string>& cleared, TokenCounter* cache) {
  if (cleared.empty() && !may_reach_clear_trigger(messages, tools_json, window)) return;
  clear_pass(messages, cleared, clearable, ClearContext{window, counted_tokens(cache, tools_json)}, cache);
}

}  // namespace tolvo::agent::history
