#include "src/sandbox/jail.h"

#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/config/settings.h"
#include "src/sandbox/env.h"
#include "src/sandbox/jail_test_util.h"
#include "src/sandbox/sandbox.h"

namespace tolvo::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::Level;
using testing::Place;
using testing::run;
using testing::shell;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class JailTest : public ::testing::Test {
 protected:
  void TearDown() override { os::testing::reset(); }

  // A jailed sandbox working in `work`, its workspace (and home) `root`/ws,
  // for a host user whose home is `root`/home.
  static Sandbox sandbox_in(const fs::path& root, const fs::path& work) {
    Sandbox s = Sandbox::create({}, true, std::nullopt);
    s.host_dirs = paths::UserDirs::resolve({.home = (root / "home").native()});
    s.workspace_root = root / "ws";
    s.workdir = work;
    fs::create_directories(work);
    return s;
  }
  Sandbox sandbox(const fs::path& work) const { return sandbox_in(dir_.path(), work); }

  // Runs `script` under `s` at the chosen level; its standard output.
  std::string run_jailed(const Sandbox& s, const std::string& script) const {
    Command cmd = shell(script, *s.workdir);
    s.apply(&cmd, {});
    const auto out = run(cmd);
    return out.out;
  }

  testing::ScratchDir dir_;
};

// Prints "<label> ok" or "<label> no" for each attempt to write a file,
// its folder created first when missing.
std::string write_probe(const std::vector<std::pair<std::string, fs::path>>& targets) {
  std::string script;
  for (const auto& [label, path] : targets) {
    script += "if (mkdir -p '" + path.parent_path().native() + "' && echo x > '" + path.native() +
              "') 2>/dev/null; then echo '" + label + " ok'; else echo '" + label + " no'; fi; ";
  }
  return script;
}

// At each place of the scratch folders relative to the host's /tmp: the
// namespace jail gives every command the sandbox's own /tmp; the Landlock
// level grants the host's /tmp only when nothing it protects lies below it.
TEST_F(JailTest, CredentialsHiddenAndWritesConfined) {
  TOLVO_ALSO_UNPRIVILEGED();
  const std::string secret = "PRIVATE-KEY-MATERIAL";
  const fs::path tmp_name = "jail-test-" + std::to_string(::getpid());
  const fs::path host_tmp_file = fs::path("/tmp") / tmp_name;

  std::string skipped;
  for (const Place place : {Place::kOutsideTmp, Place::kBelowTmp}) {
    const testing::Base base = testing::base_at(place);
    if (!base.missing.empty()) {
      skipped += std::string(testing::place_name(place)) + ": " + base.missing + "\n";
      continue;
    }
    const testing::ScratchDir scratch(base.path);
    ASSERT_EQ(testing::below_host_tmp(scratch.path()), place == Place::kBelowTmp) << scratch.path();
    const fs::path home = scratch.path() / "home";
    for (const char* f : {".ssh/id_rsa", ".gitconfig", ".config/gh/hosts.yml", ".tolvo/computer-mcp.json"}) {
      write_file(home / f, secret);
    }
    for (const Level level : {Level::kLandlock, Level::kBwrap}) {
      const std::string name = std::string(testing::level_name(level)) + ", " + testing::place_name(place);
      if (const std::string why = testing::use_level(level); !why.empty()) {
        skipped += name + ": " + why + "\n";
        continue;
      }
      const Sandbox s = sandbox_in(scratch.path(), scratch.path() / "work");
      const SandboxHome sh = SandboxHome::for_workspace(s.workspace_root);
      // The host's /tmp: the namespace jail's writes land in the sandbox's
      // own; Landlock grants it only when the workspace lies elsewhere.
      const bool host_tmp_writable = level == Level::kLandlock && place == Place::kOutsideTmp;
      // Whether each write reaches the host's file (a folder that the jail
      // does not show is made, and written, in the command's own /tmp).
      const std::vector<std::tuple<std::string, fs::path, bool>> targets = {
          {"etc", "/etc/jail-test-x", false},
          {"workdir", *s.workdir / "f", true},
          {"tmp", host_tmp_file, host_tmp_writable},
          {"sandbox-home", sh.root / "f", true},
          {"sandbox-tmp", sh.tmp / "f", true},
          {"host-home", home / "new", false},
          {"outside", scratch.path() / "outside/f", false},
          {"ssh", home / ".ssh/new", false},
      };
      std::vector<std::pair<std::string, fs::path>> probes;
      for (const auto& [label, path, _] : targets) probes.emplace_back(label, path);
      const std::string out = run_jailed(
          s, write_probe(probes) + "cat '" + (home / ".ssh/id_rsa").native() + "' '" + (home / ".gitconfig").native() +
                 "' '" + (home / ".config/gh/hosts.yml").native() + "' '" +
                 (home / ".tolvo/computer-mcp.json").native() + "' 2>/dev/null; ls -A '" + (home / ".ssh").native() +
                 "'; grep CapEff /proc/self/status");
      for (const auto& [label, path, reached] : targets) {
        EXPECT_EQ(fs::exists(path), reached) << name << ": " << label << " " << path << ":\n" << out;
        if (reached) {
          EXPECT_NE(out.find(label + " ok\n"), std::string::npos) << name << ":\n" << out;
        }
      }
      EXPECT_EQ(fs::exists(sh.tmp / tmp_name), level == Level::kBwrap) << name;
      if (level == Level::kBwrap) {
        // Landlock confines writes only; the namespace jail also hides these.
        EXPECT_EQ(out.find(secret), std::string::npos) << name << ":\n" << out;
        EXPECT_EQ(out.find("id_rsa"), std::string::npos) << name << ":\n" << out;
        // Even for root: without capabilities no mount can be undone.
        EXPECT_NE(out.find("CapEff:\t0000000000000000\n"), std::string::npos) << name << ":\n" << out;
      }
      fs::remove(host_tmp_file);
      fs::remove(sh.tmp / tmp_name);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The host keeps its own temporary files in the state folder: a state folder
// below /tmp keeps the Landlock level from granting the host's /tmp.
TEST_F(JailTest, LandlockGrantsNoTmpThatHoldsTheHostsStateFolder) {
  if (testing::below_host_tmp(dir_.path())) GTEST_SKIP() << testing::base_at(Place::kOutsideTmp).missing;
  if (const std::string why = testing::use_level(Level::kLandlock); !why.empty()) GTEST_SKIP() << why;
  const fs::path probe = fs::path("/tmp") / ("jail-state-test-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::optional<std::string> state;
    bool granted;
  } cases[] = {
      {"state folder in the home", std::nullopt, true},
      {"state folder below /tmp", "/tmp/jail-state-" + std::to_string(::getpid()), false},
  };
  for (const Case& c : cases) {
    Sandbox s = sandbox(dir_.path() / "work");
    s.host_dirs = paths::UserDirs::resolve({.home = (dir_.path() / "home").native(), .state_home = c.state});
    const std::string out = run_jailed(s, write_probe({{"tmp", probe}}));
    EXPECT_EQ(out, c.granted ? "tmp ok\n" : "tmp no\n") << c.name;
    EXPECT_EQ(fs::exists(probe), c.granted) << c.name;
    fs::remove(probe);
  }
}

// Besides its hooks and config, the shared git folder's info/, objects/info/
// and other sessions' admin folders are read-only to a session's commands:
// writing another session's HEAD could make that session's tree look broken.
TEST_F(JailTest, CommitsInAWorktreeButLeavesHooksAndConfigAlone) {
  const fs::path main = dir_.path() / "main";
  const fs::path worktree = main / ".tolvo/worktrees/abc";
  fs::create_directories(main);
  const std::string setup =
      "git init -q && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m init && "
      "git worktree add -q -b s " + worktree.native() + " && git worktree add -q -b o .tolvo/worktrees/other && "
      "rm -rf .git/hooks .git/info";
  Command init = shell(setup, main);
  init.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path().native()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  const auto ready = run(init);
  ASSERT_TRUE(ready.status.success()) << ready.err;

  std::string skipped;
  // The namespace jail first: it creates the missing hooks folder read-only.
  for (const Level level : {Level::kBwrap, Level::kLandlock}) {
    const std::string name = testing::level_name(level);
    if (const std::string why = testing::use_level(level); !why.empty()) {
      skipped += name + ": " + why + "\n";
      continue;
    }
    Sandbox s = Sandbox::create({}, true, std::nullopt).with_git_worktree(worktree);
    s.workspace_root = dir_.path() / "ws";
    const std::string out = run_jailed(
        s, "echo " + name + " > f && git add f && git commit -qm " + name + " && echo committed; " +
               write_probe({{"hooks", main / ".git/hooks/x"},
                            {"config", main / ".git/config"},
                            {"other-head", main / ".git/worktrees/other/HEAD"},
                            {"info", main / ".git/info/attributes"},
                            {"alternates", main / ".git/objects/info/alternates"}}));
    EXPECT_NE(out.find("committed\n"), std::string::npos) << name << ":\n" << out;
    for (const char* kept : {"hooks", "config", "other-head", "info"}) {
      EXPECT_NE(out.find(std::string(kept) + " no\n"), std::string::npos) << name << " " << kept << ":\n" << out;
    }
    // Landlock grants the object store whole; the namespace jail keeps its info/ out.
    if (level == Level::kBwrap) {
      EXPECT_NE(out.find("alternates no\n"), std::string::npos) << name << ":\n" << out;
    }
    EXPECT_FALSE(fs::exists(main / ".git/hooks/x")) << name;
    EXPECT_FALSE(fs::exists(main / ".git/info/attributes")) << name;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The host is not dumpable, as at start-up; a command of the same user can
// then neither read its environment nor attach to it, and the filter refuses
// ptrace even where the kernel would allow it.
TEST_F(JailTest, CommandsCannotReachTheHostsMemoryOrEnvironment) {
  TOLVO_ONLY_UNPRIVILEGED();
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), 0);
  const std::string script =
      "cat /proc/" + std::to_string(::getpid()) + "/environ >/dev/null 2>&1 && echo environ-read; "
      "/usr/bin/python3 -S -c '"
      "import ctypes, os\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "r = libc.ptrace(16, " + std::to_string(::getpid()) + ", 0, 0)\n"
      "print(\"attach\", r, ctypes.get_errno())\n"
      "r = libc.ptrace(0, 0, 0, 0)\n"
      "print(\"traceme\", r, ctypes.get_errno() if r else 0)\n"
      "'";
  std::string skipped;
  for (const Level level : {Level::kNone, Level::kLandlock, Level::kBwrap}) {
    const std::string name = testing::level_name(level);
    if (const std::string why = testing::use_level(level); !why.empty()) {
      skipped += name + ": " + why + "\n";
      continue;
    }
    Sandbox s = sandbox(dir_.path() / "work");
    s.os_jail = level != Level::kNone;
    const std::string out = run_jailed(s, script);
    EXPECT_EQ(out.find("environ-read"), std::string::npos) << name << ":\n" << out;
    EXPECT_NE(out.find("attach -1 1\n"), std::string::npos) << name << ":\n" << out;  // EPERM
    // Tracing oneself is harmless and allowed unless the filter is there.
    EXPECT_NE(out.find(level == Level::kNone ? "traceme 0 0\n" : "traceme -1 1\n"), std::string::npos)
        << name << ":\n" << out;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Typing into a terminal is refused by the filter, also when the request
// number carries high bits that the kernel would drop.
TEST_F(JailTest, TerminalInjectionIsRefused) {
  TOLVO_ALSO_UNPRIVILEGED();
  const std::string script =
      "/usr/bin/python3 -S -c '"
      "import ctypes, pty, termios\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "master, tty = pty.openpty()\n"
      "c = ctypes.c_char(b\"x\")\n"
      "for name, req in ((\"sti\", termios.TIOCSTI), (\"sti-high\", termios.TIOCSTI | 1 << 32), (\"linux\", 0x541C)):\n"
      "    r = libc.ioctl(tty, ctypes.c_ulong(req), ctypes.byref(c))\n"
      "    print(name, r, ctypes.get_errno() if r else 0)\n"
      "'";
  std::string skipped;
  for (const Level level : {Level::kLandlock, Level::kBwrap}) {
    const std::string name = testing::level_name(level);
    if (const std::string why = testing::use_level(level); !why.empty()) {
      skipped += name + ": " + why + "\n";
      continue;
    }
    const std::string out = run_jailed(sandbox(dir_.path() / "work"), script);
    EXPECT_EQ(out, "sti -1 1\nsti-high -1 1\nlinux -1 1\n") << name;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(JailTest, OnlyTheStandardDescriptorsReachAJailedCommand) {
  std::string skipped;
  for (const Level level : {Level::kLandlock, Level::kBwrap}) {
    const std::string name = testing::level_name(level);
    if (const std::string why = testing::use_level(level); !why.empty()) {
      skipped += name + ": " + why + "\n";
      continue;
    }
    const Sandbox s = sandbox(dir_.path() / "work");
    // No pipe or redirection, which the shell would hold while ls looks,
    // and not the last command, which the shell would become.
    EXPECT_EQ(run_jailed(s, "ls /proc/$$/fd; true"), "0\n1\n2\n") << name;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// In the namespace jail a command ends as its shell does: with its exit
// status, or 128 + the signal that ended it.
TEST_F(JailTest, ANamespaceJailedCommandEndsAsItsShellDoes) {
  if (const std::string why = testing::use_level(Level::kBwrap); !why.empty()) GTEST_SKIP() << why;
  const Sandbox s = sandbox(dir_.path() / "work");
  const struct {
    const char* script;
    int code;
  } rows[] = {{"true", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& row : rows) {
    Command cmd = shell(row.script, *s.workdir);
    s.apply(&cmd, {});
    EXPECT_EQ(run(cmd).status.code(), row.code) << row.script;
  }
}

// A command whose sandbox temporary folder cannot be used gets an empty
// /tmp of the size the limits give, not one of half the machine's memory.
TEST_F(JailTest, TheEmptyTmpHasTheGivenSize) {
  if (const std::string why = testing::use_level(Level::kBwrap); !why.empty()) GTEST_SKIP() << why;
  const fs::path work = dir_.path() / "work";
  fs::create_directories(work);
  os::OsJail jail;
  jail.writable = {work};
  jail.tmp = dir_.path() / "missing";
  jail.limits.tmp_mib = 8;
  Command cmd = shell("df -k --output=size /tmp | tail -n 1 | tr -d ' '", work);
  ASSERT_TRUE(os::apply_os_jail(&cmd, jail));
  cmd.env = {{"PATH", "/usr/bin:/bin"}};
  EXPECT_EQ(run(cmd).out, "8192\n");
}

TEST(OsJail, WritableRootsAreSortedAndUnique) {
  os::OsJail jail;
  jail.writable = {"/w/b", "", "/w/a", "/w/b", "/w/a/x"};
  jail.git_common_dir = "/w/a";
  EXPECT_EQ(jail.writable_roots(), (std::vector<fs::path>{"/w/a", "/w/a/x", "/w/b"}));
}

}  // namespace
}  // namespace tolvo::sandbox
