/*
 * Turns typed method calls into gRPC calls to the workspace manager. A method fills a request
 * message, or encodes its bytes itself when the text may be large, and names the call by a
 * MethodInfo from the methods table. call_into encodes a message and call_encoded starts from
 * finished bytes; both go on to call_bytes, which hands them to with_token_refresh together with
 * the stub, channel, token, clock and record of calls in flight that the client's calls share.
 * connect_lazy_with_token builds a client only once address, channel and token have passed their
 * checks, and the destructor cancels and waits for calls still running.
 */
#include "src/manager/client.h"

#include "proto/wire_check.h"
#include "src/manager/channel.h"
#include "src/manager/client_methods.h"
#include "src/manager/encode.h"
#include "src/telemetry/log.h"

namespace tolvo::manager {

namespace asio = boost::asio;

namespace {

// The same target as in channel.cc, so one log filter covers building the client and building its
// endpoint.
constexpr std::string_view kTarget = "tolvo::manager::client";
constexpr std::string_view kBuildingLog = "building lazy workspace manager client";

// The request encoded once per call, its `content` handed to the buffer
// rather than copied, and the request emptied: its fields' memory is freed
// before the call waits on the network.
// `lent`, when given, is the content, which others hold too.
template <class Request>
grpc::ByteBuffer encode_content_and_drop(Request& request, int content_number,
                                         std::shared_ptr<const std::string> lent = nullptr) {
  // Taking the content out first keeps it from being encoded a second time as an ordinary field. A
  // moved-from string has an unspecified value, so clear_content then resets the field. When
  // `lent` is given, whatever the request itself held is discarded.
  std::string content = std::move(*request.mutable_content());
  request.clear_content();
  // The choice rests on the pointer: a null `lent` falls back to the request's own content, so
  // passing null does not send an empty text.
  grpc::ByteBuffer bytes = lent ? encode_lending(request, content_number, std::move(lent))
                                : encode_lending(request, content_number, std::move(content));
  // Swapping with a temporary frees the fields when the statement ends. Clear() would not do, as
  // protobuf keeps the memory of cleared fields for reuse. The caller's request is empty from here
  // on, so anything still needed from it must be read before.
  Request().Swap(&request);
  return bytes;
}

// Decodes SessionMessages beside a known content (wire_check.h).
class BesideText final : public ResponseDecoder {
 public:
  // Names the value by its path: the `messages` field of SessionMessages, then the `content` field
  // of Message. The text comes in as a view that owns nothing, so its bytes must stay alive while
  // the decoder is in use.
  explicit BesideText(std::string_view text)
      : known_{proto::SessionMessages::descriptor()->FindFieldByName("messages"),
               proto::Message::descriptor()->FindFieldByName("content"), text} {}

  // Fills `out` and records the matches in matched_ in the same pass; the status tells the call
  // path whether the bytes could be decoded.
  grpc::Status decode(const grpc::ByteBuffer& bytes, google::protobuf::Message& out) override {
    return wire::decode_message(bytes, out, known_, &matched_);
  }

  // Moves the list out, so call it once, after the call has succeeded; a second call with no
  // decode in between returns an empty vector.
  std::vector<int> take_matched() { return std::move(matched_); }

 private:
  // The descriptors belong to the generated classes and last as long as the program; only the text
  // has a lifetime to watch.
  wire::KnownValue known_;
  std::vector<int> matched_;
};

// Moves the strings in order and leaves `values` with emptied-out elements, which suits callers
// that own their vector as a by-value parameter. An empty vector adds nothing. Reserving first
// avoids regrowing the field's pointer array.
void add_all(google::protobuf::RepeatedPtrField<std::string>* out,
             std::vector<std::string>& values) {
  out->Reserve(static_cast<int>(values.size()));
  for (std::string& v : values) out->Add(std::move(v));
}

}  // namespace

// Runs the checks in a fixed order, address, then channel with its TLS roots, then token, and
// returns the first failure. With both a bad address and a bad token, the caller therefore sees
// the address error. The client object, whose constructor starts the call threads, is made only
// when all three have passed.
Result<std::shared_ptr<WorkspaceManagerClient>> WorkspaceManagerClient::connect_lazy_with_token(
    const config::Settings& settings, std::optional<std::string> addr, std::string_view token,
    std::shared_ptr<runtime::Clock> clock) {
  std::string resolved = client::resolve_addr(addr, settings);
  // Logged before the address is checked, so a refused address still appears in the log.
  log::debug(kTarget, kBuildingLog, {{"addr", resolved}});
  Result<client::Endpoint> endpoint = client::build_endpoint(resolved, settings);
  if (!endpoint) return fail(std::move(endpoint.error()));
  Result<std::shared_ptr<grpc::Channel>> channel = client::make_channel(*endpoint, settings);
  if (!channel) return fail(std::move(channel.error()));
  Result<WorkspaceToken> shared = WorkspaceToken::shared(token);
  if (!shared) return fail(std::move(shared.error()));
  return std::make_shared<WorkspaceManagerClient>(std::move(*channel), std::move(*shared),
                                                  std::move(clock));
}

// Any message type leads to the descriptor of the .proto file that defines it, so Session stands
// in for the whole file here.
void WorkspaceManagerClient::prepare_decoding() { wire::prepare_file(*proto::Session::descriptor()->file()); }

// `channel` is copied into both channel_ and stub_ rather than moved, so the result does not
// depend on the order in which the members are declared. `clock` must not be null, since
// call_bytes dereferences it on each call.
WorkspaceManagerClient::WorkspaceManagerClient(std::shared_ptr<grpc::Channel> channel,
                                               WorkspaceToken token,
                                               std::shared_ptr<runtime::Clock> clock)
    : channel_(channel),
      stub_(channel),
      calls_(std::make_shared<client::CallsInFlight>()),
      token_(std::move(token)),
      clock_(std::move(clock)) {
  // Done in the constructor so that the threads are started before a call can be made on this
  // client.
  client::start_call_threads();
}

// A destructor's body runs before the members are destroyed, so the channel, stub, token and clock
// still exist while running calls are cancelled and waited for. Moving this wait into a member's
// own destructor would make it depend on declaration order.
WorkspaceManagerClient::~WorkspaceManagerClient() { calls_->cancel_and_wait(); }

// An asio awaitable does not start until it is awaited, so `request`, `provenance` and `response`
// must still exist then, and `response` until the call ends. Callers in this class keep them as
// locals of the coroutine that awaits. `provenance` may be null.
asio::awaitable<Status> WorkspaceManagerClient::call_into(const MethodInfo& method,
                                                          const google::protobuf::Message& request,
                                                          const Provenance* provenance,
                                                          google::protobuf::Message& response) {
  // Encoded once, ahead of the part that may send again, so a re-send uses the same bytes instead
  // of encoding the message anew.
  grpc::ByteBuffer bytes = encode(request);
  co_return co_await call_bytes(method, std::move(bytes), provenance, response);
}

// `bytes` is taken by value and lives in this coroutine's frame, where with_token_refresh can use
// it for more than one attempt. The co_await keeps that frame alive until the call ends; returning
// the inner awaitable directly would destroy the buffer too early.
asio::awaitable<Status> WorkspaceManagerClient::call_bytes(const MethodInfo& method, grpc::ByteBuffer bytes,
                                                           const Provenance* provenance,
                                                           google::protobuf::Message& response) {
  co_return co_await client::with_token_refresh(stub_, *channel_, calls_, token_, method, bytes, provenance,
                                                response, *clock_);
}

// For methods that have already used up their request while encoding it. It passes no provenance,
// and on failure the partly filled response is dropped and only the error goes back.
template <class Response>
asio::awaitable<Result<Response>> WorkspaceManagerClient::call_encoded(const MethodInfo& method,
                                                                       grpc::ByteBuffer bytes) {
  Response response;
  Status s = co_await call_bytes(method, std::move(bytes), nullptr, response);
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return response;
}

// Sessions and messages.

asio::awaitable<Result<proto::Session>> WorkspaceManagerClient::get_session(
    std::string session_id) {
  // The id is a by-value parameter, here and in the methods below, because the coroutine starts
  // only when awaited: its frame owns the string even if the caller's has gone by then. `req`
  // lives in the same frame until the answer is in.
  proto::GetSessionRequest req;
  req.set_session_id(std::move(session_id));
  co_return co_await call<proto::Session>(methods::kGetSession, req);
}

asio::awaitable<Result<proto::SessionMessages>> WorkspaceManagerClient::get_session_messages(
    std::string session_id) {
  // GetSessionRequest serves several calls that need only a session id; the MethodInfo and the
  // response type tell them apart, so the two must be changed together.
  proto::GetSessionRequest req;
  req.set_session_id(std::move(session_id));
  co_return co_await call<proto::SessionMessages>(methods::kGetSessionMessages, req);
}

// Like the overload above, but also reports which messages hold `text`. The frame copies only the
// view, not the characters, so the caller must keep the text alive until the awaited call returns.
asio::awaitable<Result<MessagesBesideText>> WorkspaceManagerClient::get_session_messages(std::string session_id,
                                                                                       std::string_view text) {
  proto::GetSessionRequest req;
  req.set_session_id(std::move(session_id));
  BesideText decoder(text);
  // Works on a copy because the decoder belongs to this one call. Setting it on the shared table
  // entry would leave other calls with a pointer into this frame.
  MethodInfo method = methods::kGetSessionMessages;
  method.decoder = &decoder;
  MessagesBesideText out;
  // Goes through call_into so that the answer is decoded straight into out.messages, and so that
  // `decoder`, a local of this frame, outlives the call that uses it.
  Status s = co_await call_into(method, req, nullptr, out.messages);
  if (!s) co_return std::unexpected(std::move(s.error()));
  // Read only after success, so matches noted during a failed call do not reach the caller.
  out.holding_text = decoder.take_matched();
  co_return out;
}

asio::awaitable<Result<proto::SessionMessages>> WorkspaceManagerClient::get_pending_messages(
    std::string session_id) {
  proto::GetSessionRequest req;
  req.set_session_id(std::move(session_id));
  co_return co_await call<proto::SessionMessages>(methods::kGetPendingMessages, req);
}

asio::awaitable<Result<proto::AssistantMessageCreated>>
WorkspaceManagerClient::create_assistant_message(std::string session_id, std::string content,
                                                 std::string parent_message_id,
                                                 std::string kind) {
  // The content stays an ordinary field of the message here, unlike in finalize_message and
  // create_agent_run, which hand theirs to the buffer.
  proto::CreateAssistantMessageRequest req;
  req.set_session_id(std::move(session_id));
  req.set_content(std::move(content));
  req.set_parent_message_id(std::move(parent_message_id));
  req.set_kind(std::move(kind));
  co_return co_await call<proto::AssistantMessageCreated>(methods::kCreateAssistantMessage, req);
}

asio::awaitable<Result<proto::FinalizeMessageResponse>> WorkspaceManagerClient::finalize_message(
    proto::FinalizeMessageRequest request) {
  // The request is this coroutine's own copy, so emptying it does not touch the caller's. After
  // this line only `bytes` carries the data, and the request's memory is not held during the
  // network wait.
  grpc::ByteBuffer bytes = encode_content_and_drop(request, proto::FinalizeMessageRequest::kContentFieldNumber);
  co_return co_await call_encoded<proto::FinalizeMessageResponse>(methods::kFinalizeMessage, std::move(bytes));
}

// Sends `content` in place of the request's own content, which is discarded. The string is shared
// and const: the caller can go on reading it during the call, and it must not be changed through
// another pointer. A null pointer sends the request's own content instead.
asio::awaitable<Result<proto::FinalizeMessageResponse>> WorkspaceManagerClient::finalize_message(
    proto::FinalizeMessageRequest request, std::shared_ptr<const std::string> content) {
  grpc::ByteBuffer bytes =
      encode_content_and_drop(request, proto::FinalizeMessageRequest::kContentFieldNumber, std::move(content));
  co_return co_await call_encoded<proto::FinalizeMessageResponse>(methods::kFinalizeMessage, std::move(bytes));
}

asio::awaitable<Result<proto::UpdateMessageStatusResponse>>
WorkspaceManagerClient::update_message_status(proto::UpdateMessageStatusRequest request) {
  co_return co_await call<proto::UpdateMessageStatusResponse>(methods::kUpdateMessageStatus,
                                                              request);
}

asio::awaitable<Result<proto::UpdateSessionSummaryResponse>>
WorkspaceManagerClient::update_session_summary(std::string session_id, std::string summary,
                                               std::string boundary_message_id,
                                               std::string boundary_created_at) {
  // The boundary pair goes out as given in the two summary_after_ fields, so the caller must pass
  // an id and a creation time that belong to the same message.
  proto::UpdateSessionSummaryRequest req;
  req.set_session_id(std::move(session_id));
  req.set_summary(std::move(summary));
  req.set_summary_after_message_id(std::move(boundary_message_id));
  req.set_summary_after_created_at(std::move(boundary_created_at));
  co_return co_await call<proto::UpdateSessionSummaryResponse>(methods::kUpdateSessionSummary,
                                                               req);
}

asio::awaitable<Result<proto::SessionLastFileConflictsResponse>>
WorkspaceManagerClient::get_session_last_file_conflicts(std::string session_id) {
  proto::GetSessionRequest req;
  req.set_session_id(std::move(session_id));
  co_return co_await call<proto::SessionLastFileConflictsResponse>(
      methods::kGetSessionLastFileConflicts, req);
}

asio::awaitable<Result<proto::GetToolCallResultResponse>>
WorkspaceManagerClient::get_tool_call_result(std::string tool_call_id, std::string second_id) {
  proto::GetToolCallResultRequest req;
  req.set_tool_call_id(std::move(tool_call_id));
  // The second id travels in the field named aux_2; swapping the two arguments would still
  // compile, as both are strings.
  req.set_aux_2(std::move(second_id));
  co_return co_await call<proto::GetToolCallResultResponse>(methods::kGetToolCallResult, req);
}

asio::awaitable<Result<proto::GetChatObjectResponse>> WorkspaceManagerClient::get_chat_object(
    std::string key) {
  proto::GetChatObjectRequest req;
  req.set_media_key(std::move(key));
  co_return co_await call<proto::GetChatObjectResponse>(methods::kGetChatObject, req);
}

asio::awaitable<Result<proto::CreateSubagentSessionResponse>>
WorkspaceManagerClient::create_subagent_session(proto::CreateSubagentSessionRequest request) {
  co_return co_await call<proto::CreateSubagentSessionResponse>(methods::kCreateSubagentSession,
                                                                request);
}

// Runs and events.

asio::awaitable<Result<proto::AgentRunCreated>> WorkspaceManagerClient::create_agent_run(
    proto::CreateAgentRunRequest request) {
  // The field number must come from this request's own type, because the encoder writes the
  // detached content under it. Using the number of FinalizeMessageRequest would compile as well,
  // since both are plain ints.
  grpc::ByteBuffer bytes = encode_content_and_drop(request, proto::CreateAgentRunRequest::kContentFieldNumber);
  co_return co_await call_encoded<proto::AgentRunCreated>(methods::kCreateAgentRun, std::move(bytes));
}

// The same rule as for finalize_message: a non-null `content` replaces the request's own, and null
// falls back to it.
asio::awaitable<Result<proto::AgentRunCreated>> WorkspaceManagerClient::create_agent_run(
    proto::CreateAgentRunRequest request, std::shared_ptr<const std::string> content) {
  grpc::ByteBuffer bytes =
      encode_content_and_drop(request, proto::CreateAgentRunRequest::kContentFieldNumber, std::move(content));
  co_return co_await call_encoded<proto::AgentRunCreated>(methods::kCreateAgentRun, std::move(bytes));
}

asio::awaitable<Result<proto::AgentRun>> WorkspaceManagerClient::get_agent_run(
    std::string request_id, std::string message_id) {
  proto::GetAgentRunRequest req;
  req.set_request_id(std::move(request_id));
  req.set_message_id(std::move(message_id));
  co_return co_await call<proto::AgentRun>(methods::kGetAgentRun, req);
}

asio::awaitable<Result<proto::PublishAgentEventResponse>>
WorkspaceManagerClient::publish_agent_event(std::string event_json, std::shared_ptr<SpareTexts> spare) {
  // The string is pushed in rather than given in a braced list, because the elements of an
  // initializer list are const and the event text would be copied.
  std::vector<std::string> pieces;
  pieces.push_back(std::move(event_json));
  co_return co_await publish_agent_event(std::move(pieces), std::move(spare));
}

asio::awaitable<Result<proto::PublishAgentEventResponse>> WorkspaceManagerClient::publish_agent_event(
    std::vector<std::string> event_json, std::shared_ptr<SpareTexts> spare) {
  // The message stays empty because event_json is the only thing sent: the encoder adds it from
  // the pieces under its field number. The pieces and `spare` are both moved on, so neither may be
  // used after the encoding.
  const proto::PublishAgentEventRequest empty;
  grpc::ByteBuffer bytes = encode_lending(empty, proto::PublishAgentEventRequest::kEventJsonFieldNumber,
                                          std::move(event_json), std::move(spare));
  co_return co_await call_encoded<proto::PublishAgentEventResponse>(methods::kPublishAgentEvent, std::move(bytes));
}

// Models, connections, actions, skills.

asio::awaitable<Result<proto::ModelConfigResponse>> WorkspaceManagerClient::get_model_config() {
  // The request has no field to fill, but the call still needs a message to encode.
  proto::GetModelConfigRequest req;
  co_return co_await call<proto::ModelConfigResponse>(methods::kGetModelConfig, req);
}

asio::awaitable<Result<proto::GetModelInfoResponse>> WorkspaceManagerClient::get_model_info(
    std::string model) {
  proto::GetModelInfoRequest req;
  req.set_model(std::move(model));
  co_return co_await call<proto::GetModelInfoResponse>(methods::kGetModelInfo, req);
}

asio::awaitable<Result<proto::Connections>> WorkspaceManagerClient::get_connections(
    std::string session_id, std::optional<std::string> project_id) {
  proto::GetConnectionsRequest req;
  req.set_session_id(std::move(session_id));
  // Without a project id the field is left untouched rather than set to an empty string.
  if (project_id) req.set_project_id(std::move(*project_id));
  co_return co_await call<proto::Connections>(methods::kGetConnections, req);
}

asio::awaitable<Result<proto::Actions>> WorkspaceManagerClient::get_actions(
    std::string provider) {
  proto::GetActionsRequest req;
  req.set_provider(std::move(provider));
  co_return co_await call<proto::Actions>(methods::kGetActions, req);
}

asio::awaitable<Result<proto::ListSkillsResponse>> WorkspaceManagerClient::list_skills() {
  proto::ListSkillsRequest req;
  co_return co_await call<proto::ListSkillsResponse>(methods::kListSkills, req);
}

// PII.

asio::awaitable<Result<proto::PiiTextsResponse>> WorkspaceManagerClient::protect_pii(
    std::vector<std::string> texts) {
  // The texts are moved into the request in the order given, so the caller's order is also the
  // order on the wire.
  proto::PiiTextsRequest req;
  add_all(req.mutable_texts(), texts);
  co_return co_await call<proto::PiiTextsResponse>(methods::kProtectPii, req);
}

asio::awaitable<Result<proto::RevealPiiResponse>> WorkspaceManagerClient::reveal_pii(
    std::vector<std::string> texts) {
  // The same request type as protect_pii, so only the MethodInfo decides which way the texts are
  // converted.
  proto::PiiTextsRequest req;
  add_all(req.mutable_texts(), texts);
  co_return co_await call<proto::RevealPiiResponse>(methods::kRevealPii, req);
}

// Reuses the request and response types of reveal_pii: the person ids travel in the `texts` field.
// Passing kRevealPii here by mistake would compile and treat the ids as texts.
asio::awaitable<Result<proto::RevealPiiResponse>> WorkspaceManagerClient::person_tokens(
    std::vector<std::string> person_ids) {
  proto::PiiTextsRequest req;
  add_all(req.mutable_texts(), person_ids);
  co_return co_await call<proto::RevealPiiResponse>(methods::kPersonTokens, req);
}

// Project files and git sessions.

asio::awaitable<Result<proto::GetSessionFileStateResponse>>
WorkspaceManagerClient::get_session_file_state(std::string session_id, std::string project_id) {
  proto::GetSessionFileStateRequest req;
  req.set_session_id(std::move(session_id));
  req.set_project_id(std::move(project_id));
  co_return co_await call<proto::GetSessionFileStateResponse>(methods::kGetSessionFileState, req);
}

asio::awaitable<Result<proto::GetProjectFilesMetadataResponse>>
WorkspaceManagerClient::get_project_files_metadata(std::string project_id,
                                                   std::vector<std::string> paths,
                                                   bool include_content) {
  proto::GetProjectFilesMetadataRequest req;
  req.set_project_id(std::move(project_id));
  req.set_include_content(include_content);
  add_all(req.mutable_paths(), paths);
  // include_content decides two things that must agree: the flag in the request and the table
  // entry for the call. With true, the flag is set and kGetProjectFilesContent is used; with
  // false, kGetProjectFilesMetadata. The response type is the same for both.
  const MethodInfo& method =
      include_content ? methods::kGetProjectFilesContent : methods::kGetProjectFilesMetadata;
  co_return co_await call<proto::GetProjectFilesMetadataResponse>(method, req);
}

// An empty `paths` does not cut the call short: the request goes out with the project id and no
// paths.
asio::awaitable<Result<proto::MarkProjectFilesDeletedResponse>>
WorkspaceManagerClient::mark_project_files_deleted(std::string project_id,
                                                   std::vector<std::string> paths) {
  proto::MarkProjectFilesDeletedRequest req;
  req.set_project_id(std::move(project_id));
  add_all(req.mutable_paths(), paths);
  co_return co_await call<proto::MarkProjectFilesDeletedResponse>(
      methods::kMarkProjectFilesDeleted, req);
}

asio::awaitable<Result<proto::UpsertProjectFilesMetadataResponse>>
WorkspaceManagerClient::upsert_project_files_metadata(
    proto::UpsertProjectFilesMetadataRequest request) {
  // The caller builds the whole request and it is sent unchanged. As a by-value parameter it lives
  // in this frame until the call is over.
  co_return co_await call<proto::UpsertProjectFilesMetadataResponse>(
      methods::kUpsertProjectFilesMetadata, request);
}

asio::awaitable<Result<proto::GitSessionInitResponse>> WorkspaceManagerClient::git_session_init(
    proto::GitSessionInitRequest request) {
  co_return co_await call<proto::GitSessionInitResponse>(methods::kGitSessionInit, request);
}

asio::awaitable<Result<proto::GitSessionFinalizeResponse>>
WorkspaceManagerClient::git_session_finalize(std::string session_id, std::string project_id) {
  // Needs only the two ids, whereas git_session_init takes a request the caller has filled in.
  proto::GitSessionFinalizeRequest req;
  req.set_session_id(std::move(session_id));
  req.set_project_id(std::move(project_id));
  co_return co_await call<proto::GitSessionFinalizeResponse>(methods::kGitSessionFinalize, req);
}

asio::awaitable<Result<proto::GetGitCloneCredentialsResponse>>
WorkspaceManagerClient::get_git_clone_credentials(std::string project_id) {
  // The result goes straight back to the caller and is not kept in the client, so each use of this
  // method asks the workspace manager again.
  proto::GetGitCloneCredentialsRequest req;
  req.set_project_id(std::move(project_id));
  co_return co_await call<proto::GetGitCloneCredentialsResponse>(
      methods::kGetGitCloneCredentials, req);
}

}  // namespace tolvo::manager
