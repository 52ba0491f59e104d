// Test helper: runs one coroutine to completion on a fresh io_context served
// by `threads` threads, and returns its result (rethrowing what it threw).
#ifndef TOLVO_TESTS_SUPPORT_RUN_AWAITABLE_H_
#define TOLVO_TESTS_SUPPORT_RUN_AWAITABLE_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>
#include <vector>

namespace tolvo::test_support {

template <class T>
T run_awaitable(boost::asio::awaitable<T> task, int threads = 2) {
  boost::asio::io_context io;
  std::future<T> result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& t : pool) t.join();
  return result.get();
}

}  // namespace tolvo::test_support

#endif  // TOLVO_TESTS_SUPPORT_RUN_AWAITABLE_H_
