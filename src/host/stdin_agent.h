// The main task of the process: builds the process-wide services, then reads
// control lines from standard input until it ends, waits for the git status
// requests still running to answer, then flushes open pause checkpoints.
// SIGTERM, SIGINT or SIGHUP end the reading the same way, after every running
// turn is stopped as a stop line would stop it and has settled; the process
// then exits with 0 within kShutdownBudget (at once on a second signal).
//
// Runs on the process's main thread, which it blocks while reading; every
// task it starts runs on the runtime's worker threads (`workers`).
#ifndef TOLVO_SRC_HOST_STDIN_AGENT_H_
#define TOLVO_SRC_HOST_STDIN_AGENT_H_

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "src/config/settings.h"

namespace tolvo::runner {
struct RunSeams;
}

namespace tolvo::host {

// Text of the start-up error when WORKSPACE_TOKEN is missing.
inline constexpr const char* kTokenRequired = "WORKSPACE_TOKEN environment variable is required";

// Fails at start-up without a usable WORKSPACE_TOKEN or client; otherwise
// returns at the end of standard input (or after a read error). `settings`
// are the process's, handed to the runs; `seams` supply the runs' tools of
// other modules (the process's default_run_seams() when null; a test host
// passes its own).
boost::asio::awaitable<Status> run_stdin_agent(boost::asio::any_io_executor workers, config::Settings settings,
                                               std::shared_ptr<const runner::RunSeams> seams = nullptr);

}  // namespace tolvo::host

#endif  // TOLVO_SRC_HOST_STDIN_AGENT_H_
