// Run hooks of the agent loop: callbacks at fixed points of a run, called in
// the order the hooks were pushed, each able to answer as listed below.
//
// Every callback has a default that answers "no change", so a hook overrides
// only what it needs. Dispatch, outcome, invalid-tool-call, turn-finished and
// delta callbacks are called only for the kinds in `observes()`.
//
// Composition: dispatch hooks see the effect as rewritten by earlier hooks,
// and an answer to a tool call ends the chain; outcome hooks see the output as
// replaced by earlier hooks; for an invalid tool call and a finished turn the
// first hook that answers other than "no opinion" / "accept" decides.
//
// The loop calls the hooks of one run from the run's strand; the callbacks of
// several tool calls of one reply may interleave at their waits.
#ifndef TOLVO_LIB_LLM_HOOK_H_
#define TOLVO_LIB_LLM_HOOK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/llm/chunk_decoder.h"
#include "lib/llm/request.h"
#include "lib/llm/scratch.h"
#include "lib/llm/tool.h"

namespace tolvo::llm {

// What a hook sees of the run.
struct RunContext {
  uint64_t turn = 0;  // the current model turn, counted from 1
  ScratchStore* scratch = nullptr;
};

// Event kinds a hook can observe (a bit set).
enum EventKind : uint32_t {
  kModelRequestKind = 1 << 0,
  kToolCallKind = 1 << 1,
  kInvalidToolCallKind = 1 << 2,
  kTurnFinishedKind = 1 << 3,
  kTextDeltaKind = 1 << 4,
  kReasoningDeltaKind = 1 << 5,
  kToolCallDeltaKind = 1 << 6,
};

struct ModelRequestEffect {
  Request request;
};

using Effect = std::variant<ModelRequestEffect, ToolCallEffect>;

// Pairs a dispatch with its outcome; unique within a run.
using EffectId = uint64_t;

// Dispatch answers.
struct Continue {};
struct ReplaceRequest {
  Request request;
};
struct RewriteArguments {
  std::string arguments;
};
struct AnswerCall {
  std::string text;
};
using DispatchAnswer = std::variant<Continue, ReplaceRequest, RewriteArguments, AnswerCall>;

// Outcomes of an effect.
struct ModelOutcome {
  const Completion* completion;
};
struct ToolOutcome {
  const ToolOutput* output;
};
struct FailedOutcome {
  std::string text;
};
using Outcome = std::variant<ModelOutcome, ToolOutcome, FailedOutcome>;

struct ReplaceOutput {
  std::string text;
};
// The output's text parts replaced in their order, its other parts kept; a
// text part past the end of `texts` stays.
struct ReplaceTexts {
  std::vector<std::string> texts;
};
using OutcomeAnswer = std::variant<Continue, ReplaceOutput, ReplaceTexts>;

enum class InvalidReason { kNoSuchTool, kNotAllowed, kMalformedArguments };

// The reason as text, for logs.
std::string_view to_string(InvalidReason reason);

struct InvalidToolCall {
  std::string name;
  InvalidReason reason;
  std::string error;  // the parser's message for malformed arguments
  const std::vector<std::string>* available;  // the run's tool names, in order
};

struct NoOpinion {};
struct RepairTo {
  std::string name;
};
struct AnswerWith {
  std::string text;
};
using InvalidAnswer = std::variant<NoOpinion, RepairTo, AnswerWith>;

struct Accept {};
struct RetryTurn {};
struct RetryWithUser {
  std::string text;
};
using TurnAnswer = std::variant<Accept, RetryTurn, RetryWithUser>;

class Hook {
 public:
  virtual ~Hook() = default;

  virtual uint32_t observes() const { return 0; }

  virtual boost::asio::awaitable<void> on_run_start(const RunContext&) { co_return; }
  virtual boost::asio::awaitable<void> on_run_settled(const RunContext&) { co_return; }
  virtual boost::asio::awaitable<void> on_model_selection(const RunContext&) { co_return; }
  virtual boost::asio::awaitable<InvalidAnswer> on_invalid_tool_call(const RunContext&, const InvalidToolCall&) {
    co_return NoOpinion{};
  }
  virtual boost::asio::awaitable<DispatchAnswer> on_dispatch(const RunContext&, const Effect&, EffectId) {
    co_return Continue{};
  }
  virtual boost::asio::awaitable<OutcomeAnswer> on_outcome(const RunContext&, const Effect&, EffectId,
                                                           const Outcome&) {
    co_return Continue{};
  }
  virtual boost::asio::awaitable<void> on_completion_call(const RunContext&) { co_return; }
  virtual boost::asio::awaitable<TurnAnswer> on_turn_finished(const RunContext&, const Message& reply) {
    (void)reply;
    co_return Accept{};
  }
  virtual void on_text_delta(const RunContext&, std::string_view) {}
  virtual void on_reasoning_delta(const RunContext&, std::string_view, uint32_t) {}
  virtual void on_tool_call_delta(const RunContext&, const ToolCallDelta&) {}
};

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_HOOK_H_
