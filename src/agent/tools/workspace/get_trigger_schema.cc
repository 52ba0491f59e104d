/*
 * Looks up the input and output schemas of integration event triggers and returns them to the
 * model as indented JSON. `parse_text` checks only the shape of the arguments; `call` then trims,
 * limits and deduplicates the entries, asks the manager once per distinct provider, and files the
 * answers in an index keyed by lower-cased provider and event id. Each request is matched against
 * that index. A partly successful lookup returns what was found followed by the misses, and the
 * call fails when nothing was found or a provider could not be fetched.
 */
#include "src/agent/tools/workspace/get_trigger_schema.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/utf8.h"
#include "lib/json/pretty.h"
#include "src/agent/tool_media/vision_expand.h"
#include "src/agent/tools/record.h"
#include "src/agent/tools/actions/run_tool.h"
#include "src/agent/tools/schema.h"
#include "src/agent/tools/actions/tool_search.h"
#include "src/manager/client.h"

namespace tolvo::agent::tools::workspace {
namespace {

using json::OrderedJson;
using actions::tool_search::lower;

// Returned as it stands and not used as a format string; fmt would turn the double braces into
// single ones.
constexpr std::string_view kDescription =
    "Fetch input_schema (filters/poll params) and output_schema (event payload for {{ trigger.input.* }}) for one or "
    "more integration event triggers from the connected catalog. Call this before updating the TRIGGER to type "
    "integration or wiring event fields. Lookup only — does not subscribe or run anything. `name` is the catalog "
    "event id (e.g. new-issue), not the display label. Not for `mcp-` providers: test those with `flows` "
    "`action=test_trigger`.";
constexpr std::string_view kTriggersDescription =
    "Triggers to look up (max 20). Each entry is provider + catalog event id from the compact trigger list.";
constexpr std::string_view kProviderDescription = "Connected integration provider.";
constexpr std::string_view kNameDescription = "Catalog event id used as trigger_ref.name (e.g. new-issue).";

// Serves both as `maxItems` in the schema and as the limit in `call`. The "max 20" in the triggers
// description is plain text and has to be changed with it.
constexpr size_t kMaxTriggers = 20;
// Indented text grows with the depth of each line: the results are formatted
// up to this size (the model sees the first kFreshTextLimit bytes).
constexpr size_t kMaxFormattedBytes = 4 * tool_media::kFreshTextLimit;
constexpr size_t kListedIds = 20;
constexpr std::string_view kEmpty = "triggers must be a non-empty array";
// The templates go through `fmt::runtime`, so a placeholder without an argument is not caught at
// compile time but throws when the message is built.
constexpr std::string_view kTooMany = "triggers max is {} per call; got {}";
constexpr std::string_view kBlank = "each trigger requires non-empty provider and name (catalog event id)";
constexpr std::string_view kFetchFailed = "get_triggers({}): {}";
constexpr std::string_view kNoSuchId = "{}/{}: no such event id. `{}` event ids: {}";
constexpr std::string_view kNoTriggers =
    "{}/{}: `{}` has no integration triggers. For an `mcp-` provider, use `flows` `action=test_trigger` with a tool "
    "from its `mcp_trigger_tools`.";

// Provider and name are taken from the manager's answer, so the model sees the catalog's own
// spelling and not the one it asked with.
OrderedJson found_trigger(const proto::Trigger& t) {
  OrderedJson o = OrderedJson::object();
  o["provider"] = t.provider();
  o["name"] = t.id();
  o["label"] = t.name();
  o["description"] = t.description();
  o["delivery"] = t.delivery();
  o["input_schema"] = get_trigger_schema::parse_schema_bytes(t.input_schema());
  o["output_schema"] = get_trigger_schema::parse_schema_bytes(t.output_schema());
  return o;
}

}  // namespace

namespace get_trigger_schema {

// Has no failure result, so one bad schema does not spoil the lookup: empty bytes give `{}`, text
// nested too deeply gives the depth error as a string, and text that is not JSON comes back as a
// string.
OrderedJson parse_schema_bytes(std::string_view bytes) {
  if (bytes.empty()) return OrderedJson::object();
  // Has to come before the parse, so that text beyond the depth limit is not built into a tree.
  if (Result<void> bounded = json::check_depth(bytes); !bounded) return OrderedJson(bounded.error().message());
  // With the last argument false, nlohmann returns a discarded value for bad JSON and does not
  // throw.
  OrderedJson value = OrderedJson::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded()) return OrderedJson(utf8::lossy(bytes));
  return value;
}

// Writes one line per miss in the order given. The index must have been built with lower-cased
// providers, as `call` does.
std::string trigger_miss_message(const std::vector<TriggerRefArgs>& misses, const TriggerIndex& index) {
  std::vector<std::string> lines;
  for (const TriggerRefArgs& m : misses) {
    // A provider absent from the index and one with no triggers get the same line, which points to
    // `test_trigger`.
    auto entry = index.find(lower(m.provider));
    if (entry != index.end() && !entry->second.empty()) {
      std::vector<std::string> ids;
      for (const auto& [id, _] : entry->second) ids.push_back(id);
      // The hash map has no useful order, so the ids are sorted before the cut. Of 25 ids the
      // first 20 by byte order are listed. They are the index keys and so appear in lower case.
      std::sort(ids.begin(), ids.end());
      if (ids.size() > kListedIds) ids.resize(kListedIds);
      lines.push_back(fmt::format(fmt::runtime(kNoSuchId), m.provider, m.name, m.provider, fmt::join(ids, ", ")));
    } else {
      lines.push_back(fmt::format(fmt::runtime(kNoTriggers), m.provider, m.name, m.provider));
    }
  }
  // Runs over the finished text because it mixes names from the arguments with ids from the
  // manager.
  return actions::run_tool::neutralize_markers(fmt::format("trigger(s) not found:\n{}", fmt::join(lines, "\n")));
}

}  // namespace get_trigger_schema

// Stops at the first entry of the wrong shape and returns its error. Blank names, an empty list
// and too many entries pass here and are refused by `call`.
Result<GetTriggerSchemaArgs> GetTriggerSchemaTool::parse_text(std::string_view text) {
  Result<json::Json> value = parse_nested_arguments(text);
  if (!value) return std::unexpected(std::move(value.error()));
  Result<Record> record = Record::of(*value, "GetTriggerSchemaArgs", 1);
  if (!record) return std::unexpected(std::move(record.error()));
  Result<const json::Json*> list = record->required_list(0, "triggers");
  if (!list) return std::unexpected(std::move(list.error()));
  GetTriggerSchemaArgs args;
  // The list is reached through a pointer and not copied, so `value` and `record` have to stay
  // alive until the loop ends.
  for (const json::Json& entry : **list) {
    Result<Record> ref = Record::of(entry, "TriggerRefArgs", 2);
    if (!ref) return std::unexpected(std::move(ref.error()));
    Result<std::string> provider = ref->required_string(0, "provider");
    if (!provider) return std::unexpected(std::move(provider.error()));
    Result<std::string> name = ref->required_string(1, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    args.triggers.push_back({std::move(*provider), std::move(*name)});
  }
  return args;
}

std::string_view GetTriggerSchemaTool::description() const { return kDescription; }

// The provider enum comes from `providers_`, so the schema depends on the tool instance it is
// asked of.
nlohmann::ordered_json GetTriggerSchemaTool::parameters() const {
  OrderedJson provider = OrderedJson::object();
  provider["type"] = "string";
  provider["enum"] = providers_;
  provider["description"] = kProviderDescription;
  OrderedJson name = OrderedJson::object();
  name["type"] = "string";
  name["description"] = kNameDescription;
  OrderedJson item_properties = OrderedJson::object();
  item_properties["provider"] = std::move(provider);
  item_properties["name"] = std::move(name);
  OrderedJson items = OrderedJson::object();
  items["type"] = "object";
  items["properties"] = std::move(item_properties);
  // nlohmann makes an array from a list of plain strings; only a list of name and value pairs
  // would become an object.
  items["required"] = {"provider", "name"};
  OrderedJson triggers = OrderedJson::object();
  triggers["type"] = "array";
  triggers["description"] = kTriggersDescription;
  triggers["minItems"] = 1;
  triggers["maxItems"] = kMaxTriggers;
  triggers["items"] = std::move(items);
  OrderedJson properties = OrderedJson::object();
  properties["triggers"] = std::move(triggers);
  return object_schema(std::move(properties), {"triggers"});
}

boost::asio::awaitable<ToolResult<std::string>> GetTriggerSchemaTool::call(const llm::ToolContext&, Args args) const {
  if (args.triggers.empty()) co_return std::unexpected(ToolError::msg(std::string(kEmpty)));
  // Counts the entries as sent, before duplicates are dropped: 21 copies of one trigger are
  // refused.
  if (args.triggers.size() > kMaxTriggers) {
    co_return std::unexpected(
        ToolError::msg(fmt::format(fmt::runtime(kTooMany), kMaxTriggers, args.triggers.size())));
  }
  std::vector<TriggerRefArgs> requests;
  std::unordered_set<std::string> keys;
  for (const TriggerRefArgs& t : args.triggers) {
    TriggerRefArgs r{std::string(utf8::trim(t.provider)), std::string(utf8::trim(t.name))};
    // One blank entry refuses the whole call, before any request is sent.
    if (r.provider.empty() || r.name.empty()) co_return std::unexpected(ToolError::msg(std::string(kBlank)));
    // Duplicates are recognised without regard to case or outer spaces: `GitHub`/`New-Issue` and `
    // github `/`new-issue` both give `github::new-issue`. The first spelling is kept and the order
    // stays that of the arguments.
    if (keys.insert(fmt::format("{}::{}", lower(r.provider), lower(r.name))).second) requests.push_back(std::move(r));
  }

  get_trigger_schema::TriggerIndex index;
  for (const TriggerRefArgs& r : requests) {
    std::string key = lower(r.provider);
    // Three triggers of one provider cost a single request. Providers are fetched one after
    // another.
    if (index.contains(key)) continue;
    proto::GetTriggersRequest request;
    request.set_provider(r.provider);
    Result<proto::Triggers> answer = co_await client_->get_triggers(std::move(request));
    // A failed fetch ends the call, and the results of providers already fetched are dropped with
    // it.
    if (!answer) {
      co_return std::unexpected(ToolError::msg(
          actions::run_tool::neutralize_markers(fmt::format(fmt::runtime(kFetchFailed), r.provider, answer.error().message()))));
    }
    std::unordered_map<std::string, OrderedJson> by_id;
    for (const proto::Trigger& t : answer->triggers()) {
      // Triggers without an id are skipped, as nothing could match them. If two ids differ only in
      // case, the later one replaces the earlier.
      if (!t.id().empty()) by_id[lower(t.id())] = found_trigger(t);
    }
    index.emplace(std::move(key), std::move(by_id));
  }

  OrderedJson results = OrderedJson::array();
  std::vector<TriggerRefArgs> misses;
  for (TriggerRefArgs& r : requests) {
    // The iterator needs no check: the loop above has either indexed each requested provider or
    // ended the call.
    const auto provider = index.find(lower(r.provider));
    const auto hit = provider->second.find(lower(r.name));
    if (hit != provider->second.end()) {
      results.push_back(hit->second);
    } else {
      // Moving out of `r` is fine here because `requests` is not read again.
      misses.push_back(std::move(r));
    }
  }
  // There is at least one request at this point, so empty results mean that `misses` is not empty.
  if (results.empty()) co_return std::unexpected(ToolError::verbatim(get_trigger_schema::trigger_miss_message(misses, index)));
  std::string out = actions::run_tool::neutralize_markers(json::dump_pretty(results, kMaxFormattedBytes).text);
  // Added after the size limit was applied to the results, so the list of misses is not cut by it.
  // The message has already had its markers neutralized.
  if (!misses.empty()) out += "\n\nNot found:\n" + get_trigger_schema::trigger_miss_message(misses, index);
  co_return out;
}

}  // namespace tolvo::agent::tools::workspace
