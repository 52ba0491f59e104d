// End-to-end checks of process start-up and exit status against the real binary.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_process.h"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using tolvo::test_support::ProcessSpec;
using tolvo::test_support::run_process;

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("startup_test_" + std::to_string(::getpid()));
    // The binary runs in the nested folder, so a .env written to dir_ lies in a parent of its
    // working folder.
    std::filesystem::create_directories(dir_ / "nested");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessSpec spec() {
    ProcessSpec s;
    s.program = AGENT_BINARY;
    s.cwd = (dir_ / "nested").string();
    s.env["WORKSPACE_TOKEN"] = "test-token";
    s.env["NO_COLOR"] = "1";
    return s;
  }
  std::filesystem::path dir_;
};

TEST_F(Startup, MissingTokenExitsOneWithTheErrorLine) {
  ProcessSpec s = spec();
  // Takes the variable out of the environment altogether, rather than setting it to an empty
  // value.
  s.env["WORKSPACE_TOKEN"] = std::nullopt;
  const auto r = run_process(s);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: \"WORKSPACE_TOKEN environment variable is required\"\n");
  EXPECT_THAT(r.out, HasSubstr("agent exited with an error"));
}

TEST_F(Startup, TokenNotUtf8CountsAsMissing) {
  ProcessSpec s = spec();
  s.env["WORKSPACE_TOKEN"] = "\xFF";
  EXPECT_EQ(run_process(s).exit_status, 1);
}

TEST_F(Startup, EndOfInputExitsZeroWithEmptyStandardError) {
  ProcessSpec s = spec();
  // The ping names a session while spec() sets no manager address; the exit status must be 0 and
  // standard error empty all the same.
  s.stdin_text = "{\"type\":\"ping\",\"session_id\":\"s1\"}\n";
  const auto r = run_process(s);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("local agent ready, listening on stdin for pings"));
  // The command jail's level is named once at start-up, whichever it is.
  EXPECT_THAT(r.out, HasSubstr("os sandbox level level="));
}

TEST_F(Startup, TokenFromDotenvInAParentFolder) {
  std::ofstream(dir_ / ".env") << "WORKSPACE_TOKEN=from-file\n";
  ProcessSpec s = spec();
  s.env["WORKSPACE_TOKEN"] = std::nullopt;
  // Status 0 shows that the token was found in the file, because without one the exit status is 1.
  EXPECT_EQ(run_process(s).exit_status, 0);
}

// A .env past one of the loader's limits ends start-up with the error line,
// before anything else runs.
TEST_F(Startup, DotenvPastItsLimitsIsAStartUpError) {
  // A0 holds 1024 bytes and each later value doubles the one before. A6 reaches 1024 * 64 = 65536,
  // exactly the limit and still allowed; A7 would be 131072, so the error must name A7.
  std::string doubling = "A0=" + std::string(1024, 'x') + "\n";
  for (int i = 1; i <= 7; ++i) {
    doubling += "A" + std::to_string(i) + "=$A" + std::to_string(i - 1) + "$A" + std::to_string(i - 1) + "\n";
  }
  struct Case {
    std::string text, error;
  } cases[] = {
      {"#" + std::string(1 << 20, 'c') + "\n", (dir_ / ".env").string() + " is over the 1048576-byte limit of a .env file"},
      {doubling, "the value of `A7` is over the 65536-byte limit of a .env value"},
  };
  // The first text is a single comment line of 1048578 bytes, so only its size can be at fault.
  // The token is set in the environment, which leaves the .env file as the one reason to fail.
  for (const Case& c : cases) {
    std::ofstream(dir_ / ".env") << c.text;
    const auto r = run_process(spec());
    EXPECT_EQ(r.exit_status, 1) << c.error;
    EXPECT_EQ(r.err, "Error: \"" + c.error + "\"\n");
    // Not even a log line may appear, whereas a missing token does log one.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tolvo
