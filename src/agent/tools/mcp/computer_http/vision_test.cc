// Vision coordinate scaling: shown sizes, pixel bounds, mapping back to
// native pixels and the rewrite of a capture's reported size.
#include "src/agent/tools/mcp/computer_http/vision.h"

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "src/agent/tools/mcp/computer_http/snapshot_cache.h"
#include "tests/support/fake_desktop_host/png.h"

namespace tolvo::agent::tools::mcp::computer_http::vision {
namespace {

using json::OrderedJson;

OrderedJson j(const char* text) { return OrderedJson::parse(text); }

// Takes the native size first, then the shown one. ASSERT_TRUE leaves only this helper when the
// optional is empty, which prevents the dereferences below; the calling test goes on.
void expect_dims(const std::optional<VisionDims>& got, double nw, double nh, double sw, double sh) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->source_width, nw);
  EXPECT_EQ(got->source_height, nh);
  EXPECT_EQ(got->scaled_width, sw);
  EXPECT_EQ(got->scaled_height, sh);
}

// The snapshot cache holding window (501, "7") whose last screenshot was
// 3024 x 1964.
void cache_retina_window(SnapshotStore& cache) {
  // The stored size yields a shown size of 1568x1018, which the bounds and mapping tests build
  // their numbers on.
  const OrderedJson s = j(R"({"snapshot_id":"s00000001","pid":501,"window_id":7,"elements":[],
      "screenshot_width":3024,"screenshot_height":1964})");
  targeting::store_snapshot_cache(cache, &s);
}

TEST(Vision, SizesFromStructuredContentAndImages) {
  // The longer side becomes 1568 and the other 1964*1568/3024 = 1018.4, rounded to 1018.
  expect_dims(vision_dims_from_structured(j(R"({"screenshot_width":3024,"screenshot_height":1964})")), 3024, 1964,
              1568, 1018);
  // A zero width rules out the whole screenshot pair although its height is usable, so the png
  // pair decides: 2880*1568/5120 = 882.
  expect_dims(vision_dims_from_structured(j(R"({"screenshot_width":0,"screenshot_height":9,"png_width":5120,
      "png_height":2880})")), 5120, 2880, 1568, 882);
  expect_dims(vision_dims_from_structured(j(R"({"image_width":1200,"image_height":800})")), 1200, 800, 1200, 800);
  // A number in quotes is not accepted as a size, and a value that is not an object gives none.
  EXPECT_FALSE(vision_dims_from_structured(j(R"({"screenshot_width":"3024","screenshot_height":1964})")));
  EXPECT_FALSE(vision_dims_from_structured(j("[]")));

  const std::string png = crypto::base64_encode(fake_host::solid_png(3024, 1964));
  // The text entry comes first, so the search has to go past it to reach the image.
  const OrderedJson plain = OrderedJson::array({{{"type", "text"}, {"text", "x"}},
                                                {{"type", "image"}, {"data", png}, {"mimeType", "image/png"}}});
  expect_dims(vision_dims_from_content(&plain), 3024, 1964, 1568, 1018);
  std::string unpadded = "data:image/png;base64," + png;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // This entry has no "type", so it must be recognised as an image without one. Its data also has
  // the URL prefix and no trailing padding.
  const OrderedJson data_url = OrderedJson::array({{{"data", unpadded}, {"mimeType", "image/png"}}});
  expect_dims(vision_dims_from_content(&data_url), 3024, 1964, 1568, 1018);
  // The size comes from the header alone: the pixels are never decoded.
  const std::string header = crypto::base64_encode(fake_host::solid_png(3024, 1964).substr(0, 33));
  // 33 bytes are the 8-byte PNG signature and the complete 25-byte IHDR chunk, which holds the
  // width and height.
  const OrderedJson header_only = OrderedJson::array({{{"data", header}, {"mimeType", "image/png"}}});
  expect_dims(vision_dims_from_content(&header_only), 3024, 1964, 1568, 1018);
  // "!" is outside the base64 alphabet, so both decoding attempts fail.
  const OrderedJson garbage = OrderedJson::array({{{"type", "image"}, {"data", "!!!"}}});
  EXPECT_FALSE(vision_dims_from_content(&garbage));
  EXPECT_FALSE(vision_dims_from_content(nullptr));
}

TEST(Vision, PixelBoundsOfTheImageTheModelSaw) {
  SnapshotStore cache;
  cache_retina_window(cache);
  CaptureSizes captures;
  // Zoom, desktop and window have three different shown sizes, so the size in a refusal reveals
  // which capture was chosen.
  captures.zoom = predicted_dims(800, 600);
  captures.desktop = predicted_dims(1200, 800);
  // An empty `refused_at` means the point is accepted; otherwise it holds the text expected right
  // after the fixed start of the message.
  struct Case {
    const char* args;
    std::optional<std::string> refused_at;  // "(x=…, y=…) … (WxH"
  };
  // The cases probe both sides of each limit: 1567.5 passes and 1568 fails for the window, 1199
  // passes and 1200 fails for the desktop. The drag has a valid start, so its refusal must name
  // the end point. With from_zoom, x=900 is refused against 800 although it would fit the window's
  // 1568.
  const Case cases[] = {
      {R"({"pid":501,"window_id":7,"x":0,"y":0})", std::nullopt},
      {R"({"pid":501,"window_id":7,"x":1567.5,"y":1017})", std::nullopt},
      {R"({"pid":501,"window_id":7,"x":1568,"y":10})", "(x=1568, y=10) is outside the screenshot the model saw (1568x1018"},
      {R"({"window_id":7,"x":-1,"y":10})", "(x=-1, y=10) is outside the screenshot the model saw (1568x1018"},
      {R"({"pid":501,"window_id":7,"from_x":10,"from_y":10,"to_x":2000,"to_y":20.5})",
       "(x=2000, y=20.5) is outside the screenshot the model saw (1568x1018"},
      {R"({"pid":501,"window_id":7,"x":900,"y":10,"from_zoom":true})",
       "(x=900, y=10) is outside the screenshot the model saw (800x600"},
      {R"({"scope":"desktop","x":1199,"y":799})", std::nullopt},
      {R"({"scope":"desktop","x":1200,"y":799})", "(x=1200, y=799) is outside the screenshot the model saw (1200x800"},
      {R"({"pid":9,"window_id":7,"x":99999,"y":1})", std::nullopt},  // window not cached
      {R"({"pid":501,"window_id":7,"x":99999})", std::nullopt},     // no point
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = check_pixel_bounds(cache, captures, j(c.args));
    if (!c.refused_at) {
      EXPECT_EQ(got, std::nullopt) << c.args;
      continue;
    }
    // Stops the test at a missing refusal, because the next line dereferences it.
    ASSERT_TRUE(got.has_value()) << c.args;
    EXPECT_TRUE(got->starts_with("Tolvo blocked this click: " + *c.refused_at)) << *got;
  }
}

TEST(Vision, ModelPixelsMapToNative) {
  SnapshotStore cache;
  cache_retina_window(cache);
  CaptureSizes captures;
  // Set by hand to get an exact factor of 2; predicted_dims(1600, 1200) would give 1568x1176
  // instead.
  captures.zoom = VisionDims{1600, 1200, 800, 600};
  struct Case {
    const char* action;
    const char* args;
    const char* want;
  };
  // 784 and 509 are half of the shown 1568x1018, so they map to half of the native size, 1512 and
  // 982. The zoom case doubles 10 to 20. Arguments come back unchanged for an element target, for
  // an action outside the scaled list and for window 8, which is not cached.
  const Case cases[] = {
      {"click", R"({"pid":501,"window_id":7,"x":784,"y":509})", R"({"pid":501,"window_id":7,"x":1512.0,"y":982.0})"},
      {"click", R"({"element_token":"s00000001:1","pid":501,"window_id":7,"x":784,"y":509})",
       R"({"element_token":"s00000001:1","pid":501,"window_id":7,"x":784,"y":509})"},
      {"click", R"({"element_index":1,"pid":501,"window_id":7,"x":784,"y":509})",
       R"({"element_index":1,"pid":501,"window_id":7,"x":784,"y":509})"},
      {"drag", R"({"window_id":7,"from_x":0,"from_y":509,"to_x":784,"to_y":0})",
       R"({"window_id":7,"from_x":0.0,"from_y":982.0,"to_x":1512.0,"to_y":0.0})"},
      {"click", R"({"pid":501,"window_id":7,"x":10,"y":10,"from_zoom":true})",
       R"({"pid":501,"window_id":7,"x":20.0,"y":20.0,"from_zoom":true})"},
      {"zoom", R"({"pid":501,"window_id":7,"x1":0,"y1":0,"x2":784,"y2":509})",
       R"({"pid":501,"window_id":7,"x1":0.0,"y1":0.0,"x2":1512.0,"y2":982.0})"},
      {"type_text", R"({"pid":501,"window_id":7,"x":784,"y":509})", R"({"pid":501,"window_id":7,"x":784,"y":509})"},
      {"click", R"({"pid":501,"window_id":8,"x":784,"y":509})", R"({"pid":501,"window_id":8,"x":784,"y":509})"},
  };
  for (const Case& c : cases) {
    // Comparing the serialized text also checks member order and number form: mapped values appear
    // as 1512.0, untouched ones as 784.
    EXPECT_EQ(json::dump(scale_model_pixels_to_native(cache, captures, c.action, j(c.args))), c.want) << c.args;
  }
  // Sizes within half a pixel: nothing is mapped.
  captures.zoom = VisionDims{800.4, 600, 800, 600};
  // The width differs by 0.4, below the 0.5 threshold, and the numbers stay integers because no
  // mapping ran.
  EXPECT_EQ(json::dump(scale_model_pixels_to_native(cache, captures, "click", j(R"({"x":1,"y":2,"from_zoom":true})"))),
            R"({"x":1,"y":2,"from_zoom":true})");
}

TEST(Vision, CaptureTextsShowTheShownSize) {
  const VisionDims retina = predicted_dims(3024, 1964);
  // The space before the colon and the fraction in 1964.0 check that the pattern accepts both.
  // 3024/1568 = 1.93 prints as 1.9x and stays below 2, so the legibility advice is absent.
  const std::string plain = rewrite_screenshot_dims_for_vision(R"({"screenshot_width" : 3024,"png_height":1964.0})",
                                                               retina);
  EXPECT_EQ(plain,
            R"({"screenshot_width":1568,"png_height":1018,"tolvo_notes":"Tolvo vision: screenshot shown to the model is )"
            R"(1568x1018 (native capture was 3024x1964, shrunk 1.9x). Use the shown width/height for pixel x,y; Tolvo )"
            R"(remaps clicks to native before delivery."})");
  // Escaped quotes inside a JSON string keep their escapes; vision_downscale suppresses the note.
  EXPECT_EQ(rewrite_screenshot_dims_for_vision(R"({"t":"{\"image_width\":3024} vision_downscale"})", retina),
            R"({"t":"{\"image_width\": 1568} vision_downscale"})");
  // The input is not JSON and has no size key, yet the note is still added. 5120/1568 = 3.27
  // prints as 3.3x and exceeds 2, which brings in the legibility advice.
  const std::string big = rewrite_screenshot_dims_for_vision("size", predicted_dims(5120, 2880));
  EXPECT_NE(big.find("shrunk 3.3x). "), std::string::npos) << big;
  EXPECT_NE(big.find("may be illegible"), std::string::npos);
  // 1200x800 is within the limit, so the text comes back unchanged and without a note.
  EXPECT_EQ(rewrite_screenshot_dims_for_vision(R"({"screenshot_width":1200})", predicted_dims(1200, 800)),
            R"({"screenshot_width":1200})");
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp::computer_http::vision
