/*
 * Joins connections and actions under provider names, then uses the result to tell a model what it
 * may call and to check what it asked for. Fetched integration actions are filtered and sorted,
 * and MCP tools are turned into the same action type, so the description and schema builders can
 * treat both alike. Connections are reduced to an index of trimmed ids per provider, which the
 * connection check and both builders read. The required-input check works from one action's own
 * schema bytes. Schemas can nest to any depth, so parsing, writing and the null walk all stop at
 * kMaxSchemaDepth. No state is kept between calls.
 */
#include "src/agent/tools/integrations/actions.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/utf8.h"

namespace tolvo::agent::tools::integrations::actions {
namespace {

using json::OrderedJson;

// Placeholders are filled by position at run time: provider as written, provider without the
// prefix, id, list. The compiler does not check them against the call, so edit the text and its
// arguments together.
constexpr std::string_view kSkillNameMessage =
    "provider `{}` is a skill name, not a provider. Use provider `{}` (connection_id `{}` is correct). Valid "
    "connections:\n{}";
// Takes six arguments in this order: id, owner, given provider, owner, given provider, list. The
// repeats are deliberate, because positional placeholders consume one argument each.
constexpr std::string_view kOtherOwnerMessage =
    "connection_id `{}` belongs to provider `{}`, not `{}`. The connection_id is valid — change `provider` to `{}`, or "
    "pick a connection_id from the `{}` line. Valid connections:\n{}";
constexpr std::string_view kUnknownIdMessage =
    "Unknown connection_id `{}` for provider `{}`. Copy connection_id character-for-character from the Connections "
    "list. Valid connections:\n{}";

// Ends with a blank line because "Connected:" and the provider lines are appended directly after
// it.
constexpr std::string_view kDescriptionIntro =
    "Run one action of a connected integration or MCP server (`mcp_<server>`).\nBefore calling, get the action's "
    "inputs with `tool_search` — `select` every action you are about to use in one call, or `query` by keywords "
    "(with `provider`) when you don't know the name — unless they are already in this conversation. Do not guess "
    "input keys.\nIntegrations need a `connection_id` from their line below; MCP servers take none. `provider` is the "
    "bare name that starts the line.\n\n";
// Begins with a comma because it continues the joined name list. The number is the total count,
// not the count of names left out.
constexpr std::string_view kMoreActions = ", … ({} total; find the rest with `tool_search` `query` + `provider`)";

constexpr std::string_view kConnectionIdDescription =
    "Integrations only: a connection ID from the provider's line in this tool description (not provider-prefixed). "
    "Omit for `mcp_` providers. If the user tagged <<connection:PROVIDER:CONNECTION_ID>>, use CONNECTION_ID here and "
    "PROVIDER in `provider`.";
constexpr std::string_view kProviderDescription =
    "Provider name as it starts its line in this tool description, e.g. `google-drive` or `mcp_github`. If the user "
    "tagged <<connection:PROVIDER:CONNECTION_ID>>, use PROVIDER here.";
constexpr std::string_view kNameDescription = "Action name, exactly as listed for the provider.";
constexpr std::string_view kInputDescription = "Action input object, per the action's Input fields from `tool_search`.";
constexpr std::string_view kNeedsApprovalDescription =
    "Whether a person should approve this call before it runs. true for anything that sends, publishes, deletes, "
    "pays, shares outside the workspace, changes access, or that the user did not clearly ask for. false for reads "
    "and for changes the user asked for. Only takes effect when the project's tool approvals are set to Auto.";

// Returns an owned copy, so the result can serve as a map key or set member after the source text
// is gone.
std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

// Thrown by the parser callback to abandon a parse. It is not a JSON exception, so it needs its
// own catch clause.
struct TooDeep {};

// "provider id1, id2" lines of the index, or "(none)".
std::string valid_connections(const ConnectionIndex& index) {
  if (index.empty()) return "(none)";
  std::string out;
  for (const auto& [provider, ids] : index) {
    if (!out.empty()) out += "\n";
    out += fmt::format("{} {}", provider, fmt::join(ids, ", "));
  }
  return out;
}

// A union is needed because either side may lack a provider: an MCP server has actions but no
// connection, and a connected integration may have no catalog entry.
std::set<std::string> all_providers(const ConnectionIndex& index, const ActionCatalog& catalog) {
  std::set<std::string> out;
  for (const auto& entry : index) out.insert(entry.first);
  for (const auto& entry : catalog) out.insert(entry.first);
  return out;
}

// `depth` counts the schema itself as 1. Past the bound the answer is false, so a null hidden that
// deep counts as not allowed. Non-object schemas, such as a bare `true`, also give false.
bool allows_null_at(const OrderedJson& schema, int depth) {
  if (!schema.is_object() || depth > kMaxSchemaDepth) return false;
  // Only a real boolean counts; the string "true" does not.
  if (auto it = schema.find("nullable"); it != schema.end() && it->is_boolean() && it->get<bool>()) return true;
  if (auto it = schema.find("type"); it != schema.end()) {
    if (it->is_string() && it->get_ref<const std::string&>() == "null") return true;
    if (it->is_array()) {
      for (const OrderedJson& t : *it) {
        if (t.is_string() && t.get_ref<const std::string&>() == "null") return true;
      }
    }
  }
  // One branch that admits null is enough for a union. Other keywords, such as allOf, enum and
  // const, are not consulted.
  for (const char* key : {"anyOf", "oneOf"}) {
    auto it = schema.find(key);
    if (it == schema.end() || !it->is_array()) continue;
    for (const OrderedJson& member : *it) {
      if (allows_null_at(member, depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace

bool depth_within(const OrderedJson& value, int max_depth) {
  // An explicit stack replaces recursion, so a very deep value uses heap rather than call stack.
  // The root starts at depth 1, and scalars are skipped before the depth test: with max_depth 1,
  // `[5]` passes and `[[]]` fails.
  std::vector<std::pair<const OrderedJson*, int>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth > max_depth) return false;
    for (const OrderedJson& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return true;
}

std::optional<OrderedJson> parse_schema(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  int depth = 0;
  // Tracks the open arrays and objects while parsing: `[[]]` moves the count through 1, 2, 1, 0.
  const OrderedJson::parser_callback_t bound = [&depth](int, OrderedJson::parse_event_t event, OrderedJson&) {
    if (event == OrderedJson::parse_event_t::object_start || event == OrderedJson::parse_event_t::array_start) {
      // Throwing stops the parse at the first bracket beyond the bound. Returning false would only
      // discard the value and let parsing continue.
      if (++depth > kMaxSchemaDepth) throw TooDeep{};
    } else if (event == OrderedJson::parse_event_t::object_end || event == OrderedJson::parse_event_t::array_end) {
      --depth;
    }
    return true;
  };
  try {
    return OrderedJson::parse(bytes.begin(), bytes.end(), bound);
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const OrderedJson::exception&) {
    return std::nullopt;
  }
}

ActionCatalog aggregate_actions(const Connections& connections,
                                const std::map<std::string, std::vector<proto::Action>>& fetched) {
  // Collects disabled ids from all connections of a provider before any action is looked at, so
  // one connection's setting applies to the provider whatever the connection order.
  std::map<std::string, std::set<std::string>> disabled;
  for (const proto::Connection& c : connections) {
    std::string provider = trimmed(c.provider());
    if (provider.empty()) continue;
    std::set<std::string>& set = disabled[provider];
    for (const std::string& id : c.disabled_action_i_ds()) set.insert(trimmed(id));
  }
  ActionCatalog catalog;
  for (const auto& [key, list] : fetched) {
    std::string provider = trimmed(key);
    if (provider.empty()) continue;
    const auto off = disabled.find(provider);
    std::vector<proto::Action> kept;
    for (const proto::Action& a : list) {
      if (off != disabled.end() && off->second.contains(trimmed(a.id()))) continue;
      kept.push_back(a);
    }
    // Stability matters because names may repeat: actions with equal names stay in fetched order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const proto::Action& a, const proto::Action& b) { return a.name() < b.name(); });
    // Stored even when the list is empty, so the provider still appears in the description and in
    // the provider enum.
    catalog[key] = std::move(kept);
  }
  return catalog;
}

std::vector<proto::Action> mcp_tool_actions(std::string_view server, const std::vector<tools::mcp::McpToolInfo>& tools) {
  std::vector<proto::Action> out;
  out.reserve(tools.size());
  for (const tools::mcp::McpToolInfo& t : tools) {
    // The id is left unset, as no id is taken from the tool.
    proto::Action& a = out.emplace_back();
    a.set_name(t.name);
    a.set_provider(std::string(server));
    a.set_description(t.description);
    // Depth is checked before dumping. A schema that is too deep leaves the field empty, and the
    // action itself is still listed.
    if (depth_within(t.input_schema, kMaxSchemaDepth)) a.set_input_schema(json::dump(t.input_schema));
    if (t.output_schema && depth_within(*t.output_schema, kMaxSchemaDepth)) {
      a.set_output_schema(json::dump(*t.output_schema));
    }
  }
  return out;
}

ConnectionIndex connections_by_provider(const Connections& connections) {
  ConnectionIndex index;
  for (const proto::Connection& c : connections) {
    std::string provider = trimmed(c.provider());
    std::string id = trimmed(c.connection_id());
    // Skipping blanks here means an empty id can never match in the connection check.
    if (provider.empty() || id.empty()) continue;
    index[std::move(provider)].insert(std::move(id));
  }
  return index;
}

// Tries the exact pair first, then the prefixed provider name, then other owners of the id, so the
// most specific correction wins. An empty id is in no index built by connections_by_provider and
// ends at the unknown-id message.
std::optional<std::string> validate_run_tool_connection(std::string_view provider_text, std::string_view id_text,
                                                        const ConnectionIndex& index) {
  const std::string provider = trimmed(provider_text);
  const std::string id = trimmed(id_text);
  auto holds = [&](std::string_view p) {
    auto it = index.find(std::string(p));
    return it != index.end() && it->second.contains(id);
  };
  if (holds(provider)) return std::nullopt;
  const std::string list = valid_connections(index);
  if (provider.size() >= kInternalPrefix.size() && provider.starts_with(kInternalPrefix)) {
    const std::string_view rest = std::string_view(provider).substr(kInternalPrefix.size());
    // The prefix message is used only if the bare provider really holds the id, since it states
    // that the id is correct. Otherwise the search below still runs.
    if (holds(rest)) return fmt::format(fmt::runtime(kSkillNameMessage), provider, rest, id, list);
  }
  // If several providers hold the id, the first in map order is named: an id under both `asana`
  // and `zoom` reports `asana`.
  for (const auto& [owner, ids] : index) {
    if (ids.contains(id)) {
      return fmt::format(fmt::runtime(kOtherOwnerMessage), id, owner, provider, owner, provider, list);
    }
  }
  return fmt::format(fmt::runtime(kUnknownIdMessage), id, provider, list);
}

bool allows_null(const OrderedJson& schema) { return allows_null_at(schema, 1); }

std::vector<std::string> missing_required_inputs(const proto::Action& action, const OrderedJson& input) {
  std::vector<std::string> missing;
  const std::optional<OrderedJson> schema = parse_schema(action.input_schema());
  // Without a usable schema nothing can be called missing, so the check passes.
  if (!schema || !schema->is_object()) return missing;
  const auto required = schema->find("required");
  if (required == schema->end() || !required->is_array()) return missing;
  const auto properties = schema->find("properties");
  const bool has_properties = properties != schema->end() && properties->is_object();
  for (const OrderedJson& member : *required) {
    // Non-string members are skipped, while a key listed twice is reported twice.
    if (!member.is_string()) continue;
    const std::string& key = member.get_ref<const std::string&>();
    // Input that is not an object has no keys, so all required keys are reported.
    bool absent = !input.is_object();
    if (!absent) {
      const auto value = input.find(key);
      if (value == input.end()) {
        absent = true;
      } else if (value->is_null()) {
        bool null_ok = false;
        if (has_properties) {
          const auto property = properties->find(key);
          // A null value counts as present only when the property is declared and its schema
          // admits null; a null for an undeclared property is missing.
          null_ok = property != properties->end() && allows_null(*property);
        }
        absent = !null_ok;
      }
    }
    if (absent) missing.push_back(key);
  }
  return missing;
}

std::string build_run_tool_description(const Connections& connections, const ActionCatalog& catalog) {
  const ConnectionIndex index = connections_by_provider(connections);
  std::string out(kDescriptionIntro);
  out += "Connected:\n";
  const std::set<std::string> providers = all_providers(index, catalog);
  if (providers.empty()) return out + "(none)";
  for (const std::string& provider : providers) {
    out += provider;
    if (auto it = index.find(provider); it != index.end()) {
      std::vector<std::string> entries;
      for (const std::string& id : it->second) {
        std::string label;
        for (const proto::Connection& c : connections) {
          // The index holds trimmed values, so the raw fields must be trimmed to match. The first
          // matching connection decides the label, even if that label is blank.
          if (trimmed(c.provider()) == provider && trimmed(c.connection_id()) == id) {
            label = trimmed(c.label());
            break;
          }
        }
        entries.push_back(label.empty() ? id : fmt::format("{} ({})", id, label));
      }
      out += fmt::format(" — connections: {}", fmt::join(entries, ", "));
    }
    auto it = catalog.find(provider);
    if (it != catalog.end() && !it->second.empty()) {
      std::vector<std::string> names;
      for (const proto::Action& a : it->second) names.push_back(a.name());
      // Sorted on a copy, because MCP actions arrive in the server's list order.
      std::sort(names.begin(), names.end());
      // MCP servers get a longer list. With 21 names an integration shows 20 and then the total of
      // 21, while exactly 20 names get no such note.
      const size_t limit = provider.starts_with("mcp_") ? 50 : 20;
      const size_t shown = std::min(limit, names.size());
      out += fmt::format(" — actions: {}", fmt::join(names.begin(), names.begin() + shown, ", "));
      if (names.size() > limit) out += fmt::format(fmt::runtime(kMoreActions), names.size());
    } else {
      out += " — actions: none listed";
    }
    out += "\n";
  }
  // Drops the line break added after the last provider.
  return std::string(utf8::trim_end(out));
}

RunToolSchemaInputs run_tool_schema_inputs(const Connections& connections, const ActionCatalog& catalog) {
  const ConnectionIndex index = connections_by_provider(connections);
  RunToolSchemaInputs inputs;
  // Ids of all providers share one set, so the schema cannot tie an id to its provider;
  // validate_run_tool_connection checks the pair.
  for (const auto& entry : index) inputs.connection_ids.insert(entry.second.begin(), entry.second.end());
  inputs.providers = all_providers(index, catalog);
  return inputs;
}

OrderedJson build_run_tool_schema(const Connections& connections, const ActionCatalog& catalog) {
  return build_run_tool_schema(run_tool_schema_inputs(connections, catalog));
}

OrderedJson build_run_tool_schema(const RunToolSchemaInputs& inputs) {
  const std::set<std::string>& ids = inputs.connection_ids;
  const std::set<std::string>& providers = inputs.providers;

  OrderedJson connection_id = {{"type", "string"}, {"description", kConnectionIdDescription}};
  // The enum is left out when there are no ids, since an empty enum would admit no value.
  if (!ids.empty()) connection_id["enum"] = ids;
  OrderedJson provider = {{"type", "string"}, {"description", kProviderDescription}};
  if (!providers.empty()) provider["enum"] = providers;

  OrderedJson properties = OrderedJson::object();
  properties["connection_id"] = std::move(connection_id);
  properties["provider"] = std::move(provider);
  properties["name"] = {{"type", "string"}, {"description", kNameDescription}};
  properties["input"] = {{"type", "object"}, {"description", kInputDescription}, {"additionalProperties", true}};
  properties["needs_approval"] = {{"type", "boolean"}, {"description", kNeedsApprovalDescription}};

  // OrderedJson keeps insertion order, so the order of these assignments fixes the order of keys
  // in the written schema.
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // connection_id is not required, because MCP servers take none.
  schema["required"] = {"provider", "name", "input", "needs_approval"};
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace tolvo::agent::tools::integrations::actions
