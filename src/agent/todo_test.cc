/*
 * Runs the same JSON through both checklist views, then checks the parser's messages. The table
 * covers object and array forms as well as input that fails to parse, for which both views must
 * come back empty.
 */
#include "src/agent/todo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo::agent::todo {
namespace {

using nlohmann::json;

TEST(Todo, OpenChecklistAndPendingItems) {
  // In the mixed case the unknown key "extra" is ignored, and the status "Pending" gets an open
  // box but is not listed as pending. The array case shows that a blank item survives as an empty
  // string.
  struct Case {
    const char* name;
    const char* args;
    std::optional<std::string> checklist;
    std::vector<std::string> pending;
  } cases[] = {
      {"mixed",
       R"({"todos":[{"content":" Draft ","status":"completed"},{"content":"Send","status":"in_progress"},
                    {"content":"Wait","status":"pending"},{"content":"Odd","status":"Pending"}],"extra":1})",
       "- [x] Draft\n- [~] Send\n- [ ] Wait\n- [ ] Odd", {"Wait"}},
      {"all completed", R"({"todos":[{"content":"a","status":"completed"}]})", std::nullopt, {}},
      {"empty list", R"({"todos":[]})", std::nullopt, {}},
      {"array form", R"([[["a","pending"],["  ","pending"]]])", "- [ ] a\n- [ ] ", {"a", ""}},
      {"missing status", R"({"todos":[{"content":"a"}]})", std::nullopt, {}},
      {"null content", R"({"todos":[{"content":null,"status":"pending"}]})", std::nullopt, {}},
      {"not a record", R"("todos")", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const json args = json::parse(c.args);
    EXPECT_EQ(open_checklist(args), c.checklist) << c.name;
    EXPECT_EQ(pending_items(args), c.pending) << c.name;
  }
}

TEST(Todo, ReaderErrorsNameTheField) {
  // An explicit empty object is needed to reach the missing-field message; a null value would fail
  // as a wrong type.
  EXPECT_EQ(parse_args(json::object()).error().message(), "missing field `todos`");
  EXPECT_EQ(parse_args(json::parse(R"({"todos":[{"status":"pending"}]})")).error().message(),
            "missing field `content`");
}

}  // namespace
}  // namespace tolvo::agent::todo
