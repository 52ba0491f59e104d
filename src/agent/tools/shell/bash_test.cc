/*
 * Runs the bash tool against real shells in a scratch folder, and tests its helpers for time-outs,
 * log creation and log copying directly. The fixture builds a sandbox and a tool around one
 * working folder, and call() drives a command on the runtime and blocks for its result. Deadline
 * tests hand in a held ManualClock: they start the command, wait until its sleep is registered,
 * then advance the time by hand. The processes themselves live in real time, so their start and
 * end are polled with eventually(). Pids come from files the commands write or from the start
 * message.
 */
#include "src/agent/tools/shell/bash.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/llm/hook.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/task.h"
#include "src/agent/tools/gate.h"
#include "src/config/settings.h"
#include "src/sandbox/jail.h"
#include "src/sandbox/proc_test_util.h"

namespace tolvo::agent::tools::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using sandbox::testing::eventually;
using sandbox::testing::group_alive;
using sandbox::testing::process_alive;

// A file that cannot be opened reads as empty, so this can be polled before the file exists.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own folder, removed at the end, and its own runtime. The working folder is
// one level below the scratch folder, which leaves room for files that must lie outside it.
class BashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bash-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why tmpl is a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cwd_ = dir_ / "work";
    fs::create_directories(cwd_);
    auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
  }
  void TearDown() override {
    // Has to come before remove_all, since those commands have their working folder and logs below
    // dir_.
    rt_.reset();  // stops what background commands are left
    fs::remove_all(dir_);
  }

  // Unjailed unless `os_jail`; the sandbox home lives in the scratch folder.
  sandbox::Sandbox sandbox(bool os_jail = false) const {
    sandbox::Sandbox s = sandbox::Sandbox::create({}, os_jail, std::nullopt);
    s.workspace_root = dir_ / "ws";
    s.workdir = cwd_;
    return s;
  }

  // A test that passes a held clock decides itself when a deadline is reached; default_secs
  // matters to foreground commands without a time-out of their own.
  BashTool tool(std::shared_ptr<runtime::Clock> clock, bool os_jail = false, std::uint64_t default_secs = 60) const {
    return BashTool(sandbox(os_jail), cwd_, default_secs, std::move(clock));
  }

  // Runs one call on a worker task, as the agent loop does.
  ToolResult<std::string> call(const BashTool& t, BashArgs args) {
    // There are two layers of result: value() unwraps the join, which has none for an aborted
    // task, and the ToolResult inside is what the test sees. Blocking here also keeps `t` alive
    // for as long as the task refers to it.
    return rt_->block_on(runtime::spawn(rt_->executor(), call_task(t, std::move(args))).join()).value();
  }

  // Holds the tool by reference, so a test that spawns this itself must keep the tool until the
  // task is joined. run and ctx sit in the coroutine's frame and outlive the awaited call.
  static asio::awaitable<ToolResult<std::string>> call_task(const BashTool& t, BashArgs args) {
    llm::RunContext run;
    llm::ToolContext ctx{run, "call_1"};
    co_return co_await t.call(ctx, std::move(args));
  }

  fs::path dir_, cwd_;
  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(BashTest, OutputBecomesTheAnswer) {
  struct Case {
    std::string command, answer;
  };
  // The exit note follows a newline even when there is no output, and a newline joins stdout to
  // stderr when both have text. The unended title sequence loses just its first two bytes. For the
  // cuts, 8192 + 24576 = 32768 bytes are kept: 40000 - 32768 = 7232, and 3000000 + 1 + 3000000 -
  // 32768 = 5967233.
  const Case cases[] = {
      {"true", ""},
      {"exit 1", "\nExit code: 1"},
      {"printf a; printf b >&2", "a\nb"},
      {"printf b >&2", "b"},
      {"printf '\\033[31mred\\033[0m'", "red"},
      {"printf '\\033]0;title'", "0;title"},
      {"printf '\\377'", "\ufffd"},
      {"kill -9 $$", "\nKilled by signal 9 (SIGKILL)"},
      {"kill -1 $$", "\nKilled by signal 1"},
      {"head -c 40000 /dev/zero | tr '\\0' a",
       std::string(8192, 'a') + "\n\u2026[7232 bytes of output cut]\u2026\n" + std::string(24576, 'a')},
      // Past the bounded read's head and tail: the note counts every byte the
      // command wrote between what is kept, the line end joining the streams too.
      {"head -c 3000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2",
       std::string(8192, 'a') + "\n\u2026[5967233 bytes of output cut]\u2026\n" + std::string(24576, 'b')},
  };
  const BashTool t = tool(runtime::shared_real_clock());
  for (const Case& c : cases) {
    auto r = call(t, {c.command, std::nullopt, false});
    ASSERT_TRUE(r) << c.command << ": " << r.error().debug();
    EXPECT_TRUE(*r == c.answer) << c.command << ": " << *r;
  }
}

TEST_F(BashTest, RefusedCommandIsAnOrdinaryAnswer) {
  sandbox::Sandbox s = sandbox(false);
  // Conflicts with the sandbox built without an OS jail, which brings about the refusal. It comes
  // back as a value with exit code 126, not as a ToolError; the blank line is the message's own
  // line end plus the newline before the note.
  s.require_os = true;
  const BashTool t(s, cwd_, 60);
  auto r = call(t, {"echo ran", std::nullopt, false});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "tolvo: OS sandbox is disabled; refusing to run without it\n\nExit code: 126");
}

// A copy task aborted before it first runs still closes the stream it was
// handed: the pipe's write end sees no reader left.
TEST(BashLog, CopyAbortedBeforeItStartsClosesItsStream) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd write_end(fds[1]);
  asio::io_context ctx;
  auto log = std::make_shared<bash::SharedLog>(UniqueFd());
  // Nothing runs on this context before ctx.run(), so the abort reaches the task while its body
  // has not begun.
  runtime::spawn(ctx.get_executor(), bash::drain_to_log(UniqueFd(fds[0]), log)).abort();
  ctx.run();
  pollfd p{write_end.get(), POLLOUT, 0};
  // An empty pipe with a reader would also be reported, as writable, so the count of 1 proves
  // little; POLLERR is what shows that the read end is closed. It is reported without being asked
  // for.
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLERR);
}

TEST(BashTimeOuts, ForegroundAndBackgroundLimits) {
  struct Case {
    std::optional<std::uint64_t> timeout;
    std::uint64_t default_secs, foreground, background;
  };
  // Zero counts as no time-out. The 600 cap also applies to a default of 1000, while 900 stays
  // whole in the background. With 7200 and a default of 7, the foreground gets 600: too long a
  // value is cut, not replaced by the default.
  const Case cases[] = {
      {std::nullopt, 60, 60, 3600}, {0, 60, 60, 3600},    {900, 60, 600, 900}, {5, 60, 5, 5},
      {std::nullopt, 1000, 600, 3600}, {3599, 60, 600, 3599}, {3600, 60, 600, 3600}, {7200, 7, 600, 3600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bash::foreground_timeout(c.timeout, c.default_secs), c.foreground);
    EXPECT_EQ(bash::background_timeout(c.timeout), c.background);
  }
}

// No time-out (0) takes the tool's default; a long one is cut to 600 s.
TEST_F(BashTest, ForegroundTimeOutStopsTheCommand) {
  const struct {
    std::uint64_t timeout, default_secs, secs;
  } cases[] = {{0, 60, 60}, {900, 60, 600}, {0, 9, 9}};
  for (const auto& [timeout, default_secs, secs] : cases) {
    // A new clock for each case, because sleeps() is compared below with a list of exactly one
    // entry.
    auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
    const BashTool t = tool(clock, false, default_secs);
    // exec lets sleep take over the shell's pid, so the number in the file is both the running
    // process and the id of its group.
    auto task = runtime::spawn(rt_->executor(), call_task(t, {"echo $$ > pid; exec sleep 30", timeout, false}));
    // The sleep must be registered before the time moves, or the advance could pass without ending
    // it.
    clock->wait_for_sleepers(1);
    // The shell creates the file before echo fills it; without the size check, stoi could be given
    // an empty string and throw.
    ASSERT_TRUE(eventually([&] { return fs::exists(cwd_ / "pid") && fs::file_size(cwd_ / "pid") > 0; }));
    const pid_t pid = std::stoi(read_all(cwd_ / "pid"));
    clock->advance(std::chrono::seconds(secs));
    auto r = rt_->block_on(task.join());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ToolError::Kind::kMsg);
    EXPECT_EQ(r->error().text(), fmt::format("Command timed out after {} seconds", secs));
    EXPECT_EQ(clock->sleeps(), std::vector<runtime::Clock::duration>{std::chrono::seconds(secs)});
    EXPECT_TRUE(eventually([&] { return !group_alive(pid); }));
    // Otherwise the next case could read this command's pid before its own is written.
    fs::remove(cwd_ / "pid");
  }
}

// The shell ends at once, but a descendant still holds its output: the call
// waits until the time-out, which then stops the whole group.
TEST_F(BashTest, DescendantHoldingTheOutputKeepsTheCallUntilTheTimeOut) {
  auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
  const BashTool t = tool(clock);
  // The background sleep inherits the shell's output streams and keeps them open after the shell
  // has written `left` and ended.
  auto task = runtime::spawn(rt_->executor(), call_task(t, {"echo $$ > leader; sleep 300 & echo $! > left", 7, false}));
  clock->wait_for_sleepers(1);
  // `left` is written after `leader`, so once it has content both pids can be read.
  ASSERT_TRUE(eventually([&] { return fs::exists(cwd_ / "left") && fs::file_size(cwd_ / "left") > 0; }));
  const pid_t leader = std::stoi(read_all(cwd_ / "leader"));
  const pid_t left = std::stoi(read_all(cwd_ / "left"));
  ASSERT_TRUE(eventually([&] { return !process_alive(leader); }));
  EXPECT_TRUE(process_alive(left));
  // The shell is gone by now, so its exit alone does not complete the call. The held clock keeps
  // the 7 seconds from running out meanwhile.
  EXPECT_FALSE(task.is_finished());
  clock->advance(std::chrono::seconds(7));
  auto r = rt_->block_on(task.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(), "Command timed out after 7 seconds");
  // A process group keeps its id after its leader has died, so this still finds the sleep if it
  // was left running.
  EXPECT_TRUE(eventually([&] { return !group_alive(leader); }));
}

// A run stopped during a foreground command drops the call, which stops
// that command's group; the run's background commands keep running.
TEST_F(BashTest, StoppedRunStopsItsForegroundCommandOnly) {
  auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
  const BashTool t = tool(clock);
  auto bg = call(t, {"exec sleep 300", std::nullopt, true});
  ASSERT_TRUE(bg) << bg.error().debug();
  // "(pid " is five characters long, and stoi stops at the bracket after the number.
  const pid_t background = std::stoi(bg->substr(bg->find("(pid ") + 5));
  auto task = runtime::spawn(rt_->executor(), call_task(t, {"echo $$ > pid; exec sleep 300", std::nullopt, false}));
  // The pid file proves that the foreground command itself has started; counting sleepers would
  // not tell it from the background job, which sleeps on the same clock.
  ASSERT_TRUE(eventually([&] { return fs::exists(cwd_ / "pid") && fs::file_size(cwd_ / "pid") > 0; }));
  const pid_t foreground = std::stoi(read_all(cwd_ / "pid"));
  task.abort();
  auto r = rt_->block_on(task.join());
  // The aborted task has no result to hand over, so the join itself fails.
  EXPECT_FALSE(r);
  EXPECT_TRUE(eventually([&] { return !group_alive(foreground); }));
  // Checked after the foreground group has gone, when the stop has done its work.
  EXPECT_TRUE(group_alive(background));
}

TEST_F(BashTest, BackgroundStartNamesItsLogAndDeadline) {
  struct Case {
    std::optional<std::uint64_t> timeout;
    std::uint64_t secs;
  };
  const Case cases[] = {{std::nullopt, 3600}, {0, 3600}, {7200, 3600}, {3599, 3599}};
  // Group 1 is the pid, 2 the log, 3 the suffix of a taken name and 4 the seconds. The
  // back-references demand that the tail and kill hints name the same log and pid. In the kill
  // hint, the minus addresses the whole group and `--` keeps it from being read as an option.
  const std::regex started(
      R"(Started in the background \(pid (\d+)\)\. Output goes to (\.tolvo/scratch/bg-\d+(-\d+)?\.log): check it )"
      R"(with `tail -n 50 \2`\. It is stopped after (\d+) seconds; stop it sooner with `kill -- -\1`\.)");
  for (const Case& c : cases) {
    auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
    // Running at its deadline's start: a job that has ended is no longer watched.
    auto r = call(tool(clock), {"echo hello; exec sleep 300", c.timeout, true});
    ASSERT_TRUE(r) << r.error().debug();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*r, m, started)) << *r;
    EXPECT_EQ(m[4].str(), std::to_string(c.secs));
    const fs::path log = cwd_ / m[2].str();
    // The command is still sleeping here, so its output must reach the log while it runs, not when
    // it ends.
    EXPECT_TRUE(eventually([&] { return read_all(log) == "hello\n"; })) << read_all(log);
    clock->wait_for_sleepers(1);
    EXPECT_EQ(clock->sleeps(), std::vector<runtime::Clock::duration>{std::chrono::seconds(c.secs)});
  }
}

// A later jailed call sees none of an earlier call's processes: the start
// names no way to signal them.
TEST_F(BashTest, JailedBackgroundStartOffersNoKill) {
  if (!sandbox::os::jail_available()) GTEST_SKIP() << sandbox::os::current_level().reason;
  auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
  auto r = call(tool(clock, /*os_jail=*/true), {"sleep 300", 5, true});
  ASSERT_TRUE(r) << r.error().debug();
  // Matching the end of the message shows that no kill hint follows the deadline.
  EXPECT_THAT(*r, ::testing::EndsWith("It is stopped after 5 seconds."));
  clock->wait_for_sleepers(1);
}

TEST_F(BashTest, BackgroundCommandIsStoppedAtItsDeadline) {
  auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
  auto r = call(tool(clock), {"echo $$; exec sleep 300", 30, true});
  ASSERT_TRUE(r) << r.error().debug();
  const pid_t pid = std::stoi(r->substr(r->find("(pid ") + 5));
  clock->wait_for_sleepers(1);
  EXPECT_TRUE(group_alive(pid));
  // The two steps lie on either side of the 30 second deadline: 29 leaves one second to go, and
  // the next one reaches it.
  clock->advance(std::chrono::seconds(29));
  EXPECT_TRUE(group_alive(pid));
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] { return !group_alive(pid); }));
}

// A background job holds its session's slot while it runs and gives it
// back, with its descriptors, when its command ends, not at its deadline.
TEST_F(BashTest, AnEndedBackgroundJobGivesBackItsSlot) {
  auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
  sandbox::Sandbox s = sandbox();
  s.limits.jobs_per_session = 1;
  // Jobs are counted by session id, so an id of its own keeps other tests' jobs out of this cap of
  // one.
  s = s.with_project_session("p1", "slot-session");
  const BashTool t(s, cwd_, 60, clock);
  const fs::path go = dir_ / "go";
  // The loop ends when the test creates `go`, so the slot stays taken for exactly as long as the
  // test needs.
  auto first = call(t, {"while [ ! -e " + go.native() + " ]; do sleep 0.01; done", 30, true});
  ASSERT_TRUE(first) << first.error().debug();
  const pid_t pid = std::stoi(first->substr(first->find("(pid ") + 5));
  auto refused = call(t, {"true", 30, true});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().debug(), ::testing::HasSubstr("1 background jobs of this session are running"));
  EXPECT_THAT(refused.error().debug(), ::testing::HasSubstr("TOLVO_BASH_JOBS_PER_SESSION"));
  std::ofstream(go) << "";
  // An ended process that nobody has waited for still has a /proc entry, so a missing one means
  // the child was reaped.
  EXPECT_TRUE(eventually([&] { return !sandbox::testing::proc_stat(pid).has_value(); }));  // reaped
  // The slot may come free a little after the reaping, hence the retries. The clock has not moved,
  // so the 30 second deadline cannot be what freed it.
  EXPECT_TRUE(eventually([&] { return static_cast<bool>(call(t, {"true", 30, true})); }));
}

TEST_F(BashTest, BackgroundLogStopsAtItsCap) {
  auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
  // 70000000 bytes are 2891136 more than the cap of 67108864. "late" arrives on the other stream,
  // which shares the byte count, so it must not show up in the log either.
  auto r = call(tool(clock), {"head -c 70000000 /dev/zero | tr '\\0' x; echo late >&2", std::nullopt, true});
  ASSERT_TRUE(r) << r.error().debug();
  const std::string name = r->substr(r->find(".tolvo/scratch/"), r->find(": check") - r->find(".tolvo/scratch/"));
  const fs::path log = cwd_ / name;
  const std::uintmax_t want = bash::kLogCap + bash::kLogCapped.size();
  // Waiting for at least this size lets a log that is too long end the wait and fail the exact
  // check below. The longer limit allows for copying 64 MiB.
  ASSERT_TRUE(eventually([&] { return fs::file_size(log) >= want; }, std::chrono::seconds(60)));
  const std::string text = read_all(log);
  ASSERT_EQ(text.size(), want);
  EXPECT_EQ(std::count(text.begin(), text.begin() + bash::kLogCap, 'x'), static_cast<long>(bash::kLogCap));
  EXPECT_EQ(text.substr(bash::kLogCap), "\n...[log capped; later output dropped]\n");
}

TEST_F(BashTest, LogsOfOneMillisecondGetTheirOwnNames) {
  fs::create_directories(cwd_ / ".tolvo/scratch");
  // Takes the plain name in advance, so the two new logs must move on to suffixes 1 and 2 and
  // leave this content alone.
  std::ofstream(cwd_ / ".tolvo/scratch/bg-42.log") << "earlier";
  auto first = bash::create_log(cwd_, 42);
  auto second = bash::create_log(cwd_, 42);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name, ".tolvo/scratch/bg-42-1.log");
  EXPECT_EQ(second->name, ".tolvo/scratch/bg-42-2.log");
  EXPECT_EQ(read_all(cwd_ / ".tolvo/scratch/bg-42.log"), "earlier");
}

TEST_F(BashTest, LogFolderLinkedOutOfTheWorkingFolderIsRefused) {
  fs::create_directories(cwd_ / ".tolvo");
  fs::create_directories(dir_ / "elsewhere");
  // Just the last folder of the log path is a link; .tolvo itself is a real folder inside the
  // working folder.
  fs::create_symlink(dir_ / "elsewhere", cwd_ / ".tolvo/scratch");
  auto log = bash::create_log(cwd_, 7);
  ASSERT_FALSE(log);
  // The system's reason after the colon is left open; the name in front of it is relative to the
  // working folder.
  EXPECT_TRUE(log.error().text().starts_with("bash: could not create .tolvo/scratch/bg-7.log: ")) << log.error().text();
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(BashTest, ShellThatCannotStartFails) {
  sandbox::Sandbox s = sandbox(false);
  s.shell = "/nonexistent/shell";
  const BashTool t(s, cwd_, 60);
  // Background mode must report a failed start as an error too, rather than answer with a start
  // message.
  for (const bool background : {false, true}) {
    auto r = call(t, {"true", std::nullopt, background});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("bash: could not start the shell in " + cwd_.native() + ": "))
        << r.error().text();
  }
}

TEST_F(BashTest, ArgumentsAreReadStrictly) {
  struct Case {
    std::string arguments, error;
  };
  const Case cases[] = {
      {R"({"timeout": 5})", "failed to parse tool arguments: missing field `command`"},
      {R"({"command": "true", "command": "false"})", "failed to parse tool arguments: duplicate field `command`"},
  };
  // Goes through the gate because it takes the raw argument string, and a parse failure then shows
  // up as an error output instead of a ToolError.
  Gated<BashTool> gated(tool(runtime::shared_real_clock()), ToolGate());
  for (const Case& c : cases) {
    auto out = rt_->block_on([](Gated<BashTool>& g, std::string args) -> asio::awaitable<llm::ToolOutput> {
      llm::RunContext run;
      llm::ToolContext ctx{run, "call_1"};
      co_return co_await g.call(ctx, std::move(args));
    }(gated, c.arguments));
    ASSERT_TRUE(out.is_error) << c.arguments;
    ASSERT_EQ(out.content.size(), 1u);
    EXPECT_EQ(std::get<llm::TextPart>(out.content[0]).text, c.error);
  }
  // A null time-out reads as none given and an unknown field is ignored, unlike the missing and
  // repeated fields above.
  auto args = BashTool::parse_args(json::parse(R"({"command": "x", "timeout": null, "extra": 1})").value());
  ASSERT_TRUE(args);
  EXPECT_EQ(args->timeout, std::nullopt);
  EXPECT_FALSE(args->background);
}

// In the jail, in a repository: the host's credentials and /etc are out of
// reach, and a commit works.
TEST_F(BashTest, JailedCommandCommitsButCannotTouchTheSystem) {
  if (!sandbox::os::jail_available()) GTEST_SKIP() << sandbox::os::current_level().reason;
  std::shared_ptr<llm::Tool> bash = std::make_shared<Gated<BashTool>>(BashTool(sandbox(true), cwd_, 60), ToolGate{});
  // The semicolon after touch lets the rest run although touch fails, while the && chain prints
  // "committed" only if the commit succeeded.
  const std::string command =
      R"({"command": "git init -q && touch /etc/tolvo-x; echo ok > f; git add f && git commit -qm t && echo committed"})";
  auto out = rt_->block_on([](std::shared_ptr<llm::Tool> t, std::string args) -> asio::awaitable<llm::ToolOutput> {
    llm::RunContext run;
    llm::ToolContext ctx{run, "call_1"};
    co_return co_await t->call(ctx, std::move(args));
  }(bash, command));
  ASSERT_FALSE(out.is_error);
  const std::string text = std::get<llm::TextPart>(out.content[0]).text;
  EXPECT_NE(text.find("touch: cannot touch '/etc/tolvo-x'"), std::string::npos) << text;
  EXPECT_NE(text.find("committed"), std::string::npos) << text;
  // Looks at the host's own /etc, so the test does not rest on the error message alone.
  EXPECT_FALSE(fs::exists("/etc/tolvo-x"));
}

}  // namespace
}  // namespace tolvo::agent::tools::shell
