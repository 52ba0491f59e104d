#include "src/sandbox/child.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "src/sandbox/group.h"
#include "src/sandbox/output.h"
#include "src/sandbox/proc_test_util.h"
#include "tests/support/run_awaitable.h"

namespace tolvo::sandbox::testing {

// While set, allocations on this thread fail, as they do when memory runs
// out (operator new below).
thread_local bool allocations_fail = false;

}  // namespace tolvo::sandbox::testing

void* operator new(std::size_t n) {
  if (tolvo::sandbox::testing::allocations_fail) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tolvo::sandbox {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::group_alive;
using testing::process_alive;

Command shell(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.env = {{"PATH", "/usr/bin:/bin"}};
  return c;
}

std::set<int> open_fds(pid_t pid) {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(std::stoi(e.path().filename()));
  }
  return fds;
}

std::string fd_target(pid_t pid, int fd) {
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

// Reads one line from `fd` (blocking), without the line feed.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(Spawn, OnlyStandardAndPassedDescriptorsReachTheChild) {
  // Inheritable on purpose, as a library without O_CLOEXEC would leave them.
  int leaked[2], first[2], second[2];
  ASSERT_EQ(::pipe(leaked), 0);
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  struct Case {
    std::vector<int> pass;  // borrowed: the Command gets copies
  };
  // Passed in reverse order of their numbers, so moving them to 3 and 4
  // must not clobber one with the other.
  for (const Case& c : {Case{{}}, Case{{second[1]}}, Case{{second[1], first[1]}}}) {
    Command cmd = shell("echo ready; read x");
    cmd.stdin_mode = Stdio::kPipe;
    cmd.stderr_mode = Stdio::kNull;
    for (int fd : c.pass) cmd.pass_fds.emplace_back(::dup(fd));
    auto child = spawn(cmd);
    ASSERT_TRUE(child) << child.error().chain();
    // Once the shell runs: the loader opens files of its own before that.
    const int out = child->take_stdout().release();
    ASSERT_EQ(read_line(out), "ready");
    ::close(out);
    std::set<int> want = {0, 1, 2};
    for (size_t i = 0; i < c.pass.size(); ++i) want.insert(3 + static_cast<int>(i));
    EXPECT_EQ(open_fds(child->pid()), want) << c.pass.size() << " passed";
    for (size_t i = 0; i < c.pass.size(); ++i) {
      EXPECT_EQ(fd_target(child->pid(), 3 + static_cast<int>(i)), fd_target(::getpid(), c.pass[i]));
    }
    child->take_stdin().reset();  // read gets end of file and the shell exits
    ASSERT_TRUE(eventually([&] { return child->try_wait().value_or(std::nullopt).has_value(); }));
  }
  for (int fd : {leaked[0], leaked[1], first[0], first[1], second[0], second[1]}) ::close(fd);
}

TEST(Spawn, PassingAClosedDescriptorFails) {
  Command cmd = shell("true");
  cmd.pass_fds.emplace_back(1 << 20);
  auto child = spawn(cmd);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find<IoError>(), nullptr);
}

// A child dropped while no memory is left is killed and reaped all the
// same; its destructor throws nothing (which would end the process).
TEST(Child, DroppedWithoutMemoryItIsStillKilledAndReaped) {
  auto child = spawn(shell("sleep 30"));
  ASSERT_TRUE(child);
  const pid_t leader = child->pid();
  {
    Child dropped = std::move(*child);
    testing::allocations_fail = true;
  }
  testing::allocations_fail = false;
  EXPECT_FALSE(testing::proc_stat(leader).has_value());
}

TEST(Child, DroppingKillsTheWholeGroupAndReapsTheLeader) {
  Command cmd = shell("sleep 30 & echo $!; wait");
  auto child = spawn(cmd);
  ASSERT_TRUE(child);
  const pid_t leader = child->pid();
  const int out = child->take_stdout().release();
  const pid_t grandchild = std::stoi(read_line(out));
  ::close(out);
  ASSERT_TRUE(process_alive(grandchild));
  { Child dropped = std::move(*child); }
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
  // Reaped by us in the background: no zombie is left behind.
  EXPECT_TRUE(eventually([&] { return !testing::proc_stat(leader).has_value(); }));
}

// A child that asks to die with its parent, as the jail's launcher does, is
// tied to the thread that started it; the runtime's blocking threads end
// when idle, and the child must not end with them.
TEST(Spawn, AChildThatDiesWithItsParentOutlivesTheCallingThread) {
  Command cmd;
  cmd.program = "/usr/bin/setpriv";
  cmd.args = {"--pdeathsig", "USR1", "--", "/bin/sh", "-c", "trap 'echo parent-died' USR1; echo ready; read line; echo done"};
  cmd.env = {{"PATH", "/usr/bin:/bin"}};
  cmd.stdin_mode = Stdio::kPipe;
  std::optional<Child> child;
  pid_t tid = 0;
  int out = -1;
  std::thread([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    auto c = spawn(cmd);
    ASSERT_TRUE(c) << c.error().chain();
    out = c->take_stdout().release();
    EXPECT_EQ(read_line(out), "ready");  // the death signal is set by now
    child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child);
  // Gone from the task list: its children have been handed on, and signalled
  // if they asked to be.
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }));
  const int in = child->take_stdin().release();
  ASSERT_EQ(::write(in, "x\n", 2), 2);
  ::close(in);
  EXPECT_EQ(read_line(out), "done");
  ::close(out);
  EXPECT_TRUE(child->wait());
}

TEST(Groups, KillAllStopsWhatASuccessfulCommandLeftBehind) {
  auto child = spawn(shell("sleep 30 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(child);
  const pid_t pgid = child->pid();
  auto r = test_support::run_awaitable(output::wait_with_bounded_output(std::move(*child)), 1);
  ASSERT_TRUE(r);
  const pid_t left = std::stoi(r->out);
  ASSERT_TRUE(process_alive(left));
  kill_all_groups();
  EXPECT_TRUE(eventually([&] { return !group_alive(pgid); }));
}

TEST(Groups, AHandleSeesItsGroupEnd) {
  auto child = spawn(shell("exit 0"));
  ASSERT_TRUE(child);
  ProcessGroup group = child->group();
  ASSERT_TRUE(eventually([&] { return child->try_wait().value_or(std::nullopt).has_value(); }));
  // The leader is reaped and the group empty.
  EXPECT_FALSE(group.signal(0));
  EXPECT_FALSE(ProcessGroup().signal(0));
}

}  // namespace
}  // namespace tolvo::sandbox
