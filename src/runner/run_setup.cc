/*
 * Gathers what a run needs from the manager and the file system before its agent can be built.
 * run_setup starts four branches and waits for them together, and each hands back its own result
 * or error, so one failure does not hide the others. The connections branch, prepare_run_tool, has
 * a second fan-out inside it: it reads the connections, asks for the actions of each distinct
 * provider at the same time and merges the answers into one catalog. Trouble there costs the run
 * some tools but does not fail it.
 */
#include "src/runner/run_setup.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/runtime/join.h"
#include "src/manager/client.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {

namespace {

namespace asio = boost::asio;
namespace mcp = agent::tools::mcp;

constexpr std::string_view kTarget = "tolvo::runner::agent_runner";
// The same kind that prepare_run gives its later steps, so one filter on the trace finds the whole
// set-up.
constexpr std::string_view kSetup = "setup";
constexpr std::string_view kConnectionsFailedLog = "get_connections failed; agent will run without run_tool";
constexpr std::string_view kMcpParseLog = "project MCP configuration did not parse; ignoring";
constexpr std::string_view kMcpUnavailableLog = "project MCP server unavailable";
constexpr std::string_view kNoConnectionsLog = "get_connections returned 0 connections; run_tool will have no integrations";
constexpr std::string_view kActionsFailedLog = "get_actions failed; provider listed without actions";
constexpr std::string_view kLoadedLog = "prepare_run_tool: integrations loaded for run_tool";

// The span is a local of the coroutine, so it stays open until the awaited answer has arrived and
// measures the whole call. The trace is taken by value so that the frame owns it.
asio::awaitable<Result<proto::GetModelInfoResponse>> model_info_branch(AgentRunner& runner,
                                                                       agent::trace::RunTrace trace,
                                                                       std::string model_name) {
  auto span = trace.span(kSetup, "resolve_model");
  co_return co_await runner.client()->get_model_info(std::move(model_name));
}

// Holds the turn by reference, unlike its siblings. That is sound because run_setup awaits this
// branch before it returns, and its caller keeps the turn alive until then.
asio::awaitable<Result<std::optional<project_fs::SessionFsContext>>> fs_branch(AgentRunner& runner,
                                                                               const SessionTurn& turn,
                                                                               FailRun fail_run) {
  auto span = turn.trace.span(kSetup, "init_fs");
  co_return co_await init_run_fs(runner, turn, std::move(fail_run));
}

asio::awaitable<Result<proto::ListSkillsResponse>> skills_branch(AgentRunner& runner, agent::trace::RunTrace trace) {
  auto span = trace.span(kSetup, "list_skills");
  co_return co_await runner.client()->list_skills();
}

// A failed call becomes an empty list and a warning. The provider thus keeps its slot in the
// joined results, and the other providers are not affected.
asio::awaitable<std::vector<proto::Action>> actions_of(AgentRunner& runner, std::string provider) {
  // The request consumes its argument, and the name is still needed for the warning below.
  std::string asked = provider;
  auto got = co_await runner.client()->get_actions(std::move(asked));
  if (!got) {
    log::warn(kTarget, kActionsFailedLog, {{"provider", provider}, {"error", got.error().chain()}});
    co_return std::vector<proto::Action>{};
  }
  co_return std::vector<proto::Action>(got->actions().begin(), got->actions().end());
}

// The project's servers with their references resolved against the host's
// environment; the ones that do not resolve are listed unavailable.
std::vector<mcp::McpServerConfig> project_servers(std::string_view json_text, const config::Environment& host,
                                                  std::vector<agent::tools::UnavailableMcpServer>& unavailable) {
  if (json_text.empty()) return {};  // no servers
  auto parsed = mcp::parse_server_list(json_text);
  if (!parsed) {
    // The parser's text names the fault and where it is, never the input:
    // configurations hold header tokens.
    log::warn(kTarget, kMcpParseLog, {{"error", parsed.error().chain()}});
    return {};
  }
  std::vector<mcp::McpServerConfig> servers;
  for (mcp::McpServerConfig& entry : *parsed) {
    // Copied first because resolve_environment consumes the entry, and a failure still has to be
    // listed under its name.
    const std::string name = entry.name;
    auto resolved = mcp::McpServerConfig::resolve_environment(std::move(entry), host);
    if (!resolved) {
      log::warn(kTarget, kMcpUnavailableLog, {{"error", resolved.error().chain()}});
      // The name goes through sanitize_ident just as the manager's own unavailable servers do, so
      // both sources give names of the same form. One server that does not resolve leaves the rest
      // in use.
      unavailable.push_back({mcp::sanitize_ident(name), std::string(mcp::kReasonMissingSecret)});
      continue;
    }
    servers.push_back(std::move(*resolved));
  }
  return servers;
}

}  // namespace

// Sorting makes the text independent of the catalog's iteration order. The finished
// "provider=count" strings are sorted, not the bare names, so "a-b=1" comes before "a=2" because
// '-' is a smaller byte than '='. An empty catalog gives an empty string.
std::string provider_action_counts(const ActionCatalog& catalog) {
  std::vector<std::string> parts;
  for (const auto& [provider, actions] : catalog) parts.push_back(fmt::format("{}={}", provider, actions.size()));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

asio::awaitable<std::optional<RunToolSetup>> prepare_run_tool(AgentRunner& runner, agent::trace::RunTrace trace,
                                                              bool interactive, std::string session_id,
                                                              std::optional<std::string> project_id,
                                                              std::string user_id) {
  if (!interactive) co_return std::nullopt;
  auto span = trace.span(kSetup, "connections");
  auto got = co_await runner.client()->get_connections(std::move(session_id), std::move(project_id));
  // No setup at all is a different result from a setup without connections: after a successful
  // answer with none, the MCP servers and the browser and computer flags are still passed on.
  if (!got) {
    log::warn(kTarget, kConnectionsFailedLog, {{"error", got.error().chain()}});
    co_return std::nullopt;
  }

  RunToolSetup setup;
  for (const proto::UnavailableMcpServer& u : got->unavailable_mcp_servers()) {
    setup.unavailable_mcp_servers.push_back({mcp::sanitize_ident(u.name()), u.reason()});
  }
  // Appends to the list filled just above, so servers the manager reported come first and those
  // whose references did not resolve follow.
  setup.mcp_servers = project_servers(got->mcp_servers_json(), *runner.config().settings.environment,
                                      setup.unavailable_mcp_servers);
  setup.connections.assign(got->integrations().begin(), got->integrations().end());
  setup.browser_use_enabled = got->browser_use_enabled();
  setup.computer_use_enabled = got->computer_use_enabled();
  if (setup.connections.empty()) log::warn(kTarget, kNoConnectionsLog, {{"user_id", user_id}});

  std::vector<std::string> providers;
  // Keeps the first occurrence of each trimmed name, in connection order. Connections for "
  // github", "github" and "" lead to one request, for "github". The stored connections keep their
  // provider text as it came.
  std::set<std::string> seen;
  for (const proto::Connection& c : setup.connections) {
    std::string p(utf8::trim(c.provider()));
    if (p.empty() || !seen.insert(p).second) continue;
    providers.push_back(std::move(p));
  }
  // Calling actions_of only creates the coroutine, since Asio awaitables start when awaited. The
  // requests therefore run side by side inside join_all and not one by one in this loop.
  std::vector<asio::awaitable<std::vector<proto::Action>>> calls;
  for (const std::string& p : providers) {
    std::string provider = p;
    calls.push_back(actions_of(runner, std::move(provider)));
  }
  std::vector<std::vector<proto::Action>> fetched = co_await runtime::join_all(std::move(calls));

  ActionCatalog by_provider;
  size_t raw = 0;
  // Pairs results with names by index, which relies on join_all keeping the order of the calls.
  // The size is added before the list is moved away, and because the names are distinct, emplace
  // drops no list.
  for (size_t i = 0; i < providers.size(); ++i) {
    raw += fetched[i].size();
    by_provider.emplace(providers[i], std::move(fetched[i]));
  }
  const RunSeams& seams = runner.seams();
  // The hook, when set, decides which actions the run sees. Without it the fetched catalog is
  // moved over whole, so by_provider must not be read after this line.
  setup.actions = seams.aggregate_actions ? seams.aggregate_actions(setup.connections, by_provider)
                                          : std::move(by_provider);
  // Counted after the hook to show what it removed: 12 fetched and 9 visible log 3 as filtered.
  // The subtraction is guarded because the counts are unsigned, and a hook that returned more than
  // was fetched would otherwise wrap round to a huge number.
  size_t visible = 0;
  for (const auto& [provider, actions] : setup.actions) visible += actions.size();
  log::debug(kTarget, kLoadedLog,
             {{"user_id", user_id},
              {"connection_count", static_cast<unsigned long long>(setup.connections.size())},
              {"raw_action_count", static_cast<unsigned long long>(raw)},
              {"visible_action_count", static_cast<unsigned long long>(visible)},
              {"disabled_action_filtered", static_cast<unsigned long long>(raw > visible ? raw - visible : 0)},
              {"provider_action_counts", provider_action_counts(setup.actions)}});
  co_return setup;
}

asio::awaitable<SetupResults> run_setup(AgentRunner& runner, const SessionTurn& turn, std::string model_name,
                                        RunKind kind, FailRun fail_run) {
  // Every argument of a coroutine call is a named local moved in (g++ 12
  // destroys a temporary argument twice).
  agent::trace::RunTrace info_trace = turn.trace;
  // Each branch that takes the trace by value gets its own copy, because a moved-from one could
  // not serve the next branch.
  agent::trace::RunTrace tools_trace = turn.trace;
  agent::trace::RunTrace skills_trace = turn.trace;
  std::string session_id = turn.session_id;
  std::optional<std::string> project_id = turn.session.project_id;
  std::string user_id = turn.user_id;
  // These four calls only build the awaitables; the work begins at the join below.
  auto info = model_info_branch(runner, std::move(info_trace), std::move(model_name));
  auto fs = fs_branch(runner, turn, std::move(fail_run));
  auto tools = prepare_run_tool(runner, std::move(tools_trace), kind.interactive, std::move(session_id),
                                std::move(project_id), std::move(user_id));
  auto skills = skills_branch(runner, std::move(skills_trace));
  auto [i, f, t, s] = co_await runtime::join_all(std::move(info), std::move(fs), std::move(tools), std::move(skills));
  // Filled by position, so the order of the join's arguments has to match the order of the members
  // in SetupResults.
  co_return SetupResults{std::move(i), std::move(f), std::move(t), std::move(s)};
}

}  // namespace tolvo::runner
