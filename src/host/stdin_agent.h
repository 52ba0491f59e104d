// The main task of the process: builds the process-wide services, then reads
// control lines from standard input until it ends.
//
// Runs on the process's main thread, which it blocks while reading.
#ifndef TOLVO_SRC_HOST_STDIN_AGENT_H_
#define TOLVO_SRC_HOST_STDIN_AGENT_H_

#include "lib/base/error.h"

namespace tolvo::host {

// Text of the start-up error when WORKSPACE_TOKEN is missing.
inline constexpr const char* kTokenRequired = "WORKSPACE_TOKEN environment variable is required";

// Fails at start-up without a usable WORKSPACE_TOKEN; otherwise returns at the
// end of standard input.
Status run_stdin_agent();

}  // namespace tolvo::host

#endif  // TOLVO_SRC_HOST_STDIN_AGENT_H_
