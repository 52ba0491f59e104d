/*
 * Connects a run's external MCP servers and sorts the outcomes into usable servers, left-out names
 * and skills. connect_external_mcp starts one fetch per configuration, waits for all of them and
 * passes the outcomes to sort_external_mcp, which matches them to the configurations by index. Two
 * sets that live for one sort hold the server and skill names already taken, so the first in
 * configuration order wins, whichever connected first.
 */
#include "src/runner/external_mcp.h"

#include <set>

#include <boost/asio/this_coro.hpp>

#include "lib/runtime/join.h"
#include "src/agent/tools/mcp/connection_cache.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {

namespace asio = boost::asio;
namespace mcp = agent::tools::mcp;

namespace {

constexpr std::string_view kTarget = "tolvo::runner::external_mcp";
constexpr std::string_view kListFailed = "MCP ListTools failed";
constexpr std::string_view kNameClash = "another MCP server already uses this name after sanitizing; keeping the first";
constexpr std::string_view kListed = "listed external MCP server";
constexpr std::string_view kSkillsFailed = "MCP skills/list failed";

// The guide skill (the first server of a name gets it) and the skills the
// server serves, in that order.
void add_served_skills(ExternalMcp& out, const mcp::FetchedServer& server, mcp::skills::McpSkillSources& sources,
                       std::set<std::string, std::less<>>& skill_names) {
  // Reserved before the served skills are registered, so that none of them can take the guide's
  // name.
  const bool guide_reserved = skill_names.insert("mcp_" + server.name).second;
  std::vector<agent::skills::Skill> served;
  // The listing can be absent, failed or present. An absent one is passed over silently, a failed
  // one is logged, and both leave `served` empty.
  if (server.skills && *server.skills) {
    served = sources.register_server(server.name, server.configured_name, server.transport, **server.skills,
                                     skill_names);
  } else if (server.skills) {
    log::warn(kTarget, kSkillsFailed, {{"server", server.configured_name}, {"error", server.skills->error().message()}});
  }
  // Built after registration because the guide's text lists the served skills, and before the loop
  // below, which moves them away.
  if (guide_reserved) {
    if (auto guide = mcp::skills::guide_skill(server.name, server.configured_name, server.initialize_result, served)) {
      out.skills.push_back(std::move(*guide));
    }
  }
  for (agent::skills::Skill& s : served) out.skills.push_back(std::move(s));
}

}  // namespace

ExternalMcp sort_external_mcp(const std::vector<mcp::McpServerConfig>& servers,
                              std::vector<std::optional<mcp::FetchedServer>> fetched) {
  ExternalMcp out;
  auto sources = std::make_shared<mcp::skills::McpSkillSources>();
  std::set<std::string, std::less<>> taken;
  std::set<std::string, std::less<>> skill_names;
  for (size_t i = 0; i < servers.size() && i < fetched.size(); ++i) {
    if (!fetched[i]) {
      // Nothing was fetched, so the name has to come from the configuration. One that sanitizes to
      // nothing is left out without an entry.
      std::string name = mcp::sanitize_ident(servers[i].name);
      if (!name.empty()) out.unavailable.push_back({std::move(name), std::string(mcp::kReasonCouldNotConnect)});
      continue;
    }
    mcp::FetchedServer& server = *fetched[i];
    // This comes before the name is taken, so a server whose listing failed does not block a later
    // one of the same name.
    if (!server.tools) {
      log::warn(kTarget, kListFailed, {{"server", server.configured_name}, {"error", server.tools.error().message()}});
      out.unavailable.push_back({server.name, std::string(mcp::kReasonCouldNotList)});
      add_served_skills(out, server, *sources, skill_names);
      continue;
    }
    if (!taken.insert(server.name).second) {
      log::warn(kTarget, kNameClash, {{"server", server.configured_name}});
      out.unavailable.push_back({server.name, std::string(mcp::kReasonNameClash)});
      // Skips the skills too: a clashing server adds nothing but its entry among the unavailable
      // ones.
      continue;
    }
    std::vector<mcp::McpToolInfo> tools = std::move(*server.tools);
    mcp::dedupe_tools(tools);
    log::debug(kTarget, kListed, {{"server", server.configured_name}, {"count", tools.size()}});
    // A server without tools is not offered, yet it keeps its name taken and its skills are still
    // added.
    if (!tools.empty()) {
      out.server_names.push_back(server.name);
      out.servers.push_back({"mcp_" + server.name, std::move(tools), server.transport});
    }
    add_served_skills(out, server, *sources, skill_names);
  }
  out.skill_sources = std::move(sources);
  return out;
}

asio::awaitable<ExternalMcp> connect_external_mcp(asio::any_io_executor ex, std::vector<mcp::McpServerConfig> servers,
                                                  config::Settings host) {
  if (!ex) ex = co_await asio::this_coro::executor;
  std::vector<asio::awaitable<std::optional<mcp::FetchedServer>>> attempts;
  attempts.reserve(servers.size());
  // An awaitable does not run until it is awaited, so this only collects the attempts; join_all
  // starts them. `servers` is held by value in the coroutine frame and therefore lasts through the
  // wait and the sort.
  for (const mcp::McpServerConfig& config : servers) attempts.push_back(mcp::fetch_server(ex, config, host));
  std::vector<std::optional<mcp::FetchedServer>> fetched = co_await runtime::join_all(std::move(attempts));
  co_return sort_external_mcp(servers, std::move(fetched));
}

}  // namespace tolvo::runner
