// WorkspaceManagerClient: the process's one handle to the workspace manager.
// One lazily connected channel, the shared WorkspaceToken, and one method per
// gRPC method of the session, message, run, event, model, connection, PII,
// project-file and git-session families; every method goes through the call
// path (call_path.h) and returns the decoded response or its error.
//
// Built once at start-up and shared by std::shared_ptr with every task. All
// methods are coroutines that may run on any executor, any number at once;
// the caller keeps the client alive while it awaits. Arguments are taken by
// value and owned by the call.
#ifndef TOLVO_SRC_MANAGER_CLIENT_H_
#define TOLVO_SRC_MANAGER_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "proto/proto.h"
#include "src/manager/call_path.h"
#include "src/manager/token.h"

namespace tolvo::manager {

class WorkspaceManagerClient {
 public:
  // The client for `addr` (or the address fallbacks) with the token `token`;
  // no connection is made. Fails on an invalid address, TLS set-up or token.
  // `clock` times the call path's back-offs and the wait for a new token.
  static Result<std::shared_ptr<WorkspaceManagerClient>> connect_lazy_with_token(
      std::optional<std::string> addr, std::string_view token,
      std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock());

  // The shared token, the very one every attempt reads.
  const WorkspaceToken& token() const { return token_; }

  // One call of `method` with `request`, through the whole call path.
  template <class Response>
  boost::asio::awaitable<Result<Response>> call(const MethodInfo& method,
                                                const google::protobuf::Message& request) {
    Response response;
    Status s = co_await call_into(method, request, nullptr, response);
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return response;
  }

  // As call(), with x-session-id and x-assistant-message-id on every attempt.
  template <class Response>
  boost::asio::awaitable<Result<Response>> call_with_provenance(
      const MethodInfo& method, Provenance provenance, const google::protobuf::Message& request) {
    Response response;
    Status s = co_await call_into(method, request, &provenance, response);
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return response;
  }

  // Sessions and messages.
  boost::asio::awaitable<Result<proto::Session>> get_session(std::string session_id);
  boost::asio::awaitable<Result<proto::SessionMessages>> get_session_messages(
      std::string session_id);
  boost::asio::awaitable<Result<proto::SessionMessages>> get_pending_messages(
      std::string session_id);
  // `kind` is empty for a reply, else "tool_call", "tool_result" or "skill".
  boost::asio::awaitable<Result<proto::AssistantMessageCreated>> create_assistant_message(
      std::string session_id, std::string content, std::string parent_message_id,
      std::string kind);
  boost::asio::awaitable<Result<proto::FinalizeMessageResponse>> finalize_message(
      proto::FinalizeMessageRequest request);
  boost::asio::awaitable<Result<proto::UpdateMessageStatusResponse>> update_message_status(
      proto::UpdateMessageStatusRequest request);
  boost::asio::awaitable<Result<proto::UpdateSessionSummaryResponse>> update_session_summary(
      std::string session_id, std::string summary, std::string boundary_message_id,
      std::string boundary_created_at);
  boost::asio::awaitable<Result<proto::SessionLastFileConflictsResponse>>
  get_session_last_file_conflicts(std::string session_id);
  boost::asio::awaitable<Result<proto::GetToolCallResultResponse>> get_tool_call_result(
      std::string tool_call_id, std::string second_id);
  boost::asio::awaitable<Result<proto::GetChatObjectResponse>> get_chat_object(std::string key);
  boost::asio::awaitable<Result<proto::CreateSubagentSessionResponse>> create_subagent_session(
      proto::CreateSubagentSessionRequest request);

  // Runs and events.
  boost::asio::awaitable<Result<proto::AgentRunCreated>> create_agent_run(
      proto::CreateAgentRunRequest request);
  boost::asio::awaitable<Result<proto::AgentRun>> get_agent_run(std::string request_id,
                                                                std::string message_id);
  // `event_json` goes on the wire byte for byte.
  boost::asio::awaitable<Result<proto::PublishAgentEventResponse>> publish_agent_event(
      std::string event_json);

  // Models, connections, actions, skills.
  boost::asio::awaitable<Result<proto::ModelConfigResponse>> get_model_config();
  boost::asio::awaitable<Result<proto::GetModelInfoResponse>> get_model_info(std::string model);
  // Field 1 is the session whose connections are asked for.
  boost::asio::awaitable<Result<proto::Connections>> get_connections(
      std::string session_id, std::optional<std::string> project_id);
  boost::asio::awaitable<Result<proto::Actions>> get_actions(std::string provider);
  boost::asio::awaitable<Result<proto::ListSkillsResponse>> list_skills();

  // PII.
  boost::asio::awaitable<Result<proto::PiiTextsResponse>> protect_pii(
      std::vector<std::string> texts);
  boost::asio::awaitable<Result<proto::RevealPiiResponse>> reveal_pii(
      std::vector<std::string> texts);
  boost::asio::awaitable<Result<proto::RevealPiiResponse>> person_tokens(
      std::vector<std::string> person_ids);

  // Project files and git sessions.
  boost::asio::awaitable<Result<proto::GetSessionFileStateResponse>> get_session_file_state(
      std::string session_id, std::string project_id);
  // 60 s per attempt when `include_content`, else 10 s.
  boost::asio::awaitable<Result<proto::GetProjectFilesMetadataResponse>>
  get_project_files_metadata(std::string project_id, std::vector<std::string> paths,
                             bool include_content);
  boost::asio::awaitable<Result<proto::MarkProjectFilesDeletedResponse>>
  mark_project_files_deleted(std::string project_id, std::vector<std::string> paths);
  boost::asio::awaitable<Result<proto::UpsertProjectFilesMetadataResponse>>
  upsert_project_files_metadata(proto::UpsertProjectFilesMetadataRequest request);
  boost::asio::awaitable<Result<proto::GitSessionInitResponse>> git_session_init(
      proto::GitSessionInitRequest request);
  boost::asio::awaitable<Result<proto::GitSessionFinalizeResponse>> git_session_finalize(
      std::string session_id, std::string project_id);
  boost::asio::awaitable<Result<proto::GetGitCloneCredentialsResponse>>
  get_git_clone_credentials(std::string project_id);

  WorkspaceManagerClient(std::shared_ptr<grpc::Channel> channel, WorkspaceToken token,
                         std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock());

 private:
  boost::asio::awaitable<Status> call_into(const MethodInfo& method,
                                           const google::protobuf::Message& request,
                                           const Provenance* provenance,
                                           google::protobuf::Message& response);

  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;  // thread-safe; shares channel_
  WorkspaceToken token_;
  std::shared_ptr<runtime::Clock> clock_;
};

}  // namespace tolvo::manager

#endif  // TOLVO_SRC_MANAGER_CLIENT_H_
