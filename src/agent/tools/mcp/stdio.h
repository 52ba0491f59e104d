// An MCP server run as a child process, spoken to in JSON-RPC 2.0 over its
// standard streams, one compact JSON object per line each way.
//
// The child gets a cleared environment (the child search PATH, a fixed list
// of pass-through variables, then the configured ones), standard error on
// the null device, and a process group of its own. A reader task routes what
// the server writes: responses to the waiting requests by id, the server's
// own requests to short reply tasks ("ping" answered, others refused; at
// most kMaxQueuedReplies waiting, ids up to kMaxRequestIdBytes; others are
// dropped), its notifications nowhere.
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

// Most answers to the server's own requests waiting to be written (a server
// that sends requests and stops reading); the requests past it are dropped.
inline constexpr std::size_t kMaxQueuedReplies = 64;
// Longest string id of a server's request that is answered.
inline constexpr std::size_t kMaxRequestIdBytes = 1024;

// The child's standard input: every line is written under the lock. A
// write cut off by its time limit leaves part of a line in the pipe: the
// input is broken then, and nothing more is written to it.
struct Input {
  Input(const boost::asio::any_io_executor& ex, int fd) : pipe(ex, fd) {}
  runtime::AsyncMutex lock;
  boost::asio::posix::stream_descriptor pipe;
  std::atomic<bool> broken{false};
  std::atomic<std::size_t> queued_replies{0};  // answers to the server's requests not yet written
  std::atomic<std::size_t> dropped_requests{0};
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

  // Ends the reader and the child's group now; the destructor does it
  // otherwise. Idempotent.
  void end();

 private:
  runtime::AbortHandle reader_;
  std::int32_t pgid_;
  std::atomic<bool> ended_{false};
  sandbox::Child child_;
  boost::asio::any_io_executor ex_;
};

// One run of the server: the child, its input and the requests waiting on it.
struct Connection {
  std::shared_ptr<ServerLifetime> lifetime;
  std::shared_ptr<Input> input;
  std::shared_ptr<Pending> pending;
  std::shared_ptr<std::atomic<bool>> closed;  // the server's output has ended
};

// The typed cause of a write that did not end within its limit.
struct WriteTimedOut {};

// Writes `value` as one compact line under the input lock, waiting at most
// `limit` for the lock and the write together; a write cut off there breaks
// the input. Errors: "MCP stdio encode failed: {}", "MCP stdio write failed:
// {}", "MCP stdio server did not read its input within {} ms" (WriteTimedOut),
// "MCP stdio input is closed" once broken.
boost::asio::awaitable<Status> write_line(Input& input, const json::OrderedJson& value,
                                          std::chrono::steady_clock::duration limit);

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
  // "MCP stdio '{}' response missing result". A write that does not end
  // within the time-out (a server that stopped reading) closes the
  // connection and fails the request; the next request starts the server
  // again and repeats the handshake first.
  boost::asio::awaitable<Result<json::OrderedJson>> send_request(std::string method, json::OrderedJson params) const;

  // "tools/call" with {"name", "arguments"}, read by results::parse_tool_call_result.
  boost::asio::awaitable<Result<std::pair<std::string, bool>>> call_tool(std::string name,
                                                                         json::OrderedJson arguments) const;

  // One notification; only a write can fail.
  boost::asio::awaitable<Status> send_notification(std::string method, json::OrderedJson params) const;

  // The current child's process group (its process id); 0 while closed.
  std::int32_t pgid() const;

  struct Shared;

 private:
  StdioMcpTransport() = default;

  // The open connection, or a new one (started and initialized) when a
  // time-out closed the last.
  boost::asio::awaitable<Result<std::shared_ptr<const stdio::Connection>>> connection() const;
  boost::asio::awaitable<Result<json::OrderedJson>> request_on(const stdio::Connection& conn, std::string method,
                                                               json::OrderedJson params) const;
  boost::asio::awaitable<Result<json::OrderedJson>> handshake(const stdio::Connection& conn) const;
  // Closes `conn` for good: its child ends, its waiting requests fail.
  void close(const stdio::Connection& conn) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvo::agent::tools::mcp

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_STDIO_H_
