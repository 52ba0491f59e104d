// GitStatusQueue: the git status requests of the control loop. At most
// `concurrency` requests inspect their worktrees at once (each runs its git
// commands one after another, so this bounds the host's git processes);
// the rest wait in order of arrival, and the result lines are written in
// order of arrival too: a request that finished early waits for the ones
// before it.
//
// submit() and finish() are called by the main task alone; inspections run
// as tasks on `workers`, and the queue's state is behind a mutex held only
// between suspensions.
#ifndef TOLVO_SRC_HOST_GIT_STATUS_QUEUE_H_
#define TOLVO_SRC_HOST_GIT_STATUS_QUEUE_H_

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
#include "lib/runtime/task.h"
#include "src/git_project_fs/status.h"
#include "src/host/git_status.h"

namespace tolvo::host {

inline constexpr size_t kGitStatusConcurrency = 4;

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

  // Queues the request; starts an inspection task while fewer than
  // `concurrency` run.
  void submit(GitStatusRequest request);

  // Waits until every request submitted so far has written its line.
  boost::asio::awaitable<void> finish();

 private:
  struct State {
    std::mutex mu;
    // All guarded by mu.
    std::deque<std::pair<uint64_t, GitStatusRequest>> waiting;
    std::map<uint64_t, std::string> done;  // lines waiting for earlier ones
    uint64_t next_seq = 0;
    uint64_t next_write = 0;
    size_t running = 0;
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
