/*
 * Checks how a map of environment variables becomes a Settings: which variable feeds which field,
 * what is trimmed, and what an unusable value turns into. Each test hands its variables to load()
 * as data, so no test has to change the process environment. Most tests run a table of cases in
 * which a null pointer or an empty optional leaves the variable out, which is not the same as
 * setting it to "". Tests that also care about warnings capture standard output, which the whole
 * process shares, so they flush the log before the capture starts and again before reading it.
 */
#include "src/config/settings.h"

#include <optional>
#include <string>

#include <utility>

#include <gtest/gtest.h>

#include "src/telemetry/stdout.h"

namespace tolvo::config {
namespace {

// The map is moved into a shared, constant Environment that the Settings keeps a pointer to, so
// the caller's map need not outlive the call.
Settings load(Environment::Vars vars) {
  return Settings::load(std::make_shared<const Environment>(std::move(vars)));
}

// load() with standard output captured: the settings and what was logged.
std::pair<Settings, std::string> load_logged(Environment::Vars vars) {
  telemetry::flush_stdout();  // earlier lines stay out of the capture
  ::testing::internal::CaptureStdout();
  Settings s = load(std::move(vars));
  // Lines still buffered would miss the capture, and a test that expects no warning would then
  // pass for the wrong reason.
  telemetry::flush_stdout();
  return {std::move(s), ::testing::internal::GetCapturedStdout()};
}

TEST(Settings, AnEmptyEnvironmentGivesTheDefaults) {
  const Settings loaded = load({});
  // The reference is a default-constructed Settings, so this test holds without repeating each
  // default as a literal.
  const Settings defaults;
  EXPECT_EQ(loaded.sandbox_require_os, defaults.sandbox_require_os);
  EXPECT_EQ(loaded.command_limits, defaults.command_limits);
  EXPECT_EQ(loaded.manager_addr, defaults.manager_addr);
  EXPECT_EQ(loaded.secure, defaults.secure);
  EXPECT_EQ(loaded.workspace_token, defaults.workspace_token);
  EXPECT_EQ(loaded.workspace_rpc_addr, defaults.workspace_rpc_addr);
  EXPECT_EQ(loaded.llm_api_key, defaults.llm_api_key);
  EXPECT_EQ(loaded.usage_provider, defaults.usage_provider);
  EXPECT_EQ(loaded.canvas_enabled, defaults.canvas_enabled);
  EXPECT_EQ(loaded.static_skills_dir, defaults.static_skills_dir);
  EXPECT_EQ(loaded.llm_base_url, defaults.llm_base_url);
  EXPECT_EQ(loaded.llm_max_answer_bytes, defaults.llm_max_answer_bytes);
  EXPECT_EQ(loaded.session_warm_idle_timeout, defaults.session_warm_idle_timeout);
  // Pins the number itself: the comparison above would still pass if the default and the loaded
  // value changed together.
  EXPECT_EQ(defaults.session_warm_idle_timeout.count(), 600u);
  EXPECT_EQ(loaded.tool_session_id, defaults.tool_session_id);
  EXPECT_EQ(loaded.computer, defaults.computer);
  EXPECT_EQ(loaded.proxies, defaults.proxies);
  EXPECT_TRUE(loaded.environment->vars().empty());
}

TEST(Settings, KeepsTheEnvironmentItWasLoadedFrom) {
  const auto env = std::make_shared<const Environment>(Environment{{"PATH", "/bin"}});
  // Compares the pointers, so an equal copy of the environment would fail here.
  EXPECT_EQ(Settings::load(env).environment, env);
}

// The user's folders: HOME and XDG_STATE_HOME as bytes (lossy), WORKSPACE_ROOT
// only as valid UTF-8.
TEST(Settings, UserDirs) {
  // The byte FF never occurs in UTF-8. In HOME it is replaced by U+FFFD, whose encoding is the
  // three bytes EF BF BD expected below; the rest of the path is kept.
  const Settings s = load({{"HOME", "/h/\xFF"}, {"XDG_STATE_HOME", "/st"}, {"WORKSPACE_ROOT", "/w"}});
  EXPECT_EQ(s.dirs.home, "/h/\xEF\xBF\xBD");
  EXPECT_EQ(s.dirs.state_home, "/st");
  EXPECT_EQ(s.dirs.workspace_root, "/w");
  // HOME also feeds the fallbacks. Without XDG_STATE_HOME the state folder is /h/.local/state, and
  // a WORKSPACE_ROOT that is not UTF-8 is dropped rather than repaired, which gives
  // /h/.tolvo/workspace.
  const Settings bad_root = load({{"HOME", "/h"}, {"WORKSPACE_ROOT", "/w/\xFF"}});
  EXPECT_EQ(bad_root.dirs.state_home, "/h/.local/state");
  EXPECT_EQ(bad_root.dirs.workspace_root, "/h/.tolvo/workspace");
}

// Off unless the value is plainly a yes. Case and surrounding blanks do not matter, so " YES "
// turns it on, but "on" and "2" do not count.
TEST(Settings, SandboxRequireOs) {
  const struct {
    const char* value;
    bool want;
  } cases[] = {
      {nullptr, false}, {"1", true},   {" YES ", true},  {"True", true}, {"on", false},
      {"0", false},     {"", false},   {"2", false},     {"\xFF", false},
  };
  for (const auto& c : cases) {
    Environment::Vars vars;
    if (c.value) vars.emplace("TOLVO_SANDBOX_REQUIRE_OS", c.value);
    EXPECT_EQ(load(std::move(vars)).sandbox_require_os, c.want) << (c.value ? c.value : "(unset)");
  }
}

// The manager's address and the host's token and address: which variable
// wins, what is trimmed, and what counts as unset.
TEST(Settings, ManagerAndHostAddresses) {
  using Opt = std::optional<std::string>;
  // The GRPC variable wins over the ACTOR one, but only if something is left after trimming:
  // "\tgrpc:2 " gives "grpc:2", while "  " falls back to "actor:1". The token and the host address
  // are not trimmed, and they differ when blank: a token of "" stays a set, empty token, whereas
  // an address of " " counts as unset.
  const struct {
    Environment::Vars vars;
    Opt manager_addr, token, rpc_addr;
  } cases[] = {
      {{}, {}, {}, {}},
      {{{"WORKSPACE_MANAGER_ACTOR_ADDR", " actor:1 "}}, "actor:1", {}, {}},
      {{{"WORKSPACE_MANAGER_ACTOR_ADDR", "actor:1"}, {"WORKSPACE_MANAGER_GRPC_ADDR", "\tgrpc:2 "}}, "grpc:2", {}, {}},
      {{{"WORKSPACE_MANAGER_ACTOR_ADDR", "actor:1"}, {"WORKSPACE_MANAGER_GRPC_ADDR", "  "}}, "actor:1", {}, {}},
      {{{"WORKSPACE_MANAGER_GRPC_ADDR", "\xFF"}}, {}, {}, {}},
      {{{"WORKSPACE_TOKEN", ""}, {"WORKSPACE_RPC_ADDR", " "}}, {}, "", {}},
      {{{"WORKSPACE_TOKEN", " t "}, {"WORKSPACE_RPC_ADDR", " h:1 "}}, {}, " t ", " h:1 "},
      {{{"WORKSPACE_TOKEN", "\xFF"}}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const Settings s = load(c.vars);
    EXPECT_EQ(s.manager_addr, c.manager_addr);
    EXPECT_EQ(s.workspace_token, c.token);
    EXPECT_EQ(s.workspace_rpc_addr, c.rpc_addr);
  }
}

TEST(Settings, WarmIdleTimeout) {
  EXPECT_EQ(load({{"SESSION_WARM_IDLE_TIMEOUT_SECS", " 5 "}}).session_warm_idle_timeout.count(), 5u);
  // Zero is not taken as "no wait" or "no limit"; it gives the default.
  EXPECT_EQ(load({{"SESSION_WARM_IDLE_TIMEOUT_SECS", "0"}}).session_warm_idle_timeout.count(), 600u);
}

// Blanks are part of the id. A value that is not UTF-8 counts as unset instead of being repaired
// as HOME is.
TEST(Settings, ToolSessionIdAsGiven) {
  EXPECT_EQ(load({{"TOLVO_TOOL_SESSION_ID", " s1 "}}).tool_session_id, " s1 ");
  EXPECT_EQ(load({{"TOLVO_TOOL_SESSION_ID", "\xFF"}}).tool_session_id, std::nullopt);
  EXPECT_EQ(load({}).tool_session_id, std::nullopt);
}

// Each run timing comes from its own variable; an unusable value gives that
// timing's default.
TEST(Settings, RunTimings) {
  // Pointers to members let one loop check every timing. The fallbacks are written as numbers, so
  // changing a default in Settings must be matched here.
  const struct {
    const char* name;
    env::Seconds Settings::*field;
    std::uint64_t fallback;
  } cases[] = {
      {"STREAM_IDLE_TIMEOUT_SECS", &Settings::stream_idle_timeout, 1800},
      {"TOOL_CALL_WAIT_TIMEOUT_SECS", &Settings::tool_call_wait_timeout, 86400},
      {"BASH_DEFAULT_TIMEOUT_SECS", &Settings::bash_default_timeout, 60},
      {"MCP_CONNECTION_CACHE_TTL_SECS", &Settings::mcp_connection_cache_ttl, 600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Settings{}.*c.field).count(), c.fallback) << c.name;
    // Surrounding blanks and one leading plus are accepted.
    EXPECT_EQ((load({{c.name, " +7 "}}).*c.field).count(), 7u) << c.name;
    // The whole value must be a number: "5s" is not read as 5.
    EXPECT_EQ((load({{c.name, "5s"}}).*c.field).count(), c.fallback) << c.name;
    EXPECT_EQ((load({{c.name, "0"}}).*c.field).count(), c.fallback) << c.name;
    // With one variable set to 7, the other timings must keep their defaults. This catches two
    // fields wired to the same variable, which the checks above could miss.
    for (const auto& other : cases) {
      if (other.field == c.field) continue;
      EXPECT_EQ((load({{c.name, "7"}}).*other.field).count(), other.fallback) << c.name;
    }
  }
}

TEST(Settings, CommandLimits) {
  const struct {
    const char* name;
    std::uint64_t CommandLimits::*field;
    std::uint64_t fallback;
  } cases[] = {
      {"TOLVO_COMMAND_MAX_TASKS", &CommandLimits::max_tasks, 2048},
      {"TOLVO_COMMAND_MEMORY_MIB", &CommandLimits::memory_mib, 0},
      {"TOLVO_COMMAND_TMP_MIB", &CommandLimits::tmp_mib, 512},
      {"TOLVO_BASH_JOBS_PER_SESSION", &CommandLimits::jobs_per_session, 16},
      {"TOLVO_BASH_JOBS_PER_HOST", &CommandLimits::jobs_per_host, 64},
  };
  // The default of memory_mib is itself 0, so for that field the "0" case gives 0 whether the
  // value is taken or refused; for the others it shows the fallback.
  for (const auto& c : cases) {
    EXPECT_EQ(Settings{}.command_limits.*c.field, c.fallback) << c.name;
    EXPECT_EQ(load({{c.name, " +7 "}}).command_limits.*c.field, 7u) << c.name;
    // The fields are unsigned, so a negative value must be refused and not wrap round to a huge
    // limit.
    EXPECT_EQ(load({{c.name, "-3"}}).command_limits.*c.field, c.fallback) << c.name;
    EXPECT_EQ(load({{c.name, "0"}}).command_limits.*c.field, c.fallback) << c.name;
    // As with the timings, setting one limit must leave the others at their defaults.
    for (const auto& other : cases) {
      if (other.field == c.field) continue;
      EXPECT_EQ(load({{c.name, "7"}}).command_limits.*other.field, other.fallback) << c.name;
    }
  }
}

// The in-app browser host's and the desktop-automation host's addresses:
// both variables, each trimmed and not blank.
TEST(Settings, LocalHosts) {
  using Host = std::optional<LocalHost>;
  // The two hosts sit at different depths, one directly in Settings and one inside its computer
  // member, so a single kind of member pointer cannot reach both. Lambdas without captures convert
  // to plain function pointers and can.
  const struct {
    std::string url, token;
    Host (*get)(const Settings&);
    Host (*other)(const Settings&);
  } hosts[] = {
      {"BROWSER_MCP_URL", "BROWSER_MCP_TOKEN", [](const Settings& s) { return s.browser_mcp; },
       [](const Settings& s) { return s.computer.host; }},
      {"COMPUTER_MCP_URL", "COMPUTER_MCP_TOKEN", [](const Settings& s) { return s.computer.host; },
       [](const Settings& s) { return s.browser_mcp; }},
  };
  const struct {
    std::optional<std::string> url, token;
    Host want;
  } cases[] = {
      {{}, {}, {}},
      {" http://h:1/\n", " t\n", LocalHost{"http://h:1/", "t"}},
      {"http://h:1/", "   ", {}},
      {"http://h:1/", {}, {}},
      {{}, "t", {}},
      {"\xFF", "t", {}},
  };
  for (const auto& h : hosts) {
    for (const auto& c : cases) {
      Environment::Vars vars;
      if (c.url) vars.emplace(h.url, *c.url);
      if (c.token) vars.emplace(h.token, *c.token);
      const Settings s = load(std::move(vars));
      EXPECT_EQ(h.get(s), c.want) << h.url << "=" << c.url.value_or("(unset)");
      // Setting one pair must not bring up the other host.
      EXPECT_EQ(h.other(s), std::nullopt) << h.url;
    }
  }
}

// The desktop tools' switches, each from its own variable: on unless
// plainly off, and never a warning.
TEST(Settings, ComputerSwitches) {
  const struct {
    const char* name;
    bool ComputerSettings::*field;
  } switches[] = {
      {"TOLVO_COMPUTER_EFFECT_CHECK", &ComputerSettings::effect_check},
      {"TOLVO_COMPUTER_AUTO_ESCALATE", &ComputerSettings::auto_escalate},
      {"TOLVO_COMPUTER_STACK_SETTLE", &ComputerSettings::stack_settle},
  };
  // Compares the whole struct, so it also covers the fields that no switch in the table names.
  EXPECT_EQ(load({}).computer, ComputerSettings{});
  for (const auto& sw : switches) {
    EXPECT_TRUE(ComputerSettings{}.*sw.field) << sw.name;
    // Only a recognised off word turns a switch off: " OFF " and "0" do, while "disabled" and ""
    // leave it on.
    const std::pair<const char*, bool> cases[] = {{" OFF ", false}, {"disabled", true}, {"0", false}, {"", true}};
    for (const auto& [value, on] : cases) {
      const auto [loaded, logged] = load_logged({{sw.name, value}});
      const ComputerSettings& c = loaded.computer;
      EXPECT_EQ(logged, "") << sw.name << "=" << value;
      EXPECT_EQ(c.*sw.field, on) << sw.name << "=" << value;
      for (const auto& other : switches) {
        if (other.field == sw.field) continue;
        EXPECT_TRUE(c.*other.field) << sw.name << " moved " << other.name;
      }
    }
  }
}

TEST(Settings, ComputerEffectTimeout) {
  using std::chrono::milliseconds;
  // Values too large are treated in two ways. 18446744073709551615 still fits an unsigned 64-bit
  // number, so it is read and then held at the largest milliseconds value; 99999999999999999999
  // does not fit, so it is unusable and gives the default of 800.
  const struct {
    const char* value;
    milliseconds want;
  } cases[] = {
      {nullptr, milliseconds(800)},
      {"+250", milliseconds(250)},
      {" 90 ", milliseconds(90)},
      {"9223372036854775807", milliseconds::max()},
      {"18446744073709551615", milliseconds::max()},  // more than milliseconds hold
      {"0", milliseconds(800)},
      {"-5", milliseconds(800)},
      {"2.5", milliseconds(800)},
      {"", milliseconds(800)},
      {"+", milliseconds(800)},
      {"++5", milliseconds(800)},
      {"99999999999999999999", milliseconds(800)},  // overflows 64 bits
      {"\xFF", milliseconds(800)},
  };
  for (const auto& c : cases) {
    Environment::Vars vars;
    if (c.value) vars.emplace("TOLVO_COMPUTER_EFFECT_TIMEOUT_MS", c.value);
    const auto [loaded, logged] = load_logged(std::move(vars));
    EXPECT_EQ(logged, "") << (c.value ? c.value : "(unset)");
    EXPECT_EQ(loaded.computer.effect_timeout, c.want) << (c.value ? c.value : "(unset)");
  }
}

// The proxy variables as curl reads them: lower case first, no upper-case
// HTTP_PROXY, an empty value kept.
TEST(Settings, Proxies) {
  // In the second case HTTP_PROXY is set to "u" and yet http_proxy stays unset, since only the
  // lower-case name is read for it. In the third each lower-case name wins over its upper-case
  // twin, and the empty all_proxy still hides ALL_PROXY's "A".
  const struct {
    Environment::Vars vars;
    http::Proxies want;
  } cases[] = {
      {{}, {}},
      {{{"HTTP_PROXY", "u"}, {"HTTPS_PROXY", "s"}, {"ALL_PROXY", "a"}, {"NO_PROXY", "n"}},
       {.https_proxy = "s", .all_proxy = "a", .no_proxy = "n"}},
      {{{"http_proxy", "h"}, {"https_proxy", "s"}, {"HTTPS_PROXY", "S"}, {"all_proxy", ""}, {"ALL_PROXY", "A"},
        {"no_proxy", "n"}, {"NO_PROXY", "N"}},
       {.http_proxy = "h", .https_proxy = "s", .all_proxy = "", .no_proxy = "n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.vars).proxies, c.want);
}

TEST(Settings, McpServersJsonIsKeptAsWrittenUnlessBlank) {
  // The text is not parsed on loading, so "not json" comes through unchanged. Blanks are looked at
  // only to decide whether the value is unset: " [] " keeps its own.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {nullptr, std::nullopt}, {" \n", std::nullopt}, {"\xff", std::nullopt}, {" [] ", " [] "}, {"not json", "not json"}};
  for (const auto& [value, want] : cases) {
    Environment::Vars vars;
    if (value) vars.emplace("MCP_SERVERS_JSON", value);
    EXPECT_EQ(load(std::move(vars)).mcp_servers_json, want) << (value ? value : "(unset)");
  }
}

TEST(Settings, PromptCacheRouting) {
  EXPECT_TRUE(load({}).prompt_cache_routing);
  EXPECT_FALSE(load({{"TOLVO_PROMPT_CACHE_ROUTING", " Off "}}).prompt_cache_routing);
  // An unrecognised word leaves the switch at its default, on.
  EXPECT_TRUE(load({{"TOLVO_PROMPT_CACHE_ROUTING", "maybe"}}).prompt_cache_routing);
}

TEST(Settings, UsageProviderBlankMeansDefault) {
  // Trimming serves only the blank test: "  " gives the default, but " openai " keeps its blanks.
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "litellm"}, {"  ", "litellm"}, {"\xff", "litellm"}, {"openrouter", "openrouter"}, {" openai ", " openai "}};
  for (const auto& [value, want] : cases) {
    Environment::Vars vars;
    if (value) vars.emplace("USAGE_PROVIDER", value);
    EXPECT_EQ(load(std::move(vars)).usage_provider, want) << (value ? value : "(unset)");
  }
}

// Unlike the usage provider, an empty value here is a choice of its own and replaces the default;
// only leaving the variable out gives /app/skills.
TEST(Settings, StaticSkillsDirIsUntrimmedAndMayBeEmpty) {
  EXPECT_EQ(load({{"STATIC_SKILLS_DIR", ""}}).static_skills_dir, "");
  EXPECT_EQ(load({{"STATIC_SKILLS_DIR", " /x "}}).static_skills_dir, " /x ");
  EXPECT_EQ(load({}).static_skills_dir, "/app/skills");
}

// What the answer limit admits must fit one workspace manager request.
TEST(Settings, AnswerLimitIsCappedAtWhatCanBeStored) {
  // The cap is 24 * 1048576 = 25165824 bytes. One byte more, or 64 MiB, is lowered to the cap
  // rather than refused, while 0 is unusable and gives the default instead.
  const struct {
    const char* value;
    uint64_t want;
  } cases[] = {
      {nullptr, kDefaultMaxAnswerBytes},
      {"1048576", 1048576},
      {"25165824", kMaxAnswerBytesCap},  // the cap itself
      {"25165825", kMaxAnswerBytesCap},
      {"67108864", kMaxAnswerBytesCap},
      {"0", kDefaultMaxAnswerBytes},
  };
  for (const auto& c : cases) {
    Environment::Vars vars;
    if (c.value) vars.emplace("TOLVO_MAX_ANSWER_BYTES", c.value);
    EXPECT_EQ(load(std::move(vars)).llm_max_answer_bytes, c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(Settings, CanvasSwitchWinsOverTheArtifactsFallback) {
  // The canvas variable decides when it is set, and the artifacts one only when it is not. The
  // fallback is examined either way: with "yes" and "bogus" the result is on, and the log still
  // warns about the fallback.
  const struct {
    const char* canvas;
    const char* artifacts;
    bool want;
    bool warns;  // about the unusable fallback
  } cases[] = {
      {nullptr, "false", false, false},
      {nullptr, nullptr, true, false},
      {"yes", "bogus", true, true},
      {"off", "true", false, false},
  };
  for (const auto& c : cases) {
    Environment::Vars vars;
    if (c.canvas) vars.emplace("TOLVO_CANVAS_ENABLED", c.canvas);
    if (c.artifacts) vars.emplace("TOLVO_ARTIFACTS_ENABLED", c.artifacts);
    telemetry::flush_stdout();  // earlier lines stay out of the capture
    ::testing::internal::CaptureStdout();
    const bool got = load(std::move(vars)).canvas_enabled;
    telemetry::flush_stdout();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want) << (c.canvas ? c.canvas : "-") << " " << (c.artifacts ? c.artifacts : "-");
    // Looks for the variable's name in the log instead of comparing all of it, so other lines do
    // not matter.
    EXPECT_EQ(out.find("env=TOLVO_ARTIFACTS_ENABLED") != std::string::npos, c.warns) << out;
  }
}

}  // namespace
}  // namespace tolvo::config
