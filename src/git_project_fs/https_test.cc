// The main clone against an HTTPS git server that requires the token header.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/runtime/test_support.h"
#include "src/git_project_fs/git_cmd.h"
#include "src/git_project_fs/git_project_fs.h"
#include "src/telemetry/capture.h"

extern char** environ;

namespace tolvo::git_project_fs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "tok-Fx7qSecret";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixture server as a child of the test, stopped in TearDown.
class HttpsClone : public ::testing::Test {
 protected:
  void start(int delay_ms) {
    base_ = fs::temp_directory_path() / ("git_https_test_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "repos");
    const std::string script = "cd '" + base_.native() +
                               "' && git init -q -b main seed && cd seed && for i in 1 2 3; do echo $i > f$i; done && "
                               "git add . && git -c user.name=T -c user.email=t@e commit -q -m one && "
                               "git clone -q --bare . ../repos/repo.git";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    std::ofstream(base_ / "token") << kToken;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string serve = std::string(TOLVO_SOURCE_DIR) + "/tests/support/git_https/serve.py";
    const std::string repos = (base_ / "repos").native(), state = (base_ / "state").native(),
                      token = (base_ / "token").native(), delay = std::to_string(delay_ms);
    std::vector<const char*> argv = {"/usr/bin/python3", serve.c_str(), "--repos", repos.c_str(), "--state",
                                     state.c_str(), "--token-file", token.c_str(), "--delay-ms", delay.c_str(),
                                     nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    ASSERT_TRUE(line.starts_with("listening on ")) << line;
    port_ = line.substr(13);
    git_cmd::set_site_config({{"http.sslCAInfo", (base_ / "state/ca.pem").native()}});
  }
  void TearDown() override {
    git_cmd::set_site_config({});
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(base_);
  }
  std::string auth_url() const { return "https://x-access-token:" + std::string(kToken) + "@127.0.0.1:" + port_ + "/repo.git"; }
  std::string plain_url() const { return "https://127.0.0.1:" + port_ + "/repo.git"; }

  fs::path base_;
  pid_t pid_ = -1;
  std::string port_;
  telemetry::LogCapture lines_{*telemetry::Filter::parse("debug")};
};

TEST_F(HttpsClone, TokenTravelsOnlyAsTheHeader) {
  start(0);
  auto rt = runtime::testing::make_runtime();
  GitProjectFs gfs(base_ / "ws");
  Status cloned = rt->block_on(gfs.ensure_clone("p1", auth_url(), "main"));
  ASSERT_TRUE(cloned) << cloned.error().chain();
  EXPECT_TRUE(fs::exists(base_ / "ws/p1/f3"));
  Status pulled = rt->block_on(gfs.ensure_clone("p1", auth_url(), "main"));
  ASSERT_TRUE(pulled) << pulled.error().chain();
  EXPECT_TRUE(lines_.grep("git pull on ensure_clone failed").empty());

  const std::string log = read_file(base_ / "state/requests.log");
  EXPECT_NE(log.find("auth=ok"), std::string::npos) << log;
  EXPECT_EQ(log.find("auth=missing"), std::string::npos) << log;
  const std::string config = read_file(base_ / "ws/p1/.git/config");
  EXPECT_EQ(config.find(kToken), std::string::npos);
  EXPECT_NE(config.find(plain_url()), std::string::npos) << config;
  for (const std::string& line : lines_.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;

  // Without the header the server refuses, and the error names no token.
  std::vector<std::string> args = {"ls-remote", plain_url()};
  auto refused = rt->block_on(git_cmd::run_git_output(base_, std::move(args)));
  ASSERT_FALSE(refused);
  EXPECT_NE(read_file(base_ / "state/requests.log").find("auth=missing"), std::string::npos);
  // A wrong token is refused too, and its text stays out of the error.
  auto wrong = rt->block_on(gfs.ensure_clone("p2", "https://x-access-token:nope@127.0.0.1:" + port_ + "/repo.git", ""));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().chain().find("nope"), std::string::npos) << wrong.error().chain();
  EXPECT_FALSE(fs::exists(base_ / "ws/p2"));
}

TEST_F(HttpsClone, CommandLinesNeverShowTheToken) {
  start(150);  // slow answers keep git running while the command lines are read
  auto rt = runtime::testing::make_runtime();
  GitProjectFs gfs(base_ / "ws");
  const std::string encoded = crypto::base64_encode("x-access-token:" + std::string(kToken));
  std::future<Status> done = std::async(std::launch::async, [&] {
    return rt->block_on(gfs.ensure_clone("p1", auth_url(), "main"));
  });
  int git_seen = 0;
  std::vector<std::string> leaks;
  do {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string cmdline = read_file(entry.path() / "cmdline");
      if (cmdline.find("git") != std::string::npos && cmdline.find(plain_url().substr(8)) != std::string::npos) {
        ++git_seen;
      }
      if (cmdline.find(kToken) != std::string::npos || cmdline.find(encoded) != std::string::npos) {
        leaks.push_back(cmdline);
      }
    }
  } while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
  Status s = done.get();
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_GT(git_seen, 0);
  EXPECT_TRUE(leaks.empty()) << leaks.front();
}

}  // namespace
}  // namespace tolvo::git_project_fs
