// Internal helpers shared by join_all, with_timeout, block_on and
// run_blocking: a place for an awaitable's value that also fits `void`
// (std::monostate) and types without a default constructor, which co_spawn's
// own completion signature cannot carry; and tests for cancellation.
#ifndef TOLVO_LIB_RUNTIME_VALUE_SLOT_H_
#define TOLVO_LIB_RUNTIME_VALUE_SLOT_H_

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tolvo::runtime {

// The value of an awaitable<T>, with std::monostate standing for void.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Awaits `op` and stores its value in `out`, which must outlive the wait.
template <class T>
boost::asio::awaitable<void> store_value(std::optional<ValueOf<T>>& out, boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out.emplace();
  } else {
    out.emplace(co_await std::move(op));
  }
}

// Whether `e` holds the error a cancelled operation unwinds with.
inline bool is_operation_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

[[noreturn]] inline void throw_operation_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace detail
}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_VALUE_SLOT_H_
