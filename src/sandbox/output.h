// Waiting for a child while collecting its output with a fixed memory bound,
// and stopping a whole process group.
//
// Each stream keeps its first 1 MiB and its last 1 MiB, back to back; the
// bytes between are dropped and counted, so a caller that cuts the text
// further can say how much it really lost. Reading goes on to the end of each
// stream, so a talkative child never blocks on a full pipe.
#ifndef TOLVO_SRC_SANDBOX_OUTPUT_H_
#define TOLVO_SRC_SANDBOX_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"
#include "src/sandbox/child.h"
#include "src/sandbox/group.h"

namespace tolvo::sandbox::output {

inline constexpr size_t kStreamCap = 1048576;
inline constexpr size_t kReadChunk = 8192;

struct ProcessOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  std::uint64_t out_dropped = 0;  // bytes dropped between the head and tail of `out`
  std::uint64_t err_dropped = 0;  // the same for `err`
};

// One stream as read_bounded keeps it.
struct KeptStream {
  std::string bytes;  // the head, then the tail
  std::uint64_t dropped = 0;
};

// Waits until `child` has ended and is reaped. The pidfd can turn readable a
// moment before the child can be reaped, so the wait ends only with a status.
boost::asio::awaitable<Result<ExitStatus>> wait_for_exit(Child* child);

// Reads `fd` (closed at the end, or with the task when it never runs; empty
// gives nothing at once) to its end: at most `cap` bytes of head and `cap` of
// tail, and the count between.
boost::asio::awaitable<Result<KeptStream>> read_bounded(UniqueFd fd, size_t cap);

// Waits for the child's exit (until it is reaped) and both output streams at
// once, each stream bounded by `cap`. On success the group is left alone; on
// an error, or when the wait is abandoned (time-out or cancellation), the
// group is stopped with kill_process_group and the leader is killed at once.
boost::asio::awaitable<Result<ProcessOutput>> wait_with_bounded_output(Child child, size_t cap = kStreamCap);

// SIGTERM to the group now, SIGKILL two seconds later on `executor` if the
// group still exists. Ids of 0 and below do nothing (0 would be our own group).
// The group's leader should not have been reaped yet; the overload with a
// handle has no such need. Never throws (destructors call it): without
// memory for the timer, SIGKILL follows at once.
void kill_process_group(std::int32_t pgid, const boost::asio::any_io_executor& executor) noexcept;
void kill_process_group(ProcessGroup group, const boost::asio::any_io_executor& executor) noexcept;

// Outside the runtime: SIGTERM and SIGKILL back to back.
void kill_process_group(std::int32_t pgid);

}  // namespace tolvo::sandbox::output

#endif  // TOLVO_SRC_SANDBOX_OUTPUT_H_
