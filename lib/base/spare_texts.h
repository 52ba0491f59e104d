// Spare string buffers, handed back for reuse by whoever lets go of them. A
// run's text batches are written, sent and dropped one after another; a
// batch of 128 KiB or more is a block of its own from the kernel, whose pages
// are zeroed and mapped anew each time. With spares, a run's batches take
// turns in the same few buffers: the sender gives each buffer back once its
// bytes are sent, and the next batch is written into it.
//
// Thread-safe: give() may come from any thread (the one that drops the last
// slice of a sent buffer).
#ifndef TOLVO_LIB_BASE_SPARE_TEXTS_H_
#define TOLVO_LIB_BASE_SPARE_TEXTS_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tolvo {

class SpareTexts {
 public:
  // Keeps at most `count` spares, each with a room of at most `max_room`
  // bytes, and their rooms together at most `max_bytes`; a room under
  // `min_room` is not worth keeping (the heap reuses it).
  SpareTexts(size_t count, size_t min_room, size_t max_room, size_t max_bytes = SIZE_MAX)
      : count_(count), min_room_(min_room), max_room_(max_room), max_bytes_(max_bytes) {}

  // An empty string, with a spare's room when there is one.
  std::string take();
  // Keeps `text`'s room for a later take() when it is within bounds and there
  // is space; its bytes are dropped either way.
  void give(std::string text);

 private:
  const size_t count_;
  const size_t min_room_;
  const size_t max_room_;
  const size_t max_bytes_;
  std::mutex mu_;  // guards spare_ and bytes_
  std::vector<std::string> spare_;
  size_t bytes_ = 0;  // the rooms of spare_
};

}  // namespace tolvo

#endif  // TOLVO_LIB_BASE_SPARE_TEXTS_H_
