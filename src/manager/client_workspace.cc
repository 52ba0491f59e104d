// The canvas, MCP, flow, trigger, schedule, channel, project-chat, workspace
// and instruction methods of WorkspaceManagerClient: each sends its request
// unchanged and returns the response unchanged.
#include "src/manager/client.h"

#include "src/manager/client_methods.h"

namespace tolvo::manager {

namespace asio = boost::asio;

// Canvases and manager-side MCP tools.

asio::awaitable<Result<proto::CanvasDetail>> WorkspaceManagerClient::get_canvas(
    proto::GetCanvasRequest request) {
  // The request is a by-value parameter and so lives in this coroutine's frame. An awaitable does
  // not start until it is awaited, and a retry needs the message again, so a reference to the
  // caller's temporary could dangle.
  co_return co_await call<proto::CanvasDetail>(methods::kGetCanvas, request);
}

asio::awaitable<Result<proto::CanvasList>> WorkspaceManagerClient::list_canvases(
    proto::ListCanvasesRequest request) {
  co_return co_await call<proto::CanvasList>(methods::kListCanvases, request);
}

asio::awaitable<Result<proto::CanvasToolResult>> WorkspaceManagerClient::save_canvas(
    proto::SaveCanvasRequest request) {
  // A lost connection is reported to the caller and not retried, as the table in
  // client_tools_test.cc expects for SaveCanvas; the listing and reading methods around it get a
  // second attempt.
  co_return co_await call<proto::CanvasToolResult>(methods::kSaveCanvas, request);
}

asio::awaitable<Result<proto::ListMcpToolsResult>> WorkspaceManagerClient::list_mcp_tools(
    proto::ListMcpToolsRequest request) {
  // The rpc is spelled ListMCPTools in the service, with capitals that the message types and the
  // constant do not use. Looking it up by name needs the service's spelling.
  co_return co_await call<proto::ListMcpToolsResult>(methods::kListMcpTools, request);
}

asio::awaitable<Result<proto::CallMcpToolResult>> WorkspaceManagerClient::call_mcp_tool(
    proto::CallMcpToolRequest request) {
  // As with saving a canvas, the call is not repeated after a lost connection, because the tool
  // may already have run.
  co_return co_await call<proto::CallMcpToolResult>(methods::kCallMcpTool, request);
}

// Flows and triggers.

asio::awaitable<Result<proto::FlowList>> WorkspaceManagerClient::list_flows(
    proto::ListFlowsRequest request) {
  co_return co_await call<proto::FlowList>(methods::kListFlows, request);
}

asio::awaitable<Result<proto::FlowSummary>> WorkspaceManagerClient::get_flow(
    proto::GetFlowRequest request) {
  co_return co_await call<proto::FlowSummary>(methods::kGetFlow, request);
}

asio::awaitable<Result<proto::FlowToolResult>> WorkspaceManagerClient::create_flow(
    proto::CreateFlowRequest request, std::string session_id, std::string assistant_message_id) {
  // The ids are moved into a Provenance, which travels as call metadata; the request is left as
  // the caller built it. An empty id is still sent as an empty value, while one that cannot be
  // metadata, such as one with a line feed, is left out.
  Provenance p{std::move(session_id), std::move(assistant_message_id)};
  co_return co_await call_with_provenance<proto::FlowToolResult>(methods::kCreateFlow,
                                                                 std::move(p), request);
}

asio::awaitable<Result<proto::FlowToolResult>> WorkspaceManagerClient::update_flow(
    proto::UpdateFlowRequest request, std::string session_id, std::string assistant_message_id) {
  // An update follows the same path as a creation: ids as metadata, and one attempt only when the
  // connection is lost. A rejected token still leads to one re-run if a new token has arrived.
  Provenance p{std::move(session_id), std::move(assistant_message_id)};
  co_return co_await call_with_provenance<proto::FlowToolResult>(methods::kUpdateFlow,
                                                                 std::move(p), request);
}

asio::awaitable<Result<proto::FlowCatalog>> WorkspaceManagerClient::get_flow_catalog(
    proto::GetFlowCatalogRequest request) {
  co_return co_await call<proto::FlowCatalog>(methods::kGetFlowCatalog, request);
}

asio::awaitable<Result<proto::FlowTriggerTest>> WorkspaceManagerClient::test_flow_trigger(
    proto::TestFlowTriggerRequest request) {
  // Goes through the plain call without ids, although it is a flow method with the same long
  // time-out as creating or updating one.
  co_return co_await call<proto::FlowTriggerTest>(methods::kTestFlowTrigger, request);
}

asio::awaitable<Result<proto::Triggers>> WorkspaceManagerClient::get_triggers(
    proto::GetTriggersRequest request) {
  // Expected to time out after 10 seconds, where the flow and schedule listings have 15.
  co_return co_await call<proto::Triggers>(methods::kGetTriggers, request);
}

// Schedules.

asio::awaitable<Result<proto::Schedules>> WorkspaceManagerClient::get_schedules(
    proto::GetSchedulesRequest request) {
  co_return co_await call<proto::Schedules>(methods::kGetSchedules, request);
}

asio::awaitable<Result<proto::ScheduleCreated>> WorkspaceManagerClient::create_schedule(
    proto::CreateScheduleRequest request, std::string session_id,
    std::string assistant_message_id) {
  // Among the schedule methods only creation carries the ids, and only creation is not retried
  // after a lost connection.
  Provenance p{std::move(session_id), std::move(assistant_message_id)};
  co_return co_await call_with_provenance<proto::ScheduleCreated>(methods::kCreateSchedule,
                                                                  std::move(p), request);
}

asio::awaitable<Result<proto::ScheduleCreated>> WorkspaceManagerClient::update_schedule(
    proto::UpdateScheduleRequest request) {
  // Shares its response type with create_schedule but not its path: no ids are sent and a lost
  // connection is retried. A request that sets only the id and enabled goes out with just those
  // two fields.
  co_return co_await call<proto::ScheduleCreated>(methods::kUpdateSchedule, request);
}

asio::awaitable<Result<proto::ScheduleDeleted>> WorkspaceManagerClient::delete_schedule(
    proto::DeleteScheduleRequest request) {
  co_return co_await call<proto::ScheduleDeleted>(methods::kDeleteSchedule, request);
}

// Channels, project chat, workspace information and instructions.

asio::awaitable<Result<proto::Channels>> WorkspaceManagerClient::list_channels(
    std::string session_id, std::string assistant_message_id) {
  // The caller supplies no request, so an empty one is built here and encodes to zero bytes. It is
  // a local of the coroutine and therefore lives until the awaited call has finished.
  proto::ListChannelsRequest request;
  Provenance p{std::move(session_id), std::move(assistant_message_id)};
  co_return co_await call_with_provenance<proto::Channels>(methods::kListChannels, std::move(p),
                                                           request);
}

asio::awaitable<Result<proto::ProjectMessages>> WorkspaceManagerClient::list_channel_messages(
    proto::ListChannelMessagesRequest request, std::string session_id,
    std::string assistant_message_id) {
  // The session id is not copied into the request, so a caller that needs it in the body must set
  // it there.
  Provenance p{std::move(session_id), std::move(assistant_message_id)};
  co_return co_await call_with_provenance<proto::ProjectMessages>(methods::kListChannelMessages,
                                                                  std::move(p), request);
}

asio::awaitable<Result<proto::ProjectMessages>> WorkspaceManagerClient::list_project_messages(
    proto::ListProjectMessagesRequest request, std::string session_id,
    std::string assistant_message_id) {
  Provenance p{std::move(session_id), std::move(assistant_message_id)};
  co_return co_await call_with_provenance<proto::ProjectMessages>(methods::kListProjectMessages,
                                                                  std::move(p), request);
}

asio::awaitable<Result<proto::ProjectMessagePosted>> WorkspaceManagerClient::post_project_message(
    proto::PostProjectMessageRequest request, std::string session_id,
    std::string assistant_message_id) {
  // Posting is the one project-chat method here that is not retried after a lost connection, since
  // a second attempt could post the message twice.
  Provenance p{std::move(session_id), std::move(assistant_message_id)};
  co_return co_await call_with_provenance<proto::ProjectMessagePosted>(
      methods::kPostProjectMessage, std::move(p), request);
}

asio::awaitable<Result<proto::WorkspaceInfo>>
WorkspaceManagerClient::get_workspace_info_with_provenance(proto::GetWorkspaceInfoRequest request,
                                                           std::string session_id,
                                                           std::string assistant_message_id) {
  // The ids are moved out of the parameters, so p is their only holder from here on and must not
  // be read after it is handed to the call.
  Provenance p{std::move(session_id), std::move(assistant_message_id)};
  co_return co_await call_with_provenance<proto::WorkspaceInfo>(methods::kGetWorkspaceInfo,
                                                                std::move(p), request);
}

asio::awaitable<Result<proto::SetProjectInstructionsResponse>>
WorkspaceManagerClient::set_project_instructions(proto::SetProjectInstructionsRequest request) {
  // Takes the plain path without ids and, unlike posting a message, is repeated after a lost
  // connection.
  co_return co_await call<proto::SetProjectInstructionsResponse>(
      methods::kSetProjectInstructions, request);
}

}  // namespace tolvo::manager
