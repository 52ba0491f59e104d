/*
 * Checks the expansion of whole message lists against a real store in a temporary home, and the
 * two image helpers on their own. The list tests build an assistant call and a result with the
 * same id, expand them, then look at the number and order of messages, the remaining text and
 * whether the stored file still exists. Test images are encoded on the spot with TurboJPEG, so
 * sizes and headers can be chosen per test.
 */
#include "src/agent/tool_media/vision_expand.h"

#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/json/strict.h"
#include "src/agent/tool_media/compact.h"
#include "src/agent/tool_media/store.h"
#include "src/agent/vision_scale.h"

namespace tolvo::agent::tool_media {
namespace {

namespace fs = std::filesystem;
using llm::Message;
using llm::Role;

// Encodes a uniform grey w x h image at quality 90. The pitch of 0 tells TurboJPEG that rows are
// tightly packed, and the null buffer makes it allocate the output, which therefore has to be
// released with tjFree after the copy. Tests compare two separate calls byte for byte, so equal
// arguments must give equal output.
std::string jpeg(uint32_t w, uint32_t h, int flags = 0) {
  std::vector<unsigned char> px(size_t{w} * h * 3, 128);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  EXPECT_EQ(tjCompress2(tj, px.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, &buf, &len, TJSAMP_444,
                        90, flags),
            0);
  std::string out(reinterpret_cast<char*>(buf), len);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

Message assistant_calling(std::string id, std::string name) {
  return Message{Role::kAssistant, {llm::ToolCall{std::move(id), std::move(name), "{}"}}};
}
// The id has to equal the one given to assistant_calling, or the result is not linked to a tool
// name.
Message user_result(std::string id, std::vector<llm::ContentPart> content) {
  return Message{Role::kUser, {llm::ToolResultPart{std::move(id), std::move(content), ""}}};
}
// Expects the tool result as the first part and exactly one text in it, the shape that expansion
// leaves for fresh and seen results alike.
std::string result_text(const Message& m) {
  const auto& r = std::get<llm::ToolResultPart>(m.parts.at(0));
  EXPECT_EQ(r.content.size(), 1u);
  return std::get<llm::TextPart>(r.content.at(0)).text;
}

// Points the store at a folder of its own for each test. The process id keeps parallel test
// processes apart, while tests within one process reuse the path, so the constructor clears it
// first. The destructor resets the store home before it removes the folder, so the store is never
// left pointing at a deleted one.
class VisionExpand : public ::testing::Test {
 protected:
  VisionExpand() : home(fs::temp_directory_path() / ("vision_expand_test_" + std::to_string(::getpid()))) {
    fs::remove_all(home);
    fs::create_directories(home);
    agent::tool_media::set_store_home(home.native());
  }
  ~VisionExpand() override {
    agent::tool_media::set_store_home(std::nullopt);
    fs::remove_all(home);
  }

  // A stored screenshot and the hybrid output that references it.
  std::pair<std::string, std::string> stored_hybrid() {
    // Each call has to yield a file of its own even though the image bytes are the same: one test
    // stores two and expects only the first to be deleted.
    const std::string path = *store_tool_image_base64(crypto::base64_encode(jpeg(4, 4)), "image/jpeg");
    return {path, R"({"response":{"clicked":true,"path":")" + path +
                      R"(","image_attached":true},"parts":[{"type":"image","mimeType":"image/jpeg","path":")" + path +
                      R"("}]})"};
  }

  fs::path home;
};

// The result follows the last assistant message, yet it is treated as seen because the model has
// no vision. Its text loses the path and the image flag, and the file goes with them.
TEST_F(VisionExpand, WithoutVisionImagesGoAndSeenScreenshotsAreDeleted) {
  auto [path, hybrid] = stored_hybrid();
  std::vector<Message> in = {
      Message::system("sys"),
      Message{Role::kUser, {llm::ImagePart{"image/png", "AAAA"}}},
      assistant_calling("c1", "computer"),
      user_result("c1", {llm::TextPart{hybrid}}),
  };
  std::vector<Message> out = expand_messages_for_vision_with(in, false);
  ASSERT_EQ(out.size(), 3u);  // the image-only user message is left out
  EXPECT_EQ(out[1].role, Role::kAssistant);
  EXPECT_EQ(result_text(out[2]), R"({"response":{"clicked":true}})");
  EXPECT_FALSE(fs::exists(path));
}

// Four messages come out of three, with the picture message behind the result. The 4 x 4 image
// needs no shrinking, so its bytes must arrive unchanged.
TEST_F(VisionExpand, FreshHybridResultShowsItsScreenshot) {
  auto [path, hybrid] = stored_hybrid();
  std::vector<Message> out = expand_messages_for_vision_with(
      {Message::user("go"), assistant_calling("c1", "click"), user_result("c1", {llm::TextPart{hybrid}})}, true);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(result_text(out[2]), R"({"clicked":true,"path":")" + path + R"(","image_attached":true})");
  const Message& images = out[3];
  EXPECT_EQ(images.role, Role::kUser);
  ASSERT_EQ(images.parts.size(), 2u);
  EXPECT_EQ(std::get<llm::TextPart>(images.parts[0]).text, kToolImagesIntro);
  const auto& image = std::get<llm::ImagePart>(images.parts[1]);
  EXPECT_EQ(image.media_type, "image/jpeg");
  EXPECT_EQ(*crypto::base64_decode(image.data), jpeg(4, 4));
  EXPECT_TRUE(fs::exists(path));  // still needed by the history
}

TEST_F(VisionExpand, FreshLimitsFollowTheTool) {
  // The length lies between the two fresh limits, 12000 and 65536, so the outcome shows which one
  // was applied.
  const std::string plain(20000, 'x');
  const std::string cut = compact_tool_text(plain, kFreshMediaLimit);
  ASSERT_LT(cut.size(), plain.size());
  const struct {
    const char* tool;
    // The spaces around "screenshot" check that tool names are trimmed before they are compared.
    const std::string& want;
  } cases[] = {{"computer", cut}, {" screenshot ", cut}, {"read", plain}};
  for (const auto& c : cases) {
    std::vector<Message> out = expand_messages_for_vision_with(
        {assistant_calling("c1", c.tool), user_result("c1", {llm::TextPart{plain}})}, true);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(result_text(out[1]), c.want) << c.tool;
  }
}

TEST_F(VisionExpand, ImageOnlyResultGetsTheNoteAndNoAssistantMeansFresh) {
  std::vector<Message> out =
      expand_messages_for_vision_with({user_result("c1", {llm::ImagePart{"image/png", "iVBORw0KGgo="}})}, true);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(result_text(out[0]),
            R"({"success":true,"image_attached":true,"note":"Screenshot attached as visual input."})");
  ASSERT_EQ(out[1].parts.size(), 2u);
  // Not an image the downscaler can read: sent as it came.
  const auto& image = std::get<llm::ImagePart>(out[1].parts[1]);
  EXPECT_EQ(image.data, "iVBORw0KGgo=");
  EXPECT_EQ(image.media_type, "image/png");
}

// Two parallel results of 15 images each: the request shows the first 20 and
// says how many it left out.
TEST_F(VisionExpand, ARequestShowsAtMostTwentyImages) {
  const std::vector<llm::ContentPart> fifteen(15, llm::ImagePart{"image/png", "iVBORw0KGgo="});
  std::vector<Message> out = expand_messages_for_vision_with(
      {Message{Role::kUser, {llm::ToolResultPart{"a", fifteen, ""}, llm::ToolResultPart{"b", fifteen, ""}}}}, true);
  ASSERT_EQ(out.size(), 2u);
  // Both results sit in one user message, so their 30 images share one picture message: the
  // introduction, 20 images and the closing note, 22 parts in all.
  const std::vector<llm::Part>& parts = out[1].parts;
  ASSERT_EQ(parts.size(), 1 + kMaxImagesPerRequest + 1);
  for (size_t i = 1; i <= kMaxImagesPerRequest; ++i) EXPECT_TRUE(std::holds_alternative<llm::ImagePart>(parts[i])) << i;
  const auto* note = std::get_if<llm::TextPart>(&parts.back());
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->text, "[10 more images left out: at most 20 images go into one request]");
}

// The last assistant message is at index 2, so the result at index 1 is seen and the one at index
// 3 is fresh. Only the fresh one adds a picture message, which makes five messages out of four.
TEST_F(VisionExpand, OnlyResultsAfterTheLastAssistantAreFresh) {
  auto [old_path, old_hybrid] = stored_hybrid();
  auto [new_path, new_hybrid] = stored_hybrid();
  std::vector<Message> out = expand_messages_for_vision_with(
      {assistant_calling("a", "computer"), user_result("a", {llm::TextPart{old_hybrid}}),
       assistant_calling("b", "computer"), user_result("b", {llm::TextPart{new_hybrid}})},
      true);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(result_text(out[1]), R"({"response":{"clicked":true}})");
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_EQ(result_text(out[3]), R"({"clicked":true,"path":")" + new_path + R"(","image_attached":true})");
  EXPECT_EQ(std::get<llm::ImagePart>(out[4].parts.at(1)).media_type, "image/jpeg");
  EXPECT_TRUE(fs::exists(new_path));
}

// Covers both forms of input: typed data, which keeps its surrounding spaces, and untyped data,
// which has to be an image data URL. The types "image/jpg" and "image/x-icon" come back as
// "image/png", the fallback for types that are not accepted.
TEST(ImageToToolPart, Sources) {
  const struct {
    llm::ImagePart image;
    std::optional<std::pair<std::string, std::string>> want;  // data, media type
  } cases[] = {
      {{"image/webp", " aGVsbG8= "}, std::pair<std::string, std::string>{" aGVsbG8= ", "image/webp"}},
      {{"image/jpg", "QUJD"}, std::pair<std::string, std::string>{"QUJD", "image/png"}},
      {{"", "data:image/gif;base64,R0lG"}, std::pair<std::string, std::string>{"R0lG", "image/gif"}},
      {{"", "data:image/x-icon;base64,AAAA"}, std::pair<std::string, std::string>{"AAAA", "image/png"}},
      {{"", "data:text/plain;base64,AAAA"}, std::nullopt},
      {{"", "https://example.com/a.png"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<ToolImagePart> got = image_to_tool_part(c.image);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.image.data;
    if (!got) continue;
    EXPECT_EQ(got->data, c.want->first);
    EXPECT_EQ(got->media_type, c.want->second);
    EXPECT_FALSE(got->path);
  }
}

TEST(UserMessageWithToolImages, LargeJpegIsShrunkOthersPassAsTheyCame) {
  const std::string big = jpeg(2000, 100);
  // The first part cannot be decoded and must pass through as it is. The second has whitespace
  // around its base64, which would be sent unshrunk if it were not trimmed before decoding. Its
  // path names no real image; only the data is used.
  Message m = user_message_with_tool_images(
      {ToolImagePart{"not base64!", std::nullopt, "image/png"},
       ToolImagePart{" " + crypto::base64_encode(big) + "\n", std::string("/x"), "image/jpeg"}});
  ASSERT_EQ(m.parts.size(), 3u);
  const auto& kept = std::get<llm::ImagePart>(m.parts[1]);
  EXPECT_EQ(kept.data, "not base64!");
  EXPECT_EQ(kept.media_type, "image/png");
  const auto& shrunk = std::get<llm::ImagePart>(m.parts[2]);
  EXPECT_EQ(shrunk.media_type, "image/jpeg");
  auto dims = vision_scale::dims_from_image_bytes(*crypto::base64_decode(shrunk.data));
  ASSERT_TRUE(dims);
  // The longer side goes from 2000 to 1568, and the height follows in proportion: 100 * 1568 /
  // 2000 = 78.4, which gives 78.
  EXPECT_EQ(dims->width, 1568u);
  EXPECT_EQ(dims->height, 78u);
}

// A progressive JPEG of a few hundred bytes whose header claims 13000 x 13000
// pixels: never decoded, never sent; the model reads why.
TEST(UserMessageWithToolImages, ImagePastTheDecodeLimitBecomesANote) {
  std::string bomb = jpeg(16, 16, TJFLAG_PROGRESSIVE);
  // FF C2 is the marker of a progressive frame header. After it come two length bytes and one
  // precision byte, so the height starts at offset 5 and the width at offset 7.
  const size_t sof = bomb.find("\xFF\xC2");
  ASSERT_NE(sof, std::string::npos);
  // Both sizes are big-endian: 13000 is 50 * 256 + 200, so the bytes are 50 and 200. The claimed
  // 169000000 pixels are well past the limit of 50000000.
  for (size_t at : {sof + 5, sof + 7}) bomb[at] = static_cast<char>(13000 >> 8), bomb[at + 1] = 13000 & 0xFF;
  // FF DA starts a scan. Cutting shortly after the first one drops nearly all image data but
  // leaves the header whole, so the refusal must come from the claimed size.
  bomb.resize(bomb.find("\xFF\xDA") + 20);
  Message m = user_message_with_tool_images({ToolImagePart{crypto::base64_encode(bomb), std::nullopt, "image/jpeg"}});
  ASSERT_EQ(m.parts.size(), 2u);
  const auto* note = std::get_if<llm::TextPart>(&m.parts[1]);
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->text.starts_with("[image left out: ")) << note->text;
  EXPECT_NE(note->text.find("over the limit of 50000000 pixels"), std::string::npos) << note->text;
}

}  // namespace
}  // namespace tolvo::agent::tool_media
