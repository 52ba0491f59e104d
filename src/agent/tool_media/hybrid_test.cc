/*
 * Checks hybrid outputs mostly as exact strings, so key order and spacing are part of what is
 * tested. The HybridOutput tests store images in a temporary store and read the files back through
 * the paths in the output. The notes and media tests work on text alone and run from tables of
 * cases.
 */
#include "src/agent/tool_media/hybrid.h"
#include "src/agent/tool_media/store.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"

namespace tolvo::agent::tool_media {
namespace {

namespace fs = std::filesystem;
using json::OrderedJson;

// The store home is set for the whole process, so the destructor resets it before deleting the
// directory. Leftovers under the same process id are cleared first.
class HybridOutput : public ::testing::Test {
 protected:
  HybridOutput() : home(fs::temp_directory_path() / ("hybrid_test_" + std::to_string(::getpid()))) {
    fs::remove_all(home);
    fs::create_directories(home);
    agent::tool_media::set_store_home(home.native());
  }
  ~HybridOutput() override {
    agent::tool_media::set_store_home(std::nullopt);
    fs::remove_all(home);
  }

  // Binary mode keeps the stored bytes from being translated on platforms that change line
  // endings.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path home;
};

TEST_F(HybridOutput, StoredImagesBecomeReferences) {
  const std::string png = crypto::base64_encode("png bytes");
  std::string out = build_hybrid_tool_output(OrderedJson::parse(R"({"success":true})"), {{png, "image/png"}});
  OrderedJson got = OrderedJson::parse(out);
  const std::string path = got["parts"][0]["path"];
  // The store chooses the path, so the expected text is built around the one returned. It appears
  // in the response and in the part, and image_attached comes after it.
  EXPECT_EQ(out, R"({"response":{"success":true,"path":")" + path + R"(","image_attached":true},)"
                 R"("parts":[{"type":"image","mimeType":"image/png","path":")" + path + R"("}]})");
  EXPECT_EQ(read(path), "png bytes");

  // A data URL's prefix is cut; base64 and data leave the response, the last key taking their place.
  out = build_hybrid_tool_output(OrderedJson::parse(R"({"base64":"x","data":"y","a":1,"b":2})"),
                                 {{"data:image/jpeg;base64," + crypto::base64_encode("j"), "image/jpeg"},
                                  {crypto::base64_encode("k"), "image/png"}});
  // Two images give "paths" in the order of the parts, where a single one gave "path".
  got = OrderedJson::parse(out);
  EXPECT_EQ(json::dump(got["response"]["paths"]), json::dump(OrderedJson::array(
                                                      {got["parts"][0]["path"], got["parts"][1]["path"]})));
  // From base64, data, a, b the first removal leaves b, data, a and the second b, a.
  EXPECT_EQ(got["response"].begin().key(), "b");  // "b" moved into the place of "base64"
  EXPECT_EQ(read(got["parts"][0]["path"]), "j");
}

TEST_F(HybridOutput, NothingStoredLeavesTheResponseAlone) {
  // Neither pair yields a file: the store refuses the first, and the empty one is skipped before
  // reaching it. The response is not wrapped, but image_attached false is added.
  EXPECT_EQ(build_hybrid_tool_output(OrderedJson::parse(R"({"ok":1})"), {{"QR==", "image/png"}, {"", "image/png"}}),
            R"({"ok":1,"image_attached":false})");
  // With an empty part list not even image_attached is added.
  EXPECT_EQ(build_hybrid_from_image_parts(OrderedJson::parse(R"({"ok":1})"), {}), R"({"ok":1})");
  // A part that has its file is referenced, not stored again; a number response stays as it is.
  std::string out = build_hybrid_from_image_parts(OrderedJson(7), {ToolImagePart{"AAAA", "/kept.png", "image/gif"}});
  // The part has data as well, but its path is used as given. A number cannot take members, so it
  // is wrapped unchanged.
  EXPECT_EQ(out, R"({"response":7,"parts":[{"type":"image","mimeType":"image/gif","path":"/kept.png"}]})");
}

TEST(ToolNotes, AttachedInBandOrBehindABlankLine) {
  // Blank notes return the output untouched, outer whitespace included; otherwise it is trimmed
  // first. The hybrid cases show "response" moving behind "parts" or being created, and the array
  // case shows that only objects take notes in band.
  const struct {
    const char* output;
    const char* notes;
    const char* want;
  } cases[] = {
      {"plain text \n", "  ", "plain text \n"},
      {"  plain text \n", " scaled 2x ", "plain text\n\nscaled 2x"},
      {"   ", "n", "n"},
      {R"({"a":1})", "n", R"({"a":1,"tolvo_notes":"n"})"},
      {R"({"a":1,"tolvo_notes":"old"})", "n", R"({"a":1,"tolvo_notes":"old\n\nn"})"},
      {R"({"response":{"ok":true},"parts":[]})", "n", R"({"parts":[],"response":{"ok":true,"tolvo_notes":"n"}})"},
      {R"({"parts":[1]})", "n", R"({"parts":[1],"response":{"tolvo_notes":"n"}})"},
      {R"([1,2])", "n", "[1,2]\n\nn"},
  };
  for (const auto& c : cases) EXPECT_EQ(append_tool_notes(c.output, c.notes), c.want) << c.output;
  // A second call appends to the notes already inside a hybrid output.
  const std::string twice = append_tool_notes(append_tool_notes(R"({"response":"done","parts":[]})", "one"), "two");
  // The first call wraps "done" as an object with a "text" member, so the second finds tolvo_notes
  // there and appends behind a blank line.
  EXPECT_EQ(twice, R"({"parts":[],"response":{"text":"done","tolvo_notes":"one\n\ntwo"}})");
  EXPECT_EQ(merge_text_and_notes("words", "n"), "words\n\nn");
  // A bare number is valid JSON and is wrapped instead of getting a blank line.
  EXPECT_EQ(merge_text_and_notes("42", "n"), R"({"value":42,"tolvo_notes":"n"})");
}

TEST(TextLooksLikeMedia, OnlyObjectsWithMediaKeys) {
  // The false cases are a key inside an array element, a bare word that is not JSON, and an object
  // whose one key is not on the list.
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {R"({"snapshot_id":"s"})", true}, {R"( {"image_attached":false} )", true}, {R"({"window_id":1})", true},
      {R"([{"snapshot_id":"s"}])", false}, {"snapshot_id", false}, {R"({"path":"a.png"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text_looks_like_media(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tolvo::agent::tool_media
