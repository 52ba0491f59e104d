#include "src/agent/tools/conversation/todo_tool.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "src/agent/tools/record.h"
#include "src/agent/tools/schema.h"

namespace tolvo::agent::tools::conversation {
namespace {

using json::OrderedJson;

constexpr size_t kMaxItems = 20;
// These texts are filled through fmt::runtime, so a placeholder that does not fit its arguments
// shows up as an exception at run time and not as a build error.
constexpr std::string_view kCount = "todos must hold 1 to {} items";
constexpr std::string_view kNoContent = "every item needs content";
constexpr std::string_view kBadStatus = "invalid status {}: use pending, in_progress, or completed";
constexpr std::string_view kTwoInProgress = "only one item can be in_progress at a time";
constexpr std::string_view kProgress = "Plan saved: {} of {} done. Now: {}";
constexpr std::string_view kAllDone = "Plan saved: all {} done.";

constexpr std::string_view kDescription =
    "Show the user your plan as a live checklist. Use it for work with three or more distinct steps; skip it for "
    "quick answers and single actions. Send the whole list on every call: each item has `content` (a short "
    "imperative phrase, e.g. \"Draft the Q3 summary\") and `status` (pending, in_progress, completed). Write the list "
    "before you start, keep exactly one item in_progress while you work, and mark an item completed as soon as it is "
    "done, not in a batch at the end. The checklist is not a reply: keep working after the call.";
constexpr std::string_view kTodosDescription = "The whole plan, in order. Replaces the previous list.";
constexpr std::string_view kContentDescription = "Short imperative phrase for the step.";

ToolError message(std::string text) { return ToolError::msg(std::move(text)); }

}  // namespace

namespace todo {

ToolResult<std::string> summarize(const std::vector<agent::todo::TodoItem>& items) {
  if (items.empty() || items.size() > kMaxItems) {
    return std::unexpected(message(fmt::format(fmt::runtime(kCount), kMaxItems)));
  }
  // Within an item, content is checked before status, and the first bad item decides the message.
  // Rules about the list as a whole wait until this loop has passed.
  for (const agent::todo::TodoItem& item : items) {
    if (utf8::trim(item.content).empty()) return std::unexpected(message(std::string(kNoContent)));
    // The comparison is exact: \"Completed\" and \" pending\" are both refused. The refused value
    // is quoted and escaped so that stray spaces or line breaks show in the message.
    if (item.status != "pending" && item.status != "in_progress" && item.status != "completed") {
      return std::unexpected(message(fmt::format(fmt::runtime(kBadStatus), quote_escaped(item.status))));
    }
  }
  size_t in_progress = 0, done = 0;
  const agent::todo::TodoItem* current = nullptr;
  const agent::todo::TodoItem* first_pending = nullptr;
  // Relies on the loop above: with two statuses ruled out here, the last branch can only mean
  // pending.
  for (const agent::todo::TodoItem& item : items) {
    if (item.status == "in_progress") {
      ++in_progress;
      if (current == nullptr) current = &item;
    } else if (item.status == "completed") {
      ++done;
    } else if (first_pending == nullptr) {
      first_pending = &item;
    }
  }
  if (in_progress > 1) return std::unexpected(message(std::string(kTwoInProgress)));
  // With nothing in progress, the first pending item is named as the current step. For completed,
  // pending, pending the answer is 1 of 3 done and names the second item.
  if (current == nullptr) current = first_pending;
  // Still null means that no item is in progress or pending, so the whole list is completed.
  if (current == nullptr) return fmt::format(fmt::runtime(kAllDone), items.size());
  return fmt::format(fmt::runtime(kProgress), done, items.size(), utf8::trim(current->content));
}

}  // namespace todo

Result<agent::todo::TodoArgs> TodoTool::parse_text(std::string_view text) {
  Result<json::Json> value = parse_nested_arguments(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return agent::todo::parse_args(*value);
}

std::string_view TodoTool::description() const { return kDescription; }

nlohmann::ordered_json TodoTool::parameters() const {
  OrderedJson content = OrderedJson::object();
  content["type"] = "string";
  content["description"] = kContentDescription;
  OrderedJson status = OrderedJson::object();
  status["type"] = "string";
  // These values must stay equal to the ones summarize compares with, or the model would be
  // offered a status that is then refused.
  status["enum"] = {"pending", "in_progress", "completed"};
  OrderedJson item_properties = OrderedJson::object();
  item_properties["content"] = std::move(content);
  item_properties["status"] = std::move(status);
  OrderedJson item = OrderedJson::object();
  item["type"] = "object";
  item["properties"] = std::move(item_properties);
  item["required"] = {"content", "status"};
  OrderedJson todos = OrderedJson::object();
  todos["type"] = "array";
  todos["minItems"] = 1;
  // Taken from the same constant as the check in summarize, so the advertised and the enforced
  // limit move together.
  todos["maxItems"] = kMaxItems;
  todos["description"] = kTodosDescription;
  todos["items"] = std::move(item);
  OrderedJson properties = OrderedJson::object();
  properties["todos"] = std::move(todos);
  return object_schema(std::move(properties), {"todos"});
}

boost::asio::awaitable<ToolResult<std::string>> TodoTool::call(const llm::ToolContext&, Args args) const {
  co_return todo::summarize(args.todos);
}

std::shared_ptr<llm::Tool> make_todo_tool(const ToolGate& gate) {
  return std::make_shared<Gated<TodoTool>>(TodoTool(), gate);
}

}  // namespace tolvo::agent::tools::conversation
