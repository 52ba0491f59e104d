/*
 * Runs tool outputs that carry images through the sanitising, stripping and scrubbing functions
 * and compares the results as exact text, so key order and spacing count too. The Sanitize cases
 * work against a real store in a temporary home: the storage form writes image files there and the
 * stripped form can delete them, so the cases also check what is left on disk. The two scrub cases
 * need no store and run from tables of input and wanted output.
 */
#include "src/agent/tool_media/sanitize.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "src/agent/tool_media/store.h"

namespace tolvo::agent::tool_media {
namespace {

namespace fs = std::filesystem;
using json::OrderedJson;

// The length 16 is passed because the header holds zero bytes, at which a plain C string would
// end. With the 39 characters after it the image has 55 bytes, or 76 base64 characters.
std::string png_b64() {
  return crypto::base64_encode(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "a png image of forty bytes or more.....");
}

class Sanitize : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time apart; the folder is
  // removed first in case an earlier process with the same id left one behind.
  Sanitize() : home(fs::temp_directory_path() / ("sanitize_test_" + std::to_string(::getpid()))) {
    fs::remove_all(home);
    fs::create_directories(home);
    agent::tool_media::set_store_home(home.native());
    store_dir = home / ".tolvo/tool-media";
  }
  ~Sanitize() override {
    agent::tool_media::set_store_home(std::nullopt);
    fs::remove_all(home);
  }

  size_t stored_files() const {
    // The folder is missing until something is stored, and a directory_iterator on a missing
    // folder throws.
    if (!fs::exists(store_dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(store_dir), fs::directory_iterator()));
  }
  // Makes the store unwritable: its place is taken by a file.
  void break_store() {
    // Call this before anything is stored: an ofstream cannot replace a folder and would fail
    // silently. Afterwards the store's mkdir reports EEXIST, which it accepts, and creating the
    // image below a plain file is the step that fails.
    fs::create_directories(store_dir.parent_path());
    std::ofstream(store_dir) << "not a folder";
  }

  fs::path home;
  fs::path store_dir;
};

TEST_F(Sanitize, TextWithoutImagesIsUnchangedInBothForms) {
  // The second text has spaces that a JSON dump would drop, so it shows that output without images
  // is handed back as it came, not parsed and written again.
  for (const char* text : {"  just text\n", R"({"a":1, "b": [2]})", ""}) {
    EXPECT_EQ(sanitize_tool_output_for_storage(text), text);
    EXPECT_EQ(strip_images_from_tool_output(text), text);
  }
  EXPECT_EQ(stored_files(), 0u);
}

TEST_F(Sanitize, DataUrlInText) {
  const std::string text = "look: data:image/png;base64," + png_b64() + " ok";
  OrderedJson stored = OrderedJson::parse(sanitize_tool_output_for_storage(text));
  ASSERT_EQ(stored["parts"].size(), 1u);
  const std::string path = stored["parts"][0]["path"];
  EXPECT_EQ(json::dump(stored["response"]),
            R"({"text":"look: [image attached] ok","path":")" + path + R"(","image_attached":true})");
  EXPECT_EQ(json::dump(stored["parts"][0]), R"({"type":"image","path":")" + path + R"(","mimeType":"image/png"})");
  EXPECT_TRUE(fs::exists(path));

  EXPECT_EQ(strip_images_from_tool_output(text), "look: [image attached] ok");
  EXPECT_EQ(stored_files(), 1u);  // only the stored form's file
}

TEST_F(Sanitize, Base64FieldMovesIntoTheStore) {
  const std::string text = R"({"base64":")" + png_b64() + R"(","mimeType":"image/png"})";
  OrderedJson stored = OrderedJson::parse(sanitize_tool_output_for_storage(text));
  ASSERT_EQ(stored["parts"].size(), 1u);
  const std::string path = stored["parts"][0]["path"];
  // The base64 key is gone, mimeType keeps its place, and the two new keys are appended after it.
  EXPECT_EQ(json::dump(stored["response"]),
            R"({"mimeType":"image/png","image_attached":true,"path":")" + path + "\"}");
}

TEST_F(Sanitize, HybridOutputStaysHybridAndStripRemovesItsFiles) {
  const std::string path = *store_tool_image_base64(png_b64(), "image/png");
  const std::string hybrid = R"({"response":{"ok":1,"path":")" + path +
                             R"(","image_attached":true},"parts":[{"type":"image","mimeType":"image/png","path":")" +
                             path + R"("}]})";
  // The part comes back with its keys in the order type, path, mimeType, although the input had
  // mimeType before path. The file is reused, so the count stays at one.
  EXPECT_EQ(sanitize_tool_output_for_storage(hybrid),
            R"({"response":{"ok":1,"path":")" + path + R"(","image_attached":true},"parts":[{"type":"image","path":")" +
                path + R"(","mimeType":"image/png"}]})");
  EXPECT_EQ(stored_files(), 1u);

  EXPECT_EQ(strip_images_from_tool_output(hybrid), R"({"ok":1})");
  EXPECT_EQ(stored_files(), 0u);
  // With its files gone the output is no longer recognised as carrying images.
  EXPECT_EQ(sanitize_tool_output_for_storage(hybrid), hybrid);
}

TEST_F(Sanitize, ImagesThatCannotBeKept) {
  // An empty "parts" array makes it a hybrid output without images: "data" is dropped.
  const std::string empty_parts = R"({"parts":[],"data":")" + png_b64() + R"(","k":1})";
  // The flag is set even though no path can be given, so the output still says that an image was
  // there.
  EXPECT_EQ(sanitize_tool_output_for_storage(empty_parts), R"({"parts":[],"k":1,"image_attached":true})");

  break_store();
  const std::string text = R"({"base64":")" + png_b64() + R"(","k":1})";
  EXPECT_EQ(sanitize_tool_output_for_storage(text), R"({"k":1,"image_attached":true})");
}

TEST(ScrubImageKeys, Cases) {
  const std::string png = png_b64();
  // A null `want` means that nothing is scrubbed: the call returns false and the value stays as it
  // was. The "paths" list stays whole because one of its entries is no image, while image_attached
  // goes even when false.
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {R"({"response":{"response":{"path":"/h/.tolvo/tool-media/a.png","k":1}}})", R"({"response":{"response":{"k":1}}})"},
      {R"({"paths":["/x/a.png","/x/notes.txt"],"image_attached":false})", R"({"paths":["/x/a.png","/x/notes.txt"]})"},
      {R"({"data":")" + png + R"(","parts":[{"type":"text"},{"type":"image"}],"n":2})", R"({"n":2})"},
      {R"({"parts":[{"type":"text"}],"data":"short"})", nullptr},
      {R"(["image_attached"])", nullptr},
  };
  for (const auto& c : cases) {
    OrderedJson v = OrderedJson::parse(c.in);
    EXPECT_EQ(scrub_image_keys(v), c.want != nullptr) << c.in;
    // The unchanged cases are compared with a fresh parse of the input, so spacing in the table
    // does not matter.
    EXPECT_EQ(json::dump(v), c.want != nullptr ? c.want : json::dump(OrderedJson::parse(c.in))) << c.in;
  }
}

TEST(ScrubImageMetadata, TextForms) {
  // In the first case the object is written again without the flag, and the trimmed rest follows
  // after a blank line. Where there is no flag to remove the text keeps its spacing, as in the
  // third case and the one of two blanks.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" {\"a\":1,\"image_attached\":true}\nthen a line \n", "{\"a\":1}\n\nthen a line"},
      {"{\"a\":1, \"image_attached\":true}", "{\"a\":1}"},
      {"{\"a\": 1}\nrest", "{\"a\": 1}\nrest"},
      {"plain", "plain"},
      {"  ", "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_image_metadata_from_text(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolvo::agent::tool_media
