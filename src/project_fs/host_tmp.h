// The host's own temporary folder, where no agent command can write: outside
// the workspace root and the tolvo home (which hold the commands' writable
// roots). It is <state home>/tolvo/host-tmp ($XDG_STATE_HOME, else
// ~/.local/state: paths::UserDirs::state_home), mode 0700. It may lie below /tmp (a home
// folder there): the namespace jail shows commands a /tmp of their own, and
// the Landlock level grants no /tmp that holds the state folder. Every
// temporary file of the host goes below it, in a folder made by
// make_host_temp_dir, and is opened there without following links and only
// when new (beneath.h).
//
// Blocking calls; thread-safe.
#ifndef TOLVO_SRC_PROJECT_FS_HOST_TMP_H_
#define TOLVO_SRC_PROJECT_FS_HOST_TMP_H_

#include <filesystem>
#include <functional>

#include "lib/base/error.h"
#include "src/paths/paths.h"

namespace tolvo::project_fs::host_tmp {

// The folder of the host's folders `dirs`, created when missing. Fails when
// it would lie below the workspace root or the tolvo home, or is not a
// folder of this user.
Result<std::filesystem::path> host_tmp_dir(const paths::UserDirs& dirs);

// A new folder ".tmp" + random characters below host_tmp_dir(dirs) (mkdtemp).
Result<std::filesystem::path> make_host_temp_dir(const paths::UserDirs& dirs);

namespace testing {
// Called with each folder make_host_temp_dir makes, before it returns; lets a
// test plant files there. Empty: none.
void set_made_hook(std::function<void(const std::filesystem::path&)> hook);
}  // namespace testing

}  // namespace tolvo::project_fs::host_tmp

#endif  // TOLVO_SRC_PROJECT_FS_HOST_TMP_H_
