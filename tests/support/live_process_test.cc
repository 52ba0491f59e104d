// The interactive driver: lines in while the program runs, waits that end on
// the awaited output, the end of output or the exit.
#include "tests/support/live_process.h"

#include <csignal>

#include <gtest/gtest.h>

namespace tolvo::test_support {
namespace {

using namespace std::chrono_literals;

ProcessSpec shell(std::string script) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  return s;
}

TEST(LiveProcess, AnswersOutputWhileTheProgramRuns) {
  // Reads one line at a time and answers each; ends at the end of input.
  auto p = LiveProcess::start(shell("while read l; do echo \"got $l\"; echo \"err $l\" >&2; done; exit 3"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->write("one\n"));
  ASSERT_TRUE(p->wait_for("got one\n", 10s));
  ASSERT_TRUE(p->write("two\nthree\n"));
  ASSERT_TRUE(p->wait_for("got ", 10s, 3));
  EXPECT_EQ(p->wait_for_line("got t", 10s), "wo");
  EXPECT_EQ(p->wait_for_line("got ", 10s, "hr"), "three");
  p->close_stdin();
  EXPECT_EQ(p->wait_exit(10s), 3);
  EXPECT_EQ(p->out(), "got one\ngot two\ngot three\n");
  EXPECT_EQ(p->err(), "err one\nerr two\nerr three\n");
  EXPECT_FALSE(p->write("late\n"));
}

// A wait for output that cannot come any more ends with the output, not
// with its time-out.
TEST(LiveProcess, WaitEndsWhenTheOutputEnds) {
  auto p = LiveProcess::start(shell("echo listening on 127.0.0.1:5; exit 0"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait_for_line("listening on ", 10s), "127.0.0.1:5");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->wait_for("never", 60s));
  EXPECT_FALSE(p->wait_for_line("never", 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_EQ(p->wait_exit(10s), 0);
}

// A long line comes in many reads: the waits find it whole, after the lines
// before it, however the reads split it.
TEST(LiveProcess, LongLinesAreFoundWhole) {
  auto p = LiveProcess::start(
      shell("echo short; printf 'long '; head -c 300000 /dev/zero | tr '\\0' x; echo; echo long tail; exec cat"));
  ASSERT_TRUE(p);
  const std::string xs(300000, 'x');
  EXPECT_EQ(p->wait_for_line("long ", 10s), xs);
  EXPECT_EQ(p->wait_for_line("long ", 10s, "ta"), "tail");
  EXPECT_EQ(p->wait_for_lines("long ", 2, 10s), (std::vector<std::string>{xs, "tail"}));
  p->close_stdin();
  EXPECT_EQ(p->wait_exit(10s), 0);
}

TEST(LiveProcess, KilledProgramAndTheDestructorReapIt) {
  auto p = LiveProcess::start(shell("echo up; exec cat"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_for("up\n", 10s));
  p->kill(SIGTERM);
  EXPECT_EQ(p->wait_exit(10s), -1);
  // A program left running is killed when the driver goes.
  auto q = LiveProcess::start(shell("exec cat"));
  ASSERT_TRUE(q);
  const pid_t pid = q->pid();
  q.reset();
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace tolvo::test_support
