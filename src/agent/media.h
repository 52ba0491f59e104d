// Images on their way to a model: the media type of an image file, from its
// name.
//
// Functions are pure and thread-safe.
#ifndef TOLVO_SRC_AGENT_MEDIA_H_
#define TOLVO_SRC_AGENT_MEDIA_H_

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvo::agent::media {

// The image media type for the extension of `path`'s file name (after its
// last dot, ASCII case-insensitive), such as "image/png"; none for other
// extensions and for names without one (".png" and "png" have none).
std::optional<std::string_view> image_media_type_for_path(const std::filesystem::path& path);

}  // namespace tolvo::agent::media

#endif  // TOLVO_SRC_AGENT_MEDIA_H_
