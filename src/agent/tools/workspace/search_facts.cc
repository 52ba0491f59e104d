/*
 * Turns a memory query from the model into one SearchFacts call on the manager client, and the
 * reply into numbered plain text. Arguments are decoded and type-checked first, and a blank query
 * is refused before the client is called. The reply and a failed call's message both pass through
 * neutralize_markers before they are returned. A call reads the client handle and session id but
 * changes neither, which lets calls share one tool.
 */
#include "src/agent/tools/workspace/search_facts.h"

#include <utility>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/tools/record.h"
#include "src/agent/tools/actions/run_tool.h"
#include "src/agent/tools/schema.h"
#include "src/manager/client.h"

namespace tolvo::agent::tools::workspace {
namespace {

using json::OrderedJson;

constexpr std::string_view kDescription =
    "Search this workspace's memory of past conversations: decisions, preferences, people, teams, and projects. Call "
    "this before asking the user something they may already have answered, or before repeating work from another "
    "thread. Do not use it for files in the project (grep / read) or for live public information (websearch). "
    "Personal values are stored and returned as `<<kind::id>>` placeholders: put a placeholder from the conversation "
    "in the query as is to look that value up.";

constexpr std::string_view kQueryRequired = "query is required";
constexpr std::string_view kFailed = "search_memory: {}";
constexpr std::string_view kNoMemories = "No memories found.";

}  // namespace

namespace search_facts {

std::string format_facts(const proto::SearchFactsResponse& reply) {
  if (reply.results().empty()) return std::string(kNoMemories);
  std::string out;
  int n = 0;
  for (const proto::SearchFactResult& r : reply.results()) {
    // Here n is still the number of facts already written, as ++n runs in the next statement. The
    // break therefore goes between facts, with none after the last.
    if (n > 0) out += '\n';
    out += fmt::format("{}. {}", ++n, r.fact());
    // has_score tells a missing score from a real 0, which prints as "(score: 0.0000)".
    if (r.has_score()) out += fmt::format(" (score: {:.4f})", r.score());
  }
  return out;
}

}  // namespace search_facts

SearchFactsTool::SearchFactsTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id)
    : client_(std::move(client)), session_id_(std::move(session_id)) {}

Result<SearchFactsArgs> SearchFactsTool::parse_text(std::string_view text) {
  Result<json::Json> value = parse_nested_arguments(text);
  if (!value) return std::unexpected(std::move(value.error()));
  // The 2 is the field count: an array of three elements fails here. Indexes 0 and 1 below are the
  // array positions.
  Result<Record> r = Record::of(*value, "SearchFactsArgs", 2);
  if (!r) return std::unexpected(std::move(r.error()));
  Result<std::string> query = r->required_string(0, "query");
  if (!query) return std::unexpected(std::move(query.error()));
  // Only the type is checked. Absent or null gives nullopt, 0 and -3 pass, and 2.5 is an error.
  Result<std::optional<int32_t>> limit = r->optional_i32(1, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  return SearchFactsArgs{std::move(*query), *limit};
}

std::string_view SearchFactsTool::description() const { return kDescription; }

nlohmann::ordered_json SearchFactsTool::parameters() const {
  OrderedJson properties = OrderedJson::object();
  properties["query"] = {
      {"type", "string"},
      {"description", "Natural language query for decisions, preferences, people, teams, or projects to recall"}};
  properties["limit"] = {{"type", "integer"}, {"description", "Maximum number of results to return (default: 10)"}};
  return object_schema(std::move(properties), {"query"});
}

boost::asio::awaitable<ToolResult<std::string>> SearchFactsTool::call(const llm::ToolContext&, Args args) const {
  // Trimming serves this test alone; the query is sent with its spaces.
  if (utf8::trim(args.query).empty()) co_return std::unexpected(ToolError::msg(std::string(kQueryRequired)));
  Result<proto::SearchFactsResponse> reply = co_await client_->search_facts(session_id_, std::move(args.query), args.limit);
  if (!reply) {
    co_return std::unexpected(
        ToolError::msg(actions::run_tool::neutralize_markers(fmt::format(fmt::runtime(kFailed), reply.error().message()))));
  }
  // Formatting comes first, so the replacement covers the text of every fact.
  co_return actions::run_tool::neutralize_markers(search_facts::format_facts(*reply));
}

}  // namespace tolvo::agent::tools::workspace
