// The gitignore-aware directory walk that the file tools see every tree
// through.
//
// A walk is a lazy, depth-first, unsorted sequence of items, each an entry or
// an error. A directory comes before its contents; the entries of one
// directory come in the order the file system lists them. Hidden names are
// walked like any other, a `.git` folder too; symbolic links are reported as
// links and never followed (except the start path itself, which is the
// caller's choice of tree); file-system boundaries are crossed.
//
// Ignore rules: in every directory it enters, the walk reads `.ignore`,
// `.gitignore` and, when there is a `.git` folder, `.git/info/exclude`, with
// git's pattern rules and letter case. A rule applies to its directory and
// everything below it. When several files speak about one entry, the first
// that has a matching rule decides, in this order: `.ignore` files, deepest
// first; then `.gitignore` files, deepest first; then exclude files, deepest
// first. Within a file the last matching rule wins. Nothing above the start
// path and no global git configuration play a part. An ignored directory is
// not entered, so nothing below it can be taken back.
//
// Directories named exactly `target` or `node_modules` below the start path
// are pruned (not yielded, not entered); files and links of those names are not.
//
// Problems (a start path that cannot be examined, a directory that cannot be
// read, an entry that vanished, an unreadable ignore file) come out as error
// items and the walk goes on with what it can read. An ignore file is read
// up to 1 MiB: past that, the rules of its whole lines within the cap apply,
// and the first such file of a walk is reported as an error item.
//
// Every directory is opened and listed from its parent's descriptor, so
// depth and path length play no part. A Walk is owned and consumed by one
// thread; it shares nothing. It holds open descriptors and reusable listing
// buffers of the deepest 64 directories being listed, until it is over or
// destroyed; those above keep only their listing. Going back up past them
// reopens a directory as ".." of its child, and a directory that is no
// longer where it was is reported and left. A moved-from Walk may only be
// destroyed or assigned.
#ifndef TOLVO_LIB_IGNORE_WALK_H_
#define TOLVO_LIB_IGNORE_WALK_H_

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace tolvo::ignore {

// An entry's own type, as the directory listing reports it.
enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct Entry {
  std::string path;        // the start path joined with the names below it
  size_t depth = 0;        // 0 for the start path itself
  FileType type = FileType::kOther;
  size_t name_offset = 0;  // path.substr(name_offset, name_size) is the file name
  size_t name_size = 0;
  size_t rel_offset = 0;   // path.substr(rel_offset) is the path below the start ("" at depth 0)

  // The last component of the path.
  std::string_view file_name() const { return std::string_view(path).substr(name_offset, name_size); }
  // The "/"-separated path below the start path; empty for the start path.
  std::string_view relative_path() const { return std::string_view(path).substr(rel_offset); }
  // The entry's own metadata (lstat: a link's, not its target's), by path:
  // past PATH_MAX it fails, where Walk::open does not.
  Result<struct stat> metadata() const;
};

// One item of a walk.
using WalkItem = Result<Entry>;

class Walk {
 public:
  Walk(Walk&&) noexcept;
  Walk& operator=(Walk&&) noexcept;
  ~Walk();

  // The next item, or nullopt once the walk is over.
  std::optional<WalkItem> next();

  // The entry next() returned last, opened with `flags` (O_NOFOLLOW below the
  // start, O_CLOEXEC) from its directory's descriptor, whatever the length
  // of its path. EINVAL for any other entry.
  Result<UniqueFd> open(const Entry& entry, int flags) const;

 private:
  struct State;
  explicit Walk(std::unique_ptr<State> state);
  friend Walk gitignore_walker(std::string_view start, std::optional<size_t> max_depth);

  std::unique_ptr<State> state_;
};

// A fresh walk of `start` (a directory or a single file) down to
// `max_depth` (1: the start path and its direct children; none: no limit).
// Never fails: every problem shows up as an error item.
Walk gitignore_walker(std::string_view start, std::optional<size_t> max_depth);

}  // namespace tolvo::ignore

#endif  // TOLVO_LIB_IGNORE_WALK_H_
