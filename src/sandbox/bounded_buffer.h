// The bytes of one output stream as read_bounded keeps them: the first `cap`
// bytes (the head), a count of the bytes dropped after them, and the last
// `cap` bytes (the tail, a ring that wraps around). Head, room for the marker
// and tail share one buffer, so a stream never holds more than twice the cap
// plus 64 bytes, and the result is made in place.
//
// The head grows by doubling from 8 KiB; with a cap of 8 KiB times a power
// of two (1 MiB is one) no growth overshoots it. A BoundedBuffer belongs to
// one task at a time.
#ifndef TOLVO_SRC_SANDBOX_BOUNDED_BUFFER_H_
#define TOLVO_SRC_SANDBOX_BOUNDED_BUFFER_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tolvo::sandbox {

class BoundedBuffer {
 public:
  // Room kept between head and tail; more than any marker needs.
  static constexpr size_t kMarkerRoom = 64;

  explicit BoundedBuffer(size_t cap) : cap_(cap) {}

  // Appends `n` bytes of the stream.
  void push(const char* p, size_t n) {
    if (!spilled_) {
      const size_t to_head = std::min(cap_ - buf_.size(), n);
      grow_head(to_head);
      buf_.append(p, to_head);
      p += to_head;
      n -= to_head;
      if (n == 0) return;
      spill();
    }
    const size_t fill = std::min(n, cap_ - tail_len_);
    buf_.append(p, fill);
    tail_len_ += fill;
    p += fill;
    n -= fill;
    if (n == 0) return;
    dropped_ += n;  // once the tail is full, every new byte pushes out its oldest
    char* ring = buf_.data() + cap_ + kMarkerRoom;
    if (n >= cap_) {
      std::memcpy(ring, p + n - cap_, cap_);
      start_ = 0;
      return;
    }
    const size_t first = std::min(n, cap_ - start_);
    std::memcpy(ring + start_, p, first);
    std::memcpy(ring, p + first, n - first);
    start_ = (start_ + n) % cap_;
  }

  // How many bytes lie between head and tail.
  std::uint64_t dropped() const { return dropped_; }

  // The bytes held, for the memory bound.
  size_t capacity() const { return buf_.capacity(); }

  // The head, then `marker` (meant for when bytes were dropped), then the
  // tail, oldest byte first. Leaves the buffer empty.
  std::string take(std::string_view marker) {
    if (!spilled_) return std::string(std::move(buf_)).append(marker);
    char* ring = buf_.data() + cap_ + kMarkerRoom;
    std::rotate(ring, ring + start_, ring + tail_len_);
    if (marker.size() > kMarkerRoom) {
      std::string out = buf_.substr(0, cap_);
      out.append(marker).append(ring, tail_len_);
      return out;
    }
    std::memcpy(buf_.data() + cap_, marker.data(), marker.size());
    std::memmove(buf_.data() + cap_ + marker.size(), ring, tail_len_);
    buf_.resize(cap_ + marker.size() + tail_len_);
    return std::move(buf_);
  }

 private:
  static constexpr size_t kFirstHead = 8192;

  void grow_head(size_t more) {
    if (buf_.size() + more <= buf_.capacity()) return;
    size_t want = std::max(kFirstHead, buf_.capacity());
    while (want < buf_.size() + more) want *= 2;
    buf_.reserve(std::min(cap_, want));
  }

  // The head is full: make room for the marker and the whole tail at once.
  void spill() {
    spilled_ = true;
    buf_.reserve(cap_ + kMarkerRoom + cap_);
    buf_.append(kMarkerRoom, '\0');
  }

  const size_t cap_;
  std::string buf_;         // head, then (once spilled) the marker room and the tail ring
  bool spilled_ = false;    // the head is full and bytes went to the tail
  size_t tail_len_ = 0;     // bytes in the ring, at most cap_
  size_t start_ = 0;        // the ring's oldest byte once it is full
  std::uint64_t dropped_ = 0;
};

}  // namespace tolvo::sandbox

#endif  // TOLVO_SRC_SANDBOX_BOUNDED_BUFFER_H_
