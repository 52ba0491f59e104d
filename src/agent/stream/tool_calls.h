// The run's tool calls from the model's request to their result: what each
// call is shown to (an internal skill load to nobody, a tool search to the
// consumer alone, every other call to the consumer and the manager), the
// arguments kept for publishing, when the call started, whether its tool's
// results may pause or deny, and its trace span.
//
// Used by the run task (stream.cc) alone, on its thread. Spans still open
// when the object goes (an abort, or a pause or an end beside them) end as
// "cancelled".
#ifndef TOLVO_SRC_AGENT_STREAM_TOOL_CALLS_H_
#define TOLVO_SRC_AGENT_STREAM_TOOL_CALLS_H_

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/llm/agent.h"
#include "lib/runtime/clock.h"
#include "src/agent/stream/classify.h"
#include "src/telemetry/trace.h"

namespace tolvo::agent::stream {

enum class CallAudience {
  kAll,       // the consumer's events and the published ones
  kConsumer,  // the consumer's events only
  kNobody,
};

class ToolCalls {
 public:
  // A call as registered.
  struct Call {
    std::string name;
    std::string arguments;  // compact JSON text, cut for publishing
    runtime::Clock::time_point started;
    CallAudience audience = CallAudience::kAll;
  };

  // `tools` are the run's tools; each call's span is a child of the span on
  // the current reporting scope (the run's transaction).
  explicit ToolCalls(const std::vector<std::shared_ptr<llm::Tool>>& tools);
  ~ToolCalls();
  ToolCalls(const ToolCalls&) = delete;
  ToolCalls& operator=(const ToolCalls&) = delete;

  // Whether a registered call still waits for its result.
  bool in_flight() const { return !pending_.empty(); }
  // Whether the id is registered or was answered (an id is registered once).
  bool known(const std::string& id) const { return pending_.contains(id) || answered_.contains(id); }

  // Registers `call`, started `now`, and opens its span. The arguments come
  // back parsed (the model's text as a JSON string when it is not JSON).
  struct Registered {
    CallAudience audience;
    nlohmann::json arguments;
    const std::string& published_arguments;  // the entry's, until its result
  };
  Registered add(const llm::ToolCall& call, runtime::Clock::time_point now);

  // Marks `id` answered, classifies its result text (ordinary unless the
  // call's tool may pause or deny) and ends its span.
  ToolResultKind answer(const std::string& id, std::string_view text);

  // The name of the call `id` ("" for a call never registered); the entry
  // stays.
  std::string name(const std::string& id) const;

  // Removes the call `id`; one never registered comes back with no name,
  // shown to all and started at `now`.
  Call close(const std::string& id, runtime::Clock::time_point now);

 private:
  struct Entry {
    Call call;
    std::optional<reporting::Span> span;  // until the call's result
  };

  std::map<std::string, Entry> pending_;
  std::set<std::string> answered_;   // never emptied during the run
  std::set<std::string> can_pause_;  // names of the tools whose results may pause or deny
};

}  // namespace tolvo::agent::stream

#endif  // TOLVO_SRC_AGENT_STREAM_TOOL_CALLS_H_
