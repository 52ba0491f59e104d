// Whole-file reads and atomic replacement of files: the one file layer that
// every module uses (with UniqueFd and write_all from unique_fd.h).
//
// read_regular is the guarded whole-file read that every reader shares: the
// caller says how the file is opened (links followed or refused, beneath a
// root's descriptor), the read refuses anything but a regular file and keeps
// to a cap; read_file is it for a path. The writers
// give readers the old file or the whole new one, never a torn file, and
// leave the old content in place when anything fails: the new bytes go to a
// temporary file created beside the destination under a fresh random name
// (O_CREAT | O_EXCL | O_NOFOLLOW, so a link planted at that name is never
// followed and two writers never share one), which is synced, renamed over
// the destination, and the folder synced. A link at the destination itself
// is replaced, not followed. Code that must stay inside a tree that other
// processes write opens the folder through project_fs::beneath and passes
// its descriptor to replace_file_at.
//
// Blocking calls: run them on the blocking pool from a task. Thread-safe;
// concurrent writers of one file each leave a whole file, the last rename
// wins. Errors carry the errno as IoError.
#ifndef TOLVO_LIB_BASE_FILE_H_
#define TOLVO_LIB_BASE_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace tolvo {

// What is left of the open file `fd`, read to its end (EINTR retried). With
// `max_bytes`, more than that many bytes fail with EFBIG, after reading at
// most one byte past the cap.
Result<std::string> read_fd(int fd, std::optional<size_t> max_bytes = std::nullopt);

// The same, except that past `max_bytes` it stops and returns the
// `max_bytes` + 1 bytes read: a longer result says the file goes on.
Result<std::string> read_fd_prefix(int fd, std::optional<size_t> max_bytes);

// Opens a file with the open(2) flags it is given.
using FileOpener = std::function<Result<UniqueFd>(int flags)>;

// The whole regular file that `open` opens. It is called with O_RDONLY |
// O_NONBLOCK | O_CLOEXEC, so a FIFO cannot hold the thread; the file is read
// in blocking mode. errno errors: those of `open`; then, before anything is
// read, EISDIR for a folder, EINVAL for any other kind of file, EFBIG when
// its size is over `max_bytes` (and should it grow meanwhile, once the read
// passes the cap by a byte). `status`, when given, receives the file's
// status once it is open, so that a caller may word a refusal its own way;
// it is left as it was when the open or fstat fails.
Result<std::string> read_regular(const FileOpener& open, std::optional<size_t> max_bytes = std::nullopt,
                                 struct stat* status = nullptr);

// open(2) of `path` with `flags`.
Result<UniqueFd> open_path(const std::filesystem::path& path, int flags);

// read_regular of the file at `path` (links in the path are followed):
// ENOENT when it does not exist.
Result<std::string> read_file(const std::filesystem::path& path, std::optional<size_t> max_bytes = std::nullopt);

// The errno that `e` carries (its first IoError), or 0.
int error_errno(const Error& e);

// Whether `e` says the file or a folder on its path does not exist.
bool is_not_found(const Error& e);

// Replaces `name` (one path segment) in the folder `dir_fd`, which must be
// open for reading (not O_PATH): `fill` writes the new content to a fresh
// temporary file created with permission bits `mode` (less the umask); then
// it is synced, renamed over `name`, and the folder synced. On failure the
// temporary file is removed and `name` is left as it was.
Status replace_file_at(int dir_fd, std::string_view name, mode_t mode, const std::function<Status(int fd)>& fill);

// replace_file_at for a `name` that must not exist: the synced temporary
// file takes the name only where nothing has it (EEXIST otherwise), so the
// file appears whole or not at all.
Status create_file_at(int dir_fd, std::string_view name, mode_t mode, const std::function<Status(int fd)>& fill);

// replace_file_at with `bytes` as the content.
Status write_file_atomic_at(int dir_fd, std::string_view name, std::string_view bytes, mode_t mode = 0666);

// The same for `path`, whose folder must exist (links in the folder's path
// are followed). Errors, each with its errno: "no file name in '{}'",
// "open folder '{}'", "write temp '{}'" (the temporary file), "rename temp
// to '{}'", "sync folder '{}'".
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

namespace detail {
// Makes the next temporary name use `suffix` instead of random characters
// (tests only: a link planted at a known temporary name).
void next_temp_suffix_for_testing(std::string suffix);
}  // namespace detail

}  // namespace tolvo

#endif  // TOLVO_LIB_BASE_FILE_H_
