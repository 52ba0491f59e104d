// Images on their way to a model: the media type of an image file, from its
// name, and the user message that carries the images a prompt references.
//
// Thread-safe; the loaders block on file reads.
#ifndef TOLVO_SRC_AGENT_HISTORY_MEDIA_H_
#define TOLVO_SRC_AGENT_HISTORY_MEDIA_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/llm/message.h"
#include "src/paths/paths.h"

namespace tolvo::agent::history::media {

// The image media type for the extension of `path`'s file name (after its
// last dot, ASCII case-insensitive), such as "image/png"; none for other
// extensions and for names without one (".png" and "png" have none).
std::optional<std::string_view> image_media_type_for_path(const std::filesystem::path& path);

// The largest image file attached to a prompt.
inline constexpr uint64_t kAttachmentLimit = 10485760;

// A user message of `text` and, for a vision model with a root, one image part
// per image file the text references with <<file:…>> tags (paths scoped
// against `dirs`); unusable images are skipped with a warning.
llm::Message user_message_with_images_if(std::string text, const std::optional<std::filesystem::path>& root,
                                         const paths::UserDirs& dirs, bool vision);

// The file `reference` names under `root` in standard base64. Refuses paths
// that escape the root, also through links, host paths under `dirs`, anything
// but a regular file, an empty file and one over kAttachmentLimit; the error
// text is the reason.
Result<std::string> load_image_base64(const std::filesystem::path& root, std::string_view reference,
                                      const paths::UserDirs& dirs);

}  // namespace tolvo::agent::history::media

#endif  // TOLVO_SRC_AGENT_HISTORY_MEDIA_H_
