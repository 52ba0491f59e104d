// The main task of the process: builds the process-wide services, then reads
// control lines from standard input until it ends, then flushes open pause
// checkpoints.
//
// Runs on the process's main thread, which it blocks while reading; every
// task it starts runs on the runtime's worker threads (`workers`).
#ifndef TOLVO_SRC_HOST_STDIN_AGENT_H_
#define TOLVO_SRC_HOST_STDIN_AGENT_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"

namespace tolvo::host {

// Text of the start-up error when WORKSPACE_TOKEN is missing.
inline constexpr const char* kTokenRequired = "WORKSPACE_TOKEN environment variable is required";

// Fails at start-up without a usable WORKSPACE_TOKEN or client; otherwise
// returns at the end of standard input (or after a read error).
boost::asio::awaitable<Status> run_stdin_agent(boost::asio::any_io_executor workers);

}  // namespace tolvo::host

#endif  // TOLVO_SRC_HOST_STDIN_AGENT_H_
