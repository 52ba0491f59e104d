// Landlock write confinement, the jail level used when the namespace jail
// cannot run: the calling process, and everything it executes, may write
// only below the given folders. Reads, execution and the network stay free.
// The rights handled follow the kernel's Landlock ABI, probed at run time.
//
// Thread-safe; restrict_writes confines the calling thread's process only
// when called before any other thread exists (the jail wrapper does so).
#ifndef TOLVO_SRC_SANDBOX_LANDLOCK_H_
#define TOLVO_SRC_SANDBOX_LANDLOCK_H_

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace tolvo::sandbox::landlock {

// The highest Landlock ABI the kernel offers; 0 when it has none.
int abi_version();

// From now on writes are allowed only below `writable` (paths that do not
// exist are skipped). Needs no_new_privs.
Status restrict_writes(const std::vector<std::string>& writable);

}  // namespace tolvo::sandbox::landlock

#endif  // TOLVO_SRC_SANDBOX_LANDLOCK_H_
