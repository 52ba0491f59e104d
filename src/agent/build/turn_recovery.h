// Run hooks that keep a run from ending badly, for every agent run.
//
// TurnRecoveryHook retries blank final answers (at most three per run), sends
// a final answer back once while the model's checklist has steps it never
// started, and repairs or answers calls to tools the run does not have.
// FinalTurnHook turns every model request from its final turn on into a
// status report: tool choice "none" and a closing user message.
//
// Both keep their run state in the loop's scratch store (hook objects hold
// none), so one hook object may serve concurrent calls of a run.
#ifndef TOLVO_SRC_AGENT_BUILD_TURN_RECOVERY_H_
#define TOLVO_SRC_AGENT_BUILD_TURN_RECOVERY_H_

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib/llm/hook.h"

namespace tolvo::agent::build::turn_recovery {

// Blank final answers retried per run; later ones are accepted.
inline constexpr uint32_t kMaxEmptyTurnRetries = 3;

inline constexpr const char* kStepLimitMessage =
    "You have reached the step limit for this run and cannot call more tools. Reply now with what you finished, "
    "what is left, and anything the user needs to know to continue.";

// Scratch entries of TurnRecoveryHook.
struct PendingTodos {
  std::vector<std::string> items;  // the not-started steps of the latest checklist
};
struct EmptyTurnRetries {
  uint32_t count = 0;
};
struct SentBackToChecklist {};

// The user message of the checklist send-back, with the pending steps.
std::string checklist_send_back_text(const std::vector<std::string>& pending);

// True when `reply` has no tool call and no text with a non-white-space
// character (reasoning does not count).
bool is_blank_reply(const llm::Message& reply);

class TurnRecoveryHook : public llm::Hook {
 public:
  uint32_t observes() const override;
  boost::asio::awaitable<llm::DispatchAnswer> on_dispatch(const llm::RunContext& ctx, const llm::Effect& effect,
                                                          llm::EffectId id) override;
  boost::asio::awaitable<llm::InvalidAnswer> on_invalid_tool_call(const llm::RunContext& ctx,
                                                                  const llm::InvalidToolCall& call) override;
  boost::asio::awaitable<llm::TurnAnswer> on_turn_finished(const llm::RunContext& ctx,
                                                           const llm::Message& reply) override;
};

class FinalTurnHook : public llm::Hook {
 public:
  // From `final_turn` on (the loop's turn count), requests become status
  // reports; the largest value never fires.
  explicit FinalTurnHook(uint64_t final_turn) : final_turn_(final_turn) {}
  uint64_t final_turn() const { return final_turn_; }

  uint32_t observes() const override;
  boost::asio::awaitable<llm::DispatchAnswer> on_dispatch(const llm::RunContext& ctx, const llm::Effect& effect,
                                                          llm::EffectId id) override;

 private:
  uint64_t final_turn_;
};

}  // namespace tolvo::agent::build::turn_recovery

#endif  // TOLVO_SRC_AGENT_BUILD_TURN_RECOVERY_H_
