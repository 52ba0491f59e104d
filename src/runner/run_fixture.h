// Test support for the run's set-up phases: a runtime, the fake workspace
// manager over real gRPC, a client, a runner on a fresh workspace root
// (its settings' workspace root), captured log lines,
// and a turn of a session without a project.
#ifndef TOLVO_SRC_RUNNER_RUN_FIXTURE_H_
#define TOLVO_SRC_RUNNER_RUN_FIXTURE_H_

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "src/manager/client.h"
#include "src/paths/test_tree.h"
#include "src/runner/agent_runner.h"
#include "src/runner/seams.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::runner::testing {

class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = runtime::testing::make_runtime();
    fake_ = test_support::FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client) << client.error().chain();
    client_ = *client;
    make_runner(std::make_shared<RunSeams>());
  }

  void TearDown() override {
    runner_.reset();
  }

  // The runner works under root() (its state folder beside) whatever `config` says.
  void make_runner(std::shared_ptr<const RunSeams> seams, Config config = {}) {
    config.settings.dirs.workspace_root = root();
    config.settings.dirs.state_home = (tmp_.path() / "state").native();
    runner_ = std::make_shared<AgentRunner>(client_, std::move(config), std::move(seams), rt_->executor());
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_->block_on(std::move(task));
  }

  std::filesystem::path root() const { return tmp_.path() / "ws"; }

  SessionTurn turn(std::string session_id = "s1") const {
    SessionTurn t;
    t.session_id = session_id;
    t.session.session_key = session_id;
    t.assistant_message_id = "am-1";
    t.user_message_id = "um-1";
    t.user_id = "u1";
    t.prompt = "hello";
    return t;
  }

  telemetry::LogCapture lines_{*telemetry::Filter::parse("debug")};
  paths::testing::TempDir tmp_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<test_support::FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::shared_ptr<AgentRunner> runner_;
};

}  // namespace tolvo::runner::testing

#endif  // TOLVO_SRC_RUNNER_RUN_FIXTURE_H_
