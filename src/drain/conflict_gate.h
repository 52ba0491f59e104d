// The file-conflict gate: a session's next turn waits while the conflicts
// that the previous run left in the project are unresolved, or while they
// cannot be read, polling within a budget and then giving up until a ping.
//
// unresolved_file_conflicts asks the workspace manager; decide_gate is the
// pure decision on the loop's GateState; pass_gate puts them together with
// the wait. All are used by one drain loop; GateState belongs to that loop
// alone.
#ifndef TOLVO_SRC_DRAIN_CONFLICT_GATE_H_
#define TOLVO_SRC_DRAIN_CONFLICT_GATE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/clock.h"
#include "lib/runtime/notify.h"
#include "src/manager/client.h"

namespace tolvo::drain::session_drain {

inline constexpr std::chrono::seconds kUnavailableBudget{60};
inline constexpr std::chrono::seconds kBlockedBudget{600};
inline constexpr std::chrono::seconds kBlockedPoll{2};

// What the workspace manager says about the last run's conflicts.
struct ConflictCheck {
  enum class Kind { kNone, kUnresolved, kUnavailable };
  Kind kind = Kind::kNone;
  std::vector<std::string> paths;  // kUnresolved: conflict_path, else path
};

struct GateState {
  std::optional<runtime::Clock::time_point> blocked_since;
  std::optional<runtime::Clock::time_point> unavailable_since;
  uint32_t failures = 0;  // saturating
  bool gate_released = false;
};

// GetSessionLastFileConflicts read into a ConflictCheck; an error is logged
// and reads as kUnavailable.
boost::asio::awaitable<ConflictCheck> unresolved_file_conflicts(manager::WorkspaceManagerClient& client,
                                                                std::string session_id);

struct GateDecision {
  enum class Action { kPass, kWait, kGiveUp };
  Action action = Action::kPass;
  std::chrono::milliseconds wait{0};  // kWait: the longest wait before the next cycle
  bool unavailable = false;           // kWait: waiting on unreadable conflicts
};

// The retry delay after `failures` consecutive failures (>= 1): 2000 ms
// doubled per failure, 30000 ms from the fifth on.
std::chrono::milliseconds unavailable_delay(uint32_t failures);

// The gate's decision for `check` at `now`, updating `state` and logging the
// warnings and the blocked line.
GateDecision decide_gate(GateState& state, const ConflictCheck& check, runtime::Clock::time_point now,
                         const std::string& session_id, const std::string& message_id);

// The gate before a turn: asks for the conflicts and decides on `state`;
// on kWait waits for the decided time or a ping on `wake`, whichever comes
// first, before it returns. The decision's action.
boost::asio::awaitable<GateDecision::Action> pass_gate(manager::WorkspaceManagerClient& client, GateState& state,
                                                       runtime::Clock& clock, runtime::Notify& wake,
                                                       const std::string& session_id, const std::string& message_id);

}  // namespace tolvo::drain::session_drain

#endif  // TOLVO_SRC_DRAIN_CONFLICT_GATE_H_
