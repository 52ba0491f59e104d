// The run hook of a RunTrace: a "model" span per model request (with its
// time to first delta, model name and token counts) and a "tool" span per
// tool call, each ended by its outcome.
//
// The hook shares the trace's state; every callback takes the trace's lock
// for one short update, so concurrent tool calls of a reply may interleave.
#ifndef TOLVO_SRC_AGENT_TRACE_HOOK_H_
#define TOLVO_SRC_AGENT_TRACE_HOOK_H_

#include "lib/llm/hook.h"
#include "src/agent/trace.h"

namespace tolvo::agent::trace {

class TraceHook : public llm::Hook {
 public:
  explicit TraceHook(RunTrace trace) : trace_(std::move(trace)) {}

  uint32_t observes() const override;
  boost::asio::awaitable<llm::DispatchAnswer> on_dispatch(const llm::RunContext& ctx, const llm::Effect& effect,
                                                          llm::EffectId id) override;
  boost::asio::awaitable<llm::OutcomeAnswer> on_outcome(const llm::RunContext& ctx, const llm::Effect& effect,
                                                        llm::EffectId id, const llm::Outcome& outcome) override;
  void on_text_delta(const llm::RunContext&, std::string_view) override { first_delta(); }
  void on_reasoning_delta(const llm::RunContext&, std::string_view, uint32_t) override { first_delta(); }
  void on_tool_call_delta(const llm::RunContext&, const llm::ToolCallDelta&) override { first_delta(); }

  // Sets "ttft_ms" on the model span waiting for its first delta, if any.
  void first_delta();

 private:
  RunTrace trace_;
};

}  // namespace tolvo::agent::trace

#endif  // TOLVO_SRC_AGENT_TRACE_HOOK_H_
