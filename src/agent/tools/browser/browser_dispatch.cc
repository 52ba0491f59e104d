/*
 * Offers the in-app browser as one tool whose call names an action or a stack of actions. The
 * argument text goes through parse_dispatch_args; a single action runs execute_browser_step
 * directly, while a stack reaches the same function through run_stack. Each step resolves its host
 * tool, checks its arguments, scopes upload paths to the project and only then calls the shared
 * transport. Replies lose their images when those are not allowed and pass through
 * neutralize_markers before they are returned. DynamicBrowserTool wraps all this for the agent
 * framework.
 */
#include "src/agent/tools/browser/browser_dispatch.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/utf8.h"
#include "src/agent/tool_media/sanitize.h"
#include "src/agent/tools/args.h"
#include "src/agent/tools/browser/action_stack.h"
#include "src/agent/tools/browser/browser_actions.h"
#include "src/agent/tools/mcp/json_rpc.h"
#include "src/agent/tools/actions/run_tool.h"
#include "src/agent/tools/scoped_path.h"

namespace tolvo::agent::tools::browser {

namespace asio = boost::asio;
using json::OrderedJson;

namespace {

namespace stack = action_stack;

// The model relies on what this text promises. Running in order, stopping on the first error and
// merging shared `args` are done by run_stack, so the two must change together.
constexpr std::string_view kDescription =
    "Control Tolvo in-app browser tabs. Set `action` (listed in its enum), or pass `actions` (array of {action, "
    "args}) to run steps sequentially — returns an ordered `results` list and stops on the first error. Shared "
    "top-level `args` merge into each step. See skill `__internal_browser_use` — load_skill before first use. When "
    "the user tagged <<browser_tab:TAB_ID:…>>, pass tabId in args.";
constexpr std::string_view kActionDescription = "Single browser operation (mutually exclusive with `actions`).";
constexpr std::string_view kActionsDescription =
    "Ordered stack of operations. Runs one-after-another; stops on first error; returns results[]. Prefer for short "
    "click/fill/key chains.";
constexpr std::string_view kStepActionDescription = "Which browser operation to perform.";
constexpr std::string_view kStepArgsDescription = "Action-specific arguments.";
constexpr std::string_view kArgsDescription =
    "For a single `action`: action-specific fields. For `actions`: defaults shallow-merged into each step (step "
    "wins). See __internal_browser_use.";

// The slots in these texts are filled by position, so their number and order must match the
// fmt::format calls below.
constexpr std::string_view kInvalidAction = "browser: invalid action {}; use one of: {}";
constexpr std::string_view kStepFailed = "browser(action={}): {}";
constexpr std::string_view kRequired = "args.{} is required";
constexpr std::string_view kNavigateNeeds = "provide args.url or args.refresh=true";
constexpr std::string_view kTabIdsNeeded = "args.tabIds must be a non-empty array";
constexpr std::string_view kKeysNeeded = "args.keys (or args.key) is required";
constexpr std::string_view kPathsNeeded = "args.paths must be a non-empty array of project file paths";
constexpr std::string_view kNoProject = "uploads need a project working directory";

ToolError failure(std::string text) { return ToolError::verbatim(std::move(text)); }

// The member `key` of `args` when `args` is an object; null otherwise.
const OrderedJson* member(const OrderedJson& args, std::string_view key) {
  // The pointer aims into `args` and holds only while `args` lives and is not changed.
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Accepts null, so the result of member() can be passed straight in: an absent key, a wrong type
// and a blank string are one case.
bool nonblank_string(const OrderedJson* value) {
  return value != nullptr && value->is_string() && !utf8::trim(value->get_ref<const std::string&>()).empty();
}

OrderedJson enum_of(const std::vector<std::string_view>& names) {
  OrderedJson list = OrderedJson::array();
  for (std::string_view n : names) list.push_back(std::string(n));
  return list;
}

// One string of an upload's paths resolved inside the project.
Result<std::string> scoped_upload_path(const std::filesystem::path& root, const paths::UserDirs& dirs,
                                       std::string_view raw) {
  // Trimmed before resolving, so that blanks around the path do not become part of a file name;
  // the error quotes the trimmed form too.
  const std::string_view trimmed = utf8::trim(raw);
  ToolResult<std::filesystem::path> path = scoped_tool_path(root, trimmed, dirs);
  if (!path) return fail(fmt::format("{}: {}", trimmed, path.error().display()));
  // A file path may hold bytes that are not UTF-8, which a JSON string cannot carry.
  return utf8::lossy(path->string());
}

// The agent framework's face of the tool: JSON arguments in, text out.
class DynamicBrowserTool final : public llm::Tool {
 public:
  // `definition_` is read from `tool_`, so `tool_` must stay declared first: members are
  // initialised in declaration order, not in the order written here.
  explicit DynamicBrowserTool(BrowserDispatchTool tool) : tool_(std::move(tool)), definition_(tool_.definition()) {}

  llm::ToolDefinition definition() const override { return definition_; }

  asio::awaitable<llm::ToolOutput> call(const llm::ToolContext&, std::string arguments) override {
    Result<OrderedJson> value = mcp::json_rpc::parse(arguments);
    // Syntax errors end here with the kBadArguments wording, so parse_dispatch_args does not get
    // to report them for calls made through this wrapper.
    if (!value) co_return llm::ToolOutput::error(fmt::format(kBadArguments, value.error().message()));
    // Null arguments become {}, so the model is told that an action is required and not that its
    // arguments must be an object.
    if (value->is_null()) *value = OrderedJson::object();
    std::string text = json::dump(*value);
    ToolResult<std::string> out = co_await tool_.call(std::move(text));
    if (!out) co_return to_tool_output(out.error());
    co_return llm::ToolOutput::text(std::move(*out));
  }

 private:
  const BrowserDispatchTool tool_;
  const llm::ToolDefinition definition_;
};

}  // namespace

// The names are fixed here for the given image setting and later listed in the invalid-action
// error, so that error does not suggest an action the setting rules out.
BrowserDispatchTool::BrowserDispatchTool(std::shared_ptr<const mcp::McpToolTransport> transport, bool images_allowed,
                                         std::optional<std::filesystem::path> project_dir, paths::UserDirs dirs)
    : action_names_(browser_actions::action_names(images_allowed)),
      transport_(std::move(transport)),
      images_allowed_(images_allowed),
      dirs_(std::make_shared<const paths::UserDirs>(std::move(dirs))) {
  // An empty path counts as no project and leaves the pointer null, which scope_upload_paths
  // answers with an error.
  if (project_dir && !project_dir->empty()) {
    project_dir_ = std::make_shared<const std::filesystem::path>(std::move(*project_dir));
  }
}

// Both enums are built from the same names, so a lone action and a step of a stack offer the same
// choices. Neither `action` nor `actions` is listed as required at the top: a call needs exactly
// one of them, and parse_dispatch_args checks that.
llm::ToolDefinition BrowserDispatchTool::definition_inner(const std::vector<std::string_view>& action_names) {
  OrderedJson action = OrderedJson::object();
  action["type"] = "string";
  action["enum"] = enum_of(action_names);
  action["description"] = kActionDescription;

  OrderedJson step_action = OrderedJson::object();
  step_action["type"] = "string";
  step_action["enum"] = enum_of(action_names);
  step_action["description"] = kStepActionDescription;
  OrderedJson step_args = OrderedJson::object();
  step_args["type"] = "object";
  step_args["description"] = kStepArgsDescription;
  step_args["additionalProperties"] = true;
  OrderedJson items = OrderedJson::object();
  items["type"] = "object";
  // Indexing a missing key creates it, so `properties` comes into being as an object with this
  // first assignment.
  items["properties"]["action"] = std::move(step_action);
  items["properties"]["args"] = std::move(step_args);
  items["required"] = OrderedJson::array({"action"});
  // A step is described with `action` and `args` alone, although parse_step would also merge flat
  // fields found beside them.
  items["additionalProperties"] = false;

  OrderedJson actions = OrderedJson::object();
  actions["type"] = "array";
  actions["description"] = kActionsDescription;
  actions["minItems"] = 1;
  // The same constant that parse_dispatch_args enforces, so the announced limit and the checked
  // one cannot drift apart.
  actions["maxItems"] = stack::kMaxStackSteps;
  actions["items"] = std::move(items);

  OrderedJson args = OrderedJson::object();
  args["type"] = "object";
  args["description"] = kArgsDescription;
  args["additionalProperties"] = true;

  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"]["action"] = std::move(action);
  schema["properties"]["actions"] = std::move(actions);
  schema["properties"]["args"] = std::move(args);
  // Left open because flat fields are accepted here: {"action":"switch_tab","tabId":"5"} works
  // like the same field inside `args`.
  schema["additionalProperties"] = true;
  return {std::string(kName), std::string(kDescription), std::move(schema)};
}

// Callable on an rvalue only: the tool is moved into the wrapper, and the object it was called on
// must not be used afterwards.
std::shared_ptr<llm::Tool> BrowserDispatchTool::into_dynamic() && {
  return std::make_shared<DynamicBrowserTool>(std::move(*this));
}

// A stack that stopped on an ordinary error still returns its text as a success, so the model sees
// which steps were done and which one failed. It becomes an error only when
// outcome_pauses_or_denies holds, and then carries the same rendered text. A single action's
// failure is returned as an error directly.
asio::awaitable<ToolResult<std::string>> BrowserDispatchTool::call(std::string arguments) const {
  Result<stack::DispatchArgs> parsed = stack::parse_dispatch_args(arguments, kName);
  if (!parsed) co_return std::unexpected(failure(parsed.error().message()));
  if (stack::Single* single = std::get_if<stack::Single>(&*parsed)) {
    co_return co_await execute_browser_step(std::move(single->action), std::move(single->args));
  }
  stack::Stack& many = std::get<stack::Stack>(*parsed);
  // The closure holds `this`, so the tool must stay alive until the awaited stack has finished.
  // The index goes unused, as run_stack itself puts it into the error text.
  stack::StepFn step = [this](size_t, std::string action, OrderedJson args) {
    return execute_browser_step(std::move(action), std::move(args));
  };
  stack::StackOutcome outcome = co_await stack::run_stack(std::move(many.shared), std::move(many.steps), std::move(step));
  std::string text = outcome.to_tool_text();
  // Applied to the rendered whole, after execute_browser_step has already stripped each reply on
  // its own.
  if (!images_allowed_) text = tool_media::strip_images_from_tool_output(text);
  if (stack::outcome_pauses_or_denies(outcome)) co_return std::unexpected(failure(std::move(text)));
  co_return text;
}

// `action` must arrive trimmed, as parse_dispatch_args delivers it: resolve_host_tool trims for
// itself, but the comparisons here and in validate_browser_args are exact. The local checks come
// first, so the host sees a step only after all of them have passed.
asio::awaitable<ToolResult<std::string>> BrowserDispatchTool::execute_browser_step(std::string action,
                                                                                   OrderedJson args) const {
  std::optional<std::string_view> host_tool = browser_actions::resolve_host_tool(action, images_allowed_);
  // Covers an unknown name as well as an image action while images are not allowed.
  if (!host_tool) {
    co_return std::unexpected(
        failure(fmt::format(kInvalidAction, debug_quoted(action), fmt::join(action_names_, ", "))));
  }
  if (Status valid = browser_dispatch::validate_browser_args(action, args); !valid) {
    co_return std::unexpected(failure(fmt::format(kStepFailed, action, valid.error().message())));
  }
  if (action == "file_upload") {
    // Has to come before the transport call: the result replaces `args`, so the host receives the
    // resolved paths and not the ones the model wrote.
    Result<OrderedJson> scoped = browser_dispatch::scope_upload_paths(project_dir_.get(), *dirs_, std::move(args));
    if (!scoped) co_return std::unexpected(failure(fmt::format(kStepFailed, action, scoped.error().message())));
    args = std::move(*scoped);
  }
  std::string name(*host_tool);
  Result<std::pair<std::string, bool>> reply = co_await transport_->call_tool(std::move(name), std::move(args));
  // Host text goes through neutralize_markers on the failure and the success path alike, because
  // outcome_pauses_or_denies later searches step errors for the pause and deny markers.
  if (!reply) co_return std::unexpected(failure(actions::run_tool::neutralize_markers(reply.error().message())));
  std::string text = images_allowed_ ? std::move(reply->first) : tool_media::strip_images_from_tool_output(reply->first);
  text = actions::run_tool::neutralize_markers(text);
  // The second way to fail: the host did reply but flagged the reply, whose text then becomes the
  // error.
  if (reply->second) co_return std::unexpected(failure(std::move(text)));
  co_return text;
}

namespace browser_dispatch {

Status require_nonempty_str(const OrderedJson& args, std::string_view key) {
  if (nonblank_string(member(args, key))) return {};
  return fail(fmt::format(kRequired, key));
}

// Actions without a branch, such as screenshot or click_element, pass with whatever arguments they
// have. The texts leave out the action, which the caller puts in front: navigate with {} ends as
// "browser(action=navigate): provide args.url or args.refresh=true".
Status validate_browser_args(std::string_view action, const OrderedJson& args) {
  if (action == "navigate") {
    // Only the JSON value true counts; the string "true" or the number 1 does not stand in for a
    // missing url.
    const OrderedJson* refresh = member(args, "refresh");
    if (nonblank_string(member(args, "url")) || (refresh != nullptr && refresh->is_boolean() && refresh->get<bool>())) {
      return {};
    }
    return fail(std::string(kNavigateNeeds));
  }
  if (action == "switch_tab") return require_nonempty_str(args, "tabId");
  if (action == "close_tabs") {
    // Only the list's shape is checked here, not the type of its entries.
    const OrderedJson* ids = member(args, "tabIds");
    if (ids != nullptr && ids->is_array() && !ids->empty()) return {};
    return fail(std::string(kTabIdsNeeded));
  }
  if (action == "go_back_or_forward") return require_nonempty_str(args, "direction");
  if (action == "fill_or_select") return require_nonempty_str(args, "value");
  if (action == "keyboard") {
    // A present `keys` decides alone.
    const OrderedJson* keys = member(args, "keys");
    // {"keys":"","key":"Enter"} fails, because `key` is consulted only when `keys` is absent; even
    // a null `keys` counts as present.
    if (keys != nullptr ? nonblank_string(keys) : nonblank_string(member(args, "key"))) return {};
    return fail(std::string(kKeysNeeded));
  }
  if (action == "file_upload") {
    if (const OrderedJson* paths = member(args, "paths"); paths != nullptr && paths->is_array()) {
      // One non-blank string is enough, whatever else the list holds. A list without one falls
      // through to the `path` check.
      for (const OrderedJson& p : *paths) {
        if (nonblank_string(&p)) return {};
      }
    }
    if (nonblank_string(member(args, "path"))) return {};
    return fail(std::string(kPathsNeeded));
  }
  if (action == "evaluate") return require_nonempty_str(args, "expression");
  return {};
}

// Works on its own copy of `args` and hands it back with the string paths replaced and the other
// fields as they were. The first path that cannot be resolved fails the whole step, so a partly
// rewritten set never reaches the host.
Result<OrderedJson> scope_upload_paths(const std::filesystem::path* project_dir, const paths::UserDirs& dirs,
                                       OrderedJson args) {
  if (project_dir == nullptr) return fail(std::string(kNoProject));
  if (!args.is_object()) return args;
  // `path` and `paths` are handled independently: validation is content with either one, but both
  // are sent on when both are present.
  if (auto path = args.find("path"); path != args.end() && path->is_string()) {
    Result<std::string> scoped = scoped_upload_path(*project_dir, dirs, path->get_ref<const std::string&>());
    if (!scoped) return std::unexpected(std::move(scoped.error()));
    *path = std::move(*scoped);
  }
  if (auto paths = args.find("paths"); paths != args.end() && paths->is_array()) {
    // Entries are rewritten through the reference, so the list keeps its length and order.
    for (OrderedJson& p : *paths) {
      // Validation asks for just one usable string, so entries of other types can sit beside it;
      // they stay as they are.
      if (!p.is_string()) continue;
      Result<std::string> scoped = scoped_upload_path(*project_dir, dirs, p.get_ref<const std::string&>());
      if (!scoped) return std::unexpected(std::move(scoped.error()));
      p = std::move(*scoped);
    }
  }
  return args;
}

}  // namespace browser_dispatch

}  // namespace tolvo::agent::tools::browser
