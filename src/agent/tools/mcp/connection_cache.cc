/*
 * Keeps connected remote MCP servers for reuse and removes repeated names from tool lists.
 * remote_cache_key turns a configuration into the text key that ConnectionCache::find and
 * ConnectionCache::store share, and a configuration without a key has nothing to look up. Entries
 * are immutable and handed out as shared pointers, so a caller can go on using a server after the
 * cache has dropped it.
 */
#include "src/agent/tools/mcp/connection_cache.h"

#include <algorithm>

#include "lib/json/strict.h"
#include "lib/runtime/deadline.h"
#include "src/config/env.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::mcp {
namespace {

constexpr std::string_view kTarget = "tolvo::agent::tools::mcp::connection_cache";
constexpr std::string_view kDuplicateTool = "duplicate MCP tool name; keeping the first";

}  // namespace

std::optional<std::string> remote_cache_key(const McpServerConfig& config) {
  const auto* remote = std::get_if<RemoteServerConfig>(&config.transport);
  if (remote == nullptr) return std::nullopt;
  json::Json headers = json::Json::object();  // std::map underneath: byte order of names
  for (const auto& [name, value] : remote->headers) headers[name] = value;
  // Dumping a JSON array quotes and escapes each part, so different parts cannot run together into
  // the same key.
  return json::dump(json::Json::array({config.name, remote->url, std::move(headers), config.timeout_secs}));
}

ConnectionCache::ConnectionCache(const runtime::Clock& clock, std::chrono::steady_clock::duration ttl)
    : clock_(clock), ttl_(ttl) {}

bool ConnectionCache::fresh(const Entry& entry, runtime::Clock::time_point now) const {
  // Callers read the clock before taking the lock, so another thread may have stored an entry with
  // a later time; its age then counts as zero. With a time to live of zero nothing is ever fresh.
  const auto age = now > entry.first ? now - entry.first : std::chrono::steady_clock::duration::zero();
  return age < ttl_;
}

std::shared_ptr<const CachedServer> ConnectionCache::find(std::string_view key) const {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || !fresh(it->second, now)) return nullptr;
  return it->second.second;
}

void ConnectionCache::store(std::string key, CachedServer server) {
  auto shared = std::make_shared<const CachedServer>(std::move(server));
  const auto now = clock_.now();
  // Locals are destroyed in reverse order, so declaring this before the lock guard is what lets
  // old servers be torn down after the mutex is released.
  std::vector<Entry> released;  // dropped outside the lock
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (fresh(it->second, now)) {
      ++it;
    } else {
      released.push_back(std::move(it->second));
      it = entries_.erase(it);
    }
  }
  auto [it, inserted] = entries_.try_emplace(std::move(key));
  // The sweep has already removed stale entries, so an entry found here is a fresh one being
  // replaced.
  if (!inserted) released.push_back(std::move(it->second));
  it->second = Entry(now, std::move(shared));
}

std::size_t ConnectionCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

ConnectionCache& process_cache(config::env::Seconds ttl) {
  // Never destroyed: its connections' HTTP clients belong to the runtime's
  // executor, which is gone by the time static objects are destroyed.
  static ConnectionCache* cache = new ConnectionCache(runtime::real_clock(), runtime::saturating_duration(ttl));
  return *cache;
}

void dedupe_tools(std::vector<McpToolInfo>& tools) {
  // Sorting makes equal names adjacent, so comparing with the last kept tool is enough; stability
  // keeps the server's order among them, which decides which one is first.
  std::ranges::stable_sort(tools, {}, &McpToolInfo::name);
  std::vector<McpToolInfo> kept;
  kept.reserve(tools.size());
  for (McpToolInfo& tool : tools) {
    if (!kept.empty() && kept.back().name == tool.name) {
      log::warn(kTarget, kDuplicateTool, {{"tool", tool.name}});
      continue;
    }
    kept.push_back(std::move(tool));
  }
  tools = std::move(kept);
}

}  // namespace tolvo::agent::tools::mcp
