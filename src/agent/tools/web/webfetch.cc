/*
 * Checks the url, waits for one of the shared web call permits, asks the manager for the page and
 * renders the reply through CutText, so the text is bounded as it is built. Failures come back as
 * tool errors, not exceptions raised here.
 */
#include "src/agent/tools/web/webfetch.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/tools/web/result_bound.h"
#include "src/manager/client.h"

namespace tolvo::agent::tools::web {
namespace {

constexpr std::string_view kDescription =
    "Fetch a URL and return the page content as clean Markdown (after JavaScript execution). Use for "
    "documentation, articles, blogs, or any web page the user references or that you discover. Returns the "
    "rendered markdown; very large pages may be truncated.";
constexpr const char* kUrlRequired = "url is required";
constexpr const char* kFailed = "webfetch: {}";

}  // namespace

std::string render_webfetch(const proto::WebFetchResponse& page, size_t limit) {
  CutText out(limit);
  out.append("URL: ");
  out.append(page.url());
  out.append('\n');
  if (!page.title().empty()) {
    out.append("Title: ");
    out.append(page.title());
    out.append('\n');
  }
  out.append('\n');
  out.append(page.markdown());
  // finish() can be called on an rvalue only, as it may move the kept text out; out is spent
  // afterwards.
  return std::move(out).finish();
}

Result<WebFetchArgs> WebFetchTool::parse_args(const json::Json& record) {
  Result<std::string> url = json::required_string(record, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  return WebFetchArgs{std::move(*url)};
}

std::string_view WebFetchTool::description() const { return kDescription; }

nlohmann::ordered_json WebFetchTool::parameters() const {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = "object";
  p["properties"]["url"] = {{"type", "string"}, {"description", "Absolute http(s) URL to fetch."}};
  p["required"] = {"url"};
  return p;
}

boost::asio::awaitable<ToolResult<std::string>> WebFetchTool::call(const llm::ToolContext&, WebFetchArgs args) const {
  // Trimming serves this test alone. It comes before the permit, so a blank url never queues
  // behind other calls.
  if (utf8::trim(args.url).empty()) co_return std::unexpected(ToolError::msg(kUrlRequired));
  std::string session = session_id_;
  // Held until the coroutine ends, so rendering is covered too. The page is declared later and so
  // is destroyed first: its memory is gone before another call may start.
  runtime::AsyncSemaphore::Permit permit = co_await web_calls_in_flight().acquire();
  Result<proto::WebFetchResponse> page = co_await client_->webfetch(std::move(session), std::move(args.url));
  if (!page) co_return std::unexpected(ToolError::msg(fmt::format(kFailed, page.error().message())));
  co_return render_webfetch(*page);
}

}  // namespace tolvo::agent::tools::web
