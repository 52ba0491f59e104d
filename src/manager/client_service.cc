// The approval, action, client-tool, ask, web, memory, image, skill and
// connector methods of WorkspaceManagerClient.
#include "src/manager/client.h"

#include "lib/base/utf8.h"
#include "src/manager/client_methods.h"

namespace tolvo::manager {

namespace asio = boost::asio;

// Approvals, actions, client tools and questions.

asio::awaitable<Result<proto::AuthorizeMcpToolResult>> WorkspaceManagerClient::authorize_mcp_tool(
    proto::AuthorizeMcpToolRequest request, std::string session_id,
    std::string assistant_message_id) {
  // The ids travel in a Provenance beside the request and are not set as fields on it here. The
  // parameters are taken by value, so they live in the coroutine frame until the call ends; that
  // lets the strings be moved out and the request be passed on by name across the co_await.
  Provenance p{std::move(session_id), std::move(assistant_message_id)};
  co_return co_await call_with_provenance<proto::AuthorizeMcpToolResult>(
      methods::kAuthorizeMcpTool, std::move(p), request);
}

asio::awaitable<Result<proto::RunActionResult>> WorkspaceManagerClient::run_action_with_provenance(
    proto::RunActionRequest request, std::string session_id, std::string assistant_message_id) {
  // After these moves the two string parameters hold unspecified text, so a line added below must
  // not read the ids from them.
  Provenance p{std::move(session_id), std::move(assistant_message_id)};
  co_return co_await call_with_provenance<proto::RunActionResult>(methods::kRunAction,
                                                                  std::move(p), request);
}

asio::awaitable<Result<proto::RequestClientToolResult>>
WorkspaceManagerClient::request_client_tool(proto::RequestClientToolRequest request,
                                            std::string session_id,
                                            std::string assistant_message_id) {
  Provenance p{std::move(session_id), std::move(assistant_message_id)};
  co_return co_await call_with_provenance<proto::RequestClientToolResult>(
      methods::kRequestClientTool, std::move(p), request);
}

// The caller picks the time-out, so the method description is built per call where the neighbours
// use a constant. No session or message id is taken as an argument, hence the plain call without a
// Provenance; whatever identifies the tool call has to be in the request already.
asio::awaitable<Result<proto::WaitForToolCallDecisionResponse>>
WorkspaceManagerClient::wait_for_tool_call_decision(proto::WaitForToolCallDecisionRequest request,
                                                    config::env::Seconds timeout) {
  const MethodInfo method = methods::wait_for_tool_call_decision(timeout);
  co_return co_await call<proto::WaitForToolCallDecisionResponse>(method, request);
}

asio::awaitable<Result<proto::AskUserResult>> WorkspaceManagerClient::ask_user_with_provenance(
    proto::AskUserRequest request, std::string session_id, std::string assistant_message_id) {
  Provenance p{std::move(session_id), std::move(assistant_message_id)};
  co_return co_await call_with_provenance<proto::AskUserResult>(methods::kAskUser, std::move(p),
                                                                request);
}

asio::awaitable<Result<proto::AuthorizeComputerAppResult>>
WorkspaceManagerClient::authorize_computer_app(proto::AuthorizeComputerAppRequest request,
                                               std::string session_id,
                                               std::string assistant_message_id) {
  Provenance p{std::move(session_id), std::move(assistant_message_id)};
  co_return co_await call_with_provenance<proto::AuthorizeComputerAppResult>(
      methods::kAuthorizeComputerApp, std::move(p), request);
}

// Web, memory, image, skill and connector services.

asio::awaitable<Result<proto::WebFetchResponse>> WorkspaceManagerClient::webfetch(
    std::string session_id, std::string url) {
  // Here the request is built from loose arguments, and the session id is a field of the message
  // itself. The URL goes in as given, with no check at this level.
  proto::WebFetchRequest req;
  req.set_session_id(std::move(session_id));
  req.set_url(std::move(url));
  co_return co_await call<proto::WebFetchResponse>(methods::kWebFetch, req);
}

asio::awaitable<Result<proto::WebSearchResponse>> WorkspaceManagerClient::websearch(
    std::string session_id, std::string query, std::optional<int32_t> num_results,
    std::optional<std::string> category) {
  proto::WebSearchRequest req;
  req.set_session_id(std::move(session_id));
  req.set_query(std::move(query));
  // Without a value the setter is not called and the field stays unset. A value of 0 or below is
  // passed on like any other, as no range is checked here.
  if (num_results) req.set_num_results(*num_results);
  // The test is for presence alone: an empty category still reaches the setter, whereas
  // generate_image drops a blank size.
  if (category) req.set_category(std::move(*category));
  co_return co_await call<proto::WebSearchResponse>(methods::kWebSearch, req);
}

asio::awaitable<Result<proto::SearchFactsResponse>> WorkspaceManagerClient::search_facts(
    std::string session_id, std::string query, std::optional<int32_t> limit) {
  proto::SearchFactsRequest req;
  req.set_session_id(std::move(session_id));
  req.set_query(std::move(query));
  // Same rule as num_results above: std::nullopt leaves the field unset, and a given number is not
  // clamped.
  if (limit) req.set_limit(*limit);
  co_return co_await call<proto::SearchFactsResponse>(methods::kSearchFacts, req);
}

asio::awaitable<Result<proto::GenerateImageResponse>> WorkspaceManagerClient::generate_image(
    std::string session_id, std::string prompt, std::optional<std::string> size,
    std::string assistant_message_id) {
  proto::GenerateImageRequest req;
  req.set_session_id(std::move(session_id));
  // Surrounding blanks are cut, so "  a cat " goes out as "a cat". A prompt of nothing but blanks
  // becomes empty and the call is still made.
  req.set_prompt(std::string(utf8::trim(prompt)));
  // The presence test has to come first, since it guards the dereference. A size such as "  "
  // trims to nothing and leaves the field unset; the trimming serves this test alone, and a
  // non-blank size goes out as the caller gave it.
  if (size && !utf8::trim(*size).empty()) req.set_size(std::move(*size));
  // The message id is a field of this request, which is why call is used and not
  // call_with_provenance.
  req.set_assistant_message_id(std::move(assistant_message_id));
  co_return co_await call<proto::GenerateImageResponse>(methods::kGenerateImage, req);
}

asio::awaitable<Result<proto::DownloadSkillResponse>> WorkspaceManagerClient::download_skill(
    std::string skill_path) {
  proto::DownloadSkillRequest req;
  req.set_skill_path(std::move(skill_path));
  co_return co_await call<proto::DownloadSkillResponse>(methods::kDownloadSkill, req);
}

asio::awaitable<Result<proto::SearchConnectorsResult>> WorkspaceManagerClient::search_connectors(
    std::vector<std::string> keywords, std::string session_id, std::string assistant_message_id) {
  proto::SearchConnectorsRequest req;
  // Reserving up front spares the repeated field from growing inside the loop; the cast is there
  // because protobuf counts elements in int.
  req.mutable_keywords()->Reserve(static_cast<int>(keywords.size()));
  // The loop variable is a non-const reference so that each string can be moved; a const one would
  // silently copy. Order, duplicates and empty keywords are kept.
  for (std::string& k : keywords) req.add_keywords(std::move(k));
  req.set_session_id(std::move(session_id));
  req.set_assistant_message_id(std::move(assistant_message_id));
  co_return co_await call<proto::SearchConnectorsResult>(methods::kSearchConnectors, req);
}

asio::awaitable<Result<proto::GitHubQueryResponse>> WorkspaceManagerClient::github_query(
    std::string project_id, std::string action, std::string params_json) {
  proto::GitHubQueryRequest req;
  req.set_project_id(std::move(project_id));
  req.set_action(std::move(action));
  // The JSON is carried as plain text and is not parsed here, so malformed input does not fail
  // before the call.
  req.set_params_json(std::move(params_json));
  co_return co_await call<proto::GitHubQueryResponse>(methods::kGitHubQuery, req);
}

}  // namespace tolvo::manager
