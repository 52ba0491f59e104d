/*
 * Checks the conversion of MCP content, given as JSON literals, first without images and then with
 * them. The image cases use a fixture that points the tool-media store at a temporary directory,
 * since converting images writes files there. They read back the file named in the output and
 * compare its bytes with the encoded ones, which covers both the JSON and the stored image.
 */
#include "src/agent/tool_media/mcp_content.h"
#include "src/agent/tool_media/store.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"

namespace tolvo::agent::tool_media {
namespace {

namespace fs = std::filesystem;
using json::OrderedJson;

// The parsed array is copied into a vector because the function takes a span, which needs its
// blocks side by side in memory.
std::string convert(std::string_view content_array) {
  const OrderedJson content = OrderedJson::parse(content_array);
  const std::vector<OrderedJson> blocks(content.begin(), content.end());
  return mcp_content_to_tool_text(blocks);
}

TEST(McpContent, TextsWithoutImages) {
  const struct {
    const char* content;
    const char* want;
  } cases[] = {
      {"[]", ""},
      {R"([{"type":"text","text":""},{"type":"text","text":""}])", "\n"},
      {R"([{"type":"text","text":"Echo: hi"}])", "Echo: hi"},
      {R"([{"type":"text","text":"a"},{"type":"text"},{"type":"text","text":"b"}])", "a\nb"},
      // Other blocks keep their keys' order in compact JSON; non-objects too.
      {R"([{"type":"resource","z":1,"a":[2]},3,"s"])", "{\"type\":\"resource\",\"z\":1,\"a\":[2]}\n3\n\"s\""},
      // An image without usable data is an ordinary block.
      {R"([{"type":"image","mimeType":"image/png"}])", R"({"type":"image","mimeType":"image/png"})"},
      {R"([{"type":"image","data":"data:image/png;base64,","text":"t"}])", "t"},
      // "data" and "mimeType" on a text block do not make it an image.
      {R"([{"type":"text","text":"x","data":"QUJD","mimeType":"image/png"}])", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.content), c.want) << c.content;
}

class McpContentImages : public ::testing::Test {
 protected:
  // The process id keeps test processes running at once apart. Leftovers under the same name are
  // removed first, so that the file count below starts from nothing.
  McpContentImages() : home(fs::temp_directory_path() / ("mcp_content_test_" + std::to_string(::getpid()))) {
    fs::remove_all(home);
    fs::create_directories(home);
    agent::tool_media::set_store_home(home.native());
  }
  ~McpContentImages() override {
    // Reset before the directory goes, so the store no longer points into it.
    agent::tool_media::set_store_home(std::nullopt);
    fs::remove_all(home);
  }

  // A file that cannot be opened gives an empty string, so a wrong path shows up as a failed
  // comparison.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path home;
};

TEST_F(McpContentImages, ImagesMakeAHybridOutputWithTheTextsAsResponse) {
  const std::string png = crypto::base64_encode("png bytes");
  const struct {
    std::string content;
    const char* response_without_paths;
    const char* mime;
  } cases[] = {
      {R"([{"type":"image","data":")" + png + R"("}])", R"({"success":true,"image_attached":true})", "image/png"},
      {R"([{"type":"text","text":"{\"a\":1}"},{"data":"data:image/jpeg;base64,)" + png +
           R"(","mimeType":"image/jpeg"}])",
       R"({"a":1,"image_attached":true})", "image/jpeg"},
      {R"([{"type":"text","text":"plain"},{"type":"image","data":")" + png + R"(","mimeType":7}])",
       R"({"text":"plain","image_attached":true})", "image/png"},
      {R"([{"type":"text","text":"a"},{"type":"image","data":")" + png + R"("},{"type":"text","text":"b"}])",
       R"({"text":"a\nb","image_attached":true})", "image/png"},
  };
  for (const auto& c : cases) {
    OrderedJson got = OrderedJson::parse(convert(c.content));
    // ASSERT rather than EXPECT, because the lines below index the first part and mean nothing
    // without it.
    ASSERT_EQ(got["parts"].size(), 1u) << c.content;
    const std::string path = got["parts"][0]["path"];
    EXPECT_EQ(got["parts"][0]["mimeType"], c.mime);
    EXPECT_EQ(read(path), "png bytes");
    // The stored path is not known in advance, so it is compared with the part's path and then
    // erased before the rest is compared as text.
    EXPECT_EQ(got["response"]["path"], path);
    got["response"].erase("path");
    EXPECT_EQ(json::dump(got["response"]), c.response_without_paths) << c.content;
  }
}

TEST_F(McpContentImages, ImageInsideATextBlockBecomesAPartOfItsOwn) {
  // The explicit length 16 keeps the NUL bytes, at which a plain C string would end. With 40 more
  // that makes 56 bytes, or 76 base64 characters.
  const std::string png = crypto::base64_encode(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, 'p'));
  OrderedJson got = OrderedJson::parse(
      convert(R"([{"type":"text","text":"before data:image/png;base64,)" + png + R"( after"}])"));
  ASSERT_EQ(got["parts"].size(), 1u);
  const std::string path = got["parts"][0]["path"];
  EXPECT_EQ(json::dump(got["response"]),
            R"({"text":"before [image attached] after","path":")" + path + R"(","image_attached":true})");
  EXPECT_EQ(read(path), *crypto::base64_decode(png));
  // One file per image: the one the output references.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / ".tolvo/tool-media"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tolvo::agent::tool_media
