// The process's standard output, shared by log lines and the control
// protocol's notification lines.
//
// One line is written at a time, whole, so no two lines ever interleave, and
// no caller waits on the parent's pipe. When nothing is queued or being
// written, the caller writes its line itself with one non-blocking write
// (no thread hand-off for a line that the pipe takes at once). Otherwise, and
// for what a full pipe did not take, the line is queued for one writer
// thread: a parent that stops reading stalls that thread alone. An output
// that cannot be written without waiting (no RWF_NOWAIT for it) goes through
// the thread alone. The queue is bounded by bytes:
//  - log lines (write_log_line) are dropped when the queue holds
//    kStdoutQueueBytes or more; the writer counts them and, once the queue
//    has drained below half its bound, logs kDroppedLinesLog with `dropped`;
//  - notification lines (write_line) are never dropped. They come only from
//    control lines (and a debounced token request), so the control loop
//    bounds them: it calls wait_for_notification_room() before it starts
//    work that answers, and that wait is the only one a full pipe causes.
// Once a write fails for good (the parent closed its end), every later line
// is discarded and no wait blocks.
//
// Thread-safe: any thread may call any function at any time.
#ifndef TOLVO_SRC_TELEMETRY_STDOUT_H_
#define TOLVO_SRC_TELEMETRY_STDOUT_H_

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tolvo::telemetry {

inline constexpr size_t kStdoutQueueBytes = 8 << 20;
// Queued notification bytes above which wait_for_notification_room() waits.
inline constexpr size_t kNotificationQueueBytes = 1 << 20;
inline constexpr std::string_view kDroppedLinesLog = "dropped log lines while standard output was full";

// Queues a notification line (a line feed is added); never dropped.
void write_line(std::string_view line);

// Queues a log line (a line feed is added); dropped and counted when the
// queue is full.
void write_log_line(std::string_view line);

// Blocks until the queued notification lines are below
// kNotificationQueueBytes, the output is broken, or release_waits() ran.
void wait_for_notification_room();

// Makes every current and later wait_for_notification_room() return at once
// (shutdown: the parent that stopped reading must not hold the exit).
void release_waits();

// Blocks until every line queued before the call is written (or discarded
// on a broken output); false when `timeout` passes first.
bool flush_stdout(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_STDOUT_H_
