// File names for chat attachments and for folders named after ids.
#ifndef TOLVO_SRC_PROJECT_FS_ATTACHMENTS_H_
#define TOLVO_SRC_PROJECT_FS_ATTACHMENTS_H_

#include <string>
#include <string_view>

namespace tolvo::project_fs::attachments {

// The last path component of `name` (either slash), trimmed, with each run of
// white space, control characters and `"*:<>?|` turned into one "_", and
// leading/trailing "_" and "." removed; "file" when nothing is left.
std::string sanitize_attachment_filename(std::string_view name);

}  // namespace tolvo::project_fs::attachments

#endif  // TOLVO_SRC_PROJECT_FS_ATTACHMENTS_H_
