/*
 * Builds the browser tool for a run, after asking the host once for its tool list within a time
 * limit. The answer affects only the log: a failed, late or empty listing gives a warning, and the
 * tool is returned all the same because its actions do not come from that list. Having no host is
 * the one case that returns an error.
 */
#include "src/agent/tools/browser/browser_registry.h"

#include <utility>

#include <fmt/format.h>

#include "lib/runtime/timeout.h"
#include "src/agent/tools/browser/browser_dispatch.h"
#include "src/agent/tools/browser/no_host.h"
#include "src/agent/tools/mcp/catalog.h"
#include "src/agent/tools/mcp/transport.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::browser::registry {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolvo::agent::tools::browser::registry";
constexpr std::string_view kListFailedLog = "browser MCP ListTools failed; using embedded catalog for skill";
constexpr std::string_view kListEmptyLog = "browser MCP ListTools returned empty; using embedded catalog for skill";
constexpr std::string_view kRegisteredLog = "registered browser MCP dispatcher";
constexpr std::string_view kListTimedOut = "browser MCP tools/list gave no answer within {} ms";

}  // namespace

asio::awaitable<Result<std::shared_ptr<llm::Tool>>> load_browser_mcp_surface(
    std::optional<mcp::LocalHttpMcpTransport> host, bool images_allowed, std::optional<std::filesystem::path> project_dir,
    paths::UserDirs dirs, std::chrono::steady_clock::duration list_limit) {
  if (!host) co_return fail(std::string(kNoBrowserHost));
  std::shared_ptr<const mcp::McpToolTransport> transport = mcp::make_transport(std::move(*host));
  // The transport is moved into the tool further down, so the listing has to be finished with
  // before that point.
  runtime::Timed<Result<std::vector<mcp::McpToolInfo>>> timed =
      co_await runtime::with_timeout(list_limit, transport->list_tools());
  // A timeout becomes an ordinary listing error, so a single branch logs both. The limit is cut to
  // whole milliseconds: 2.5 s is reported as 2500.
  Result<std::vector<mcp::McpToolInfo>> listed =
      timed ? std::move(*timed) : Result<std::vector<mcp::McpToolInfo>>(fail(fmt::format(kListTimedOut, std::chrono::duration_cast<std::chrono::milliseconds>(list_limit).count())));
  if (!listed) {
    log::warn(kTarget, kListFailedLog, {{"error", listed.error().chain()}});
  } else if (listed->empty()) {
    log::warn(kTarget, kListEmptyLog);
  } else {
    log::info(kTarget, kRegisteredLog, {{"catalog", mcp::catalog::catalog_version()}, {"host_tools", listed->size()}});
  }
  BrowserDispatchTool tool(std::move(transport), images_allowed, std::move(project_dir), std::move(dirs));
  co_return std::move(tool).into_dynamic();
}

}  // namespace tolvo::agent::tools::browser::registry
