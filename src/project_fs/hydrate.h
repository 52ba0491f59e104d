// Chat attachments of a user message written into a session's folder: each
// media key's object fetched with GetChatObject and placed at the path the
// message's <<file:.tolvo/attachments/…>> reference names (or a fresh name
// beside them), then the references checked present.
//
// Called by the run's file-system set-up (into the session's working copy)
// and by the run scope (into a project-less session's scratch root). An
// existing file is never fetched or overwritten again; a new one is written
// through a temporary file and a rename, so a cut-off write leaves no partial
// attachment behind that a later run would take for complete.
//
// Thread safety: any task; file-system work runs on the blocking pool.
#ifndef TOLVO_SRC_PROJECT_FS_HYDRATE_H_
#define TOLVO_SRC_PROJECT_FS_HYDRATE_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "src/paths/paths.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::project_fs {

// Writes the objects of `media_keys` (trimmed, blank ones dropped) under
// `root` (paths scoped against `dirs`) and returns how many files it wrote. With chat references, fails
// when there is no key or fewer keys than references, and when a reference
// is still missing afterwards. The first failure ends it; files written
// before it stay.
boost::asio::awaitable<Result<size_t>> hydrate_chat_attachments_into(manager::WorkspaceManagerClient& client,
                                                                     std::filesystem::path root,
                                                                     std::vector<std::string> media_keys,
                                                                     std::vector<std::string> chat_refs,
                                                                     paths::UserDirs dirs);

}  // namespace tolvo::project_fs

#endif  // TOLVO_SRC_PROJECT_FS_HYDRATE_H_
