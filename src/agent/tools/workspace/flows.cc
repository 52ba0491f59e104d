/*
 * Runs the flow actions catalog, test_trigger, create and update, each as one request through the
 * client. parse_text builds FlowsArgs, call picks the coroutine for the normalized action, and
 * that coroutine checks its required arguments before sending. create and update share ops_json on
 * the way in and format_flow_tool_result on the way out. Request errors go through
 * map_flow_rpc_error, which treats timeouts apart because the change may have been saved. The
 * skill text that the tool description points to is also served and parsed here.
 */
#include "src/agent/tools/workspace/flows.h"

#include <utility>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/skills/file.h"
#include "src/agent/tools/record.h"
#include "src/agent/tools/actions/run_tool.h"
#include "src/agent/tools/schema.h"
#include "src/manager/client.h"

namespace tolvo::agent::tools::workspace {
namespace {

using json::OrderedJson;

constexpr std::string_view kDescription =
    "Build and manage automation flows yourself, in this session. `load_skill` `__internal_flows` before the first "
    "create or update: it holds the workflow, ops, and node configs. Set action to catalog, test_trigger, create, or "
    "update. Read flows with the `workspace` tool (action=flows to list, action=flow for one flow's graph and node "
    "ids). catalog: providers, connections, trigger event ids, and utility node schemas; pass providers for trigger "
    "details and mcp- tool descriptions, and \"mcp-id/tool\" entries for those tools' schemas. test_trigger: run a "
    "read-only mcp- tool as a trigger would; returns its output's shape and, once the picks work, the trigger_config "
    "to save. create: new flow from display_name + ops; saved only if the ops apply and add real steps; on failure "
    "nothing is saved, so fix the ops and retry create. update: apply ops to an existing draft by flow_id (read it "
    "first with workspace action=flow); if applied is false the draft is unchanged. Tag results with <<flow:ID>>.";

// In schema order.
constexpr PropertyRow kProperties[] = {
    {"action", "string", "Which operation to perform.", ""},
    {"display_name", "string",
     "action=create or update. Flow title (e.g. \"Gmail to Slack\"). On update, omit to keep the current name.", ""},
    {"flow_id", "string", "action=update. Existing flow id.", ""},
    {"ops", "array",
     "action=create or update. Graph ops in order: create_node, update_node, delete_node, connect_nodes, "
     "disconnect_nodes, set_flow_name. Shapes are in the __internal_flows skill. Max 30 per call.",
     "object"},
    {"providers", "array",
     "action=catalog only. Providers to detail (trigger descriptions, mcp- tool descriptions). Add \"mcp-id/tool\" "
     "for that tool's input and output schemas. Omit for the overview.",
     "string"},
    {"provider", "string", "action=test_trigger. The mcp- provider.", ""},
    {"tool", "string", "action=test_trigger. The tool to run. It must have mode \"read\" in the catalog.", ""},
    {"connection_id", "string", "action=test_trigger. The provider's connection from the catalog.", ""},
    {"input", "object", "action=test_trigger. The tool's arguments, as fixed values.", ""},
    {"records", "string",
     "action=test_trigger. Path of the list that holds the records, from a previous test's lists. Omit to detect it.",
     ""},
    {"id", "array",
     "action=test_trigger. Fields that identify a record, from a previous test's fields or suggested_id.", "string"},
};

// Answers get and list, which call still recognizes although the schema does not offer them, so
// the model is sent to the right tool instead of seeing a plain invalid action.
constexpr std::string_view kMoved =
    "action={} moved: use the workspace tool (action=flow with flow_id, or action=flows)";
constexpr std::string_view kInvalidAction = "invalid action {}: use catalog, test_trigger, create, or update";
constexpr std::string_view kOpsRequired =
    "ops is required: a non-empty array of graph ops (see load_skill __internal_flows)";
constexpr std::string_view kRequired = "{} is required";
constexpr std::string_view kTimedOut =
    "{}(action={}): request timed out and may have saved. Check with workspace action=flows or action=flow before "
    "retrying.";
constexpr std::string_view kRpcFailed = "{}(action={}): {}";
constexpr std::string_view kNotApplied = "Flow update did not apply — draft unchanged.";
constexpr std::string_view kCreated = "Created flow.";
constexpr std::string_view kUpdated = "Updated flow draft.";
// Starts with an empty line because it is appended to a formatted result, which ends without a
// line feed. The same holds for kDraftUnchanged.
constexpr std::string_view kFurtherEdits =
    "\n\nFurther edits: flows(action=\"update\", flow_id=\"{}\", ops=...). Do not call create again for this "
    "automation.";
constexpr std::string_view kDraftUnchanged =
    "\n\nThe draft was not modified. Fix the ops and retry flows(action=\"update\", flow_id=\"{}\", ops=...) — do "
    "not create another flow.";

// Makes an absent value and a blank one the same empty string, so callers need a single test.
std::string trimmed(const std::optional<std::string>& s) { return s ? std::string(utf8::trim(*s)) : std::string(); }

ToolError msg(std::string text) { return ToolError::msg(std::move(text)); }

}  // namespace

namespace flows {

// A const at namespace scope is local to its source file by default; extern lets this name refer
// to the definition in the generated file.
extern const std::string_view kSkillMarkdown;  // generated: flows_skill_md.cc

std::string_view skill_markdown() { return kSkillMarkdown; }

// Gives the text for the request's input_json field. Absent and null become empty text. A string
// is passed on as written, so arguments that the model already encoded as JSON are not quoted a
// second time; other values are dumped, so an object {"a":1} becomes the text {"a":1}.
std::string input_json(std::optional<OrderedJson> input) {
  if (!input || input->is_null()) return "";
  if (input->is_string()) return input->get<std::string>();
  return json::dump(*input);
}

// Accepts ops either as a non-empty array, which is dumped, or as a string that is not blank,
// which goes on unparsed. Absent, null, [], a blank string and a single object all end in the
// kOpsRequired error, so create and update stop before a request is made.
ToolResult<std::string> ops_json(std::optional<OrderedJson> ops) {
  // The is_string test must come first, because get_ref to a string throws on a value of another
  // type.
  if (ops && ops->is_string() && !utf8::trim(ops->get_ref<const std::string&>()).empty()) {
    return ops->get<std::string>();
  }
  if (ops && ops->is_array() && !ops->empty()) return json::dump(*ops);
  return std::unexpected(msg(std::string(kOpsRequired)));
}

// Tests the trimmed value but does not change it; a caller that wants the trimmed text must trim
// it itself.
ToolResult<void> require_nonempty(std::string_view field, std::string_view value) {
  if (utf8::trim(value).empty()) return std::unexpected(msg(fmt::format(fmt::runtime(kRequired), field)));
  return {};
}

// Recognizes a timeout by its wording, in either letter case, since only the message is looked at
// here. A timeout leaves open whether the manager saved the change, so the model is told to check
// before retrying and not create a second flow. That text holds only the tool name and op; the
// other branch quotes the error and so has to be cleaned.
ToolError map_flow_rpc_error(std::string_view op, const Error& error) {
  const std::string lower = utf8::ascii_lower(error.message());
  if (lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos) {
    return ToolError::verbatim(fmt::format(fmt::runtime(kTimedOut), FlowsTool::kName, op));
  }
  return msg(actions::run_tool::neutralize_markers(fmt::format(fmt::runtime(kRpcFailed), FlowsTool::kName, op, error.message())));
}

// Builds the result as labelled lines, leaving out optional ones whose source is empty. The head
// is used only for an applied result; otherwise kNotApplied takes its place. The same message
// field is shown as "reason" when the ops did not apply and as "summary" when they did.
std::string format_flow_tool_result(std::string_view head, const proto::FlowToolResult& r) {
  const bool applied = r.applied();
  std::string out;
  if (applied) {
    out = fmt::format("{}\nid: {}\nname: {}\napplied: true\npublished: {}", head, r.flow_id(), r.display_name(),
                      r.published());
  } else {
    out = fmt::format("{}\nid: {}\nname: {}\napplied: false", kNotApplied, r.flow_id(), r.display_name());
    if (!r.message().empty()) out += fmt::format("\nreason: {}", r.message());
  }
  if (!r.detail().empty()) out += fmt::format("\ndetail: {}", r.detail());
  if (!r.ops_summary().empty()) {
    // The parentheses are needed: + binds tighter than ?:, so without them an applied result would
    // get the label but lose the summary.
    out += (applied ? "\nops: " : "\nattempted ops (not saved): ") + r.ops_summary();
  }
  if (applied) {
    if (!r.message().empty()) out += fmt::format("\nsummary: {}", r.message());
    // An applied result can still have left ops out. The word is looked for in the lowered
    // summary, so "1 op Skipped" also marks the flow incomplete and asks for a retry with those
    // ops alone.
    if (utf8::ascii_lower(r.ops_summary()).find("skipped") != std::string::npos) {
      out += "\nincomplete: true\nretry update with only the skipped ops, fixed — do not treat this flow as finished.";
    }
  }
  if (!utf8::trim(r.trigger_input_help()).empty()) out += "\n" + r.trigger_input_help();
  if (!utf8::trim(r.node_index()).empty()) {
    // Cutting the end of the index leaves exactly one empty line before the tag sentence, which
    // brings its own two line feeds.
    out += fmt::format("\nnodes (id | name | type):\n{}", utf8::trim_end(r.node_index()));
  }
  out += fmt::format("\n\nTag this flow in your reply with <<flow:{}>> so the user can preview it.", r.flow_id());
  // Cleans the finished text in one go, so names, messages and node rows are all covered. Text
  // that a caller appends afterwards needs its own pass.
  return actions::run_tool::neutralize_markers(out);
}

agent::skills::Skill flows_skill() {
  // Parsed on the first call and kept; C++ makes this initialization happen once even with
  // concurrent callers. Each caller receives a copy.
  static const agent::skills::Skill parsed = agent::skills::file::parse_embedded_skill(skill_markdown(), "internal://flows");
  return parsed;
}

}  // namespace flows

Result<FlowsArgs> FlowsTool::parse_text(std::string_view arguments) {
  Result<json::Json> value = parse_record_arguments(arguments);
  if (!value) return std::unexpected(std::move(value.error()));
  // The record may hold as many fields as kFields has names. The numbers below are positions in
  // that table, so inserting a field shifts the later ones and they must be changed here too.
  Result<Record> record = Record::of(*value, "FlowsArgs", kFields.size());
  if (!record) return std::unexpected(std::move(record.error()));
  FlowsArgs a;
  Result<std::string> action = record->required_string(0, "action");
  if (!action) return std::unexpected(std::move(action.error()));
  a.action = std::move(*action);
  // Positions follow kFields.
  const std::pair<size_t, std::optional<std::string>*> texts[] = {
      {1, &a.display_name}, {2, &a.flow_id}, {5, &a.provider}, {6, &a.tool}, {7, &a.connection_id}, {9, &a.records}};
  for (const auto& [i, field] : texts) {
    Result<std::optional<std::string>> v = record->optional_string(i, kFields[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    *field = std::move(*v);
  }
  for (const auto& [i, field] : {std::pair{size_t{4}, &a.providers}, {size_t{10}, &a.id}}) {
    const json::Json* present = record->find(i, kFields[i]);
    // Leaves the optional unset for an absent or null list, so string_list is only asked about a
    // value that is there.
    if (present == nullptr || present->is_null()) continue;
    Result<std::vector<std::string>> v = record->string_list(i, kFields[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    *field = std::move(*v);
  }
  // The strict parse succeeded, so this one does too; it keeps member order.
  if (record->find(3, "ops") != nullptr || record->find(8, "input") != nullptr) {
    // Member order matters because ops and input are dumped back to JSON text for the request. The
    // second parse is done only when one of the two is given.
    Result<OrderedJson> ordered = parse_ordered_arguments(arguments);
    if (!ordered) return std::unexpected(std::move(ordered.error()));
    a.ops = ordered_field(*ordered, 3, "ops");
    a.input = ordered_field(*ordered, 8, "input");
  }
  return a;
}

std::string_view FlowsTool::description() const { return kDescription; }

nlohmann::ordered_json FlowsTool::parameters() const {
  // The list becomes the enum of action and has to match the branches in call; get and list are
  // left out on purpose of the schema, since they only earn a pointer to another tool.
  return object_schema(table_properties(kProperties, {"catalog", "test_trigger", "create", "update"}), {"action"});
}

boost::asio::awaitable<ToolResult<std::string>> FlowsTool::call(const llm::ToolContext&, Args args) const {
  const std::string action = normalize_action(args.action);
  // Each branch returns, so args is moved at most once.
  if (action == "catalog") co_return co_await catalog(std::move(args));
  if (action == "test_trigger") co_return co_await test_trigger(std::move(args));
  if (action == "create") co_return co_await create(std::move(args));
  if (action == "update") co_return co_await update(std::move(args));
  if (action == "get" || action == "list") co_return std::unexpected(msg(fmt::format(fmt::runtime(kMoved), action)));
  co_return std::unexpected(msg(fmt::format(fmt::runtime(kInvalidAction), debug_quoted(action))));
}

boost::asio::awaitable<ToolResult<std::string>> FlowsTool::catalog(Args args) const {
  proto::GetFlowCatalogRequest request;
  request.set_session_id(session_id_);
  // value_or on the named optional returns a copy, which lives as long as the loop. The strings
  // are moved out of that copy, and an absent list adds no providers.
  for (std::string& p : args.providers.value_or(std::vector<std::string>{})) request.add_providers(std::move(p));
  Result<proto::FlowCatalog> answer = co_await client_->get_flow_catalog(std::move(request));
  if (!answer) co_return std::unexpected(flows::map_flow_rpc_error("catalog", answer.error()));
  co_return actions::run_tool::neutralize_markers(answer->catalog_json());
}

// Checks provider, tool and connection_id in that order and names the first one that is absent or
// blank, so the model learns of one missing field at a time.
boost::asio::awaitable<ToolResult<std::string>> FlowsTool::test_trigger(Args args) const {
  for (const auto& [field, value] : {std::pair{std::string_view("provider"), &args.provider},
                                     {"tool", &args.tool},
                                     {"connection_id", &args.connection_id}}) {
    if (ToolResult<void> ok = flows::require_nonempty(field, value->value_or("")); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
  }
  proto::TestFlowTriggerRequest request;
  request.set_session_id(session_id_);
  // The loop above has turned away absent values, so these dereferences hold. The values go out as
  // given, including any spaces around them.
  request.set_provider(*args.provider);
  request.set_tool(*args.tool);
  request.set_connection_id(*args.connection_id);
  request.set_input_json(flows::input_json(std::move(args.input)));
  request.set_records_path(args.records.value_or(""));
  for (std::string& f : args.id.value_or(std::vector<std::string>{})) request.add_id_fields(std::move(f));
  Result<proto::FlowTriggerTest> answer = co_await client_->test_flow_trigger(std::move(request));
  if (!answer) co_return std::unexpected(flows::map_flow_rpc_error("test_trigger", answer.error()));
  co_return actions::run_tool::neutralize_markers(answer->result_json());
}

// Requires only ops; an absent or blank display_name is sent as an empty string.
boost::asio::awaitable<ToolResult<std::string>> FlowsTool::create(Args args) const {
  const std::string display_name = trimmed(args.display_name);
  ToolResult<std::string> ops = flows::ops_json(std::move(args.ops));
  if (!ops) co_return std::unexpected(std::move(ops.error()));
  proto::CreateFlowRequest request;
  request.set_display_name(display_name);
  request.set_ops_json(std::move(*ops));
  request.set_session_id(session_id_);
  Result<proto::FlowToolResult> answer = co_await client_->create_flow(std::move(request), session_id_, "");
  if (!answer) co_return std::unexpected(flows::map_flow_rpc_error("create", answer.error()));
  // The formatted result is already cleaned, so only the added hint, which repeats the id from the
  // answer, goes through neutralize_markers here.
  co_return flows::format_flow_tool_result(kCreated, *answer) +
      actions::run_tool::neutralize_markers(fmt::format(fmt::runtime(kFurtherEdits), answer->flow_id()));
}

boost::asio::awaitable<ToolResult<std::string>> FlowsTool::update(Args args) const {
  const std::string flow_id = trimmed(args.flow_id);
  // Comes before the ops check, so a call that lacks both is told about flow_id first. The value
  // is already trimmed, and the trimmed form is what gets sent.
  if (ToolResult<void> ok = flows::require_nonempty("flow_id", flow_id); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  const std::string display_name = trimmed(args.display_name);
  ToolResult<std::string> ops = flows::ops_json(std::move(args.ops));
  if (!ops) co_return std::unexpected(std::move(ops.error()));
  proto::UpdateFlowRequest request;
  request.set_flow_id(flow_id);
  request.set_display_name(display_name);
  request.set_ops_json(std::move(*ops));
  request.set_session_id(session_id_);
  Result<proto::FlowToolResult> answer = co_await client_->update_flow(std::move(request), session_id_, "");
  if (!answer) co_return std::unexpected(flows::map_flow_rpc_error("update", answer.error()));
  // format_flow_tool_result picks kNotApplied by itself when applied is false, so the choice of
  // head here agrees with it.
  std::string out = flows::format_flow_tool_result(answer->applied() ? kUpdated : kNotApplied, *answer);
  // A rejected update gets a hint with the id to retry on, so that the model repairs the ops
  // instead of creating another flow.
  if (!answer->applied()) {
    out += actions::run_tool::neutralize_markers(fmt::format(fmt::runtime(kDraftUnchanged), answer->flow_id()));
  }
  co_return out;
}

}  // namespace tolvo::agent::tools::workspace
