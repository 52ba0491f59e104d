/*
 * Turns the model's JSON arguments into one action run or one MCP tool call. parse_text reads the
 * arguments, call trims them and has check_action compare them with the catalog, and then either
 * call_mcp or call_integration takes over. Both paths share the denial text, the marker
 * replacement and pause, but only the integration path clears the session's checkpoint. A RunTool
 * does not change after construction; the one thing tools share through this code is the last
 * built schema, kept behind a mutex.
 */
#include "src/agent/tools/actions/run_tool.h"

#include <grpcpp/support/status.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/utf8.h"
#include "src/agent/checkpoint.h"
#include "src/agent/tools/integrations/schema_render.h"
#include "src/agent/tools/blocking.h"
#include "src/agent/tools/paused_event.h"
#include "src/agent/tools/actions/tool_search.h"
#include "src/error_public/markers.h"
#include "src/manager/client.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::actions {
namespace {

namespace actions = integrations::actions;
using json::OrderedJson;

constexpr std::string_view kTarget = "tolvo::agent::tools::actions::run_tool";
constexpr std::string_view kDeniedLog = "run_tool denied by policy gate";
constexpr std::string_view kIntegrationCheckpointWarning = "failed to write run_tool pause checkpoint";
constexpr std::string_view kMcpCheckpointWarning = "failed to write mcp approval pause checkpoint";

constexpr std::string_view kClosing =
    "\n\n`<<kind::id>>` tokens in `input` are replaced with the real values when the action runs; results come back "
    "with tokens.";
// Those of these texts with `{}` go through fmt::runtime, so the compiler does not check them
// against their arguments. A change to the number or order of placeholders must be made at the
// call site too: one without an argument throws at run time.
constexpr std::string_view kProviderAndName = "provider and name are required";
constexpr std::string_view kNotConnected = "provider `{}` is not connected. Connected providers: {}.";
constexpr std::string_view kCaseDiffers = "`{}` has no action `{}`; the name is `{}`.";
constexpr std::string_view kNoSuchAction = "`{}` has no action `{}`. {}";
constexpr std::string_view kClosestNames = "Closest names: {}.";
constexpr std::string_view kFindIt = "Find it with `tool_search` `query`.";
constexpr std::string_view kMissingHead =
    "missing required input: {}. Nothing was run. Every action argument goes inside `input`.";
constexpr std::string_view kWithSchema = "{} The action's schema:\n\n{}";
constexpr std::string_view kGetSchema = "{} Get its schema with `tool_search` `select`.";
constexpr size_t kMissingTextLimit = 2000;
constexpr std::string_view kConnectionRequired = "connection_id is required for `{}`; use one of: {}";
constexpr std::string_view kRunActionFailed = "run_action: {}";
constexpr std::string_view kRunActionUnexpected = "run_action: unexpected status {}";
constexpr std::string_view kMcpCheckFailed = "mcp approval check: {}";
constexpr std::string_view kMcpCheckUnexpected = "mcp approval check: unexpected status {}";

// Absent and blank both become the empty string, so callers need just one check for a missing
// value.
std::string trimmed(const std::optional<std::string>& s) { return s ? std::string(utf8::trim(*s)) : std::string(); }

// A member of another type reads like a missing one: {"provider":7} gives nullopt, and call then
// answers that provider and name are required.
std::optional<std::string> string_member(const OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Folds ASCII letters only. The sizes are compared first, so names of different length are turned
// down without making lowered copies.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && utf8::ascii_lower(a) == utf8::ascii_lower(b);
}

}  // namespace

namespace run_tool {

// Trimming comes before the defaults, so a blank code counts as none: " " and "  " give "Tool call
// denied (denied): tool call denied", while " POLICY " and " no " give "Tool call denied (POLICY):
// no". The callers return this text as an ordinary result, not as an error.
std::string format_policy_denied(std::string_view decision_code, std::string_view message) {
  std::string code(utf8::trim(decision_code));
  std::string text(utf8::trim(message));
  if (code.empty()) code = "denied";
  if (text.empty()) text = "tool call denied";
  log::warn(kTarget, kDeniedLog, {{"decision_code", code}, {"message", text}});
  return fmt::format("Tool call denied ({}): {}", code, text);
}

std::string missing_input_error(const proto::Action& action, const std::vector<std::string>& missing) {
  std::vector<std::string> keys;
  for (const std::string& k : missing) keys.push_back(fmt::format("`{}`", k));
  const std::string head = fmt::format(fmt::runtime(kMissingHead), fmt::join(keys, ", "));
  const std::string full = tool_search::render_action(action);
  // The size is measured on the whole reply, head included, after trailing whitespace is cut.
  std::string candidate = fmt::format(fmt::runtime(kWithSchema), head, utf8::trim_end(full));
  if (candidate.size() <= kMissingTextLimit) return candidate;
  // The compact form keeps the heading and the Input section, the part needed to correct the call,
  // and leaves out the rest of the rendering, such as what the action returns.
  std::string compact = fmt::format("## {}/{}\n", action.provider(), action.name());
  integrations::schema_render::write_skill_input_section(compact, action.input_schema());
  candidate = fmt::format(fmt::runtime(kWithSchema), head, utf8::trim_end(compact));
  if (candidate.size() <= kMissingTextLimit) return candidate;
  return fmt::format(fmt::runtime(kGetSchema), head);
}

std::string neutralize_markers(std::string_view text) { return tolvo::neutralize_markers(text); }

}  // namespace run_tool

namespace {

// The schema for `inputs`. The last one built is kept: the runs of a
// workspace mostly see the same connections and catalog.
llm::ToolSchema run_tool_schema(actions::RunToolSchemaInputs inputs) {
  struct Kept {
    std::mutex mu;
    std::optional<actions::RunToolSchemaInputs> inputs;  // guarded by mu, as is schema
    llm::ToolSchema schema;
  };
  // Initialisation of a local static is thread-safe, and since the object is never destroyed, a
  // thread still running at exit can go on using it.
  static auto* kept = new Kept;  // reachable, never freed
  {
    // An empty optional equals no inputs, so the first call always builds. The lock covers only
    // the comparison and the copy and is let go before the build, so a slow build does not hold up
    // other threads. Two threads that miss together both build, each returns its own schema, and
    // the later one stays.
    std::lock_guard lock(kept->mu);
    if (kept->inputs == inputs) return kept->schema;
  }
  llm::ToolSchema made = actions::build_run_tool_schema(inputs);
  // Inputs and schema are replaced under one lock, so a reader never finds the schema of other
  // inputs.
  std::lock_guard lock(kept->mu);
  kept->inputs = std::move(inputs);
  kept->schema = made;
  return made;
}

}  // namespace

// The order of the members matters. They are initialised as the class declares them, and
// description_ and schema_ read *catalog before catalog_ takes the pointer over; declaring
// catalog_ above them would make them dereference a moved-from, null pointer. The catalog must not
// be null.
RunTool::RunTool(std::shared_ptr<manager::WorkspaceManagerClient> client, const actions::Connections& connections,
                 actions::SharedCatalog catalog, std::vector<RunToolServer> servers, RunToolIds ids,
                 std::filesystem::path checkpoint_root)
    : client_(std::move(client)),
      description_(actions::build_run_tool_description(connections, *catalog) + std::string(kClosing)),
      schema_(run_tool_schema(actions::run_tool_schema_inputs(connections, *catalog))),
      catalog_(std::move(catalog)),
      connections_(actions::connections_by_provider(connections)),
      ids_(std::move(ids)),
      checkpoint_root_(std::move(checkpoint_root)) {
  // If two servers have the same name, the later one replaces the earlier.
  for (RunToolServer& s : servers) mcp_[s.name] = std::move(s.call);
}

Result<RunToolArgs> RunTool::parse_text(std::string_view arguments) {
  Result<OrderedJson> parsed = json::parse_ordered(arguments);
  if (!parsed) return fail(std::move(parsed.error()));
  const OrderedJson value = std::move(*parsed);
  RunToolArgs args;
  // Valid JSON of another shape, such as [1,2], is no parse error here: the empty arguments go on
  // to call, which asks for provider and name.
  if (!value.is_object()) return args;
  args.provider = string_member(value, "provider");
  args.name = string_member(value, "name");
  args.connection_id = string_member(value, "connection_id");
  // Copied whatever its type; call turns null into an empty object, and the required-input check
  // deals with the rest.
  if (auto it = value.find("input"); it != value.end()) args.input = *it;
  // Only a real boolean counts. The string "false" leaves the field unset, so it cannot switch
  // approval off.
  if (auto it = value.find("needs_approval"); it != value.end() && it->is_boolean()) {
    args.needs_approval = it->get<bool>();
  }
  return args;
}

// Either source is enough: a connected provider may have no catalog entry, and an MCP server may
// be in the catalog without a connection.
bool RunTool::is_known_provider(std::string_view provider) const {
  const std::string key(provider);
  return connections_.contains(key) || catalog_->contains(key);
}

// Goes from the coarsest problem to the finest, so that the text names the first thing to correct:
// the provider, then an exact match of the name with its inputs, then a name that differs only in
// case, then similar names.
std::optional<std::string> RunTool::check_action(std::string_view provider, std::string_view name,
                                                 const OrderedJson& input) const {
  if (!is_known_provider(provider)) {
    // The set merges the two sources, so a provider found in both is listed once and the list is
    // sorted.
    std::set<std::string> known;
    for (const auto& entry : connections_) known.insert(entry.first);
    for (const auto& entry : *catalog_) known.insert(entry.first);
    const std::string list = known.empty() ? std::string("none") : fmt::format("{}", fmt::join(known, ", "));
    return fmt::format(fmt::runtime(kNotConnected), provider, list);
  }
  auto entry = catalog_->find(std::string(provider));
  // Without listed actions there is nothing to compare the name with, so the call is let through
  // and the other side decides.
  if (entry == catalog_->end() || entry->second.empty()) return std::nullopt;
  const std::vector<proto::Action>& list = entry->second;
  for (const proto::Action& a : list) {
    // An exact match settles the matter: either inputs are missing or the action may run. The
    // looser comparisons below are reached only when no name matches exactly.
    if (a.name() != name) continue;
    const std::vector<std::string> missing = actions::missing_required_inputs(a, input);
    if (missing.empty()) return std::nullopt;
    return run_tool::missing_input_error(a, missing);
  }
  for (const proto::Action& a : list) {
    if (ascii_iequal(a.name(), name)) return fmt::format(fmt::runtime(kCaseDiffers), provider, name, a.name());
  }
  // The index holds this provider alone, so the suggestions stay within it, and its keys are
  // lowered for the lookup. For example, "post-mesage" finds post-message and post-reply.
  tool_search::ProviderIndex index;
  std::map<std::string, proto::Action>& actions_of = index[tool_search::lower(provider)];
  for (const proto::Action& a : list) actions_of[tool_search::lower(a.name())] = a;
  const std::vector<std::string> names = tool_search::suggest_names(index, provider, name);
  const std::string hint = names.empty() ? std::string(kFindIt)
                                         : fmt::format(fmt::runtime(kClosestNames), fmt::join(names, ", "));
  return fmt::format(fmt::runtime(kNoSuchAction), provider, name, hint);
}

boost::asio::awaitable<ToolResult<std::string>> RunTool::call(const llm::ToolContext&, Args args) const {
  std::string provider = trimmed(args.provider);
  // The prefix is dropped only if what remains is a known provider: "__internal_slack" becomes
  // "slack", while a bare "__internal_" leaves an empty rest, stays as it is and is reported under
  // the name the model used.
  if (provider.size() >= actions::kInternalPrefix.size() && provider.starts_with(actions::kInternalPrefix)) {
    std::string rest = provider.substr(actions::kInternalPrefix.size());
    if (is_known_provider(rest)) provider = std::move(rest);
  }
  std::string name = trimmed(args.name);
  if (provider.empty() || name.empty()) co_return std::unexpected(ToolError::msg(std::string(kProviderAndName)));
  // An absent input is treated as {}, so an action without required inputs can run and the payload
  // still carries an object.
  OrderedJson input = args.input.is_null() ? OrderedJson::object() : std::move(args.input);
  // An optional equals false only if it holds false; an absent value and true both leave approval
  // to be asked for.
  const bool approval_not_needed = args.needs_approval == false;
  if (std::optional<std::string> problem = check_action(provider, name, input)) {
    co_return std::unexpected(ToolError::msg(std::move(*problem)));
  }
  // Servers are looked up first, so a name that is both a server and a connection provider takes
  // the MCP path, where connection_id is not used. The caller is passed on by reference into mcp_,
  // which does not change after construction; the tool must outlive the call.
  if (auto server = mcp_.find(provider); server != mcp_.end()) {
    co_return co_await call_mcp(server->second, std::move(provider), std::move(name), std::move(input),
                                approval_not_needed);
  }
  co_return co_await call_integration(std::move(provider), std::move(name), std::move(input), approval_not_needed,
                                      trimmed(args.connection_id));
}

boost::asio::awaitable<ToolResult<std::string>> RunTool::call_integration(std::string provider, std::string name,
                                                                          OrderedJson input, bool approval_not_needed,
                                                                          std::string connection_id) const {
  // The ids of the provider are offered as a choice. A provider known only from the catalog has
  // none, and the text then ends after "use one of:".
  if (connection_id.empty()) {
    std::string ids;
    if (auto it = connections_.find(provider); it != connections_.end()) ids = fmt::format("{}", fmt::join(it->second, ", "));
    co_return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kConnectionRequired), provider, ids)));
  }
  if (std::optional<std::string> wrong = actions::validate_run_tool_connection(provider, connection_id, connections_)) {
    co_return std::unexpected(ToolError::msg(std::move(*wrong)));
  }
  // OrderedJson keeps the order of insertion, so these lines fix the key order of the text that is
  // sent. The same text is later handed to pause, so the announced call shows exactly what the
  // manager received.
  OrderedJson payload = OrderedJson::object();
  payload["connection_id"] = connection_id;
  payload["provider"] = provider;
  payload["name"] = name;
  payload["input"] = std::move(input);
  std::string payload_json = json::dump(payload);

  proto::RunActionRequest request;
  request.set_action_json(payload_json);
  request.set_no_approval_needed(approval_not_needed);
  Result<proto::RunActionResult> answer =
      co_await client_->run_action_with_provenance(std::move(request), ids_.session_id, ids_.assistant_message_id);
  if (!answer) {
    co_return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kRunActionFailed), answer.error().message())));
  }
  const std::string& status = answer->status();
  // An empty status counts as finished. The result is first made valid UTF-8, then its marker
  // bytes are replaced.
  if (status == "completed" || status == "allowed" || status.empty()) {
    // A finished or denied call drops the session's checkpoint; a failed rpc or an unexpected
    // status leaves it in place.
    co_await clear_checkpoint();
    co_return run_tool::neutralize_markers(utf8::lossy(answer->result()));
  }
  if (status == "denied") {
    co_await clear_checkpoint();
    co_return run_tool::format_policy_denied(answer->decision_code(), answer->message());
  }
  // The marker and the checkpoint both need the id, so a pause without one falls through to the
  // unexpected-status error.
  if (status == "paused" && !answer->tool_call_id().empty()) {
    co_return co_await pause(std::move(payload_json), answer->tool_call_id(), kIntegrationCheckpointWarning);
  }
  co_return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kRunActionUnexpected), status)));
}

boost::asio::awaitable<ToolResult<std::string>> RunTool::call_mcp(const McpToolCaller& caller, std::string provider,
                                                                  std::string name, OrderedJson input,
                                                                  bool approval_not_needed) const {
  proto::AuthorizeMcpToolRequest request;
  request.set_provider(provider);
  request.set_tool_name(name);
  request.set_input(json::dump(input));
  request.set_no_approval_needed(approval_not_needed);
  Result<proto::AuthorizeMcpToolResult> answer =
      co_await client_->authorize_mcp_tool(std::move(request), ids_.session_id, ids_.assistant_message_id);
  if (!answer) {
    const grpc::Status* rpc = answer.error().find<grpc::Status>();
    // UNIMPLEMENTED is the one rpc error that does not end the call: control then goes on to the
    // server as after "allowed". An error that holds no grpc status ends the call as well.
    if (rpc == nullptr || rpc->error_code() != grpc::StatusCode::UNIMPLEMENTED) {
      co_return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kMcpCheckFailed), answer.error().message())));
    }
  } else if (answer->status() == "denied") {
    co_return run_tool::format_policy_denied(answer->decision_code(), answer->message());
  } else if (answer->status() == "paused" && !answer->tool_call_id().empty()) {
    // Built apart from the request, because the announcement shows provider, name and input as one
    // object. It has no connection_id, as this path uses none.
    OrderedJson arguments = OrderedJson::object();
    arguments["provider"] = provider;
    arguments["name"] = name;
    arguments["input"] = input;
    co_return co_await pause(json::dump(arguments), answer->tool_call_id(), kMcpCheckpointWarning);
  } else if (answer->status() != "allowed") {
    co_return std::unexpected(
        ToolError::msg(fmt::format(fmt::runtime(kMcpCheckUnexpected), answer->status())));
  }
  // Name and input are moved only now, after the request and the pause branch have used them.
  Result<McpToolAnswer> out = co_await caller(std::move(name), std::move(input));
  // A failed transport and an error reported by the tool itself are both errors, but the tool's
  // own text is passed on verbatim. Both texts come from outside, so their marker bytes are
  // replaced as in a good result.
  if (!out) co_return std::unexpected(ToolError::msg(run_tool::neutralize_markers(out.error().message())));
  if (out->is_error) co_return std::unexpected(ToolError::verbatim(run_tool::neutralize_markers(out->text)));
  co_return run_tool::neutralize_markers(out->text);
}

boost::asio::awaitable<ToolResult<std::string>> RunTool::pause(std::string tool_arguments, std::string tool_call_id,
                                                               std::string_view warning) const {
  PausedToolCall event{ids_.session_id, ids_.assistant_message_id, tool_call_id, std::string(kName),
                       std::move(tool_arguments), "waiting_approval"};
  // The event goes out before the checkpoint is written, and a failed write is only logged. The
  // approval request therefore reaches people even when the disk does not take the file.
  co_await publish_paused_tool_event(client_, std::move(event));
  checkpoint::PauseCheckpoint cp;
  cp.session_id = ids_.session_id;
  cp.assistant_message_id = ids_.assistant_message_id;
  cp.user_message_id = ids_.user_message_id;
  cp.tool_call_id = tool_call_id;
  cp.kind = "run_tool";
  // The closure owns copies of the path and the checkpoint, since it runs on another thread.
  auto write = [root = checkpoint_root_, cp] { return checkpoint::write_checkpoint_at(root, cp); };
  auto written = co_await run_blocking_or_text(std::move(write));
  // There are two layers of failure: the outer one when the blocking job could not be run, the
  // inner one when the write itself failed. An empty text means that both went well.
  std::string problem = !written ? written.error() : !*written ? written->error().chain() : std::string();
  if (!problem.empty()) log::warn(kTarget, warning, {{"error", problem}});
  // The result is an error on every route, since the action has not run; the id after the marker
  // says which call is waiting.
  co_return std::unexpected(ToolError::msg(std::string(PAUSED_MARKER) + tool_call_id));
}

boost::asio::awaitable<void> RunTool::clear_checkpoint() const {
  auto clear = [root = checkpoint_root_, session = ids_.session_id] {
    return checkpoint::clear_checkpoint_at(root, session);
  };
  // A failure, a missing file included, changes nothing.
  (void)co_await run_blocking_or_text(std::move(clear));
}

}  // namespace tolvo::agent::tools::actions
