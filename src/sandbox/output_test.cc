#include "src/sandbox/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/first_of.h"
#include "src/config/testing/scoped_env.h"
#include "src/sandbox/proc_test_util.h"
#include "tests/support/run_awaitable.h"

namespace tolvo::sandbox::output {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::group_alive;

Command shell(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.env = {{"PATH", "/usr/bin:/bin"}};
  return c;
}

// Runs `task` on a fresh io_context until it completes.
template <class T>
T run(asio::awaitable<T> task) {
  return test_support::run_awaitable(std::move(task), 1);
}

// "abcdef\n" repeated: a period of 7 does not divide the cap, so a wrong
// window shows up as shifted bytes.
std::string pattern(size_t from, size_t n) {
  static const std::string p = "abcdef\n";
  std::string out;
  for (size_t i = from; i < from + n; ++i) out.push_back(p[i % 7]);
  return out;
}

TEST(BoundedOutput, ExactlyTheCapHasNoMarker) {
  auto child = spawn(shell("head -c 1048576 /dev/zero"));
  ASSERT_TRUE(child);
  auto r = run(wait_with_bounded_output(std::move(*child)));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, std::string(1048576, '\0'));
  EXPECT_EQ(r->err, "");
}

TEST(BoundedOutput, KeepsHeadAndTailAndCountsWhatLiesBetween) {
  auto child = spawn(shell("yes abcdef | head -c 3145728; echo oops >&2; exit 3"));
  ASSERT_TRUE(child);
  auto r = run(wait_with_bounded_output(std::move(*child)));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status.code(), 3);
  const std::string want = pattern(0, kStreamCap) + pattern(2 * kStreamCap, kStreamCap);
  ASSERT_EQ(r->out.size(), want.size());
  EXPECT_TRUE(r->out == want);
  EXPECT_EQ(r->out_dropped, kStreamCap);
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->err_dropped, 0u);
}

TEST(BoundedOutput, CountsEveryDroppedByteOfAHugeStream) {
  // Far more than the kept bytes: the count is of the stream, not of the buffer.
  constexpr std::uint64_t kBytes = 64ull << 20;
  auto child = spawn(shell("head -c " + std::to_string(kBytes) + " /dev/zero >&2"));
  ASSERT_TRUE(child);
  auto r = run(wait_with_bounded_output(std::move(*child)));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->err.size(), 2 * kStreamCap);
  EXPECT_EQ(r->err_dropped, kBytes - 2 * kStreamCap);
  EXPECT_EQ(r->out_dropped, 0u);
}

TEST(BoundedOutput, AbsentStderrIsEmptyAndSignalIsReported) {
  Command c = shell("echo out; kill -9 $$");
  c.stderr_mode = Stdio::kNull;
  auto child = spawn(c);
  ASSERT_TRUE(child);
  auto r = run(wait_with_bounded_output(std::move(*child)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->status.signal(), SIGKILL);
}

TEST(BoundedOutput, SuccessLeavesTheGroupAlone) {
  auto child = spawn(shell("(sleep 5 >/dev/null 2>&1 &); echo hi"));
  ASSERT_TRUE(child);
  const pid_t pgid = child->pid();
  auto r = run(wait_with_bounded_output(std::move(*child)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_TRUE(group_alive(pgid));
  kill_process_group(pgid);
}

// Whether the file at `path` has a line `line`.
bool has_line(const std::filesystem::path& path, std::string_view line) {
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

TEST(BoundedOutput, AbandonedWaitKillsGroupThatIgnoresTerm) {
  // A member of the group notes each SIGTERM it gets in `log` and lives on
  // (its output goes nowhere: the abandoned pipes would end it with SIGPIPE);
  // the shell and its other child ignore SIGTERM. "ready" once all is set.
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("output_test_term_" + std::to_string(::getpid()));
  std::filesystem::remove(log);
  auto child = spawn(shell("sh -c 'trap \"echo term >> $0\" TERM; echo watching >> $0; "
                           "while :; do sleep 0.01; done' '" + log.string() + "' >/dev/null 2>&1 & "
                           "trap '' TERM; sleep 30 & "
                           "until grep -qx watching '" + log.string() + "'; do sleep 0.01; done; "
                           "echo ready >> '" + log.string() + "'; wait"));
  ASSERT_TRUE(child);
  const pid_t pgid = child->pid();
  asio::io_context io;
  // The wait is abandoned once the group is ready.
  auto task = [&]() -> asio::awaitable<bool> {
    auto ready = [&]() -> asio::awaitable<void> {
      asio::steady_timer poll(io);
      while (!has_line(log, "ready")) {
        poll.expires_after(std::chrono::milliseconds(1));
        co_await poll.async_wait(asio::use_awaitable);
      }
    };
    auto wait = wait_with_bounded_output(std::move(*child));
    auto readied = ready();
    auto which = co_await runtime::first_of(std::move(wait), std::move(readied));
    co_return which.index() == 1;
  };
  auto fut = asio::co_spawn(io, task(), asio::use_future);
  // Run until the abandoned wait's delayed kill has fired.
  std::thread t([&] { io.run(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(fut.get());  // the wait was abandoned
  EXPECT_TRUE(eventually([&] { return has_line(log, "term"); })) << "the abandoned wait sends SIGTERM to the group";
  EXPECT_TRUE(group_alive(pgid)) << "SIGTERM is ignored, so the group lives until SIGKILL";
  t.join();  // the io_context ends once the 2 s kill timer has run
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_TRUE(eventually([&] { return !group_alive(pgid); })) << "SIGKILL ends the group";
  std::filesystem::remove(log);
}

// A reader whose task never runs still closes its descriptor.
TEST(BoundedOutput, AReaderThatNeverRunsClosesItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const UniqueFd write_end(fds[1]);
  { auto never = read_bounded(UniqueFd(fds[0]), 16); }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

TEST(KillProcessGroup, NonPositiveIdsDoNothing) {
  // Signalling group 0 would hit this test's own group.
  asio::io_context io;
  kill_process_group(0, io.get_executor());
  kill_process_group(-5, io.get_executor());
  kill_process_group(0);
  io.run();
  SUCCEED();
}

TEST(KillProcessGroup, OutsideRuntimeKillsAtOnce) {
  auto child = spawn(shell("trap '' TERM; echo ready; exec sleep 30"));
  ASSERT_TRUE(child);
  const pid_t pgid = child->pid();
  char ready[6];
  const int out = child->take_stdout().release();
  ASSERT_EQ(::read(out, ready, sizeof ready), 6);  // the trap is set
  ::close(out);
  kill_process_group(pgid);  // SIGKILL too before it returns: the trap cannot keep the child alive
  auto st = child->wait();
  ASSERT_TRUE(st) << st.error().chain();
  EXPECT_EQ(st->signal(), SIGKILL);
}

TEST(Child, SpawnErrorsAndCleanEnvironment) {
  Command missing;
  missing.program = "/nonexistent/program";
  auto bad = spawn(missing);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find<IoError>(), nullptr);

  const config::testing::ScopedEnv leak("TOLVO_SHOULD_NOT_LEAK", "1");
  Command env = shell("env");
  env.env["ONLY"] = "this";
  auto child = spawn(env);
  ASSERT_TRUE(child);
  auto r = run(wait_with_bounded_output(std::move(*child)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.find("TOLVO_SHOULD_NOT_LEAK"), std::string::npos);
  EXPECT_NE(r->out.find("ONLY=this"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::sandbox::output
