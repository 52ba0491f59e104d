// The system-call filter of jailed commands: ptrace, process_vm_readv,
// process_vm_writev and the terminal-injection ioctls TIOCSTI and TIOCLINUX
// fail with EPERM; everything else is allowed. It keeps a command away from
// the memory of other processes of the same user and from typing into the
// user's terminal. The 32-bit system-call tables get the same rules.
//
// Thread-safe; every call builds the filter anew.
#ifndef TOLVO_SRC_SANDBOX_SECCOMP_H_
#define TOLVO_SRC_SANDBOX_SECCOMP_H_

#include "lib/base/error.h"

namespace tolvo::sandbox::seccomp {

// A new descriptor (memfd) holding the compiled filter, read position at the
// start, as the jail launcher's --seccomp option reads it. The caller owns it.
Result<int> program_fd();

// Installs the filter in the calling process, which must have set
// no_new_privs first.
Status load();

}  // namespace tolvo::sandbox::seccomp

#endif  // TOLVO_SRC_SANDBOX_SECCOMP_H_
