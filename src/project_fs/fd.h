// UniqueFd: an owned file descriptor, closed when the owner goes away.
// Move-only; not shared between threads without synchronisation.
#ifndef TOLVO_SRC_PROJECT_FS_FD_H_
#define TOLVO_SRC_PROJECT_FS_FD_H_

#include <unistd.h>

#include <utility>

namespace tolvo::project_fs {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace tolvo::project_fs

#endif  // TOLVO_SRC_PROJECT_FS_FD_H_
