/*
 * Checks the compaction stages one by one, then the handling of whole results. The CompactToolText
 * tests give a JSON object a size that gets it past the earlier stages and stops it at the one
 * under test, and parse the output again to show it is still JSON. The CompactSeenResult tests run
 * against a temporary store, because store paths are recognized and listed there.
 */
#include "src/agent/tool_media/compact.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "src/agent/tool_media/store.h"

namespace tolvo::agent::tool_media {
namespace {

using json::OrderedJson;

// With a limit of 1500, 80 bytes go to the marker and 1420 x's remain. At 80 and at 10 no text is
// left, and the marker comes back whole even though it is longer than 10 bytes.
TEST(CompactToolText, PlainTextAndTheMarker) {
  const std::string plain(3000, 'x');
  EXPECT_EQ(compact_tool_text(plain, 3000), plain);
  EXPECT_EQ(compact_tool_text(plain, 1500), std::string(1420, 'x') + "\n…[tool output truncated 3000 → 1500 chars]");
  EXPECT_EQ(compact_tool_text(plain, 80), "\n…[tool output truncated 3000 → 80 chars]");
  EXPECT_EQ(compact_tool_text(std::string(100, 'x'), 10), "\n…[tool output truncated 100 → 10 chars]");
}

// The first stage is enough here: 1500 t's and the tree marker fit into 2000 bytes, and the other
// member keeps its place.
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
  // Indented lines with \r\n endings check that leading whitespace is skipped when a block line is
  // recognized. The "[2]" after them is dropped as well, and "plain after" closes the block.
  for (int i = 0; i < 20; ++i) block += "  {\"id\":" + std::to_string(i) + ",\"role\":\"button\"}\r\n";
  const std::string notes = "Clicked.\n--- structured elements ---\n" + block + "[2]\nplain after\n" + std::string(50, 'n');
  OrderedJson o = {{"window_id", 3}, {"tolvo_notes", notes}};
  // The shortened notes have 145 bytes, less than half the limit (200), so the cut that follows
  // the block removal leaves them whole.
  OrderedJson back = OrderedJson::parse(compact_tool_text(json::dump(o), 400));
  EXPECT_EQ(back["tolvo_notes"], "Clicked.\n--- structured elements --- [omitted from history; re-snapshot if needed]\n"
                                 "plain after\n" + std::string(50, 'n'));
  EXPECT_EQ(back["notes_compacted"], true);
  EXPECT_EQ(back["window_id"], 3);
}

// Either array dumps to 1891 bytes, so both cannot fit into 2000 but one can. On the tie "b" is
// cut and "a" must stay complete.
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
  // "b" keeps 18 elements and the object has 1999 bytes; the added ",0" makes 2001.
  more["b"].push_back(0);
  EXPECT_GT(json::dump(more).size(), limit);
  EXPECT_LE(json::dump(back).size(), limit);
}

TEST(CompactToolText, AWindowStateThatStillDoesNotFitBecomesItsSummary) {
  // snapshot_id marks this as a window state. Its text is below 1500 bytes and it has no notes or
  // arrays, so the earlier stages change nothing and the summary is reached.
  OrderedJson o = {{"tree", std::string(3000, 'z')}, {"snapshot_id", "s9"}, {"success", true},
                   {"text", std::string(1000, 'w')}, {"pid", 42}};
  const std::string got = compact_tool_text(json::dump(o), 700);
  OrderedJson back = OrderedJson::parse(got);
  // The keys come in the summary's own order, not the input's, and "tree" is gone.
  const std::string want_keys = R"(["success","pid","snapshot_id","text","compacted","note"])";
  OrderedJson keys = OrderedJson::array();
  for (auto it = back.begin(); it != back.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(json::dump(keys), want_keys);
  EXPECT_EQ(back["text"], std::string(400, 'w'));
  // Cut without a marker once even the summary is too long.
  EXPECT_EQ(compact_tool_text(json::dump(o), 100).size(), 100u);
}

// Points the store at a fresh directory named by the process id, so test processes running side by
// side do not share files. The home is set back before the directory is deleted.
class CompactSeenResult : public ::testing::Test {
 protected:
  CompactSeenResult() : home(std::filesystem::temp_directory_path() / ("compact_test_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    agent::tool_media::set_store_home(home.native());
  }
  ~CompactSeenResult() override {
    agent::tool_media::set_store_home(std::nullopt);
    std::filesystem::remove_all(home);
  }

  static llm::ToolResultPart result(std::vector<llm::ContentPart> content) {
    return llm::ToolResultPart{"call_1", std::move(content), "tool"};
  }
  // Also checks that the result was joined into a single part.
  static std::string text_of(const llm::ToolResultPart& r) {
    EXPECT_EQ(r.content.size(), 1u);
    return std::get<llm::TextPart>(r.content.at(0)).text;
  }

  std::filesystem::path home;
};

TEST_F(CompactSeenResult, DataUrlsFromTheFirstUpToAShortOne) {
  // The two payloads lie on either side of the 32-byte minimum. In the second case the short URL
  // comes first and shields the long one behind it; in the third a quote ends the payload and
  // stays in the text.
  const std::string p40(40, 'A'), p20(20, 'B');
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"a data:image/png;base64," + p40 + " b", "a [image attached] b"},
      {"a data:image/png;base64," + p20 + " b data:image/png;base64," + p40,
       "a data:image/png;base64," + p20 + " b data:image/png;base64," + p40},
      {"x data:image/jpeg;base64," + p40 + "\"y data:image/png;base64," + p40 + "'",
       "x [image attached]\"y [image attached]'"},
  };
  for (const auto& c : cases) {
    auto [got, paths] = compact_tool_result_and_collect_media(result({llm::TextPart{c.text}}), 1500, 65536, false);
    EXPECT_EQ(got.call_id, "call_1");
    EXPECT_EQ(text_of(got), c.want) << c.text;
    EXPECT_TRUE(paths.empty());
  }
}

TEST_F(CompactSeenResult, ImagesDropAndStoreFilesAreListed) {
  // Without a text part the fixed note stands in for the images.
  auto [only_images, none] = compact_tool_result_and_collect_media(
      result({llm::ImagePart{"image/png", "AAAA"}, llm::ImagePart{"image/png", "BBBB"}}), 1500, 65536, false);
  EXPECT_EQ(text_of(only_images),
            R"({"success":true,"image_attached":true,"note":"Screenshot was attached as visual input."})");
  EXPECT_TRUE(none.empty());

  const std::string a = *store_tool_image_base64(crypto::base64_encode("a"), "image/png");
  const std::string b = *store_tool_image_base64(crypto::base64_encode("b"), "image/png");
  // The paths are given as b, a so that the sorting shows, and the 3000-byte log is over the media
  // limit but far below the text limit.
  OrderedJson named = {{"paths", {b, a}}, {"image_attached", true}, {"log", std::string(3000, 'l')}};
  auto [got, paths] = compact_tool_result_and_collect_media(
      result({llm::TextPart{"first"}, llm::ImagePart{"image/png", "AAAA"}, llm::TextPart{json::dump(named)}}), 1500,
      65536, false);
  EXPECT_EQ(paths, (std::vector<std::string>{std::min(a, b), std::max(a, b)}));
  const std::string text = text_of(got);
  ASSERT_TRUE(text.starts_with("first\n")) << text;
  // Skips the 6 bytes of "first\n", the first text and the line break that joins the two.
  const std::string second = text.substr(6);
  EXPECT_LE(second.size(), 1500u);  // the media limit, though not a screen tool
  EXPECT_EQ(second.find("image_attached"), std::string::npos);
  EXPECT_EQ(second.find(a), std::string::npos);

  // Keys spelled with escapes and a leading JSON value behind which text follows count too.
  for (const std::string& t : {R"({"pa\u0074h":")" + a + R"("})", R"({"path":")" + a + R"("} and more)"}) {
    auto [r, found] = compact_tool_result_and_collect_media(result({llm::TextPart{t}}), 1500, 65536, false);
    EXPECT_EQ(found, std::vector<std::string>{a}) << t;
  }

  // A plain text of a screen tool gets the media limit; of another tool the text limit.
  const std::string plain(3000, 'p');
  // The text has no media keys, so the screen_tool flag alone decides between the two limits.
  EXPECT_LE(text_of(compact_tool_result_and_collect_media(result({llm::TextPart{plain}}), 1500, 65536, true).first).size(),
            1500u);
  EXPECT_EQ(text_of(compact_tool_result_and_collect_media(result({llm::TextPart{plain}}), 1500, 65536, false).first),
            plain);
}

}  // namespace
}  // namespace tolvo::agent::tool_media
