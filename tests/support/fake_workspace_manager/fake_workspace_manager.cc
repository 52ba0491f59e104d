/*
 * Runs a gRPC server inside the process that answers workspace manager calls from memory. A
 * CallReactor reads one request, records it, then applies the method's next scripted fault or
 * dispatches to its handler, and writes the reply; admin calls branch off before the recording.
 * Impl::mu guards faults, handlers, call records and threads, while state_mu_ guards the FakeState
 * that handlers work on. The wait methods block on Impl::cv, which is notified on arrival, answer,
 * cancellation and shutdown. Handlers are installed before the server starts, and shutdown joins
 * the helper threads before it lets the server go.
 */
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.h"
#include "proto/service.h"
#include "tests/support/fake_workspace_manager/admin.h"
#include "tests/support/fake_workspace_manager/flow_handlers.h"

namespace tolvo::test_support {

namespace {

constexpr std::string_view kPrefix = "/agent.WorkspaceManager/";
constexpr std::string_view kAdminPrefix = "/tolvo.fake.Admin/";

// One scripted outcome for one call. kind decides which fields are read: kFail uses status, kDelay
// uses delay and then takes the normal path, kRaw sends bytes with an OK status, and kPass uses
// none and lets the call through, as a placeholder that fail_call puts before its failure.
struct Fault {
  // kMessages answers `messages`, then ends with `status`.
  enum Kind { kFail, kDelay, kRaw, kPass, kMessages } kind = kFail;
  grpc::Status status;
  std::chrono::milliseconds delay{0};
  std::string bytes;
  std::vector<std::string> messages;
};

// Joins the slices, since a message may be held in several pieces. A buffer that can't be dumped
// gives an empty string, just as an empty message does.
std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Looks the name up in the service descriptor linked into the program, so a method is known once
// the .proto declares it, with or without a handler. If the service is not in the pool, every name
// is unknown.
bool known_method(std::string_view name) {
  const auto* service = proto::WorkspaceManager::service_full_name();
  const auto* desc =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
  return desc != nullptr && desc->FindMethodByName(std::string(name)) != nullptr;
}

grpc::Status not_found(std::string_view what) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(what) + " not found");
}

}  // namespace

// The content is written as a JSON string, which escapes its line breaks and keeps it on one line.
// Bytes that are not valid UTF-8 are replaced, where the default error handler would throw.
std::string finalized_reply_line(const FinalizedReply& reply) {
  return "reply session_id=" + reply.session_id + " message_id=" + reply.message_id + " status=" + reply.status +
         " content=" + nlohmann::json(reply.content).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Counts next_id up until the id is free. The counter is shared by all prefixes and with new_pair,
// so am-5 may be followed by run-6. Canvas ids and the message ids of every session are checked.
std::string FakeState::new_id(std::string_view prefix) {
  // Never one a seed already gave a message.
  auto taken = [this](const std::string& id) {
    if (canvases.contains(id)) return true;
    for (const auto& [sid, s] : sessions) {
      for (const FakeMessage& m : s.messages) {
        if (m.message.id() == id) return true;
      }
    }
    return false;
  };
  std::string id;
  do {
    id = std::string(prefix) + "-" + std::to_string(next_id++);
  } while (taken(id));
  return id;
}

// Finds one number for which both the session id and the assistant message id are free, so that
// the pair can share it. With next_id at 3 and a seeded message am-3, it skips 3 and returns 4 if
// that is free.
int FakeState::new_pair() {
  for (;;) {
    const int n = next_id++;
    const std::string am = "am-" + std::to_string(n);
    bool taken = sessions.contains("s-" + std::to_string(n));
    for (const auto& [sid, s] : sessions) {
      for (const FakeMessage& m : s.messages) taken = taken || m.message.id() == am;
    }
    if (!taken) return n;
  }
}

// Searches the given session only, so an id that belongs to another session gives null. The
// pointer leads into the stored state: writes through it are kept, and it must be used only while
// the state is locked.
FakeMessage* FakeState::find_message(const std::string& session_id, const std::string& id) {
  auto s = sessions.find(session_id);
  if (s == sessions.end()) return nullptr;
  for (FakeMessage& m : s->second.messages) {
    if (m.message.id() == id) return &m;
  }
  return nullptr;
}

// The generic service behind the server. It receives calls as raw bytes, so one reactor class
// serves any path. Reactors keep plain pointers to it, which is why shutdown must end all calls
// before it is destroyed.
struct FakeWorkspaceManager::Impl : public grpc::CallbackGenericService {
  explicit Impl(FakeWorkspaceManager* owner) : owner(owner) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // Takes the next scripted fault of `method`, if any.
  std::optional<Fault> take_fault(const std::string& method) {
    std::lock_guard lock(mu);
    auto it = faults.find(method);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    // Taking the fault out under the lock gives it to exactly one call, also when several arrive
    // together.
    Fault f = std::move(it->second.front());
    it->second.pop_front();
    return f;
  }

  // Copies the handler under mu and runs it after mu is released, so a slow handler does not hold
  // up recording or waiting. state_mu_ is held for the whole run, which makes dispatched handlers
  // run one at a time. A handler must therefore not wait for another call to be dispatched.
  Reply dispatch(const std::string& method, const std::string& request) {
    test_support::Handler handler;
    {
      std::lock_guard lock(mu);
      auto it = handlers.find(method);
      if (it != handlers.end()) handler = it->second;
    }
    if (!handler) {
      // A method that the .proto declares succeeds even without a handler; only names outside the
      // service get UNIMPLEMENTED.
      if (known_method(method)) return Reply{grpc::Status::OK, ""};
      return Reply{grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method"), ""};
    }
    std::lock_guard lock(owner->state_mu_);
    return handler(request, owner->state_);
  }

  // Called before the reply is sent, so once a client has its answer, wait_for_calls already
  // counts the call.
  void mark_answered(const std::string& method, const std::string& request) {
    std::lock_guard lock(mu);
    answered.emplace_back(method, request);
    cv.notify_all();
  }

  // Waits up to `delay`, less when `cancelled` is set or the server stops.
  void sleep_for(std::chrono::milliseconds delay, const std::atomic<bool>& cancelled) {
    std::unique_lock lock(mu);
    // OnCancel sets the flag without mu but takes mu before it notifies, so the wake-up cannot be
    // lost between this check and the wait.
    cv.wait_for(lock, delay, [&] { return stopping || cancelled.load(); });
  }

  FakeWorkspaceManager* owner;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                               // guarded by mu
  std::map<std::string, std::deque<Fault>> faults;     // guarded by mu
  std::map<std::string, test_support::Handler> handlers;             // guarded by mu
  std::vector<RecordedCall> calls;                     // guarded by mu
  std::map<std::string, int> cancelled;                // guarded by mu
  // (method, request) of every call once answered, in order; cv is notified.
  std::vector<std::pair<std::string, std::string>> answered;  // guarded by mu
  // Threads of delayed calls and of admin calls. Finished ones stay here until shutdown joins
  // them.
  std::vector<std::thread> delayed;                    // guarded by mu
};

namespace {

// Serves one call and owns itself: CreateReactor allocates it and OnDone deletes it after gRPC's
// last callback. On a helper thread, nothing may touch a member once Finish or the last write has
// been started, because OnDone may run at any moment.
class CallReactor : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(FakeWorkspaceManager::Impl* impl, grpc::GenericCallbackServerContext* ctx)
      : impl_(impl), ctx_(ctx) {
    // One read is enough, because a unary call carries a single request message.
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    // No message came, for example because the client closed its side first. Such a call is not
    // recorded.
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
      return;
    }
    std::string method = ctx_->method();
    // Admin calls leave here, so they do not show up in calls, use up a fault or count as
    // answered.
    if (method.rfind(kAdminPrefix, 0) == 0) {
      serve_admin(method.substr(kAdminPrefix.size()));
      return;
    }
    // Leaves the bare name that faults, handlers and records are keyed by:
    // /agent.WorkspaceManager/GetSession becomes GetSession. A path outside the service keeps its
    // full form.
    if (method.rfind(kPrefix, 0) == 0) method.erase(0, kPrefix.size());
    RecordedCall call;
    call.method = method;
    for (const auto& [k, v] : ctx_->client_metadata()) {
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    call.request = to_bytes(request_);
    // gRPC reports a call without a deadline as the largest time point.
    call.has_deadline = ctx_->deadline() != std::chrono::system_clock::time_point::max();
    call.arrived = std::chrono::steady_clock::now();
    // Copied before call is moved into the records, as the bytes are still needed below.
    std::string request = call.request;
    {
      // Recorded before a fault or handler runs, so wait_for_arrivals also sees a call that is
      // still being delayed.
      std::lock_guard lock(impl_->mu);
      impl_->calls.push_back(std::move(call));
      impl_->cv.notify_all();
    }
    std::optional<Fault> fault = impl_->take_fault(method);
    if (fault && fault->kind == Fault::kDelay) {
      std::lock_guard lock(impl_->mu);
      // The delay is spent on a separate thread, which leaves gRPC's callback thread free. method
      // and request are copied because this function returns long before the thread is done; the
      // reactor itself lives on until the call is finished.
      impl_->delayed.emplace_back([this, method, request, delay = fault->delay] {
        impl_->sleep_for(delay, cancelled_);
        // A cancelled call skips its handler and leaves the state unchanged, yet counts as
        // answered. If only stopping ended the sleep, the call still goes to its handler.
        if (cancelled_.load()) {
          impl_->mark_answered(method, request);
          Finish(grpc::Status::CANCELLED);
          return;
        }
        Reply reply = impl_->dispatch(method, request);
        impl_->mark_answered(method, request);
        respond(std::move(reply));
      });
      return;
    }
    // kPass is left out because that call goes on to dispatch and is marked there; marking it here
    // too would count it twice. kDelay has already returned.
    if (fault && fault->kind != Fault::kPass) impl_->mark_answered(method, request);
    if (fault && fault->kind == Fault::kFail) {
      Finish(fault->status);
      return;
    }
    if (fault && fault->kind == Fault::kRaw) {
      // The bytes go out unchanged and no handler runs, so they need not decode as the method's
      // response type.
      respond(Reply{grpc::Status::OK, fault->bytes});
      return;
    }
    if (fault && fault->kind == Fault::kMessages) {
      send(std::move(fault->messages), std::move(fault->status));
      return;
    }
    Reply reply = impl_->dispatch(method, request);
    impl_->mark_answered(method, request);
    respond(std::move(reply));
  }

  // Sets the flag, counts and notifies, but does not end the call: Finish is still due from the
  // path that is serving it. The flag comes before the notification so that a woken delay thread
  // sees it.
  void OnCancel() override {
    cancelled_.store(true);
    if (ctx_->method().rfind(kAdminPrefix, 0) == 0) return;
    std::string method = ctx_->method();
    if (method.rfind(kPrefix, 0) == 0) method.erase(0, kPrefix.size());
    std::lock_guard lock(impl_->mu);
    ++impl_->cancelled[method];
    impl_->cv.notify_all();
  }

  // gRPC allows one write at a time, so the next message waits for this callback. After a failed
  // write the remaining messages are dropped and the call ends.
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    write_next();
  }
  void OnDone() override { delete this; }

 private:
  // Admin calls run on a thread of their own: a wait may block for long.
  void serve_admin(std::string name) {
    std::string request = to_bytes(request_);
    std::lock_guard lock(impl_->mu);
    // Kept in delayed so that shutdown can join it. A pending Wait does not hold that up for its
    // full timeout, because stopping ends it early.
    impl_->delayed.emplace_back([this, name = std::move(name), request = std::move(request)] {
      respond(serve_admin_call(*impl_->owner, name, request));
    });
  }

  // An error goes out as a bare status, so bytes set beside an error are dropped.
  void respond(Reply reply) {
    if (!reply.status.ok()) {
      Finish(reply.status);
      return;
    }
    std::vector<std::string> one;
    one.push_back(std::move(reply.bytes));
    send(std::move(one), grpc::Status::OK);
  }

  // Writes `messages` one after the other, then finishes with `end`.
  void send(std::vector<std::string> messages, grpc::Status end) {
    outgoing_ = std::move(messages);
    end_ = std::move(end);
    next_ = 0;
    write_next();
  }

  // Sends one message and relies on OnWriteDone to call it again. With two messages and an OK end,
  // the first goes out through StartWrite and the second through StartWriteAndFinish. With no
  // messages it finishes at once, so the client gets a status without a reply.
  void write_next() {
    if (next_ == outgoing_.size()) {
      Finish(end_);
      return;
    }
    grpc::Slice slice(outgoing_[next_++]);
    // Held in a member because the buffer must stay valid until gRPC has finished the write.
    response_ = grpc::ByteBuffer(&slice, 1);
    // An OK end goes with the last message; an error is sent after it, so the
    // message surely leaves first.
    if (next_ == outgoing_.size() && end_.ok()) {
      StartWriteAndFinish(&response_, grpc::WriteOptions(), end_);
    } else {
      StartWrite(&response_);
    }
  }

  FakeWorkspaceManager::Impl* impl_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::vector<std::string> outgoing_;
  size_t next_ = 0;
  grpc::Status end_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

grpc::ServerGenericBidiReactor* FakeWorkspaceManager::Impl::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  return new CallReactor(this, ctx);
}

namespace {

// The in-memory behaviour of the methods that keep state.
// The answer `method` gives a call of `provider`/`name` (see FakeApproval).
std::string approval_answer(FakeState& st, const std::string& method, const std::string& provider,
                            const std::string& name) {
  auto it = st.approvals.find(method);
  if (it == st.approvals.end()) return "";
  FakeApproval* last_specific = nullptr;
  FakeApproval* last_any = nullptr;
  // The first pass takes entries for exactly this provider and name, the second those that name
  // neither. In each, the first unused entry wins and is marked used. Once all matches are used,
  // the last specific one is repeated, or else the last general one. With specific replies A and B
  // and a general G, calls get A, B, G and from then on B.
  for (bool specific : {true, false}) {
    for (FakeApproval& a : it->second) {
      const bool any = a.provider.empty() && a.name.empty();
      if (specific ? (any || a.provider != provider || a.name != name) : !any) continue;
      if (!a.used) {
        a.used = true;
        return a.reply;
      }
      (specific ? last_specific : last_any) = &a;
    }
  }
  if (last_specific != nullptr) return last_specific->reply;
  return last_any != nullptr ? last_any->reply : "";
}

// Finds the keyword anywhere in the id, name or description, ignoring ASCII case. It need not be a
// whole word: "Git" also matches a connector named "digital".
bool holds_keyword(const proto::ConnectorMatch& m, const std::string& keyword) {
  auto lower = [](std::string s) {
    // tolower needs a value in the range of unsigned char, and a plain char may be negative.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string k = lower(keyword);
  for (const std::string* field : {&m.id(), &m.name(), &m.description()}) {
    if (lower(*field).find(k) != std::string::npos) return true;
  }
  return false;
}

// Session reads: a session, its messages, its queued messages.
void install_session_handlers(FakeWorkspaceManager& fake) {
  using grpc::Status;
  // An unknown session is NOT_FOUND in all three reads here, unlike many later lookups, which
  // answer OK with nothing filled in.
  fake.on_typed<proto::GetSessionRequest, proto::Session>(
      "GetSession", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.sessions.find(req.session_id());
        if (it == st.sessions.end()) return not_found("session");
        resp = it->second.session;
        return Status::OK;
      });
  fake.on_typed<proto::GetSessionRequest, proto::SessionMessages>(
      "GetSessionMessages", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.sessions.find(req.session_id());
        if (it == st.sessions.end()) return not_found("session");
        resp.set_session_id(req.session_id());
        for (const FakeMessage& m : it->second.messages) *resp.add_messages() = m.message;
        return Status::OK;
      });
  fake.on_typed<proto::GetSessionRequest, proto::SessionMessages>(
      "GetPendingMessages", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.sessions.find(req.session_id());
        if (it == st.sessions.end()) return not_found("session");
        resp.set_session_id(req.session_id());
        for (const FakeMessage& m : it->second.messages) {
          if (m.status == "queued") *resp.add_messages() = m.message;
        }
        return Status::OK;
      });
}

// Message writes: assistant rows, status changes, finalisation.
void install_message_handlers(FakeWorkspaceManager& fake) {
  using grpc::Status;
  fake.on_typed<proto::CreateAssistantMessageRequest, proto::AssistantMessageCreated>(
      "CreateAssistantMessage", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.sessions.find(req.session_id());
        if (it == st.sessions.end()) return not_found("session");
        FakeMessage m;
        m.message.set_id(st.new_id("am"));
        // Without a kind, the new row has the role assistant and is still processing. With one,
        // the kind itself becomes the role and the row is done at once.
        m.message.set_role(req.kind().empty() ? "assistant" : req.kind());
        m.message.set_content(req.content());
        m.parent_message_id = req.parent_message_id();
        m.status = req.kind().empty() ? "processing" : "done";
        resp.set_id(m.message.id());
        it->second.messages.push_back(std::move(m));
        return Status::OK;
      });
  fake.on_typed<proto::UpdateMessageStatusRequest, proto::UpdateMessageStatusResponse>(
      "UpdateMessageStatus", [](const auto& req, auto& resp, FakeState& st) {
        FakeMessage* m = st.find_message(req.session_id(), req.message_id());
        if (m == nullptr) return not_found("message");
        // A stopped turn stays stopped.
        if (m->status == "stopped" && req.status() == "queued") {
          return Status(grpc::StatusCode::FAILED_PRECONDITION, "message was stopped");
        }
        m->status = req.status();
        // Content is replaced only if the request sets it, so a mere status change keeps the text.
        if (req.has_content()) m->message.set_content(req.content());
        const bool ends = req.status() == "done" || req.status() == "paused" || req.status() == "stopped";
        // An end is reported only when the update also carries the text of an assistant message.
        // The callback runs while dispatch holds the state lock, so it must not wait for another
        // call to be handled.
        if (st.on_finalized && ends && req.has_content() && m->message.role() == "assistant") {
          st.on_finalized({req.session_id(), req.message_id(), req.status(), req.content()});
        }
        resp.set_ok(true);
        return Status::OK;
      });
  fake.on_typed<proto::FinalizeMessageRequest, proto::FinalizeMessageResponse>(
      "FinalizeMessage", [](const auto& req, auto& resp, FakeState& st) {
        // An unknown message is no error here: only the update of the row is skipped, while the
        // request is still recorded, reported and confirmed.
        if (FakeMessage* m = st.find_message(req.session_id(), req.message_id())) {
          m->status = req.status();
          m->message.set_content(req.content());
        }
        st.finalized.push_back(req);
        if (st.on_finalized) st.on_finalized({req.session_id(), req.message_id(), req.status(), req.content()});
        resp.set_ok(true);
        return Status::OK;
      });
}

// Subagent sessions, summaries, tool call results and file conflicts.
void install_session_record_handlers(FakeWorkspaceManager& fake) {
  using grpc::Status;
  fake.on_typed<proto::CreateSubagentSessionRequest, proto::CreateSubagentSessionResponse>(
      "CreateSubagentSession", [](const auto& req, auto& resp, FakeState& st) {
        // Recorded before the parent is looked up, so the request is kept even when the parent
        // session is unknown.
        st.subagent_sessions.push_back(req);
        // One number serves both ids: 7 gives session s-7 with the assistant message am-7.
        const std::string n = std::to_string(st.new_pair());
        FakeSession child;
        child.session.set_id("s-" + n);
        child.session.set_session_key("s-" + n);
        // The child takes over the project and file system fields that the parent has set. An
        // unset field stays unset instead of becoming present but empty.
        if (auto parent = st.sessions.find(req.parent_session_id()); parent != st.sessions.end()) {
          const proto::Session& p = parent->second.session;
          if (p.has_project_id()) child.session.set_project_id(p.project_id());
          if (p.has_file_system_type()) child.session.set_file_system_type(p.file_system_type());
          if (p.has_project_name()) child.session.set_project_name(p.project_name());
        }
        FakeMessage reply;
        reply.message.set_id("am-" + n);
        reply.message.set_role("assistant");
        reply.message.set_user_id(req.user_id());
        reply.status = "processing";
        reply.parent_message_id = req.parent_message_id();
        child.messages.push_back(std::move(reply));
        st.sessions[child.session.id()] = std::move(child);
        resp.set_session_id("s-" + n);
        resp.set_assistant_message_id("am-" + n);
        return Status::OK;
      });
  fake.on_typed<proto::UpdateSessionSummaryRequest, proto::UpdateSessionSummaryResponse>(
      "UpdateSessionSummary", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.sessions.find(req.session_id());
        if (it == st.sessions.end()) return not_found("session");
        it->second.session.set_summary(req.summary());
        it->second.session.set_summary_after_message_id(req.summary_after_message_id());
        it->second.session.set_summary_created_at(req.summary_after_created_at());
        resp.set_ok(true);
        return Status::OK;
      });
  fake.on_typed<proto::GetToolCallResultRequest, proto::GetToolCallResultResponse>(
      "GetToolCallResult", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.tool_calls.find(req.tool_call_id());
        // An unknown id is no error: the answer is OK with no field set, found included, so a
        // client can ask again until a decision is stored.
        if (it != st.tool_calls.end()) resp = it->second;
        return Status::OK;
      });
  fake.on_typed<proto::GetSessionRequest, proto::SessionLastFileConflictsResponse>(
      "GetSessionLastFileConflicts", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.file_conflicts.find(req.session_id());
        if (it != st.file_conflicts.end()) resp = it->second;
        // Set after the copy, which would overwrite it.
        resp.set_session_id(req.session_id());
        return Status::OK;
      });
}

// Agent runs and their events.
void install_run_handlers(FakeWorkspaceManager& fake) {
  using grpc::Status;
  fake.on_typed<proto::CreateAgentRunRequest, proto::AgentRunCreated>(
      "CreateAgentRun", [](const auto& req, auto& resp, FakeState& st) {
        proto::AgentRun run;
        run.set_request_id(st.new_id("run"));
        run.set_message_id(req.message_id());
        run.set_content(req.content());
        for (const auto& s : req.steps()) {
          proto::AgentRunStep* step = run.add_steps();
          step->set_type(s.type());
          step->set_name(s.name());
          step->set_arguments(s.arguments());
          step->set_content(s.content());
        }
        resp.set_id(run.request_id());
        // Keyed by message id, so a second run for the same message replaces the first. runs holds
        // what GetAgentRun returns, while run_requests keeps the request as it came for the admin
        // records.
        st.runs[req.message_id()] = std::move(run);
        st.run_requests[req.message_id()] = req;
        return Status::OK;
      });
  fake.on_typed<proto::GetAgentRunRequest, proto::AgentRun>(
      "GetAgentRun", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.runs.find(req.message_id());
        if (it == st.runs.end()) return not_found("agent run");
        resp = it->second;
        return Status::OK;
      });
  fake.on_typed<proto::PublishAgentEventRequest, proto::PublishAgentEventResponse>(
      "PublishAgentEvent", [](const auto& req, auto& resp, FakeState& st) {
        // Kept as raw text in order of arrival. Nothing is parsed, so malformed JSON is accepted
        // too.
        st.events.push_back(req.event_json());
        resp.set_accepted(true);
        return Status::OK;
      });
}

// Connections, actions, MCP authorisation, questions to the user and the
// connector search.
void install_integration_handlers(FakeWorkspaceManager& fake) {
  using grpc::Status;
  fake.on_typed<proto::GetConnectionsRequest, proto::Connections>(
      "GetConnections", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.connections.find(req.project_id());
        if (it != st.connections.end()) resp = it->second;
        return Status::OK;
      });
  fake.on_typed<proto::RunActionRequest, proto::RunActionResult>(
      "RunAction", [](const auto& req, auto& resp, FakeState& st) {
        const nlohmann::json action = nlohmann::json::parse(req.action_json(), nullptr, false);
        // Anything but a string field gives an empty string. If the action text does not parse,
        // provider and name are both empty and only approvals that name neither can match.
        auto text = [&](const char* key) {
          return action.is_object() && action.contains(key) && action[key].is_string() ? action[key].template get<std::string>()
                                                                                       : std::string();
        };
        resp.ParseFromString(approval_answer(st, "RunAction", text("provider"), text("name")));
        return Status::OK;
      });
  fake.on_typed<proto::AuthorizeMcpToolRequest, proto::AuthorizeMcpToolResult>(
      "AuthorizeMcpTool", [](const auto& req, auto& resp, FakeState& st) {
        resp.ParseFromString(approval_answer(st, "AuthorizeMcpTool", req.provider(), req.tool_name()));
        return Status::OK;
      });
  fake.on_typed<proto::AskUserRequest, proto::AskUserResult>(
      "AskUser", [](const auto&, auto& resp, FakeState& st) {
        resp.ParseFromString(approval_answer(st, "AskUser", "", ""));
        return Status::OK;
      });
  fake.on_typed<proto::SearchConnectorsRequest, proto::SearchConnectorsResult>(
      "SearchConnectors", [](const auto& req, auto& resp, FakeState& st) {
        for (const proto::ConnectorMatch& m : st.connectors) {
          // One matching keyword is enough, and a request without keywords lists every connector.
          const bool hit = req.keywords().empty() ||
                           std::any_of(req.keywords().begin(), req.keywords().end(),
                                       [&](const std::string& k) { return holds_keyword(m, k); });
          if (hit) *resp.add_connectors() = m;
        }
        return Status::OK;
      });
}

// Canvases: one, the list, a save.
void install_canvas_handlers(FakeWorkspaceManager& fake) {
  using grpc::Status;
  fake.on_typed<proto::GetCanvasRequest, proto::CanvasDetail>(
      "GetCanvas", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.canvases.find(req.canvas_id());
        if (it != st.canvases.end()) resp = it->second;
        return Status::OK;
      });
  fake.on_typed<proto::ListCanvasesRequest, proto::CanvasList>(
      "ListCanvases", [](const auto& req, auto& resp, FakeState& st) {
        for (const auto& [id, c] : st.canvases) {
          // A canvas without a project is listed for every project.
          if (!c.project_id().empty() && c.project_id() != req.project_id()) continue;
          proto::CanvasSummary* s = resp.add_canvases();
          s->set_canvas_id(id);
          s->set_name(c.name());
          s->set_description(c.description());
          s->set_version(c.version());
          s->set_visibility(c.visibility());
        }
        return Status::OK;
      });
  fake.on_typed<proto::SaveCanvasRequest, proto::CanvasToolResult>(
      "SaveCanvas", [](const auto& req, auto& resp, FakeState& st) {
        proto::CanvasDetail* c = nullptr;
        // A new canvas needs no base_version: it starts at version 0 and is raised to 1 below.
        if (req.canvas_id().empty()) {
          const std::string id = st.new_id("cv");
          c = &st.canvases[id];
          c->set_canvas_id(id);
          c->set_project_id(req.project_id());
          c->set_visibility(req.visibility().empty() ? "project" : req.visibility());
        } else {
          auto it = st.canvases.find(req.canvas_id());
          if (it == st.canvases.end()) return Status::OK;  // unknown: an empty answer
          // The caller must have worked from the stored version. With version 3 stored,
          // base_version 3 is saved as 4 and base_version 2 is refused, so a later save is not
          // overwritten unseen.
          if (req.base_version() != it->second.version()) {
            return Status(grpc::StatusCode::ABORTED, "canvas changed since checkout");
          }
          c = &it->second;
        }
        c->set_version(c->version() + 1);
        // An empty field here keeps the stored value, so a caller can change one without repeating
        // the rest. files_json is different: it is replaced on each save, also by an empty one.
        if (!req.name().empty()) c->set_name(req.name());
        if (!req.description().empty()) c->set_description(req.description());
        if (!req.entry().empty()) c->set_entry(req.entry());
        if (!req.manifest_json().empty()) c->set_manifest_json(req.manifest_json());
        c->set_files_json(req.files_json());
        resp.set_saved(true);
        resp.set_canvas_id(c->canvas_id());
        resp.set_version(c->version());
        resp.set_name(c->name());
        resp.set_visibility(c->visibility());
        resp.set_capabilities_summary(c->manifest_json().empty() ? "(none)" : c->manifest_json());
        return Status::OK;
      });
}

// MCP tools, actions and the PII texts.
void install_tool_handlers(FakeWorkspaceManager& fake) {
  using grpc::Status;
  fake.on_typed<proto::ListMcpToolsRequest, proto::ListMcpToolsResult>(
      "ListMCPTools", [](const auto& req, auto& resp, FakeState& st) {
        for (const FakeMcpTool& t : st.mcp_tools) {
          if (req.server_id().empty() || t.server_id == req.server_id()) *resp.add_tools() = t.info;
        }
        return Status::OK;
      });
  fake.on_typed<proto::CallMcpToolRequest, proto::CallMcpToolResult>(
      "CallMCPTool", [](const auto& req, auto& resp, FakeState& st) {
        for (const FakeMcpTool& t : st.mcp_tools) {
          // Server and tool name must both match, since two servers may offer tools of the same
          // name. The first match wins; without one the answer is OK with an empty result.
          if (t.server_id == req.server_id() && t.info.name() == req.tool_name()) {
            resp = t.result;
            return Status::OK;
          }
        }
        return Status::OK;
      });
  fake.on_typed<proto::GetActionsRequest, proto::Actions>(
      "GetActions", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.actions.find(req.provider());
        if (it != st.actions.end()) resp = it->second;
        return Status::OK;
      });
  fake.on_typed<proto::PiiTextsRequest, proto::RevealPiiResponse>(
      "PersonTokens", [](const auto& req, auto& resp, FakeState& st) {
        for (const std::string& id : req.texts()) {
          auto it = st.person_tokens.find(id);
          // Ids without a stored value are left out of the map.
          if (it != st.person_tokens.end()) (*resp.mutable_values())[id] = it->second;
        }
        return Status::OK;
      });
  // Texts hold no personal data here: each comes back as it was.
  fake.on_typed<proto::PiiTextsRequest, proto::PiiTextsResponse>(
      "ProtectPii", [](const auto& req, auto& resp, FakeState&) {
        *resp.mutable_texts() = req.texts();
        return Status::OK;
      });
}

// Model information, session file state, the skill catalog and web fetches.
void install_model_skill_and_web_handlers(FakeWorkspaceManager& fake) {
  using grpc::Status;
  fake.on_typed<proto::GetModelInfoRequest, proto::GetModelInfoResponse>(
      "GetModelInfo", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.models.find(req.model());
        if (it != st.models.end()) resp = it->second;
        return Status::OK;
      });
  fake.on_typed<proto::GetSessionFileStateRequest, proto::GetSessionFileStateResponse>(
      "GetSessionFileState", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.file_state.find(req.session_id());
        if (it != st.file_state.end()) {
          for (const auto& e : it->second) *resp.add_entries() = e;
        }
        return Status::OK;
      });
  fake.on_typed<proto::ListSkillsRequest, proto::ListSkillsResponse>(
      "ListSkills", [](const auto&, auto& resp, FakeState& st) {
        for (const auto& e : st.skill_catalog) *resp.add_skills() = e;
        return grpc::Status::OK;
      });
  fake.on_typed<proto::DownloadSkillRequest, proto::DownloadSkillResponse>(
      "DownloadSkill", [](const auto& req, auto& resp, FakeState& st) {
        resp.set_skill_path(req.skill_path());
        // The archive and the catalog entry are looked up independently, so a path may have one
        // without the other. If the catalog lists a path twice, the later entry's values stay.
        if (auto zip = st.skill_zips.find(req.skill_path()); zip != st.skill_zips.end()) resp.set_zip(zip->second);
        for (const auto& e : st.skill_catalog) {
          if (e.path() == req.skill_path()) {
            resp.set_category(e.category());
            resp.set_name(e.name());
            resp.set_version(e.version());
          }
        }
        return grpc::Status::OK;
      });
  fake.on_typed<proto::WebFetchRequest, proto::WebFetchResponse>(
      "WebFetch", [](const auto& req, auto& resp, FakeState& st) {
        if (auto page = st.web_pages.find(req.url()); page != st.web_pages.end()) resp = page->second;
        return grpc::Status::OK;
      });
}

// Git credentials and git sessions.
void install_git_handlers(FakeWorkspaceManager& fake) {
  using grpc::Status;
  fake.on_typed<proto::GetGitCloneCredentialsRequest, proto::GetGitCloneCredentialsResponse>(
      "GetGitCloneCredentials", [](const auto& req, auto& resp, FakeState& st) {
        auto it = st.git_credentials.find(req.project_id());
        if (it == st.git_credentials.end()) {
          // The failure is reported inside the message with an OK call status, so a client must
          // check the ok field too.
          resp.set_ok(false);
          resp.set_error("project is not git-backed");
        } else {
          resp = it->second;
        }
        return grpc::Status::OK;
      });
  fake.on_typed<proto::GitSessionInitRequest, proto::GitSessionInitResponse>(
      "GitSessionInit", [](const auto& req, auto& resp, FakeState& st) {
        // This marker turns the call into a lookup of the remembered branch, where ok tells
        // whether there is one. It returns before git_inits grows, so lookups are not recorded as
        // inits.
        if (req.base_commit_sha() == "__lookup_branch__") {
          auto it = st.git_branches.find(req.session_id());
          resp.set_ok(it != st.git_branches.end());
          if (it != st.git_branches.end()) resp.set_branch_name(it->second);
          return grpc::Status::OK;
        }
        st.git_inits.push_back(req);
        // An init without a branch name keeps the one remembered earlier for the session.
        if (!req.branch_name().empty()) st.git_branches[req.session_id()] = req.branch_name();
        resp.set_ok(true);
        resp.set_branch_name(req.branch_name());
        resp.set_worktree_path(req.worktree_path());
        resp.set_base_commit_sha(req.base_commit_sha());
        return grpc::Status::OK;
      });
  fake.on_typed<proto::GitSessionFinalizeRequest, proto::GitSessionFinalizeResponse>(
      "GitSessionFinalize", [](const auto& req, auto& resp, FakeState& st) {
        st.git_finalized.push_back(req);
        resp.set_ok(true);
        return grpc::Status::OK;
      });
}

// Project file metadata: reads, upserts and deletions.
void install_project_file_handlers(FakeWorkspaceManager& fake) {
  using grpc::Status;
  fake.on_typed<proto::GetProjectFilesMetadataRequest, proto::GetProjectFilesMetadataResponse>(
      "GetProjectFilesMetadata", [](const auto& req, auto& resp, FakeState& st) {
        auto& files = st.project_files[req.project_id()];
        auto add = [&](const proto::ProjectFileMetadata& f) {
          proto::ProjectFileMetadata* out = resp.add_files();
          *out = f;
          // Clears the copy in the reply; the stored file keeps its content.
          if (!req.include_content()) out->clear_content();
        };
        if (req.paths().empty()) {
          for (const auto& [path, f] : files) add(f);
        } else {
          // Paths that are not stored are skipped, so the reply may hold fewer files than were
          // asked for. Deleted files are still returned, with their mark.
          for (const std::string& p : req.paths()) {
            auto it = files.find(p);
            if (it != files.end()) add(it->second);
          }
        }
        return Status::OK;
      });
  fake.on_typed<proto::UpsertProjectFilesMetadataRequest,
                proto::UpsertProjectFilesMetadataResponse>(
      "UpsertProjectFilesMetadata", [](const auto& req, auto& resp, FakeState& st) {
        auto& files = st.project_files[req.project_id()];
        for (const auto& f : req.files()) {
          proto::ProjectFileMetadata& stored = files[f.path()];
          // Replaces the whole record: fields the request leaves out are lost, and an upsert
          // without the deleted mark brings a deleted file back.
          stored = f;
          // Filled in only when the caller sends no digest; a given one is stored without being
          // compared to the content.
          if (stored.sha256().empty()) stored.set_sha256(crypto::sha256_hex(f.content()));
        }
        resp.set_ok(true);
        return Status::OK;
      });
  fake.on_typed<proto::MarkProjectFilesDeletedRequest, proto::MarkProjectFilesDeletedResponse>(
      "MarkProjectFilesDeleted", [](const auto& req, auto& resp, FakeState& st) {
        auto& files = st.project_files[req.project_id()];
        for (const std::string& p : req.paths()) {
          // The record is only marked and keeps its content; paths that were not stored are
          // ignored.
          auto it = files.find(p);
          if (it != files.end()) it->second.set_deleted(true);
        }
        resp.set_ok(true);
        return Status::OK;
      });
}

void install_builtin_handlers(FakeWorkspaceManager& fake) {
  install_session_handlers(fake);
  install_message_handlers(fake);
  install_session_record_handlers(fake);
  install_run_handlers(fake);
  install_integration_handlers(fake);
  install_canvas_handlers(fake);
  install_tool_handlers(fake);
  install_model_skill_and_web_handlers(fake);
  install_git_handlers(fake);
  install_project_file_handlers(fake);
}

}  // namespace

FakeWorkspaceManager::FakeWorkspaceManager() : impl_(std::make_unique<Impl>(this)) {}

std::unique_ptr<FakeWorkspaceManager> FakeWorkspaceManager::start(std::string address) {
  // One library reference for the rest of the process. Without it the last
  // server or channel of a test tears gRPC down: that shutdown joins gRPC's
  // executor threads (seconds when one is polling), and the next test's
  // start can race a shutdown still running in the background.
  static const bool kept_initialised = [] {
    grpc_init();
    return true;
  }();
  (void)kept_initialised;
  std::unique_ptr<FakeWorkspaceManager> fake(new FakeWorkspaceManager());
  install_builtin_handlers(*fake);
  install_flow_handlers(*fake);
  grpc::ServerBuilder builder;
  // gRPC binds with SO_REUSEPORT by default, so two servers may share a port
  // (even one asked for as port 0) and a client's calls reach either: one
  // test's calls would be answered by another's fake.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC writes the bound port to impl_->port. With port 0 in the address, that is the port the
  // system picked.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &fake->impl_->port);
  builder.RegisterCallbackGenericService(fake->impl_.get());
  builder.SetMaxReceiveMessageSize(256 << 20);
  builder.SetMaxSendMessageSize(256 << 20);
  fake->impl_->server = builder.BuildAndStart();
  // The port stays 0 when the address could not be bound. The fake is then destroyed on return,
  // and its shutdown copes with a missing server.
  if (!fake->impl_->server || fake->impl_->port == 0) return nullptr;
  return fake;
}

FakeWorkspaceManager::~FakeWorkspaceManager() { shutdown(); }

std::string FakeWorkspaceManager::address() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

int FakeWorkspaceManager::port() const { return impl_->port; }

// The order matters. stopping comes first, to wake sleeping and waiting threads. Shutdown with a
// deadline of now then cancels the open calls, the helper threads are joined because they still
// have to finish their reactors, and Wait returns when all calls are done. A second run finds no
// server and returns, so the destructor may follow an explicit shutdown.
void FakeWorkspaceManager::shutdown() {
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server->Shutdown(std::chrono::system_clock::now());
  std::vector<std::thread> delayed;
  {
    std::lock_guard lock(impl_->mu);
    // Taken out under the lock but joined without it: the threads need mu to mark their calls
    // answered, and joining them with mu held would hang.
    delayed.swap(impl_->delayed);
  }
  for (std::thread& t : delayed) t.join();
  impl_->server->Wait();
  impl_->server.reset();
}

// Appends count faults to the method's queue. Each call takes one from the front, so faults of
// different kinds apply in the order they were scripted.
void FakeWorkspaceManager::fail_next(std::string_view method, int count, grpc::StatusCode code,
                                     std::string message) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < count; ++i) {
    Fault f;
    f.kind = Fault::kFail;
    f.status = grpc::Status(code, message);
    impl_->faults[std::string(method)].push_back(std::move(f));
  }
}

// k counts from 1: k = 3 queues two kPass entries and then the failure, so two calls run normally
// and the third fails. Faults already queued for the method are used up first.
void FakeWorkspaceManager::fail_call(std::string_view method, int k, grpc::StatusCode code,
                                     std::string message) {
  std::lock_guard lock(impl_->mu);
  auto& queue = impl_->faults[std::string(method)];
  for (int i = 1; i < k; ++i) queue.push_back(Fault{Fault::kPass, {}, {}, {}, {}});
  Fault f;
  f.status = grpc::Status(code, std::move(message));
  queue.push_back(std::move(f));
}

// The handler runs after the delay, not before it, so the reply shows the state at that later
// time.
void FakeWorkspaceManager::delay_next(std::string_view method, int count,
                                      std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < count; ++i) {
    Fault f;
    f.kind = Fault::kDelay;
    f.delay = delay;
    impl_->faults[std::string(method)].push_back(std::move(f));
  }
}

void FakeWorkspaceManager::reply_raw_next(std::string_view method, int count, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < count; ++i) {
    Fault f;
    f.kind = Fault::kRaw;
    f.bytes = bytes;
    impl_->faults[std::string(method)].push_back(std::move(f));
  }
}

// Replaces an earlier handler of the same name. A call that has already copied the old one still
// finishes with it.
void FakeWorkspaceManager::on(std::string method, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[std::move(method)] = std::move(handler);
}

// messages stays empty and a default status is OK, so the client sees a successful end without the
// one message a unary call expects.
void FakeWorkspaceManager::reply_without_message_next(std::string_view method, int count) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < count; ++i) {
    Fault f;
    f.kind = Fault::kMessages;
    impl_->faults[std::string(method)].push_back(std::move(f));
  }
}

void FakeWorkspaceManager::reply_twice_next(std::string_view method, int count, std::string first,
                                            std::string second) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < count; ++i) {
    Fault f;
    f.kind = Fault::kMessages;
    f.messages = {first, second};
    impl_->faults[std::string(method)].push_back(std::move(f));
  }
}

// The bytes are written first and the error follows as the final status, so the client has a
// complete message from a call that failed.
void FakeWorkspaceManager::reply_then_fail_next(std::string_view method, int count,
                                                std::string bytes, grpc::StatusCode code,
                                                std::string message) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < count; ++i) {
    Fault f;
    f.kind = Fault::kMessages;
    f.messages = {bytes};
    f.status = grpc::Status(code, message);
    impl_->faults[std::string(method)].push_back(std::move(f));
  }
}

void FakeWorkspaceManager::set_replies(std::string method, std::vector<std::string> encoded) {
  // dispatch copies the handler for each call, and the shared counter keeps those copies in step.
  // The index stops at the last reply: with two replies, three calls get the first, the second and
  // the second again.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  on(std::move(method), [encoded = std::move(encoded), next](const std::string&, FakeState&) {
    if (encoded.empty()) return Reply{grpc::Status::OK, ""};
    size_t i = std::min(next->fetch_add(1), encoded.size() - 1);
    return Reply{grpc::Status::OK, encoded[i]};
  });
}

// Returns a copy in order of arrival, including calls that are not answered yet.
std::vector<RecordedCall> FakeWorkspaceManager::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<RecordedCall> FakeWorkspaceManager::calls_of(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedCall> out;
  for (const RecordedCall& c : impl_->calls) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

// Counts answered calls, including those answered before the wait began, so count is a total since
// the start and not a number of new calls. A stopping server ends the wait and gives false, even
// if the count was reached.
bool FakeWorkspaceManager::wait_for_calls(std::string_view method, size_t count,
                                          std::chrono::milliseconds timeout, std::string_view contains) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& [m, request] : impl_->answered) {
      if (m == method && request.find(contains) != std::string::npos) ++n;
    }
    return n >= count || impl_->stopping;
  }) && !impl_->stopping;
}

bool FakeWorkspaceManager::wait_for_arrivals(std::string_view method, size_t count,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    // Counts calls from the moment they are recorded, answered or not. It does not look at
    // stopping, so a count not reached by shutdown runs into the timeout.
    return std::ranges::count(impl_->calls, method, &RecordedCall::method) >= static_cast<std::ptrdiff_t>(count);
  });
}

bool FakeWorkspaceManager::wait_for_cancelled(std::string_view method, int count,
                                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    // The count grows when OnCancel runs, which may be after the client has already given up, so
    // waiting here is steadier than reading cancelled_count at once.
    auto it = impl_->cancelled.find(std::string(method));
    return it != impl_->cancelled.end() && it->second >= count;
  });
}

int FakeWorkspaceManager::cancelled_count(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->cancelled.find(std::string(method));
  return it == impl_->cancelled.end() ? 0 : it->second;
}

}  // namespace tolvo::test_support
