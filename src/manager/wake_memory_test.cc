// ResumeHere on a thread whose memory ran out. A binary of its own: it
// replaces the allocation functions.
#include "src/manager/wake.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/foreign_step.h"

namespace tolvo::manager::testing {

// While set, the calling thread's operator new fails, as it does when memory
// runs out; while `posts_fail` is set too, so does std::aligned_alloc, where
// asio takes the memory of a posted job.
thread_local bool allocations_fail = false;
thread_local bool posts_fail = false;

}  // namespace tolvo::manager::testing

void* operator new(std::size_t n) {
  if (tolvo::manager::testing::allocations_fail) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (tolvo::manager::testing::allocations_fail && tolvo::manager::testing::posts_fail) return nullptr;
  void* p = nullptr;
  return ::posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size) == 0 ? p : nullptr;
}

namespace tolvo::manager {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> wait_for_fire(std::shared_ptr<Wake> wake) {
  co_return co_await wake->wait_until(std::chrono::steady_clock::time_point::max());
}

// A thread that resumes the waits it fires (gRPC's completion thread) and
// runs out of memory throws nothing from the fire nor from ResumeHere's end,
// and leaves no foreign step counted, so the waiter's context still closes.
// Without memory to keep the resume at the fire, the fire posts it; without
// memory for its step, the resume is posted; without memory for any post, the
// waiter's cancellation posts it anew. The wait gets the fired code.
TEST(ResumeHere, WithoutMemoryItReturnsAndLeavesNoStepCounted) {
  struct Case {
    const char* name;
    bool ran_steps;   // the thread ran a foreign step before: its step state is made
    bool at_fire;     // memory runs out before the fire, not after it
    bool posts_fail;  // no post of the resume has memory either
    bool cancelled;   // the wait ends only once it is cancelled
  } cases[] = {
      {"no memory to keep the resume at the fire", false, true, false, false},
      {"the thread's first step, posts have memory", false, false, false, false},
      {"the thread's first step, no memory at all", false, false, true, true},
      {"a thread that ran steps, no memory at all", true, false, true, true},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    runtime::allow_foreign_steps(io);
    asio::cancellation_signal cancel;
    std::shared_ptr<Wake> wake = Wake::make(io.get_executor());
    std::future<int> result =
        asio::co_spawn(io, wait_for_fire(wake), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    io.poll();  // up to the wait
    ASSERT_TRUE(result.wait_for(0s) == std::future_status::timeout) << c.name;

    bool collected = false;
    std::thread completions([&] {
      if (c.ran_steps) {
        ASSERT_TRUE(runtime::enter_foreign_step(io));
        runtime::run_foreign_step(io, [] {}, nullptr);
      }
      {
        ResumeHere here(nullptr);
        testing::allocations_fail = c.at_fire;
        wake->fire(7);
        collected = !here.empty();
        testing::allocations_fail = true;
        testing::posts_fail = c.posts_fail;
      }
      testing::allocations_fail = false;
      testing::posts_fail = false;
    });
    completions.join();
    EXPECT_EQ(collected, !c.at_fire) << c.name;

    runtime::close_foreign_steps(io);  // returns once no step is counted
    if (c.cancelled) cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(result.wait_for(0s) == std::future_status::ready) << c.name << ": the wait was not resumed";
    EXPECT_EQ(result.get(), 7) << c.name;  // the fire came before the cancellation
  }
}

// A fire whose post finds no memory throws nothing and loses no waiter: the
// waiter's cancellation posts the resume anew, and the wait gets the fired
// code.
TEST(Wake, AFireWithoutMemoryToPostLeavesTheWaiterToItsCancellation) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::shared_ptr<Wake> wake = Wake::make(io.get_executor());
  std::future<int> result =
      asio::co_spawn(io, wait_for_fire(wake), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  io.poll();  // up to the wait
  ASSERT_TRUE(result.wait_for(0s) == std::future_status::timeout);

  testing::allocations_fail = testing::posts_fail = true;
  bool threw = false;
  try {
    wake->fire(7);
  } catch (...) {
    threw = true;
  }
  testing::allocations_fail = testing::posts_fail = false;
  EXPECT_FALSE(threw);

  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(result.wait_for(0s) == std::future_status::ready) << "the wait was not resumed";
  EXPECT_EQ(result.get(), 7);  // the fire came before the cancellation
}

}  // namespace
}  // namespace tolvo::manager
