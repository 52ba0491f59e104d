// Test support for the project file service: a runtime, the fake workspace
// manager over real gRPC, a client, a ProjectFs on a fresh workspace root,
// captured log lines, and helpers to seed and read the fake store.
#ifndef TOLVO_SRC_PROJECT_FS_STORE_FIXTURE_H_
#define TOLVO_SRC_PROJECT_FS_STORE_FIXTURE_H_

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/runtime/test_support.h"
#include "src/manager/client.h"
#include "src/project_fs/project_fs.h"
#include "src/paths/test_tree.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::project_fs::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = runtime::testing::make_runtime();
    fake_ = test_support::FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client) << client.error().chain();
    client_ = *client;
    pfs_ = std::make_shared<ProjectFs>(
        client_, paths::UserDirs{.state_home = (tmp_.path() / "state").native(), .workspace_root = tmp_.path() / "ws"});
  }

  telemetry::LogCapture& lines() { return lines_; }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_->block_on(std::move(task));
  }

  std::filesystem::path main_dir(const std::string& project = "p") const { return tmp_.path() / "ws" / project; }

  // Puts a file into the fake store with its true hash.
  void store(const std::string& path, const std::string& content, const std::string& project = "p") {
    fake_->with_state([&](test_support::FakeState& st) {
      proto::ProjectFileMetadata& f = st.project_files[project][path];
      f.set_path(path);
      f.set_content(content);
      f.set_sha256(crypto::sha256_hex(content));
      f.set_size_bytes(static_cast<std::int64_t>(content.size()));
      f.set_deleted(false);
      return 0;
    });
  }

  // The fake store's record of `path`, or nothing.
  std::optional<proto::ProjectFileMetadata> stored(const std::string& path, const std::string& project = "p") {
    return fake_->with_state([&](test_support::FakeState& st) -> std::optional<proto::ProjectFileMetadata> {
      auto& files = st.project_files[project];
      auto it = files.find(path);
      if (it == files.end()) return std::nullopt;
      return it->second;
    });
  }

  telemetry::LogCapture lines_{*telemetry::Filter::parse("debug")};
  paths::testing::TempDir tmp_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<test_support::FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::shared_ptr<ProjectFs> pfs_;
};

}  // namespace tolvo::project_fs::testing

#endif  // TOLVO_SRC_PROJECT_FS_STORE_FIXTURE_H_
