// The fixture of the tests of tools that pause a run on an AskUser card
// (ask, the proposals, suggest_connectors, workspace request_secret): a fake
// workspace manager with a client of it, a temporary root for the pause
// checkpoints, a tool runner and a gate. A test fixture derives from it and
// makes its tool in its own SetUp after `PauseToolTest::SetUp()`.
#ifndef TOLVO_SRC_AGENT_TOOLS_PAUSE_TEST_SUPPORT_H_
#define TOLVO_SRC_AGENT_TOOLS_PAUSE_TEST_SUPPORT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/agent/checkpoint.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::tools::testing {

class PauseToolTest : public ::testing::Test {
 protected:
  // `tag` names the temporary root.
  explicit PauseToolTest(std::string_view tag) : root_(tag) {}

  void SetUp() override {
    fake_ = test_support::FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client);
    client_ = *client;
  }

  // The answer of the next AskUser call.
  void reply(const proto::AskUserResult& r) { fake_->set_replies("AskUser", std::vector<proto::AskUserResult>{r}); }
  void reply(std::string status, std::string id = "", std::string code = "", std::string message = "") {
    proto::AskUserResult r;
    r.set_status(std::move(status));
    r.set_tool_call_id(std::move(id));
    r.set_decision_code(std::move(code));
    r.set_message(std::move(message));
    reply(r);
  }
  // The session's pause checkpoint under the root, if there is one.
  std::optional<checkpoint::PauseCheckpoint> checkpoint(std::string_view session = "s1") {
    auto cp = checkpoint::load_checkpoint_at(root_.path(), session);
    return cp ? *cp : std::nullopt;
  }
  // The events the fake manager received, in order.
  std::vector<std::string> events() {
    return fake_->with_state([](test_support::FakeState& st) { return st.events; });
  }
  // How many AskUser calls the fake manager received.
  size_t asked() { return fake_->calls_of("AskUser").size(); }

  TempRoot root_;
  ToolRunner runner_;
  ToolGate gate_;
  std::unique_ptr<test_support::FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
};

}  // namespace tolvo::agent::tools::testing

#endif  // TOLVO_SRC_AGENT_TOOLS_PAUSE_TEST_SUPPORT_H_
