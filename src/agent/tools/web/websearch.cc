/*
 * Turns a model's search arguments into one request to the workspace manager and the reply into a
 * numbered text list. parse_args builds the typed record; call then checks the query, waits for a
 * permit from web_calls_in_flight(), sends the request and hands a good reply to render_websearch.
 * Failures travel as error values, and nothing in the tool changes between calls.
 */
#include "src/agent/tools/web/websearch.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/tools/web/result_bound.h"
#include "src/manager/client.h"

namespace tolvo::agent::tools::web {
namespace {

constexpr std::string_view kDescription =
    "Search the web and return the top results (title, URL, snippet). Use for finding documentation, current "
    "information, or URLs to then fetch with webfetch. Returns up to num_results results. Set `category` to "
    "narrow the search to a specialized Exa index.";
constexpr std::string_view kCategoryDescription =
    "Optional Exa category hint that routes the query through a specialized index. One of: \"general\" "
    "(default, no filter), \"company\", \"research paper\", \"news\", \"personal site\", \"financial report\", "
    "\"people\", \"pdf\", \"tweet\", \"github\", \"linkedin\". Pick the category that best matches the "
    "information being sought.";
constexpr const char* kQueryRequired = "query is required";
constexpr const char* kFailed = "websearch: {}";
constexpr const char* kNoResults = "No results found.";

}  // namespace

std::string render_websearch(const proto::WebSearchResponse& results, size_t limit) {
  if (results.results_size() == 0) return kNoResults;
  // Numbering, line feeds and indentation go through the same CutText as the titles and snippets,
  // so they count towards the limit too.
  CutText out(limit);
  int n = 0;
  for (const proto::WebSearchResult& r : results.results()) {
    // n still counts the entries already written, so the first gets no separator and ++n then
    // numbers it 1.
    if (n > 0) out.append("\n\n");
    out.append(fmt::format("{}. ", ++n));
    out.append(r.title());
    out.append("\n   ");
    out.append(r.url());
    if (!r.snippet().empty()) {
      out.append("\n   ");
      out.append(r.snippet());
    }
  }
  return std::move(out).finish();
}

Result<WebSearchArgs> WebSearchTool::parse_args(const json::Json& record) {
  Result<std::string> query = json::required_string(record, "query");
  if (!query) return std::unexpected(std::move(query.error()));
  Result<std::optional<int32_t>> count = json::optional_i32(record, "num_results");
  if (!count) return std::unexpected(std::move(count.error()));
  Result<std::optional<std::string>> category = json::optional_string(record, "category");
  if (!category) return std::unexpected(std::move(category.error()));
  // An absent count or category stays nullopt, so call passes on the absence instead of a default.
  return WebSearchArgs{std::move(*query), *count, std::move(*category)};
}

std::string_view WebSearchTool::description() const { return kDescription; }

nlohmann::ordered_json WebSearchTool::parameters() const {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = "object";
  // props refers into p, and ordered_json keeps its members in a vector: adding another member to
  // p may move them, so props must be filled before "required" is set.
  nlohmann::ordered_json& props = p["properties"];
  props["query"] = {{"type", "string"}, {"description", "Natural language search query."}};
  props["num_results"] = {{"type", "integer"},
                          {"description", "Maximum number of results to return. Default 10, max 20."}};
  props["category"] = {{"type", "string"}, {"description", kCategoryDescription}};
  p["required"] = {"query"};
  return p;
}

boost::asio::awaitable<ToolResult<std::string>> WebSearchTool::call(const llm::ToolContext&,
                                                                    WebSearchArgs args) const {
  // Trimming serves only this test; " cats " is sent with its spaces. A blank query takes no
  // permit.
  if (utf8::trim(args.query).empty()) co_return std::unexpected(ToolError::msg(kQueryRequired));
  std::string session = session_id_;
  // Named so that it lives until the coroutine ends and spans the request; a discarded temporary
  // would be destroyed before the search starts.
  runtime::AsyncSemaphore::Permit permit = co_await web_calls_in_flight().acquire();
  Result<proto::WebSearchResponse> found = co_await client_->websearch(
      std::move(session), std::move(args.query), args.num_results, std::move(args.category));
  if (!found) co_return std::unexpected(ToolError::msg(fmt::format(kFailed, found.error().message())));
  co_return render_websearch(*found);
}

}  // namespace tolvo::agent::tools::web
