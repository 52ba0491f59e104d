// Test support: folder chains deeper than one path can name, made and
// removed through descriptors.
#ifndef TOLVO_TESTS_SUPPORT_DEEP_TREE_H_
#define TOLVO_TESTS_SUPPORT_DEEP_TREE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/unique_fd.h"

namespace tolvo::test_support {

// Makes `levels` folders named `name`, each in the one before, below the
// existing folder `root`; calls `at(depth, fd)`, when given, with each new
// folder's descriptor (depth 1 for the first). Returns the deepest folder's
// descriptor; aborts the test program when a folder cannot be made.
UniqueFd make_deep_dirs(const std::string& root, std::string_view name, size_t levels,
                        const std::function<void(size_t depth, int fd)>& at = {});

// Writes `contents` to the file `name` in the folder `dir_fd`.
void write_at(int dir_fd, std::string_view name, std::string_view contents);

// Removes `path` with everything below it, however deep.
void remove_tree(const std::string& path);

}  // namespace tolvo::test_support

#endif  // TOLVO_TESTS_SUPPORT_DEEP_TREE_H_
