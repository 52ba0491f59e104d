// Chat-text file references (<<file:PATH>> tags) and file names for chat
// attachments and for folders named after ids.
//
// Pure functions, callable from any thread.
#ifndef TOLVO_SRC_PATHS_ATTACHMENTS_H_
#define TOLVO_SRC_PATHS_ATTACHMENTS_H_

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/paths/paths.h"

namespace tolvo::paths::attachments {

// The last path component of `name` (either slash), trimmed, with each run of
// white space, control characters and `"*:<>?|` turned into one "_", and
// leading/trailing "_" and "." removed; "file" when nothing is left.
std::string sanitize_attachment_filename(std::string_view name);

// The paths of the <<file:PATH>> tags of `text` (PATH: one or more characters
// other than ">"; tags do not overlap), each trimmed and with backslashes
// turned into "/", kept only when it is a valid scoped path (no empty,
// escaping or host path under `dirs`), without repeats, in order of first
// appearance. Each path keeps its written form.
std::vector<std::string> parse_file_refs(std::string_view text, const UserDirs& dirs);

// The folder, relative to a session root, that holds placed attachments.
inline constexpr std::string_view kAttachmentsDir = ".tolvo/attachments/";

// Whether `path`, with backslashes as "/" and leading "./" removed, lies in
// kAttachmentsDir (absolute forms do not).
bool is_chat_attachment_path(std::string_view path);

// The chat-attachment paths, then all others; each in input order.
std::pair<std::vector<std::string>, std::vector<std::string>> split_chat_attachment_refs(
    const std::vector<std::string>& refs);

// Where the media object at `index` of a message is written, relative to the
// session root: the chat reference at that index as written when it is an
// attachment path, else kAttachmentsDir and the key's last segment
// sanitised, made unique against `used` (lower-case names generated so far
// for the message, updated) with "-2", "-3", ... before the extension.
std::string chat_attachment_dest_path(size_t index, std::string_view media_key,
                                      const std::vector<std::string>& chat_refs, std::set<std::string>& used);

}  // namespace tolvo::paths::attachments

#endif  // TOLVO_SRC_PATHS_ATTACHMENTS_H_
