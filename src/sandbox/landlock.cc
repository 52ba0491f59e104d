#include "src/sandbox/landlock.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/base/unique_fd.h"

// Newer than Debian 12's kernel headers.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace tolvo::sandbox::landlock {
namespace {

// Rights that change the file system, by the ABI that introduced them.
std::uint64_t write_rights(int abi) {
  std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                         LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                         LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

// Of those, the ones that apply to a file rather than a folder.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;

// The ruleset attributes of ABI 6, newer than Debian 12's headers; older
// kernels take the longer record when the fields they lack are zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};
constexpr int kScopeAbi = 6;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

}  // namespace

int abi_version() {
  const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

bool scopes_signals() { return abi_version() >= kScopeAbi; }

Status restrict_writes(const std::vector<int>& writable) {
  const int abi = abi_version();
  if (abi < 1) return fail("Landlock is not available");
  const std::uint64_t handled = write_rights(abi);
  RulesetAttr attr;
  attr.handled_access_fs = handled;
  if (abi >= kScopeAbi) attr.scoped = kScopeSignal;
  const UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset.valid()) return fail(Error::from_errno(errno).context("landlock_create_ruleset failed"));
  for (const int fd : writable) {
    struct stat st;
    const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    landlock_path_beneath_attr rule{};
    rule.allowed_access = dir ? handled : (handled & kFileRights);
    rule.parent_fd = fd;
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      return fail(Error::from_errno(errno).context(fmt::format("landlock_add_rule failed for fd {}", fd)));
    }
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return fail(Error::from_errno(errno).context("landlock_restrict_self failed"));
  }
  return {};
}

}  // namespace tolvo::sandbox::landlock
