/*
 * Turns a tool call's JSON text into one action or a list of steps, runs the list and renders the
 * records as one text. parse_dispatch_args checks the whole call before anything runs, so a
 * malformed third step also keeps the first two from running. run_stack then hands each step's
 * merged arguments to the caller's StepFn and records results up to the first failure.
 * to_tool_text and outcome_pauses_or_denies read those records, so both need a finished run.
 * Nothing is kept between calls.
 */
#include "src/agent/tools/browser/action_stack.h"

#include <utility>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/tool_media/hybrid.h"
#include "src/agent/tool_media/parse.h"
#include "src/agent/tools/mcp/json_rpc.h"
#include "src/error_public/markers.h"

namespace tolvo::agent::tools::browser::action_stack {

namespace asio = boost::asio;
using json::OrderedJson;

namespace {

// Images of a stack that reach the output; earlier ones are dropped.
constexpr size_t kKeptImages = 2;

// The trimmed `action` when it is a non-blank string.
std::optional<std::string> action_of(const OrderedJson& object) {
  // A missing member, a non-string such as 5 and a blank string all end as nullopt, so callers
  // cannot tell them apart.
  const std::string* action = mcp::json_rpc::string_member(object, "action");
  if (action == nullptr) return std::nullopt;
  std::string_view trimmed = utf8::trim(*action);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// `object`'s `args` (absent counts as null) through normalize_args.
Result<OrderedJson> args_of(const OrderedJson& object) {
  const auto it = object.find("args");
  return normalize_args(it == object.end() ? OrderedJson() : *it);
}

// The action is checked before the args, so an entry with both wrong reports its action.
Result<StackStep> parse_step(const OrderedJson& entry, size_t index, std::string_view tool) {
  if (!entry.is_object()) return fail(fmt::format("{}: actions[{}] must be an object", tool, index));
  std::optional<std::string> action = action_of(entry);
  if (!action) return fail(fmt::format("{}: actions[{}].action must be a non-empty string", tool, index));
  Result<OrderedJson> args = args_of(entry);
  if (!args) return std::unexpected(std::move(args.error()));
  return StackStep{std::move(*action), merge_args(collect_flat_fields(entry), *args)};
}

}  // namespace

// The merge is shallow: a nested object in `overlay` replaces the one in `base` whole.
OrderedJson merge_args(const OrderedJson& base, const OrderedJson& overlay) {
  OrderedJson out = base.is_object() ? base : OrderedJson::object();
  if (overlay.is_object()) {
    for (const auto& [key, value] : overlay.items()) out[key] = value;
  }
  return out;
}

Result<OrderedJson> normalize_args(const OrderedJson& value) {
  if (value.is_null()) return OrderedJson::object();
  if (value.is_object()) return value;
  return fail(fmt::format("args must be an object, got {}", json::dump(value)));
}

OrderedJson collect_flat_fields(const OrderedJson& object) {
  OrderedJson out = OrderedJson::object();
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    // These keys steer the dispatch itself; let through, they would travel on as arguments of the
    // action.
    if (key == "action" || key == "actions" || key == "args") continue;
    out[key] = value;
  }
  return out;
}

Result<DispatchArgs> parse_dispatch_args(std::string_view text, std::string_view tool) {
  // Blank text is caught before the JSON parser, so it gets the same message as `{}` instead of a
  // syntax error.
  if (utf8::trim(text).empty()) return fail(fmt::format("{}: action or actions is required", tool));
  Result<OrderedJson> top = mcp::json_rpc::parse(text);
  if (!top) return fail(fmt::format("{}: invalid JSON: {}", tool, top.error().message()));
  if (!top->is_object()) return fail(fmt::format("{}: args must be a JSON object", tool));

  std::optional<std::string> action = action_of(*top);
  const auto list = top->find("actions");
  // An explicit null counts as absent. Other non-array values count as given and, without an
  // action, fail the array check further down.
  const bool has_list = list != top->end() && !list->is_null();
  if (action && has_list) return fail(fmt::format("{}: provide either `action` or `actions`, not both", tool));

  OrderedJson flat = collect_flat_fields(*top);
  // Stands before the checks on a missing action and on the list's shape, so a call wrong in both
  // ways reports its `args`. Giving both `action` and `actions` is still reported first.
  Result<OrderedJson> args = args_of(*top);
  if (!args) return std::unexpected(std::move(args.error()));

  if (!has_list) {
    if (!action) return fail(fmt::format("{}: action or actions is required", tool));
    return Single{std::move(*action), merge_args(flat, *args)};
  }
  if (!list->is_array()) return fail(fmt::format("{}: actions must be an array", tool));
  if (list->empty()) return fail(fmt::format("{}: actions must be a non-empty array", tool));
  // The length is checked before any entry is parsed, so 21 entries fail on size even when one of
  // them is malformed.
  if (list->size() > kMaxStackSteps) {
    return fail(fmt::format("{}: actions length {} exceeds max {}", tool, list->size(), kMaxStackSteps));
  }
  Stack stack;
  stack.steps.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    Result<StackStep> step = parse_step((*list)[i], i, tool);
    if (!step) return std::unexpected(std::move(step.error()));
    stack.steps.push_back(std::move(*step));
  }
  stack.shared = merge_args(flat, *args);
  return stack;
}

// A failing step is not an error of this coroutine: it becomes the last record, and callers must
// look at `stopped`. With steps a, b and c where b fails, `results` holds two records,
// `failed_index` is 1 and c never starts.
asio::awaitable<StackOutcome> run_stack(OrderedJson shared, std::vector<StackStep> steps, StepFn step) {
  StackOutcome outcome;
  outcome.results.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    StepResult record;
    record.action = steps[i].action;
    record.index = i;
    // A fresh merge for each step, with `shared` as the base: the step's own keys win and do not
    // leak into later steps.
    OrderedJson merged = merge_args(shared, steps[i].args);
    std::string action = steps[i].action;
    ToolResult<std::string> got = co_await step(i, std::move(action), std::move(merged));
    if (got) {
      record.output = std::move(*got);
      record.ok = true;
      outcome.results.push_back(std::move(record));
      continue;
    }
    // The step's error text is embedded whole, so a pause or deny marker in it can still be found
    // by outcome_pauses_or_denies.
    record.error = fmt::format("actions[{}] ({}): {}", i, record.action, got.error().display());
    outcome.results.push_back(std::move(record));
    outcome.stopped = true;
    outcome.failed_index = i;
    break;
  }
  co_return outcome;
}

// Works in two passes, because how many images to drop is known only once every record has been
// read. The first renders the records and notes which result each image belongs to; the second
// marks the results that lose one.
std::string StackOutcome::to_tool_text() const {
  struct Image {
    tool_media::ToolImagePart part;
    size_t result;  // position in `rendered`
  };
  std::vector<OrderedJson> rendered;
  std::vector<Image> images;
  rendered.reserve(results.size());
  for (const StepResult& r : results) {
    OrderedJson item = OrderedJson::object();
    item["index"] = r.index;
    item["action"] = r.action;
    item["ok"] = r.ok;
    if (r.ok) {
      tool_media::ParsedToolImages parsed = tool_media::parse_tool_output_for_images(r.output.value_or(""));
      // rendered.size() is the position this item is about to take, so this must run before the
      // push_back below.
      for (tool_media::ToolImagePart& part : parsed.parts) images.push_back({std::move(part), rendered.size()});
      std::optional<OrderedJson> value = tool_media::parse_ordered(parsed.text);
      item["result"] = value ? std::move(*value) : OrderedJson(std::move(parsed.text));
    } else {
      item["error"] = r.error.value_or("");
    }
    rendered.push_back(std::move(item));
  }

  // The comparison keeps the unsigned subtraction from wrapping: three images drop one, a single
  // image drops none. Images are counted, not steps.
  const size_t dropped = images.size() > kKeptImages ? images.size() - kKeptImages : 0;
  for (size_t i = 0; i < dropped; ++i) {
    OrderedJson& result = rendered[images[i].result]["result"];
    // A result that is not an object has no room for the marks; its image is left out all the
    // same.
    if (!result.is_object()) continue;
    result["image_attached"] = false;
    result["image_omitted"] = kImageSuperseded;
  }
  std::vector<tool_media::ToolImagePart> kept;
  for (size_t i = dropped; i < images.size(); ++i) kept.push_back(std::move(images[i].part));

  OrderedJson top = OrderedJson::object();
  top["results"] = std::move(rendered);
  if (stopped) {
    top["stopped"] = true;
    if (failed_index) top["failed_index"] = *failed_index;
  }
  return tool_media::build_hybrid_from_image_parts(std::move(top), kept);
}

bool carries_pause_or_deny(std::string_view text) {
  return text.find(PAUSED_MARKER) != std::string_view::npos || text.find(DENIED_MARKER) != std::string_view::npos;
}

// Only error texts are searched, so a successful output that quotes a marker does not count, even
// in a stopped stack.
bool outcome_pauses_or_denies(const StackOutcome& outcome) {
  if (!outcome.stopped) return false;
  for (const StepResult& r : outcome.results) {
    if (r.error && carries_pause_or_deny(*r.error)) return true;
  }
  return false;
}

}  // namespace tolvo::agent::tools::browser::action_stack
