/*
 * Fills a Settings value from one Environment, field by field in Settings::load. The helpers above
 * it hold the rules that go beyond a plain read, such as trimming, pairs that count only together,
 * and caps. Whether a bad value warns depends on the reader: env::flag, env::secs and
 * env::positive log it, env::switch_on and env::quiet_positive do not. The result keeps the
 * environment it was read from.
 */
#include "src/config/settings.h"

#include <utility>

#include "lib/base/utf8.h"
#include "src/config/env.h"
#include "src/config/variables.h"
#include "src/telemetry/log.h"

namespace tolvo::config {
namespace {

constexpr std::string_view kManagerTarget = "tolvo::manager::client";
constexpr std::string_view kUnknownSecureLog = "unknown SECURE value, defaulting to false (no TLS)";
constexpr std::string_view kRunnerTarget = "tolvo::runner::agent_runner";
constexpr std::string_view kAnswerCappedLog = "answer limit above what the workspace manager can store; using the cap";

// Missing or bad values have already become the 4 MiB default in positive(), which lies under the
// cap. A setting of 33554432 (32 MiB) warns and gives 25165824 (24 MiB).
uint64_t max_answer_bytes(const Environment& env) {
  const uint64_t configured = env::positive(env, var::kMaxAnswerBytes, kDefaultMaxAnswerBytes);
  if (configured <= kMaxAnswerBytesCap) return configured;
  log::warn(kRunnerTarget, kAnswerCappedLog,
            {{"env", var::kMaxAnswerBytes}, {"value", configured}, {"cap", kMaxAnswerBytesCap}});
  return kMaxAnswerBytesCap;
}

// Three words turn it on; any other value, "on" included, reads as false with no warning.
bool require_os(const Environment& env) {
  const auto raw = env.utf8(var::kSandboxRequireOs);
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

// An unset variable returns before the comparisons and so stays silent, while an empty one reaches
// the warning.
bool tls_requested(const Environment& env) {
  const std::optional<std::string> raw = env.utf8(var::kSecure);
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
  // One half without the other counts as no host, and nothing is logged.
  if (!url || !token) return std::nullopt;
  return LocalHost{std::move(*url), std::move(*token)};
}

ComputerSettings computer_settings(const Environment& env) {
  ComputerSettings c;
  c.host = local_host(env, var::kComputerMcpUrl, var::kComputerMcpToken);
  c.effect_check = env::switch_on(env, var::kComputerEffectCheck);
  c.auto_escalate = env::switch_on(env, var::kComputerAutoEscalate);
  c.stack_settle = env::switch_on(env, var::kComputerStackSettle);
  const std::uint64_t ms = env::quiet_positive(env, var::kComputerEffectTimeoutMs, 800);
  const auto longest = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  // Clamps before the signed cast, which would turn 18446744073709551615 into -1, a negative
  // timeout.
  c.effect_timeout = ms > longest ? std::chrono::milliseconds::max()
                                  : std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  return c;
}

CommandLimits read_command_limits(const Environment& env) {
  // A default-constructed value supplies the fallbacks, so the numbers stand only in settings.h.
  // For memory_mib that default is 0, so a written 0 warns and still gives 0.
  const CommandLimits d;
  CommandLimits c;
  c.max_tasks = env::positive(env, var::kCommandMaxTasks, d.max_tasks);
  c.memory_mib = env::positive(env, var::kCommandMemoryMib, d.memory_mib);
  c.tmp_mib = env::positive(env, var::kCommandTmpMib, d.tmp_mib);
  c.jobs_per_session = env::positive(env, var::kBashJobsPerSession, d.jobs_per_session);
  c.jobs_per_host = env::positive(env, var::kBashJobsPerHost, d.jobs_per_host);
  return c;
}

}  // namespace

// Reads through raw(), so bytes that are not valid UTF-8 are passed on rather than treated as
// unset.
http::Proxies proxies_of(const Environment& env) {
  return http::read_proxies([&env](const char* name) { return env.raw(name); });
}

// The pointer must not be null, as it is dereferenced at once. A field whose assignment is skipped
// keeps the default from its declaration.
Settings Settings::load(std::shared_ptr<const Environment> environment) {
  const Environment& env = *environment;
  Settings s;
  s.sandbox_require_os = require_os(env);
  s.command_limits = read_command_limits(env);
  s.manager_addr = trimmed_nonblank(env, var::kManagerGrpcAddr);
  // A blank first address counts as unset and lets the second one in.
  if (!s.manager_addr) s.manager_addr = trimmed_nonblank(env, var::kManagerActorAddr);
  s.secure = tls_requested(env);
  s.workspace_token = env.utf8(var::kWorkspaceToken);
  // Blankness is tested on a trimmed view, but the value is stored with its spaces.
  if (auto v = env.utf8(var::kWorkspaceRpcAddr); v && !utf8::trim(*v).empty()) s.workspace_rpc_addr = std::move(v);
  s.llm_api_key = env.utf8(var::kLitellmApiKey);
  // Unlike the address above, an empty first key counts as set, so the second is then not tried.
  if (!s.llm_api_key) s.llm_api_key = env.utf8(var::kOpenaiApiKey);
  if (auto v = env.utf8(var::kUsageProvider); v && !utf8::trim(*v).empty()) s.usage_provider = std::move(*v);
  // Both are always read, so an unusable fallback still warns.
  const bool artifacts = env::flag(env, var::kArtifactsEnabled, true);
  // With the canvas variable unset, artifacts off means canvas off. A usable canvas value wins
  // over artifacts either way; an unusable one warns and takes the artifacts value.
  s.canvas_enabled = env::flag(env, var::kCanvasEnabled, artifacts);
  if (auto v = env.utf8(var::kStaticSkillsDir)) s.static_skills_dir = std::move(*v);
  if (auto v = env.utf8(var::kLlmBaseUrl)) s.llm_base_url = std::move(*v);
  s.llm_max_answer_bytes = max_answer_bytes(env);
  s.session_warm_idle_timeout = env::secs(env, var::kSessionWarmIdleTimeout, 600);
  s.tool_session_id = env.utf8(var::kToolSessionId);
  s.dirs = paths::UserDirs::resolve({.home = env.raw(var::kHome),
                                     .state_home = env.raw(var::kStateHome),
                                     .workspace_root = env.utf8(var::kWorkspaceRoot),
                                     .tolvo_home = env.utf8(var::kTolvoHome)});
  s.stream_idle_timeout = env::secs(env, var::kStreamIdleTimeout, 1800);
  s.tool_call_wait_timeout = env::secs(env, var::kToolCallWaitTimeout, 86400);
  s.bash_default_timeout = env::secs(env, var::kBashDefaultTimeout, 60);
  s.mcp_connection_cache_ttl = env::secs(env, var::kMcpConnectionCacheTtl, 600);
  s.prompt_cache_routing = env::flag(env, var::kPromptCacheRouting, true);
  if (auto v = env.utf8(var::kMcpServersJson); v && !utf8::trim(*v).empty()) s.mcp_servers_json = std::move(v);
  s.browser_mcp = local_host(env, var::kBrowserMcpUrl, var::kBrowserMcpToken);
  s.computer = computer_settings(env);
  s.proxies = proxies_of(env);
  // env refers to the object this pointer shares in owning; handing the pointer to s keeps that
  // object alive with the result.
  s.environment = std::move(environment);
  return s;
}

Settings Settings::from_process() { return load(std::make_shared<const Environment>(Environment::current())); }

}  // namespace tolvo::config
