/*
 * Talks JSON-RPC with an MCP server that runs as a child process, one JSON value per line over its
 * stdin and stdout. A request puts a one-shot sender under its id in the Pending map, writes its
 * line and waits; a reader coroutine splits the output into lines, hands replies to the matching
 * sender and answers the server's own requests. A write cut off midway leaves the input unusable,
 * so the connection is closed and the next call starts a new server and repeats the handshake.
 * Copies of a transport share one state. After connect(), initialize() has to run before other
 * requests.
 */
#include "src/agent/tools/mcp/stdio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "lib/runtime/timeout.h"
#include "src/agent/tools/mcp/capabilities.h"
#include "src/agent/tools/mcp/json_rpc.h"
#include "src/agent/tools/mcp/results.h"
#include "src/sandbox/env.h"
#include "src/sandbox/output.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::mcp {
namespace stdio {
namespace {

namespace asio = boost::asio;
using json::OrderedJson;

constexpr std::string_view kTarget = "tolvo::agent::tools::mcp::stdio";
constexpr std::string_view kReadError = "MCP stdio read error";
constexpr std::string_view kOversized = "MCP stdio server sent an oversized line; skipped";
constexpr std::string_view kNonJson = "MCP stdio server sent non-JSON line; ignoring";
constexpr std::string_view kReplyFailed = "MCP stdio reply failed";
constexpr std::string_view kRequestDropped =
    "MCP stdio server request dropped: its id is not a number or a short string, or too many answers wait";
constexpr std::string_view kClosed = "MCP stdio server closed before responding";
constexpr std::size_t kReadBuffer = 8192;
// How long the answer to a server's own request may wait to be written.
constexpr std::chrono::seconds kReplyWriteLimit{10};
constexpr std::string_view kWriteTimedOut = "MCP stdio server did not read its input within {} ms";
constexpr std::string_view kInputClosed = "MCP stdio input is closed";
constexpr std::string_view kClosedAfterTimeOut = "MCP stdio write timed out; connection closed";

// Host variables copied to the child if they are set. PATH is absent because child_environment()
// works it out separately; host variables outside this list do not reach the child unless they are
// configured.
constexpr std::string_view kPassThrough[] = {
    "HOME",          "USER",         "LOGNAME",     "SHELL",        "TERM",
    "LANG",          "LC_ALL",       "TMPDIR",      "TMP",          "TEMP",
    "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS", "USERNAME", "USERPROFILE",
    "HOMEDRIVE",     "HOMEPATH",     "APPDATA",     "LOCALAPPDATA", "PROGRAMFILES",
    "PATHEXT",       "COMSPEC",      "SystemDrive", "SystemRoot",   "PROCESSOR_ARCHITECTURE",
};

// Holds the Input by shared pointer so that the pipe outlives the write, even if the connection is
// dropped meanwhile. The slot taken in route_line() is given back whether or not the write
// succeeded, or failed replies would use up the limit.
asio::awaitable<void> write_reply(std::shared_ptr<Input> input, OrderedJson reply) {
  Status written = co_await write_line(*input, reply, kReplyWriteLimit);
  input->queued_replies.fetch_sub(1, std::memory_order_acq_rel);
  if (!written) log::warn(kTarget, kReplyFailed, {{"error", written.error().message()}});
}

// Counts characters rather than bytes, so the logged prefix does not end inside a multi-byte
// character: for "éa" and a count of 1 it returns the two bytes of "é".
std::string_view first_chars(std::string_view text, int count) {
  std::size_t pos = 0;
  for (int i = 0; i < count && pos < text.size(); ++i) utf8::decode(text, &pos);
  return text.substr(0, pos);
}

// Routes one line of the server's output.
void route_line(std::string_view raw, const asio::any_io_executor& ex, const std::weak_ptr<Input>& input,
                Pending& pending) {
  // Must outlive `text`, which is a view into it. Invalid UTF-8 is replaced here, so a stray byte
  // cannot upset the parser or the log.
  const std::string lossy = utf8::lossy(raw);
  const std::string_view text = utf8::trim(lossy);
  if (text.empty()) return;
  OrderedJson message = json_rpc::read_message(text);
  if (message.is_discarded()) {
    log::debug(kTarget, kNonJson,
               {{"len", text.size()}, {"prefix", std::string(first_chars(text, 80))}});
    return;
  }
  if (!message.is_object()) return;
  // The method is looked at before the id because the server numbers its own requests. Its request
  // 5 must not be taken for the reply to our request 5.
  if (const auto method = message.find("method"); method != message.end() && method->is_string()) {
    // The reader holds a weak pointer, so once the connection is gone there is no pipe to answer
    // on and the request is dropped.
    std::shared_ptr<Input> in = input.lock();
    if (!in) return;
    const auto id = message.find("id");
    if (id == message.end()) return;  // a notification: nothing to answer
    // The id is copied into the reply, so its length is limited to bound what a waiting answer can
    // hold.
    const bool plain_id =
        id->is_number() || (id->is_string() && id->get_ref<const std::string&>().size() <= kMaxRequestIdBytes);
    // The counter is raised just for a usable id, and the old value decides: with a limit of N,
    // the request that sees N - 1 gets the last slot and the next one sees N and is refused. The
    // line below undoes the increment for that refused request.
    if (!plain_id || in->queued_replies.fetch_add(1, std::memory_order_acq_rel) >= kMaxQueuedReplies) {
      if (plain_id) in->queued_replies.fetch_sub(1, std::memory_order_acq_rel);
      // Once per connection: a server that floods would flood the log too.
      if (in->dropped_requests.fetch_add(1, std::memory_order_relaxed) == 0) {
        log::warn(kTarget, kRequestDropped, {{"max_waiting", kMaxQueuedReplies}, {"max_id_bytes", kMaxRequestIdBytes}});
      }
      return;
    }
    OrderedJson reply = server_request_reply(method->get_ref<const std::string&>(), *id);
    // Spawned instead of awaited so that reading goes on while the answer waits. If the server
    // stopped reading until its output was drained, waiting here would leave both sides stuck on
    // full pipes.
    runtime::spawn(ex, write_reply(std::move(in), std::move(reply)));
    return;
  }
  const auto id = message.find("id");
  // Our ids come from an integer counter, so a reply with a missing, string or fractional id
  // cannot belong to a waiting request.
  if (id == message.end() || !id->is_number_integer()) return;
  // Converting a larger value to a signed one would change it: 2^63 would turn into -2^63 and
  // could be looked up as a different id.
  if (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return;
  const std::int64_t key = id->get<std::int64_t>();
  std::optional<runtime::OneshotSender<OrderedJson>> sender;
  {
    std::lock_guard lock(pending.mu);
    const auto it = pending.waiting.find(key);
    // Nothing waits for this id: the request timed out, was already answered, or was never sent.
    // Such a reply is ignored.
    if (it == pending.waiting.end()) return;
    // The sender is moved out under the lock and used after it is released, so waking the
    // requester does not happen while the map is locked. Erasing it also means that a second reply
    // with this id finds nothing.
    sender.emplace(std::move(it->second));
    pending.waiting.erase(it);
  }
  (void)std::move(*sender).send(std::move(message));
}

// Reads until the server closes its output, passing on whole lines and skipping those over the
// cap. Parameters are taken by value because the coroutine runs on after spawn_reader() has
// returned.
asio::awaitable<void> read_lines(UniqueFd fd, std::weak_ptr<Input> input, std::shared_ptr<Pending> pending,
                                 std::shared_ptr<std::atomic<bool>> closed) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Ownership of the descriptor moves to the stream, which closes it when the coroutine ends.
  asio::posix::stream_descriptor out(ex, fd.release());
  std::string line;
  bool discarding = false;
  char buf[kReadBuffer];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // An abort from ServerLifetime::end() leaves at once and skips the clean-up after the loop;
    // close() empties the Pending map itself.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec && ec != asio::error::eof) log::warn(kTarget, kReadError, {{"error", ec.message()}});
    if (ec || n == 0) break;
    std::string_view chunk(buf, n);
    // One read may hold several lines, or a piece of one, so what remains without a line feed is
    // kept in `line` for the next read.
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      // Still inside an oversized line: input is thrown away up to its line feed, and the line is
      // logged once, when that line feed is found.
      if (discarding) {
        if (nl == std::string_view::npos) break;
        chunk.remove_prefix(nl + 1);
        discarding = false;
        log::warn(kTarget, kOversized, {{"max", kMaxLineBytes}});
        continue;
      }
      const std::size_t piece = nl == std::string_view::npos ? chunk.size() : nl + 1;
      // At least 1 here, because a line that fills the cap without a line feed is discarded below
      // and a finished line is cleared. The subtraction therefore cannot wrap.
      const std::size_t room = kMaxLineBytes - line.size();
      // The cap includes the line feed. With 2 bytes of room, "a\n" still fits, while "ab" would
      // fill the line with no place left for its line feed.
      if (piece > room || (nl == std::string_view::npos && piece == room)) {
        // The line reaches the cap before its line feed.
        line.clear();
        discarding = true;
        // Leaves the line feed in the chunk if there is one, so the discarding branch can find the
        // end of the line. With 2 bytes of room and "abc\n", "ab" is removed and "c\n" remains.
        chunk.remove_prefix(std::min(piece, room));
        continue;
      }
      line.append(chunk.substr(0, piece));
      chunk.remove_prefix(piece);
      if (nl != std::string_view::npos) {
        route_line(line, ex, input, *pending);
        line.clear();
      }
    }
  }
  // The output may end without a final line feed. A complete last message is still routed, while
  // the rest of an oversized one is just logged.
  if (discarding) {
    log::warn(kTarget, kOversized, {{"max", kMaxLineBytes}});
  } else if (!line.empty()) {
    route_line(line, ex, input, *pending);
  }
  // Set before the map is emptied, as request_on() adds its entry first and checks this flag
  // second. A request added before the swap is dropped with the others; one added later sees the
  // flag.
  closed->store(true, std::memory_order_release);
  // The senders are destroyed at the end of the coroutine, after the lock is released. That wakes
  // the waiting requests, which then report that the server closed.
  std::unordered_map<std::int64_t, runtime::OneshotSender<OrderedJson>> dropped;
  {
    std::lock_guard lock(pending->mu);
    dropped.swap(pending->waiting);
  }
}

}  // namespace

// Returns false if the reply was already routed or the connection was closed, since both take the
// entry out of the map.
bool Pending::remove(std::int64_t id) {
  std::lock_guard lock(mu);
  const auto it = waiting.find(id);
  if (it == waiting.end()) return false;
  waiting.erase(it);
  return true;
}

// The pid has to be read before the child is moved from. Members are initialised in the order of
// their declaration, so pgid_ must stay declared before child_ in the class.
ServerLifetime::ServerLifetime(runtime::AbortHandle reader, sandbox::Child child, asio::any_io_executor ex)
    : reader_(std::move(reader)), pgid_(child.pid()), child_(std::move(child)), ex_(std::move(ex)) {}

ServerLifetime::~ServerLifetime() {
  end();
  // ~Child kills the child at once and reaps it in the background.
}

// Stops the reader and kills the server's process group. close() and the destructor both come
// here, and the exchange lets just the first call act, so a group id that the system may have
// reused is not signalled later.
void ServerLifetime::end() {
  if (ended_.exchange(true)) return;
  reader_.abort();
  // Signalling the group also reaches processes the server started in it. A group id of 0 means
  // the caller's own group to the POSIX kill calls, hence the check.
  if (pgid_ > 0) sandbox::output::kill_process_group(pgid_, ex_);
}

namespace {

// Writes one line while holding the input's lock, so lines from concurrent requests and replies do
// not mix. The text is taken by value because the buffer has to live until the asynchronous write
// is done.
asio::awaitable<Status> write_locked(Input& input, std::string text) {
  runtime::AsyncMutex::Guard guard = co_await input.lock.lock();
  // Checked after the lock is obtained, since the previous holder may have been cut off while this
  // call waited. Another line would be joined to that unfinished one.
  if (input.broken.load(std::memory_order_acquire)) co_return fail(std::string(kInputClosed));
  boost::system::error_code ec;
  co_await asio::async_write(input.pipe, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) {
    input.broken.store(true, std::memory_order_release);  // part of the line may be in the pipe
    throw boost::system::system_error(ec);
  }
  if (ec) co_return fail(fmt::format("MCP stdio write failed: {}", ec.message()));
  co_return Status{};
}

}  // namespace

// Encodes first, so a value that cannot be printed fails without touching the pipe. The limit
// covers the wait for the lock as well as the write, so a caller queued behind a stalled write can
// time out too.
asio::awaitable<Status> write_line(Input& input, const OrderedJson& value, std::chrono::steady_clock::duration limit) {
  Result<std::string> encoded = json::dump_exact(value);
  if (!encoded) co_return fail(fmt::format("MCP stdio encode failed: {}", encoded.error().message()));
  std::string text = std::move(*encoded);
  text.push_back('\n');
  runtime::Timed<Status> written = co_await runtime::with_timeout(limit, write_locked(input, std::move(text)));
  // Two layers of result: an empty outer one means the limit passed, while the inner Status is the
  // outcome of the write itself.
  if (!written) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    // The typed cause lets callers tell a time-out, after which they close the connection, from
    // other write errors. The text gives the limit in milliseconds, so 10 seconds reads as 10000
    // ms.
    co_return fail(Error::with_cause(WriteTimedOut{}, fmt::format(kWriteTimedOut, ms)));
  }
  co_return std::move(*written);
}

// The input is passed weakly so that the reader does not keep the server's stdin open after the
// connection is gone. Pending and the closed flag are shared, as the reader touches them right up
// to its end.
runtime::AbortHandle spawn_reader(const asio::any_io_executor& ex, UniqueFd fd, std::weak_ptr<Input> input,
                                  std::shared_ptr<Pending> pending, std::shared_ptr<std::atomic<bool>> closed) {
  return runtime::spawn(ex, read_lines(std::move(fd), std::move(input), std::move(pending), std::move(closed)))
      .abort_handle();
}

// Answers a ping with an empty result and refuses other methods with JSON-RPC's "method not found"
// code, so a server that waits for an answer gets one.
OrderedJson server_request_reply(std::string_view method, const OrderedJson& id) {
  if (method == "ping") return json_rpc::result_reply(id, OrderedJson::object());
  return json_rpc::error_reply(id, -32601, "Method not found");
}

// Later steps win: the computed PATH comes first, then host variables, then the configured ones. A
// configured PATH therefore replaces the computed one, and connect() searches that same PATH for
// the command.
std::map<std::string, std::string> child_environment(const config::Environment& host,
                                                     const std::map<std::string, std::string>& configured) {
  std::map<std::string, std::string> env;
  env["PATH"] = sandbox::env::child_search_path(host);
  for (std::string_view name : kPassThrough) {
    if (std::optional<std::string> value = host.raw(name)) env[std::string(name)] = std::move(*value);
  }
  for (const auto& [name, value] : configured) env.insert_or_assign(name, value);
  return env;
}

}  // namespace stdio

namespace {
namespace asio = boost::asio;
using json::OrderedJson;
}  // namespace

// The spawn parameters and the current connection, shared by every copy.
struct StdioMcpTransport::Shared {
  asio::any_io_executor ex;
  sandbox::Command command;
  std::string name;  // as configured, for errors
  std::chrono::steady_clock::duration timeout{};
  // Shared across restarts as well, so a new connection goes on counting instead of reusing ids
  // from the old one.
  std::atomic<std::int64_t> next_id{1};
  // Held across the start and handshake of a server, which suspend; that calls for an asynchronous
  // lock. `mu` is held for short steps without suspension, so a plain mutex will do.
  runtime::AsyncMutex reconnecting;  // one restart at a time
  mutable std::mutex mu;
  std::shared_ptr<const stdio::Connection> current;  // guarded by mu; none once a time-out closed it
};

namespace {

// Starts the process and its reader but sends nothing; the handshake is up to the caller. An early
// return destroys the child, which also ends the process.
Result<std::shared_ptr<const stdio::Connection>> start_server(const StdioMcpTransport::Shared& shared) {
  Result<sandbox::Child> child = sandbox::spawn(shared.command);
  if (!child) return fail(fmt::format("failed to spawn MCP server '{}': {}", shared.name, child.error().message()));
  UniqueFd in_fd = child->take_stdin();
  if (!in_fd.valid()) return fail("MCP stdio child has no stdin");
  auto input = std::make_shared<stdio::Input>(shared.ex, in_fd.release());
  UniqueFd out_fd(child->take_stdout());
  if (!out_fd.valid()) return fail("MCP stdio child has no stdout");
  auto conn = std::make_shared<stdio::Connection>();
  conn->input = input;
  conn->pending = std::make_shared<stdio::Pending>();
  conn->closed = std::make_shared<std::atomic<bool>>(false);
  runtime::AbortHandle reader = stdio::spawn_reader(shared.ex, std::move(out_fd), input, conn->pending, conn->closed);
  // The child is moved last because its pipes had to be taken from it first. From here on the
  // lifetime object ends both the reader and the process.
  conn->lifetime = std::make_shared<stdio::ServerLifetime>(std::move(reader), std::move(*child), shared.ex);
  return std::shared_ptr<const stdio::Connection>(std::move(conn));
}

}  // namespace

// Prepares the command and starts the server without the handshake. The command and its
// environment stay in the shared state so that connection() can start the same server again.
Result<StdioMcpTransport> StdioMcpTransport::connect(const asio::any_io_executor& ex, const std::string& command,
                                                     const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     const config::Environment& host,
                                                     std::chrono::steady_clock::duration timeout) {
  auto shared = std::make_shared<Shared>();
  shared->ex = ex;
  shared->name = command;
  shared->timeout = timeout;
  sandbox::Command& cmd = shared->command;
  cmd.env = stdio::child_environment(host, env);
  cmd.args = args;
  cmd.stdin_mode = sandbox::Stdio::kPipe;
  cmd.stdout_mode = sandbox::Stdio::kPipe;
  cmd.stderr_mode = sandbox::Stdio::kNull;
  // A command with a slash is used as a path as it stands. A bare name is looked up in the child's
  // PATH, and if it is not found there the error reads like a failed spawn.
  if (command.find('/') != std::string::npos) {
    cmd.program = command;
  } else if (auto found = sandbox::tools::which_in(cmd.env["PATH"], command)) {
    cmd.program = found->string();
  } else {
    return fail(fmt::format("failed to spawn MCP server '{}': {}", command, std::strerror(ENOENT)));
  }
  Result<std::shared_ptr<const stdio::Connection>> conn = start_server(*shared);
  if (!conn) return std::unexpected(std::move(conn.error()));
  shared->current = std::move(*conn);
  StdioMcpTransport t;
  t.shared_ = std::move(shared);
  return t;
}

std::int32_t StdioMcpTransport::pgid() const {
  std::lock_guard lock(shared_->mu);
  // Zero when a time-out has closed the connection and no new one has been started yet.
  return shared_->current ? shared_->current->lifetime->pgid() : 0;
}

// Works on the given connection through request_on() instead of send_request(). connection() calls
// this while it holds the reconnecting lock, so going back through connection() would wait on that
// same lock.
asio::awaitable<Result<OrderedJson>> StdioMcpTransport::handshake(const stdio::Connection& conn) const {
  OrderedJson client = OrderedJson::object();
  client["name"] = "tolvo-harness";
  client["version"] = "0.1.0";
  OrderedJson params = OrderedJson::object();
  params["protocolVersion"] = "2024-11-05";
  params["capabilities"] = skills::client_capabilities();
  params["clientInfo"] = std::move(client);
  Result<OrderedJson> result = co_await request_on(conn, "initialize", std::move(params));
  if (!result) co_return result;
  // Sent after the reply to initialize, as the protocol asks. The server's initialize result is
  // what the caller gets once this has been written.
  const OrderedJson note = json_rpc::notification("notifications/initialized", OrderedJson::object());
  Status sent = co_await stdio::write_line(*conn.input, note, shared_->timeout);
  if (!sent) {
    if (sent.error().find<stdio::WriteTimedOut>() != nullptr) close(conn);
    co_return std::unexpected(sent.error());
  }
  co_return result;
}

asio::awaitable<Result<OrderedJson>> StdioMcpTransport::initialize() const {
  Result<std::shared_ptr<const stdio::Connection>> conn = co_await connection();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The connection made by connect() is handed out as it is, without a handshake, so the handshake
  // is done here.
  co_return co_await handshake(**conn);
}

namespace {

// Whether requests may still go to `conn`: its input is whole.
bool usable(const std::shared_ptr<const stdio::Connection>& conn) {
  // Null after a time-out closed the connection. A broken input means a write was cut off midway,
  // so a further line could not be told apart from the unfinished one.
  return conn && !conn->input->broken.load(std::memory_order_acquire);
}

}  // namespace

// Returns the current connection or replaces an unusable one. Callers that arrive during a restart
// wait for the asynchronous lock, then find the new connection at the second check instead of
// starting another server.
asio::awaitable<Result<std::shared_ptr<const stdio::Connection>>> StdioMcpTransport::connection() const {
  {
    std::lock_guard lock(shared_->mu);
    if (usable(shared_->current)) co_return shared_->current;
  }
  runtime::AsyncMutex::Guard guard = co_await shared_->reconnecting.lock();
  std::shared_ptr<const stdio::Connection> stale;
  {
    std::lock_guard lock(shared_->mu);
    if (usable(shared_->current)) co_return shared_->current;  // another request started it meanwhile
    stale = shared_->current;
  }
  // Called after the lock on `mu` is released, because close() takes that mutex itself and it is
  // not recursive.
  if (stale) close(*stale);  // a write to it was cut off
  Result<std::shared_ptr<const stdio::Connection>> conn = start_server(*shared_);
  if (!conn) co_return conn;
  // The handshake comes before the connection is stored, so other requests cannot reach a server
  // that has not been initialised. If it fails, the process is ended and the next call tries
  // again.
  Result<OrderedJson> init = co_await handshake(**conn);
  if (!init) {
    close(**conn);
    co_return std::unexpected(std::move(init.error()));
  }
  std::lock_guard lock(shared_->mu);
  shared_->current = *conn;
  co_return conn;
}

// Marks the input broken first, so connection() stops handing it out, then ends the process and
// drops the waiting senders, which makes their requests fail at once instead of at their time-out.
void StdioMcpTransport::close(const stdio::Connection& conn) const {
  conn.input->broken.store(true, std::memory_order_release);
  conn.lifetime->end();
  std::unordered_map<std::int64_t, runtime::OneshotSender<OrderedJson>> dropped;  // their requests fail now
  {
    std::lock_guard lock(conn.pending->mu);
    dropped.swap(conn.pending->waiting);
  }
  // Declared before the lock guard and so destroyed after it: if this is the last reference, the
  // connection is taken down with the mutex already released.
  std::shared_ptr<const stdio::Connection> closed;  // released outside the lock
  std::lock_guard lock(shared_->mu);
  // Compares addresses because `conn` may not be the current connection, as when a restart fails
  // its handshake. A newer connection is then left in place.
  if (shared_->current.get() == &conn) closed = std::move(shared_->current);
}

asio::awaitable<Result<OrderedJson>> StdioMcpTransport::send_request(std::string method, OrderedJson params) const {
  Result<std::shared_ptr<const stdio::Connection>> conn = co_await connection();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The local shared pointer keeps the connection alive while request_on() works with a plain
  // reference, even if another request closes it meanwhile.
  co_return co_await request_on(**conn, std::move(method), std::move(params));
}

asio::awaitable<Result<OrderedJson>> StdioMcpTransport::request_on(const stdio::Connection& conn, std::string method,
                                                                   OrderedJson params) const {
  const std::int64_t id = shared_->next_id.fetch_add(1);
  runtime::Oneshot<OrderedJson> slot = runtime::make_oneshot<OrderedJson>();
  {
    std::lock_guard lock(conn.pending->mu);
    // Registered before the request is written, since a quick server may answer before the write
    // call has returned.
    conn.pending->waiting.emplace(id, std::move(slot.sender));
  }
  // Checked after the entry was added. If the reader had already finished, nobody would take the
  // entry out again and the request would wait for its full time-out.
  if (conn.closed->load(std::memory_order_acquire)) {
    conn.pending->remove(id);
    co_return fail(std::string(stdio::kClosed));
  }
  const OrderedJson request = json_rpc::request(method, std::move(params), id);
  Status written = co_await stdio::write_line(*conn.input, request, shared_->timeout);
  if (!written) {
    conn.pending->remove(id);
    // After a time-out the server is not reading its input, so the connection is given up for the
    // other requests too. The next call starts a new one.
    if (written.error().find<stdio::WriteTimedOut>() != nullptr) {
      close(conn);
      co_return fail(fmt::format("{}: {}", written.error().message(), stdio::kClosedAfterTimeOut));
    }
    co_return std::unexpected(written.error());
  }
  auto reply = slot.receiver.receive();
  // The reply gets its own full time-out after the write. With a limit of 30 seconds, a slow write
  // and a slow answer can add up to nearly 60.
  runtime::Timed<Result<OrderedJson>> got = co_await runtime::with_timeout(shared_->timeout, std::move(reply));
  if (!got) {
    // Taking the entry out makes a late reply an unknown id that the reader ignores. The
    // connection stays open, because the request line was written whole.
    conn.pending->remove(id);
    co_return fail(fmt::format("MCP stdio request '{}' timed out", method));
  }
  // The sender was destroyed without a reply, either by the reader at the end of the output or by
  // close().
  if (!*got) co_return fail(std::string(stdio::kClosed));
  co_return json_rpc::answer(std::move(**got), fmt::format("MCP stdio '{}' response missing result", method));
}

asio::awaitable<Result<std::pair<std::string, bool>>> StdioMcpTransport::call_tool(std::string name,
                                                                                  OrderedJson arguments) const {
  OrderedJson params = OrderedJson::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  Result<OrderedJson> result = co_await send_request("tools/call", std::move(params));
  if (!result) co_return std::unexpected(result.error());
  co_return results::parse_tool_call_result(*result);
}

// A notification has no id and gets no reply, so nothing goes into the Pending map and success
// means just that the line was written.
asio::awaitable<Status> StdioMcpTransport::send_notification(std::string method, OrderedJson params) const {
  Result<std::shared_ptr<const stdio::Connection>> conn = co_await connection();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const OrderedJson note = json_rpc::notification(std::move(method), std::move(params));
  Status sent = co_await stdio::write_line(*(*conn)->input, note, shared_->timeout);
  if (!sent && sent.error().find<stdio::WriteTimedOut>() != nullptr) close(**conn);
  co_return sent;
}

}  // namespace tolvo::agent::tools::mcp
