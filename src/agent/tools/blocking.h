// Blocking work of the file tools: run on the runtime's blocking pool, with
// a thrown exception turned into its text. An abort of the awaiting task
// still unwinds the caller.
#ifndef TOLVO_SRC_AGENT_TOOLS_BLOCKING_H_
#define TOLVO_SRC_AGENT_TOOLS_BLOCKING_H_

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lib/runtime/blocking.h"

namespace tolvo::agent::tools {

// `f()` on the blocking pool; its exception's what() when it threw.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking_or_text(F f) {
  using R = std::invoke_result_t<F&>;
  try {
    co_return std::expected<R, std::string>(co_await runtime::run_blocking(std::move(f)));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tolvo::agent::tools

#endif  // TOLVO_SRC_AGENT_TOOLS_BLOCKING_H_
