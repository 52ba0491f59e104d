/*
 * Checks how Sandbox prepares commands, partly on the returned values and partly by really running
 * the result. The fixture supplies a sandbox in a scratch folder; a test picks a jail level or
 * switches levels off, calls apply, runs the command and looks at its output and exit status.
 * Level overrides are shared outside the fixture, so they have to be set before apply and are
 * reset after each test. Levels the machine cannot offer are collected and reported as a skip at
 * the end.
 */
#include "src/sandbox/sandbox.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/config/settings.h"
#include "src/config/testing/scoped_env.h"
#include "src/sandbox/env.h"
#include "src/sandbox/jail_test_util.h"

namespace tolvo::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::Level;
using testing::run;
using testing::shell;

// Owns the scratch folder and undoes the jail overrides, which would otherwise carry over into the
// next test.
class SandboxTest : public ::testing::Test {
 protected:
  void TearDown() override { os::testing::reset(); }

  // A jailed sandbox whose files all live in the scratch folder.
  Sandbox jailed(bool os_jail = true, const config::Settings& settings = {}) const {
    // Only the workdir is created here; the workspace root is left for apply to fill. Passing
    // false for os_jail still sets a workdir, so the switch alone is what turns the jail off.
    Sandbox s = Sandbox::create(settings, os_jail, std::nullopt);
    s.workspace_root = dir_.path() / "ws";
    s.workdir = dir_.path() / "work";
    fs::create_directories(*s.workdir);
    return s;
  }

  testing::ScratchDir dir_;
};

// Covers both session layouts, a trailing separator, paths that are no session worktree, and a
// workdir that is already set and must be kept.
TEST_F(SandboxTest, GitWorktreeFoldersComeFromTheSessionRoot) {
  struct Case {
    std::string root;
    std::optional<std::string> workdir_before;
    std::optional<std::string> common, worktree;
    std::string workdir_after;
  };
  const Case cases[] = {
      {"/m/.tolvo/worktrees/abc", std::nullopt, "/m/.git", "/m/.git/worktrees/abc", "/m/.tolvo/worktrees/abc"},
      {"/m/.tolvo/sessions/abc/", std::nullopt, "/m/.git", "/m/.git/worktrees/abc", "/m/.tolvo/sessions/abc/"},
      {"/m/other/abc", std::nullopt, std::nullopt, std::nullopt, "/m/other/abc"},
      {"/m/.tolvo/worktrees/..", std::nullopt, std::nullopt, std::nullopt, "/m/.tolvo/worktrees/.."},
      {"/m/.tolvo/worktrees/abc", "/run", "/m/.git", "/m/.git/worktrees/abc", "/run"},
  };
  for (const Case& c : cases) {
    Sandbox s = Sandbox::create({}, true, std::nullopt);
    if (c.workdir_before) s.workdir = *c.workdir_before;
    const Sandbox out = s.with_git_worktree(c.root);
    // Compares the exact spelling: the second case expects the workdir to keep its trailing slash
    // although the git folder's name is taken without it.
    const auto text = [](const std::optional<fs::path>& p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return p->native();
    };
    EXPECT_EQ(text(out.git_common_dir), c.common) << c.root;
    EXPECT_EQ(text(out.worktree_git_dir), c.worktree) << c.root;
    EXPECT_EQ(text(out.workdir), c.workdir_after) << c.root;
  }
}

// Starts with both ids set, so a cleared field can be told from one that was never filled. " "
// clears the project and "s1 " is cut to "s1"; afterwards a lone tab clears the session.
TEST_F(SandboxTest, ProjectAndSessionIdsAreTrimmedAndBlankOnesCleared) {
  Sandbox s = Sandbox::create({}, true, std::nullopt).with_project_session("p0", "s0");
  s = s.with_project_session(" ", "s1 ");
  EXPECT_EQ(s.project_id, std::nullopt);
  EXPECT_EQ(s.session_id, "s1");
  s = s.with_project_session(std::nullopt, "\t");
  EXPECT_EQ(s.session_id, std::nullopt);
}

// The workdir is set and the jail switched off, so the refusal comes from require_os before any
// jail is tried. Empty standard output shows that the original echo did not run.
TEST_F(SandboxTest, RequiredJailThatIsOffRefusesInTheCommandsFolder) {
  Sandbox s = jailed(false);
  s.require_os = true;
  Command cmd = shell("echo ran", *s.workdir);
  s.apply(&cmd, {});
  EXPECT_EQ(cmd.cwd, s.workdir->native());
  const auto out = run(cmd);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "tolvo: OS sandbox is disabled; refusing to run without it\n");
  EXPECT_EQ(out.status.code(), 126);
}

TEST_F(SandboxTest, RefusalReasonIsNeverRunAsShell) {
  const fs::path marker = dir_.path() / "pwned";
  Command cmd = shell("true", dir_.path());
  // Holds both forms of command substitution, both kinds of quote and a backslash followed by n.
  // Each would change the output or create the marker if the shell or printf interpreted the
  // reason.
  const std::string reason = "it's $(touch " + marker.native() + ") `touch " + marker.native() + "` \"q\" \\n";
  refuse_command(&cmd, reason);
  const auto out = run(cmd);
  EXPECT_EQ(out.err, "tolvo: " + reason + "\n");
  EXPECT_EQ(out.status.code(), 126);
  EXPECT_FALSE(fs::exists(marker));
}

// With both jail levels turned off, apply_os_jail has to fail, and the settings decide what
// follows. " YES ", "1" and "true" refuse the command, while "on", "no" and an unset variable let
// it run unjailed. The last case shows that require_os refuses by itself.
TEST_F(SandboxTest, StrictSettingDecidesWhetherAnUnjailableCommandRuns) {
  const std::string refused =
      "tolvo: OS sandbox could not be applied: bwrap: turned off for testing; landlock: turned off for testing\n";
  struct Case {
    std::optional<std::string> env;
    bool require_os;
    bool runs;
  };
  const Case cases[] = {
      {std::nullopt, false, true}, {" YES ", false, false}, {"1", false, false}, {"true", false, false},
      {"on", false, true},         {"no", false, true},     {std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    config::Environment::Vars vars;
    if (c.env) vars.emplace("TOLVO_SANDBOX_REQUIRE_OS", *c.env);
    // The settings are loaded from a map built for the case, so a TOLVO_SANDBOX_REQUIRE_OS in the
    // tester's own shell has no influence.
    const config::Settings settings = config::Settings::load(std::make_shared<const config::Environment>(vars));
    // Must precede apply, which tries the levels. The expected message above names both of them,
    // one after the other.
    os::testing::set_overrides({.bwrap = false, .landlock = false, .wrapper = {}});
    Sandbox s = jailed(true, settings);
    s.require_os = c.require_os;
    Command cmd = shell("echo ran", *s.workdir);
    s.apply(&cmd, {});
    const auto out = run(cmd);
    const std::string label = c.env.value_or("(unset)") + (c.require_os ? " require_os" : "");
    if (c.runs) {
      EXPECT_EQ(out.out, "ran\n") << label;
      EXPECT_TRUE(out.status.success()) << label;
    } else {
      EXPECT_EQ(out.err, refused) << label;
      EXPECT_EQ(out.status.code(), 126) << label;
    }
  }
}

// Secrets of the host never reach a command: not its environment, not its
// arguments, and not those of the launcher that starts it; neither from the
// host's settings nor from the process's own environment.
TEST_F(SandboxTest, CommandsGetTheIsolatedEnvironmentAtEveryLevel) {
  // All four values share this prefix, so a single search finds a leak of any of them; the suffix
  // in the printed output tells which one it was.
  const std::string secret = "s3cr3t-value-9f2";
  const std::pair<const char*, std::string> secrets[] = {{"GH_TOKEN", secret + "gh"},
                                                          {"WORKSPACE_TOKEN", secret + "ws"},
                                                          {"LITELLM_API_KEY", secret + "llm"},
                                                          {"OPENAI_API_KEY", secret + "oai"}};
  config::Environment::Vars host = {{"HOME", (dir_.path() / "host-home").native()}, {"PATH", "/usr/bin:/bin"}};
  // Held in a vector outside the loop so that the variables stay set in this process while all the
  // levels run.
  std::vector<std::unique_ptr<config::testing::ScopedEnv>> process;
  for (const auto& [name, value] : secrets) {
    host.emplace(name, value);
    process.push_back(std::make_unique<config::testing::ScopedEnv>(name, value));
  }
  config::Settings settings;
  settings.environment = std::make_shared<const config::Environment>(host);
  // An unavailable level does not end the test: the others still run, and their failures count
  // even if the test finishes as skipped.
  std::string skipped;
  for (const Level level : {Level::kNone, Level::kLandlock, Level::kBwrap}) {
    if (const std::string why = testing::use_level(level); !why.empty()) {
      skipped += std::string(testing::level_name(level)) + ": " + why + "\n";
      continue;
    }
    Sandbox s = jailed(level != Level::kNone, settings);
    // Arguments in /proc are separated by NUL bytes; tr turns those into spaces so that the output
    // can be searched and printed as text.
    std::string script = "env; tr '\\0' ' ' < /proc/self/cmdline";
    // Jailed, the parent is the launcher; unjailed it is this test.
    if (level != Level::kNone) script += "; cat /proc/$PPID/environ; tr '\\0' ' ' < /proc/$PPID/cmdline";
    Command cmd = shell(script, *s.workdir);
    s.apply(&cmd, {});
    const auto out = run(cmd);
    const SandboxHome home = SandboxHome::for_workspace(s.workspace_root);
    const std::string name = testing::level_name(level);
    EXPECT_EQ(out.out.find(secret), std::string::npos) << name << ":\n" << out.out;
    // GH_TOKEN is expected to be present but empty, whereas WORKSPACE_TOKEN below must be missing
    // even by name. The newlines around the needle make it match a whole line of `env`.
    EXPECT_NE(out.out.find("\nGH_TOKEN=\n"), std::string::npos) << name;
    EXPECT_NE(out.out.find("\nHOME=" + home.root.native() + "\n"), std::string::npos) << name;
    EXPECT_NE(out.out.find("\nTMPDIR=" + home.tmp.native() + "\n"), std::string::npos) << name;
    EXPECT_NE(out.out.find("\nWORKSPACE_ROOT=" + s.workspace_root.native() + "\n"), std::string::npos) << name;
    EXPECT_EQ(out.out.find("WORKSPACE_TOKEN"), std::string::npos) << name;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// bash waits for both ends of the pipeline, so run returns only once `yes` has stopped after
// `head` closed the pipe. Without pipefail the exit status is that of `head`, which is why success
// is expected although the writer was cut off.
TEST_F(SandboxTest, ABrokenPipeEndsTheWriterAtEveryLevel) {
  std::string skipped;
  for (const Level level : {Level::kNone, Level::kLandlock, Level::kBwrap}) {
    if (const std::string why = testing::use_level(level); !why.empty()) {
      skipped += std::string(testing::level_name(level)) + ": " + why + "\n";
      continue;
    }
    // Only kNone goes without the jail; use_level has already chosen which jail the other two get.
    Sandbox s = jailed(level != Level::kNone);
    Command cmd;
    cmd.program = "bash";  // found on the command's own search path
    cmd.args = {"-c", "yes | head -1"};
    s.apply(&cmd, {});
    const auto out = run(cmd);
    EXPECT_EQ(out.out, "y\n") << testing::level_name(level);
    EXPECT_TRUE(out.status.success()) << testing::level_name(level) << " " << out.err;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace tolvo::sandbox
