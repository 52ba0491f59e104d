/*
 * Checks that the cache cannot be told apart from compacting directly, by doing the same work both
 * ways and comparing the answers. The first two cases call SeenResultCache with repeated and with
 * altered input; the last drives it through expand_messages_for_vision_with over a growing
 * history. The fixture supplies a real store in a temporary home, because some results name image
 * files in it.
 */
#include "src/agent/tool_media/seen_cache.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/llm/serialize.h"
#include "src/agent/tool_media/compact.h"
#include "src/agent/tool_media/store.h"
#include "src/agent/tool_media/vision_expand.h"

namespace tolvo::agent::tool_media {
namespace {

namespace fs = std::filesystem;
using llm::Message;
using llm::Role;

// The store home is process-wide state, so the destructor resets it before the folder is removed.
// The process id in the folder name separates test processes that run side by side.
class SeenCache : public ::testing::Test {
 protected:
  SeenCache() : home(fs::temp_directory_path() / ("seen_cache_test_" + std::to_string(::getpid()))) {
    fs::remove_all(home);
    fs::create_directories(home);
    agent::tool_media::set_store_home(home.native());
  }
  ~SeenCache() override {
    agent::tool_media::set_store_home(std::nullopt);
    fs::remove_all(home);
  }

  fs::path home;
};

llm::ToolResultPart result(std::string id, std::vector<llm::ContentPart> content) {
  return llm::ToolResultPart{std::move(id), std::move(content), "tool"};
}

// Expects a compacted result to be one text part. The size check does not stop the test, but at()
// throws on empty content and get() throws on another kind of part.
std::string text_of(const llm::ToolResultPart& r) {
  EXPECT_EQ(r.content.size(), 1u);
  return std::get<llm::TextPart>(r.content.at(0)).text;
}

// Every answer from the cache, made or reused, is the plain compaction's.
TEST_F(SeenCache, AnswersAreThoseOfThePlainCompaction) {
  const std::string path = *store_tool_image_base64(crypto::base64_encode("a"), "image/png");
  // The numbers 0 to 2999 with their commas make about 13,900 characters: above the 1500 passed as
  // media limit below, under the text limit of 65536. The text of 70000 characters further down is
  // the one that exceeds the latter.
  const std::string big_json = R"({"items":[)" + [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += (i ? "," : "") + std::to_string(i);
    return s;
  }() + "]}";
  const struct {
    std::vector<llm::ContentPart> content;
    bool screen;
  } cases[] = {
      {{llm::TextPart{"plain"}}, false},
      {{llm::TextPart{std::string(70000, 'x')}}, false},
      {{llm::TextPart{std::string(3000, 'p')}}, true},
      {{llm::TextPart{big_json}}, false},
      {{llm::TextPart{"a data:image/png;base64," + std::string(40, 'A') + " b"}}, false},
      {{llm::TextPart{R"({"path":")" + path + R"(","image_attached":true,"log":")" + std::string(3000, 'l') + "\"}"}},
       false},
      {{llm::TextPart{R"({"path":")" + path + R"("} and more)"}}, false},
      {{llm::ImagePart{"image/png", "AAAA"}}, false},
      {{llm::TextPart{"first"}, llm::ImagePart{"image/png", "AAAA"}, llm::TextPart{big_json}}, true},
      {{}, false},
  };
  SeenResultCache cache;
  // The first pass fills the cache and the second is answered from it. The image-only and the
  // empty case have no texts at all, and two empty lists compare as equal, so they are reused too.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      // Each case has its own id, otherwise the cases would replace one another's entries and the
      // second pass would reuse nothing.
      const std::string id = "call_" + std::to_string(i);
      auto [want, want_paths] = compact_tool_result_and_collect_media(result(id, c.content), 1500, 65536, c.screen);
      auto [got, got_paths] = cache.compact(result(id, c.content), 1500, 65536, c.screen);
      EXPECT_EQ(got.call_id, id);
      EXPECT_EQ(got.name, "tool");
      EXPECT_EQ(text_of(got), text_of(want)) << "case " << i << " pass " << pass;
      EXPECT_EQ(got_paths, want_paths) << "case " << i << " pass " << pass;
    }
  }
  // Ten cases leave ten entries, since the second pass adds none.
  EXPECT_EQ(cache.size(), std::size(cases));
}

// A call id seen before with other texts, flag or limits is compacted again.
TEST_F(SeenCache, ChangedInputIsCompactedAgain) {
  const std::string plain(3000, 'p');
  // Neighbouring rows differ in the flag, the media limit or the parts, and all share the id "c",
  // so each call finds an entry that does not fit. The sixth row equals the third, but by then the
  // entry holds the two texts of the fifth, so a match on the first text alone must not be enough.
  const struct {
    std::vector<llm::ContentPart> content;
    size_t media_limit;
    bool screen;
  } cases[] = {
      {{llm::TextPart{plain}}, 1500, false},
      {{llm::TextPart{plain}}, 1500, true},
      {{llm::TextPart{plain}}, 1000, true},
      {{llm::TextPart{plain + "q"}}, 1000, true},
      {{llm::TextPart{plain}, llm::TextPart{"more"}}, 1000, true},
      {{llm::TextPart{plain}}, 1000, true},
      {{llm::ImagePart{"image/png", "AAAA"}}, 1000, true},
  };
  SeenResultCache cache;
  for (const auto& c : cases) {
    auto [want, want_paths] = compact_tool_result_and_collect_media(result("c", c.content), c.media_limit, 65536, c.screen);
    auto [got, got_paths] = cache.compact(result("c", c.content), c.media_limit, 65536, c.screen);
    EXPECT_EQ(text_of(got), text_of(want)) << c.media_limit << c.screen;
  }
}

// Whole sessions expanded request after request, with and without a cache,
// give the same messages; the seen store files are deleted either way.
TEST_F(SeenCache, ExpandedSessionsAreTheSame) {
  std::vector<Message> history = {Message::system("sys")};
  std::vector<std::string> stored;
  // One cache serves every turn and both vision settings, so entries made under one setting are
  // there to be found under the other.
  SeenResultCache cache;
  for (int turn = 0; turn < 6; ++turn) {
    const std::string id = "c" + std::to_string(turn);
    const std::string tool = turn % 2 ? "computer" : "read";
    history.push_back(Message{Role::kAssistant, {llm::ToolCall{id, tool, "{}"}}});
    // Each turn gets its own letter and length, from 2000 times 'a' to 4500 times 'f', so a
    // mixed-up entry would show in the comparison.
    std::string text = std::string(2000 + turn * 500, 'a' + turn);
    // Turns 1 and 4 name a stored image, one from "computer" and one from "read", so both tools
    // are covered.
    if (turn % 3 == 1) {
      stored.push_back(*store_tool_image_base64(crypto::base64_encode("x"), "image/png"));
      text = R"({"response":{"ok":true},"parts":[{"type":"image","mimeType":"image/png","path":")" + stored.back() +
             R"("}]})";
    }
    history.push_back(Message{Role::kUser, {llm::ToolResultPart{id, {llm::TextPart{text}}, tool}}});
    // The expansion with vision comes first, while the new image file is still there; after the
    // one without vision the file must be gone.
    for (bool vision : {true, false}) {
      std::vector<Message> plain = expand_messages_for_vision_with(history, vision);
      std::vector<Message> cached = expand_messages_for_vision_with(history, vision, &cache);
      ASSERT_EQ(plain.size(), cached.size());
      for (size_t i = 0; i < plain.size(); ++i) {
        // Comparing the serialised form covers the whole message at once, whatever kinds of part
        // it holds.
        EXPECT_EQ(llm::serialize_message(cached[i]), llm::serialize_message(plain[i])) << turn << " " << i;
      }
    }
    for (const std::string& p : stored) EXPECT_FALSE(fs::exists(p)) << p;  // each was seen without vision
  }
}

}  // namespace
}  // namespace tolvo::agent::tool_media
