// Steps whose thread runs out of memory. A binary of its own: it replaces
// the allocation functions.
#include "lib/runtime/worker_steps.h"

#include <cstdlib>
#include <new>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/worker_executor.h"

namespace tolvo::runtime::testing {

// While set, the calling thread's operator new fails, as it does when memory
// runs out; while `posts_fail` is set too, so does std::aligned_alloc, where
// asio takes the memory of a posted job.
thread_local bool allocations_fail = false;
thread_local bool posts_fail = false;

}  // namespace tolvo::runtime::testing

void* operator new(std::size_t n) {
  if (tolvo::runtime::testing::allocations_fail) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (tolvo::runtime::testing::allocations_fail && tolvo::runtime::testing::posts_fail) return nullptr;
  void* p = nullptr;
  return ::posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size) == 0 ? p : nullptr;
}

namespace tolvo::runtime {
namespace {

namespace asio = boost::asio;

struct JobFailed {};

// A step's job that throws while jobs it submitted are held ends its step
// without ending the process: the held jobs are handed to the io_context,
// and those there is no memory to post run before the exception leaves the
// step. Each held job runs once; the exception reaches the io_context's
// runner. (More jobs than asio keeps spare blocks for, so posts do fail.)
TEST(WorkerSteps, AJobThatThrowsLeavesItsHeldJobsRunWithOrWithoutMemory) {
  constexpr int kHeld = 8;
  for (const bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "posts have memory" : "no memory to post");
    asio::io_context io;
    WorkerExecutor workers(io.get_executor());
    int ran = 0;
    asio::post(workers, [&] {
      for (int i = 0; i < kHeld; ++i) asio::post(workers, [&ran] { ++ran; });
      testing::allocations_fail = testing::posts_fail = !memory;
      throw JobFailed{};
    });
    bool threw = false;
    try {
      io.run();
    } catch (const JobFailed&) {
      threw = true;
    }
    testing::allocations_fail = testing::posts_fail = false;
    EXPECT_TRUE(threw);
    io.restart();
    io.run();
    EXPECT_EQ(ran, kHeld);
  }
}

// A step that submits to an idle strand without the memory to hold the
// strand's invoker (the strand has queued the job and marked itself running
// by then) throws nothing, and the strand goes on: that job runs, and so do
// the strand's later ones.
TEST(WorkerSteps, AStrandThatAStepCannotHoldGoesOn) {
  asio::io_context io;
  WorkerExecutor workers(io.get_executor());
  auto strand = asio::make_strand(workers);
  int ran = 0;
  bool threw = false;
  asio::post(workers, [&] {
    testing::allocations_fail = true;  // the hold's memory; asio's posts have theirs
    try {
      asio::post(strand, [&ran] { ++ran; });
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    testing::allocations_fail = false;
  });
  io.run();
  asio::post(strand, [&ran] { ++ran; });
  io.restart();
  io.run();
  EXPECT_FALSE(threw);
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace tolvo::runtime
