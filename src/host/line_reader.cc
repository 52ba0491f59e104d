/*
 * Splits a descriptor's bytes into lines through one buffer: next() searches buf_ for a line feed
 * and has fill() append more input only when none is found. start_ and scan_ are offsets into
 * buf_, so they are reset whenever its front is dropped. interrupt() sets a flag and then writes
 * to a pipe that fill() polls beside the input, which ends a wait in progress.
 */
#include "src/host/line_reader.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "lib/base/utf8.h"

namespace tolvo::host {
namespace {

constexpr size_t kReadBytes = 64 << 10;

}  // namespace

LineReader::LineReader(int fd, size_t max_line) : fd_(fd), max_(max_line) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wake_read_.reset(wake[0]);
  wake_write_.reset(wake[1]);
}

void LineReader::interrupt() {
  // Set before the write, so a poll woken by the byte finds the flag. The byte is never read back.
  interrupted_.store(true);
  if (wake_write_.valid()) {
    const char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
  }
}

bool LineReader::fill(bool* error) {
  for (;;) {
    if (interrupted_.load()) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, wake_read_.valid() ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *error = true;
      return false;
    }
    if (interrupted_.load()) return false;
    // Only the wake pipe fired; a hangup also sets revents and goes on to read().
    if (fds[0].revents == 0) continue;
    const size_t old = buf_.size();
    buf_.resize(old + kReadBytes);
    const ssize_t n = ::read(fd_, buf_.data() + old, kReadBytes);
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) return true;
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    *error = true;
    return false;
  }
}

ReadOutcome LineReader::next(std::string* line) {
  line->clear();
  for (;;) {
    if (interrupted_.load()) return ReadOutcome::kEnd;
    const size_t nl = buf_.find('\n', scan_);
    if (nl != std::string::npos) {
      const size_t len = nl - start_;
      const size_t begin = start_;
      start_ = scan_ = nl + 1;
      if (discarding_ || len > max_) {
        // With a limit of 10, 65536 bytes without a line feed and then 100 before one give 65636.
        skipped_ = discarding_ ? skipped_ + len : len;
        discarding_ = false;
        buf_.erase(0, start_);
        buf_.shrink_to_fit();  // the long line's buffer goes back
        start_ = scan_ = 0;
        return ReadOutcome::kTooLong;
      }
      line->assign(buf_, begin, len);
      if (line->ends_with('\r')) line->pop_back();
      return utf8::is_valid(*line) ? ReadOutcome::kLine : ReadOutcome::kNotUtf8;
    }
    // No line feed yet: drop what has been consumed, and the pending bytes
    // of a line already over the limit.
    if (!discarding_ && buf_.size() - start_ > max_) {
      discarding_ = true;
      skipped_ = buf_.size() - start_;
      std::string().swap(buf_);
    } else if (discarding_) {
      skipped_ += buf_.size() - start_;
      buf_.clear();
    } else {
      buf_.erase(0, start_);
    }
    start_ = 0;
    // The bytes kept were already searched, so the next find starts at the new input.
    scan_ = buf_.size();
    if (eof_) {
      if (discarding_) {
        discarding_ = false;
        std::string().swap(buf_);
        return ReadOutcome::kTooLong;
      }
      if (buf_.empty()) return ReadOutcome::kEnd;
      line->swap(buf_);
      buf_.clear();
      scan_ = 0;
      if (line->ends_with('\r')) line->pop_back();
      return utf8::is_valid(*line) ? ReadOutcome::kLine : ReadOutcome::kNotUtf8;
    }
    bool error = false;
    // False with neither error nor interrupt means eof_ was set: the loop runs once more to
    // deliver an unterminated last line.
    if (!fill(&error)) {
      if (error) return ReadOutcome::kError;
      if (interrupted_.load()) return ReadOutcome::kEnd;
    }
  }
}

}  // namespace tolvo::host
