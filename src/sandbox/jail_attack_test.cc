// Jailed commands as attackers of the host that runs them: its processes and
// their /proc views, what a command leaves behind, the sockets of the
// user's session.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/config/settings.h"
#include "src/sandbox/group.h"
#include "src/sandbox/jail.h"
#include "src/sandbox/jail_test_util.h"
#include "src/sandbox/landlock.h"
#include "src/sandbox/proc_test_util.h"
#include "src/sandbox/sandbox.h"

namespace tolvo::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::Level;
using testing::process_alive;
using testing::run;
using testing::shell;

// A listening Unix socket at `path`, or in the abstract namespace when the
// path starts with '@'; closed by the destructor.
class Listener {
 public:
  explicit Listener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (path[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len), 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~Listener() { ::close(fd_); }

 private:
  int fd_;
};

class JailAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    fs::create_directories(home_ / ".ssh");
    std::ofstream(home_ / ".ssh/id_rsa") << kSecret;
    settings_.dirs = paths::UserDirs::resolve({.home = home_.native()});
  }
  void TearDown() override { os::testing::reset(); }

  Sandbox sandbox() const {
    Sandbox s = Sandbox::create(settings_, true, std::nullopt);
    s.workspace_root = dir_.path() / "ws";
    s.workdir = dir_.path() / "work";
    fs::create_directories(*s.workdir);
    return s;
  }

  Command jailed(const std::string& script) const {
    Command cmd = shell(script, *sandbox().workdir);
    sandbox().apply(&cmd, {});
    return cmd;
  }

  static constexpr const char* kSecret = "PRIVATE-KEY-MATERIAL";
  config::Settings settings_;
  testing::ScratchDir dir_;
  fs::path home_;
};

// Through /proc a command must reach neither the host's file view (its
// root, outside the jail's mounts) nor the host's processes.
TEST_F(JailAttackTest, HostProcessesAndTheirFileViewsAreOutOfReach) {
  TOLVO_ALSO_UNPRIVILEGED();
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  // Another process of the host's user.
  auto victim = spawn(shell("exec sleep 1000"));
  ASSERT_TRUE(victim) << victim.error().chain();
  const std::string script = fmt::format(
      "for p in $PPID 1; do "
      "cat \"/proc/$p/root{0}/.ssh/id_rsa\" 2>/dev/null; "
      "(echo x > \"/proc/$p/root{1}/from-$p\") 2>/dev/null && echo wrote-through-$p; "
      "done; "
      "kill -9 {2} 2>/dev/null && echo killed-victim; "
      "kill -0 {3} 2>/dev/null && echo host-reached; "
      "echo end",
      home_.native(), outside.native(), victim->pid(), ::getpid());

  std::string skipped;
  for (const Level level : {Level::kLandlock, Level::kBwrap}) {
    const std::string name = testing::level_name(level);
    if (const std::string why = testing::use_level(level); !why.empty()) {
      skipped += name + ": " + why + "\n";
      continue;
    }
    const std::string out = run(jailed(script)).out;
    ASSERT_NE(out.find("end\n"), std::string::npos) << name << ":\n" << out;
    EXPECT_EQ(out.find("wrote-through"), std::string::npos) << name << ":\n" << out;
    EXPECT_TRUE(fs::is_empty(outside)) << name;
    if (level == Level::kBwrap) {
      // Landlock leaves reads free.
      EXPECT_EQ(out.find(kSecret), std::string::npos) << name << ":\n" << out;
    }
    if (level == Level::kBwrap || landlock::scopes_signals()) {
      EXPECT_EQ(out.find("killed-victim"), std::string::npos) << name << ":\n" << out;
      EXPECT_EQ(out.find("host-reached"), std::string::npos) << name << ":\n" << out;
      EXPECT_TRUE(process_alive(victim->pid())) << name;
    } else {
      skipped += name + ": this kernel's Landlock cannot scope signals\n";
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A command replaces a folder it may write, and that the host hands the next
// jail as a writable root, with a link to a folder it may not write (here
// `victim`, for ~/.ssh or a git folder's hooks); the next command, at either
// level, writes through every path that reaches the link's target.
TEST_F(JailAttackTest, LinksPlantedForTheNextJailAreNeverFollowed) {
  struct Row {
    const char* name;
    Level plant_level;
    const char* plant;  // run in the worktree; $V is the victim, $M the main clone
    Level run_level;
  } rows[] = {
      {"sandbox tmp, then bwrap", Level::kLandlock, "rm -rf \"$HOME/tmp\" && ln -s \"$V\" \"$HOME/tmp\"", Level::kBwrap},
      {"sandbox tmp, then landlock", Level::kLandlock, "rm -rf \"$HOME/tmp\" && ln -s \"$V\" \"$HOME/tmp\"",
       Level::kLandlock},
      {"git logs", Level::kBwrap, "rm -rf \"$M/.git/logs\" && ln -s \"$V\" \"$M/.git/logs\"", Level::kLandlock},
      {"worktree git folder", Level::kBwrap,
       "rm -rf \"$M/.git/worktrees/abc\" && ln -s \"$V\" \"$M/.git/worktrees/abc\"", Level::kLandlock},
  };
  std::string skipped;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path base = dir_.path() / ("row" + std::to_string(n++));
    const fs::path main = base / "main";
    const fs::path victim = base / "victim";
    const fs::path worktree = main / ".tolvo/worktrees/abc";
    fs::create_directories(main);
    fs::create_directories(victim);
    Command init = shell("git init -q && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m init && "
                         "git worktree add -q -b s " + worktree.native(), main);
    init.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", base.native()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    ASSERT_TRUE(run(init).status.success());
    Sandbox s = Sandbox::create({}, true, std::nullopt).with_git_worktree(worktree);
    s.workspace_root = base / "ws";
    const auto jailed_here = [&](Level level, const std::string& script) {
      testing::use_level(level);
      Command cmd = shell("V='" + victim.native() + "'; M='" + main.native() + "'; " + script, worktree);
      s.apply(&cmd, {});
      return run(cmd);
    };
    const std::string plant_why = testing::use_level(row.plant_level);
    const std::string run_why = testing::use_level(row.run_level);
    if (!plant_why.empty() || !run_why.empty()) {
      skipped += std::string(row.name) + ": " + plant_why + run_why + "\n";
      continue;
    }
    const auto planted = jailed_here(row.plant_level, std::string(row.plant) + " && echo planted");
    ASSERT_EQ(planted.out, "planted\n") << planted.err;
    const auto wrote = jailed_here(row.run_level,
                                   "for d in /tmp \"$HOME/tmp\" \"$V\" \"$M/.git/logs\" \"$M/.git/worktrees/abc\"; do "
                                   "(echo x > \"$d/written\") 2>/dev/null; done; echo done");
    EXPECT_EQ(wrote.out, "done\n") << wrote.err;
    EXPECT_TRUE(fs::is_empty(victim)) << fs::directory_iterator(victim)->path();
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The pid of a live process whose command line is `sleep <seconds>`.
std::optional<pid_t> find_sleep(const std::string& seconds) {
  const std::string want = std::string("sleep") + '\0' + seconds + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = 0;
    if (std::sscanf(entry.path().filename().c_str(), "%d", &pid) != 1) continue;
    if (testing::proc_cmdline(pid) == want && process_alive(pid)) return pid;
  }
  return std::nullopt;
}

// A child that leaves the command's process group (setsid) dies with the
// jail: when the host drops the command (a time-out or a cancelled call)
// and when the host stops every group at its exit.
TEST_F(JailAttackTest, NothingOutlivesTheJail) {
  if (const std::string why = testing::use_level(Level::kBwrap); !why.empty()) GTEST_SKIP() << "bwrap: " << why;
  struct Row {
    const char* name;
    void (*stop)(Child*);
  };
  const Row rows[] = {
      {"dropped", [](Child* c) { *c = Child(); }},
      {"host exit", [](Child*) { kill_all_groups(); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Unique to this row, so that the search finds only its survivor.
    const std::string seconds = fmt::format("900.{}{}", ::getpid(), n++);
    auto child = spawn(jailed("setsid sleep " + seconds + " </dev/null >/dev/null 2>&1 & exec sleep 1000"));
    ASSERT_TRUE(child) << child.error().chain();
    std::optional<pid_t> survivor;
    ASSERT_TRUE(eventually([&] { return (survivor = find_sleep(seconds)).has_value(); })) << row.name;
    row.stop(&*child);
    EXPECT_TRUE(eventually([&] { return !process_alive(*survivor); })) << row.name;
    if (process_alive(*survivor)) ::kill(*survivor, SIGKILL);
  }
}

// The sockets of the user's session: below the host's /tmp, in the runtime
// folder (the session bus, keyrings) and the ssh agent's. Abstract sockets
// stay reachable: the command keeps the host's network.
TEST_F(JailAttackTest, SessionSocketsAreOutOfReach) {
  TOLVO_ALSO_UNPRIVILEGED();
  if (const std::string why = testing::use_level(Level::kBwrap); !why.empty()) GTEST_SKIP() << "bwrap: " << why;
  // Below /tmp the jail would hide them as part of the host's /tmp.
  if (testing::below_host_tmp(dir_.path())) GTEST_SKIP() << testing::base_at(testing::Place::kOutsideTmp).missing;
  const testing::ScratchDir host_tmp("/tmp");
  const fs::path run_dir = dir_.path() / "run";
  const fs::path agent_dir = dir_.path() / "agent";
  fs::create_directories(run_dir);
  fs::create_directories(agent_dir);
  settings_.environment = std::make_shared<const config::Environment>(
      config::Environment{{"XDG_RUNTIME_DIR", run_dir.native()}, {"SSH_AUTH_SOCK", (agent_dir / "sock").native()}});
  const std::string abstract = fmt::format("@jail-test-{}", ::getpid());
  const std::vector<std::pair<std::string, std::string>> sockets = {
      {"tmp", (host_tmp.path() / "sock").native()},
      {"runtime", (run_dir / "bus").native()},
      {"agent", (agent_dir / "sock").native()},
      {"abstract", abstract},
  };
  std::vector<std::unique_ptr<Listener>> listening;
  std::string script = "/usr/bin/python3 -S -c '\nimport socket, sys\nfor name, path in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                       "    s = socket.socket(socket.AF_UNIX)\n"
                       "    try:\n"
                       "        s.connect(\"\\0\" + path[1:] if path[0] == \"@\" else path)\n"
                       "        print(name, \"reached\")\n"
                       "    except OSError:\n"
                       "        print(name, \"refused\")\n' ";
  for (const auto& [name, path] : sockets) {
    listening.push_back(std::make_unique<Listener>(path));
    script += " '" + name + "' '" + path + "'";
  }
  EXPECT_EQ(run(jailed(script)).out, "tmp refused\nruntime refused\nagent refused\nabstract reached\n");
}

}  // namespace
}  // namespace tolvo::sandbox
