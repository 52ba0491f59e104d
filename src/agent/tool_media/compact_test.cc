#include "src/agent/tool_media/compact.h"

#include <gtest/gtest.h>

namespace tolvo::agent::tool_media {
namespace {

using json::OrderedJson;

TEST(CompactToolText, PlainTextAndTheMarker) {
  const std::string plain(3000, 'x');
  EXPECT_EQ(compact_tool_text(plain, 3000), plain);
  EXPECT_EQ(compact_tool_text(plain, 1500), std::string(1420, 'x') + "\n…[tool output truncated 3000 → 1500 chars]");
  EXPECT_EQ(compact_tool_text(plain, 80), "\n…[tool output truncated 3000 → 80 chars]");
  EXPECT_EQ(compact_tool_text(std::string(100, 'x'), 10), "\n…[tool output truncated 100 → 10 chars]");
}

TEST(CompactToolText, LongTextTreeIsShortenedAndStaysJson) {
  OrderedJson o = {{"ok", true}, {"text", std::string(5000, 't')}};
  const std::string got = compact_tool_text(json::dump(o), 2000);
  OrderedJson back = OrderedJson::parse(got);
  const std::string text = back["text"];
  EXPECT_EQ(text, std::string(1500, 't') + "\n…[tree truncated; use structured elements / screenshot]");
  EXPECT_EQ(back.begin().key(), "ok");
}

TEST(CompactToolText, NotesLoseTheirStructuredBlock) {
  std::string block;
  for (int i = 0; i < 20; ++i) block += "  {\"id\":" + std::to_string(i) + ",\"role\":\"button\"}\r\n";
  const std::string notes = "Clicked.\n--- structured elements ---\n" + block + "[2]\nplain after\n" + std::string(50, 'n');
  OrderedJson o = {{"window_id", 3}, {"tolvo_notes", notes}};
  OrderedJson back = OrderedJson::parse(compact_tool_text(json::dump(o), 400));
  EXPECT_EQ(back["tolvo_notes"], "Clicked.\n--- structured elements --- [omitted from history; re-snapshot if needed]\n"
                                 "plain after\n" + std::string(50, 'n'));
  EXPECT_EQ(back["notes_compacted"], true);
  EXPECT_EQ(back["window_id"], 3);
}

TEST(CompactToolText, TheLaterOfTheLongestArraysIsCut) {
  OrderedJson o = {{"a", OrderedJson::array()}, {"b", OrderedJson::array()}, {"tail", 1}};
  for (int i = 0; i < 500; ++i) {
    o["a"].push_back(i);
    o["b"].push_back(i);
  }
  const size_t limit = 2000;
  OrderedJson back = OrderedJson::parse(compact_tool_text(json::dump(o), limit));
  EXPECT_EQ(back["a"].size(), 500u);
  EXPECT_LT(back["b"].size(), 500u);
  EXPECT_EQ(back["truncated"], true);
  EXPECT_EQ(back["returned"], back["b"].size());
  EXPECT_EQ(back["total"], 500);
  // As many as fit: one more element would not.
  OrderedJson more = back;
  more["b"].push_back(0);
  EXPECT_GT(json::dump(more).size(), limit);
  EXPECT_LE(json::dump(back).size(), limit);
}

TEST(CompactToolText, AWindowStateThatStillDoesNotFitBecomesItsSummary) {
  OrderedJson o = {{"tree", std::string(3000, 'z')}, {"snapshot_id", "s9"}, {"success", true},
                   {"text", std::string(1000, 'w')}, {"pid", 42}};
  const std::string got = compact_tool_text(json::dump(o), 700);
  OrderedJson back = OrderedJson::parse(got);
  const std::string want_keys = R"(["success","pid","snapshot_id","text","compacted","note"])";
  OrderedJson keys = OrderedJson::array();
  for (auto it = back.begin(); it != back.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(json::dump(keys), want_keys);
  EXPECT_EQ(back["text"], std::string(400, 'w'));
  // Cut without a marker once even the summary is too long.
  EXPECT_EQ(compact_tool_text(json::dump(o), 100).size(), 100u);
}

}  // namespace
}  // namespace tolvo::agent::tool_media
