// The tool interface of the agent loop: a definition the model sees and a
// call that receives the raw JSON arguments text.
//
// Dynamic tools (discovered at run time) implement the same interface. A
// tool's call may run concurrently with other calls of the same reply, so
// tools that must not overlap guard themselves.
#ifndef TOLVO_LIB_LLM_TOOL_H_
#define TOLVO_LIB_LLM_TOOL_H_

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

// A tool's result: content parts, or an error result whose text the model sees.
struct ToolOutput {
  std::vector<ContentPart> content;
  bool is_error = false;

  static ToolOutput text(std::string t) { return {{TextPart{std::move(t)}}, false}; }
  static ToolOutput error(std::string t) { return {{TextPart{std::move(t)}}, true}; }
};

class Tool {
 public:
  virtual ~Tool() = default;
  // Name, description and parameter schema, as sent to the model.
  virtual ToolDefinition definition() const = 0;
  // Runs one call; cancellation of the run unwinds it at its next wait.
  virtual boost::asio::awaitable<ToolOutput> call(const ToolContext& ctx, std::string arguments) = 0;
};

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_TOOL_H_
