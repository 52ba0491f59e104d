/*
 * Finds an image's media type from its path alone: the file name is cut after its last dot,
 * lowered and looked up in a fixed table, without touching the file.
 */
#include "src/agent/media.h"

#include <array>
#include <string>
#include <utility>

#include "lib/base/utf8.h"

namespace tolvo::agent::media {

namespace {

// The keys must stay lower case to match the lowered extension. The returned views point at these
// literals, so they do not depend on the path.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kImageTypes{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"svg", "image/svg+xml"},
}};

}  // namespace

std::optional<std::string_view> image_media_type_for_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = utf8::ascii_lower(std::string_view(name).substr(dot + 1));
  for (const auto& [known, type] : kImageTypes) {
    if (ext == known) return type;
  }
  return std::nullopt;
}

}  // namespace tolvo::agent::media
