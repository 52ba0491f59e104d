#include "src/host/git_status_queue.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"

namespace tolvo::host {
namespace {

namespace asio = boost::asio;

// Counts the inspections under way; each yields to the other tasks for
// longer the earlier it arrived, so answers come back out of order unless
// the queue puts them back in order.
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
  // several at once shows it whatever the scheduling; one that runs them one
  // at a time ends the wait at its bound with a single one running.
  if (r.request_id == "0") {
    for (int i = 0; i < 1'000'000 && c.calls.load() < 2; ++i) co_await asio::post(ex, asio::use_awaitable);
  }
  for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
  c.running.fetch_sub(1);
  git_project_fs::status::WorktreeStatus status;
  status.head_branch = "b" + r.request_id;
  co_return status;
}

TEST(GitStatusQueue, BurstRunsAFewAtOnceAndAnswersInOrder) {
  auto rt = runtime::testing::make_runtime(8);
  CountingInspect counts;
  std::mutex mu;
  std::vector<std::string> lines;
  auto inspect = [&counts](GitStatusRequest r) { return counted(counts, std::move(r)); };
  auto write = [&](std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  };
  GitStatusQueue queue(rt->executor(), inspect, write);
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    GitStatusRequest r;
    r.request_id = std::to_string(i);
    r.session_id = "s";
    queue.submit(std::move(r));
  }
  rt->block_on(queue.finish());

  EXPECT_EQ(counts.calls.load(), kRequests);
  EXPECT_LE(counts.most.load(), static_cast<int>(kGitStatusConcurrency));
  EXPECT_GT(counts.most.load(), 1) << "requests ran one at a time";
  ASSERT_EQ(lines.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_NE(lines[i].find("\"request_id\":\"" + std::to_string(i) + "\""), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("\"head_branch\":\"b" + std::to_string(i) + "\""), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace tolvo::host
