/*
 * Runs the cut hook on tool outputs and checks whether it passes them or replaces them, and with
 * which text. A helper wraps an output in a tool outcome, runs the coroutine and reports the
 * answer; the cases sit around the limit and its special treatments.
 */
#include "src/agent/tool_media/result_cut.h"

#include <gtest/gtest.h>

#include "src/agent/history/history.h"
#include "tests/support/run_awaitable.h"

namespace tolvo::agent::tool_media {
namespace {

constexpr size_t kLimit = history::kToolResultLimit;

// What the model's conversation gets of `output`: the cut text, or the
// output's own first text when the hook lets it pass.
std::string entered(llm::ToolOutput output, bool* passed) {
  ResultCutHook hook;
  llm::RunContext ctx{1, nullptr};
  const llm::Effect effect = llm::ToolCallEffect{"c1", "list_dir", "{}"};
  // The outcome holds a pointer, so the output must outlive the call.
  llm::OutcomeAnswer a = test_support::run_awaitable(hook.on_outcome(ctx, effect, 1, llm::ToolOutcome{&output}));
  *passed = std::holds_alternative<llm::Continue>(a);
  if (*passed) return std::get<llm::TextPart>(output.content.front()).text;
  return std::get<llm::ReplaceOutput>(a).text;
}

TEST(ResultCut, EveryTextResultIsCutOnceAtTheLimit) {
  const std::string big(1 << 20, 'x');
  // The note fits into kCutNoteRoom, so this text is not cut a second time.
  const std::string cut_by_read = std::string(kLimit, 'r') + history::truncated_note(70000, kLimit);
  const std::string image = R"({"type":"image","data":")" + std::string(1 << 20, 'A') + R"("})";
  // Each "é" takes two bytes, so the limit falls inside the first one and the cut steps back to
  // kLimit - 1.
  std::string utf8(kLimit - 1, 'a');
  for (int i = 0; i < 1000; ++i) utf8 += "é";
  // In the joined case the newline makes the reported length 2 * kLimit + 1, and the cut drops the
  // second part entirely.
  const struct {
    const char* what;
    llm::ToolOutput output;
    bool passes;
    std::string text;  // what enters
  } cases[] = {
      {"small", llm::ToolOutput::text("ok"), true, "ok"},
      {"large", llm::ToolOutput::text(big), false, std::string(kLimit, 'x') + history::truncated_note(1 << 20, kLimit)},
      {"already cut by its tool", llm::ToolOutput::text(cut_by_read), true, cut_by_read},
      {"inline image", llm::ToolOutput::text(image), true, image},
      {"on a character boundary", llm::ToolOutput::text(utf8), false,
       std::string(kLimit - 1, 'a') + history::truncated_note(utf8.size(), kLimit)},
      {"text parts joined", {{llm::TextPart{std::string(kLimit, 'p')}, llm::TextPart{std::string(kLimit, 'q')}}, false}, false,
       std::string(kLimit, 'p') + history::truncated_note(kLimit * 2 + 1, kLimit)},
  };
  for (const auto& c : cases) {
    bool passed = false;
    const std::string text = entered(c.output, &passed);
    EXPECT_EQ(passed, c.passes) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
}

TEST(ResultCut, ImagePartsPassUnchanged) {
  // The text alone would be cut; the image part beside it makes the whole result pass.
  llm::ToolOutput output{{llm::TextPart{std::string(1 << 20, 'x')}, llm::ImagePart{"image/png", "iVBORw0KGgo="}}};
  bool passed = false;
  entered(output, &passed);
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace tolvo::agent::tool_media
