/*
 * Copies a file's content by the cheapest route that works: a clone, then copy_file_range, then
 * plain reads and writes.
 */
#include "src/paths/copy_contents.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvo::paths {
namespace {

std::unexpected<Error> errno_error(int code) { return std::unexpected(Error::from_errno(code)); }

Status read_write(int src, int dst, off_t at) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::pread(src, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno);
    if (n == 0) return {};
    // pwrite may take fewer bytes than asked, so the rest is sent again from `done`.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(dst, buf + done, static_cast<size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno_error(errno);
      done += w;
    }
    at += n;
  }
}

}  // namespace

Status copy_contents(int src, int dst, off_t size) {
  // The size only decides whether a clone is tried; the loops below run to end of file.
  if (size > 0 && ::ioctl(dst, FICLONE, src) == 0) return {};
  // Explicit offsets: the copy starts at the source's first byte whatever
  // its descriptor's position.
  loff_t in = 0;
  loff_t out = 0;
  while (true) {
    const ssize_t n = ::copy_file_range(src, &in, dst, &out, size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    // Falling back is allowed only while `in` is 0. Once bytes have been copied, an error is
    // returned and `dst` keeps the partial content.
    if (n < 0 && in == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                             errno == EPERM || errno == EBADF)) {
      return read_write(src, dst, 0);
    }
    if (n < 0) return errno_error(errno);
    if (n == 0) return {};
  }
}

}  // namespace tolvo::paths
