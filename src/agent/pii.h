// PiiRevealHook: tools work on real personal values while the model sees
// only placeholders ("<<kind::id>>"). Before a call it has the workspace
// manager reveal the placeholders of the arguments; after a call it revealed,
// it has the manager put placeholders back into every text part of the
// result (images and other parts kept). A reveal that would make two keys of
// one object the same is refused: the call does not run.
//
// Revealed arguments hold real personal values: they are never logged or
// put in trace spans (only counts are). Both failure paths fail closed: a
// failed reveal does not run the call, a failed protect withholds the result.
// A result above 256 KiB that carries an inline image passes unprotected,
// with a warning.
//
// One hook per run; concurrent calls of a reply share its revealed set, whose
// lock is held for one insertion or removal only.
#ifndef TOLVO_SRC_AGENT_PII_H_
#define TOLVO_SRC_AGENT_PII_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/llm/hook.h"
#include "src/agent/trace.h"
#include "src/manager/client.h"

namespace tolvo::agent::pii {

// Results longer than this are cut (or passed through) before protection.
inline constexpr size_t kMaxProtectBytes = 262144;
// The cut of a result that is too long.
inline constexpr size_t kProtectCutBytes = 65536;

inline constexpr const char* kRevealFailedText =
    "The personal values in these arguments could not be resolved right now; the call did not run. Try again.";
inline constexpr const char* kRevealCollisionText =
    "Two keys of these arguments would be the same once their personal values are filled in; the call did not run. "
    "Use keys that stay distinct.";
inline constexpr const char* kProtectFailedText =
    "The call ran, but its result could not be checked for personal values, so it is withheld.";

// The position and length of the first placeholder in `text` from `from`
// (<<[A-Za-z0-9_]+::[A-Za-z0-9_]+>>), or nullopt.
std::optional<std::pair<size_t, size_t>> find_placeholder(std::string_view text, size_t from = 0);

// Whether the call must receive the placeholders unchanged: search_memory,
// dispatch_subagents, and run_tool unless its provider starts with "mcp_".
bool keeps_placeholders(std::string_view tool, std::string_view arguments);

// Every placeholder of `value`'s strings and object keys replaced by its
// mapped value (absent ones stay). False, `value` partly revealed, when two
// keys of one object would become the same.
bool reveal_strings(nlohmann::ordered_json& value, const std::map<std::string, std::string>& mapping);

// Whether `text` looks like it carries an inline image.
bool carries_inline_image(std::string_view text);

class PiiRevealHook : public llm::Hook {
 public:
  PiiRevealHook(std::shared_ptr<manager::WorkspaceManagerClient> client, std::optional<trace::RunTrace> trace);

  uint32_t observes() const override { return llm::kToolCallKind; }
  boost::asio::awaitable<llm::DispatchAnswer> on_dispatch(const llm::RunContext& ctx, const llm::Effect& effect,
                                                          llm::EffectId id) override;
  boost::asio::awaitable<llm::OutcomeAnswer> on_outcome(const llm::RunContext& ctx, const llm::Effect& effect,
                                                        llm::EffectId id, const llm::Outcome& outcome) override;

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::optional<trace::RunTrace> trace_;
  std::mutex mu_;
  std::set<llm::EffectId> revealed_;  // guarded by mu_
};

}  // namespace tolvo::agent::pii

#endif  // TOLVO_SRC_AGENT_PII_H_
