// The `todo` tool: the model's plan as a live checklist. Every call sends the
// whole list; todo::summarize checks it and answers with one progress line.
// The tool keeps no state and calls nothing: the latest call's arguments are
// the checklist, read back by the readers of todo.h.
//
// Read-only for the gate (taken shared). Const; any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_CONVERSATION_TODO_TOOL_H_
#define TOLVO_SRC_AGENT_TOOLS_CONVERSATION_TODO_TOOL_H_

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/gate.h"
#include "src/agent/todo.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::agent::tools::conversation {

namespace todo {

// "Plan saved: {done} of {total} done. Now: {step}" (or "Plan saved: all {}
// done."), or the first failing check's message.
ToolResult<std::string> summarize(const std::vector<agent::todo::TodoItem>& items);

}  // namespace todo

class TodoTool {
 public:
  static constexpr std::string_view kName = "todo";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kShared = true;  // calls take the gate shared
  using Args = agent::todo::TodoArgs;

  // Keys unique at any depth; an array by position stands for a record.
  static Result<Args> parse_text(std::string_view text);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;
};

// The gated `todo` tool, for the agent build's factories.
std::shared_ptr<llm::Tool> make_todo_tool(const ToolGate& gate);

}  // namespace tolvo::agent::tools::conversation

#endif  // TOLVO_SRC_AGENT_TOOLS_CONVERSATION_TODO_TOOL_H_
