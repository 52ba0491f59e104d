#include "src/manager/call_path.h"

#include <fmt/format.h>
#include <grpc/byte_buffer.h>
#include <grpc/byte_buffer_reader.h>
#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/codegen/completion_queue_tag.h>
#include <grpcpp/support/byte_buffer.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>

#include "lib/base/utf8.h"
#include "lib/runtime/deadline.h"
#include "lib/runtime/quiet_thread.h"
#include "lib/runtime/retry.h"
#include "lib/runtime/thread_heap.h"
#include "proto/wire_check.h"
#include "src/manager/wake.h"
#include "src/telemetry/log.h"

namespace tolvo::manager {

namespace asio = boost::asio;
using client::CallsInFlight;

namespace {

constexpr std::string_view kTarget = "tolvo::manager::client";
constexpr std::string_view kStartLog = "workspace manager rpc start";
constexpr std::string_view kRetryLog = "workspace manager connection lost, retrying rpc";
constexpr std::string_view kSuccessLog = "workspace manager rpc success";
constexpr std::string_view kTimeoutLog = "workspace manager rpc timeout";
constexpr std::string_view kRefreshedLog = "workspace token refreshed after rejection, retrying rpc";
constexpr std::string_view kMissingMessage = "Missing response message.";
constexpr std::string_view kNotReady = "Service was not ready: {}";
constexpr std::string_view kTransportError = "transport error: {}";
constexpr std::string_view kNotStarted = "gRPC refused to start the call";
constexpr std::string_view kRetryableTexts[] = {
    "broken pipe", "connection reset", "connection refused", "connection closed", "transport",
};

constexpr int kDone = 1;

// How long the relief thread polls before it looks whether the drain thread
// is back.
constexpr std::chrono::milliseconds kReliefSlice{10};

// Room made in the drain thread's heap when it starts: the steps it runs
// allocate about this much in the first turn.
constexpr size_t kDrainHeap = 384 * 1024;

// gRPC hands a tag from the thread that starts an operation to the thread
// that drains the queue through its own synchronisation, which
// ThreadSanitizer does not see: under it, the hand-over is announced.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handing_over(void* tag) { __tsan_release(tag); }
void taking_over(void* tag) { __tsan_acquire(tag); }
#else
void handing_over(void*) {}
void taking_over(void*) {}
#endif

// The completion queue of every attempt and the thread that drains it.
// gRPC's callback API hands each of an attempt's five completions to one of
// a pool of threads that poll a shared queue and kick one another awake; one
// thread that both polls and handles the completions needs no hand-over.
// That thread resumes the task an attempt ended for itself (ResumeHere), as
// a step of the task's workers, instead of waking a worker: the task's code
// up to its next wait runs there. While such a step runs long, a second
// thread ("rpc-relief") drains the queue, posting the tasks it resumes to
// the workers as before, until the first is back.
// Leaked: its threads serve until the process ends.
class AttemptQueue {
 public:
  static AttemptQueue& instance() {
    static AttemptQueue* q = new AttemptQueue;
    return *q;
  }
  static grpc::CompletionQueue& get() { return instance().cq_; }

 private:
  AttemptQueue() {
    runtime::start_quiet_thread([this] { drain(); });
    runtime::start_quiet_thread([this] { relieve(); });
  }

  // One completion of an attempt.
  static void handle(void* tag, bool ok);
  // Called from another thread when the drain's step has run long.
  static void on_long_step();

  void drain();
  void relieve();

  grpc::CompletionQueue cq_;
  std::atomic<bool> stepping_ = false;  // the drain thread runs a task's step
  std::mutex relief_mu_;
  std::condition_variable relief_wanted_;
  bool relief_due_ = false;  // guarded by relief_mu_
};

// One attempt in flight, on gRPC's C core: one batch sends the headers, the
// request and the close, and receives the server's headers and the first
// message; a second batch receives the final status. The request's write
// completes nothing of its own, so it wakes no thread (grpc++'s stream gave
// the write an operation of its own, which woke the queue's thread once per
// attempt). grpc++'s unary call hangs on a second message and reports OK
// without a message as success, so the attempt reads the stream itself: the
// first message is the answer, later ones are read and dropped (gRPC holds
// the status back until every message was read), and the final status
// decides.
//
// Its operations complete on the AttemptQueue's thread, one at a time, under
// `mu`, which start() holds while it issues them (one may complete before
// the next is issued). The attempt keeps itself alive until the
// last of them (finish()), which may be after the awaiting task has given up
// (time-out or abort).
struct Attempt {
  // One batch's completion: the queue's tag. `complete` returns whether it
  // was the attempt's last.
  struct Op : grpc::internal::CompletionQueueTag {
    Op(Attempt* attempt, bool (*complete)(Attempt&, bool ok)) : attempt(attempt), complete(complete) {}
    bool FinalizeResult(void** tag, bool*) override {
      *tag = this;
      return true;
    }
    Attempt* attempt;
    bool (*complete)(Attempt&, bool ok);
  };

  static void* as_tag(Op& op) { return static_cast<grpc::internal::CompletionQueueTag*>(&op); }

  ~Attempt() {
    grpc_metadata_array_destroy(&server_headers);
    grpc_metadata_array_destroy(&trailers);
    grpc_slice_unref(details);
    if (error_string != nullptr) gpr_free(const_cast<char*>(error_string));
    for (grpc_byte_buffer* b : {sending, first, extra}) {
      if (b != nullptr) grpc_byte_buffer_destroy(b);
    }
  }

  // Adds a header; `key` is a literal, `value` is kept by the attempt.
  void add_header(std::string_view key, std::string value) {
    values[headers] = std::move(value);
    grpc_metadata& md = metadata[headers];
    md.key = grpc_slice_from_static_buffer(key.data(), key.size());
    md.value = grpc_slice_from_static_buffer(values[headers].data(), values[headers].size());
    ++headers;
  }

  // Starts the call's batches; `self_ref` is this attempt's own reference.
  // False when gRPC refused them (nothing will complete).
  bool start(grpc::GenericStub& stub, std::shared_ptr<Attempt> self_ref) {
    std::lock_guard lock(mu);
    stream = stub.PrepareCall(&context, path, &AttemptQueue::get());
    grpc_call* call = context.c_call();
    grpc_op ops[5] = {};
    ops[0].op = GRPC_OP_SEND_INITIAL_METADATA;
    ops[0].data.send_initial_metadata.count = headers;
    ops[0].data.send_initial_metadata.metadata = metadata;
    ops[1].op = GRPC_OP_SEND_MESSAGE;
    ops[1].data.send_message.send_message = sending;
    ops[2].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
    ops[3].op = GRPC_OP_RECV_INITIAL_METADATA;
    ops[3].data.recv_initial_metadata.recv_initial_metadata = &server_headers;
    ops[4].op = GRPC_OP_RECV_MESSAGE;
    ops[4].data.recv_message.recv_message = &first;
    handing_over(&exchange_op);
    if (grpc_call_start_batch(call, ops, 5, as_tag(exchange_op), nullptr) != GRPC_CALL_OK) return false;
    self = std::move(self_ref);
    pending = 2;
    grpc_op status_op = {};
    status_op.op = GRPC_OP_RECV_STATUS_ON_CLIENT;
    status_op.data.recv_status_on_client.trailing_metadata = &trailers;
    status_op.data.recv_status_on_client.status = &code;
    status_op.data.recv_status_on_client.status_details = &details;
    status_op.data.recv_status_on_client.error_string = &error_string;
    handing_over(&finish_op);
    if (grpc_call_start_batch(call, &status_op, 1, as_tag(finish_op), nullptr) != GRPC_CALL_OK) {
      --pending;  // cannot happen once the first batch started; the exchange still ends the attempt
      code = GRPC_STATUS_INTERNAL;
      grpc_call_cancel(call, nullptr);
    }
    return true;
  }

  // Reads the next message into `extra`; false when gRPC refused the read.
  bool read_extra() {
    grpc_op op = {};
    op.op = GRPC_OP_RECV_MESSAGE;
    op.data.recv_message.recv_message = &extra;
    handing_over(&read_op);
    return grpc_call_start_batch(context.c_call(), &op, 1, as_tag(read_op), nullptr) == GRPC_CALL_OK;
  }

  // The request went out and the server's headers and first message (if
  // any) came in, or the stream failed.
  static bool on_exchange(Attempt& a, bool) {
    a.reached_transport = a.call_reached_transport();
    if (a.first != nullptr && a.read_extra()) return false;
    return --a.pending == 0;
  }
  static bool on_read(Attempt& a, bool) {
    if (a.extra == nullptr) return --a.pending == 0;  // the stream ended; the status follows
    grpc_byte_buffer_destroy(a.extra);
    a.extra = nullptr;
    if (a.read_extra()) return false;
    return --a.pending == 0;
  }
  static bool on_finish(Attempt& a, bool) { return --a.pending == 0; }

  // Whether the call was handed to a connection: its peer is then the
  // connection's address ("ipv4:...", "ipv6:...", "unix:..."), not the
  // channel's target.
  bool call_reached_transport() {
    char* peer = grpc_call_get_peer(context.c_call());
    std::string_view p = peer == nullptr ? std::string_view() : std::string_view(peer);
    bool reached = p.starts_with("ipv4:") || p.starts_with("ipv6:") || p.starts_with("unix:");
    gpr_free(peer);
    return reached;
  }

  // The final status, as grpc++ words it (after the last completion).
  grpc::Status final_status() const {
    if (code == GRPC_STATUS_OK) return grpc::Status::OK;
    std::string message(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(details)), GRPC_SLICE_LENGTH(details));
    return grpc::Status(static_cast<grpc::StatusCode>(code), std::move(message));
  }

  // After the last completion, outside `mu`: the waiter may go on.
  void finish() {
    std::shared_ptr<CallsInFlight> in_flight = calls;
    in_flight->forget(&context);
    {
      std::shared_ptr<Attempt> keep;
      {
        std::lock_guard lock(mu);
        keep = std::move(self);
      }
      link->fire(kDone);
    }  // may free the attempt, and with it a reference to the channel
    in_flight->done();
  }

  static constexpr size_t kMaxHeaders = 3;

  std::mutex mu;
  std::shared_ptr<CallsInFlight> calls;
  std::string path;                              // read by gRPC for the whole call
  std::string values[kMaxHeaders];               // the headers' values, read by gRPC for the whole call
  grpc_metadata metadata[kMaxHeaders] = {};
  size_t headers = 0;
  grpc::ClientContext context;                   // holds the call; goes before what the call reads
  grpc_byte_buffer* sending = nullptr;           // the request; gRPC takes its slices
  grpc_byte_buffer* first = nullptr;             // the first message
  grpc_byte_buffer* extra = nullptr;             // a later message, dropped
  grpc_metadata_array server_headers{};
  grpc_metadata_array trailers{};
  grpc_status_code code = GRPC_STATUS_OK;        // written by gRPC before the finish completes
  grpc_slice details = grpc_empty_slice();
  const char* error_string = nullptr;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;  // guarded by mu; made the call
  Op exchange_op{this, &on_exchange};
  Op read_op{this, &on_read};
  Op finish_op{this, &on_finish};
  int pending = 0;                 // guarded by mu; batches not yet completed
  bool reached_transport = false;  // guarded by mu until the link fires
  std::shared_ptr<WakeLink> link;
  std::shared_ptr<Attempt> self;  // guarded by mu; held from the start of the call to finish()
};

void AttemptQueue::handle(void* tag, bool ok) {
  taking_over(tag);
  auto* op = static_cast<Attempt::Op*>(static_cast<grpc::internal::CompletionQueueTag*>(tag));
  Attempt& attempt = *op->attempt;
  bool last;
  {
    std::lock_guard lock(attempt.mu);
    last = op->complete(attempt, ok);
  }
  if (last) attempt.finish();
}

void AttemptQueue::on_long_step() {
  AttemptQueue& q = instance();
  std::lock_guard lock(q.relief_mu_);
  q.relief_due_ = true;
  q.relief_wanted_.notify_one();
}

void AttemptQueue::drain() {
  ::pthread_setname_np(::pthread_self(), "rpc-completions");
  runtime::grow_thread_heap(kDrainHeap);
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
    ResumeHere here(&on_long_step);
    handle(tag, ok);
    if (here.empty()) continue;
    stepping_.store(true);
    here.run();
    stepping_.store(false);
  }
}

void AttemptQueue::relieve() {
  ::pthread_setname_np(::pthread_self(), "rpc-relief");
  void* tag = nullptr;
  bool ok = false;
  for (;;) {
    {
      std::unique_lock lock(relief_mu_);
      relief_wanted_.wait(lock, [&] { return relief_due_; });
      relief_due_ = false;
    }
    // A slice at a time, so that the drain thread, back in the queue, has
    // it to itself again soon.
    while (stepping_.load()) {
      auto slice = std::chrono::system_clock::now() + kReliefSlice;
      grpc::CompletionQueue::NextStatus got = cq_.AsyncNext(&tag, &ok, slice);
      if (got == grpc::CompletionQueue::SHUTDOWN) return;
      if (got == grpc::CompletionQueue::GOT_EVENT) handle(tag, ok);
    }
  }
}

enum class AttemptEnd { kResponse, kStatus, kTimedOut };

// A byte buffer of gRPC's core holding `bytes`' slices (shared, not copied):
// every attempt sends the same bytes.
grpc_byte_buffer* raw_copy(const grpc::ByteBuffer& bytes) {
  std::vector<grpc::Slice> slices;
  (void)bytes.Dump(&slices);  // an empty buffer dumps no slices
  std::vector<grpc_slice> raw;
  raw.reserve(slices.size());
  for (const grpc::Slice& slice : slices) raw.push_back(slice.c_slice());  // each a reference of its own
  grpc_byte_buffer* out = grpc_raw_byte_buffer_create(raw.data(), raw.size());
  for (grpc_slice& slice : raw) grpc_slice_unref(slice);
  return out;
}

// Decodes the message gRPC's core received, with `decoder` when given.
grpc::Status decode(grpc_byte_buffer* received, google::protobuf::Message& out, ResponseDecoder* decoder) {
  grpc_byte_buffer_reader reader;
  std::vector<grpc::Slice> slices;
  if (grpc_byte_buffer_reader_init(&reader, received) != 0) {
    grpc_slice slice;
    while (grpc_byte_buffer_reader_next(&reader, &slice) != 0) slices.emplace_back(slice, grpc::Slice::STEAL_REF);
    grpc_byte_buffer_reader_destroy(&reader);
  }
  grpc::ByteBuffer buffer(slices.data(), slices.size());
  return decoder != nullptr ? decoder->decode(buffer, out) : wire::decode_message(buffer, out);
}

// The status of an attempt whose channel could not become ready: Unknown,
// with the channel's error text (`cause` is gRPC's text of the failure).
grpc::Status not_ready_status(const std::string& cause) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, fmt::format(kNotReady, fmt::format(kTransportError, cause)));
}

// Whether the call path sends `method` again after `status`.
bool resends(const MethodInfo& method, const grpc::Status& status) {
  return !method.no_retry && client::is_retryable_rpc_error(status);
}

unsigned long long whole_ms(std::chrono::steady_clock::time_point since) {
  auto now = std::chrono::steady_clock::now();
  if (now < since) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

// Runs one attempt under `method.timeout`. On kStatus, `status` holds the
// failure (a response that does not decode counts as status Internal).
asio::awaitable<AttemptEnd> run_attempt(grpc::GenericStub& stub, grpc::ChannelInterface& channel,
                                        const std::shared_ptr<CallsInFlight>& calls,
                                        const WorkspaceToken& token,
                                        const MethodInfo& method, const std::string& path,
                                        const grpc::ByteBuffer& request,
                                        const Provenance* provenance,
                                        google::protobuf::Message& response,
                                        grpc::Status& status) {
  auto executor = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>();
  attempt->calls = calls;
  std::shared_ptr<Wake> wake = Wake::make(executor);
  attempt->link = std::make_shared<WakeLink>(wake.get());
  DetachOnExit detach(attempt->link);
  // The token only ever holds values that pass is_valid_metadata_value.
  attempt->add_header("authorization", token.header());
  if (provenance != nullptr) {
    if (is_valid_metadata_value(provenance->session_id)) {
      attempt->add_header("x-session-id", provenance->session_id);
    }
    if (is_valid_metadata_value(provenance->assistant_message_id)) {
      attempt->add_header("x-assistant-message-id", provenance->assistant_message_id);
    }
  }
  attempt->sending = raw_copy(request);
  auto deadline = runtime::saturating_deadline(std::chrono::steady_clock::now(), method.timeout);
  attempt->path = path;
  calls->add(&attempt->context);
  if (!attempt->start(stub, attempt)) {
    calls->forget(&attempt->context);
    calls->done();
    status = grpc::Status(grpc::StatusCode::INTERNAL, std::string(kNotStarted));
    co_return AttemptEnd::kStatus;
  }
  int code = 0;
  try {
    code = co_await wake->wait_until(deadline);
  } catch (...) {
    attempt->context.TryCancel();
    throw;
  }
  if (code == Wake::kTimedOut) {
    attempt->context.TryCancel();
    co_return AttemptEnd::kTimedOut;
  }
  status = attempt->final_status();
  if (!status.ok()) {
    // Unavailable with the request never sent while the channel is not
    // connected: the channel found no connection to send on. A server's own
    // Unavailable answers a request that went out, over a ready channel.
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE && !attempt->reached_transport &&
        channel.GetState(false) != GRPC_CHANNEL_READY) {
      status = not_ready_status(status.error_message());
    }
    co_return AttemptEnd::kStatus;
  }
  // A stream that ended OK without a message must not pass for an all-default
  // answer. A zero-length message is a message.
  if (attempt->first == nullptr) {
    status = grpc::Status(grpc::StatusCode::INTERNAL, std::string(kMissingMessage));
    co_return AttemptEnd::kStatus;
  }
  grpc::Status decoded = decode(attempt->first, response, method.decoder);
  if (!decoded.ok()) {
    status = std::move(decoded);
    co_return AttemptEnd::kStatus;
  }
  co_return AttemptEnd::kResponse;
}

}  // namespace

namespace client {

void start_call_threads() {
  AttemptQueue::get();
  start_wake_deadlines();
}

void CallsInFlight::add(grpc::ClientContext* context) {
  std::lock_guard lock(mu_);
  running_.insert(context);
  ++count_;
}

void CallsInFlight::forget(grpc::ClientContext* context) {
  std::lock_guard lock(mu_);
  running_.erase(context);
}

void CallsInFlight::done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) idle_.notify_all();
}

void CallsInFlight::cancel_and_wait() {
  std::unique_lock lock(mu_);
  for (grpc::ClientContext* context : running_) context->TryCancel();
  idle_.wait(lock, [&] { return count_ == 0; });
}

std::string_view status_code_description(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "The operation completed successfully";
    case grpc::StatusCode::CANCELLED: return "The operation was cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown error";
    case grpc::StatusCode::INVALID_ARGUMENT: return "Client specified an invalid argument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "Deadline expired before operation could complete";
    case grpc::StatusCode::NOT_FOUND: return "Some requested entity was not found";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "Some entity that we attempted to create already exists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "The caller does not have permission to execute the specified operation";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "Some resource has been exhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "The system is not in a state required for the operation's execution";
    case grpc::StatusCode::ABORTED: return "The operation was aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "Operation was attempted past the valid range";
    case grpc::StatusCode::UNIMPLEMENTED: return "Operation is not implemented or not supported";
    case grpc::StatusCode::INTERNAL: return "Internal error";
    case grpc::StatusCode::UNAVAILABLE: return "The service is currently unavailable";
    case grpc::StatusCode::DATA_LOSS: return "Unrecoverable data loss or corruption";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "The request does not have valid authentication credentials";
    default: return "Unknown error";
  }
}

Error rpc_status_error(const grpc::Status& status, std::string_view context) {
  return Error::with_cause(status, fmt::format("{}: {} ({})", context, status.error_message(),
                                               status_code_description(status.error_code())));
}

bool is_retryable_rpc_error(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) return true;
  std::string lower = utf8::ascii_lower(status.error_message());
  for (std::string_view text : kRetryableTexts) {
    if (lower.find(text) != std::string::npos) return true;
  }
  return false;
}

bool resent_by_call_path(const MethodInfo& method, const Error& error) {
  const grpc::Status* status = error.find<grpc::Status>();
  if (status == nullptr) return false;
  return status->error_code() == grpc::StatusCode::UNAUTHENTICATED || resends(method, *status);
}

bool rpc_is_unauthenticated(const Error& error) {
  const grpc::Status* s = error.find<grpc::Status>();
  return s != nullptr && s->error_code() == grpc::StatusCode::UNAUTHENTICATED;
}

bool rpc_is_failed_precondition(const Error& error) {
  const grpc::Status* s = error.find<grpc::Status>();
  return s != nullptr && s->error_code() == grpc::StatusCode::FAILED_PRECONDITION;
}

asio::awaitable<Status> unary_call(grpc::GenericStub& stub, grpc::ChannelInterface& channel,
                                   const std::shared_ptr<CallsInFlight>& calls,
                                   const WorkspaceToken& token,
                                   const MethodInfo& method, const grpc::ByteBuffer& request,
                                   const Provenance* provenance,
                                   google::protobuf::Message& response, runtime::Clock& clock) {
  const auto start = std::chrono::steady_clock::now();
  const std::string rpc(method.rpc);
  const std::string path = std::string(kMethodPathPrefix) + rpc;
  log::debug(kTarget, kStartLog,
             {{"rpc", rpc},
              {"timeout_secs", static_cast<unsigned long long>(
                                   std::chrono::duration_cast<std::chrono::seconds>(method.timeout)
                                       .count())}});
  auto send = [&](int attempt) -> asio::awaitable<Status> {
    grpc::Status status;
    response.Clear();
    AttemptEnd end =
        co_await run_attempt(stub, channel, calls, token, method, path, request, provenance, response, status);
    unsigned long long elapsed = whole_ms(start);
    switch (end) {
      case AttemptEnd::kResponse:
        log::debug(kTarget, kSuccessLog,
                   {{"rpc", rpc}, {"elapsed_ms", elapsed}, {"attempt", static_cast<unsigned>(attempt)}});
        co_return Status{};
      case AttemptEnd::kTimedOut:
        log::warn(kTarget, kTimeoutLog, {{"rpc", rpc}, {"elapsed_ms", elapsed}});
        co_return fail(std::string(kTimedOutError));
      case AttemptEnd::kStatus:
        break;
    }
    if (!resends(method, status) || attempt + 1 >= kConnectionRetry.max_sends) {
      log::warn(kTarget, kRpcFailedContext,
                {{"rpc", rpc},
                 {"elapsed_ms", elapsed},
                 {"grpc_code", status_code_description(status.error_code())},
                 {"grpc_message", status.error_message()}});
    }
    co_return fail(rpc_status_error(status, kRpcFailedContext));
  };
  // A time-out carries no status and is never re-sent.
  auto again = [&](const Error& e) {
    const grpc::Status* status = e.find<grpc::Status>();
    return status != nullptr && resends(method, *status);
  };
  auto before_resend = [&](const Error& e, int attempt, std::chrono::milliseconds delay) {
    log::warn(kTarget, kRetryLog,
              {{"rpc", rpc},
               {"attempt", static_cast<unsigned>(attempt)},
               {"delay_ms", static_cast<unsigned long long>(delay.count())},
               {"grpc_message", e.find<grpc::Status>()->error_message()}});
  };
  co_return co_await runtime::with_retries<void>(kConnectionRetry, clock, std::move(send), std::move(again),
                                                 std::move(before_resend));
}

asio::awaitable<Status> with_token_refresh(grpc::GenericStub& stub, grpc::ChannelInterface& channel,
                                           const std::shared_ptr<CallsInFlight>& calls,
                                           const WorkspaceToken& token,
                                           const MethodInfo& method,
                                           const grpc::ByteBuffer& request,
                                           const Provenance* provenance,
                                           google::protobuf::Message& response,
                                           runtime::Clock& clock) {
  const uint64_t seen = token.generation();
  Status first =
      co_await unary_call(stub, channel, calls, token, method, request, provenance, response, clock);
  if (first || !rpc_is_unauthenticated(first.error())) co_return first;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshWait);
  bool refreshed = co_await token.wait_for_refresh(seen, wait, clock);
  if (!refreshed) co_return first;
  log::warn(kTarget, kRefreshedLog, {{"rpc", std::string(method.rpc)}});
  co_return co_await unary_call(stub, channel, calls, token, method, request, provenance, response, clock);
}

}  // namespace client
}  // namespace tolvo::manager
