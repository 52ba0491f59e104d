/*
 * Records model requests and tool calls as spans, working on the trace's state directly instead of
 * through guards, because start and end arrive in separate callbacks. Dispatch appends a span and
 * files its index under the effect id; the outcome looks the id up, removes it and completes the
 * span. A separate mark points at the latest model span until a delta consumes it.
 */
#include "src/agent/trace_hook.h"

#include <fmt/format.h>

namespace tolvo::agent::trace {
namespace {

uint64_t since(uint64_t now, uint64_t start) { return now >= start ? now - start : 0; }

}  // namespace

uint32_t TraceHook::observes() const {
  return llm::kModelRequestKind | llm::kToolCallKind | llm::kTextDeltaKind | llm::kReasoningDeltaKind |
         llm::kToolCallDeltaKind;
}

boost::asio::awaitable<llm::DispatchAnswer> TraceHook::on_dispatch(const llm::RunContext& ctx,
                                                                   const llm::Effect& effect, llm::EffectId id) {
  const bool model = std::holds_alternative<llm::ModelRequestEffect>(effect);
  Span span;
  span.kind = model ? "model" : "tool";
  // Whatever is not a model request is read as a tool call, and std::get throws on another
  // alternative, so widening observes() to other effects needs a change here.
  span.name = model ? fmt::format("turn {}", ctx.turn) : std::get<llm::ToolCallEffect>(effect).name;
  span.start_ms = trace_.elapsed_ms();
  auto& [mu, st] = *trace_.shared();
  std::lock_guard lock(mu);
  // At the limit no id is filed, so the later outcome finds nothing and returns.
  if (st.spans.size() < kMaxSpans) {
    st.spans.push_back(std::move(span));
    size_t index = st.spans.size() - 1;
    st.open_effects[id] = index;
    if (model) st.first_delta = index;
  }
  co_return llm::Continue{};
}

boost::asio::awaitable<llm::OutcomeAnswer> TraceHook::on_outcome(const llm::RunContext&, const llm::Effect&,
                                                                 llm::EffectId id, const llm::Outcome& outcome) {
  uint64_t now = trace_.elapsed_ms();
  auto& [mu, st] = *trace_.shared();
  std::lock_guard lock(mu);
  auto it = st.open_effects.find(id);
  if (it == st.open_effects.end()) co_return llm::Continue{};
  size_t index = it->second;
  // Removed before the span is filled in, so a repeated outcome for the same id changes nothing.
  st.open_effects.erase(it);
  if (index >= st.spans.size()) co_return llm::Continue{};
  Span& span = st.spans[index];
  span.duration_ms = since(now, span.start_ms);
  span.error.reset();
  if (const auto* failed = std::get_if<llm::FailedOutcome>(&outcome)) span.error = failed->text;
  if (const auto* done = std::get_if<llm::ModelOutcome>(&outcome); done && done->completion != nullptr) {
    span.meta["model"] = done->completion->model;
    if (const auto& usage = done->completion->usage) {
      span.meta["input_tokens"] = usage->input_tokens;
      span.meta["output_tokens"] = usage->output_tokens;
      span.meta["cached_input_tokens"] = usage->cache_read_tokens;
    }
  }
  co_return llm::Continue{};
}

void TraceHook::first_delta() {
  uint64_t now = trace_.elapsed_ms();
  auto& [mu, st] = *trace_.shared();
  std::lock_guard lock(mu);
  // Reading and clearing the mark in one step under the lock lets just one delta set the time;
  // later ones find it empty.
  std::optional<size_t> mark = std::exchange(st.first_delta, std::nullopt);
  if (mark && *mark < st.spans.size()) st.spans[*mark].meta["ttft_ms"] = since(now, st.spans[*mark].start_ms);
}

}  // namespace tolvo::agent::trace
