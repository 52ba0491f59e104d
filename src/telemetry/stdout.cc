#include "src/telemetry/stdout.h"

#include <cerrno>
#include <mutex>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace tolvo::telemetry {
namespace {

std::mutex& stdout_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void write_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(stdout_mutex());
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking pipe that is full: wait rather than cut the line.
      pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tolvo::telemetry
