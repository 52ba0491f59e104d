// UniqueFd: sole owner of an open file descriptor, closed when destroyed.
//
// A regular value type for one owner; not shared between threads.
#ifndef TOLVO_LIB_BASE_UNIQUE_FD_H_
#define TOLVO_LIB_BASE_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace tolvo {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  // The descriptor, or -1 when empty.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor and owns `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tolvo

#endif  // TOLVO_LIB_BASE_UNIQUE_FD_H_
