// The tool-media store: image files that tool outputs refer to by path, in
// <home>/.tolvo/tool-media, shared by every run and process of the user.
//
// Functions log their own problems and never fail their caller. Thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_STORE_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_STORE_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

namespace tolvo::agent::tool_media {

// <home>/.tolvo/tool-media; none without a home folder.
std::optional<std::filesystem::path> tool_media_dir();

// Removes regular files of the store whose age is strictly greater than `ttl`
// (links, folders and files from the future are left alone). Returns the count.
size_t purge_expired_tool_media(std::chrono::nanoseconds ttl);

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_STORE_H_
