// The content copy under the session-copy and beneath-root writes.
//
// A blocking call; thread-safe (no shared state).
#ifndef TOLVO_SRC_PATHS_COPY_CONTENTS_H_
#define TOLVO_SRC_PATHS_COPY_CONTENTS_H_

#include <sys/types.h>

#include "lib/base/error.h"

namespace tolvo::paths {

// Copies the content of regular file `src` into the empty file `dst`: a clone
// (FICLONE) where the file system shares extents, else copy_file_range, else
// read and write; from the first byte, whatever the descriptors' positions.
// `size` is the source's size.
Status copy_contents(int src, int dst, off_t size);

}  // namespace tolvo::paths

#endif  // TOLVO_SRC_PATHS_COPY_CONTENTS_H_
