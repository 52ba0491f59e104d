/*
 * Answers a topic query with matching slugs from a catalog index file. parse_args turns the JSON
 * record into Args or an error; call then trims the query, settles the limit, runs
 * search_catalog_index through run_blocking_or_text and prints the hits as escaped skill blocks. A
 * blank query or a failed search comes back as an error, while an empty result is an ordinary
 * answer that suggests what to try next.
 */
#include "src/agent/tools/skills/search_skills.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/skills/render.h"
#include "src/agent/skills/search.h"
#include "src/agent/tools/blocking.h"

namespace tolvo::agent::tools::skills {
namespace {

constexpr std::string_view kDescription =
    "Search the workspace skill catalog (marketing, SEO, and company playbooks) by topic. Returns matching slugs and "
    "short descriptions. Then call load_skill with the slug (category/name) to load instructions. Do not use this for "
    "capabilities already covered by tools (generate_image, websearch, run_tool, browser). Platform skills listed in "
    "<available_skills> do not need a search.";
constexpr std::string_view kQueryRequired = "query is required";
// Used as fmt format strings: the placeholders must match the arguments in call, and a literal
// brace would have to be doubled.
constexpr std::string_view kTaskFailed = "search_skills: {}";
constexpr std::string_view kNoMatch =
    "No workspace catalog skills matched `{}`. Retry with a broader query, or use a platform tool (generate_image, "
    "websearch, run_tool) if the task does not need a playbook.";
constexpr std::string_view kHeader = "Workspace catalog matches for `{}`. Call `load_skill` with `name` to load instructions.\n";
constexpr std::string_view kHit = "  <skill>\n    <name>{}</name>\n    <description>{}</description>\n  </skill>\n";

}  // namespace

Result<SearchSkillsArgs> SearchSkillsTool::parse_args(const json::Json& record) {
  SearchSkillsArgs a;
  auto query = json::required_string(record, "query");
  if (!query) return fail(std::move(query.error()));
  a.query = std::move(*query);
  auto limit = json::optional_i64(record, "limit");
  if (!limit) return fail(std::move(limit.error()));
  a.limit = *limit;
  return a;
}

std::string_view SearchSkillsTool::description() const { return kDescription; }

nlohmann::ordered_json SearchSkillsTool::parameters() const {
  nlohmann::ordered_json p;
  p["type"] = "object";
  p["properties"]["query"] = {{"type", "string"},
                              {"description", "Natural-language topic (e.g. \"google ads copy\", \"seo audit\")."}};
  p["properties"]["limit"] = {{"type", "integer"}, {"description", "Max matches to return (default 8, max 15)."}};
  // A lone string in braces becomes the array ["query"], whereas the brace lists of key and value
  // pairs above become objects.
  p["required"] = {"query"};
  return p;
}

boost::asio::awaitable<ToolResult<std::string>> SearchSkillsTool::call(const llm::ToolContext&, Args args) const {
  std::string q(utf8::trim(args.query));
  if (q.empty()) co_return std::unexpected(ToolError::msg(std::string(kQueryRequired)));
  // Absent, zero and negative limits all become 8. No upper bound is applied here; the search
  // itself stops at 15, so a limit of 50 yields at most 15 hits.
  const uint64_t limit = args.limit && *args.limit > 0 ? static_cast<uint64_t>(*args.limit) : kDefaultLimit;
  // The work holds copies of the path and query, so it refers to neither the tool nor this
  // coroutine's frame.
  auto work = [index = index_, q, limit] { return agent::skills::search::search_catalog_index(index, q, limit); };
  auto hits = co_await run_blocking_or_text(std::move(work));
  if (!hits) co_return std::unexpected(ToolError::msg(fmt::format(kTaskFailed, hits.error())));
  if (hits->empty()) co_return fmt::format(kNoMatch, q);
  std::string out = fmt::format(kHeader, q);
  for (const agent::skills::search::SkillHit& hit : *hits) {
    out += fmt::format(kHit, agent::skills::render::xml_escape(hit.slug), agent::skills::render::xml_escape(hit.description));
  }
  co_return out;
}

}  // namespace tolvo::agent::tools::skills
