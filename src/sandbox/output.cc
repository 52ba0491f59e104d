#include "src/sandbox/output.h"

#include <csignal>
#include <chrono>
#include <deque>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace tolvo::sandbox::output {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::chrono::seconds kKillGrace{2};

// Stops the group on every way out except a disarmed success.
class GroupGuard {
 public:
  GroupGuard(std::int32_t pgid, asio::any_io_executor ex) : pgid_(pgid), ex_(std::move(ex)) {}
  ~GroupGuard() {
    if (armed_) kill_process_group(pgid_, ex_);
  }
  void disarm() { armed_ = false; }

 private:
  std::int32_t pgid_;
  asio::any_io_executor ex_;
  bool armed_ = true;
};

asio::awaitable<Result<ExitStatus>> wait_exit(Child* child) {
  if (child->pidfd() < 0) {
    // No pidfd (old kernel): poll.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      auto st = child->try_wait();
      if (!st) co_return fail(std::move(st.error()));
      if (*st) co_return **st;
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  asio::posix::stream_descriptor fd(co_await asio::this_coro::executor, ::dup(child->pidfd()));
  boost::system::error_code ec;
  co_await fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw boost::system::system_error(ec);
  auto st = child->try_wait();
  if (!st) co_return fail(std::move(st.error()));
  if (!*st) co_return fail("child exit reported but not reaped");
  co_return **st;
}

}  // namespace

std::string dropped_marker(std::uint64_t dropped) {
  return fmt::format("\n\u2026[{} bytes of output dropped]\u2026\n", dropped);
}

asio::awaitable<Result<std::string>> read_bounded(int fd, size_t cap) {
  if (fd < 0) co_return std::string();
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd);
  std::string head;
  std::deque<char> tail;
  std::uint64_t dropped = 0;
  char buf[kReadChunk];
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(Error::with_cause(IoError{ec.value()}, ec.message()));
    const size_t to_head = std::min(cap - head.size(), n);
    head.append(buf, to_head);
    tail.insert(tail.end(), buf + to_head, buf + n);
    if (tail.size() > cap) {
      const size_t surplus = tail.size() - cap;
      tail.erase(tail.begin(), tail.begin() + static_cast<long>(surplus));
      dropped += surplus;
    }
  }
  if (dropped > 0) head += dropped_marker(dropped);
  head.append(tail.begin(), tail.end());
  co_return head;
}

asio::awaitable<Result<ProcessOutput>> wait_with_bounded_output(Child child, size_t cap) {
  const auto ex = co_await asio::this_coro::executor;
  // The child leads its own group, so its pid is the group id.
  GroupGuard guard(child.pid(), ex);
  const int out_fd = child.take_stdout();
  const int err_fd = child.take_stderr();
  auto [status, out, err] =
      co_await (wait_exit(&child) && read_bounded(out_fd, cap) && read_bounded(err_fd, cap));
  if (!status) co_return fail(std::move(status.error()));
  if (!out) co_return fail(std::move(out.error()));
  if (!err) co_return fail(std::move(err.error()));
  guard.disarm();
  co_return ProcessOutput{*status, std::move(*out), std::move(*err)};
}

void kill_process_group(std::int32_t pgid, const asio::any_io_executor& executor) {
  if (pgid <= 0) return;
  ::kill(-pgid, SIGTERM);
  auto timer = std::make_shared<asio::steady_timer>(executor, kKillGrace);
  timer->async_wait([timer, pgid](const boost::system::error_code&) { ::kill(-pgid, SIGKILL); });
}

void kill_process_group(std::int32_t pgid) {
  if (pgid <= 0) return;
  ::kill(-pgid, SIGTERM);
  ::kill(-pgid, SIGKILL);
}

}  // namespace tolvo::sandbox::output
