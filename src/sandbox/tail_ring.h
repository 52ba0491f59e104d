// The last `cap` bytes of a stream, kept in one buffer that grows to at most
// the cap's size and then wraps around; bytes pushed out are counted.
//
// Used by output::read_bounded for the tail of a command's output. A TailRing
// belongs to one task at a time.
#ifndef TOLVO_SRC_SANDBOX_TAIL_RING_H_
#define TOLVO_SRC_SANDBOX_TAIL_RING_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace tolvo::sandbox {

class TailRing {
 public:
  explicit TailRing(size_t cap) : cap_(cap) {}

  // Appends `n` bytes; the oldest fall out once `cap` bytes are held.
  void push(const char* p, size_t n) {
    const size_t fill = std::min(n, cap_ - buf_.size());
    buf_.append(p, fill);
    p += fill;
    n -= fill;
    if (n == 0) return;
    dropped_ += n;  // once full, every new byte pushes out the oldest
    if (n >= cap_) {
      std::memcpy(buf_.data(), p + n - cap_, cap_);
      start_ = 0;
      return;
    }
    const size_t first = std::min(n, cap_ - start_);
    std::memcpy(buf_.data() + start_, p, first);
    std::memcpy(buf_.data(), p + first, n - first);
    start_ = (start_ + n) % cap_;
  }

  // How many bytes fell out.
  std::uint64_t dropped() const { return dropped_; }

  // Appends the kept bytes to `out`, oldest first.
  void append_to(std::string* out) const {
    out->append(buf_, start_);
    out->append(buf_, 0, start_);
  }

 private:
  const size_t cap_;
  std::string buf_;   // grows to cap_, then wraps around
  size_t start_ = 0;  // the oldest byte once full
  std::uint64_t dropped_ = 0;
};

}  // namespace tolvo::sandbox

#endif  // TOLVO_SRC_SANDBOX_TAIL_RING_H_
