#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/utf8.h"
#include "src/telemetry/capture.h"
#include "src/telemetry/log.h"
#include "src/telemetry/stdout.h"
#include "src/telemetry/text_writer.h"
#include "tests/support/rerun_test.h"

namespace tolvo::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

Record record(log::Level level, std::span<const log::Field> fields) {
  return {level, "tolvo::config::env", "ignoring unusable env value, using default", fields,
          "src/config/env.cc", 12, std::chrono::system_clock::time_point{}};
}

TEST(TextWriter, PlainLine) {
  const log::Field fields[] = {{"env", "TOLVO_X"}, {"value", "two words"}, {"default_secs", 60},
                               {"ok", true}};
  EXPECT_EQ(format_line(record(log::Level::Warn, fields), false),
            "1970-01-01T00:00:00.000000Z  WARN tolvo::config::env: ignoring unusable env value, "
            "using default env=TOLVO_X value=\"two words\" default_secs=60 ok=true");
}

// Numbers are written as std::to_string writes them, the widest included.
TEST(TextWriter, NumbersAsWritten) {
  const log::Field fields[] = {{"min", std::numeric_limits<long long>::min()},
                               {"max", std::numeric_limits<unsigned long long>::max()},
                               {"zero", 0u},
                               {"neg", -7},
                               {"ratio", 1.5},
                               {"huge", 1e20}};
  EXPECT_EQ(format_line(record(log::Level::Info, fields), false),
            "1970-01-01T00:00:00.000000Z  INFO tolvo::config::env: ignoring unusable env value, using default "
            "min=-9223372036854775808 max=18446744073709551615 zero=0 neg=-7 ratio=1.500000 "
            "huge=100000000000000000000.000000");
}

TEST(TextWriter, ValuesCannotForgeALine) {
  const log::Field fields[] = {
      {"value", "x\n1970-01-01T00:00:00.000000Z ERROR tolvo: forged"},
      {"url", "https://x-access-token:SECRET@github.com/o/r"},
  };
  const std::string line = format_line(record(log::Level::Info, fields), false);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_THAT(line, HasSubstr("value=\"x\\n1970"));
  EXPECT_THAT(line, HasSubstr("url=https://***@github.com/o/r"));
  EXPECT_EQ(line.find("SECRET"), std::string::npos);
}

// C1 controls (a terminal's CSI among them) and the line and paragraph
// separators are escaped in values and messages alike.
TEST(TextWriter, UnicodeControlsAreEscaped) {
  const log::Field fields[] = {{"nel", "a\u0085b"}, {"csi", "\u009b31m"}, {"ls", "x\u2028y"}, {"ok", "\u00a0\u2027"}};
  Record r = record(log::Level::Info, fields);
  r.message = "m\u0085 \u009b \u2029";
  EXPECT_EQ(format_line(r, false),
            "1970-01-01T00:00:00.000000Z  INFO tolvo::config::env: m\\u{85} \\u{9b} \\u{2029} "
            "nel=\"a\\u{85}b\" csi=\"\\u{9b}31m\" ls=\"x\\u{2028}y\" ok=\u00a0\u2027");
}

// Standard output is read as UTF-8 text next to the notification lines.
TEST(TextWriter, LinesAreValidUtf8) {
  const log::Field fields[] = {{"plain", "a\xff" "b"}, {"quoted", "a \xc3"}, {"k\xfe", 1}};
  Record r = record(log::Level::Info, fields);
  r.target = "tolvo::\xe2\x82";
  r.message = "cut \xf0\x9f";
  const std::string line = format_line(r, false);
  EXPECT_TRUE(utf8::is_valid(line)) << line;
  EXPECT_THAT(line, HasSubstr("plain=a\uFFFD" "b"));
}

// Stamps do not follow a local time zone east of UTC.
TEST(TextWriter, StampsAreUtc) {
  tzset();
  if (timezone == 0) return test_support::rerun_test({{"TZ", "JST-9"}});
  EXPECT_THAT(format_line(record(log::Level::Info, {}), false),
              ::testing::StartsWith("1970-01-01T00:00:00.000000Z  INFO"));
}

// The stamp's digits are written by hand: each field padded, microseconds
// kept, the date right across month, year and leap-day ends.
TEST(TextWriter, StampsAreRfc3339) {
  using namespace std::chrono;
  struct Case {
    sys_days day;
    microseconds in_day;
    const char* stamp;
  };
  const Case cases[] = {
      {2026y / 12 / 28, hours(4) + minutes(5) + seconds(6) + microseconds(789), "2026-12-28T04:05:06.000789Z"},
      {1999y / 12 / 31, hours(24) - microseconds(1), "1999-12-31T23:59:59.999999Z"},
      {2024y / 2 / 29, microseconds(0), "2024-02-29T00:00:00.000000Z"},
      {2100y / 3 / 1, seconds(59) + microseconds(100000), "2100-03-01T00:00:59.100000Z"},
  };
  for (const Case& c : cases) {
    Record r = record(log::Level::Info, {});
    r.time = system_clock::time_point(c.day.time_since_epoch() + c.in_day);
    EXPECT_EQ(format_line(r, false), std::string(c.stamp) +
                                         "  INFO tolvo::config::env: ignoring unusable env value, using default");
  }
}

TEST(TextWriter, Colour) {
  const log::Field fields[] = {{"k", "v"}};
  const std::string line = format_line(record(log::Level::Error, fields), true);
  EXPECT_THAT(line, HasSubstr("\x1b[31mERROR\x1b[0m"));
  EXPECT_THAT(line, HasSubstr("\x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv"));
  EXPECT_EQ(line,
            "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mtolvo::config::env:\x1b[0m "
            "ignoring unusable env value, using default \x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv");
  EXPECT_TRUE(no_color("1"));
  EXPECT_FALSE(no_color(""));
  EXPECT_FALSE(no_color(nullptr));
}

TEST(Pipeline, FromEnvironment) {
  EXPECT_TRUE(logging_pipeline(env_of({})).color);
  EXPECT_TRUE(logging_pipeline(env_of({{"NO_COLOR", ""}})).color);
  EXPECT_FALSE(logging_pipeline(env_of({{"NO_COLOR", "1"}})).color);
  const Pipeline p = logging_pipeline(env_of({{"TOLVO_LOG", "warn,tolvo::x=debug"}}));
  EXPECT_TRUE(p.filter.enabled(log::Level::Debug, "tolvo::x::y"));
  EXPECT_FALSE(p.filter.enabled(log::Level::Info, "tolvo::z"));
  const Pipeline bad = logging_pipeline(env_of({{"TOLVO_LOG", "loud"}}));
  EXPECT_TRUE(bad.filter.enabled(log::Level::Info, "tolvo::z"));
  EXPECT_FALSE(bad.filter.enabled(log::Level::Debug, "tolvo::z"));
}

TEST(Pipeline, FilterComesFirst) {
  LogCapture out(*Filter::parse("info,tolvo::noisy=error"));
  log::info("tolvo::noisy", "dropped");
  log::debug("tolvo::x", "dropped too");
  log::warn("tolvo::noisy::sub", "dropped as well");
  log::error("tolvo::noisy", "kept", {{"n", 1}});
  log::info("tolvo::x", "kept too");
  EXPECT_FALSE(log::enabled(log::Level::Warn, "tolvo::noisy"));
  EXPECT_TRUE(log::enabled(log::Level::Info, "tolvo::quiet"));
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex("^[0-9T:.-]+Z ERROR tolvo::noisy: kept n=1$"));
  EXPECT_THAT(lines[1], HasSubstr(" INFO tolvo::x: kept too"));
}

// Captures end in any order, each taking its lines with it; the innermost one
// still alive receives what is logged next.
TEST(LogCapture, EachReceivesWhileItIsTheInnermostAlive) {
  LogCapture outer;
  auto first = std::make_unique<LogCapture>();
  log::info("tolvo::x", "one");
  auto second = std::make_unique<LogCapture>();
  log::info("tolvo::x", "two");
  first.reset();  // not the innermost: `second` keeps receiving
  log::info("tolvo::x", "three");
  second.reset();
  log::info("tolvo::x", "four");
  const auto messages = [](const LogCapture& c) {
    std::vector<std::string> out;
    for (const std::string& l : c.lines()) out.push_back(l.substr(l.rfind(' ') + 1));
    return out;
  };
  EXPECT_THAT(messages(outer), ElementsAre("four"));
  auto third = std::make_unique<LogCapture>();
  log::info("tolvo::x", "five");
  EXPECT_THAT(messages(*third), ElementsAre("five"));
  EXPECT_THAT(messages(outer), ElementsAre("four"));
}

// A thread that logs on while captures come and go writes into none that has
// ended (AddressSanitizer sees a write into a freed one).
TEST(LogCapture, EndsSafelyWhileAnotherThreadLogs) {
  LogCapture outer;
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    while (!stop.load()) log::info("tolvo::x", "busy");
  });
  for (int i = 0; i < 200; ++i) {
    LogCapture inner;
    ASSERT_TRUE(inner.wait_for("busy", std::chrono::seconds(10)));
  }
  ASSERT_TRUE(outer.wait_for("busy", std::chrono::seconds(10)));
  stop = true;
  logger.join();
}

// A parent may hand over a non-blocking pipe: a full pipe must delay a line,
// not cut it (the next line would then continue the cut one).
TEST(Stdout, FullNonBlockingPipeGetsWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  // The pipe is full before the first line is written: the writer meets a
  // full pipe at once, whatever the reader's pace.
  std::string filler;
  const std::string page(4096, 'p');
  for (ssize_t n; (n = ::write(fds[1], page.data(), page.size())) > 0;) filler.append(page, 0, n);
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ASSERT_FALSE(filler.empty());
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  const std::string big(200000, 'x');
  for (int i = 0; i < 3; ++i) write_line(big);
  ASSERT_TRUE(flush_stdout());
  ::dup2(saved, STDOUT_FILENO);  // closes the last write end: the reader sees the end
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), filler.size() + 3 * (big.size() + 1));
  EXPECT_TRUE(received == filler + big + "\n" + big + "\n" + big + "\n");
}

// A parent that stops reading holds up no writer: log lines beyond the
// queue's bound are dropped and counted, notification lines all arrive.
TEST(Stdout, StalledParentBlocksNoWriter) {
  ASSERT_TRUE(flush_stdout());
  ScopedPipeline real(Pipeline{});  // the real writer, which reports the drops
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  constexpr int kThreads = 4, kLogs = 4000, kNotesEach = 4;  // 16 MB of log lines: twice the bound
  const std::string pad(1000, 'l');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLogs; ++i) {
        write_log_line("log " + pad);
        if (i % (kLogs / kNotesEach) == 0) write_line(R"({"type":"note"})");
      }
    });
  }
  for (auto& th : threads) th.join();  // all returned while nobody read

  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  ASSERT_TRUE(flush_stdout());
  ASSERT_TRUE(flush_stdout());  // the drop report, queued by the first
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  int logs = 0, notes = 0;
  long long dropped = -1;
  std::istringstream in(received);
  for (std::string line; std::getline(in, line);) {
    if (line == "log " + pad) {
      ++logs;
    } else if (line == R"({"type":"note"})") {
      ++notes;
    } else if (const size_t at = line.find(std::string(kDroppedLinesLog) + " dropped="); at != std::string::npos) {
      EXPECT_EQ(dropped, -1) << "one report for one stall";
      dropped = std::stoll(line.substr(at + kDroppedLinesLog.size() + 9));
    } else {
      ADD_FAILURE() << "unexpected line: " << line.substr(0, 200);
    }
  }
  EXPECT_EQ(notes, kThreads * kNotesEach);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(logs + dropped, kThreads * kLogs);
  EXPECT_LE(static_cast<size_t>(logs) * (pad.size() + 5), kStdoutQueueBytes + (1 << 20));
}

// Standard output on a new pipe for the object's lifetime; destruction puts
// the old one back, which closes the pipe's last write end.
class StdoutPipe {
 public:
  StdoutPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
    ::close(fds_[1]);
  }
  ~StdoutPipe() {
    restore();
    ::close(fds_[0]);
  }
  // Puts the old standard output back: a reader of the pipe sees its end.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int read_end() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// With nothing queued and room in the pipe, the caller writes its line
// itself: the line is in the pipe when the call returns, with no flush and
// no hand-off to the writer thread.
TEST(Stdout, ALineIsInThePipeWhenTheCallReturns) {
  ASSERT_TRUE(flush_stdout());
  StdoutPipe out;
  char probe = 'p';
  iovec part{&probe, 1};
  if (::pwritev2(STDOUT_FILENO, &part, 1, -1, RWF_NOWAIT) != 1) GTEST_SKIP() << "no RWF_NOWAIT for pipes";
  ASSERT_EQ(::read(out.read_end(), &probe, 1), 1);
  ASSERT_EQ(::fcntl(out.read_end(), F_SETFL, O_NONBLOCK), 0);
  for (bool notification : {true, false, true}) {
    const std::string line = notification ? R"({"type":"note"})" : "a log line";
    notification ? write_line(line) : write_log_line(line);
    char buf[64];
    const ssize_t n = ::read(out.read_end(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), line + "\n");
  }
  ASSERT_TRUE(flush_stdout());
}

// Lines keep their order and stay whole while the pipe fills and drains:
// callers write some lines themselves and queue others behind a full pipe.
TEST(Stdout, LinesKeepTheirOrderAsThePipeFillsAndDrains) {
  ASSERT_TRUE(flush_stdout());
  std::string received;
  {
    StdoutPipe out;
    std::thread reader([&] {
      char buf[512];  // small reads: the writers outrun the reader, then wait for it
      for (ssize_t n; (n = ::read(out.read_end(), buf, sizeof buf)) > 0;) received.append(buf, n);
    });
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          write_line(std::to_string(t) + " " + std::to_string(i) + " " + std::string(i % 7 * 200, 'a' + t));
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(flush_stdout());
    out.restore();
    reader.join();
  }
  std::vector<int> next(4, 0);
  std::istringstream in(received);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int t = -1, i = -1;
    std::string pad;
    fields >> t >> i;
    std::getline(fields, pad);
    ASSERT_TRUE(t >= 0 && t < 4) << line.substr(0, 80);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ASSERT_EQ(pad, " " + std::string(i % 7 * 200, 'a' + t)) << "thread " << t << " line " << i;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(4, 2000));
}

TEST(Stdout, LogAndNotificationLinesNeverInterleave) {
  char path[] = "/tmp/tolvo_stdout_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ScopedPipeline real(Pipeline{});  // the real writer: standard output under its lock
  const std::string big(20000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2) {
          write_line("{\"type\":\"note\",\"pad\":\"" + big + "\"}");
        } else {
          log::info("tolvo::x", "line", {{"pad", big}});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(flush_stdout());
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::ifstream in(path);
  std::string line;
  int notes = 0, logs = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("{")) {
      EXPECT_EQ(line, "{\"type\":\"note\",\"pad\":\"" + big + "\"}");
      ++notes;
    } else {
      EXPECT_TRUE(line.ends_with(" INFO tolvo::x: line pad=" + big));
      ++logs;
    }
  }
  ::close(fd);
  ::unlink(path);
  EXPECT_EQ(notes, 200);
  EXPECT_EQ(logs, 200);
}

TEST(PipelineDeathTest, SecondInstallStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install(Pipeline{});
        install(Pipeline{});
      },
      "failed to set global default subscriber");
}

}  // namespace
}  // namespace tolvo::telemetry
