// A fake workspace manager for tests: a gRPC server of agent.WorkspaceManager
// on loopback that keeps sessions, messages with statuses, assistant rows,
// run records, published events and project files in memory, records every
// call with its metadata and arrival time, and plays scripted faults per
// method (fail the next N calls with a status, delay them, answer with raw
// bytes, with no message, with two messages, or with a message then a status).
//
// Every method of the service answers: by its handler when one is installed
// (the built-in ones below, or a test's own through on()), else with an empty
// response. Adding behaviour for a later method is one on_typed() call.
//
// Thread-safe: tests may script faults, read the record and touch the state
// while calls are being served.
#ifndef TOLVO_TESTS_SUPPORT_FAKE_WORKSPACE_MANAGER_FAKE_WORKSPACE_MANAGER_H_
#define TOLVO_TESTS_SUPPORT_FAKE_WORKSPACE_MANAGER_FAKE_WORKSPACE_MANAGER_H_

#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proto/proto.h"

namespace tolvo::test_support {

// One call as it reached the server.
struct RecordedCall {
  std::string method;                                 // e.g. "GetSession"
  std::multimap<std::string, std::string> metadata;   // the client's metadata
  std::string request;                                // the request's bytes
  bool has_deadline = false;                          // the client sent a deadline
  std::chrono::steady_clock::time_point arrived;      // when the request was read
};

struct FakeMessage {
  proto::Message message;
  std::string status;  // "queued", "processing", "done", "paused", "stopped", ...
  std::string parent_message_id;
};

// An assistant message that reached an end status with its content: by
// FinalizeMessage, or by UpdateMessageStatus to "done", "paused" or "stopped".
struct FinalizedReply {
  std::string session_id;
  std::string message_id;
  std::string status;
  std::string content;
};

// The one-line form of `reply`:
//   reply session_id=S message_id=M status=done content="..." (content JSON-quoted)
std::string finalized_reply_line(const FinalizedReply& reply);

struct FakeSession {
  proto::Session session;
  std::vector<FakeMessage> messages;
};

// One scripted answer of RunAction, AuthorizeMcpTool or AskUser. With a
// provider and a name it answers calls of that action (RunAction: the
// provider and name of action_json; AuthorizeMcpTool: provider and
// tool_name) before any answer without them; those answer the other calls in
// order. Each answers once; when every answer a call may take is used, the
// last of them answers again.
struct FakeApproval {
  std::string provider;
  std::string name;
  std::string reply;  // the encoded response
  bool used = false;
};

// One tool of a manager-side MCP server: what ListMCPTools lists for its
// server and what CallMCPTool of it answers.
struct FakeMcpTool {
  std::string server_id;
  proto::McpToolInfo info;
  proto::CallMcpToolResult result;
};

// The in-memory record the built-in handlers read and write.
struct FakeState {
  std::map<std::string, FakeSession> sessions;                      // by session id
  std::map<std::string, proto::AgentRun> runs;                      // by message id
  std::map<std::string, proto::CreateAgentRunRequest> run_requests;  // the last upsert, by message id
  std::vector<std::string> events;                                  // event_json, in order
  std::vector<proto::FinalizeMessageRequest> finalized;             // in order
  std::map<std::string, proto::GetModelInfoResponse> models;        // by model name
  std::map<std::string, proto::GetToolCallResultResponse> tool_calls;  // by tool call id
  std::map<std::string, proto::SessionLastFileConflictsResponse> file_conflicts;  // by session id
  std::map<std::string, std::vector<proto::SessionFileStateEntry>> file_state;  // by session
  // Project files by project id, then path; content is kept with each file.
  std::map<std::string, std::map<std::string, proto::ProjectFileMetadata>> project_files;
  // Git-backed projects: clone credentials by project id (none: ok false),
  // the branch a session used by session id (answers the "__lookup_branch__"
  // probe; a registration sets it), and every registration and finalisation.
  std::map<std::string, proto::GetGitCloneCredentialsResponse> git_credentials;
  std::map<std::string, std::string> git_branches;
  std::vector<proto::GitSessionInitRequest> git_inits;          // registrations, in order
  std::vector<proto::GitSessionFinalizeRequest> git_finalized;  // in order
  // The skill catalog, in ListSkills order, and each skill's zip by path
  // (DownloadSkill of any other path answers no zip).
  std::vector<proto::SkillCatalogEntry> skill_catalog;
  std::map<std::string, std::string> skill_zips;
  // WebFetch answers the page seeded for the asked URL (exactly as asked),
  // an empty answer for any other.
  std::map<std::string, proto::WebFetchResponse> web_pages;
  // GetConnections answers by project id ("" for a session without one);
  // GetActions by provider; PersonTokens with the known user ids among the asked ones.
  std::map<std::string, proto::Connections> connections;
  std::map<std::string, proto::Actions> actions;
  std::map<std::string, std::string> person_tokens;
  // Answers of the approval calls by method name; none: empty answers.
  std::map<std::string, std::vector<FakeApproval>> approvals;
  // SearchConnectors: the matches whose id, name or description holds a
  // keyword (ASCII case ignored), all of them when no keyword is given.
  std::vector<proto::ConnectorMatch> connectors;
  // Canvases by id: GetCanvas reads them, ListCanvases lists those of the
  // asked project (all when the canvas has none), SaveCanvas creates one
  // (version 1) or updates one (version + 1; Aborted when base_version is not
  // the stored version). An unknown id gets an empty answer.
  std::map<std::string, proto::CanvasDetail> canvases;
  // ListMCPTools lists these (of the asked server, or all); CallMCPTool
  // answers a listed tool's result, an empty one for any other.
  std::vector<FakeMcpTool> mcp_tools;
  // CreateSubagentSession requests, in order. Each makes a session "s-N"
  // (the parent's project and file system) holding the assistant message
  // "am-N" ("processing", its parent the parent's message), which the child's
  // FinalizeMessage ends like a turn's.
  std::vector<proto::CreateSubagentSessionRequest> subagent_sessions;
  // GetFlowCatalog's catalog_json; GetTriggers by provider (as asked); the
  // schedules of each project, which the schedule methods change.
  std::string flow_catalog;
  std::map<std::string, std::vector<proto::Trigger>> triggers;
  std::map<std::string, std::vector<proto::ScheduleCreated>> schedules;
  // Called, under the state lock, for every finalised reply.
  std::function<void(const FinalizedReply&)> on_finalized;
  int next_id = 1;

  // A new id with `prefix` ("am-1", "run-2", ...), none of a message already there.
  std::string new_id(std::string_view prefix);
  // A new number N for which neither session "s-N" nor message "am-N" exists.
  int new_pair();
  // The message `id` of `session_id`, or null.
  FakeMessage* find_message(const std::string& session_id, const std::string& id);
};

// What a handler answers: a non-OK status, or OK and the response's bytes.
struct Reply {
  grpc::Status status;
  std::string bytes;
};

using Handler = std::function<Reply(const std::string& request, FakeState& state)>;

class FakeWorkspaceManager {
 public:
  // Starts serving on `address` ("127.0.0.1:0" picks a free port); null when
  // the port cannot be bound.
  static std::unique_ptr<FakeWorkspaceManager> start(std::string address = "127.0.0.1:0");
  ~FakeWorkspaceManager();

  // "127.0.0.1:{port}".
  std::string address() const;
  int port() const;

  // Stops serving; calls in flight are cancelled. Idempotent.
  void shutdown();

  // The next `count` calls of `method` fail with `code` and `message`.
  void fail_next(std::string_view method, int count, grpc::StatusCode code,
                 std::string message = "scripted failure");
  // Of the coming calls of `method`, the `k`-th (from 1) fails with `code`
  // and `message`; the ones before it are served as usual.
  void fail_call(std::string_view method, int k, grpc::StatusCode code,
                 std::string message = "scripted failure");
  // The next `count` calls of `method` are answered after `delay` (sooner
  // when the client cancels or the server stops).
  void delay_next(std::string_view method, int count, std::chrono::milliseconds delay);
  // The next `count` calls of `method` are answered OK with `bytes` verbatim.
  void reply_raw_next(std::string_view method, int count, std::string bytes);

  // The next `count` calls of `method` end with status OK and no message.
  void reply_without_message_next(std::string_view method, int count);
  // The next `count` calls of `method` are answered with two messages.
  void reply_twice_next(std::string_view method, int count, std::string first,
                        std::string second);
  // The next `count` calls of `method` are answered with `bytes`, then end
  // with `code` and `message`.
  void reply_then_fail_next(std::string_view method, int count, std::string bytes,
                            grpc::StatusCode code, std::string message);

  // Installs `handler` for `method`, replacing the built-in one.
  void on(std::string method, Handler handler);

  // Answers `method` with `encoded` messages in order, the last one repeated
  // (an empty list answers empty messages); replaces the method's handler.
  void set_replies(std::string method, std::vector<std::string> encoded);
  template <class Response>
  void set_replies(std::string method, const std::vector<Response>& messages) {
    std::vector<std::string> encoded;
    for (const Response& m : messages) encoded.push_back(m.SerializeAsString());
    set_replies(std::move(method), std::move(encoded));
  }

  // on() with the request parsed and the response encoded.
  template <class Request, class Response>
  void on_typed(std::string method,
                std::function<grpc::Status(const Request&, Response&, FakeState&)> fn) {
    on(std::move(method), [fn = std::move(fn)](const std::string& bytes, FakeState& state) {
      Request request;
      if (!request.ParseFromString(bytes)) {
        return Reply{grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad request"), ""};
      }
      Response response;
      grpc::Status s = fn(request, response, state);
      if (!s.ok()) return Reply{s, ""};
      return Reply{grpc::Status::OK, response.SerializeAsString()};
    });
  }

  // Runs `f` on the state under the server's lock.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(state_mu_);
    return f(state_);
  }

  // Every call so far, in arrival order.
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls_of(std::string_view method) const;
  // How many calls of `method` the client cancelled while they were served.
  int cancelled_count(std::string_view method) const;

  // Waits until at least `count` calls of `method` have arrived, answered or
  // not, up to `timeout`. False on time-out.
  bool wait_for_arrivals(std::string_view method, size_t count, std::chrono::milliseconds timeout) const;
  // Waits until the client has cancelled at least `count` calls of `method`
  // while they were served, up to `timeout`. False on time-out.
  bool wait_for_cancelled(std::string_view method, int count, std::chrono::milliseconds timeout) const;

  // Waits until at least `count` calls of `method` whose request bytes hold
  // `contains` have been answered (their state change made), up to `timeout`.
  // False on time-out.
  bool wait_for_calls(std::string_view method, size_t count, std::chrono::milliseconds timeout,
                      std::string_view contains = {}) const;

  struct Impl;

 private:
  FakeWorkspaceManager();

  std::mutex state_mu_;
  FakeState state_;  // guarded by state_mu_
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::test_support

#endif  // TOLVO_TESTS_SUPPORT_FAKE_WORKSPACE_MANAGER_FAKE_WORKSPACE_MANAGER_H_
