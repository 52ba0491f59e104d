/*
 * Compares signal masks as seen from inside a quiet thread and from its caller, before and after
 * the start.
 */
#include "lib/runtime/quiet_thread.h"

#include <csignal>
#include <future>

#include <gtest/gtest.h>
#include <pthread.h>

namespace tolvo::runtime {
namespace {

sigset_t current_mask() {
  sigset_t mask;
  sigemptyset(&mask);
  // With a null new set the call changes nothing and only reads the mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

TEST(QuietThread, BlocksEverySignalOnTheThreadAndLeavesTheCallersMask) {
  const sigset_t before = current_mask();
  std::promise<std::pair<sigset_t, std::thread::id>> seen;
  const std::thread::id id = start_quiet_thread([&] { seen.set_value({current_mask(), std::this_thread::get_id()}); });
  // Blocks until the detached thread has reported; there is no handle to join.
  const auto [mask, ran_on] = seen.get_future().get();
  EXPECT_EQ(ran_on, id);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE, SIGUSR1}) {
    EXPECT_EQ(sigismember(&mask, sig), 1) << sig;
  }
  const sigset_t after = current_mask();
  for (int sig = 1; sig < NSIG; ++sig) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

}  // namespace
}  // namespace tolvo::runtime
