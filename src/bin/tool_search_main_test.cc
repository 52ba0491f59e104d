// tolvo-tool read, grep and find_files as processes, on what made them run
// for minutes or walk the wrong tree: paths past the system's limit and far
// below it, multi-line patterns, huge context, long patterns, files deeper
// than a path can name, a root whose name is not UTF-8, a huge ignore file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/deep_tree.h"
#include "tests/support/live_process.h"

namespace tolvo::bin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Long enough for any of these calls on a loaded machine; the faults ran for minutes.
constexpr auto kWait = 60s;

struct Called {
  int status = -1;  // -1: still running after kWait (then killed)
  std::string out;
};

class ToolSearchMain : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tool_search_" + std::to_string(::getpid()));
    test_support::remove_tree(dir_.native());
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "ws");
    fs::create_directories(dir_ / "root");
    dir_ = fs::canonical(dir_);
    root_ = (dir_ / "root").native();
  }
  void TearDown() override { test_support::remove_tree(dir_.native()); }

  // tolvo-tool `name` with `args` over `root` (the fixture's by default).
  Called call(const std::string& name, const nlohmann::json& args, const std::string& root = {}) {
    test_support::ProcessSpec spec;
    spec.program = TOLVO_TOOL_BIN;
    spec.args = {"--root", root.empty() ? root_ : root, "--no-jail", name, args.dump()};
    spec.env = {{"HOME", (dir_ / "home").native()}, {"WORKSPACE_ROOT", (dir_ / "ws").native()},
                {"WORKSPACE_TOKEN", std::nullopt}, {"TOLVO_LOG", std::nullopt}};
    spec.cwd = dir_.native();
    auto tool = test_support::LiveProcess::start(spec);
    if (!tool) return {};
    const std::optional<int> status = tool->wait_exit(kWait);
    return {status.value_or(-1), tool->out()};
  }

  fs::path dir_;
  std::string root_;
};

std::string repeated(std::string_view part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

// A path past PATH_MAX is refused before any file-system call; one just
// under it, 2,000 folders deep, resolves in one pass.
TEST_F(ToolSearchMain, ReadRefusesPathsPastTheLimitAndResolvesDeepOnes) {
  test_support::make_deep_dirs(root_, "a", 2500, [](size_t depth, int fd) {
    if (depth == 2000 || depth == 2500) test_support::write_at(fd, "f", "found at " + std::to_string(depth));
  });
  const Called deep = call("read", {{"path", repeated("a/", 2500) + "f"}});
  EXPECT_EQ(deep.status, 1);
  EXPECT_THAT(deep.out, HasSubstr("path is longer than the limit of 4095 bytes (PATH_MAX)"));
  const Called fits = call("read", {{"path", repeated("a/", 2000) + "f"}});
  EXPECT_EQ(fits.status, 0);
  EXPECT_THAT(fits.out, HasSubstr("found at 2000"));
}

// A pattern that may match across lines is still tested line by line, in
// one pass over the file.
TEST_F(ToolSearchMain, GrepWithMultiLinePatternsIsOnePass) {
  std::ofstream(root_ + "/f.txt") << repeated("x\n", 200000) << "x y\n";
  for (const char* pattern : {R"(x[\s\S]*y)", "(?s)x.*y"}) {
    const Called got = call("grep", {{"pattern", pattern}});
    EXPECT_EQ(got.status, 0) << pattern;
    EXPECT_EQ(got.out, "1 results (searched 1 files):\nf.txt:200001:x y") << pattern;
  }
}

// Context is cut to what the result cap can show, and overlapping context
// makes one group.
TEST_F(ToolSearchMain, GrepContextIsClampedAndMerged) {
  std::ofstream(root_ + "/f.txt") << repeated("a\n", 500000);
  const Called got = call("grep", {{"pattern", "a"}, {"context_lines", uint64_t{1} << 40}});
  EXPECT_EQ(got.status, 0);
  std::string want = "200 results (searched 1 files):\n";
  for (int i = 1; i <= 200; ++i) want += "f.txt-" + std::to_string(i) + ": a\n";
  want += "\nStopped at 200 results; there may be more. Narrow the pattern, path or include glob.";
  EXPECT_EQ(got.out, want);
}

TEST_F(ToolSearchMain, LongPatternsAreRefused) {
  std::ofstream(root_ + "/f.txt") << "a\n";
  const std::string pattern = repeated("a|", 2048) + "a";  // 4097 bytes
  for (const char* tool : {"grep", "find_files"}) {
    const Called got = call(tool, {{"pattern", pattern}});
    EXPECT_EQ(got.status, 1) << tool;
    EXPECT_THAT(got.out, HasSubstr("Pattern is 4097 bytes, over the limit of 4096 bytes")) << tool;
  }
}

// The walk goes down by descriptor, however deep, and starts at the root's
// real name, UTF-8 or not.
TEST_F(ToolSearchMain, WalksFindFilesDeepDownAndBelowNonUtf8Roots) {
  UniqueFd bottom = test_support::make_deep_dirs(root_, "a", 10000);
  test_support::write_at(bottom.get(), "needle.txt", "hay needle hay\n");
  const std::string shown = repeated("a/", 10000) + "needle.txt";
  const Called found = call("find_files", {{"pattern", "^needle"}});
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out, "1 files found:\n" + shown);
  const Called grepped = call("grep", {{"pattern", "needle"}});
  EXPECT_EQ(grepped.status, 0);
  EXPECT_EQ(grepped.out, "1 results (searched 1 files):\n" + shown + ":1:hay needle hay");

  const std::string odd = (dir_ / "r\xff").native();
  fs::create_directories(odd + "/sub");
  std::ofstream(odd + "/sub/needle.txt") << "needle\n";
  const Called odd_found = call("find_files", {{"pattern", "needle"}}, odd);
  EXPECT_EQ(odd_found.out, "1 files found:\nsub/needle.txt");
  const Called odd_grepped = call("grep", {{"pattern", "needle"}}, odd);
  EXPECT_EQ(odd_grepped.out, "1 results (searched 1 files):\nsub/needle.txt:1:needle");
}

// A huge ignore file costs no more than its cap, is reported once, and the
// search goes on.
TEST_F(ToolSearchMain, HugeIgnoreFilesAreReadUpToTheirCap) {
  {
    std::ofstream(root_ + "/.gitignore") << "skipped.txt\n";
  }
  ASSERT_EQ(::truncate((root_ + "/.gitignore").c_str(), off_t{64} << 20), 0);
  std::ofstream(root_ + "/skipped.txt") << "needle\n";
  std::ofstream(root_ + "/kept.txt") << "needle\n";
  const Called got = call("grep", {{"pattern", "needle"}});
  EXPECT_EQ(got.status, 0);
  EXPECT_THAT(got.out, StartsWith("1 results (searched 1 files):\nkept.txt:1:needle\n\n"));
  EXPECT_THAT(got.out, HasSubstr("is over 1048576 bytes (kMaxIgnoreFileBytes)"));
}

}  // namespace
}  // namespace tolvo::bin
