/*
 * Builds complete agents through build_agent with recording factories in place of the real tools,
 * then inspects the finished agent: its limits, its hooks, its preamble and the skill folder that
 * was requested. Most cases go through the helper built(), which supplies the sandbox, the model
 * and the location text "here". Hook positions matter throughout, since the turn-limit checks read
 * the last hook in the list.
 */
#include "src/agent/build/build.h"

#include <atomic>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "src/agent/build/build_testing.h"
#include "src/agent/build/turn_recovery.h"
#include "src/agent/pii.h"
#include "src/agent/tool_media/result_cut.h"
#include "src/agent/tool_media/vision_model.h"
#include "src/agent/trace_hook.h"
#include "src/config/settings.h"
#include "tests/support/run_awaitable.h"

namespace tolvo::agent::build {
namespace {

namespace asio = boost::asio;

using testing::Recorder;

TEST(BuildTools, SkillFolderOnlyWhenTheBuildHasNoSkills) {
  Recorder recorder;
  AgentBuild build = AgentBuild::make_default();
  build.factories = recorder.factories();
  Config config;
  config.skill_dir = "/settings/skills";
  sandbox::Sandbox sandbox = sandbox::Sandbox::create({}, false, std::nullopt);
  auto model = tool_media::VisionExpandingModel::with_vision_support(nullptr, true);
  ASSERT_TRUE(test_support::run_awaitable(build_agent(build, sandbox, model, "m", config, "")));
  EXPECT_EQ(recorder.loaded_folder, std::filesystem::path("/settings/skills"));
  // Cleared between builds so that the next check sees a fresh call and not the folder left by the
  // previous one.
  recorder.loaded_folder.reset();
  build.skills_dir = "/build/skills";
  ASSERT_TRUE(test_support::run_awaitable(build_agent(build, sandbox, model, "m", config, "")));
  EXPECT_EQ(recorder.loaded_folder, std::filesystem::path("/build/skills"));
  recorder.loaded_folder.reset();
  // An empty list that is set still counts as having skills, so the folder loader must not run
  // even though both folders are configured.
  build.skills = std::make_shared<const std::vector<skills::Skill>>();
  ASSERT_TRUE(test_support::run_awaitable(build_agent(build, sandbox, model, "m", config, "")));
  EXPECT_FALSE(recorder.loaded_folder.has_value());
}

// The factories point back at the local recorder, so nothing may call them once this returns; the
// callers only read the returned agent's fields. A failed build is recorded as a test failure and
// yields a default agent.
llm::Agent built(AgentBuild build, const Config& config = {}) {
  Recorder recorder;
  build.factories = recorder.factories();
  auto model = tool_media::VisionExpandingModel::with_vision_support(nullptr, true);
  Result<llm::Agent> agent = test_support::run_awaitable(
      build_agent(std::move(build), sandbox::Sandbox::create({}, false, std::nullopt), model, "m", config, "here"));
  EXPECT_TRUE(agent) << agent.error().chain();
  return agent ? std::move(*agent) : llm::Agent{};
}

// Relies on the final-turn hook being pushed last. If another type sits there the result is 0,
// which equals no expected value in the table below.
uint64_t final_turn_of(const llm::Agent& agent) {
  auto* hook = dynamic_cast<turn_recovery::FinalTurnHook*>(agent.hooks.back().get());
  return hook != nullptr ? hook->final_turn() : 0;
}

TEST(BuildAgent, TurnLimits) {
  constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t turn_limit;
    // When set, it replaces turn_limit: 100 with an override of 30 gives 32 turns and a report
    // from turn 31. An override of 0 counts as set too, so 5 with 0 gives 2 turns and no report.
    std::optional<uint64_t> override;
    uint64_t max_turns, final_turn;
  } cases[] = {{0, {}, 2, kNever}, {1, {}, 3, kNever}, {2, {}, 4, 3}, {100, 30, 32, 31}, {100, {}, 102, 101},
               {5, 0, 2, kNever}};
  for (const Case& c : cases) {
    AgentBuild build = AgentBuild::make_default();
    build.turn_limit = c.turn_limit;
    build.turn_limit_override = c.override;
    llm::Agent agent = built(std::move(build));
    EXPECT_EQ(agent.max_turns, c.max_turns) << c.turn_limit;
    EXPECT_EQ(final_turn_of(agent), c.final_turn) << c.turn_limit;
  }
}

TEST(BuildAgent, SettingsFallBackToTheRunnerSettings) {
  Config config;
  config.max_output_tokens = 999;
  // Out of range on purpose: the clamp also applies to a value that comes from the settings, so
  // 3.5 arrives as 2.0.
  config.temperature = 3.5;
  config.default_reasoning_effort = "high";
  AgentBuild build = AgentBuild::make_default();
  llm::Agent a = built(build, config);
  EXPECT_EQ(a.max_tokens, 999u);
  EXPECT_EQ(a.temperature, 2.0);
  // The settings hold an effort of "high", yet nothing is sent for it until the build turns
  // thinking on.
  EXPECT_TRUE(a.extra.is_null());  // thinking off
  build.max_output_tokens = 10;
  build.temperature = -0.2;
  build.thinking = true;
  llm::Agent b = built(build, config);
  EXPECT_EQ(b.max_tokens, 10u);
  EXPECT_EQ(b.temperature, 0.0);
  EXPECT_EQ(b.extra.dump(), R"({"reasoning":{"effort":"high","enabled":true}})");
  // Neither side gives a value here, so the tokens take the built-in default and the temperature
  // stays unset.
  llm::Agent c = built(AgentBuild::make_default());
  EXPECT_EQ(c.max_tokens, 32768u);
  EXPECT_FALSE(c.temperature.has_value());
}

// Checks the minimal hook list first, then one with all three optional hooks, which go between
// turn recovery and the final-turn hook.
TEST(BuildAgent, HooksInPushOrder) {
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, "127.0.0.1:1", "tok");
  ASSERT_TRUE(client);
  auto steering = std::make_shared<steering::SteeringHook>(*client, "s", "um", "am", std::map<std::string, std::string>{});
  AgentBuild build = AgentBuild::make_default();
  llm::Agent bare = built(build);
  ASSERT_EQ(bare.hooks.size(), 4u);
  EXPECT_NE(dynamic_cast<tool_media::VisionRequestHook*>(bare.hooks[0].get()), nullptr);
  // The results' cut comes before every hook that reads them.
  EXPECT_NE(dynamic_cast<tool_media::ResultCutHook*>(bare.hooks[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<turn_recovery::TurnRecoveryHook*>(bare.hooks[2].get()), nullptr);
  build.pii_client = *client;
  build.steering = steering;
  build.run_trace = trace::RunTrace();
  llm::Agent all = built(build);
  ASSERT_EQ(all.hooks.size(), 7u);
  // Only the trace is removed, so the count drops from 7 to 6 and the PII hook is shown not to
  // depend on it.
  build.run_trace.reset();
  EXPECT_EQ(built(build).hooks.size(), 6u);  // the PII hook without a trace
  EXPECT_NE(dynamic_cast<trace::TraceHook*>(all.hooks[3].get()), nullptr);
  EXPECT_NE(dynamic_cast<pii::PiiRevealHook*>(all.hooks[4].get()), nullptr);
  // Compares pointers: the agent must hold the very steering hook the build was given.
  EXPECT_EQ(all.hooks[5], steering);
  EXPECT_NE(dynamic_cast<turn_recovery::FinalTurnHook*>(all.hooks[6].get()), nullptr);
}

TEST(BuildAgent, SystemPromptOverTheFinalTools) {
  AgentBuild build = AgentBuild::make_default();
  build.cwd = "/work/p";
  build.summary = "We chose tabs.";
  llm::Agent full = built(build);
  EXPECT_NE(full.preamble.find("- `bash` runs build"), std::string::npos);
  EXPECT_NE(full.preamble.find("---\nhere\n"), std::string::npos);
  EXPECT_NE(full.preamble.find("for shell only): /work/p\n"), std::string::npos);
  EXPECT_TRUE(full.preamble.ends_with("conflict.\nWe chose tabs."));
  // Nothing else changes between the two builds, so the missing `bash` line and the added section
  // both come from the file access.
  build.file_access = session::FileAccess::UploadsOnly;
  llm::Agent uploads = built(build);
  EXPECT_EQ(uploads.preamble.find("- `bash` runs build"), std::string::npos);
  EXPECT_NE(uploads.preamble.find("# No workspace in this conversation"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::agent::build
