#include "src/agent/tools/conversation/todo_tool.h"

#include <gtest/gtest.h>

#include "lib/json/strict.h"
#include "src/agent/tools/tool_test_support.h"

namespace tolvo::agent::tools::conversation {
namespace {

using testing::err;
using testing::ok;
using agent::todo::TodoItem;

// Gives n equal items, which is enough for the limits, where only the number and the status
// matter.
std::vector<TodoItem> items(size_t n, std::string status = "pending") {
  return std::vector<TodoItem>(n, TodoItem{"step", std::move(status)});
}

TEST(TodoSummary, ChecksAndAnswers) {
  struct Case {
    const char* name;
    std::vector<TodoItem> todos;
    std::string out;
    bool ok;
  };
  // Several rows break two rules at once to fix which message wins. In the row with a blank third
  // item and two in progress, the content error must come out, since the count is judged after the
  // loop over items.
  for (const Case& c : std::vector<Case>{
           {"empty", {}, "todos must hold 1 to 20 items", false},
           {"21 items", items(21), "todos must hold 1 to 20 items", false},
           {"20 items", items(20), "Plan saved: 0 of 20 done. Now: step", true},
           {"blank content, unknown status", {{"a", "pending"}, {" \n", "odd"}}, "every item needs content", false},
           {"capital status", {{"a", "Completed"}},
            "invalid status \"Completed\": use pending, in_progress, or completed", false},
           {"blank before status", {{"a", " pending"}},
            "invalid status \" pending\": use pending, in_progress, or completed", false},
           {"quote in status", {{"a", "x\"\n"}},
            "invalid status \"x\\\"\\n\": use pending, in_progress, or completed", false},
           {"first item's status first", {{"a", "nope"}, {"", "pending"}},
            "invalid status \"nope\": use pending, in_progress, or completed", false},
           {"content before the in-progress count", {{"a", "in_progress"}, {"b", "in_progress"}, {" ", "pending"}},
            "every item needs content", false},
           {"two in progress", {{"a", "in_progress"}, {"b", "in_progress"}},
            "only one item can be in_progress at a time", false},
           {"in progress is current", {{"a", "pending"}, {" b ", "in_progress"}}, "Plan saved: 0 of 2 done. Now: b", true},
           {"first pending", {{"a", "completed"}, {"  c  ", "pending"}, {"d", "pending"}},
            "Plan saved: 1 of 3 done. Now: c", true},
           {"all done", items(3, "completed"), "Plan saved: all 3 done.", true},
       }) {
    ToolResult<std::string> out = todo::summarize(c.todos);
    // Must stop the test on a mismatch, because the next line dereferences the value or reads the
    // error according to c.ok.
    ASSERT_EQ(out.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *out : out.error().text(), c.out) << c.name;
  }
}

TEST(TodoTool, Definition) {
  const TodoTool tool;
  // Counts bytes, so a change of wording that alters the length has to update this number too.
  EXPECT_EQ(tool.description().size(), 524u);
  // Compares the dumped text, so the order in which parameters() inserts its keys is part of the
  // expectation.
  EXPECT_EQ(json::dump(tool.parameters()),
            R"({"type":"object","properties":{"todos":{"type":"array","minItems":1,"maxItems":20,"description":)"
            R"("The whole plan, in order. Replaces the previous list.","items":{"type":"object","properties":)"
            R"({"content":{"type":"string","description":"Short imperative phrase for the step."},"status":)"
            R"({"type":"string","enum":["pending","in_progress","completed"]}},"required":["content","status"]}}},)"
            R"("required":["todos"]})");
}

TEST(TodoTool, GatedCalls) {
  testing::ToolRunner runner;
  Gated<TodoTool> tool{TodoTool(), ToolGate()};
  EXPECT_EQ(runner.call(tool, R"([[["a","completed"],["b","pending"]]])"), ok("Plan saved: 1 of 2 done. Now: b"));
  EXPECT_EQ(runner.call(tool, R"({"todos":[{"content":"a","content":"b","status":"pending"}]})"),
            err("failed to parse tool arguments: duplicate field `content`"));
  EXPECT_EQ(runner.call(tool, "null"), err("failed to parse tool arguments: missing field `todos`"));
  // Parses without error; the refusal comes from summarize, hence no parse prefix in the message.
  EXPECT_EQ(runner.call(tool, R"({"todos":[]})"), err("todos must hold 1 to 20 items"));
}

}  // namespace
}  // namespace tolvo::agent::tools::conversation
