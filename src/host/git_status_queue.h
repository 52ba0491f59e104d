// GitStatusQueue: the git status requests of the control loop. Each request
// is answered as soon as its own inspection ends (the request id ties the
// answer to its request). At most `concurrency` requests inspect their
// worktrees at once, and at most kGitStatusPerProject of them for one
// project, so a project whose remote hangs cannot hold every slot: the
// requests of other projects pass the ones that wait for it. What waits is
// bounded in number and bytes; a request past the bound is answered at once
// with success false.
//
// submit() and finish() are called by the main task alone; inspections run
// as tasks on `workers`, and the queue's state is behind a mutex held only
// between suspensions.
#ifndef TOLVO_SRC_HOST_GIT_STATUS_QUEUE_H_
#define TOLVO_SRC_HOST_GIT_STATUS_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/task.h"
#include "src/git_project_fs/status.h"
#include "src/host/git_status.h"

namespace tolvo::host {

inline constexpr size_t kGitStatusConcurrency = 4;
inline constexpr size_t kGitStatusPerProject = 2;
// Requests waiting for a slot, and the bytes of their texts.
inline constexpr size_t kGitStatusMaxWaiting = 256;
inline constexpr size_t kGitStatusMaxWaitingBytes = 4 << 20;
// How long the exit waits for inspections still running; then they end,
// their git processes with them.
inline constexpr std::chrono::seconds kGitStatusShutdownGrace{2};

class GitStatusQueue {
 public:
  using Outcome = Result<git_project_fs::status::WorktreeStatus>;
  // Inspects one request.
  using Inspect = std::function<boost::asio::awaitable<Outcome>(GitStatusRequest)>;
  // Writes one result line (the default: telemetry::write_line).
  using Write = std::function<void(std::string)>;

  // inspect() of each request under `workspace_root`.
  static Inspect inspect_under(std::filesystem::path workspace_root);

  GitStatusQueue(boost::asio::any_io_executor workers, Inspect inspect, Write write = {},
                 size_t concurrency = kGitStatusConcurrency);
  GitStatusQueue(const GitStatusQueue&) = delete;
  GitStatusQueue& operator=(const GitStatusQueue&) = delete;

  // Queues the request, or answers it at once when the waiting requests are
  // at their bound; starts an inspection task while a slot is free.
  void submit(GitStatusRequest request);

  // Waits up to `grace` on `clock` for every request submitted so far to be
  // answered; then ends the inspections still running and answers them, and
  // the requests still waiting, with success false.
  boost::asio::awaitable<void> finish(runtime::Clock& clock, runtime::Clock::duration grace = kGitStatusShutdownGrace);

 private:
  struct State {
    std::mutex mu;
    // All guarded by mu.
    std::deque<GitStatusRequest> waiting;
    size_t waiting_bytes = 0;
    std::map<std::string, size_t> running_by_project;
    std::map<uint64_t, GitStatusRequest> running_requests;  // answered by the exit if it ends them
    uint64_t next_seq = 0;
    size_t running = 0;  // drain tasks
    bool closed = false;  // the exit has answered what was left
  };
  static boost::asio::awaitable<void> drain(std::shared_ptr<State> state, Inspect inspect, Write write);

  boost::asio::any_io_executor workers_;
  Inspect inspect_;
  Write write_;
  const size_t concurrency_;
  std::shared_ptr<State> state_;
  std::vector<runtime::TaskHandle<void>> tasks_;  // the main task's alone
};

}  // namespace tolvo::host

#endif  // TOLVO_SRC_HOST_GIT_STATUS_QUEUE_H_
