// The tool-media store: image files that tool outputs refer to by path, in
// <home>/.tolvo/tool-media, shared by every run and process of the user.
//
// Files are written once under a fresh UUID name (the folder mode 0700, the
// files 0600: screenshots may show secrets), recorded in the current run's
// tracker (tracker.h) and deleted when the run ends, when a caller drops the
// output that names them, or by the start-up sweep. Only files inside the
// store are ever loaded or deleted: a path counts as inside after symbolic
// links and dot components are resolved, so neither a link nor a ".." can
// lead out of it.
//
// The store's home folder is the host user's, which each binary sets once at
// start-up from its settings (set_store_home); until then there is no store.
//
// Functions log their own problems and never fail their caller, except
// store_tool_image_base64. Thread-safe; they block on file-system calls.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_STORE_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_STORE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "src/agent/tool_media/image_part.h"

namespace tolvo::agent::tool_media {

// Stored images hold 1 to this many bytes.
inline constexpr uint64_t kMaxImageBytes = 10485760;

// Sets the home folder the store lives in (config::Settings::dirs.home): the
// binaries at start-up, tests around a case; none leaves no store.
void set_store_home(std::optional<std::string> home);

// <home>/.tolvo/tool-media; none without a home folder.
std::optional<std::filesystem::path> tool_media_dir();

// True when `path` lies inside the store (the folder itself included).
bool is_tool_media_path(const std::filesystem::path& path);

// Decodes `base64` (trimmed; canonical padding) and writes it as a new file
// named by a fresh UUID and the extension of `mime`; returns its path. Errors:
// "base64 decode: ...", "empty image", "image too large (N bytes; max M)",
// "no home dir", or the operating system's text.
Result<std::string> store_tool_image_base64(std::string_view base64, std::string_view mime);

// Records (forgets) `path` in the current run's tracker; nothing outside a run.
void track_stored_path(const std::filesystem::path& path);
void untrack_tool_media_path(const std::filesystem::path& path);

// Deletes one file of the store and untracks it; paths outside are ignored.
void remove_tool_media_file(const std::filesystem::path& path);

// A store file of 1 to kMaxImageBytes bytes as a part (base64 data, the
// path, the media type from its name or `fallback_media_type`).
std::optional<ToolImagePart> load_image_part_from_path(const std::filesystem::path& path,
                                                       std::string_view fallback_media_type);

// Appends the trimmed, non-empty path strings of `value` ("path", "paths",
// the same inside a "response" object, "path" of each "parts" entry).
void collect_paths_from_json(const json::OrderedJson& value, std::vector<std::string>* out);

// The store files a tool output names, sorted, without duplicates.
std::vector<std::string> collect_tool_media_paths_from_output(std::string_view output);

// The same for the output's JSON value, already parsed.
std::vector<std::string> tool_media_paths_in(const json::OrderedJson& value);

// remove_tool_media_file for every store file the output names.
void purge_tool_media_from_output(std::string_view output);

// Removes regular files of the store whose age is strictly greater than `ttl`
// (links, folders and files from the future are left alone). Returns the count.
size_t purge_expired_tool_media(std::chrono::nanoseconds ttl);

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_STORE_H_
