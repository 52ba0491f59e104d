// The process-wide cache of remote MCP connections, its key, and the
// de-duplication of a server's tool list.
//
// A remote server's transport, initialize result, tools and skills are kept
// under `remote_cache_key` of its configuration for the time to live
// (MCP_CONNECTION_CACHE_TTL_SECS, 600 s): runs within it share the connection
// and send nothing to the server. Stale entries are dropped only when an
// entry is stored. Child-process servers are never cached.
//
// Thread safety: every function may be called from any thread; the cache's
// lock is held only for one lookup or one store, never across a wait.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_CONNECTION_CACHE_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_CONNECTION_CACHE_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/strict.h"

#include "lib/runtime/clock.h"
#include "src/agent/tools/mcp/external.h"
#include "src/config/env.h"
#include "src/agent/tools/mcp/transport.h"

namespace tolvo::agent::tools::mcp {

struct CachedServer {
  std::shared_ptr<const McpToolTransport> transport;
  json::OrderedJson initialize_result;
  std::vector<McpToolInfo> tools;
  std::optional<std::vector<json::OrderedJson>> skills;  // none: the server offers no skills
};

// The compact JSON text of [name, url, headers by name, timeout_secs] of a
// remote configuration; none for a child-process one. It can hold
// credentials: keep it out of logs.
std::optional<std::string> remote_cache_key(const McpServerConfig& config);

// A map from key to (stored instant, server) on an injectable clock.
class ConnectionCache {
 public:
  ConnectionCache(const runtime::Clock& clock, std::chrono::steady_clock::duration ttl);

  // The server under `key` while its age is less than the time to live; a
  // hit does not renew the entry.
  std::shared_ptr<const CachedServer> find(std::string_view key) const;

  // Drops every stale entry, then stores `server` under `key`, replacing
  // what was there.
  void store(std::string key, CachedServer server);

  std::size_t size() const;

 private:
  using Entry = std::pair<runtime::Clock::time_point, std::shared_ptr<const CachedServer>>;

  bool fresh(const Entry& entry, runtime::Clock::time_point now) const;

  const runtime::Clock& clock_;
  const std::chrono::steady_clock::duration ttl_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process's cache: real clock and `ttl` (the host's
// MCP_CONNECTION_CACHE_TTL_SECS setting, the same on every call: the first
// call builds the cache with it). Never destroyed, so its entries outlive
// the runtime without being torn down.
ConnectionCache& process_cache(config::env::Seconds ttl);

// Sorts by name (byte order, stable) and keeps the first of each name,
// warning "duplicate MCP tool name; keeping the first" for every other.
void dedupe_tools(std::vector<McpToolInfo>& tools);

}  // namespace tolvo::agent::tools::mcp

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_CONNECTION_CACHE_H_
