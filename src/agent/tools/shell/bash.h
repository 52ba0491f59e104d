// The bash tool: runs one shell command in the run's working folder under
// the run's Sandbox (jail, isolated environment, own process group). In the
// foreground it waits under a time-out and answers with the output, cleaned
// of escape sequences and cut to a fixed size, plus a note on how the
// command ended. In the background it answers at once with the process id
// and a log file in .tolvo/scratch that collects the output (at most 64 MiB),
// and stops what is left of the command's group when the command ends, or
// after at most an hour. At most sandbox.limits.jobs_per_session background
// commands of one session (Sandbox::session_id) and jobs_per_host of the
// whole process run at once; one more is refused with an error naming the
// cap and how a job ends.
//
// Registered as Gated<BashTool> (exclusive access). A BashTool is immutable
// once built; calls may come from any task. A background command adds three
// detached tasks (two log copies and a watcher that owns the child), which
// end with it.
#ifndef TOLVO_SRC_AGENT_TOOLS_SHELL_BASH_H_
#define TOLVO_SRC_AGENT_TOOLS_SHELL_BASH_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"
#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "lib/runtime/clock.h"
#include "src/agent/tools/tool_error.h"
#include "src/sandbox/sandbox.h"

namespace tolvo::agent::tools::shell {

struct BashArgs {
  std::string command;
  std::optional<std::uint64_t> timeout;  // seconds
  bool background = false;
};

namespace bash {

inline constexpr std::uint64_t kMaxForegroundSecs = 600;
inline constexpr std::uint64_t kMaxBackgroundSecs = 3600;
inline constexpr size_t kHeadBytes = 8192;
inline constexpr size_t kTailBytes = 24576;
inline constexpr std::uint64_t kLogCap = 67108864;
inline constexpr std::string_view kLogFolder = ".tolvo/scratch";
inline constexpr std::string_view kLogCapped = "\n...[log capped; later output dropped]\n";

// The foreground time-out in seconds: `timeout` when above 0, else
// `default_secs` (the host's BASH_DEFAULT_TIMEOUT_SECS, 60), at most 600.
std::uint64_t foreground_timeout(std::optional<std::uint64_t> timeout, std::uint64_t default_secs);

// How long a background command may run: `timeout` when 1 to 3599, else 3600.
std::uint64_t background_timeout(std::optional<std::uint64_t> timeout);

// A background log, created new: "<kLogFolder>/bg-<ms>.log" below `cwd`, or
// "bg-<ms>-<k>.log" with the first free k when that name is taken. `name` is
// relative to `cwd`. Fails with "bash: could not create {}: {}".
struct CreatedLog {
  std::string name;
  UniqueFd fd;
};
ToolResult<CreatedLog> create_log(const std::filesystem::path& cwd, std::uint64_t ms);

// The log file and byte count that a background command's two streams share.
struct SharedLog {
  explicit SharedLog(UniqueFd file) : fd(std::move(file)) {}
  UniqueFd fd;
  std::mutex mu;                        // one chunk is written whole under it
  std::atomic<std::uint64_t> bytes{0};  // read so far, over both streams
};

// Copies the stream `fd` into `log` in chunks of 8192 bytes until it ends or
// a read fails; output past kLogCap is read and dropped, and the first chunk
// that loses bytes writes kLogCapped after the part it keeps. The task owns
// `fd` from the call on, also when it is aborted before it starts.
boost::asio::awaitable<void> drain_to_log(UniqueFd fd, std::shared_ptr<SharedLog> log);

}  // namespace bash

class BashTool {
 public:
  static constexpr std::string_view kName = "bash";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  using Args = BashArgs;

  // `cwd` is the working folder of every command and the base of the logs;
  // `default_timeout_secs` bounds a foreground command given no time-out.
  BashTool(sandbox::Sandbox sandbox, std::filesystem::path cwd, std::uint64_t default_timeout_secs,
           std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock());

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;

  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

  // Starts the prepared `command` with its output going to a new log, and
  // returns the start message; `timeout` is the raw argument.
  boost::asio::awaitable<ToolResult<std::string>> start_in_background(sandbox::Command command,
                                                                      std::optional<std::uint64_t> timeout) const;

 private:
  sandbox::Sandbox sandbox_;
  std::filesystem::path cwd_;
  std::uint64_t default_timeout_secs_;
  std::shared_ptr<runtime::Clock> clock_;
};

}  // namespace tolvo::agent::tools::shell

#endif  // TOLVO_SRC_AGENT_TOOLS_SHELL_BASH_H_
