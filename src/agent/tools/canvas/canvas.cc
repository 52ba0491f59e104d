/*
 * Turns a canvas request into calls on the workspace manager and their replies into text for the
 * model. parse_text builds typed arguments, dispatch picks the operation, and call passes the
 * outcome through marker neutralizing on the way out. get and save are tied together by the
 * scratch directory: get writes the stored source there with a checkout record, and an update
 * reads both back to learn the version, the default manifest and entry, and the deleted files. An
 * update therefore needs a get before it. File work runs through a blocking helper, outside the
 * coroutine.
 */
#include "src/agent/tools/canvas/canvas.h"

#include <grpcpp/support/status.h>

#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/utf8.h"
#include "src/agent/tools/record.h"
#include "src/agent/tools/blocking.h"
#include "src/agent/tools/canvas/canvas_workspace.h"
#include "src/agent/tools/actions/run_tool.h"
#include "src/agent/tools/schema.h"
#include "src/manager/client.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::canvas {
namespace {

using json::Json;
using json::OrderedJson;

constexpr std::string_view kTarget = "tolvo::agent::tools::canvas";
constexpr std::string_view kFailedLog = "canvas operation failed";

// This text is what the model learns the workflow from, so it has to agree with the checks in save
// and get, such as source_dir being required and an update starting from a get.
constexpr std::string_view kDescription =
    "Build a canvas: an interactive mini-app (dashboard, form, tracker) that reads and writes the user's connected "
    "integrations and opens in the side panel. A canvas is not a file \u2014 never substitute a standalone .html "
    "file for one, and never tag a canvas as an artifact. Always load_skill __internal_canvas before the first "
    "create in a conversation \u2014 it documents the @tolvo/canvas SDK, the manifest, and the component kit. Do "
    "not pass source text to this tool. Write one file per `write` call under .tolvo/scratch/canvas/<draft>/, "
    "including every imported component, then call this tool with source_dir only. create: name + icon + "
    "source_dir + manifest. Only inside a project. The scratch directory is compiled, zipped, and uploaded to "
    "private S3 with the bundle. Nothing is saved if validation or compilation fails \u2014 fix the reported "
    "errors in scratch and retry. update: canvas_id + source_dir returned by get. Edit those files first. "
    "Publishes a new S3 ZIP and bundle, including deletions, using the checkout version. get: downloads the "
    "current S3 source ZIP into a fresh scratch directory and returns source_dir + version + manifest. Call "
    "before editing. list: canvases available in this project. Canvases run as whoever opens them, using that "
    "viewer's own connections; viewers approve the manifest once, and write actions ask for confirmation. Tag "
    "the result with <<canvas:CANVAS_ID>>.";

// Service texts by gRPC status code.
constexpr std::string_view kInvalid =
    "The canvas request has invalid identifiers or fields. Check canvas_id, source_dir, and the checkout version.";
constexpr std::string_view kNotFound = "This canvas was not found or is not available to you.";
constexpr std::string_view kDenied = "You do not have permission to change this canvas.";
constexpr std::string_view kNoStorage =
    "Canvas storage is not configured. Keep the scratch source and ask the workspace administrator to check "
    "storage configuration.";
constexpr std::string_view kChanged = "The canvas changed since checkout. Call canvas get again and reapply your edits.";
constexpr std::string_view kUnavailable =
    "Canvas storage or the workspace service is unavailable. Keep the scratch source intact and retry later.";
constexpr std::string_view kOther =
    "The canvas service could not complete this operation. Keep the scratch source intact; check workspace "
    "manager logs before retrying.";

// The strings with braces are constexpr because fmt checks format strings at compile time.
// Placeholders are filled by position, so a changed order here needs the same change at the call.
constexpr std::string_view kInvalidAction = "invalid action {}: use create, update, get, list, or probe";
constexpr std::string_view kGetNeedsId = "canvas(action=get): canvas_id is required";
constexpr std::string_view kBadSource = "stored canvas source is invalid";
constexpr std::string_view kBadManifest = "stored canvas manifest is invalid";
constexpr std::string_view kScratchFailed = "canvas scratch: {}";
// Nine values in this order; source_dir is the directory restore returned, and files is one path
// per line.
constexpr std::string_view kGetReply =
    "canvas_id: {}\nname: {}\ndescription: {}\nversion: {}\nvisibility: {}\nentry: {}\nmanifest: {}\n"
    "source_dir: {}\nfiles:\n{}\nRead and edit these scratch files, then call canvas update with canvas_id and "
    "source_dir. The checkout version is applied automatically.";
constexpr std::string_view kNoCanvases = "no canvases";
constexpr std::string_view kListLine = "{} | {} | v{} | {} | {}";

constexpr std::string_view kNoMcpTools =
    "No MCP tools are reachable. A server must be remote, enabled, connected and trusted by this user.";
constexpr std::string_view kMcpHeader = "provider | server | tool | mode | output";
constexpr std::string_view kProbeProvider =
    "canvas(action=probe): provider must be mcp-<server id>. Omit it to list MCP tools.";
constexpr std::string_view kProbeNeedsTool = "canvas(action=probe): tool is required with provider";
constexpr std::string_view kProbeNoTool = "canvas(action=probe): this server has no tool {}";
constexpr std::string_view kProbeNotRead =
    "canvas(action=probe): {} is not a known read, so it was not run. Declare it without output_schema: the "
    "canvas then gets its text only.";
constexpr std::string_view kProbeArguments = "canvas(action=probe): arguments must be an object";
constexpr std::string_view kToolReported = "The tool reported an error: {}";
constexpr std::string_view kDeclaredSchema = "The tool declares this schema for data, applied at publish: {}";
constexpr std::string_view kInferredSchema = "output_schema (copy into the manifest action): {}";
constexpr std::string_view kProbeReply = "useAction returns this envelope as data:\n{}\n{}";
// Counted in characters, not bytes, and applied to the tool's output but not to the schema line.
constexpr size_t kProbeOutputChars = 8000;

constexpr std::string_view kCreateWithId =
    "canvas(action=create): do not pass canvas_id \u2014 use action=update to change an existing canvas";
constexpr std::string_view kUpdateNeedsId = "canvas(action=update): canvas_id is required";
constexpr std::string_view kSourceOnly =
    "pass source_dir only. Write each file under .tolvo/scratch/canvas/<draft>/ and do not send files or "
    "delete_files.";
constexpr std::string_view kNeedsSourceDir =
    "canvas: source_dir is required. Write each file under .tolvo/scratch/canvas/<draft>/ and pass that directory.";
constexpr std::string_view kNeedsCheckout =
    "canvas update: call canvas get and edit the returned scratch directory first";
constexpr std::string_view kOtherCheckout =
    "scratch checkout belongs to a different canvas/version; call canvas get again";
constexpr std::string_view kNeedsVersion =
    "canvas(action=update): call canvas get first and pass its version as base_version";
constexpr std::string_view kManifestShape =
    "manifest must be an object like {\"actions\": {...}, \"storage\": {...}}";
// The first part is the whole text of format_save_result, so the directory is also named after a
// save that was turned down, where the model has to go on editing.
constexpr std::string_view kSaveReply = "{}\nsource_dir: {}";

constexpr std::string_view kSaved = "saved\ncanvas_id: {}\nversion: {}\nname: {}\nvisibility: {}\ncapabilities:\n{}";
constexpr std::string_view kConsent =
    "\nconsent_changed: true \u2014 viewers will be asked to approve the new access before the canvas runs.";
constexpr std::string_view kTagCanvas = "\n\nTag this canvas in your reply with <<canvas:{}>> so the user can open it.";
constexpr std::string_view kNotSaved =
    "Canvas NOT saved ({}) \u2014 fix every problem below and call canvas again:\n";

// Returns the unexpected half alone, which converts to a ToolResult of whatever type the caller
// returns.
std::unexpected<ToolError> refuse(std::string text) { return std::unexpected(ToolError::msg(std::move(text))); }

// Turns raw bytes from a reply into valid UTF-8, so they can be put into text with the rest.
std::string lossy_bytes(const std::string& bytes) { return utf8::lossy(bytes); }

}  // namespace


// Splits an error in two: the log gets its full message, the model a fixed sentence chosen by gRPC
// status. An error that carries no gRPC status, or one with a code not listed, such as
// DEADLINE_EXCEEDED, gets the general text.
ToolError service_error(std::string_view operation, const Error& error) {
  log::warn(kTarget, kFailedLog, {{"action", std::string(operation)}, {"error", error.message()}});
  const grpc::Status* status = error.find<grpc::Status>();
  // A view is enough, because each value it takes is one of the constants above.
  std::string_view text = kOther;
  if (status != nullptr) {
    switch (status->error_code()) {
      case grpc::StatusCode::INVALID_ARGUMENT: text = kInvalid; break;
      case grpc::StatusCode::NOT_FOUND: text = kNotFound; break;
      case grpc::StatusCode::PERMISSION_DENIED: text = kDenied; break;
      case grpc::StatusCode::FAILED_PRECONDITION: text = kNoStorage; break;
      case grpc::StatusCode::ABORTED: text = kChanged; break;
      case grpc::StatusCode::UNAVAILABLE: text = kUnavailable; break;
      default: break;
    }
  }
  return ToolError::msg(std::string(text));
}

// For four codes the service's own message goes to the model, without a log entry, because the
// fixed texts speak of canvases and storage. FAILED_PRECONDITION, for example, would otherwise be
// told as missing canvas storage. All other errors take the path of service_error, log included.
ToolError probe_error(const Error& error) {
  if (const grpc::Status* status = error.find<grpc::Status>()) {
    switch (status->error_code()) {
      case grpc::StatusCode::INVALID_ARGUMENT:
      case grpc::StatusCode::NOT_FOUND:
      case grpc::StatusCode::RESOURCE_EXHAUSTED:
      case grpc::StatusCode::FAILED_PRECONDITION: return ToolError::msg(status->error_message());
      default: break;
    }
  }
  return service_error("probe", error);
}

// Both outcomes give plain text, so a save that was turned down is a normal answer with a list of
// problems, not a tool error. With operation "create" and the one error "bad entry", the text is
// the NOT saved line followed by "- bad entry".
std::string format_save_result(std::string_view operation, const proto::CanvasToolResult& r) {
  std::string out;
  if (r.saved()) {
    out = fmt::format(kSaved, r.canvas_id(), r.version(), r.name(), r.visibility(), r.capabilities_summary());
    if (r.consent_changed()) out += kConsent;
    // On success each warning brings its own leading newline, since kSaved and kConsent end
    // without one. The failure branch below ends its lines with a newline instead.
    for (const std::string& w : r.warnings()) out += fmt::format("\nwarning: {}", w);
    out += fmt::format(kTagCanvas, r.canvas_id());
    return out;
  }
  out = fmt::format(kNotSaved, operation);
  for (const std::string& e : r.errors()) out += fmt::format("- {}\n", e);
  for (const std::string& w : r.warnings()) out += fmt::format("warning: {}\n", w);
  return out;
}

// Absent, null and blank all become the empty string, meaning that no manifest is sent. An object
// is dumped as it is. A string is accepted when it holds an object, so "{\"actions\":{}}" passes,
// while "[1]" or a number is refused.
ToolResult<std::string> manifest_json(const std::optional<OrderedJson>& manifest) {
  if (!manifest || manifest->is_null()) return std::string();
  if (manifest->is_object()) return json::dump(*manifest);
  if (manifest->is_string()) {
    const std::string& text = manifest->get_ref<const std::string&>();
    if (utf8::trim(text).empty()) return std::string();
    // A parse failure and a value that is not an object both fall through to the same refusal,
    // which shows the expected shape.
    const Result<OrderedJson> parsed = json::parse_ordered(text);
    if (parsed && parsed->is_object()) return json::dump(*parsed);
  }
  return refuse(std::string(kManifestShape));
}

// Gives a header and one line per tool, or a sentence explaining what makes a server reachable
// when there are none.
std::string format_mcp_tools(const google::protobuf::RepeatedPtrField<proto::McpToolInfo>& tools) {
  if (tools.empty()) return std::string(kNoMcpTools);
  std::string out(kMcpHeader);
  for (const proto::McpToolInfo& t : tools) {
    // An empty mode is shown as "write (unknown)", in line with probe, which refuses to run any
    // mode other than "read". Without a declared schema the output column tells the model to
    // probe.
    out += fmt::format("\n{} | {} | {} | {} | {}{}", t.provider(), t.provider_label(), t.name(),
                       t.mode().empty() ? std::string_view("write (unknown)") : std::string_view(t.mode()),
                       t.output_schema().empty() ? "probe it" : "declared",
                       t.opaque() ? " | pin its command in fixed_args" : "");
  }
  return out;
}

// The head is a prefix of the text, so equal byte sizes mean that nothing was cut. With a limit of
// 3, "abc" comes back unchanged and "abcd" becomes "abc… (truncated)".
std::string truncate_chars(std::string_view text, size_t limit) {
  const std::string_view head = utf8::first_chars(text, limit);
  if (head.size() == text.size()) return std::string(text);
  return fmt::format("{}\u2026 (truncated)", head);
}

// Brings spellings of one directory to a single form: " ././a/b// " becomes "a/b". Input such as
// "./" or "/" ends up empty, which save reports as a missing source_dir.
std::string normalize_source_dir(std::string_view text) {
  std::string_view s = utf8::trim(text);
  while (s.size() >= 2 && s.starts_with("./")) s.remove_prefix(2);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Maps absent and blank to the same empty string, so callers need a single empty() test.
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(utf8::trim(*text)) : std::string();
}


// A missing project is stored as an empty string and sent that way in each request that has a
// project field.
CanvasTool::CanvasTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::filesystem::path root,
                       std::string user_id, std::string session_id, std::optional<std::string> project_id)
    : client_(std::move(client)),
      root_(std::move(root)),
      user_id_(std::move(user_id)),
      session_id_(std::move(session_id)),
      project_id_(project_id.value_or("")) {}

// Reads the arguments twice: once for the typed fields, and once with member order kept for the
// JSON-valued ones. The first error ends the parse. What a given action requires is left to get,
// probe and save; here `action` alone must be present.
Result<CanvasArgs> CanvasTool::parse_text(std::string_view arguments) {
  Result<Json> value = parse_nested_arguments(arguments);
  if (!value) return std::unexpected(std::move(value.error()));
  Json& parsed = *value;
  if (parsed.is_object()) {
    // `artifact_id` is accepted as another name for `canvas_id`. It is renamed before the record
    // is built, so later code knows one name. Both together are refused, even with equal values.
    if (auto alias = parsed.find("artifact_id"); alias != parsed.end()) {
      if (parsed.contains("canvas_id")) return fail("duplicate field `canvas_id`");
      // The value has to be moved out first, because erasing the key invalidates the iterator.
      Json id = std::move(*alias);
      parsed.erase("artifact_id");
      parsed["canvas_id"] = std::move(id);
    }
  }
  Result<Record> record = Record::of(parsed, "CanvasArgs", kFields.size());
  if (!record) return std::unexpected(std::move(record.error()));
  // Gives a key's position in kFields, as the record's lookups take both position and name. A key
  // not in the list gives kFields.size(), one past the last valid position.
  auto index = [](std::string_view key) {
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] == key) return i;
    }
    return kFields.size();
  };
  CanvasArgs args;
  Result<std::optional<std::string>> action = record->optional_string(index("action"), "action");
  if (!action) return std::unexpected(std::move(action.error()));
  // Tests for presence, not content: an empty action gets through here and is left to dispatch.
  if (!*action) return fail("missing field `action`");
  args.action = std::move(**action);
  // Pairs a key with a pointer to the member it fills, so one loop handles the ten optional text
  // fields. A new text field needs a row here and its key in kFields.
  struct TextField {
    std::string_view key;
    std::optional<std::string> CanvasArgs::*field;
  };
  static constexpr TextField kTexts[] = {
      {"canvas_id", &CanvasArgs::canvas_id},       {"name", &CanvasArgs::name},
      {"description", &CanvasArgs::description},   {"icon", &CanvasArgs::icon},
      {"source_dir", &CanvasArgs::source_dir},     {"entry", &CanvasArgs::entry},
      {"change_summary", &CanvasArgs::change_summary}, {"visibility", &CanvasArgs::visibility},
      {"provider", &CanvasArgs::provider},         {"tool", &CanvasArgs::tool},
  };
  for (const TextField& f : kTexts) {
    Result<std::optional<std::string>> v = record->optional_string(index(f.key), f.key);
    if (!v) return std::unexpected(std::move(v.error()));
    args.*f.field = std::move(*v);
  }
  // An explicit null counts as absent, so the list reader runs just for a real value, and a wrong
  // type there is an error.
  if (const Json* deletes = record->find(index("delete_files"), "delete_files"); deletes && !deletes->is_null()) {
    Result<std::vector<std::string>> list = record->string_list(index("delete_files"), "delete_files");
    if (!list) return std::unexpected(std::move(list.error()));
    args.delete_files = std::move(*list);
  }
  Result<std::optional<std::int32_t>> base = record->optional_i32(index("base_version"), "base_version");
  if (!base) return std::unexpected(std::move(base.error()));
  args.base_version = *base;

  // The JSON-valued fields keep their members' order: read them again, ordered.
  Result<OrderedJson> ordered = parse_ordered_arguments(arguments);
  if (!ordered) return std::unexpected(std::move(ordered.error()));
  // The ordered copy still has `artifact_id` under its old name, which does not matter because
  // these three fields are all that is read from it.
  args.files = ordered_field(*ordered, index("files"), "files");
  args.manifest = ordered_field(*ordered, index("manifest"), "manifest");
  args.arguments = ordered_field(*ordered, index("arguments"), "arguments");
  return args;
}

std::string_view CanvasTool::description() const { return kDescription; }

// Marks `action` as the sole required field, since the rest depends on the action and is checked
// when it runs. `files` and `delete_files` are parsed but not offered here; a model that sends
// them anyway gets the answer to use source_dir.
nlohmann::ordered_json CanvasTool::parameters() const {
  auto prop = [](std::string_view type, std::string_view description) {
    OrderedJson p = OrderedJson::object();
    p["type"] = type;
    p["description"] = description;
    return p;
  };
  OrderedJson props = OrderedJson::object();
  OrderedJson action = OrderedJson::object();
  action["type"] = "string";
  // These are the five names dispatch handles. A new one has to be added here, in dispatch and in
  // the text of kInvalidAction.
  action["enum"] = {"create", "update", "get", "list", "probe"};
  action["description"] = "Which operation to perform.";
  props["action"] = std::move(action);
  props["canvas_id"] = prop("string", "update / get: the canvas id returned by create.");
  props["name"] = prop("string", "create (required) / update (optional rename): short canvas title.");
  props["description"] = prop("string", "One sentence on what the canvas does.");
  props["icon"] = prop("string",
                       "create (pick one) / update (optional): a lucide icon name in kebab-case (e.g. \"bar-chart-3\", "
                       "\"kanban\", \"calendar\") or a single emoji. Shown next to the canvas name.");
  props["source_dir"] = prop(
      "string",
      "Directory under .tolvo/scratch/canvas/ containing the complete source tree. Not a file path. create: write "
      "every file here first, one write call per file. update: the directory returned by get. The whole directory "
      "is zipped and uploaded; files you removed are removed from the published version.");
  props["entry"] = prop("string", "Entry file: App.tsx (default), or index.html for a simple HTML canvas.");
  props["manifest"] = prop(
      "object",
      "Capabilities: {\"actions\": {\"<key>\": {\"provider\": \"<provider key>\", \"action\": \"<catalog action "
      "name>\", \"description\": \"...\", \"fixed_args\": {...}, \"output_schema\": {...}}}, \"storage\": "
      "{\"personal\": bool, \"shared\": bool}}. output_schema is for MCP tools: copy it from probe. Read/write mode "
      "comes from the integration catalog, or the MCP server, and is not yours to set. On update omit to keep the "
      "previous manifest.");
  props["change_summary"] = prop("string", "update: one line describing what changed.");
  // Built by hand, because `prop` covers type and description but not an enum. The same goes for
  // `action` above, and for `base_version` with its minimum.
  OrderedJson visibility = OrderedJson::object();
  visibility["type"] = "string";
  visibility["enum"] = {"private", "project", "workspace"};
  visibility["description"] = "create only. Default: project (visible to project members) inside a project, else private.";
  props["visibility"] = std::move(visibility);
  props["provider"] =
      prop("string", "probe: the mcp-<server id> key. Omit to list every MCP tool with its provider key.");
  props["tool"] = prop("string", "probe: the MCP tool to run. Read tools only.");
  props["arguments"] = prop("object", "probe: the tool's arguments.");
  OrderedJson base = OrderedJson::object();
  base["type"] = "integer";
  base["minimum"] = 1;
  base["description"] =
      "update only: inferred from the scratch checkout. Pass the version from canvas get only when you are not "
      "using source_dir.";
  props["base_version"] = std::move(base);
  return object_schema(std::move(props), {"action"});
}

// Success and error text both pass through neutralize_markers, since either may contain names,
// file paths or output that came from outside this tool.
boost::asio::awaitable<ToolResult<std::string>> CanvasTool::call(const llm::ToolContext&, Args args) const {
  ToolResult<std::string> out = co_await dispatch(std::move(args));
  if (!out) co_return std::unexpected(ToolError::msg(tools::actions::run_tool::neutralize_markers(out.error().text())));
  co_return tools::actions::run_tool::neutralize_markers(*out);
}

// Takes the arguments by value, so they live in this coroutine's frame while get, probe and save,
// which take references, are suspended.
boost::asio::awaitable<ToolResult<std::string>> CanvasTool::dispatch(Args args) const {
  // Kept in a local for the same reason: save receives it as a view and still reads it after its
  // awaits.
  const std::string action = normalize_action(args.action);
  if (action == "get") co_return co_await get(args);
  if (action == "list") co_return co_await list();
  if (action == "probe") co_return co_await probe(args);
  if (action == "create" || action == "update") co_return co_await save(action, args);
  co_return refuse(fmt::format(kInvalidAction, quote_escaped(action)));
}

// Fetches the canvas, checks the stored source and manifest completely, and then writes them to
// scratch. Because the checks come first, a bad stored value leaves no new directory behind.
boost::asio::awaitable<ToolResult<std::string>> CanvasTool::get(const Args& args) const {
  const std::string canvas_id = canvas::trimmed(args.canvas_id);
  if (canvas_id.empty()) co_return refuse(std::string(kGetNeedsId));
  proto::GetCanvasRequest request;
  request.set_canvas_id(canvas_id);
  request.set_user_id(user_id_);
  request.set_project_id(project_id_);
  Result<proto::CanvasDetail> detail = co_await client_->get_canvas(std::move(request));
  if (!detail) co_return std::unexpected(canvas::service_error("get", detail.error()));

  canvas_workspace::SourceMap files;
  // The stored source must be an object from path to text. One value that is not a string refuses
  // the whole canvas.
  const Result<Json> stored = json::parse(detail->files_json());
  if (!stored || !stored->is_object()) co_return refuse(std::string(kBadSource));
  for (const auto& [path, text] : stored->items()) {
    if (!text.is_string()) co_return refuse(std::string(kBadSource));
    files[path] = text.get<std::string>();
  }
  // Records what the canvas looked like at this moment. A later update takes its version, default
  // entry, default manifest and list of earlier paths from here.
  canvas_workspace::Checkout checkout;
  // Only the nesting limit is named: the rest of a parser's message adds nothing for the model.
  if (Result<void> bounded = json::check_depth(detail->manifest_json()); !bounded) {
    co_return refuse(fmt::format("{}: {}", kBadManifest, bounded.error().message()));
  }
  Result<OrderedJson> manifest = json::parse_ordered(detail->manifest_json());
  if (!manifest) co_return refuse(std::string(kBadManifest));
  checkout.manifest = std::move(*manifest);
  checkout.canvas_id = detail->canvas_id();
  checkout.version = detail->version();
  checkout.entry = detail->entry();
  // The full list of paths is kept so that save can notice files that have since been removed from
  // the directory.
  for (const auto& [path, text] : files) checkout.paths.push_back(path);

  // Captures copies, so the work does not depend on this coroutine's locals, and checkout.paths is
  // still there for the reply below.
  auto work = [root = root_, files, checkout] { return canvas_workspace::restore(root, files, checkout); };
  auto restored = co_await run_blocking_or_text(std::move(work));
  // Two layers can fail. The outer one is text from the blocking helper and gets the scratch
  // prefix; the inner one is restore's own error and is passed on as it is.
  if (!restored) co_return refuse(fmt::format(kScratchFailed, restored.error()));
  if (!*restored) co_return std::unexpected(std::move(restored->error()));
  // The manifest is shown as the text the service sent, not the parsed copy. The double
  // dereference goes through both layers to the directory.
  co_return fmt::format(kGetReply, detail->canvas_id(), detail->name(), detail->description(), detail->version(),
                        detail->visibility(), detail->entry(), detail->manifest_json(), **restored,
                        fmt::join(checkout.paths, "\n"));
}

// Gives one line per canvas, in the order the service returned them.
boost::asio::awaitable<ToolResult<std::string>> CanvasTool::list() const {
  proto::ListCanvasesRequest request;
  request.set_user_id(user_id_);
  request.set_project_id(project_id_);
  Result<proto::CanvasList> answer = co_await client_->list_canvases(std::move(request));
  if (!answer) co_return std::unexpected(canvas::service_error("list", answer.error()));
  // Says so in words, since joining no lines would give an empty answer.
  if (answer->canvases().empty()) co_return std::string(kNoCanvases);
  std::vector<std::string> lines;
  for (const proto::CanvasSummary& c : answer->canvases()) {
    lines.push_back(fmt::format(kListLine, c.canvas_id(), c.name(), c.version(), c.visibility(), c.description()));
  }
  co_return fmt::format("{}", fmt::join(lines, "\n"));
}

// Without a provider it lists the tools. With one it looks the tool up, checks that it is a read,
// runs it once and shows the output together with a schema for the manifest.
boost::asio::awaitable<ToolResult<std::string>> CanvasTool::probe(const Args& args) const {
  const std::string provider = canvas::trimmed(args.provider);
  // In this mode `tool` and `arguments` are ignored.
  if (provider.empty()) {
    proto::ListMcpToolsRequest request;
    request.set_user_id(user_id_);
    Result<proto::ListMcpToolsResult> all = co_await client_->list_mcp_tools(std::move(request));
    if (!all) co_return std::unexpected(canvas::probe_error(all.error()));
    co_return canvas::format_mcp_tools(all->tools());
  }
  if (!provider.starts_with("mcp-")) co_return refuse(std::string(kProbeProvider));
  // Drops the four characters of "mcp-", so "mcp-7" asks for server "7".
  const std::string server_id = provider.substr(4);
  const std::string tool = canvas::trimmed(args.tool);
  if (tool.empty()) co_return refuse(std::string(kProbeNeedsTool));

  // The list is fetched again for this server, so the mode check and the declared schema use
  // current data and not what an earlier listing showed.
  proto::ListMcpToolsRequest list_request;
  list_request.set_server_id(server_id);
  list_request.set_user_id(user_id_);
  Result<proto::ListMcpToolsResult> listed = co_await client_->list_mcp_tools(std::move(list_request));
  if (!listed) co_return std::unexpected(canvas::probe_error(listed.error()));
  if (!listed->unavailable().empty()) co_return refuse(listed->unavailable());
  // Points into `listed`, which has to stay alive as long as this pointer is used.
  const proto::McpToolInfo* found = nullptr;
  for (const proto::McpToolInfo& t : listed->tools()) {
    if (t.name() == tool) {
      found = &t;
      break;
    }
  }
  if (found == nullptr) co_return refuse(fmt::format(kProbeNoTool, quote_escaped(tool)));
  // The mode must be exactly "read". An empty mode is refused as well, so a tool that nothing is
  // known about is not run.
  if (found->mode() != "read") co_return refuse(fmt::format(kProbeNotRead, tool));
  std::string argument_bytes;
  // Absent arguments are sent as empty bytes, not as "{}". Anything present that is not an object
  // is refused before the call.
  if (args.arguments) {
    if (!args.arguments->is_object()) co_return refuse(std::string(kProbeArguments));
    argument_bytes = json::dump(*args.arguments);
  }
  const std::string declared = lossy_bytes(found->output_schema());

  proto::CallMcpToolRequest call;
  call.set_server_id(server_id);
  call.set_user_id(user_id_);
  call.set_tool_name(tool);
  call.set_arguments(std::move(argument_bytes));
  call.set_aux_6(true);
  call.set_aux_7(true);
  Result<proto::CallMcpToolResult> result = co_await client_->call_mcp_tool(std::move(call));
  if (!result) co_return std::unexpected(canvas::probe_error(result.error()));
  // Here the call itself worked and the tool answered with an error, so its text is passed on
  // instead of going through probe_error.
  if (!result->tool_error().empty()) co_return refuse(fmt::format(kToolReported, result->tool_error()));
  // A declared schema takes precedence, and the inferred one is then not shown. The inferred text
  // is offered for copying into the manifest, the declared one as applied at publish.
  const std::string schema_line = declared.empty()
                                      ? fmt::format(kInferredSchema, lossy_bytes(result->inferred_schema()))
                                      : fmt::format(kDeclaredSchema, declared);
  // The output may be cut but the schema line is kept whole, since a cut schema could not be
  // copied.
  co_return fmt::format(kProbeReply, canvas::truncate_chars(lossy_bytes(result->output()), kProbeOutputChars),
                        schema_line);
}

// Checks the arguments, reads the scratch directory, fills in what an update left out from its
// checkout, and sends everything in one request. All refusals in this function come before that
// request, so none of them changes the stored canvas.
boost::asio::awaitable<ToolResult<std::string>> CanvasTool::save(std::string_view operation, const Args& args) const {
  const bool update = operation == "update";
  const std::string canvas_id = canvas::trimmed(args.canvas_id);
  if (!update && !canvas_id.empty()) co_return refuse(std::string(kCreateWithId));
  if (update && canvas_id.empty()) co_return refuse(std::string(kUpdateNeedsId));
  // An empty delete_files list is let through, as it asks for nothing.
  if (args.files || (args.delete_files && !args.delete_files->empty())) co_return refuse(std::string(kSourceOnly));
  const std::string source_dir = canvas::normalize_source_dir(args.source_dir.value_or(""));
  if (source_dir.empty()) co_return refuse(std::string(kNeedsSourceDir));

  // Captures copies of the root and the directory name, so the work does not refer to this
  // coroutine's locals; source_dir is used again in the reply.
  auto work = [root = root_, source_dir] { return canvas_workspace::snapshot(root, source_dir); };
  auto read = co_await run_blocking_or_text(std::move(work));
  if (!read) co_return refuse(fmt::format(kScratchFailed, read.error()));
  if (!*read) co_return std::unexpected(std::move(read->error()));
  // Refers into `read`, which stays in the frame to the end of the function.
  canvas_workspace::Snapshot& snap = **read;

  // On a create an omitted entry stays empty and is sent that way; on an update the checkout fills
  // it.
  std::string entry = canvas::trimmed(args.entry);
  std::optional<OrderedJson> manifest = args.manifest;
  // A create sends zero, as it has no earlier version to build on.
  std::int32_t base_version = 0;
  std::vector<std::string> deleted;
  if (update) {
    // A directory that did not come from get has no checkout, so there is no version to update
    // from.
    if (!snap.checkout) co_return refuse(std::string(kNeedsCheckout));
    const canvas_workspace::Checkout& checkout = *snap.checkout;
    // The checkout must belong to the named canvas, and a base_version, if passed, must agree with
    // it. With a checkout at version 4, passing 3 is refused, while passing 4 or nothing goes on
    // with 4.
    if (checkout.canvas_id != canvas_id || (args.base_version && *args.base_version != checkout.version)) {
      co_return refuse(std::string(kOtherCheckout));
    }
    base_version = checkout.version;
    if (entry.empty()) entry = checkout.entry;
    // An omitted manifest is replaced by the one from the checkout, so the request carries the
    // full previous manifest.
    if (!manifest) manifest = checkout.manifest;
    // A path known at checkout but gone from the directory was deleted. With App.tsx and a.tsx at
    // checkout and App.tsx alone in scratch, a.tsx is sent as deleted. New files need no such
    // step, as they are part of snap.files.
    for (const std::string& path : checkout.paths) {
      if (!snap.files.contains(path)) deleted.push_back(path);
    }
    // By now the version comes from the checkout alone, so this catches a record holding zero or a
    // negative number.
    if (base_version <= 0) co_return refuse(std::string(kNeedsVersion));
  }
  // Runs after the checkout has filled the manifest, so a given and an inherited one go through
  // the same shape check.
  ToolResult<std::string> manifest_text = canvas::manifest_json(manifest);
  if (!manifest_text) co_return std::unexpected(std::move(manifest_text.error()));

  OrderedJson files = OrderedJson::object();
  for (const auto& [path, text] : snap.files) files[path] = text;
  proto::SaveCanvasRequest request;
  // Three fields tell the two operations apart: a create sends an empty id and version zero, and
  // an update sends an empty visibility, so a visibility passed with an update is ignored.
  request.set_canvas_id(update ? canvas_id : std::string());
  request.set_name(canvas::trimmed(args.name));
  request.set_description(canvas::trimmed(args.description));
  request.set_files_json(json::dump(files));
  for (std::string& path : deleted) request.add_delete_files(std::move(path));
  request.set_entry(entry);
  request.set_manifest_json(std::move(*manifest_text));
  request.set_change_summary(canvas::trimmed(args.change_summary));
  request.set_user_id(user_id_);
  request.set_project_id(project_id_);
  request.set_session_id(session_id_);
  request.set_visibility(update ? std::string() : canvas::trimmed(args.visibility));
  request.set_base_version(base_version);
  request.set_icon(canvas::trimmed(args.icon));
  Result<proto::CanvasToolResult> saved = co_await client_->save_canvas(std::move(request));
  // This covers a failed call. Problems found in the canvas itself arrive in `saved` and are
  // worded by format_save_result.
  if (!saved) co_return std::unexpected(canvas::service_error(operation, saved.error()));
  co_return fmt::format(kSaveReply, canvas::format_save_result(operation, *saved), source_dir);
}

}  // namespace tolvo::agent::tools::canvas
