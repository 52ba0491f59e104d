// The names of the environment variables that Settings::load reads, one
// constant each, and kSettingsVariables, the list of them. settings.cc names
// a variable only through these constants. The proxy variables are lib/http's
// (http::read_proxies), the logging and reporting ones telemetry's
// (telemetry::kVariables); the top README's configuration table lists all of
// them, and readme_test keeps it in step.
#ifndef TOLVO_SRC_CONFIG_VARIABLES_H_
#define TOLVO_SRC_CONFIG_VARIABLES_H_

#include <array>
#include <string_view>

namespace tolvo::config::var {

// The workspace manager.
inline constexpr std::string_view kWorkspaceToken = "WORKSPACE_TOKEN";
inline constexpr std::string_view kWorkspaceRpcAddr = "WORKSPACE_RPC_ADDR";
inline constexpr std::string_view kManagerGrpcAddr = "WORKSPACE_MANAGER_GRPC_ADDR";
inline constexpr std::string_view kManagerActorAddr = "WORKSPACE_MANAGER_ACTOR_ADDR";
inline constexpr std::string_view kSecure = "SECURE";
// The model.
inline constexpr std::string_view kLlmBaseUrl = "OPENAI_BASE_URL";
inline constexpr std::string_view kLitellmApiKey = "LITELLM_API_KEY";
inline constexpr std::string_view kOpenaiApiKey = "OPENAI_API_KEY";
inline constexpr std::string_view kUsageProvider = "USAGE_PROVIDER";
inline constexpr std::string_view kPromptCacheRouting = "TOLVO_PROMPT_CACHE_ROUTING";
inline constexpr std::string_view kMaxAnswerBytes = "TOLVO_MAX_ANSWER_BYTES";
// Folders.
inline constexpr std::string_view kHome = "HOME";
inline constexpr std::string_view kStateHome = "XDG_STATE_HOME";
inline constexpr std::string_view kWorkspaceRoot = "WORKSPACE_ROOT";
inline constexpr std::string_view kTolvoHome = "TOLVO_HOME";
inline constexpr std::string_view kStaticSkillsDir = "STATIC_SKILLS_DIR";
// Time limits.
inline constexpr std::string_view kSessionWarmIdleTimeout = "SESSION_WARM_IDLE_TIMEOUT_SECS";
inline constexpr std::string_view kStreamIdleTimeout = "STREAM_IDLE_TIMEOUT_SECS";
inline constexpr std::string_view kToolCallWaitTimeout = "TOOL_CALL_WAIT_TIMEOUT_SECS";
inline constexpr std::string_view kBashDefaultTimeout = "BASH_DEFAULT_TIMEOUT_SECS";
inline constexpr std::string_view kMcpConnectionCacheTtl = "MCP_CONNECTION_CACHE_TTL_SECS";
// MCP servers and the local hosts.
inline constexpr std::string_view kMcpServersJson = "MCP_SERVERS_JSON";
inline constexpr std::string_view kBrowserMcpUrl = "BROWSER_MCP_URL";
inline constexpr std::string_view kBrowserMcpToken = "BROWSER_MCP_TOKEN";
inline constexpr std::string_view kComputerMcpUrl = "COMPUTER_MCP_URL";
inline constexpr std::string_view kComputerMcpToken = "COMPUTER_MCP_TOKEN";
// Switches.
inline constexpr std::string_view kCanvasEnabled = "TOLVO_CANVAS_ENABLED";
inline constexpr std::string_view kArtifactsEnabled = "TOLVO_ARTIFACTS_ENABLED";
inline constexpr std::string_view kSandboxRequireOs = "TOLVO_SANDBOX_REQUIRE_OS";
// The bounds of the agent's commands.
inline constexpr std::string_view kCommandMaxTasks = "TOLVO_COMMAND_MAX_TASKS";
inline constexpr std::string_view kCommandMemoryMib = "TOLVO_COMMAND_MEMORY_MIB";
inline constexpr std::string_view kCommandTmpMib = "TOLVO_COMMAND_TMP_MIB";
inline constexpr std::string_view kBashJobsPerSession = "TOLVO_BASH_JOBS_PER_SESSION";
inline constexpr std::string_view kBashJobsPerHost = "TOLVO_BASH_JOBS_PER_HOST";
inline constexpr std::string_view kComputerEffectCheck = "TOLVO_COMPUTER_EFFECT_CHECK";
inline constexpr std::string_view kComputerAutoEscalate = "TOLVO_COMPUTER_AUTO_ESCALATE";
inline constexpr std::string_view kComputerStackSettle = "TOLVO_COMPUTER_STACK_SETTLE";
inline constexpr std::string_view kComputerEffectTimeoutMs = "TOLVO_COMPUTER_EFFECT_TIMEOUT_MS";
// The tool harness (tolvo-tool).
inline constexpr std::string_view kToolSessionId = "TOLVO_TOOL_SESSION_ID";

inline constexpr std::array kSettingsVariables = {
    kWorkspaceToken, kWorkspaceRpcAddr, kManagerGrpcAddr, kManagerActorAddr, kSecure,
    kLlmBaseUrl, kLitellmApiKey, kOpenaiApiKey, kUsageProvider, kPromptCacheRouting, kMaxAnswerBytes,
    kHome, kStateHome, kWorkspaceRoot, kTolvoHome, kStaticSkillsDir,
    kSessionWarmIdleTimeout, kStreamIdleTimeout, kToolCallWaitTimeout, kBashDefaultTimeout, kMcpConnectionCacheTtl,
    kMcpServersJson, kBrowserMcpUrl, kBrowserMcpToken, kComputerMcpUrl, kComputerMcpToken,
    kCanvasEnabled, kArtifactsEnabled, kSandboxRequireOs, kComputerEffectCheck, kComputerAutoEscalate,
    kComputerStackSettle, kComputerEffectTimeoutMs,
    kCommandMaxTasks, kCommandMemoryMib, kCommandTmpMib, kBashJobsPerSession, kBashJobsPerHost,
    kToolSessionId,
};

}  // namespace tolvo::config::var

#endif  // TOLVO_SRC_CONFIG_VARIABLES_H_
