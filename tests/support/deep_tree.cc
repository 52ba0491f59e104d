/*
 * Builds and removes folder chains too deep for a single path by working relative to an open
 * descriptor. make_deep_dirs goes down one level at a time and hands back the deepest folder,
 * which write_at can then fill; remove_tree leaves the removal to rm. A failure while making
 * folders or writing aborts the test program.
 */
#include "tests/support/deep_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/run_process.h"

namespace tolvo::test_support {
namespace {

[[noreturn]] void die(const char* what, std::string_view name) {
  std::fprintf(stderr, "deep_tree: %s %.*s failed\n", what, static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

UniqueFd make_deep_dirs(const std::string& root, std::string_view name, size_t levels,
                        const std::function<void(size_t depth, int fd)>& at) {
  const std::string n(name);
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) die("open", root);
  for (size_t depth = 1; depth <= levels; ++depth) {
    if (::mkdirat(dir.get(), n.c_str(), 0755) != 0) die("mkdir", name);
    UniqueFd next(::openat(dir.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) die("open", name);
    // The new folder takes the parent's place, so a descriptor passed to `at` is only lent for
    // that call.
    dir = std::move(next);
    if (at) at(depth, dir.get());
  }
  return dir;
}

void write_at(int dir_fd, std::string_view name, std::string_view contents) {
  const std::string n(name);
  UniqueFd fd(::openat(dir_fd, n.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid() || write_all(fd.get(), contents) != 0) die("write", name);
}

void remove_tree(const std::string& path) {
  // rm walks by descriptor, so no depth defeats it.
  ProcessSpec spec;
  spec.program = "/bin/rm";
  // The "--" ends the options, so a path that begins with a dash is still taken as a path.
  spec.args = {"-rf", "--", path};
  (void)run_process(spec);
}

}  // namespace tolvo::test_support
