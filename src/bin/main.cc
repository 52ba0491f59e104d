// Process entry point of the agent host.
#include <malloc.h>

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
  tolvo::host::run_host_process(nullptr);
}
