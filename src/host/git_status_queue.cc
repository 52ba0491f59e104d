#include "src/host/git_status_queue.h"

#include <utility>

#include "src/telemetry/stdout.h"

namespace tolvo::host {
namespace {

namespace asio = boost::asio;

// Owns the request and the root for as long as the inspection runs.
asio::awaitable<GitStatusQueue::Outcome> inspect_at(GitStatusRequest request, std::filesystem::path root) {
  co_return co_await inspect(request, std::move(root));
}

void write_default(std::string line) { telemetry::write_line(line); }

}  // namespace

GitStatusQueue::Inspect GitStatusQueue::inspect_under(std::filesystem::path workspace_root) {
  return [root = std::move(workspace_root)](GitStatusRequest request) { return inspect_at(std::move(request), root); };
}

GitStatusQueue::GitStatusQueue(asio::any_io_executor workers, Inspect inspect, Write write, size_t concurrency)
    : workers_(std::move(workers)),
      inspect_(std::move(inspect)),
      write_(write ? std::move(write) : Write(write_default)),
      concurrency_(concurrency > 0 ? concurrency : 1),
      state_(std::make_shared<State>()) {}

void GitStatusQueue::submit(GitStatusRequest request) {
  bool start = false;
  {
    std::lock_guard lock(state_->mu);
    state_->waiting.emplace_back(state_->next_seq++, std::move(request));
    if (state_->running < concurrency_) {
      ++state_->running;
      start = true;
    }
  }
  if (!start) return;
  std::erase_if(tasks_, [](const runtime::TaskHandle<void>& t) { return t.is_finished(); });
  tasks_.push_back(runtime::spawn(workers_, drain(state_, inspect_, write_)));
}

asio::awaitable<void> GitStatusQueue::finish() {
  for (runtime::TaskHandle<void>& t : tasks_) (void)co_await t.join();
  tasks_.clear();
}

// One of at most `concurrency` tasks: takes requests in order of arrival
// until none waits.
asio::awaitable<void> GitStatusQueue::drain(std::shared_ptr<State> state, Inspect inspect, Write write) {
  for (;;) {
    std::pair<uint64_t, GitStatusRequest> item;
    {
      std::lock_guard lock(state->mu);
      if (state->waiting.empty()) {
        --state->running;
        co_return;
      }
      item = std::move(state->waiting.front());
      state->waiting.pop_front();
    }
    const Outcome outcome = co_await inspect(item.second);
    std::string line = git_status_result_line(item.second, outcome);
    std::lock_guard lock(state->mu);
    state->done.emplace(item.first, std::move(line));
    // Writing only queues the line, so it is done under the lock that keeps
    // the order.
    for (auto it = state->done.begin(); it != state->done.end() && it->first == state->next_write;
         it = state->done.erase(it)) {
      write(std::move(it->second));
      ++state->next_write;
    }
  }
}

}  // namespace tolvo::host
