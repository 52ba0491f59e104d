#include "src/telemetry/stdout.h"

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "lib/base/unique_fd.h"
#include "src/telemetry/log.h"

namespace tolvo::telemetry {
namespace {

constexpr std::string_view kTarget = "tolvo::telemetry::stdout";
// Lines joined into one write(2), so that a burst costs few system calls.
constexpr size_t kBatchBytes = 256 << 10;
// How long a normal exit waits for queued lines: a parent that stopped
// reading must not hold the exit.
constexpr std::chrono::seconds kExitFlush{2};

struct Line {
  std::string text;  // with its line feed
  bool notification;
};

// Writes all of `buf` to standard output (waiting while a non-blocking pipe
// is full, rather than cut the line); false when the output is broken.
bool write_stdout(const std::string& buf) { return write_all(STDOUT_FILENO, buf) == 0; }

// One attempt to write `line` and its line feed without waiting: the bytes
// written, or -1 with errno (EAGAIN: the output is full).
ssize_t write_now(std::string_view line) {
  char feed = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&feed, 1}};
  return ::pwritev2(STDOUT_FILENO, parts, 2, -1, RWF_NOWAIT);
}

class Writer {
 public:
  // A line goes straight to the descriptor, on the caller's thread, when
  // nothing is queued or being written and the output takes it without
  // waiting; otherwise (a full pipe, a line being written, an output that
  // cannot be written without waiting) it is queued for the writer thread.
  void push(std::string_view line, bool notification) {
    std::unique_lock lock(mu_);
    if (broken_) return;
    if (!notification && bytes_ >= kStdoutQueueBytes) {
      ++dropped_;
      return;
    }
    if (queue_.empty() && !writing_ && direct_ && !refused_locked()) {
      writing_ = true;
      ++queued_seq_;
      lock.unlock();
      const ssize_t n = write_now(line);
      const int err = n < 0 ? errno : 0;
      lock.lock();
      writing_ = false;
      const size_t done = n < 0 ? 0 : static_cast<size_t>(n);
      if (done == line.size() + 1) {
        ++written_seq_;
        if (!queue_.empty()) work_.notify_one();
        room_.notify_all();
        return;
      }
      if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        if (err == EINVAL || err == ENOSYS) {
          direct_ = false;  // the kernel cannot write without waiting
        } else if (err == EOPNOTSUPP) {
          refused_ = identity();  // this output cannot; another one later may
        } else {
          break_locked();  // the parent closed its end
          ++written_seq_;  // this line, discarded
          room_.notify_all();
          return;
        }
      }
      // The rest goes first: lines queued meanwhile came after it.
      std::string rest;
      if (done < line.size()) rest.append(line.substr(done));
      rest.push_back('\n');
      enqueue_locked(std::move(rest), notification, /*front=*/true);
      return;
    }
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    ++queued_seq_;
    enqueue_locked(std::move(text), notification, /*front=*/false);
  }

  void wait_for_notification_room() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return broken_ || released_ || notification_bytes_ < kNotificationQueueBytes; });
  }

  void release_waits() {
    std::lock_guard lock(mu_);
    released_ = true;
    room_.notify_all();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const uint64_t target = queued_seq_;
    auto done = [&] { return broken_ || written_seq_ >= target; };
    if (timeout == std::chrono::milliseconds::max()) {
      room_.wait(lock, done);
      return true;
    }
    return room_.wait_for(lock, timeout, done);
  }

 private:
  // What standard output is open on: device and inode.
  static std::optional<std::pair<dev_t, ino_t>> identity() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return std::nullopt;
    return std::pair(st.st_dev, st.st_ino);
  }

  // True while standard output is still the one that refused a write
  // without waiting.
  bool refused_locked() {
    if (!refused_) return false;
    if (identity() == refused_) return true;
    refused_.reset();
    return false;
  }

  // Queues a line already counted in queued_seq_ and wakes the writer thread
  // when it may write.
  void enqueue_locked(std::string text, bool notification, bool front) {
    start_locked();
    bytes_ += text.size();
    if (notification) notification_bytes_ += text.size();
    if (front) {
      queue_.push_front(Line{std::move(text), notification});
    } else {
      queue_.push_back(Line{std::move(text), notification});
    }
    if (!writing_) work_.notify_one();
  }

  // Every later line is discarded, and every queued one counts as written.
  void break_locked() {
    broken_ = true;
    written_seq_ += queue_.size();
    queue_.clear();
    bytes_ = notification_bytes_ = 0;
  }

  void start_locked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
    // A program that returns from main() still writes what it queued.
    std::atexit([] { flush_stdout(kExitFlush); });
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "stdout-writer");
    std::string buf;
    for (;;) {
      size_t taken = 0, notes = 0, lines = 0;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return !queue_.empty() && !writing_; });
        buf.clear();
        while (!queue_.empty() && (buf.empty() || buf.size() + queue_.front().text.size() <= kBatchBytes)) {
          Line& line = queue_.front();
          buf += line.text;
          if (line.notification) notes += line.text.size();
          queue_.pop_front();
          ++lines;
        }
        taken = buf.size();
        writing_ = true;
      }
      const bool ok = write_stdout(buf);
      if (buf.capacity() > kBatchBytes) std::string().swap(buf);  // one huge line is not kept
      uint64_t report = 0;
      {
        std::lock_guard lock(mu_);
        writing_ = false;
        bytes_ -= taken;
        notification_bytes_ -= notes;
        if (!ok) break_locked();
        if (!broken_ && dropped_ > 0 && bytes_ < kStdoutQueueBytes / 2) {
          report = dropped_;
          dropped_ = 0;
        }
      }
      // Through the pipeline, so that the reporting layers see it too. It
      // is queued before this batch counts as written: a flush that waited
      // for the batch finds the report queued.
      if (report > 0) log::warn(kTarget, kDroppedLinesLog, {{"dropped", static_cast<unsigned long long>(report)}});
      {
        std::lock_guard lock(mu_);
        written_seq_ += lines;
        room_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable work_;  // the writer waits for lines
  std::condition_variable room_;  // flushes and room waits
  // All guarded by mu_.
  std::deque<Line> queue_;
  size_t bytes_ = 0;               // queued bytes, lines being written included
  size_t notification_bytes_ = 0;  // the notification share of bytes_
  uint64_t queued_seq_ = 0;        // lines queued so far
  uint64_t written_seq_ = 0;       // lines written or discarded so far
  uint64_t dropped_ = 0;           // log lines dropped since the last report
  bool writing_ = false;           // a caller or the writer thread is writing lines
  bool direct_ = true;             // callers may try to write their lines themselves (RWF_NOWAIT)
  std::optional<std::pair<dev_t, ino_t>> refused_;  // the output that refused RWF_NOWAIT
  bool started_ = false;
  bool broken_ = false;
  bool released_ = false;
};

// Never destroyed: its thread runs until the process ends.
Writer& writer() {
  static Writer* w = new Writer;
  return *w;
}

}  // namespace

void write_line(std::string_view line) { writer().push(line, true); }

void write_log_line(std::string_view line) { writer().push(line, false); }

void wait_for_notification_room() { writer().wait_for_notification_room(); }

void release_waits() { writer().release_waits(); }

bool flush_stdout(std::chrono::milliseconds timeout) { return writer().flush(timeout); }

}  // namespace tolvo::telemetry
