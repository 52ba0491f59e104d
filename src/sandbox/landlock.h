// Landlock write confinement, the jail level used when the namespace jail
// cannot run: the calling process, and everything it executes, may write
// only below the given folders and, where the kernel can scope signals,
// signal only processes under the same confinement. Reads, execution, the
// network and every socket stay free.
// The rights handled follow the kernel's Landlock ABI, probed at run time.
//
// Thread-safe; restrict_writes confines the calling thread's process only
// when called before any other thread exists (the jail wrapper does so).
#ifndef TOLVO_SRC_SANDBOX_LANDLOCK_H_
#define TOLVO_SRC_SANDBOX_LANDLOCK_H_

#include <vector>

#include "lib/base/error.h"

namespace tolvo::sandbox::landlock {

// The highest Landlock ABI the kernel offers; 0 when it has none.
int abi_version();

// Whether restrict_writes also keeps signals inside the confinement (ABI 6).
bool scopes_signals();

// From now on writes are allowed only below the folders (or to the files)
// that the descriptors `writable` are open on (O_PATH will do), and signals
// only to processes confined with the caller, where the kernel scopes them.
// Needs no_new_privs. The descriptors stay open.
Status restrict_writes(const std::vector<int>& writable);

}  // namespace tolvo::sandbox::landlock

#endif  // TOLVO_SRC_SANDBOX_LANDLOCK_H_
