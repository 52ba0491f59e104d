#include "src/config/settings.h"

#include <utility>

#include "lib/base/utf8.h"
#include "src/config/env.h"
#include "src/telemetry/log.h"

namespace tolvo::config {
namespace {

constexpr std::string_view kManagerTarget = "tolvo::manager::client";
constexpr std::string_view kUnknownSecureLog = "unknown SECURE value, defaulting to false (no TLS)";
constexpr std::string_view kRunnerTarget = "tolvo::runner::agent_runner";
constexpr std::string_view kMaxAnswerEnv = "TOLVO_MAX_ANSWER_BYTES";
constexpr std::string_view kAnswerCappedLog = "answer limit above what the workspace manager can store; using the cap";

uint64_t max_answer_bytes(const Environment& env) {
  const uint64_t configured = env::positive(env, kMaxAnswerEnv, kDefaultMaxAnswerBytes);
  if (configured <= kMaxAnswerBytesCap) return configured;
  log::warn(kRunnerTarget, kAnswerCappedLog, {{"env", kMaxAnswerEnv}, {"value", configured}, {"cap", kMaxAnswerBytesCap}});
  return kMaxAnswerBytesCap;
}

bool require_os(const Environment& env) {
  const auto raw = env.utf8("TOLVO_SANDBOX_REQUIRE_OS");
  if (!raw) return false;
  const std::string word = utf8::ascii_lower(utf8::trim(*raw));
  return word == "1" || word == "yes" || word == "true";
}

std::optional<std::string> trimmed_nonblank(const Environment& env, std::string_view name) {
  const std::optional<std::string> v = env.utf8(name);
  if (!v) return std::nullopt;
  const std::string_view t = utf8::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool tls_requested(const Environment& env) {
  const std::optional<std::string> raw = env.utf8("SECURE");
  if (!raw) return false;
  const std::string v = utf8::ascii_lower(utf8::trim(*raw));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  log::warn(kManagerTarget, kUnknownSecureLog, {{"secure", *raw}});
  return false;
}

// Both variables set, each non-blank after trimming.
std::optional<LocalHost> local_host(const Environment& env, std::string_view url_name, std::string_view token_name) {
  std::optional<std::string> url = trimmed_nonblank(env, url_name);
  std::optional<std::string> token = trimmed_nonblank(env, token_name);
  if (!url || !token) return std::nullopt;
  return LocalHost{std::move(*url), std::move(*token)};
}

ComputerSettings computer_settings(const Environment& env) {
  ComputerSettings c;
  c.host = local_host(env, "COMPUTER_MCP_URL", "COMPUTER_MCP_TOKEN");
  c.effect_check = env::switch_on(env, "TOLVO_COMPUTER_EFFECT_CHECK");
  c.auto_escalate = env::switch_on(env, "TOLVO_COMPUTER_AUTO_ESCALATE");
  c.stack_settle = env::switch_on(env, "TOLVO_COMPUTER_STACK_SETTLE");
  const std::uint64_t ms = env::quiet_positive(env, "TOLVO_COMPUTER_EFFECT_TIMEOUT_MS", 800);
  const auto longest = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  c.effect_timeout = ms > longest ? std::chrono::milliseconds::max()
                                  : std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  return c;
}

}  // namespace

http::Proxies proxies_of(const Environment& env) {
  return http::read_proxies([&env](const char* name) { return env.raw(name); });
}

Settings Settings::load(std::shared_ptr<const Environment> environment) {
  const Environment& env = *environment;
  Settings s;
  s.sandbox_require_os = require_os(env);
  s.manager_addr = trimmed_nonblank(env, "WORKSPACE_MANAGER_GRPC_ADDR");
  if (!s.manager_addr) s.manager_addr = trimmed_nonblank(env, "WORKSPACE_MANAGER_ACTOR_ADDR");
  s.secure = tls_requested(env);
  s.workspace_token = env.utf8("WORKSPACE_TOKEN");
  if (auto v = env.utf8("WORKSPACE_RPC_ADDR"); v && !utf8::trim(*v).empty()) s.workspace_rpc_addr = std::move(v);
  s.llm_api_key = env.utf8("LITELLM_API_KEY");
  if (!s.llm_api_key) s.llm_api_key = env.utf8("OPENAI_API_KEY");
  if (auto v = env.utf8("USAGE_PROVIDER"); v && !utf8::trim(*v).empty()) s.usage_provider = std::move(*v);
  // Both are always read, so an unusable fallback still warns.
  const bool artifacts = env::flag(env, "TOLVO_ARTIFACTS_ENABLED", true);
  s.canvas_enabled = env::flag(env, "TOLVO_CANVAS_ENABLED", artifacts);
  if (auto v = env.utf8("STATIC_SKILLS_DIR")) s.static_skills_dir = std::move(*v);
  if (auto v = env.utf8("OPENAI_BASE_URL")) s.llm_base_url = std::move(*v);
  s.llm_max_answer_bytes = max_answer_bytes(env);
  s.session_warm_idle_timeout = env::secs(env, "SESSION_WARM_IDLE_TIMEOUT_SECS", 600);
  s.tool_session_id = env.utf8("TOLVO_TOOL_SESSION_ID");
  s.dirs = paths::UserDirs::resolve({.home = env.raw("HOME"),
                                     .state_home = env.raw("XDG_STATE_HOME"),
                                     .workspace_root = env.utf8("WORKSPACE_ROOT"),
                                     .tolvo_home = env.utf8("TOLVO_HOME")});
  s.stream_idle_timeout = env::secs(env, "STREAM_IDLE_TIMEOUT_SECS", 1800);
  s.tool_call_wait_timeout = env::secs(env, "TOOL_CALL_WAIT_TIMEOUT_SECS", 86400);
  s.bash_default_timeout = env::secs(env, "BASH_DEFAULT_TIMEOUT_SECS", 60);
  s.mcp_connection_cache_ttl = env::secs(env, "MCP_CONNECTION_CACHE_TTL_SECS", 600);
  s.prompt_cache_routing = env::flag(env, "TOLVO_PROMPT_CACHE_ROUTING", true);
  if (auto v = env.utf8("MCP_SERVERS_JSON"); v && !utf8::trim(*v).empty()) s.mcp_servers_json = std::move(v);
  s.browser_mcp = local_host(env, "BROWSER_MCP_URL", "BROWSER_MCP_TOKEN");
  s.computer = computer_settings(env);
  s.proxies = proxies_of(env);
  s.environment = std::move(environment);
  return s;
}

Settings Settings::from_process() { return load(std::make_shared<const Environment>(Environment::current())); }

}  // namespace tolvo::config
