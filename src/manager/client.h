// WorkspaceManagerClient: the process's one handle to the workspace manager.
// One lazily connected channel, the shared WorkspaceToken, and one method per
// gRPC method of the session, message, run, event, model, connection, PII,
// project-file and git-session families and of the workspace and service
// calls behind the tools; every method goes through the call path
// (call_path.h) and returns the decoded response or its error.
//
// Built once at start-up and shared by std::shared_ptr with every task. All
// methods are coroutines that may run on any executor, any number at once;
// the caller keeps the client alive while it awaits. Arguments are taken by
// value and owned by the call. Methods taking `session_id` and
// `assistant_message_id` next to a request send them as provenance metadata on
// every attempt; the request itself goes out unchanged.
#ifndef TOLVO_SRC_MANAGER_CLIENT_H_
#define TOLVO_SRC_MANAGER_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/spare_texts.h"
#include "proto/proto.h"
#include "src/config/env.h"
#include "src/config/settings.h"
#include "src/manager/call_path.h"
#include "src/manager/token.h"

namespace tolvo::manager {

// A session's messages, read beside a text that the caller holds already.
struct MessagesBesideText {
  proto::SessionMessages messages;
  std::vector<int> holding_text;  // indexes of the messages whose content is that text, left empty
};

class WorkspaceManagerClient {
 public:
  // The client for `addr` (or the settings' address fallbacks) with the
  // token `token`, over TLS when the settings say `secure`; no connection is
  // made. Fails on an invalid address, TLS set-up or token. `clock` times
  // the call path's back-offs and the wait for a new token.
  static Result<std::shared_ptr<WorkspaceManagerClient>> connect_lazy_with_token(
      const config::Settings& settings, std::optional<std::string> addr, std::string_view token,
      std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock());

  // Builds what decoding the first responses would otherwise build in the
  // middle of a turn: the protocol's message descriptors and their wire-check
  // tables. Blocks for a few milliseconds; any thread, any time, any number
  // of times.
  static void prepare_decoding();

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
  // The same call, for a caller that holds `text` (a run's long answer): a
  // message whose content is exactly `text` is compared where the response
  // holds it, not copied, and comes back without it.
  boost::asio::awaitable<Result<MessagesBesideText>> get_session_messages(std::string session_id,
                                                                          std::string_view text);
  boost::asio::awaitable<Result<proto::SessionMessages>> get_pending_messages(
      std::string session_id);
  // `kind` is empty for a reply, else "tool_call", "tool_result" or "skill".
  boost::asio::awaitable<Result<proto::AssistantMessageCreated>> create_assistant_message(
      std::string session_id, std::string content, std::string parent_message_id,
      std::string kind);
  boost::asio::awaitable<Result<proto::FinalizeMessageResponse>> finalize_message(
      proto::FinalizeMessageRequest request);
  // The same with `content` in place of the request's own, read where it
  // is: a long text that others hold too.
  boost::asio::awaitable<Result<proto::FinalizeMessageResponse>> finalize_message(
      proto::FinalizeMessageRequest request, std::shared_ptr<const std::string> content);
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
  // `content` as for finalize_message.
  boost::asio::awaitable<Result<proto::AgentRunCreated>> create_agent_run(
      proto::CreateAgentRunRequest request, std::shared_ptr<const std::string> content);
  boost::asio::awaitable<Result<proto::AgentRun>> get_agent_run(std::string request_id,
                                                                std::string message_id);
  // `event_json` goes on the wire byte for byte; its room goes to `spare`,
  // when set, once sent.
  boost::asio::awaitable<Result<proto::PublishAgentEventResponse>> publish_agent_event(
      std::string event_json, std::shared_ptr<SpareTexts> spare = nullptr);
  // The same with the JSON in pieces, sent joined; each piece's room goes to
  // `spare`.
  boost::asio::awaitable<Result<proto::PublishAgentEventResponse>> publish_agent_event(
      std::vector<std::string> event_json, std::shared_ptr<SpareTexts> spare);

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

  // Canvases and manager-side MCP tools.
  boost::asio::awaitable<Result<proto::CanvasDetail>> get_canvas(proto::GetCanvasRequest request);
  boost::asio::awaitable<Result<proto::CanvasList>> list_canvases(
      proto::ListCanvasesRequest request);
  boost::asio::awaitable<Result<proto::CanvasToolResult>> save_canvas(
      proto::SaveCanvasRequest request);
  boost::asio::awaitable<Result<proto::ListMcpToolsResult>> list_mcp_tools(
      proto::ListMcpToolsRequest request);
  boost::asio::awaitable<Result<proto::CallMcpToolResult>> call_mcp_tool(
      proto::CallMcpToolRequest request);

  // Flows and triggers.
  boost::asio::awaitable<Result<proto::FlowList>> list_flows(proto::ListFlowsRequest request);
  boost::asio::awaitable<Result<proto::FlowSummary>> get_flow(proto::GetFlowRequest request);
  boost::asio::awaitable<Result<proto::FlowToolResult>> create_flow(
      proto::CreateFlowRequest request, std::string session_id, std::string assistant_message_id);
  boost::asio::awaitable<Result<proto::FlowToolResult>> update_flow(
      proto::UpdateFlowRequest request, std::string session_id, std::string assistant_message_id);
  boost::asio::awaitable<Result<proto::FlowCatalog>> get_flow_catalog(
      proto::GetFlowCatalogRequest request);
  boost::asio::awaitable<Result<proto::FlowTriggerTest>> test_flow_trigger(
      proto::TestFlowTriggerRequest request);
  boost::asio::awaitable<Result<proto::Triggers>> get_triggers(proto::GetTriggersRequest request);

  // Schedules.
  boost::asio::awaitable<Result<proto::Schedules>> get_schedules(
      proto::GetSchedulesRequest request);
  boost::asio::awaitable<Result<proto::ScheduleCreated>> create_schedule(
      proto::CreateScheduleRequest request, std::string session_id,
      std::string assistant_message_id);
  boost::asio::awaitable<Result<proto::ScheduleCreated>> update_schedule(
      proto::UpdateScheduleRequest request);
  boost::asio::awaitable<Result<proto::ScheduleDeleted>> delete_schedule(
      proto::DeleteScheduleRequest request);

  // Channels, project chat, workspace information and instructions.
  // An empty request: the ids are all the manager gets.
  boost::asio::awaitable<Result<proto::Channels>> list_channels(std::string session_id,
                                                                std::string assistant_message_id);
  boost::asio::awaitable<Result<proto::ProjectMessages>> list_channel_messages(
      proto::ListChannelMessagesRequest request, std::string session_id,
      std::string assistant_message_id);
  boost::asio::awaitable<Result<proto::ProjectMessages>> list_project_messages(
      proto::ListProjectMessagesRequest request, std::string session_id,
      std::string assistant_message_id);
  boost::asio::awaitable<Result<proto::ProjectMessagePosted>> post_project_message(
      proto::PostProjectMessageRequest request, std::string session_id,
      std::string assistant_message_id);
  boost::asio::awaitable<Result<proto::WorkspaceInfo>> get_workspace_info_with_provenance(
      proto::GetWorkspaceInfoRequest request, std::string session_id,
      std::string assistant_message_id);
  boost::asio::awaitable<Result<proto::SetProjectInstructionsResponse>>
  set_project_instructions(proto::SetProjectInstructionsRequest request);

  // Approvals, actions, client tools and questions.
  boost::asio::awaitable<Result<proto::AuthorizeMcpToolResult>> authorize_mcp_tool(
      proto::AuthorizeMcpToolRequest request, std::string session_id,
      std::string assistant_message_id);
  boost::asio::awaitable<Result<proto::RunActionResult>> run_action_with_provenance(
      proto::RunActionRequest request, std::string session_id, std::string assistant_message_id);
  boost::asio::awaitable<Result<proto::RequestClientToolResult>> request_client_tool(
      proto::RequestClientToolRequest request, std::string session_id,
      std::string assistant_message_id);
  // `timeout` bounds each attempt; one too long for the clock means no limit.
  boost::asio::awaitable<Result<proto::WaitForToolCallDecisionResponse>>
  wait_for_tool_call_decision(proto::WaitForToolCallDecisionRequest request,
                              config::env::Seconds timeout);
  boost::asio::awaitable<Result<proto::AskUserResult>> ask_user_with_provenance(
      proto::AskUserRequest request, std::string session_id, std::string assistant_message_id);
  boost::asio::awaitable<Result<proto::AuthorizeComputerAppResult>> authorize_computer_app(
      proto::AuthorizeComputerAppRequest request, std::string session_id,
      std::string assistant_message_id);

  // Web, memory, image, skill and connector services. Texts go out as
  // given, ids as request fields; an optional argument is sent exactly when
  // present, also when zero or empty.
  boost::asio::awaitable<Result<proto::WebFetchResponse>> webfetch(std::string session_id,
                                                                   std::string url);
  boost::asio::awaitable<Result<proto::WebSearchResponse>> websearch(
      std::string session_id, std::string query, std::optional<int32_t> num_results,
      std::optional<std::string> category);
  boost::asio::awaitable<Result<proto::SearchFactsResponse>> search_facts(
      std::string session_id, std::string query, std::optional<int32_t> limit);
  // Sends the prompt trimmed of white space, and `size` unless it is blank.
  boost::asio::awaitable<Result<proto::GenerateImageResponse>> generate_image(
      std::string session_id, std::string prompt, std::optional<std::string> size,
      std::string assistant_message_id);
  boost::asio::awaitable<Result<proto::DownloadSkillResponse>> download_skill(
      std::string skill_path);
  boost::asio::awaitable<Result<proto::SearchConnectorsResult>> search_connectors(
      std::vector<std::string> keywords, std::string session_id,
      std::string assistant_message_id);

  // A read-only query of the project's repository host; the project id is
  // empty for "projects.list", `params_json` a JSON object's text.
  boost::asio::awaitable<Result<proto::GitHubQueryResponse>> github_query(std::string project_id,
                                                                          std::string action,
                                                                          std::string params_json);

  WorkspaceManagerClient(std::shared_ptr<grpc::Channel> channel, WorkspaceToken token,
                         std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock());
  // Cancels the calls still in flight and waits until gRPC is done with them,
  // so that the channel goes on this thread, never on one of gRPC's.
  ~WorkspaceManagerClient();

  // The form under call() for a method picked at run time: decodes into
  // `response`, whatever its type; `provenance` may be null.
  boost::asio::awaitable<Status> call_into(const MethodInfo& method,
                                           const google::protobuf::Message& request,
                                           const Provenance* provenance,
                                           google::protobuf::Message& response);

 private:
  // call_into() of a request already encoded.
  boost::asio::awaitable<Status> call_bytes(const MethodInfo& method, grpc::ByteBuffer bytes,
                                            const Provenance* provenance, google::protobuf::Message& response);
  // call() of a request already encoded: the large requests (events, runs,
  // final messages) are encoded and freed before the call goes out.
  template <class Response>
  boost::asio::awaitable<Result<Response>> call_encoded(const MethodInfo& method, grpc::ByteBuffer bytes);

  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;  // thread-safe; shares channel_
  std::shared_ptr<client::CallsInFlight> calls_;
  WorkspaceToken token_;
  std::shared_ptr<runtime::Clock> clock_;
};

}  // namespace tolvo::manager

#endif  // TOLVO_SRC_MANAGER_CLIENT_H_
