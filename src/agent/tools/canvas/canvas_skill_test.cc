/*
 * Checks the embedded canvas skill as callers receive it from canvas_skill(). One test covers
 * concurrent first use and the independence of the returned copies; the other pins the headings,
 * terms and JSON samples of the body. Both compare against literal text, so an edit of the skill
 * document that touches a pinned phrase needs the matching edit here.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "src/agent/tools/canvas/canvas.h"

namespace tolvo::agent::tools::canvas {
namespace {

// The threads may race to the first call, where the function's static is initialised once while
// the others wait.
TEST(CanvasSkillTest, ParsedOnceAndHandedOutAsCopies) {
  std::vector<std::thread> threads;
  std::vector<agent::skills::Skill> got(8);
  // The vector has its full size before the threads start and each one assigns only its own
  // element, so no lock is needed; the results are read after the joins.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = canvas::canvas_skill(); });
  for (std::thread& t : threads) t.join();
  for (const agent::skills::Skill& s : got) EXPECT_EQ(s.body, got[0].body);
  // Changing this copy must not reach the stored skill, so the next call is expected to return the
  // full body and the original name.
  agent::skills::Skill mine = canvas::canvas_skill();
  mine.body.clear();
  mine.name = "x";
  const agent::skills::Skill again = canvas::canvas_skill();
  EXPECT_EQ(again.name, "__internal_canvas");
  EXPECT_FALSE(again.body.empty());
  EXPECT_EQ(again.path, "internal://canvas");
  // Counts characters, not bytes, and pins the exact length, so a changed description fails here
  // first.
  EXPECT_EQ(utf8::char_count(again.description), 594u);
  EXPECT_EQ(again.description.find('\n'), std::string::npos);
  EXPECT_TRUE(again.description.ends_with("tags `@canvas` (`<<build_canvas>>`)."));
}

TEST(CanvasSkillTest, OutlineAndVocabulary) {
  const std::string body = canvas::canvas_skill().body;
  const char* headings[] = {"# Canvases (internal)", "## Workflow", "## Manifest", "## Files",
                            "## Simple HTML canvases", "## SDK \u2014 `@tolvo/canvas`", "**Reads**", "**Writes**",
                            "**Imperative**", "**Storage**", "**Context**", "### MCP tools", "**Errors**",
                            "**`ActionForm`**", "**Components**", "## Look", "**Theme.**",
                            "**Surfaces: one layer, one edge.**", "**Type.**", "**Responsive: phone first.**",
                            "*Layout*", "*Text and numbers*", "*Tables and lists*", "*Touch*", "*Forms on phones*",
                            "*Charts on phones*", "**Density and actions.**", "**States.**", "**Recipes.**",
                            "**Charts.**", "**Before you create, check:**", "## Example", "## Rules"};
  // Each search starts one past the previous hit, so a heading that exists but stands too early
  // counts as missing.
  size_t at = 0;
  for (const char* h : headings) {
    const size_t found = body.find(h, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << h;
    at = found + 1;
  }
  // The one import line names the 35 exports in order.
  const std::string import_line =
      "import { tolvo, useAction, useMutation, useStorage, useTolvo, TolvoError, Page, Card, CardHeader, CardTitle, "
      "CardDescription, CardContent, CardFooter, Button, Input, Textarea, Label, Select, Checkbox, Badge, Table, THead, "
      "TBody, TR, TH, TD, Stat, Spinner, EmptyState, ErrorState, ActionForm, cn, formatDate, formatNumber, "
      "formatCurrency } from \"@tolvo/canvas\";";
  EXPECT_NE(body.find(import_line), std::string::npos);
  for (const char* term :
       {"`react`, `react-dom`, `@tolvo/canvas`, `recharts` and `lucide-react`", "`no_connection`",
        "`binding_required`", "`action_disabled`", "`confirmation_denied`", "`rate_limited`", "`action_failed`",
        "`action_output_changed`", ".tolvo/scratch/canvas/", "`canvas action=create`", "`canvas action=get`",
        "`canvas action=update`", "`canvas action=probe`", "`source_dir`", "`manifest`", "`canvas_id`",
        "`provider`, `tool` and `arguments`", "256 KB", "1000 keys", "`[A-Za-z][A-Za-z0-9_]*`"}) {
    EXPECT_NE(body.find(term), std::string::npos) << term;
  }
  // Every ```json block is JSON.
  int blocks = 0;
  for (size_t from = 0; (from = body.find("```json\n", from)) != std::string::npos;) {
    // 8 is the length of the opening fence with its newline, so start is the first byte of the
    // JSON.
    const size_t start = from + 8;
    const size_t end = body.find("\n```", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(json::parse(std::string_view(body).substr(start, end - start))) << body.substr(start, 80);
    ++blocks;
    from = end;
  }
  // With no fenced block at all the loop body would never run, and the check would pass on
  // nothing.
  EXPECT_GE(blocks, 1);
}

}  // namespace
}  // namespace tolvo::agent::tools::canvas
