// The connection of one external MCP server at the start of a run: a
// cached remote connection when one is fresh, else the transport of its
// configuration with its handshake, then its tools and, when it announces
// the skills extension, its skills. A remote server whose tools and skills
// were listed is stored in the connection cache; a child-process server is
// started anew for every run.
//
// Called by the run set-up for every configured server at once. Every
// problem ends in a log line and in what the result holds. The time-out
// bounds each request, not the whole connection.
//
// Thread safety: any number of connections may run at once.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_FETCH_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_FETCH_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "lib/runtime/clock.h"
#include "src/agent/tools/mcp/connection_cache.h"
#include "src/agent/tools/mcp/external.h"
#include "src/agent/tools/mcp/transport.h"

namespace tolvo::agent::tools::mcp {

// One server after it was connected (or found in the cache).
struct FetchedServer {
  std::string configured_name;  // as configured: for log lines
  std::string name;             // sanitize_ident of it; never empty
  std::shared_ptr<const McpToolTransport> transport;
  json::OrderedJson initialize_result;
  Result<std::vector<McpToolInfo>> tools;
  // None: the server does not announce skills.
  std::optional<Result<std::vector<json::OrderedJson>>> skills;
};

// The transport of `config` after its handshake, and the initialize
// result; or the error of the step that failed (a failed stdio handshake
// ends the child).
// A stdio server's child inherits from `host` (the host's environment).
boost::asio::awaitable<Result<std::pair<McpToolTransport, json::OrderedJson>>> connect(
    boost::asio::any_io_executor ex, const McpServerConfig& config, const config::Environment& host,
    std::chrono::steady_clock::duration timeout);

// Whether the initialize result's capabilities.extensions object has the
// skills extension (whatever its value).
bool announces_skills(const json::OrderedJson& initialize_result);

// Connects `config` on `ex` through `cache` (by default the process cache
// with the host's time to live) over the host's environment; none for an
// empty sanitized name or a failed connect. The host values are copied
// before the first suspension.
boost::asio::awaitable<std::optional<FetchedServer>> fetch_server(boost::asio::any_io_executor ex,
                                                                  McpServerConfig config,
                                                                  const config::Settings& host);
boost::asio::awaitable<std::optional<FetchedServer>> fetch_server(boost::asio::any_io_executor ex,
                                                                  McpServerConfig config,
                                                                  std::shared_ptr<const config::Environment> host,
                                                                  ConnectionCache& cache, const runtime::Clock& clock);

}  // namespace tolvo::agent::tools::mcp

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_FETCH_H_
