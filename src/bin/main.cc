// Process entry point of the agent host.
#include <malloc.h>

#include <absl/synchronization/mutex.h>

#include "src/host/process.h"

namespace {

// Blocks from this size on are mapped and unmapped on their own. glibc's
// default threshold rises after the first free of a large block, so later
// large blocks (a streamed answer, its encodings) came from the heap and
// stayed resident after they were freed.
constexpr int kMmapThreshold = 128 * 1024;

}  // namespace

int main() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // Debian's abseil is built with its debug checks, which track the lock
  // order of every mutex gRPC takes in one global graph: a few per cent of
  // a short turn. The host relies on none of it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  tolvo::host::run_host_process(nullptr);
}
