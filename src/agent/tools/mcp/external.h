// External MCP servers: the entry format that the workspace's
// `mcp_servers_json` and the host's MCP_SERVERS_JSON setting share, the resolution
// of `${NAME}` references in a workspace entry, the server-name rule and the
// reasons a server is left out of a run.
//
// Called by the run preparation, which parses the workspace's list, resolves
// each entry against the host's environment and appends the entries of
// `from_settings` (used as written). Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_EXTERNAL_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_EXTERNAL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "src/config/settings.h"

namespace tolvo::agent::tools::mcp {

struct StdioServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

struct RemoteServerConfig {
  std::string url;
  std::map<std::string, std::string> headers;
  // Consumed by resolve_environment, which turns it into "Authorization".
  std::optional<std::string> bearer_token;
};

using McpServerTransportConfig = std::variant<StdioServerConfig, RemoteServerConfig>;

struct McpServerConfig {
  std::string name;
  std::uint64_t timeout_secs = 0;  // 0 stands for 60 s
  McpServerTransportConfig transport;

  // The per-request time-out: timeout_secs, 0 giving 60 s, at most
  // runtime::kMaxDuration.
  std::chrono::steady_clock::duration timeout() const;

  // The host's list (settings.mcp_servers_json), parsed at every call;
  // none when there is none or it does not parse (a warning). Values are
  // used as written; only a `bearer_token` becomes the "Authorization" header.
  static std::vector<McpServerConfig> from_settings(const config::Settings& settings);

  // `entry` with every stdio `env` value and remote `headers` value passed
  // through `expand` over referable_env(host), and a `bearer_token` made the
  // "Authorization" header. The first failing value's text is the error;
  // the entry is gone then.
  static Result<McpServerConfig> resolve_environment(McpServerConfig entry, const config::Environment& host);
};

// Why a server is left out of a run (tools::UnavailableMcpServer::reason).
inline constexpr std::string_view kReasonMissingSecret = "missing secret";
inline constexpr std::string_view kReasonCouldNotConnect = "could not connect";
inline constexpr std::string_view kReasonCouldNotList = "could not list its tools";
inline constexpr std::string_view kReasonNameClash = "its name clashes with another server";

// Parses a JSON array of server entries as a whole: the first fault fails
// the list. Error texts name the fault, the field and the expected type with
// a line and column, and never quote the input.
Result<std::vector<McpServerConfig>> parse_server_list(std::string_view text);

// Looks a variable up; none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// `name` in the host's environment, with the host's own secrets (the
// workspace token, the model API keys, the crash-report DSN, the local
// hosts' tokens) counted as unset so that a shared configuration cannot send
// them elsewhere.
std::optional<std::string> referable_env(const config::Environment& host, std::string_view name);

// One map value: a whole-value `${NAME}`, optionally after "Bearer ", becomes
// the prefix and the variable's value; anything else stays literal. Errors:
// "invalid MCP environment reference", "MCP environment variable {} is not set".
Result<std::string> expand(std::string_view value, const EnvLookup& lookup);

// resolve_environment with another lookup.
Result<McpServerConfig> resolve_environment(McpServerConfig entry, const EnvLookup& lookup);

// Every Unicode character other than an ASCII letter or digit becomes "_"
// (invalid UTF-8 is taken one replacement character per ill-formed part).
std::string sanitize_ident(std::string_view name);

}  // namespace tolvo::agent::tools::mcp

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_EXTERNAL_H_
