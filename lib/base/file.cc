/*
 * Reads whole files through descriptors and replaces files atomically. A read by path goes from
 * read_file through read_regular, which checks kind and size on the open descriptor, into read_fd
 * and read_fd_prefix. The writers all end in replace, which fills, syncs and closes a temporary
 * file in the destination's own folder, then renames it and syncs that folder. The only mutable
 * state shared between calls is the pending test suffix, kept under its mutex, and an atomic
 * counter.
 */
#include "lib/base/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "lib/base/unique_fd.h"

namespace tolvo {
namespace {

std::unexpected<Error> errno_error(int code) { return std::unexpected(Error::from_errno(code)); }

constexpr int kTempAttempts = 16;     // fresh names tried when one is taken
// The longest temporary name is 1 + 200 + 1 + 12 + 10 = 224 bytes, under the Linux limit of 255.
constexpr size_t kTempNameKeep = 200;  // bytes of the name kept, so the temporary name fits NAME_MAX
constexpr size_t kSuffixChars = 12;

std::mutex g_suffix_mutex;
std::string g_next_suffix;  // guarded by g_suffix_mutex

// Random lower-case letters and digits; a counter and the clock where the
// kernel has no random bytes to give.
std::string random_suffix() {
  {
    std::lock_guard lock(g_suffix_mutex);
    // A suffix set by a test serves once: the exchange empties it, so a retry after EEXIST draws a
    // random one.
    if (!g_next_suffix.empty()) return std::exchange(g_next_suffix, {});
  }
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[kSuffixChars];
  // GRND_NONBLOCK makes the call fail rather than wait; a short count also takes the fallback,
  // which overwrites the whole array.
  if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
    static std::atomic<unsigned long long> counter{0};
    unsigned long long x = counter.fetch_add(1) ^ static_cast<unsigned long long>(
                                                      std::chrono::steady_clock::now().time_since_epoch().count()) ^
                           (static_cast<unsigned long long>(::getpid()) << 32);
    for (unsigned char& c : raw) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top byte is taken because the low bits of a generator modulo a power of two repeat
      // with short periods.
      c = static_cast<unsigned char>(x >> 56);
    }
  }
  std::string out;
  // 256 is not a multiple of 36, so a to d come up slightly more often (8 byte values each against
  // 7). Names need to be distinct, not uniform.
  for (unsigned char c : raw) out.push_back(kAlphabet[c % kAlphabet.size()]);
  return out;
}

// A new temporary file beside `name` in `dir_fd`, never one that exists.
Result<UniqueFd> create_temp(int dir_fd, std::string_view name, mode_t mode, std::string* tmp) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    *tmp = fmt::format(".{}.{}.tolvo-tmp", name.substr(0, kTempNameKeep), random_suffix());
    const int fd = ::openat(dir_fd, tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    // Only a taken name is worth another try; other errors would meet the next name too.
    if (errno != EEXIST) return errno_error(errno);
  }
  return errno_error(EEXIST);
}

// Some file systems cannot sync a folder; the rename stands all the same.
bool sync_failed(int fd) { return ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS; }

std::function<Status(int)> bytes_filler(std::string_view bytes) {
  // The lambda holds a view, not a copy, so the bytes must outlive the returned function. Both
  // users run it before they return.
  return [bytes](int fd) -> Status {
    if (const int code = write_all(fd, bytes); code != 0) return errno_error(code);
    return {};
  };
}

// Where replace() failed, for the path form's error texts.
enum class Step { kTemp, kRename, kSyncFolder };

// Moves `tmp` to `target` only where nothing is at `target` (EEXIST).
int rename_noreplace(int dir_fd, const std::string& tmp, const std::string& target) {
  if (::renameat2(dir_fd, tmp.c_str(), dir_fd, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Any other code, EEXIST included, is the final answer; falling through on it would only ask the
  // same question again.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link refuses an existing name too.
  if (::linkat(dir_fd, tmp.c_str(), dir_fd, target.c_str(), 0) != 0) return errno;
  ::unlinkat(dir_fd, tmp.c_str(), 0);
  return 0;
}

// Common body of the writers. `step` is set before each stage, so after a failure it names the
// stage that failed, and `tmp_out` receives the last temporary name tried. Either pointer may be
// null.
Status replace(int dir_fd, std::string_view name, mode_t mode, const std::function<Status(int fd)>& fill,
               Step* step, std::string* tmp_out, bool over_existing = true) {
  Step ignored;
  if (step == nullptr) step = &ignored;
  *step = Step::kTemp;
  // The name is used relative to dir_fd: a slash could lead out of that folder, and a NUL would
  // cut the name short at c_str().
  if (name.empty() || name == "." || name == ".." || name.find('/') != name.npos || name.find('\0') != name.npos) {
    return errno_error(EINVAL);
  }
  std::string tmp;
  Result<UniqueFd> file = create_temp(dir_fd, name, mode, &tmp);
  // Set before the check, so that a failed open can still be reported with the name it tried.
  if (tmp_out != nullptr) *tmp_out = tmp;
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string target(name);
  Status done = fill(file->get());
  // The content must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (done && ::fsync(file->get()) != 0) done = errno_error(errno);
  // release() gives up ownership first, so the descriptor is not closed twice. The result counts
  // because some file systems report a failed write only at close.
  if (done && ::close(file->release()) != 0) done = errno_error(errno);
  if (done) {
    *step = Step::kRename;
    if (over_existing) {
      if (::renameat(dir_fd, tmp.c_str(), dir_fd, target.c_str()) != 0) done = errno_error(errno);
    } else if (const int code = rename_noreplace(dir_fd, tmp, target); code != 0) {
      done = errno_error(code);
    }
  }
  // A failed fill, sync, close or rename all end here, with the temporary name still in the
  // folder.
  if (!done) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return done;
  }
  *step = Step::kSyncFolder;
  // The rename has already happened: an error here concerns whether it survives a crash, and the
  // new content is in place.
  if (sync_failed(dir_fd)) return errno_error(errno);
  return {};
}

}  // namespace

namespace detail {
void next_temp_suffix_for_testing(std::string suffix) {
  std::lock_guard lock(g_suffix_mutex);
  g_next_suffix = std::move(suffix);
}
}  // namespace detail

Result<std::string> read_fd_prefix(int fd, std::optional<size_t> max_bytes) {
  std::string out;
  struct stat st {};
  // The size is only a hint for the reserve; the loop below reads until end of file whatever it
  // says.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<size_t>(st.st_size);
    out.reserve(max_bytes ? std::min(size, *max_bytes + 1) : size);
  }
  char buf[65536];
  while (true) {
    // With a cap, never more than one byte past it.
    size_t want = sizeof buf;
    // With a cap of 3 and nothing read, want is 4; with 3 bytes read it is 1, a probe for the end.
    // The subtraction cannot wrap, since a result past the cap has already been returned.
    if (max_bytes && *max_bytes - out.size() < want) want = *max_bytes - out.size() + 1;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (max_bytes && out.size() > *max_bytes) return out;
  }
}

Result<std::string> read_fd(int fd, std::optional<size_t> max_bytes) {
  Result<std::string> out = read_fd_prefix(fd, max_bytes);
  // The extra byte tells a file of exactly `max_bytes`, which passes, from a longer one.
  if (out && max_bytes && out->size() > *max_bytes) return errno_error(EFBIG);
  return out;
}

Result<std::string> read_regular(const FileOpener& open, std::optional<size_t> max_bytes, struct stat* status) {
  Result<UniqueFd> fd = open(O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  // Checking the descriptor rather than a path ties the answers to the very file that is read,
  // even if its name is moved meanwhile.
  if (::fstat(fd->get(), &st) != 0) return errno_error(errno);
  if (status != nullptr) *status = st;
  if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return errno_error(EINVAL);
  // An early refusal only: st_size can be less than what a read yields (files under /proc report
  // 0), so read_fd counts again.
  if (max_bytes && static_cast<uint64_t>(st.st_size) > *max_bytes) return errno_error(EFBIG);
  // A regular file never blocks; read on in blocking mode all the same.
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  return read_fd(fd->get(), max_bytes);
}

Result<UniqueFd> open_path(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return errno_error(errno);
  return fd;
}

Result<std::string> read_file(const std::filesystem::path& path, std::optional<size_t> max_bytes) {
  return read_regular([&path](int flags) { return open_path(path, flags); }, max_bytes);
}

int error_errno(const Error& e) {
  const IoError* io = e.find<IoError>();
  // 0 is no real errno, so an error without an IoError never passes for ENOENT in is_not_found.
  return io != nullptr ? io->code : 0;
}

bool is_not_found(const Error& e) { return error_errno(e) == ENOENT; }

Status replace_file_at(int dir_fd, std::string_view name, mode_t mode, const std::function<Status(int fd)>& fill) {
  return replace(dir_fd, name, mode, fill, nullptr, nullptr);
}

Status create_file_at(int dir_fd, std::string_view name, mode_t mode, const std::function<Status(int fd)>& fill) {
  return replace(dir_fd, name, mode, fill, nullptr, nullptr, /*over_existing=*/false);
}

Status write_file_atomic_at(int dir_fd, std::string_view name, std::string_view bytes, mode_t mode) {
  return replace_file_at(dir_fd, name, mode, bytes_filler(bytes));
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::string name = path.filename().native();
  // A bare file name has an empty parent, which open would refuse; "." means the current folder.
  const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
  const auto temp_error = [&](Error e, std::string_view tmp) {
    return fail(std::move(e).context(fmt::format("write temp '{}'", (parent / tmp).native())));
  };
  if (name.empty() || name == "." || name == "..") {
    return fail(Error::from_errno(EINVAL).context(fmt::format("no file name in '{}'", path.native())));
  }
  // One descriptor serves the temporary file, the rename and the sync, so renaming the folder
  // meanwhile cannot split the steps between two places.
  const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(Error::from_errno(errno).context(fmt::format("open folder '{}'", parent.native())));
  Step step = Step::kTemp;
  std::string tmp;
  Status s = replace(dir.get(), name, mode, bytes_filler(bytes), &step, &tmp);
  if (s) return {};
  switch (step) {
    case Step::kTemp:
      return temp_error(std::move(s.error()), tmp);
    case Step::kRename:
      return fail(std::move(s.error()).context(fmt::format("rename temp to '{}'", path.native())));
    case Step::kSyncFolder:
      break;
  }
  return fail(std::move(s.error()).context(fmt::format("sync folder '{}'", parent.native())));
}

}  // namespace tolvo
