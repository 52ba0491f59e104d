#include "src/agent/tools/files/write.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "src/agent/tools/tool_test_support.h"

namespace tolvo::agent::tools::files {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::err;
using testing::ok;

class Write : public ::testing::Test {
 protected:
  Answer write(const std::string& args, uint64_t max = 4) {
    Gated<WriteTool> tool(WriteTool(root_.path(), {}, ToolState(false), max), gate_);
    return runner_.call(tool, args);
  }

  testing::TempRoot root_{"write_test"};
  testing::ToolRunner runner_;
  ToolGate gate_;
};

TEST_F(Write, AnswersByTable) {
  root_.file("taken.txt", "old");
  root_.file("dir/inside.txt", "x");
  const struct {
    const char* args;
    Answer answer;
    const char* file;     // checked afterwards, when set
    const char* content;  // nullptr: the file must not exist
  } cases[] = {
      {R"({"path":"notes/2024/plan.md","content":"plan"})", ok("Written 4 bytes to notes/2024/plan.md"),
       "notes/2024/plan.md", "plan"},
      {R"({"path":"notes/2024/plan.md","content":"new"})",
       err("File 'notes/2024/plan.md' already exists. Use edit for targeted changes, or delete and recreate if a full "
           "rewrite is needed."),
       "notes/2024/plan.md", "plan"},
      {R"({"path":"dir","content":""})",
       err("File 'dir' already exists. Use edit for targeted changes, or delete and recreate if a full rewrite is "
           "needed."),
       nullptr, nullptr},
      {R"({"path":"e.txt","content":"é"})", ok("Written 2 bytes to e.txt"), "e.txt", "é"},
      {R"({"path":"empty","content":""})", ok("Written 0 bytes to empty"), "empty", ""},
      {R"({"path":"crlf","content":"a\r\nb"})", ok("Written 4 bytes to crlf"), "crlf", "a\r\nb"},
      {R"({"path":"over.txt","content":"abcde"})",
       err("File too large (5 bytes). Maximum allowed file size is 4 bytes."), "over.txt", nullptr},
      {R"({"path":"new/deep/over.txt","content":"abcde"})",
       err("File too large (5 bytes). Maximum allowed file size is 4 bytes."), "new", nullptr},
      {R"({"path":"taken.txt/x","content":"x"})", err("Not a directory (os error 20)"), "taken.txt", "old"},
      {R"({"path":"../out","content":"x"})", err("path must not escape project root"), nullptr, nullptr},
      {R"({"path":"a","content":"x","content":"y"})", err("failed to parse tool arguments: duplicate field `content`"),
       "a", nullptr},
      {R"({"path":"a"})", err("failed to parse tool arguments: missing field `content`"), "a", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.args), c.answer) << c.args;
    if (c.file == nullptr) continue;
    if (c.content == nullptr) {
      EXPECT_FALSE(fs::exists(root_.path() / c.file)) << c.args;
    } else {
      EXPECT_EQ(root_.content(c.file), c.content) << c.args;
    }
  }
}

TEST_F(Write, AFileCreatedAfterTheCheckIsRefusedNotTruncated) {
  WriteTool inner(root_.path(), {}, ToolState(false), 64);
  inner.before_create_for_testing = [](const fs::path& file) { std::ofstream(file) << "theirs"; };
  Gated<WriteTool> tool(std::move(inner), gate_);
  EXPECT_EQ(runner_.call(tool, R"({"path":"race.txt","content":"mine"})"),
            err("File 'race.txt' already exists. Use edit for targeted changes, or delete and recreate if a full "
                "rewrite is needed."));
  EXPECT_EQ(root_.content("race.txt"), "theirs");
}

// Run in a child: writes past RLIMIT_FSIZE fail with EFBIG once SIGXFSZ is
// ignored. Exits 0 when the call failed and left no file.
[[noreturn]] void write_past_the_size_limit(const fs::path& root) {
  ::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit limit = {8, 8};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  testing::ToolRunner runner;
  Gated<WriteTool> tool(WriteTool(root, {}, ToolState(false), 1 << 20), ToolGate());
  const Answer a = runner.call(tool, R"({"path":"big.txt","content":"0123456789abcdef"})");
  const bool gone = !fs::exists(root / "big.txt");
  std::error_code ec;
  fs::remove_all(root, ec);  // the child's own folder: _Exit runs no destructor
  std::_Exit(a == err("File too large (os error 27)") && gone ? 0 : 1);
}

TEST(WriteLimit, AFailedWriteLeavesNoFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempRoot root("write_limit_test");
  EXPECT_EXIT(write_past_the_size_limit(root.path()), ::testing::ExitedWithCode(0), "");
}

// Run in a child: SIGXFSZ at its default kills the process in the middle of
// the write.
[[noreturn]] void killed_while_writing(const fs::path& root) {
  const struct rlimit limit = {8, 8};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  testing::ToolRunner runner;
  Gated<WriteTool> tool(WriteTool(root, {}, ToolState(false), 1 << 20), ToolGate());
  runner.call(tool, R"({"path":"big.txt","content":"0123456789abcdef"})");
  std::_Exit(0);
}

// A write that is killed halfway leaves no file at the path, so a call that
// did not return saved nothing.
// The threadsafe style runs the test again in the child, which finds the
// parent's folder in the environment.
TEST(WriteLimit, AKilledWriteLeavesNoFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kRootVariable = "TOLVO_WRITE_KILLED_ROOT";
  const char* parent_root = std::getenv(kRootVariable);
  std::optional<testing::TempRoot> root;
  if (parent_root == nullptr) {
    root.emplace("write_killed_test");
    ::setenv(kRootVariable, root->path().c_str(), 1);
  }
  const fs::path where = parent_root != nullptr ? fs::path(parent_root) : root->path();
  EXPECT_EXIT(killed_while_writing(where), ::testing::KilledBySignal(SIGXFSZ), "");
  ::unsetenv(kRootVariable);
  EXPECT_FALSE(fs::exists(where / "big.txt"));
  EXPECT_FALSE(fs::is_empty(where));  // the cut temporary file: the write did start
}

}  // namespace
}  // namespace tolvo::agent::tools::files
