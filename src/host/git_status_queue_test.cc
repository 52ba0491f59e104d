#include "src/host/git_status_queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/runtime/notify.h"
#include "lib/runtime/test_support.h"

namespace tolvo::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The result lines written, and a wait for a count of them.
struct Lines {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<nlohmann::json> lines;

  GitStatusQueue::Write writer() {
    return [this](std::string line) {
      std::lock_guard lock(mu);
      lines.push_back(nlohmann::json::parse(line));
      changed.notify_all();
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 30s, [&] { return lines.size() >= n; });
  }
  std::vector<nlohmann::json> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
};

GitStatusRequest request(std::string id, std::string project) {
  GitStatusRequest r;
  r.request_id = std::move(id);
  r.session_id = "s";
  r.project_id = std::move(project);
  return r;
}

// Counts the inspections under way; each yields to the other tasks for
// longer the earlier it arrived, so answers come back out of order.
struct CountingInspect {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
};

asio::awaitable<GitStatusQueue::Outcome> counted(CountingInspect& c, GitStatusRequest r) {
  const int now = c.running.fetch_add(1) + 1;
  int seen = c.most.load();
  while (now > seen && !c.most.compare_exchange_weak(seen, now)) {
  }
  c.calls.fetch_add(1);
  const int rounds = 1 + (200 - std::stoi(r.request_id)) / 10;
  auto ex = co_await asio::this_coro::executor;
  // The first holds until a second one has started, so a queue that runs
  // several at once shows it whatever the scheduling.
  if (r.request_id == "0") {
    for (int i = 0; i < 1'000'000 && c.calls.load() < 2; ++i) co_await asio::post(ex, asio::use_awaitable);
  }
  for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
  c.running.fetch_sub(1);
  git_project_fs::status::WorktreeStatus status;
  status.head_branch = "b" + r.request_id;
  co_return status;
}

TEST(GitStatusQueue, BurstRunsAFewAtOnceAndAnswersEachRequest) {
  auto rt = runtime::testing::make_runtime(8);
  CountingInspect counts;
  Lines lines;
  auto inspect = [&counts](GitStatusRequest r) { return counted(counts, std::move(r)); };
  GitStatusQueue queue(rt->executor(), inspect, lines.writer());
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) queue.submit(request(std::to_string(i), "p" + std::to_string(i % 8)));
  rt->block_on(queue.finish(runtime::real_clock(), 1h));

  EXPECT_EQ(counts.calls.load(), kRequests);
  EXPECT_LE(counts.most.load(), static_cast<int>(kGitStatusConcurrency));
  EXPECT_GT(counts.most.load(), 1) << "requests ran one at a time";
  std::set<std::string> answered;
  for (const nlohmann::json& line : lines.snapshot()) {
    const std::string id = line["request_id"];
    EXPECT_EQ(line["head_branch"], "b" + id);
    answered.insert(id);
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kRequests));
}

// Inspections of the project "hung" wait until they are ended; every other
// project's answer at once. `ended` counts the hung ones ended.
struct HungRemote {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  runtime::Notify never;

  GitStatusQueue::Inspect inspect() {
    return [this](GitStatusRequest r) -> asio::awaitable<GitStatusQueue::Outcome> {
      if (r.project_id != "hung") co_return fail("session worktree not found");
      started.fetch_add(1);
      struct Count {
        std::atomic<int>& n;
        ~Count() { n.fetch_add(1); }
      } count{ended};
      co_await never.wait();
      co_return fail("unreachable");
    };
  }
};

TEST(GitStatusQueue, AHungProjectHoldsNeitherOtherProjectsNorUnboundedMemory) {
  auto rt = runtime::testing::make_runtime(4);
  HungRemote remote;
  Lines lines;
  GitStatusQueue queue(rt->executor(), remote.inspect(), lines.writer());
  for (int i = 0; i < 4; ++i) queue.submit(request("h" + std::to_string(i), "hung"));
  queue.submit(request("other", "gone"));
  ASSERT_TRUE(lines.wait_for(1));
  EXPECT_EQ(lines.snapshot()[0]["request_id"], "other");
  EXPECT_EQ(lines.snapshot()[0]["success"], false);
  EXPECT_EQ(remote.started.load(), static_cast<int>(kGitStatusPerProject));

  // Waiting requests are bounded in bytes: big ones past it are answered at once.
  const std::string big(100'000, 'x');
  size_t refused = 0;
  for (int i = 0; i < 100; ++i) {
    const size_t before = lines.snapshot().size();
    queue.submit(request(big + std::to_string(i), "hung"));
    if (lines.snapshot().size() > before) {
      ++refused;
      const nlohmann::json last = lines.snapshot().back();
      EXPECT_EQ(last["success"], false);
      EXPECT_EQ(last["error"], fmt::format("too many git status requests waiting (the limit is {} requests and {} "
                                           "bytes); ask again later",
                                           kGitStatusMaxWaiting, kGitStatusMaxWaitingBytes));
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_LE((100 - refused) * big.size(), kGitStatusMaxWaitingBytes);
  EXPECT_GT((100 - refused + 1) * big.size(), kGitStatusMaxWaitingBytes - 1000);
  // And in number: of these, as many are refused as were waiting before.
  const size_t waiting = 2 + (100 - refused);
  for (size_t i = 0; i < kGitStatusMaxWaiting; ++i) queue.submit(request("n" + std::to_string(i), "hung"));
  EXPECT_EQ(lines.snapshot().size(), 1 + refused + waiting);

  // The exit waits out its grace, then ends the hung inspections and answers
  // every request left.
  runtime::ManualClock clock(runtime::ManualClock::Mode::kHeld);
  auto finishing = runtime::spawn(rt->executor(), queue.finish(clock, 2s));
  clock.wait_for_sleepers(1);
  EXPECT_EQ(remote.ended.load(), 0);
  clock.advance(2s);
  ASSERT_TRUE(rt->block_on(finishing.join()));
  EXPECT_EQ(remote.ended.load(), static_cast<int>(kGitStatusPerProject));
  const std::vector<nlohmann::json> all = lines.snapshot();
  std::set<std::string> ids;
  for (const nlohmann::json& line : all) ids.insert(line["request_id"].get<std::string>());
  EXPECT_EQ(ids.size(), all.size()) << "a request answered twice";
  EXPECT_EQ(all.size(), 5 + 100 + kGitStatusMaxWaiting);
  EXPECT_EQ(all.back()["error"], "the agent host is exiting; the worktree was not inspected");
}

}  // namespace
}  // namespace tolvo::host
