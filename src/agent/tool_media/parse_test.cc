/*
 * Feeds tool outputs of known shape to the tool-media parser and checks the text that comes back,
 * the images listed and the files written. Tests that touch the store share a fixture that gives
 * them an empty one, so a file count tells an image that was stored from one that was merely
 * loaded. Payloads come from two helpers that put a real PNG or JPEG signature in front of a body;
 * tests then cut, repeat or break them to land on either side of the parser's length limits. The
 * large-text test needs no store: it holds parse_ordered to the plain JSON parser's verdict and
 * value.
 */
#include "src/agent/tool_media/parse.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "src/agent/tool_media/store.h"
#include "src/telemetry/capture.h"

namespace tolvo::agent::tool_media {
namespace {

namespace fs = std::filesystem;
using json::OrderedJson;

// Base64 that starts with the PNG or JPEG signature; `body` makes it long.
std::string png_b64(std::string_view body = "a png image of forty-eight bytes or more.......") {
  // The explicit length 16 is needed because the header holds NUL bytes, at which a plain C string
  // would end. The default body brings the result to 84 characters, above kMinImageBase64.
  return crypto::base64_encode(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(body));
}
std::string jpeg_b64(std::string_view body = "a jpeg image of forty-eight bytes or more......") {
  // The three signature bytes fill exactly one base64 group, so the text starts with "/9j/"
  // whatever the body is.
  return crypto::base64_encode("\xff\xd8\xff" + std::string(body));
}

// Gives a test an empty store below a scratch home: the constructor clears the directory and
// points the store at it, the destructor undoes both.
class ParseToolImages : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart. Tests of one process share the name, so the
  // directory is wiped first: files left behind would upset the counts.
  ParseToolImages() : home(fs::temp_directory_path() / ("parse_test_" + std::to_string(::getpid()))) {
    fs::remove_all(home);
    fs::create_directories(home);
    agent::tool_media::set_store_home(home.native());
    store_dir = home / ".tolvo/tool-media";
  }
  // The store home is reset before the directory goes, so that the store is not left pointing at a
  // removed path.
  ~ParseToolImages() override {
    agent::tool_media::set_store_home(std::nullopt);
    fs::remove_all(home);
  }

  // The store directory may not exist before the first image is stored, and iterating over a
  // missing one would throw, so that case counts as 0.
  size_t stored_files() const {
    if (!fs::exists(store_dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(store_dir), fs::directory_iterator()));
  }
  // Binary mode and stream-buffer iterators keep the bytes as they are, white space included, for
  // comparison with the decoded payload.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Stores an image without going through the parser, so that a test can name a file that is
  // already there.
  std::string store(std::string_view b64, std::string_view mime = "image/png") {
    return *store_tool_image_base64(b64, mime);
  }

  // A file put directly here, next to the store and not in it, serves as a path the parser must
  // refuse to load.
  fs::path home;
  fs::path store_dir;
};

TEST_F(ParseToolImages, OutputsWithoutImagesComeBackUnchanged) {
  // One character below kMinImageBase64, so the signature alone must not make it an image.
  const std::string short_png = png_b64().substr(0, 63);
  // 60 bytes give 80 characters: long enough for an image, so the missing signature is what rules
  // it out.
  const std::string words = crypto::base64_encode(std::string(60, 'w'));  // long, no signature
  const std::string cases[] = {
      " \n\t ",
      "  plain words, kept with their white space \n",
      R"({"response":"done"})",
      R"({"base64":")" + short_png + R"(","mimeType":"image/png"})",
      R"({"data":")" + words + R"("})",
      R"([1,2,3])",
      "{not json",
      "see data:image/png;base64,QUJD there",
  };
  for (const std::string& c : cases) {
    ParsedToolImages got = parse_tool_output_for_images(c);
    // A text of nothing but white space is expected back empty; the other cases keep even their
    // outer spaces.
    EXPECT_EQ(got.text, c.find_first_not_of(" \n\t") == std::string::npos ? "" : c) << c;
    EXPECT_TRUE(got.parts.empty()) << c;
  }
  EXPECT_EQ(stored_files(), 0u);
}

TEST_F(ParseToolImages, HybridForms) {
  // A "response" that is a string becomes the text itself, without JSON quotes; the object in the
  // next case is written out as compact JSON.
  ParsedToolImages done = parse_tool_output_for_images(R"({"response":"done","parts":[]})");
  EXPECT_EQ(done.text, "done");
  EXPECT_TRUE(done.parts.empty());

  const std::string png = png_b64();
  ParsedToolImages got = parse_tool_output_for_images(
      R"({"response":{"ok":true,"n":2},"parts":[{"type":"image","mimeType":"image/png","data":")" + png + R"("}]})");
  EXPECT_EQ(got.text, R"({"ok":true,"n":2})");
  ASSERT_EQ(got.parts.size(), 1u);
  EXPECT_EQ(got.parts[0].media_type, "image/png");
  EXPECT_EQ(got.parts[0].data, png);
  ASSERT_TRUE(got.parts[0].path);
  // The stored file holds the decoded bytes, while the part's data stays base64.
  EXPECT_EQ(read(*got.parts[0].path), *crypto::base64_decode(png));

  // A reference to a stored file is loaded, not stored again.
  const std::string path = store(png);
  ParsedToolImages ref = parse_tool_output_for_images(
      R"({"response":{"path":")" + path + R"("},"parts":[{"type":"image","mimeType":"image/png","path":")" + path +
      R"("}]})");
  ASSERT_EQ(ref.parts.size(), 1u);
  EXPECT_EQ(ref.parts[0].path, path);
  EXPECT_EQ(ref.parts[0].data, png);
  // One file is from the inline payload above and one from store(), although their bytes are
  // equal. A third would mean that the reference was stored again.
  EXPECT_EQ(stored_files(), 2u);
}

TEST_F(ParseToolImages, LegacyBase64TakesTheRemovedKeysPlace) {
  const std::string jpeg = jpeg_b64();
  // Removing "base64" from the front moves the last key, "title", into its place, hence "title"
  // before "mimeType" in the expected text.
  const std::string input = R"({"base64":")" + jpeg + R"(","mimeType":"image/jpeg","title":"x"})";
  // With a tail the whole text is no longer JSON, so the value at its start is parsed and the
  // trimmed rest is kept under "tolvo_notes".
  for (const std::string& tail : {std::string(), std::string("\n  and a line of text ")}) {
    ParsedToolImages got = parse_tool_output_for_images(input + tail);
    ASSERT_EQ(got.parts.size(), 1u) << tail;
    EXPECT_EQ(got.parts[0].media_type, "image/jpeg");
    ASSERT_TRUE(got.parts[0].path);
    std::string want = R"({"title":"x","mimeType":"image/jpeg","image_attached":true,"path":")" + *got.parts[0].path + "\"";
    if (!tail.empty()) want += R"(,"tolvo_notes":"and a line of text")";
    EXPECT_EQ(got.text, want + "}");
  }
}

TEST_F(ParseToolImages, MimeOutsideTheTableCountsAsPng) {
  // "image/jpg" is not in the table. The payload has a JPEG signature, yet the type follows the
  // declared string and falls back to PNG.
  ParsedToolImages got = parse_tool_output_for_images(R"({"base64":")" + jpeg_b64() + R"(","mimeType":"image/jpg"})");
  ASSERT_EQ(got.parts.size(), 1u);
  EXPECT_EQ(got.parts[0].media_type, "image/png");
}

TEST_F(ParseToolImages, DataUrls) {
  // 40 characters are enough for a data URL (32) but too few for bare base64 (64), so this image
  // can be found by its prefix alone. The 20 of the next one are below both limits and must stay
  // in the text. Both are multiples of four, so the cuts fall between base64 groups.
  const std::string forty = png_b64().substr(0, 40);
  const std::string twenty = png_b64().substr(0, 20);
  ParsedToolImages got = parse_tool_output_for_images("a data:image/png;base64," + forty +
                                                      " b data:image/png;base64," + twenty + " c");
  ASSERT_EQ(got.parts.size(), 1u);
  EXPECT_EQ(got.parts[0].data, forty);
  EXPECT_EQ(got.text, "a [image attached] b data:image/png;base64," + twenty + " c");

  // A short payload ends the scan; a later long one is still caught by the
  // bare-base64 step, which leaves its prefix in front of the marker.
  const std::string png = png_b64();
  ParsedToolImages later = parse_tool_output_for_images("x data:image/png;base64,QUJD y data:image/png;base64," + png);
  ASSERT_EQ(later.parts.size(), 1u);
  EXPECT_EQ(later.parts[0].data, png);
  EXPECT_EQ(later.text, "x data:image/png;base64,QUJD y data:image/png;base64,[image attached]");

  // The payload ends at Unicode white space and at quotes.
  ParsedToolImages quoted = parse_tool_output_for_images("<img src='data:image/gif;base64," + forty + "'>\u00a0");
  ASSERT_EQ(quoted.parts.size(), 1u);
  EXPECT_EQ(quoted.parts[0].media_type, "image/gif");
  // The no-break space behind the tag is gone: once an image is taken out the text comes back
  // trimmed, unlike a text without images.
  EXPECT_EQ(quoted.text, "<img src='[image attached]'>");
}

// A text full of images gives kMaxImagesPerOutput of them; the rest are
// neither stored nor kept, and one note counts them.
TEST_F(ParseToolImages, ImagesPastTheCapAreLeftOutAndCounted) {
  const std::string icon = png_b64();
  std::string tiny_urls, html, bare;
  for (int i = 0; i < 2000; ++i) tiny_urls += "data:image/png;base64," + icon + " ";
  html = "<html><body>";
  for (int i = 0; i < 500; ++i) html += "<p>item</p><img src=\"data:image/png;base64," + icon + "\" alt=\"\">";
  html += "</body></html>";
  // Each round adds a PNG and a JPEG, so 100 rounds make the 200 images of the last case.
  for (int i = 0; i < 100; ++i) bare += icon + " and " + jpeg_b64() + "\n";
  const struct {
    const char* name;
    std::string text;
    size_t images;
  } cases[] = {{"tiny data URLs", tiny_urls, 2000}, {"html with inline icons", html, 500}, {"bare base64", bare, 200}};
  for (const auto& c : cases) {
    // Clears the files of the case before, so that the count below belongs to this case.
    fs::remove_all(store_dir);
    ParsedToolImages got = parse_tool_output_for_images(c.text);
    EXPECT_EQ(got.parts.size(), kMaxImagesPerOutput) << c.name;
    EXPECT_EQ(stored_files(), kMaxImagesPerOutput) << c.name;
    size_t markers = 0;
    for (size_t at = got.text.find(kImageLeftOutMarker); at != std::string::npos;
         at = got.text.find(kImageLeftOutMarker, at + 1)) {
      ++markers;
    }
    // For the 2000 data URLs this is 1980 markers, one for each image past the 20 that are kept.
    EXPECT_EQ(markers, c.images - kMaxImagesPerOutput) << c.name;
    // Images past the cap must lose their payload too, not just go unlisted.
    EXPECT_EQ(got.text.find(icon), std::string::npos) << c.name;
    EXPECT_TRUE(got.text.ends_with(std::to_string(c.images - kMaxImagesPerOutput) +
                                   " more images left out: at most 20 images are taken from one tool output]"))
        << c.name << ": " << got.text.substr(got.text.size() - 100);
  }
}

TEST_F(ParseToolImages, BareBase64OverSeveralLinesIsOneImage) {
  const std::string png = png_b64(std::string(120, 'p'));
  // 136 bytes make 184 characters, here in lines of 60, 60 and 64. The first has the signature but
  // is too short, the others have no signature, so an image is found only if the lines are joined
  // across both kinds of line break.
  const std::string broken = png.substr(0, 60) + "\r\n" + png.substr(60, 60) + "\n" + png.substr(120);
  ParsedToolImages got = parse_tool_output_for_images("screenshot:\n" + broken + " done");
  ASSERT_EQ(got.parts.size(), 1u);
  // The part's data is the joined base64, without the line breaks.
  EXPECT_EQ(got.parts[0].data, png);
  EXPECT_EQ(got.parts[0].media_type, "image/png");
  ASSERT_TRUE(got.parts[0].path);
  EXPECT_EQ(read(*got.parts[0].path), *crypto::base64_decode(png));
  EXPECT_EQ(got.text, "screenshot:\n[image attached] done");
}

TEST_F(ParseToolImages, PathReferences) {
  telemetry::LogCapture captured;
  const std::string inside = store(png_b64());
  const fs::path outside = home / "shot.png";
  // The name ends in .png, so it looks like a tool image and a load is tried; being outside the
  // store, it must fail.
  std::ofstream(outside) << "png bytes";

  // The same file is named twice, the second time with spaces around it: names are trimmed and a
  // repeated file gives one part.
  ParsedToolImages same = parse_tool_output_for_images(R"({"path":")" + inside + R"(","paths":[" )" + inside +
                                                       R"( "],"mimeType":"image/png"})");
  EXPECT_EQ(same.parts.size(), 1u);
  EXPECT_TRUE(captured.grep("tool image path present but failed to load").empty());

  const std::string outside_json = R"({"path":")" + outside.string() + R"("})";
  ParsedToolImages out = parse_tool_output_for_images(outside_json);
  EXPECT_TRUE(out.parts.empty());
  EXPECT_EQ(out.text, outside_json);
  // The refused path leaves the text as it was and is reported in the log once.
  EXPECT_EQ(captured.grep("tool image path present but failed to load").size(), 1u);

  // Neither the directory nor an extension suggests an image, so the path is passed over without a
  // report and the log count stays at 1.
  ParsedToolImages plain = parse_tool_output_for_images(R"({"path":"/etc/hostname"})");
  EXPECT_TRUE(plain.parts.empty());
  EXPECT_EQ(captured.grep("tool image path present but failed to load").size(), 1u);
}

// Large texts take a faster road through the parser (long strings lifted
// out first); the value and the verdict must be the plain parser's.
TEST(ParseOrdered, LargeTextsParseAsThePlainParserDoes) {
  const std::string big(70000, 'b');
  const std::string cases[] = {
      R"({"a":")" + big + R"(","z":[")" + big + R"(",1,{"k":")" + big + R"("}],"n":null})",
      R"({")" + big + R"(":1,"v" : ")" + big + "\"}",               // a long key stays a key
      R"([")" + big + R"(\n\u00e9","\u0000)" + big + R"("])",          // escapes, an escaped NUL
      "[\"" + big + "\xc3\xa9\", \"" + big + "\"]",                    // UTF-8 in a long string
      "[\"" + big + "\xc3\", \"" + big + "\"]",                         // ill-formed UTF-8
      "[\"" + big + "\t\"]",                                           // a raw control character
      R"({"a":")" + big + R"(",})",                                     // trailing comma
      R"({"a":")" + big,                                                // unterminated
      R"({"a":")" + big + R"("} x)",                                    // text behind the value
  };
  for (const std::string& c : cases) {
    // With exceptions turned off, the plain parser reports bad input as a discarded value, which
    // corresponds to an empty optional from parse_ordered.
    json::OrderedJson plain = json::OrderedJson::parse(c, nullptr, false);
    std::optional<json::OrderedJson> got = parse_ordered(c);
    // Messages show the last 40 characters, where several of the cases differ; the whole texts run
    // to 70000 characters and more.
    ASSERT_EQ(got.has_value(), !plain.is_discarded()) << c.substr(c.size() - 40);
    if (got) {
      EXPECT_TRUE(*got == plain) << c.substr(c.size() - 40);
    }
  }
}

TEST(ToolImagePaths, LooksLikeToolImage) {
  // ".svg" is no image extension for paths although its MIME type is in the table. "/x/.png" is a
  // dot file without an extension, and the file name of "a.png/.." is "..".
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/home/u/.tolvo/TOOL-MEDIA/x", true}, {"a/b.PNG", true}, {"b.jpeg", true}, {"b.heif", true},
      {"b.svg", false},  {"/x/.png", false}, {"/x/png", false}, {"a.png/..", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_looks_like_tool_image(c.path), c.want) << c.path;
}

TEST_F(ParseToolImages, Base64FieldsAndPartsListsInAnyObject) {
  const std::string png = png_b64();
  // The "data" field is not caught by the legacy form; "parts" entries become references.
  auto got = strip_base64_fields_from_json(OrderedJson::parse(
      R"({"data":")" + png + R"(","k":1,"parts":[{"type":"note"},{"type":"image","data":")" + png + R"("}]})"));
  ASSERT_TRUE(got);
  // The "data" field comes first and the list entry second, so parts[0] belongs to the object's
  // own "path" and parts[1] to the entry's.
  ASSERT_EQ(got->parts.size(), 2u);
  OrderedJson text = OrderedJson::parse(got->text);
  EXPECT_FALSE(text.contains("data"));
  EXPECT_EQ(text["path"], *got->parts[0].path);
  EXPECT_EQ(json::dump(text["parts"][0]), R"({"type":"note"})");
  // The entry keeps its place in the list; its payload gives way to the path, and "image/png" is
  // filled in because the entry named no type.
  EXPECT_EQ(json::dump(text["parts"][1]),
            R"({"type":"image","path":")" + *got->parts[1].path + R"(","mimeType":"image/png"})");
  // Four characters without a signature are ordinary data, so the form does not apply.
  EXPECT_FALSE(strip_base64_fields_from_json(OrderedJson::parse(R"({"data":"QUJD"})")));
}

}  // namespace
}  // namespace tolvo::agent::tool_media
