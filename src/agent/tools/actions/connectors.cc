/*
 * Lets the model search for connectors and ask the user to turn some of them on. A search goes to
 * the workspace manager, and ConnectorRunState labels each match with its state in this run before
 * the list is returned as JSON. A suggestion is validated first, then sent as a question card, and
 * ends as an answer, a denial, a pause or an error. On a pause an event is published and a
 * checkpoint written before the marker is returned. Both tools share the id form "integration:..."
 * or "mcp:...".
 */
#include "src/agent/tools/actions/connectors.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/checkpoint.h"
#include "src/agent/tools/conversation/ask.h"
#include "src/agent/tools/blocking.h"
#include "src/agent/tools/paused_event.h"
#include "src/agent/tools/schema.h"
#include "src/error_public/markers.h"
#include "src/manager/client.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::actions {
namespace {

using json::OrderedJson;

constexpr std::string_view kTarget = "tolvo::agent::tools::actions::connectors";
constexpr std::string_view kCheckpointWarning = "failed to write card pause checkpoint";

constexpr std::string_view kNoMatches = "No matching integrations or MCP servers.";
constexpr std::string_view kSearchFailed = "search_connectors: {}";
constexpr std::string_view kUnknownId = "unknown connector id {}: use an id from search_connectors";
constexpr std::string_view kNoIds = "ids must not be empty";
constexpr std::string_view kTooMany = "suggest at most {} connectors; got {}";
constexpr std::string_view kNoReason = "reason is required";
constexpr std::string_view kReasonTooLong = "reason must be at most {} characters";
// Used for the schema's maxLength and for the check in validate_suggestion, so the limit the model
// reads is the one applied. It counts characters, not bytes.
constexpr size_t kReasonChars = 200;

constexpr std::string_view kSearchDescription =
    "Search the integrations and MCP servers available to this workspace, including ones the user has not "
    "connected. Use it when the task needs an app or data source you have no tool for, or when the tools for one are "
    "missing. Search before telling the user you can't do something that an app could do.\n\nPass several keywords: "
    "the app's name and what the user wants to do (`[\"jira\", \"issues\", \"tickets\"]`, `[\"email\", "
    "\"gmail\"]`).\n\nEach result has a `status`:\n- `connected`: already usable in this run. Use its tools; do not "
    "suggest it.\n- `off_in_project`: the user has this connection but switched it off for this project.\n- "
    "`needs_reconnect`: its sign-in expired or failed.\n- `not_connected`: the user would need to connect it.\n\nCall "
    "`suggest_connectors` for a result that is not `connected` and that the task needs. Searching does not grant "
    "access to anything.";
constexpr std::string_view kKeywordsDescription = "App names and what the user wants to do, in English.";

// The constructor joins four paragraphs into the tool's description. The first and third are
// shared; the second and fourth each come in a variant for few and for many suggestions.
constexpr std::string_view kSuggestFirst =
    "Show the user a card to turn on integrations or MCP servers that `search_connectors` found, and pause until they "
    "respond. Depending on each one's state, the card offers to activate it for this project, connect it, or sign in "
    "again. Only the user's click does this; you can't activate or connect anything yourself.";
// The "up to 3" is plain text and has to agree with the bound of 3 at which the constructor picks
// this variant.
constexpr std::string_view kSuggestFewSecond =
    "Use it only when the current task needs the connector. Don't use it for a connector that is already "
    "`connected`, for optional extras, or to advertise connectors. Suggest the best match rather than a list of "
    "alternatives (up to 3 when the task needs several).";
// The "up to 10" is plain text too, while the schema and the check take their limit from
// max_suggestions_. A change of that limit has to be made here as well.
constexpr std::string_view kSuggestManySecond =
    "Use it once you know what the project needs: list the integrations and MCP servers that would clearly help this "
    "project and are not `connected`, most useful first, in one card (up to 10). Skip ones that are `connected`.";
constexpr std::string_view kSuggestThird =
    "`reason` is shown to the user. Say in one short sentence what you will do with it, e.g. \"Connect Linear so I "
    "can file this bug.\"";
constexpr std::string_view kSuggestFewFourth =
    "The result holds the user's answer. `Done` means the tools are now available, so continue the task with them. "
    "`Not now` means carry on without it, or explain what you can't do; don't suggest that connector again in this "
    "conversation.";
constexpr std::string_view kSuggestManyFourth =
    "The result holds the user's answer. `Done` means the tools are now available, so use them to check what the "
    "user named. Whatever it is, carry on with onboarding, and don't suggest the same connectors again.";
constexpr std::string_view kIdsDescription = "Connector ids from search_connectors.";
constexpr std::string_view kReasonDescription = "One short sentence, shown to the user, on what you will do with it.";

// These labels are the card's options, and the description paragraphs explain them to the model by
// the same words, so both places must change together.
constexpr std::string_view kDone = "Done";
constexpr std::string_view kNotNow = "Not now";

// Reads a required array of strings. An absent field, another type or a single element that is not
// a string fails the whole list, so no partial list gets out. An empty array passes;
// validate_suggestion refuses it later for ids.
Result<std::vector<std::string>> string_list(const json::Json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_array()) return fail(fmt::format("invalid type: expected a sequence for field `{}`", key));
  std::vector<std::string> out;
  for (const json::Json& v : *it) {
    if (!v.is_string()) return fail(fmt::format("invalid type: expected a string in field `{}`", key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Checks the form and not whether the connector exists: "mcp:files" passes, while "mcp:" alone and
// "files" are refused.
bool valid_connector_id(std::string_view id) {
  for (std::string_view prefix : {std::string_view("integration:"), std::string_view("mcp:")}) {
    if (id.size() > prefix.size() && id.starts_with(prefix)) return true;
  }
  return false;
}

// Removes the session's checkpoint; a failure is ignored.
boost::asio::awaitable<void> clear_checkpoint(std::filesystem::path root, std::string session_id) {
  // The closure owns the path and the id, so the work it is handed to doesn't depend on this
  // coroutine's parameters.
  auto clear = [root = std::move(root), session = std::move(session_id)] {
    return checkpoint::clear_checkpoint_at(root, session);
  };
  (void)co_await run_blocking_or_text(std::move(clear));
}

}  // namespace

// Stores ids in the same prefixed form that the matches carry, so that status can compare them
// directly: a server named "files" becomes "mcp:files". A null catalog adds no integrations.
ConnectorRunState::ConnectorRunState(const integrations::actions::ActionCatalog* catalog,
                                     const std::vector<std::string>& servers,
                                     const std::vector<UnavailableMcpServer>& left_out) {
  if (catalog != nullptr) {
    for (const auto& entry : *catalog) connected_.insert("integration:" + entry.first);
  }
  for (const std::string& s : servers) connected_.insert("mcp:" + s);
  for (const UnavailableMcpServer& s : left_out) needs_reconnect_.insert("mcp:" + s.name);
}

// The order of the checks decides. What this run knows comes before the flag in the match, so an
// id in both sets counts as connected, and off_in_project matters just for ids in neither set.
std::string_view ConnectorRunState::status(const proto::ConnectorMatch& match) const {
  if (connected_.contains(match.id())) return "connected";
  if (needs_reconnect_.contains(match.id())) return "needs_reconnect";
  if (match.off_in_project()) return "off_in_project";
  return "not_connected";
}

namespace connectors {

std::string render_matches(const std::vector<proto::ConnectorMatch>& matches, const ConnectorRunState& state) {
  if (matches.empty()) return std::string(kNoMatches);
  std::vector<std::pair<const proto::ConnectorMatch*, std::string_view>> pairs;
  // The pointers refer to elements of `matches`, which is not changed while they are in use.
  for (const proto::ConnectorMatch& m : matches) pairs.emplace_back(&m, state.status(m));
  // Brings the connectors switched off for the project to the front and keeps the given order
  // within both groups. For not_connected, off_in_project, connected, off_in_project the result
  // has the two off_in_project ones first, then not_connected, then connected.
  std::stable_partition(pairs.begin(), pairs.end(), [](const auto& p) { return p.second == "off_in_project"; });
  OrderedJson out = OrderedJson::array();
  for (const auto& [m, status] : pairs) {
    OrderedJson item = OrderedJson::object();
    item["id"] = m->id();
    item["name"] = m->name();
    item["description"] = m->description();
    item["status"] = status;
    out.push_back(std::move(item));
  }
  return json::dump(out);
}

// Trims, checks and deduplicates the ids before counting them, so repeats don't use up the limit:
// with a limit of 3, four ids of which two are equal pass as three. The first malformed id fails
// the whole suggestion, even if the others are good.
ToolResult<Suggestion> validate_suggestion(const SuggestConnectorsArgs& args, size_t max_suggestions) {
  Suggestion s;
  for (const std::string& raw : args.ids) {
    std::string id(utf8::trim(raw));
    if (!valid_connector_id(id)) {
      // Dumping the id as JSON quotes and escapes it, so stray characters stay visible in the
      // message.
      return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kUnknownId), json::dump(json::Json(id)))));
    }
    // Keeps the first occurrence, and with it the order the model chose.
    if (std::find(s.ids.begin(), s.ids.end(), id) == s.ids.end()) s.ids.push_back(std::move(id));
  }
  if (s.ids.empty()) return std::unexpected(ToolError::msg(std::string(kNoIds)));
  if (s.ids.size() > max_suggestions) {
    return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kTooMany), max_suggestions, s.ids.size())));
  }
  // Trimmed before the length check, so outer whitespace doesn't count towards the 200 characters,
  // and a reason of nothing but whitespace is refused as empty.
  s.reason = std::string(utf8::trim(args.reason));
  if (s.reason.empty()) return std::unexpected(ToolError::msg(std::string(kNoReason)));
  if (utf8::char_count(s.reason) > kReasonChars) {
    return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kReasonTooLong), kReasonChars)));
  }
  return s;
}

// Sends the card and turns the manager's status into a tool result. Completed and denied both give
// ordinary text for the model; a failed call, a pause and any other status give an error. The
// parameters are taken by value, so they live in the coroutine's frame across its suspensions.
boost::asio::awaitable<ToolResult<std::string>> ask_card_and_pause(
    std::shared_ptr<manager::WorkspaceManagerClient> client, proto::AskUserRequest request, std::string session_id,
    std::string assistant_message_id, std::string user_message_id, std::string tool_name, std::string card_arguments,
    std::filesystem::path checkpoint_root) {
  Result<proto::AskUserResult> answer =
      co_await client->ask_user_with_provenance(std::move(request), session_id, assistant_message_id);
  if (!answer) co_return std::unexpected(ToolError::msg(fmt::format("{}: {}", tool_name, answer.error().message())));
  const std::string& status = answer->status();
  if (status == "completed") {
    // The question is settled, so a checkpoint still stored for this session is removed before the
    // answer is returned. The denied branch does the same.
    co_await clear_checkpoint(checkpoint_root, session_id);
    co_return fmt::format("answered: {}", answer->message());
  }
  if (status == "denied") {
    co_await clear_checkpoint(checkpoint_root, session_id);
    // A denial is text and not an error, so the model can read the decision and go on.
    co_return conversation::ask::format_ask_denied(answer->decision_code(), answer->message());
  }
  // The event, the checkpoint and the marker all need the tool call id. A pause without one falls
  // through to the unexpected status error at the end.
  if (status == "paused" && !answer->tool_call_id().empty()) {
    PausedToolCall event{session_id, assistant_message_id, answer->tool_call_id(), tool_name,
                         std::move(card_arguments), "paused"};
    co_await publish_paused_tool_event(client, std::move(event));
    checkpoint::PauseCheckpoint cp;
    cp.session_id = session_id;
    cp.assistant_message_id = assistant_message_id;
    cp.user_message_id = user_message_id;
    cp.tool_call_id = answer->tool_call_id();
    cp.kind = "ask";
    // Takes its own copy of `cp` and the moved path, for the same reason as in clear_checkpoint.
    auto write = [root = std::move(checkpoint_root), cp] { return checkpoint::write_checkpoint_at(root, cp); };
    auto written = co_await run_blocking_or_text(std::move(write));
    // There are two layers that can fail: the outer result is about running the job, the inner one
    // about the write itself. `problem` stays empty when both succeeded.
    std::string problem = !written ? written.error() : !*written ? written->error().chain() : std::string();
    // A failed write is logged and does not change the outcome: the card is already with the user,
    // so the call must still end as paused.
    if (!problem.empty()) log::warn(kTarget, kCheckpointWarning, {{"error", problem}, {"tool", tool_name}});
    // The pause leaves the tool as an error whose text is the marker followed directly by the tool
    // call id.
    co_return std::unexpected(ToolError::msg(std::string(PAUSED_MARKER) + answer->tool_call_id()));
  }
  co_return std::unexpected(ToolError::msg(fmt::format("{}: unexpected status {}", tool_name, status)));
}

}  // namespace connectors

Result<SearchConnectorsArgs> SearchConnectorsTool::parse_args(const json::Json& record) {
  Result<std::vector<std::string>> keywords = string_list(record, "keywords");
  if (!keywords) return std::unexpected(std::move(keywords.error()));
  return SearchConnectorsArgs{std::move(*keywords)};
}

std::string_view SearchConnectorsTool::description() const { return kSearchDescription; }

nlohmann::ordered_json SearchConnectorsTool::parameters() const {
  OrderedJson keywords = OrderedJson::object();
  keywords["type"] = "array";
  keywords["items"] = {{"type", "string"}};
  keywords["minItems"] = 1;
  keywords["maxItems"] = 10;
  keywords["description"] = kKeywordsDescription;
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  // nlohmann reads a list of pairs that start with a string as an object, which gives {"keywords":
  // {...}}. The single string assigned to "required" becomes an array of one element instead.
  schema["properties"] = {{"keywords", std::move(keywords)}};
  schema["required"] = {"keywords"};
  return schema;
}

// The manager supplies the matches, but the status in the output comes from `state_`, which knows
// what this run has connected.
boost::asio::awaitable<ToolResult<std::string>> SearchConnectorsTool::call(const llm::ToolContext&, Args args) const {
  Result<proto::SearchConnectorsResult> found =
      co_await client_->search_connectors(std::move(args.keywords), session_id_, assistant_message_id_);
  if (!found) co_return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kSearchFailed), found.error().message())));
  const std::vector<proto::ConnectorMatch> matches(found->connectors().begin(), found->connectors().end());
  co_return connectors::render_matches(matches, *state_);
}

SuggestConnectorsTool::SuggestConnectorsTool(std::shared_ptr<manager::WorkspaceManagerClient> client,
                                             std::string session_id, std::string assistant_message_id,
                                             std::string user_message_id, size_t max_suggestions,
                                             std::filesystem::path checkpoint_root)
    : client_(std::move(client)),
      session_id_(std::move(session_id)),
      assistant_message_id_(std::move(assistant_message_id)),
      user_message_id_(std::move(user_message_id)),
      max_suggestions_(max_suggestions),
      checkpoint_root_(std::move(checkpoint_root)) {
  // A limit of up to 3 gets the wording for a single task, a higher one the wording for
  // onboarding. The same flag picks the second and the fourth paragraph, so the two variants can't
  // be mixed.
  const bool few = max_suggestions_ <= 3;
  description_ = fmt::format("{}\n\n{}\n\n{}\n\n{}", kSuggestFirst, few ? kSuggestFewSecond : kSuggestManySecond,
                             kSuggestThird, few ? kSuggestFewFourth : kSuggestManyFourth);
}

// Checks presence and types, ids first. The form of the ids, the count and the length of the
// reason are left to validate_suggestion, which runs in call.
Result<SuggestConnectorsArgs> SuggestConnectorsTool::parse_args(const json::Json& record) {
  Result<std::vector<std::string>> ids = string_list(record, "ids");
  if (!ids) return std::unexpected(std::move(ids.error()));
  Result<std::string> reason = json::required_string(record, "reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  return SuggestConnectorsArgs{std::move(*ids), std::move(*reason)};
}

nlohmann::ordered_json SuggestConnectorsTool::parameters() const {
  OrderedJson ids = OrderedJson::object();
  ids["type"] = "array";
  ids["items"] = {{"type", "string"}};
  ids["minItems"] = 1;
  // The same member is passed to validate_suggestion, so schema and check agree. The check counts
  // after deduplication and may therefore accept a longer list with repeats.
  ids["maxItems"] = max_suggestions_;
  ids["description"] = kIdsDescription;
  OrderedJson reason = OrderedJson::object();
  reason["type"] = "string";
  reason["maxLength"] = kReasonChars;
  reason["description"] = kReasonDescription;
  OrderedJson properties = OrderedJson::object();
  properties["ids"] = std::move(ids);
  properties["reason"] = std::move(reason);
  return object_schema(std::move(properties), {"ids", "reason"});
}

boost::asio::awaitable<ToolResult<std::string>> SuggestConnectorsTool::call(const llm::ToolContext&, Args args) const {
  // Runs before anything is sent, so a malformed suggestion goes back to the model without showing
  // the user a card.
  ToolResult<Suggestion> s = connectors::validate_suggestion(args, max_suggestions_);
  if (!s) co_return std::unexpected(std::move(s.error()));
  // The question is written twice, in the request's own fields and as its one entry in
  // `questions`. Both must carry the same text, options and allow_custom value.
  proto::AskUserRequest request;
  request.set_question(s->reason);
  request.set_kind("single_select");
  request.add_options(std::string(kDone));
  request.add_options(std::string(kNotNow));
  // With custom answers off, the two labels are the choices offered, which are the ones the
  // description explains.
  request.set_allow_custom(false);
  proto::AskQuestionItem* item = request.add_questions();
  item->set_question(s->reason);
  item->set_kind("single_select");
  item->add_options(std::string(kDone));
  item->add_options(std::string(kNotNow));
  item->set_allow_custom(false);
  for (const std::string& id : s->ids) request.add_connector_ids(id);
  // Built from the validated ids and the trimmed reason, not from the raw arguments, so a paused
  // event carries the same content as the question.
  OrderedJson card = OrderedJson::object();
  card["ids"] = s->ids;
  card["reason"] = s->reason;
  co_return co_await connectors::ask_card_and_pause(client_, std::move(request), session_id_, assistant_message_id_,
                                                    user_message_id_, std::string(kName), json::dump(card),
                                                    checkpoint_root_);
}

}  // namespace tolvo::agent::tools::actions
