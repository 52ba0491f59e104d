// tolvo-tool browser as a process, against the fake in-app browser host in
// this process, found through the state file of the harness's home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/fake_browser_host/fake_browser_host.h"
#include "tests/support/run_process.h"

namespace tolvo::bin {
namespace {

namespace fs = std::filesystem;
using fake_browser::FakeBrowserHost;
using fake_browser::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test runs the real tool binary as a child process, while the host it talks to lives in the
// test process; the state file under the temporary home is what links them. A test that needs a
// host must call start_host() before tool(), and may use host_ only after that.
class ToolBrowserMain : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel test processes and the tests within one process
    // out of each other's folders.
    dir_ = fs::temp_directory_path() / ("tool_browser_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "root");
    // Taken after the folder exists, as canonical() requires. The tool resolves --root the same
    // way, so a temporary folder behind a symlink would otherwise break the upload path
    // comparison.
    root_ = fs::canonical(dir_ / "root");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the host and writes its state file into the harness's home.
  void start_host() { host_.emplace(Json::object(), (dir_ / "home/.tolvo/browser-mcp.json").string()); }

  test_support::ProcessResult tool(std::vector<std::string> flags, const std::string& args) {
    test_support::ProcessSpec spec;
    spec.program = TOLVO_TOOL_BIN;
    spec.args = {"--root", root_.string(), "--no-jail"};
    // Flags must come before the tool name, because the tool reads its last two arguments as name
    // and JSON.
    for (std::string& f : flags) spec.args.push_back(std::move(f));
    spec.args.push_back("browser");
    spec.args.push_back(args);
    spec.env = {{"HOME", (dir_ / "home").string()},
                {"BROWSER_MCP_URL", std::nullopt},
                {"BROWSER_MCP_TOKEN", std::nullopt},
                {"WORKSPACE_TOKEN", std::nullopt}};
    return test_support::run_process(spec);
  }

  fs::path dir_, root_;
  std::optional<FakeBrowserHost> host_;
};

TEST_F(ToolBrowserMain, AStackRunsUntilItsFailingStepAndUploadsGoOutResolved) {
  start_host();
  std::ofstream(root_ / "a.txt") << "hi\n";
  const test_support::ProcessResult got =
      tool({}, R"({"actions":[{"action":"navigate","args":{"url":"https://example.com"}},)"
               R"({"action":"file_upload","args":{"paths":["a.txt"]}},{"action":"evaluate"}]})");
  // A failing step is reported inside the JSON, not as an error result, so the status stays 0.
  EXPECT_EQ(got.exit_status, 0) << got.err;
  // With exceptions off, bad JSON gives a discarded value, which the is_object() check catches and
  // prints.
  const Json out = Json::parse(got.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << got.out;
  EXPECT_EQ(out["failed_index"], 2);
  ASSERT_EQ(out["results"].size(), 3u) << got.out;
  EXPECT_THAT(out["results"][2].dump(),
              HasSubstr("actions[2] (evaluate): browser(action=evaluate): args.expression is required"));

  // Two calls reached the host, both with id 1; the upload path is absolute, inside the project.
  ASSERT_EQ(host_->tool_calls("navigate").size(), 1u);
  const std::vector<fake_browser::Call> uploads = host_->tool_calls("file_upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].params["arguments"]["paths"], Json::array({(root_ / "a.txt").string()}));
  // The missing expression is caught before anything is sent to the host.
  EXPECT_TRUE(host_->tool_calls("evaluate").empty());
  for (const fake_browser::Call& c : host_->calls()) EXPECT_EQ(c.id, 1) << c.raw;
}

TEST_F(ToolBrowserMain, WithoutVisionScreenshotIsNoAction) {
  start_host();
  const test_support::ProcessResult got = tool({"--no-vision"}, R"({"action":"screenshot"})");
  EXPECT_EQ(got.exit_status, 1) << got.err;
  EXPECT_THAT(got.out, HasSubstr("browser: invalid action \"screenshot\"; use one of: list_tabs, navigate,"));
  // The message quotes the rejected "screenshot" before this point, so only the list after it can
  // be checked for the name.
  const std::string names = got.out.substr(got.out.find("use one of: "));
  EXPECT_THAT(names, Not(HasSubstr("screenshot")));
  // 19 separating commas mean 20 actions.
  EXPECT_EQ(std::count(names.begin(), names.end(), ','), 19) << names;
  EXPECT_TRUE(host_->tool_calls("screenshot").empty());
}

TEST_F(ToolBrowserMain, WithoutAHostThereIsNoTool) {
  const test_support::ProcessResult got = tool({}, R"({"action":"list_tabs"})");
  // Building the tool fails before any call is made, so main returns 2 rather than the 1 of an
  // error result.
  EXPECT_EQ(got.exit_status, 2);
  EXPECT_THAT(got.err, HasSubstr("no browser MCP transport: local host not found"));
}

}  // namespace
}  // namespace tolvo::bin
