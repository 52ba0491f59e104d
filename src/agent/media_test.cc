/*
 * Runs the extension lookup over a table of names; none of the files needs to exist.
 */
#include "src/agent/media.h"

#include <gtest/gtest.h>

namespace tolvo::agent::media {
namespace {

TEST(ImageMediaType, FromTheLastExtensionOfTheFileName) {
  const struct {
    const char* path;
    std::optional<std::string_view> type;
  } cases[] = {
      {"x.JPG", "image/jpeg"},
      {"dir/photo.jpeg", "image/jpeg"},
      {"a.tar.webp", "image/webp"},
      {"a.Png", "image/png"},
      {"a.gif", "image/gif"},
      {"a.heic", "image/heic"},
      {"a.heif", "image/heif"},
      {"logo.svg", "image/svg+xml"},
      {".png", std::nullopt},
      {"png", std::nullopt},
      {"a.png.txt", std::nullopt},
      {"a.", std::nullopt},
      {"images.png/readme", std::nullopt},
  };
  // The path is added to the failure text to show which row failed. The last row proves that a dot
  // in a directory name does not count.
  for (const auto& c : cases) EXPECT_EQ(image_media_type_for_path(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace tolvo::agent::media
