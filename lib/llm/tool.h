// The tool interface of the agent loop: a definition the model sees and a
// call that receives the raw JSON arguments text, plus what a planner of a
// reply's calls may ask of a tool (descriptor, checks, footprint).
//
// Dynamic tools (discovered at run time) implement the same interface. A
// tool's call may run concurrently with other calls of the same reply, so
// tools that must not overlap guard themselves.
#ifndef TOLVO_LIB_LLM_TOOL_H_
#define TOLVO_LIB_LLM_TOOL_H_

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/llm/message.h"
#include "lib/llm/request.h"

namespace tolvo::llm {

struct RunContext;

struct ToolContext {
  const RunContext& run;
  std::string call_id;
};

// One call of a tool as the model asked for it (also a hook's effect).
struct ToolCallEffect {
  std::string call_id;
  std::string name;
  std::string arguments;  // JSON text
};

// A tool's result: content parts, or an error result whose text the model sees.
// A result that pauses the run (the tool waits for the user) ends the run
// after its round: the loop makes no further model request.
struct ToolOutput {
  std::vector<ContentPart> content;
  bool is_error = false;
  bool pauses_run = false;

  static ToolOutput text(std::string t) { return {{TextPart{std::move(t)}}, false}; }
  static ToolOutput error(std::string t) { return {{TextPart{std::move(t)}}, true}; }
};

// What a planner and the run know of a tool: its definition, and whether its
// results may pause the run or deny the call in band (a card that waits for
// the user, an approval). Any other tool's result is ordinary, whatever text
// it holds: a relayed message that looks like a pause stops nothing.
struct ToolDescriptor : ToolDefinition {
  bool can_pause_or_deny = false;
};

// A condition a planner checks before a call; no tool defines one yet.
struct ToolCheck {
  std::string name;
};

// What a planned call claims. The loop does not plan by footprints yet, so
// the value carries nothing: a tool either claims one or does not.
struct ToolFootprint {
  friend bool operator==(const ToolFootprint&, const ToolFootprint&) = default;
};

class Tool {
 public:
  virtual ~Tool() = default;
  // Name, description and parameter schema, as sent to the model.
  virtual ToolDefinition definition() const = 0;
  // The definition's name; a tool that knows it without building the
  // definition says so.
  virtual std::string name() const { return definition().name; }
  // Runs one call; cancellation of the run unwinds it at its next wait.
  virtual boost::asio::awaitable<ToolOutput> call(const ToolContext& ctx, std::string arguments) = 0;

  // The tool as a planner sees it; by default its definition, never pausing.
  virtual ToolDescriptor descriptor() const { return {definition(), false}; }
  // Checks before a call; by default none.
  virtual std::vector<ToolCheck> checks() const { return {}; }
  // The footprint of a planned call; by default none.
  virtual std::optional<ToolFootprint> footprint(const ToolCallEffect&) const { return std::nullopt; }
};

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_TOOL_H_
