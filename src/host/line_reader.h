// LineReader: the control lines of a descriptor (standard input), one at a
// time. A line ends at a line feed (a carriage return before it is dropped);
// a last line without one counts.
//
// A line longer than its limit is never held whole: once the pending bytes
// pass the limit they are discarded as they arrive, up to the next line
// feed, and the buffer is released. So the reader holds at most the limit
// plus one read, whatever the parent sends.
//
// next() runs on one thread (the main task's, which it blocks while
// waiting for input); interrupt() may be called from any thread.
#ifndef TOLVO_SRC_HOST_LINE_READER_H_
#define TOLVO_SRC_HOST_LINE_READER_H_

#include <atomic>
#include <cstddef>
#include <string>

#include "lib/base/unique_fd.h"

namespace tolvo::host {

// The longest control line kept; credentials and git status requests are
// far shorter.
inline constexpr size_t kMaxControlLineBytes = 1 << 20;

// How one read ended.
enum class ReadOutcome { kLine, kNotUtf8, kTooLong, kEnd, kError };

class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = kMaxControlLineBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line into *line (without its line ending); kTooLong after a
  // line over the limit was skipped (skipped_bytes() tells its length);
  // kEnd at the end of input or once interrupted.
  ReadOutcome next(std::string* line);

  // Length of the last line skipped as too long, its line ending excluded.
  size_t skipped_bytes() const { return skipped_; }
  size_t max_line() const { return max_; }

  // Ends the reading: the read waiting now and every later one return kEnd,
  // lines already buffered included.
  void interrupt();

 private:
  // Reads more input into buf_; false at the end of input or when
  // interrupted, with *error set on a read error.
  bool fill(bool* error);

  const int fd_;
  const size_t max_;
  std::string buf_;    // unread input from start_
  size_t start_ = 0;   // where the next line begins in buf_
  size_t scan_ = 0;    // buf_ before this holds no line feed after start_
  bool discarding_ = false;
  size_t skipped_ = 0;
  bool eof_ = false;
  UniqueFd wake_read_, wake_write_;  // interrupt() writes to wake_write_
  std::atomic<bool> interrupted_{false};
};

}  // namespace tolvo::host

#endif  // TOLVO_SRC_HOST_LINE_READER_H_
