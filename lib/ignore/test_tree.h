// Test support: temporary directories and small file trees written from a
// list of entries, and the walk collected into a list.
#ifndef TOLVO_LIB_IGNORE_TEST_TREE_H_
#define TOLVO_LIB_IGNORE_TEST_TREE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ignore/walk.h"

namespace tolvo::ignore::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates `desc` below `root`, making parent folders as needed:
// "a/b" an empty file, "a/b/" a folder, "a/l -> t" a symbolic link to t.
void make_entry(const std::string& root, std::string_view desc);

// Writes `contents` to the file root/rel, making parent folders as needed.
void write_file(const std::string& root, std::string_view rel, std::string_view contents);

struct Walked {
  std::vector<Entry> entries;
  size_t errors = 0;
};

// Runs a whole walk and keeps its items.
Walked walk_all(const std::string& start, std::optional<size_t> max_depth = std::nullopt);

}  // namespace tolvo::ignore::testing

#endif  // TOLVO_LIB_IGNORE_TEST_TREE_H_
