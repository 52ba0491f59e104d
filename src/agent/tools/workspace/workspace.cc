/*
 * Answers a model's workspace lookups by turning parsed arguments into a manager request and the
 * reply into plain text. parse_text fills WorkspaceArgs, call normalises the action and picks a
 * handler, and the handler checks its input before it contacts the manager. Lookup results, errors
 * included, go back through relayed, which strips the marker byte from other people's text. The
 * secret card takes a separate path, because its pause marker has to reach the gate unchanged.
 * Handlers are const and keep nothing between calls; they share just the client, project id and
 * run ids set at construction.
 */
#include "src/agent/tools/workspace/workspace.h"

#include <utility>

#include <fmt/format.h>

#include "lib/base/error.h"
#include "lib/base/utf8.h"
#include "src/agent/tools/actions/connectors.h"
#include "src/agent/tools/record.h"
#include "src/agent/tools/workspace/schedules.h"
#include "src/agent/tools/schema.h"
#include "src/manager/client.h"

namespace tolvo::agent::tools::workspace {
namespace {

using json::OrderedJson;

// The action names here must agree with the enum in parameters(), the comparisons in call() and
// the list in kInvalidAction. The double braces around secrets.NAME are meant literally: this text
// is returned as it is and not used as a format string.
constexpr std::string_view kDescription =
    "Read this workspace's context. Set action to: me: the user you are talking to (user_id, name, email, role, "
    "timezone), the company, and the current project. members: project members with user_id and timezone; tag "
    "someone with <<user:USER_ID>> and use their timezone when timing things for them. people: everyone in the "
    "workspace, same fields. Use it to find the user_id of someone who is not in this project or chat. secrets: "
    "names of the workspace secrets (values are never shown). Flows use them as {{ secrets.NAME }} in step inputs "
    "and secrets.NAME in code steps. request_secret: ask the user to enter a secret (name + reason). They type it "
    "into a private card that saves it; you only learn whether it was saved, never the value. Check action=secrets "
    "first so you don't ask for one that exists. Never ask for secret values in chat. flows: list company flows (id, "
    "name, status). flow: one flow by flow_id: name, trigger input help, and the current graph with node ids (read "
    "before flows action=update). schedules: list this project's prompt and flow schedules.";

// The placeholder has no quotes around it because debug_quoted supplies them, so an empty action
// shows as "".
constexpr std::string_view kInvalidAction =
    "invalid action {}: use me, members, people, secrets, request_secret, flows, flow, or schedules";
constexpr std::string_view kCallFailed = "workspace(action={}): {}";
constexpr std::string_view kNoMembers = "No members found.";
constexpr std::string_view kMembersHead = "{} member(s). Tag someone with <<user:USER_ID>>.\n";
constexpr std::string_view kNoSecrets = "No workspace secrets yet. Ask for one with action=request_secret.";
constexpr std::string_view kSecretsHead = "{} secret(s) (names only; values are never shown):\n";
// Appended as plain text. Passed through fmt::format, the doubled braces would collapse to single
// ones and the model would learn the wrong syntax.
constexpr std::string_view kSecretsUse = "Use {{ secrets.NAME }} in flow step inputs and secrets.NAME in code steps.";
constexpr std::string_view kNobody = "No person started this run (flow or scheduled run).\n";
constexpr std::string_view kNoFlows = "No flows found.";
constexpr std::string_view kFlowRequired = "flow_id is required";
constexpr std::string_view kNoProject = "This chat has no project, so it has no schedules.";
constexpr std::string_view kBadSecretName = "name must be letters, digits and underscores only, e.g. STRIPE_API_KEY";
constexpr std::string_view kNoPerson =
    "request_secret needs a person in the chat; this run has none. Tell the user which secret to add in Settings → "
    "Secrets.";
constexpr std::string_view kNoReason = "reason is required";
constexpr std::string_view kReasonTooLong = "reason must be at most {} characters";
// The name limit counts bytes and the reason limit counts characters. For names the two are the
// same, since accepted names are pure ASCII; a reason of 200 two-byte letters takes 400 bytes and
// still fits.
constexpr size_t kNameBytes = 255;
constexpr size_t kReasonChars = 200;
constexpr std::string_view kSaved = "Saved";
constexpr std::string_view kSkip = "Skip";

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

// A relayed text or error with 0x01 neutralised: the manager's replies hold
// other people's words, and its error texts are a peer's.
ToolResult<std::string> relayed(ToolResult<std::string> out) {
  // Success and failure both need the replacement, since a marker in an error text would be read
  // just like one in a result. The error is rebuilt from its text alone.
  if (out) return actions::run_tool::neutralize_markers(*out);
  return std::unexpected(ToolError::msg(actions::run_tool::neutralize_markers(out.error().text())));
}

OrderedJson string_property(std::string_view description, std::optional<size_t> max_length = std::nullopt) {
  OrderedJson p = OrderedJson::object();
  p["type"] = "string";
  // Without a limit the key is left out altogether, rather than written as null or 0.
  if (max_length) p["maxLength"] = *max_length;
  p["description"] = description;
  return p;
}

}  // namespace


std::string format_user(const proto::WorkspaceUser& user) {
  std::string out = "- " + (user.name().empty() ? user.email() : user.name());
  if (!user.name().empty() && !user.email().empty()) out += fmt::format(" <{}>", user.email());
  out += fmt::format(" | user_id: {}", user.user_id());
  if (!user.role().empty()) out += fmt::format(" | role: {}", user.role());
  out += fmt::format(" | timezone: {}", user.timezone().empty() ? std::string("unknown") : user.timezone());
  return out;
}

std::string format_members(const google::protobuf::RepeatedPtrField<proto::WorkspaceUser>& members) {
  if (members.empty()) return std::string(kNoMembers);
  std::string out = fmt::format(fmt::runtime(kMembersHead), members.size());
  for (const proto::WorkspaceUser& user : members) {
    out += format_user(user);
    out += '\n';
  }
  // Drops the newline after the last user, so the text ends with that user's timezone.
  return std::string(utf8::trim_end(out));
}

std::string format_secrets(const proto::WorkspaceInfo& info) {
  if (info.secrets().empty()) return std::string(kNoSecrets);
  std::string out = fmt::format(fmt::runtime(kSecretsHead), info.secrets_size());
  for (const proto::WorkspaceSecret& secret : info.secrets()) {
    out += "- " + secret.name();
    if (!secret.created_at().empty()) out += fmt::format(" (created {})", secret.created_at());
    out += '\n';
  }
  // The newline after the last secret stays, because it separates the list from this closing line.
  return out + std::string(kSecretsUse);
}

std::string format_me(const proto::WorkspaceInfo& info) {
  // Tests whether the message is present, not whether its fields are filled: a `me` with all
  // fields blank still counts as a person.
  std::string out = info.has_me() ? fmt::format("You are talking to:\n{}\n", format_user(info.me())) : std::string(kNobody);
  out += fmt::format("company: {}\n", info.company_name());
  // The id decides whether there is a project; a name without an id prints "project: none".
  if (!info.project_id().empty()) {
    out += fmt::format("project: {} ({})", info.project_name(), info.project_id());
  } else {
    out += "project: none";
  }
  return out;
}

ToolResult<std::string> validate_secret_name(std::string_view name) {
  const std::string_view t = utf8::trim(name);
  // The empty check is needed because the loop below would accept a name with no characters. The
  // limit applies after trimming, so surrounding blanks don't count towards the 255 bytes.
  bool ok = !t.empty() && t.size() <= kNameBytes;
  for (char c : t) {
    // Explicit ASCII ranges keep the result independent of the locale. The bytes of a letter such
    // as É fall outside all of them whether char is signed or not, so "CLÉ" is refused.
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (!ok) return std::unexpected(ToolError::msg(std::string(kBadSecretName)));
  // Returns a copy, because the view points into the caller's string; request_secret passes a
  // temporary that is gone after the call.
  return std::string(t);
}


WorkspaceTool::WorkspaceTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string project_id,
                             actions::RunToolIds ids, bool interactive, std::filesystem::path checkpoint_root)
    : client_(std::move(client)),
      project_id_(std::move(project_id)),
      ids_(std::move(ids)),
      interactive_(interactive),
      checkpoint_root_(std::move(checkpoint_root)) {}

Result<WorkspaceArgs> WorkspaceTool::parse_text(std::string_view text) {
  Result<json::Json> value = parse_nested_arguments(text);
  if (!value) return std::unexpected(std::move(value.error()));
  // The 4 is the number of fields, action included. An array of five elements is refused with an
  // "invalid length 5" error.
  Result<Record> r = Record::of(*value, "WorkspaceArgs", 4);
  if (!r) return std::unexpected(std::move(r.error()));
  WorkspaceArgs args;
  Result<std::string> action = r->required_string(0, "action");
  if (!action) return std::unexpected(std::move(action.error()));
  args.action = std::move(*action);
  // The order here sets the positions in the array form: name is 1, flow_id 2 and reason 3, after
  // action at 0. A new field also needs the loop bound and the count given to Record::of raised.
  const std::pair<std::string_view, std::optional<std::string>*> fields[] = {
      {"name", &args.name}, {"flow_id", &args.flow_id}, {"reason", &args.reason}};
  for (size_t i = 0; i < 3; ++i) {
    Result<std::optional<std::string>> v = r->optional_string(i + 1, fields[i].first);
    if (!v) return std::unexpected(std::move(v.error()));
    *fields[i].second = std::move(*v);
  }
  return args;
}

std::string_view WorkspaceTool::description() const { return kDescription; }

nlohmann::ordered_json WorkspaceTool::parameters() const {
  OrderedJson action = OrderedJson::object();
  action["type"] = "string";
  // Matching in call() is more lenient than this list, since case and outer blanks are normalised
  // there first.
  action["enum"] = {"me", "members", "people", "secrets", "request_secret", "flows", "flow", "schedules"};
  action["description"] = "Which lookup to perform.";
  OrderedJson properties = OrderedJson::object();
  properties["action"] = std::move(action);
  properties["flow_id"] = string_property("action=flow. Flow id.");
  properties["name"] = string_property(
      "action=request_secret. Secret name: letters, digits and underscores, e.g. STRIPE_API_KEY.", kNameBytes);
  properties["reason"] = string_property(
      "action=request_secret. One short sentence, shown to the user, on what the secret is for.", kReasonChars);
  // Just action is required by the schema. Which other fields are needed depends on the action, so
  // get_flow and request_secret check those themselves.
  return object_schema(std::move(properties), {"action"});
}

boost::asio::awaitable<ToolResult<std::string>> WorkspaceTool::call(const llm::ToolContext&, Args args) const {
  std::string action = normalize_action(args.action);
  // Must not go through relayed: a pause comes back as an error text that starts with the marker,
  // and replacing its 0x01 byte would hide the pause from the gate.
  if (action == "request_secret") co_return co_await request_secret(std::move(args));
  if (action == "me" || action == "members" || action == "people" || action == "secrets") {
    co_return relayed(co_await info(std::move(action)));
  }
  if (action == "flows") co_return relayed(co_await list_flows());
  // A missing flow_id becomes an empty string, so get_flow handles missing and blank ids with the
  // same error.
  if (action == "flow") co_return relayed(co_await get_flow(args.flow_id.value_or(std::string())));
  if (action == "schedules") co_return relayed(co_await list_schedules());
  // The action is the model's own text, so it is quoted with control characters escaped: a tab
  // shows as \t.
  co_return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kInvalidAction), debug_quoted(action))));
}

boost::asio::awaitable<ToolResult<std::string>> WorkspaceTool::info(std::string view) const {
  proto::GetWorkspaceInfoRequest request;
  // The view serves as the request's scope, the label in a failure text and the choice of
  // formatter below.
  request.set_scope(view);
  request.set_project_id(project_id_);
  Result<proto::WorkspaceInfo> reply =
      co_await client_->get_workspace_info_with_provenance(std::move(request), ids_.session_id, ids_.assistant_message_id);
  if (!reply) co_return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kCallFailed), view, reply.error().message())));
  if (view == "me") co_return workspace::format_me(*reply);
  if (view == "secrets") co_return workspace::format_secrets(*reply);
  // Both members and people arrive here. The manager puts either list in the same field, and the
  // scope sent tells it which one to return.
  co_return workspace::format_members(reply->members());
}

boost::asio::awaitable<ToolResult<std::string>> WorkspaceTool::list_flows() const {
  Result<proto::FlowList> reply = co_await client_->list_flows(proto::ListFlowsRequest());
  if (!reply) co_return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kCallFailed), "flows", reply.error().message())));
  if (reply->flows().empty()) co_return std::string(kNoFlows);
  std::string out = fmt::format("{} flow(s):\n", reply->flows_size());
  bool first = true;
  for (const proto::FlowSummary& flow : reply->flows()) {
    // The separator goes before each flow except the first, so two flows have one "---" between
    // them and none at the end.
    if (!first) out += "\n---\n";
    first = false;
    out += fmt::format("id: {}\nname: {}\nstatus: {}\npublished: {}", flow.flow_id(), flow.display_name(),
                       flow.status(), yes_no(flow.published()));
  }
  co_return out;
}

boost::asio::awaitable<ToolResult<std::string>> WorkspaceTool::get_flow(std::string flow_id) const {
  // A view into the coroutine's own parameter, which outlives it. " f1 " is sent as "f1", and an
  // id of blanks is refused without a call.
  const std::string_view id = utf8::trim(flow_id);
  if (id.empty()) co_return std::unexpected(ToolError::msg(std::string(kFlowRequired)));
  proto::GetFlowRequest request;
  request.set_flow_id(std::string(id));
  Result<proto::FlowSummary> reply = co_await client_->get_flow(std::move(request));
  if (!reply) co_return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kCallFailed), "flow", reply.error().message())));
  // The input fields and the graph are passed on as the JSON text the manager sent, without being
  // parsed or checked here.
  co_return fmt::format("id: {}\nname: {}\nstatus: {}\npublished: {}\n{}\nfields_json: {}\ngraph: {}", reply->flow_id(),
                        reply->display_name(), reply->status(), yes_no(reply->published()), reply->trigger_input_help(),
                        reply->trigger_input_fields_json(), reply->graph_json());
}

boost::asio::awaitable<ToolResult<std::string>> WorkspaceTool::list_schedules() const {
  // Having no project is a normal answer, not an error, and needs no call.
  if (project_id_.empty()) co_return std::string(kNoProject);
  proto::GetSchedulesRequest request;
  request.set_project_id(project_id_);
  Result<proto::Schedules> reply = co_await client_->get_schedules(std::move(request));
  if (!reply) {
    co_return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kCallFailed), "schedules", reply.error().message())));
  }
  co_return schedules::format_schedules_list(reply->schedules());
}

boost::asio::awaitable<ToolResult<std::string>> WorkspaceTool::request_secret(Args args) const {
  // Comes before the argument checks, because without a person nobody could answer the card,
  // however good the name and reason are. The first failed check decides the error, and until all
  // pass nothing is sent.
  if (!interactive_) co_return std::unexpected(ToolError::msg(std::string(kNoPerson)));
  ToolResult<std::string> name = workspace::validate_secret_name(args.name.value_or(std::string()));
  if (!name) co_return std::unexpected(std::move(name.error()));
  // Builds an owned string at once: the trimmed view points into a temporary that ends with this
  // statement.
  const std::string reason(utf8::trim(args.reason.value_or(std::string())));
  if (reason.empty()) co_return std::unexpected(ToolError::msg(std::string(kNoReason)));
  if (utf8::char_count(reason) > kReasonChars) {
    co_return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kReasonTooLong), kReasonChars)));
  }
  // The question is filled in twice, as top-level fields and as a single item in questions. The
  // two copies hold the same text, kind and options, so a change to one belongs in the other as
  // well.
  proto::AskUserRequest request;
  request.set_question(reason);
  request.set_kind("single_select");
  request.add_options(std::string(kSaved));
  request.add_options(std::string(kSkip));
  request.set_allow_custom(false);
  proto::AskQuestionItem* item = request.add_questions();
  item->set_question(reason);
  item->set_kind("single_select");
  item->add_options(std::string(kSaved));
  item->add_options(std::string(kSkip));
  item->set_allow_custom(false);
  request.set_secret_name(*name);
  // Rebuilt from the trimmed name and reason instead of the raw arguments, so the recorded call
  // matches what the card shows. On a pause this JSON becomes the event's tool_arguments.
  OrderedJson card = OrderedJson::object();
  card["action"] = "request_secret";
  card["name"] = *name;
  card["reason"] = reason;
  co_return co_await actions::connectors::ask_card_and_pause(client_, std::move(request), ids_.session_id,
                                                    ids_.assistant_message_id, ids_.user_message_id,
                                                    std::string(kName), json::dump(card), checkpoint_root_);
}

}  // namespace tolvo::agent::tools::workspace
