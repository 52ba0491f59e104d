#include "src/sandbox/output.h"

#include <csignal>
#include <chrono>
#include <memory>

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/join.h"
#include "src/sandbox/bounded_buffer.h"

namespace tolvo::sandbox::output {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kKillGrace{2};

// Stops the group on every way out except a disarmed success: SIGTERM to the
// group and SIGKILL to the leader now, SIGKILL to the group after the grace.
class GroupGuard {
 public:
  GroupGuard(Child* child, asio::any_io_executor ex) : child_(child), group_(child->group()), ex_(std::move(ex)) {}
  ~GroupGuard() {
    if (!armed_) return;
    kill_process_group(std::move(group_), ex_);
    child_->kill_leader_and_release();
  }
  void disarm() { armed_ = false; }

 private:
  Child* child_;
  ProcessGroup group_;
  asio::any_io_executor ex_;
  bool armed_ = true;
};

}  // namespace

// Waits until the child is reaped. The pidfd can turn readable a moment
// before waitpid can reap the child, so the wait ends only with a status.
asio::awaitable<Result<ExitStatus>> wait_for_exit(Child* child) {
  const auto ex = co_await asio::this_coro::executor;
  const int watch = child->pidfd() < 0 ? -1 : ::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0);
  if (watch >= 0) {
    asio::posix::stream_descriptor fd(ex, watch);
    boost::system::error_code ec;
    co_await fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);
  }
  // Without a pidfd (old kernel) this polls until the child has ended.
  asio::steady_timer timer(ex);
  std::chrono::milliseconds delay{1};
  for (;;) {
    auto st = child->try_wait();
    if (!st) co_return fail(std::move(st.error()));
    if (*st) co_return **st;
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
    delay = std::min(delay * 2, std::chrono::milliseconds(10));
  }
}

asio::awaitable<Result<KeptStream>> read_bounded(UniqueFd fd, size_t cap) {
  if (!fd.valid()) co_return KeptStream{};
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  BoundedBuffer kept(cap);
  char buf[kReadChunk];
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(Error::with_cause(IoError{ec.value()}, ec.message()));
    kept.push(buf, n);
  }
  const std::uint64_t dropped = kept.dropped();
  co_return KeptStream{kept.take(""), dropped};
}

asio::awaitable<Result<ProcessOutput>> wait_with_bounded_output(Child child, size_t cap) {
  const auto ex = co_await asio::this_coro::executor;
  GroupGuard guard(&child, ex);
  UniqueFd out_fd = child.take_stdout();
  UniqueFd err_fd = child.take_stderr();
  auto exited = wait_for_exit(&child);
  auto out_read = read_bounded(std::move(out_fd), cap);
  auto err_read = read_bounded(std::move(err_fd), cap);
  auto [status, out, err] = co_await runtime::join_all(std::move(exited), std::move(out_read), std::move(err_read));
  if (!status) co_return fail(std::move(status.error()));
  if (!out) co_return fail(std::move(out.error()));
  if (!err) co_return fail(std::move(err.error()));
  guard.disarm();
  co_return ProcessOutput{*status, std::move(out->bytes), std::move(err->bytes), out->dropped, err->dropped};
}

void kill_process_group(std::int32_t pgid, const asio::any_io_executor& executor) noexcept {
  if (pgid <= 0) return;
  kill_process_group(ProcessGroup::of_leader(pgid), executor);
}

void kill_process_group(ProcessGroup group, const asio::any_io_executor& executor) noexcept {
  if (group.id() <= 0) return;
  group.signal(SIGTERM);
  try {
    auto timer = std::make_shared<asio::steady_timer>(executor, kKillGrace);
    // Through the leader's pidfd: a group that ended in the meantime is never
    // confused with a later one of the same number.
    timer->async_wait([timer, later = group.clone()](const boost::system::error_code&) { later.signal(SIGKILL); });
  } catch (...) {
    group.signal(SIGKILL);  // no grace without memory for its timer
  }
}

void kill_process_group(std::int32_t pgid) {
  if (pgid <= 0) return;
  ::kill(-pgid, SIGTERM);
  ::kill(-pgid, SIGKILL);
}

}  // namespace tolvo::sandbox::output
