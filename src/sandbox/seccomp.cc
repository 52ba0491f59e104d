/*
 * Builds the libseccomp filter for jailed commands and delivers it in one of two ways. program_fd
 * writes it as a BPF program into a memory file for a launcher to read, and load installs it in
 * the calling process. Both start from build, so the rules are the same either way.
 */
#include "src/sandbox/seccomp.h"

#include <cerrno>
#include <memory>

#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lib/base/unique_fd.h"

namespace tolvo::sandbox::seccomp {
namespace {

using Filter = std::unique_ptr<void, decltype(&seccomp_release)>;

// libseccomp returns negative errno values, so the sign is turned before the lookup.
Error seccomp_error(int rc, const char* what) { return Error::from_errno(-rc).context(what); }

Result<Filter> build() {
  Filter f(seccomp_init(SCMP_ACT_ALLOW), &seccomp_release);
  if (!f) return fail("seccomp_init failed");
#if defined(__x86_64__)
  // Without these a 32-bit program could make the same calls unfiltered.
  for (const uint32_t arch : {SCMP_ARCH_X86, SCMP_ARCH_X32}) {
    // Has to come before the rules, since libseccomp applies a rule only to architectures already
    // in the filter. -EEXIST just means the architecture is there.
    if (const int rc = seccomp_arch_add(f.get(), arch); rc != 0 && rc != -EEXIST) {
      return fail(seccomp_error(rc, "seccomp_arch_add failed"));
    }
  }
#endif
  const uint32_t deny = SCMP_ACT_ERRNO(EPERM);
  for (const int nr : {SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev)}) {
    if (const int rc = seccomp_rule_add(f.get(), deny, nr, 0); rc != 0) {
      return fail(seccomp_error(rc, "seccomp_rule_add failed"));
    }
  }
  // The kernel reads the request as 32 bits: compare only those, so a value
  // with high bits set cannot slip past.
  for (const unsigned long request : {TIOCSTI, TIOCLINUX}) {
    // Argument 1 of ioctl is the request. A value of TIOCSTI plus 2^32 is masked back to TIOCSTI
    // and still matches.
    const int rc = seccomp_rule_add(f.get(), deny, SCMP_SYS(ioctl), 1,
                                    SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request));
    if (rc != 0) return fail(seccomp_error(rc, "seccomp_rule_add failed"));
  }
  return f;
}

}  // namespace

Result<int> program_fd() {
  auto f = build();
  if (!f) return fail(std::move(f.error()));
  UniqueFd fd(::memfd_create("tolvo-seccomp", MFD_CLOEXEC));
  if (!fd.valid()) return fail(Error::from_errno(errno).context("memfd_create failed"));
  if (const int rc = seccomp_export_bpf(f->get(), fd.get()); rc != 0) {
    return fail(seccomp_error(rc, "seccomp_export_bpf failed"));
  }
  // The export leaves the position at the end of the file, where a reader would get nothing.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(Error::from_errno(errno).context("lseek failed"));
  // Gives up ownership only on success; on the earlier returns UniqueFd closes the descriptor.
  return fd.release();
}

Status load() {
  auto f = build();
  if (!f) return fail(std::move(f.error()));
  if (const int rc = seccomp_load(f->get()); rc != 0) return fail(seccomp_error(rc, "seccomp_load failed"));
  return {};
}

}  // namespace tolvo::sandbox::seccomp
