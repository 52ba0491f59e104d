// Settings: the host's configuration, read from the environment once at
// start-up and handed down (host, drain, runner, the tools' makers). Code
// outside src/config decides from these values, never from the process
// environment; tests build the settings they need.
//
// A plain value: safe to share read-only between threads.
#ifndef TOLVO_SRC_CONFIG_SETTINGS_H_
#define TOLVO_SRC_CONFIG_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/proxies.h"
#include "src/config/env.h"
#include "src/config/environment.h"
#include "src/paths/paths.h"

namespace tolvo::config {

inline constexpr std::string_view kDefaultUsageProvider = "litellm";
inline constexpr std::string_view kDefaultLlmBaseUrl = "http://localhost:4000/v1";
inline constexpr std::uint64_t kDefaultMaxAnswerBytes = 4 * 1024 * 1024;
// The highest answer limit: an answer is stored whole in one request to the
// workspace manager (32 MiB a message), beside the run's steps (each cut to
// 64 KiB) and fields, which keep a quarter of it.
inline constexpr std::uint64_t kMaxAnswerBytesCap = 24 * 1024 * 1024;

// A local host's address from two variables.
struct LocalHost {
  std::string url;
  std::string token;
  friend bool operator==(const LocalHost&, const LocalHost&) = default;
};

// The desktop-automation host and the desktop tools' switches. The
// switches and the probe limit are read silently: an unusable value gives
// the default without a warning.
struct ComputerSettings {
  // COMPUTER_MCP_URL and COMPUTER_MCP_TOKEN, trimmed, when both are
  // non-blank: the host's endpoint (else its state file under the home
  // folder names it).
  std::optional<LocalHost> host;
  // TOLVO_COMPUTER_EFFECT_CHECK, TOLVO_COMPUTER_AUTO_ESCALATE and
  // TOLVO_COMPUTER_STACK_SETTLE (env::switch_on: on unless plainly off): the
  // effect check after a mutating action, the automatic retries of a failed
  // click, the settle wait between mutating steps of a stack.
  bool effect_check = true;
  bool auto_escalate = true;
  bool stack_settle = true;
  // TOLVO_COMPUTER_EFFECT_TIMEOUT_MS (whole milliseconds, an optional
  // leading "+"; 0 or unusable: 800; more than milliseconds hold: the
  // longest): the limit of one window-fingerprint probe.
  std::chrono::milliseconds effect_timeout{800};
  friend bool operator==(const ComputerSettings&, const ComputerSettings&) = default;
};

// The bounds of each command the agent runs, and of its background jobs
// (whole positive numbers; an unusable one warns and gives the default).
struct CommandLimits {
  // TOLVO_COMMAND_MAX_TASKS: the processes and threads of one command.
  std::uint64_t max_tasks = 2048;
  // TOLVO_COMMAND_MEMORY_MIB: the memory of one command, where the host can
  // give it a cgroup; 0 (unset): half the machine's memory.
  std::uint64_t memory_mib = 0;
  // TOLVO_COMMAND_TMP_MIB: the size of the empty /tmp a jailed command gets
  // when the sandbox's temporary folder cannot be used.
  std::uint64_t tmp_mib = 512;
  // TOLVO_BASH_JOBS_PER_SESSION and TOLVO_BASH_JOBS_PER_HOST: background
  // bash jobs running at once in one session and in the whole host.
  std::uint64_t jobs_per_session = 16;
  std::uint64_t jobs_per_host = 64;
  friend bool operator==(const CommandLimits&, const CommandLimits&) = default;
};

struct Settings {
  // The environment the process started with: what child processes inherit
  // (search path, locale, CA bundles). Never null; empty by default.
  std::shared_ptr<const Environment> environment = std::make_shared<const Environment>();

  // TOLVO_SANDBOX_REQUIRE_OS (1, yes or true, trimmed, in any case): a
  // command the OS jail could not confine is refused rather than run.
  bool sandbox_require_os = false;
  // The bounds of each command and of the background jobs.
  CommandLimits command_limits;

  // The workspace manager's address when none is given:
  // WORKSPACE_MANAGER_GRPC_ADDR, else WORKSPACE_MANAGER_ACTOR_ADDR, each
  // trimmed and only when not blank.
  std::optional<std::string> manager_addr;
  // SECURE (1/true/yes/on or 0/false/no/off, trimmed, in any case): TLS to
  // the manager. Another value logs "unknown SECURE value, defaulting to
  // false (no TLS)" and means no TLS.
  bool secure = false;
  // WORKSPACE_TOKEN, and WORKSPACE_RPC_ADDR when not blank (untrimmed).
  std::optional<std::string> workspace_token;
  std::optional<std::string> workspace_rpc_addr;
  // The LLM proxy key the process starts with: LITELLM_API_KEY, else
  // OPENAI_API_KEY (untrimmed, an empty one included).
  std::optional<std::string> llm_api_key;

  // USAGE_PROVIDER when not blank (kept untrimmed): the provider stored with
  // a finalised message's usage.
  std::string usage_provider{kDefaultUsageProvider};
  // TOLVO_CANVAS_ENABLED, falling back to TOLVO_ARTIFACTS_ENABLED (both
  // booleans; an unusable one warns): runs get the canvas tool.
  bool canvas_enabled = true;
  // STATIC_SKILLS_DIR, untrimmed (an empty value is an empty path): skills
  // offered to every interactive run.
  std::filesystem::path static_skills_dir = "/app/skills";

  // OPENAI_BASE_URL, used as given (an empty one too): the LLM proxy.
  std::string llm_base_url{kDefaultLlmBaseUrl};
  // TOLVO_MAX_ANSWER_BYTES (a whole positive number; an unusable one
  // warns; one above kMaxAnswerBytesCap warns and gives the cap): the most
  // bytes of one model answer.
  std::uint64_t llm_max_answer_bytes = kDefaultMaxAnswerBytes;

  // SESSION_WARM_IDLE_TIMEOUT_SECS (whole seconds; an unusable value warns):
  // how long a drained session's loop stays warm for the next message.
  env::Seconds session_warm_idle_timeout{600};

  // TOLVO_TOOL_SESSION_ID (when valid UTF-8, untrimmed): the session the
  // tool harness binary runs its service tools for.
  std::optional<std::string> tool_session_id;

  // The user's folders: HOME, XDG_STATE_HOME, WORKSPACE_ROOT and TOLVO_HOME (see
  // paths::UserDirs). The default has no home folder and the fallback
  // workspace root; loading consults the user database when HOME is unset.
  paths::UserDirs dirs;

  // --- Runs and their tools (whole seconds: an unusable value warns and
  // gives the default) ---
  // STREAM_IDLE_TIMEOUT_SECS: how long a run waits for the model's next
  // item while no tool call is in flight.
  env::Seconds stream_idle_timeout{1800};
  // TOOL_CALL_WAIT_TIMEOUT_SECS: how long a paused tool call waits for its
  // decision (the stream allows 60 s more while one is in flight).
  env::Seconds tool_call_wait_timeout{86400};
  // BASH_DEFAULT_TIMEOUT_SECS: a foreground command's limit when the model
  // names none.
  env::Seconds bash_default_timeout{60};
  // MCP_CONNECTION_CACHE_TTL_SECS: how long remote MCP connections are
  // shared between runs.
  env::Seconds mcp_connection_cache_ttl{600};
  // TOLVO_PROMPT_CACHE_ROUTING (a boolean; an unusable one warns): requests
  // carry the session's prompt-cache routing keys.
  bool prompt_cache_routing = true;
  // MCP_SERVERS_JSON when valid UTF-8 and not blank, as written: the host's
  // own MCP servers, offered to every interactive run.
  std::optional<std::string> mcp_servers_json;
  // BROWSER_MCP_URL and BROWSER_MCP_TOKEN, trimmed, when both are non-blank:
  // the in-app browser host (else its state file is read).
  std::optional<LocalHost> browser_mcp;
  // The desktop-automation host and the desktop tools' switches.
  ComputerSettings computer;

  // http_proxy, https_proxy or HTTPS_PROXY, all_proxy or ALL_PROXY, no_proxy
  // or NO_PROXY (the lower-case name first, raw bytes): the proxies of the
  // HTTP clients that may use one (the LLM proxy, remote MCP servers).
  http::Proxies proxies;

  // Every setting read from `environment`; unusable values log and give
  // their defaults. Settings{} equals the load of an empty environment, but
  // for `dirs`.
  static Settings load(std::shared_ptr<const Environment> environment);
  // load() of the process's environment as it is now; the binaries call it
  // once at start-up.
  static Settings from_process();
};

// The proxy variables of `env`, as Settings::proxies reads them.
http::Proxies proxies_of(const Environment& env);

}  // namespace tolvo::config

#endif  // TOLVO_SRC_CONFIG_SETTINGS_H_
