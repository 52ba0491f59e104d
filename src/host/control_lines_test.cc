#include "src/host/control_lines.h"

#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/utf8.h"
#include "lib/runtime/test_support.h"
#include "src/telemetry/capture.h"

namespace tolvo::host {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records what the control lines asked for.
class RecordingTarget : public ControlTarget {
 public:
  asio::awaitable<bool> ping(std::string id) override {
    calls.push_back("ping " + id);
    co_return pinged_.insert(id).second;
  }
  asio::awaitable<bool> stop(std::string id) override {
    calls.push_back("stop " + id);
    co_return false;
  }
  void git_status(GitStatusRequest r) override {
    calls.push_back("git_status " + r.request_id + "/" + r.session_id + "/" + r.project_id);
  }
  Result<std::uint64_t> set_llm_key(std::string key) override {
    calls.push_back("key " + key);
    if (utf8::trim(key).empty()) return fail("empty llm key");
    return ++generation;
  }
  Result<std::uint64_t> set_workspace_token(std::string token) override {
    calls.push_back("token " + token);
    return ++generation;
  }
  std::vector<std::string> calls;
  std::uint64_t generation = 0;

 private:
  std::set<std::string> pinged_;
};

class ControlLines : public ::testing::Test {
 protected:
  // Feeds `input` through a pipe, as standard input would bring it.
  std::vector<std::string> feed(const std::string& input, size_t max_line = kMaxControlLineBytes) {
    return feed_with(max_line, [&](int fd) { write_all(fd, input); });
  }
  template <class Write>
  std::vector<std::string> feed_with(size_t max_line, Write write) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      write(fds[1]);
      ::close(fds[1]);
    });
    LineReader reader(fds[0], max_line);
    auto rt = runtime::testing::make_runtime(1);
    rt->block_on(read_control_lines(reader, target_));
    writer.join();
    ::close(fds[0]);
    return target_.calls;
  }
  static void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  telemetry::LogCapture lines_;
  RecordingTarget target_;
};

TEST_F(ControlLines, SessionLines) {
  const auto calls = feed(
      "{\"session_id\":\"s1\"}\n"
      "{\"type\":\"Stop\",\"session_id\":\"s1\"}\r\n"  // only "stop" exactly is a stop
      "{\"type\":7,\"session_id\":\" \"}\n"            // a blank id is valid
      "{\"type\":\"stop\",\"session_id\":\"s1\"}\n"
      "{\"type\":\"whatever\",\"session_id\":\"s2\"}");  // last line without LF
  EXPECT_THAT(calls, ElementsAre("ping s1", "ping s1", "ping  ", "stop s1", "ping s2"));
  EXPECT_EQ(lines_.grep("spawned new warm drain task").size(), 3u);
  EXPECT_EQ(lines_.grep("forwarded ping to existing warm drain task").size(), 1u);
  EXPECT_THAT(lines_.grep("stdin stop: abort active run"), ElementsAre(HasSubstr("aborted=false")));
}

TEST_F(ControlLines, SkippedLines) {
  const auto calls = feed(
      "\n   \t\n"
      "{not json, \"token\":\"secret-abc\"}\n"
      "[1,2]\n\"text\"\n42\nnull\n"
      "{\"session_id\":\"\"}\n{\"session_id\":5}\n"
      "\xFF\xFE\n"
      "{\"session_id\":\"after\"}\n");
  EXPECT_THAT(calls, ElementsAre("ping after"));
  EXPECT_EQ(lines_.grep("failed to parse stdin JSON").size(), 1u);
  EXPECT_THAT(lines_.grep("failed to parse stdin JSON")[0], HasSubstr("len=32"));
  EXPECT_THAT(lines_.grep("secret-abc"), IsEmpty());  // the line is never logged
  EXPECT_EQ(lines_.grep("missing or invalid session_id field in stdin message").size(), 6u);
  EXPECT_EQ(lines_.grep("skipping a non-UTF-8 stdin line").size(), 1u);
}

// A line nested past the parse bound is refused with the limit named; the
// next line is served.
TEST_F(ControlLines, DeeplyNestedLineIsRefused) {
  const std::string deep = "{\"session_id\":\"s1\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}\n";
  EXPECT_THAT(feed(deep + "{\"session_id\":\"after\"}\n"), ElementsAre("ping after"));
  EXPECT_THAT(lines_.grep("failed to parse stdin JSON"),
              ElementsAre(HasSubstr("invalid JSON: JSON nested deeper than the limit of 256 levels")));
}

TEST_F(ControlLines, CredentialsAndGitStatus) {
  const auto calls = feed(
      "{\"type\":\"set_workspace_token\"}\n"
      "{\"type\":\"set_workspace_token\",\"token\":\"   \"}\n"
      "{\"type\":\"set_workspace_token\",\"token\":\" t2 \"}\n"
      "{\"type\":\"set_llm_key\",\"key\":\"  \"}\n"
      "{\"type\":\"set_llm_key\",\"key\":\"k\"}\n"
      "{\"type\":\"git_status\"}\n");
  EXPECT_THAT(calls, ElementsAre("token  t2 ", "key   ", "key k", "git_status //"));
  EXPECT_EQ(lines_.grep("set_workspace_token without a token").size(), 2u);
  EXPECT_THAT(lines_.grep("workspace token refreshed"), ElementsAre(HasSubstr("generation=1")));
  EXPECT_THAT(lines_.grep("failed to apply refreshed llm key"), ElementsAre(HasSubstr("empty llm key")));
  EXPECT_THAT(lines_.grep("llm key refreshed"), ElementsAre(HasSubstr("generation=2")));
}

// Lines over the limit are skipped with a warning wherever they end, and
// the lines around them still arrive whole.
TEST_F(ControlLines, OverLongLines) {
  const auto calls = feed(
      R"({"session_id":"a"})" "\n" +
      std::string(100, 'x') + "\n" +               // over the limit within one read
      R"({"session_id":"b"})" "\n" +
      std::string(32, 'y') + "\n" +                // exactly the limit: kept (and not JSON)
      std::string(33, 'z'),                         // over the limit at the end of input
      32);
  EXPECT_THAT(calls, ElementsAre("ping a", "ping b"));
  EXPECT_THAT(lines_.grep("skipping an over-long stdin line"),
              ElementsAre(HasSubstr("len=100 limit=32"), HasSubstr("len=33 limit=32")));
  EXPECT_EQ(lines_.grep("failed to parse stdin JSON").size(), 1u);
}

// The resident set of this process, in kB, from /proc/self/status.
long proc_status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A 100 MB line is discarded as it arrives: the peak resident set grows by
// about the limit, not by the line.
TEST_F(ControlLines, HugeLineIsNeverHeld) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak (VmHWM)
  const long before = proc_status_kb("VmRSS");
  ASSERT_GT(before, 0);
  constexpr size_t kHuge = 100'000'000;
  const auto calls = feed_with(kMaxControlLineBytes, [](int fd) {
    const std::string chunk(1 << 16, 'x');
    for (size_t sent = 0; sent < kHuge; sent += chunk.size()) {
      write_all(fd, std::string_view(chunk).substr(0, std::min(chunk.size(), kHuge - sent)));
    }
    write_all(fd, "\n{\"session_id\":\"after\"}\n");
  });
  EXPECT_THAT(calls, ElementsAre("ping after"));
  EXPECT_THAT(lines_.grep("skipping an over-long stdin line"), ElementsAre(HasSubstr("len=100000000")));
  const long peak = proc_status_kb("VmHWM");
  EXPECT_LT(peak - before, 16 * 1024) << "peak " << peak << " kB from " << before << " kB";
}

}  // namespace
}  // namespace tolvo::host
