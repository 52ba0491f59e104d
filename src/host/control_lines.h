// The control protocol on standard input: one JSON value per line, read and
// dispatched one line at a time, in arrival order. A ping or stop is awaited
// before the next line is read; a git status request is only started.
//
// Runs inside the main task, on the main thread, which blocks on its reads.
#ifndef TOLVO_SRC_HOST_CONTROL_LINES_H_
#define TOLVO_SRC_HOST_CONTROL_LINES_H_

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "src/host/git_status.h"
#include "src/host/line_reader.h"

namespace tolvo::host {

// What the control lines act on.
class ControlTarget {
 public:
  virtual ~ControlTarget() = default;
  // True when a new drain task was started, false when one was woken.
  virtual boost::asio::awaitable<bool> ping(std::string session_id) = 0;
  // True when a run was aborted or a starting run was marked.
  virtual boost::asio::awaitable<bool> stop(std::string session_id) = 0;
  // Starts the git status task; does not wait for it.
  virtual void git_status(GitStatusRequest request) = 0;
  // The new generation, or why the key was refused.
  virtual Result<std::uint64_t> set_llm_key(std::string key) = 0;
  virtual Result<std::uint64_t> set_workspace_token(std::string token) = 0;
};

// Parses and dispatches one line (already read, any line ending removed).
boost::asio::awaitable<void> handle_control_line(std::string_view line, ControlTarget& target);

// Reads and dispatches lines until the end of input, a read error or the
// reader's interrupt. A line over the reader's limit is skipped with a
// warning, as a malformed one is.
boost::asio::awaitable<void> read_control_lines(LineReader& in, ControlTarget& target);

}  // namespace tolvo::host

#endif  // TOLVO_SRC_HOST_CONTROL_LINES_H_
