/*
 * Turns one server entry into a connected transport plus the tools and skills listed through it.
 * The sanitized name and the cache key come first; a cache hit is answered without a request,
 * otherwise connect() makes the handshake and the listings follow one after the other. A failed
 * connection gives no result, while a failed listing travels inside the result. A connection goes
 * into the cache when it has a key and no listing failed.
 */
#include "src/agent/tools/mcp/fetch.h"

#include "src/telemetry/log.h"

namespace tolvo::agent::tools::mcp {

namespace asio = boost::asio;
using json::OrderedJson;

namespace {

constexpr std::string_view kTarget = "tolvo::agent::tools::mcp::external";
constexpr std::string_view kEmptyName = "skipping MCP server with empty/invalid name";
constexpr std::string_view kReused = "reusing cached MCP server connection";
constexpr std::string_view kConnectFailed = "failed to connect to MCP server";
constexpr std::string_view kListed = "MCP server connected and listed";
constexpr std::string_view kSkillsExtension = "io.modelcontextprotocol/skills";

}  // namespace

// The result is the server's own JSON, so each level is checked to be an object before the next
// lookup. A missing or misshapen level means no skills, not an error.
bool announces_skills(const OrderedJson& initialize_result) {
  if (!initialize_result.is_object()) return false;
  const auto caps = initialize_result.find("capabilities");
  if (caps == initialize_result.end() || !caps->is_object()) return false;
  const auto ext = caps->find("extensions");
  return ext != caps->end() && ext->is_object() && ext->contains(kSkillsExtension);
}

asio::awaitable<Result<std::pair<McpToolTransport, OrderedJson>>> connect(asio::any_io_executor ex,
                                                                          const McpServerConfig& config,
                                                                          const config::Environment& host,
                                                                          std::chrono::steady_clock::duration timeout) {
  // The two kinds differ in where the handshake happens: a stdio transport is started first and
  // then initialized here, whereas the remote connect returns the transport together with its
  // initialize result.
  if (const auto* stdio = std::get_if<StdioServerConfig>(&config.transport)) {
    Result<StdioMcpTransport> t =
        StdioMcpTransport::connect(ex, stdio->command, stdio->args, stdio->env, host, timeout);
    if (!t) co_return std::unexpected(std::move(t.error()));
    Result<OrderedJson> init = co_await t->initialize();
    if (!init) co_return std::unexpected(std::move(init.error()));  // dropping `t` ends the child
    co_return std::pair<McpToolTransport, OrderedJson>(McpToolTransport(std::move(*t)), std::move(*init));
  }
  const auto& remote = std::get<RemoteServerConfig>(config.transport);
  http::Proxies proxies = config::proxies_of(host);
  auto connected = co_await RemoteMcpTransport::connect(ex, remote.url, remote.headers, timeout, std::move(proxies));
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return std::pair<McpToolTransport, OrderedJson>(McpToolTransport(std::move(connected->first)),
                                                     std::move(connected->second));
}

asio::awaitable<std::optional<FetchedServer>> fetch_server(asio::any_io_executor ex, McpServerConfig config,
                                                           const config::Settings& host) {
  // This overload is not a coroutine, so `host` is read during the call itself and need not
  // outlive it. What the coroutine needs later is passed on as a shared pointer to the environment
  // and a reference to the process cache.
  ConnectionCache& cache = process_cache(host.mcp_connection_cache_ttl);
  return fetch_server(std::move(ex), std::move(config), host.environment, cache, runtime::real_clock());
}

// `cache` and `clock` are held by reference across suspensions and must outlive the awaitable; the
// entry and the environment pointer live in the coroutine's frame.
asio::awaitable<std::optional<FetchedServer>> fetch_server(asio::any_io_executor ex, McpServerConfig config,
                                                           std::shared_ptr<const config::Environment> host,
                                                           ConnectionCache& cache, const runtime::Clock& clock) {
  std::string name = sanitize_ident(config.name);
  if (name.empty()) {
    log::warn(kTarget, kEmptyName, {{"name", config.name}});
    co_return std::nullopt;
  }
  const std::chrono::steady_clock::duration timeout = config.timeout();
  // Without a key, as for a child-process server, both the lookup and the store below are skipped.
  const std::optional<std::string> key = remote_cache_key(config);
  if (key) {
    if (std::shared_ptr<const CachedServer> hit = cache.find(*key)) {
      log::debug(kTarget, kReused, {{"server", config.name}});
      FetchedServer out{config.name, std::move(name), hit->transport, hit->initialize_result, hit->tools, std::nullopt};
      // The cache holds skills as a plain list, since failed listings are not stored; it is
      // wrapped as a success here, and "not announced" stays none.
      if (hit->skills) out.skills = Result<std::vector<OrderedJson>>(*hit->skills);
      co_return out;
    }
  }
  const auto started = clock.now();
  auto connected = co_await connect(ex, config, *host, timeout);
  if (!connected) {
    log::warn(kTarget, kConnectFailed, {{"server", config.name}, {"error", connected.error().message()}});
    co_return std::nullopt;
  }
  // Shared, because the result and the cache entry refer to the same connection.
  auto transport = std::make_shared<const McpToolTransport>(std::move(connected->first));
  // A failure here does not return early: the skills are still asked for, and the caller gets the
  // error in `tools`.
  Result<std::vector<McpToolInfo>> tools = co_await transport->list_tools();
  FetchedServer out{config.name, std::move(name), transport, std::move(connected->second), std::move(tools),
                    std::nullopt};
  if (announces_skills(out.initialize_result)) {
    std::string method = "skills/list";
    std::string list_key = "skills";
    out.skills = co_await transport->list_all(std::move(method), std::move(list_key));
  }
  const auto now = clock.now();
  // Guards the unsigned cast below: a negative difference would be logged as a huge number.
  const auto elapsed = now > started ? std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count() : 0;
  log::debug(kTarget, kListed, {{"server", config.name}, {"elapsed_ms", static_cast<std::uint64_t>(elapsed)}});
  // Storing a failed listing would repeat the failure for the whole time to live; left out, the
  // next run connects again.
  if (key && out.tools && (!out.skills || *out.skills)) {
    std::optional<std::vector<OrderedJson>> skills;
    if (out.skills) skills = **out.skills;
    cache.store(*key, CachedServer{transport, out.initialize_result, *out.tools, std::move(skills)});
  }
  co_return out;
}

}  // namespace tolvo::agent::tools::mcp
