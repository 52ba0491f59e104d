// SteeringHook: hands the user messages that arrive while a turn runs to the
// running agent. After a tool call finishes it reads the session's queue (at
// most once every 3 seconds), claims the waiting user messages for this
// turn (status "done", metadata {"steered_into": assistant message id}) and
// appends them to the tool's output under a note. A message whose claim
// fails stays queued and runs as a later turn.
//
// One hook per run. Outcomes of concurrent tool calls pass through unchanged
// while another one checks the queue: the check lock is only tried, never
// awaited, and is held across the workspace-manager calls.
#ifndef TOLVO_SRC_AGENT_STEERING_H_
#define TOLVO_SRC_AGENT_STEERING_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/hook.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/mutex.h"
#include "proto/proto.h"
#include "src/manager/client.h"

namespace tolvo::agent::steering {

inline constexpr std::string_view kSteeringNote =
    "[The user sent this while you were working. Read it before your next step: it may change the task, add to "
    "it, or ask you to stop. Answer it in your reply.]";

// The shortest time between two queue checks of a run.
inline constexpr std::chrono::seconds kCheckInterval{3};

// `output`, a blank line, the note, then each message on its own line after
// its sender prefix, trimmed.
std::string with_steering(std::string_view output, const std::vector<proto::Message>& messages,
                          const std::map<std::string, std::string>& placeholders);

class SteeringHook : public llm::Hook {
 public:
  SteeringHook(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
               std::string user_message_id, std::string assistant_message_id,
               std::map<std::string, std::string> placeholders,
               std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock());

  uint32_t observes() const override { return llm::kToolCallKind; }
  boost::asio::awaitable<llm::OutcomeAnswer> on_outcome(const llm::RunContext& ctx, const llm::Effect& effect,
                                                        llm::EffectId id, const llm::Outcome& outcome) override;

  // Reads the queue and claims the qualifying user messages; the claimed
  // ones in queue order. Failures are logged and leave messages queued.
  boost::asio::awaitable<std::vector<proto::Message>> claim_queued();

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string session_id_;
  std::string user_message_id_;
  std::string assistant_message_id_;
  std::map<std::string, std::string> placeholders_;
  std::shared_ptr<runtime::Clock> clock_;
  runtime::AsyncMutex check_mu_;
  std::optional<runtime::Clock::time_point> last_check_;  // guarded by check_mu_
};

}  // namespace tolvo::agent::steering

#endif  // TOLVO_SRC_AGENT_STEERING_H_
