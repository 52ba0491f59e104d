// tolvo-tool dispatch_subagents as a process against both fakes as processes,
// with the scripts of tests/fixtures/subagents: two children done in order
// with the coder's file made (directly and in --manager mode, where the call
// runs as the session's registered run), and a SIGINT that stops both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/live_process.h"

namespace tolvo::bin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::LiveProcess;
using test_support::ProcessSpec;

constexpr auto kWait = 30s;
constexpr const char* kArgs =
    R"({"agents":[{"name":"explore","title":"Look","prompt":"List the files"},)"
    R"({"name":"coder","title":"Write","prompt":"Create hello.txt with hello"}]})";

class ToolDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tool_dispatch_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
  }
  void TearDown() override {
    tool_.reset();
    wm_.reset();
    llm_.reset();
    fs::remove_all(dir_);
  }

  // Both fakes, the proxy playing tests/fixtures/subagents/`script`, then the
  // call: in direct mode, or with `manager` in --manager mode for session s1.
  void start(const std::string& script, bool manager = false) {
    const fs::path source = TOLVO_SOURCE_DIR;
    ProcessSpec llm;
    llm.program = TOLVO_FAKE_LLM_BIN;
    llm.args = {"--script", (fs::path(source) / "tests/fixtures/subagents" / script).native()};
    ProcessSpec wm;
    wm.program = TOLVO_FAKE_WM_BIN;
    std::ofstream(dir_ / "seed.json") << R"({"sessions":[{"id":"s1","messages":[]}]})";
    wm.args = {"--seed", (dir_ / "seed.json").native()};
    llm_ = LiveProcess::start(llm);
    wm_ = LiveProcess::start(wm);
    ASSERT_TRUE(llm_ && wm_);
    auto url = llm_->wait_for_line("listening on ", kWait);
    auto addr = wm_->wait_for_line("listening on ", kWait);
    ASSERT_TRUE(url && addr);
    ProcessSpec tool;
    tool.program = TOLVO_TOOL_BIN;
    tool.args = {"--root", (dir_ / "root").native(), "--no-jail", "dispatch_subagents", kArgs};
    if (manager) {
      tool.args = {"--manager", *addr, "--session", "s1", "--root", (dir_ / "root").native(), "dispatch_subagents",
                   kArgs};
    }
    tool.env = {{"WORKSPACE_RPC_ADDR", *addr},
                {"WORKSPACE_TOKEN", "t"},
                {"WORKSPACE_ROOT", (dir_ / "ws").native()},
                {"OPENAI_BASE_URL", *url},
                {"TOLVO_LOG", std::nullopt}};
    tool.cwd = (dir_ / "root").native();
    tool_ = LiveProcess::start(tool);
    ASSERT_TRUE(tool_);
  }

  // Both children's results, in order, and the coder's file.
  void expect_two_done() {
    ASSERT_EQ(tool_->wait_exit(kWait), 0) << tool_->err();
    const json results = json::parse(tool_->out());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["name"], "explore");
    EXPECT_EQ(results[0]["result"], "The folder is empty.");
    EXPECT_EQ(results[1]["name"], "coder");
    EXPECT_EQ(results[1]["result"], "Created hello.txt.");
    for (const json& r : results) EXPECT_EQ(r["status"], "done");
    std::ifstream made(dir_ / "root" / "hello.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), "hello\n");
    EXPECT_TRUE(wm_->wait_for(" status=done ", kWait, 2));
  }

  fs::path dir_;
  std::unique_ptr<LiveProcess> llm_, wm_, tool_;
};

TEST_F(ToolDispatch, TwoChildrenDoneInOrder) {
  for (const bool manager : {false, true}) {
    SCOPED_TRACE(manager ? "--manager" : "direct");
    fs::remove(dir_ / "root" / "hello.txt");
    start("two.json", manager);
    expect_two_done();
  }
}

TEST_F(ToolDispatch, SigintStopsBothChildren) {
  start("stall.json");
  ASSERT_TRUE(llm_->wait_for("\nrequest ", kWait, 2));  // both children wait on the model
  tool_->kill(SIGINT);
  EXPECT_EQ(tool_->wait_exit(kWait), 130) << tool_->err();
  ASSERT_TRUE(wm_->wait_for(" status=stopped ", kWait, 2)) << wm_->out();
  EXPECT_EQ(tool_->out(), "");
}

}  // namespace
}  // namespace tolvo::bin
