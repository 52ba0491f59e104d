// Chat-text file references (<<file:PATH>> tags) and file names for chat
// attachments and for folders named after ids.
//
// Pure functions, callable from any thread.
#ifndef TOLVO_SRC_PROJECT_FS_ATTACHMENTS_H_
#define TOLVO_SRC_PROJECT_FS_ATTACHMENTS_H_

#include <string>
#include <string_view>
#include <vector>

namespace tolvo::project_fs::attachments {

// The last path component of `name` (either slash), trimmed, with each run of
// white space, control characters and `"*:<>?|` turned into one "_", and
// leading/trailing "_" and "." removed; "file" when nothing is left.
std::string sanitize_attachment_filename(std::string_view name);

// The paths of the <<file:PATH>> tags of `text` (PATH: one or more characters
// other than ">"; tags do not overlap), each trimmed and with backslashes
// turned into "/", kept only when it is a valid scoped path (no empty,
// escaping or host path), without repeats, in order of first appearance.
// Each path keeps its written form.
std::vector<std::string> parse_file_refs(std::string_view text);

}  // namespace tolvo::project_fs::attachments

#endif  // TOLVO_SRC_PROJECT_FS_ATTACHMENTS_H_
