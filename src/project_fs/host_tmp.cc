/*
 * Finds or creates the host's private temporary folder and makes fresh folders with random names
 * in it. host_tmp_dir first rejects a location that commands could write, then creates the state
 * home, then makes the two levels below it private, parent before child. make_host_temp_dir builds
 * on that result at each call and passes the new folder to an optional hook shared by the process
 * under hook_mu.
 */
#include "src/project_fs/host_tmp.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "lib/base/unique_fd.h"

namespace tolvo::project_fs::host_tmp {
namespace {

namespace fs = std::filesystem;

std::mutex hook_mu;
// The function object is made on first use and never destroyed, so it stays usable while other
// statics are torn down. Hold hook_mu while using the returned reference.
std::function<void(const fs::path&)>& made_hook() {
  static auto* hook = new std::function<void(const fs::path&)>();
  return *hook;
}

// Whether `path` is `base` or below it, both made absolute and lexically normal.
bool below(const fs::path& path, const fs::path& base) {
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists and only normalizes the rest, so a
  // folder not yet created can be tested.
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  const fs::path b = fs::weakly_canonical(fs::absolute(base, ec), ec);
  const fs::path rel = p.lexically_relative(b);
  // Whole path components count: /w/x against /w gives "x" (below), /w against itself gives "."
  // (below), and /w2 against /w gives "../w2" (not below).
  return !rel.empty() && *rel.begin() != "..";
}

// Creates `dir` (mode 0700) and checks that it is a folder of this user that
// nobody else may enter.
Status ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::from_errno(errno).context(fmt::format("create '{}'", dir.native())));
  }
  // O_NOFOLLOW refuses a link in the last component. The checks below then go through the
  // descriptor, so they concern the opened folder even if its name is replaced meanwhile.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    return fail(Error::from_errno(errno).context(fmt::format("open '{}'", dir.native())));
  }
  if (st.st_uid != ::geteuid()) return fail(fmt::format("'{}' belongs to another user", dir.native()));
  // The mode given to mkdir does not affect a folder that already existed. One with mode 0755 has
  // 055 left after the mask and is tightened to 0700 here.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return fail(Error::from_errno(errno).context(fmt::format("chmod '{}'", dir.native())));
  }
  return {};
}

}  // namespace

Result<fs::path> host_tmp_dir(const paths::UserDirs& dirs) {
  if (!dirs.state_home) return fail("no host temporary folder: no home folder");
  const fs::path state = *dirs.state_home;
  const fs::path dir = state / "tolvo" / "host-tmp";
  std::vector<fs::path> writable = {dirs.workspace_root};
  if (dirs.tolvo_home) writable.push_back(*dirs.tolvo_home);
  // This test comes before anything is created, so a rejected location leaves no folders behind.
  for (const fs::path& root : writable) {
    if (below(dir, root)) {
      return fail(fmt::format("no host temporary folder: '{}' lies in '{}', which commands can write", dir.native(),
                              root.native()));
    }
  }
  std::error_code ec;
  fs::create_directories(state, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("create '{}'", state.native())));
  if (Status s = ensure_private_dir(dir.parent_path()); !s) return fail(std::move(s.error()));
  if (Status s = ensure_private_dir(dir); !s) return fail(std::move(s.error()));
  return dir;
}

Result<fs::path> make_host_temp_dir(const paths::UserDirs& dirs) {
  auto root = host_tmp_dir(dirs);
  if (!root) return root;
  std::string tmpl = (*root / ".tmpXXXXXX").native();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(Error::from_errno(errno));
  const fs::path made = tmpl;
  std::function<void(const fs::path&)> hook;
  {
    // The hook is copied under the lock and called after it is released, so a hook may call
    // set_made_hook without deadlock.
    std::lock_guard<std::mutex> hold(hook_mu);
    hook = made_hook();
  }
  if (hook) hook(made);
  return made;
}

namespace testing {
void set_made_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard<std::mutex> hold(hook_mu);
  made_hook() = std::move(hook);
}
}  // namespace testing

}  // namespace tolvo::project_fs::host_tmp
