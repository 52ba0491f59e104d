/*
 * Fetches a session's record and its messages at the same time and builds the runner's Session
 * from the two. Each call's Result is turned into an exception inside its child coroutine, because
 * the parallel group sees failure only as an exception_ptr; the exception is turned back into an
 * error Result after the wait.
 */
#include "src/drain/load_session.h"

#include <exception>
#include <utility>

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/child.h"
#include "src/runner/utils.h"
#include "src/telemetry/log.h"

namespace tolvo::drain::session_drain {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolvo::manager::session_drain";
constexpr std::string_view kLoadSessionLog = "load_session";

using ull = unsigned long long;

// A failed half of load_session, carried out of the parallel wait.
struct LoadFailed {
  Error error;
};

// Unwraps a Result by throwing its error as LoadFailed. A plain error Result would look like a
// success to wait_for_one_error, and the other call would run on to its end.
template <class T>
asio::awaitable<T> or_throw(asio::awaitable<Result<T>> call) {
  Result<T> r = co_await std::move(call);
  if (!r) throw LoadFailed{std::move(r.error())};
  co_return std::move(*r);
}

}  // namespace

asio::awaitable<Result<session::Session>> load_session(manager::WorkspaceManagerClient& client,
                                                       std::string session_id) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      runtime::spawn_child(ex, or_throw(client.get_session(session_id))),
      runtime::spawn_child(ex, or_throw(client.get_session_messages(session_id))));
  auto [order, record_error, got_record, messages_error, got_messages] =
      co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The first half to fail decides; the other one was cancelled after it.
  for (size_t index : order) {
    const std::exception_ptr& e = index == 0 ? record_error : messages_error;
    if (!e) continue;
    try {
      std::rethrow_exception(e);
    } catch (LoadFailed& failed) {
      co_return fail(std::move(failed.error));
    }
  }
  // Reached only when neither half holds an exception, so both replies are filled in.
  session::Session s = runner::utils::session_from_manager(session_id, got_record, std::move(*got_messages.mutable_messages()));
  log::info(kTarget, kLoadSessionLog, {{"session_id", session_id}, {"message_count", (ull)s.messages.size()}});
  co_return s;
}

}  // namespace tolvo::drain::session_drain
