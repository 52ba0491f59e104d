#include "lib/runtime/task_local.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/blocking.h"
#include "lib/runtime/child.h"
#include "lib/runtime/notify.h"
#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"

namespace tolvo::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

struct Named : TaskLocal {
  explicit Named(int n) : id(n) {}
  int id;
};

int current_id() {
  const auto* named = dynamic_cast<const Named*>(current_task_local());
  return named == nullptr ? 0 : named->id;
}

// What one task saw: the id current at each of its steps, and the threads
// that ran them.
struct Seen {
  std::mutex mu;
  std::vector<int> ids;
  std::set<std::thread::id> threads;
  void note() {
    std::lock_guard lock(mu);
    ids.push_back(current_id());
    threads.insert(std::this_thread::get_id());
  }
};

awaitable<void> hops(Seen& seen, int n) {
  for (int i = 0; i < n; ++i) {
    seen.note();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  seen.note();
}

// The run bound to a value, and what it starts: a task on the workers'
// executor, two children of a group, a blocking function.
awaitable<void> bound_run(asio::any_io_executor workers, Seen& run, Seen& spawned, Seen& children, Seen& blocking) {
  co_await hops(run, 20);
  TaskHandle<void> task = spawn(workers, hops(spawned, 20));
  (void)co_await task.join();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_await asio::experimental::make_parallel_group(spawn_child(ex, hops(children, 10)),
                                                   spawn_child(ex, hops(children, 10)))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto note = [&blocking] { blocking.note(); };
  co_await run_blocking(std::move(note));
  run.note();
}

// Every step of a bound task, and of what it starts, sees its value on
// whichever worker runs it; a task running beside it on the same workers
// never does.
TEST(TaskLocal, FollowsTheTaskAndWhatItStartsAndNothingElse) {
  auto rt = testing::make_runtime(4);
  Seen run, spawned, children, blocking, beside;
  auto local = std::make_shared<Named>(7);
  auto outer = [&]() -> awaitable<void> {
    EXPECT_EQ(current_id(), 0);
    TaskHandle<void> other = spawn(rt->executor(), hops(beside, 200));
    asio::any_io_executor bound = with_task_local(co_await asio::this_coro::executor, local);
    co_await spawn_child(bound, bound_run(rt->executor(), run, spawned, children, blocking))(asio::use_awaitable);
    EXPECT_EQ(current_id(), 0) << "the value stays in the bound run";
    (void)co_await other.join();
  };
  TaskHandle<void> top = spawn(rt->executor(), outer());
  (void)rt->block_on(top.join());

  for (Seen* s : {&run, &spawned, &children, &blocking}) {
    ASSERT_FALSE(s->ids.empty());
    EXPECT_EQ(std::set<int>(s->ids.begin(), s->ids.end()), std::set<int>{7});
  }
  EXPECT_EQ(std::set<int>(beside.ids.begin(), beside.ids.end()), std::set<int>{0});
  EXPECT_EQ(current_id(), 0);
}

TEST(TaskLocal, WithoutAValueTheExecutorIsUnchanged) {
  auto rt = testing::make_runtime(1);
  asio::any_io_executor ex = rt->executor();
  EXPECT_EQ(with_task_local(ex, nullptr), ex);
  auto local = std::make_shared<Named>(1);
  asio::any_io_executor bound = with_task_local(ex, local);
  EXPECT_NE(bound, ex);
  EXPECT_EQ(with_task_local(bound, local), bound) << "wrapped once";
}

}  // namespace
}  // namespace tolvo::runtime
