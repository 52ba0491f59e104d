// What one child of a `dispatch_subagents` call is asked to do and what it
// reports back, and the per-call state that lets an unwinding call stop its
// children.
//
// Plain values, except CallScope, whose methods may be called from any task.
#ifndef TOLVO_SRC_AGENT_SUBAGENTS_RESULT_H_
#define TOLVO_SRC_AGENT_SUBAGENTS_RESULT_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/task.h"
#include "src/agent/subagents/roles.h"
#include "src/event/event.h"

namespace tolvo::agent::subagents {

inline constexpr const char* kDone = "done";
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kError = "error";
inline constexpr const char* kTimeout = "timeout";

struct SubagentInvocation {
  std::string name;
  std::string title;  // absent reads as empty
  std::string prompt;
};

struct SubagentResult {
  std::string name;
  std::string title;
  std::string session_id;
  std::string assistant_message_id;
  std::string status = kError;
  std::string result;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
};

// The result as the model reads it: keys name, title (left out when empty),
// session_id, assistant_message_id (left out when empty), status, result,
// input_tokens, output_tokens.
nlohmann::ordered_json to_json(const SubagentResult& r);

// The stop of one dispatch call, shared by the call and its children. Once
// the call unwinds (its run was stopped or ended), children that have not
// created their session yet never do, and the runs of started ones are
// aborted so that they finalise as stopped.
class CallScope {
 public:
  // Marks the call ended and aborts every tracked run. Idempotent.
  void cancel();
  bool cancelled() const;
  // Tracks a child's run; aborts it at once when the call already ended.
  void track(runtime::AbortHandle run);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;                 // guarded by mu_
  std::vector<runtime::AbortHandle> runs_;  // guarded by mu_
};

// One child, as the dispatch call prepares it.
struct ChildInputs {
  event::ParentLink link;  // subagent_name is the role, subagent_title the trimmed title
  std::string prompt;      // untrimmed
  const SubagentSpec* spec = nullptr;
  uint64_t max_turns = 0;
  uint64_t budget_secs = 0;
  std::shared_ptr<CallScope> scope;
};

}  // namespace tolvo::agent::subagents

#endif  // TOLVO_SRC_AGENT_SUBAGENTS_RESULT_H_
