#include "src/host/git_status_queue.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "lib/runtime/deadline.h"
#include "lib/runtime/first_of.h"
#include "src/telemetry/stdout.h"

namespace tolvo::host {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTooManyWaiting =
    "too many git status requests waiting (the limit is {} requests and {} bytes); ask again later";
constexpr std::string_view kExiting = "the agent host is exiting; the worktree was not inspected";

// Owns the request and the root for as long as the inspection runs.
asio::awaitable<GitStatusQueue::Outcome> inspect_at(GitStatusRequest request, std::filesystem::path root) {
  co_return co_await inspect(request, std::move(root));
}

void write_default(std::string line) { telemetry::write_line(line); }

size_t text_bytes(const GitStatusRequest& r) {
  const auto size = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  return r.request_id.size() + r.session_id.size() + r.project_id.size() + size(r.authenticated_clone_url) +
         size(r.remote_name) + size(r.default_branch);
}

std::string refusal(const GitStatusRequest& r, std::string text) {
  return git_status_result_line(r, fail(std::move(text)));
}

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
  const size_t bytes = text_bytes(request);
  bool start = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->waiting.size() >= kGitStatusMaxWaiting ||
        state_->waiting_bytes + bytes > kGitStatusMaxWaitingBytes) {
      write_(refusal(request, fmt::format(kTooManyWaiting, kGitStatusMaxWaiting, kGitStatusMaxWaitingBytes)));
      return;
    }
    state_->waiting.push_back(std::move(request));
    state_->waiting_bytes += bytes;
    if (state_->running < concurrency_) {
      ++state_->running;
      start = true;
    }
  }
  if (!start) return;
  std::erase_if(tasks_, [](const runtime::TaskHandle<void>& t) { return t.is_finished(); });
  tasks_.push_back(runtime::spawn(workers_, drain(state_, inspect_, write_)));
}

asio::awaitable<void> GitStatusQueue::finish(runtime::Clock& clock, runtime::Clock::duration grace) {
  const runtime::Clock::time_point deadline = runtime::saturating_deadline(clock.now(), grace);
  bool in_time = true;
  for (runtime::TaskHandle<void>& t : tasks_) {
    auto sleep = clock.sleep_until(deadline);
    auto joined = t.join();
    if ((co_await runtime::first_of(std::move(sleep), std::move(joined))).index() == 0) {
      in_time = false;
      break;
    }
  }
  if (!in_time) {
    std::vector<GitStatusRequest> left;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      for (auto& [seq, r] : state_->running_requests) left.push_back(std::move(r));
      for (GitStatusRequest& r : state_->waiting) left.push_back(std::move(r));
      state_->running_requests.clear();
      state_->waiting.clear();
    }
    for (const GitStatusRequest& r : left) write_(refusal(r, std::string(kExiting)));
    // An ended inspection kills its git process.
    for (runtime::TaskHandle<void>& t : tasks_) t.abort();
    for (runtime::TaskHandle<void>& t : tasks_) (void)co_await t.join();
  }
  tasks_.clear();
}

// One of at most `concurrency` tasks: takes the first waiting request whose
// project has a slot free, until none does.
asio::awaitable<void> GitStatusQueue::drain(std::shared_ptr<State> state, Inspect inspect, Write write) {
  for (;;) {
    GitStatusRequest request;
    uint64_t seq = 0;
    {
      std::lock_guard lock(state->mu);
      auto it = std::find_if(state->waiting.begin(), state->waiting.end(), [&](const GitStatusRequest& r) {
        auto running = state->running_by_project.find(r.project_id);
        return running == state->running_by_project.end() || running->second < kGitStatusPerProject;
      });
      if (state->closed || it == state->waiting.end()) {
        --state->running;
        co_return;
      }
      request = std::move(*it);
      state->waiting.erase(it);
      state->waiting_bytes -= text_bytes(request);
      ++state->running_by_project[request.project_id];
      seq = state->next_seq++;
      state->running_requests.emplace(seq, request);
    }
    const Outcome outcome = co_await inspect(request);
    std::string line = git_status_result_line(request, outcome);
    std::lock_guard lock(state->mu);
    if (state->closed) co_return;  // the exit has answered it
    state->running_requests.erase(seq);
    if (--state->running_by_project[request.project_id] == 0) state->running_by_project.erase(request.project_id);
    // Writing only queues the line.
    write(std::move(line));
  }
}

}  // namespace tolvo::host
