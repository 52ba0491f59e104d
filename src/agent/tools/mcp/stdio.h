// An MCP server run as a child process, spoken to in JSON-RPC 2.0 over its
// standard streams, one compact JSON object per line each way.
//
// The child gets a cleared environment (the child search PATH, a fixed list
// of pass-through variables, then the configured ones), standard error on
// the null device, and a process group of its own. A reader task routes what
// the server writes: responses to the waiting requests by id, the server's
// own requests to short reply tasks ("ping" answered, others refused).
// Releasing the last copy of the transport aborts the reader, ends the
// group (SIGTERM, SIGKILL two seconds later) and kills the child at once.
//
// Thread safety: copies of a transport share one connection; any number of
// tasks may send requests at once. The host must ignore SIGPIPE: a write to
// an exited server is then an error, not the end of the host.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_STDIO_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_STDIO_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"
#include "lib/json/strict.h"
#include "lib/runtime/mutex.h"
#include "lib/runtime/oneshot.h"
#include "lib/runtime/task.h"
#include "src/agent/tools/mcp/tool_info.h"
#include "src/config/environment.h"
#include "src/sandbox/child.h"

namespace tolvo::agent::tools::mcp {

namespace stdio {

// Longest line read from a server, its line feed counted; longer ones are skipped.
inline constexpr std::size_t kMaxLineBytes = 33554432;

// The child's standard input: every line is written under the lock.
struct Input {
  Input(const boost::asio::any_io_executor& ex, int fd) : pipe(ex, fd) {}
  runtime::AsyncMutex lock;
  boost::asio::posix::stream_descriptor pipe;
};

// The requests waiting for their responses, by id.
struct Pending {
  std::mutex mu;
  std::unordered_map<std::int64_t, runtime::OneshotSender<json::OrderedJson>> waiting;

  // Removes the entry of `id`; false when there was none.
  bool remove(std::int64_t id);
};

// Owns the child and the reader task; its destruction ends both.
class ServerLifetime {
 public:
  ServerLifetime(runtime::AbortHandle reader, sandbox::Child child, boost::asio::any_io_executor ex);
  ~ServerLifetime();
  ServerLifetime(const ServerLifetime&) = delete;
  ServerLifetime& operator=(const ServerLifetime&) = delete;

  std::int32_t pgid() const { return pgid_; }

 private:
  runtime::AbortHandle reader_;
  std::int32_t pgid_;
  sandbox::Child child_;
  boost::asio::any_io_executor ex_;
};

// Writes `value` as one compact line under the input lock.
// Errors: "MCP stdio encode failed: {}", "MCP stdio write failed: {}".
boost::asio::awaitable<Status> write_line(Input& input, const json::OrderedJson& value);

// Starts the reader task on `ex` over the child's standard output `fd`
// and returns its abort handle. The task owns `fd`, also when it is aborted
// before it starts.
runtime::AbortHandle spawn_reader(const boost::asio::any_io_executor& ex, UniqueFd fd, std::weak_ptr<Input> input,
                                  std::shared_ptr<Pending> pending, std::shared_ptr<std::atomic<bool>> closed);

// The answer to a request of the server: "ping" gets an empty result, every
// other method the error -32601 "Method not found"; the id is copied.
json::OrderedJson server_request_reply(std::string_view method, const json::OrderedJson& id);

// The environment of a server's child: PATH, the pass-through variables set
// in `host` (the host's environment), then `configured`, which may replace
// either.
std::map<std::string, std::string> child_environment(const config::Environment& host,
                                                     const std::map<std::string, std::string>& configured);

}  // namespace stdio

class StdioMcpTransport {
 public:
  // Starts the child on `ex` (reader and reply tasks run there) with
  // child_environment(host, env); sends nothing.
  // Error: "failed to spawn MCP server '{}': {}".
  static Result<StdioMcpTransport> connect(const boost::asio::any_io_executor& ex, const std::string& command,
                                           const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env,
                                           const config::Environment& host,
                                           std::chrono::steady_clock::duration timeout);

  // The handshake: "initialize" (id 1), then "notifications/initialized";
  // the server's initialize result.
  boost::asio::awaitable<Result<json::OrderedJson>> initialize() const;

  // One request; the response's `result`, or its error's message ("MCP
  // error"), "MCP stdio request '{}' timed out" after the time-out,
  // "MCP stdio server closed before responding", a write error, or
  // "MCP stdio '{}' response missing result".
  boost::asio::awaitable<Result<json::OrderedJson>> send_request(std::string method, json::OrderedJson params) const;

  // "tools/call" with {"name", "arguments"}, read by results::parse_tool_call_result.
  boost::asio::awaitable<Result<std::pair<std::string, bool>>> call_tool(std::string name,
                                                                         json::OrderedJson arguments) const;

  // One notification; only a write can fail.
  boost::asio::awaitable<Status> send_notification(std::string method, json::OrderedJson params) const;

  // The child's process group (its process id).
  std::int32_t pgid() const { return lifetime_->pgid(); }

 private:
  StdioMcpTransport() = default;

  std::shared_ptr<stdio::ServerLifetime> lifetime_;
  std::shared_ptr<stdio::Input> input_;
  std::shared_ptr<stdio::Pending> pending_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<std::atomic<std::int64_t>> next_id_;
  std::chrono::steady_clock::duration timeout_{};
};

}  // namespace tolvo::agent::tools::mcp

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_STDIO_H_
