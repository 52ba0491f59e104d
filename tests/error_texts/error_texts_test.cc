// The user-facing error texts of real failures: what libcurl (through
// lib/http), grpc++ (through the workspace manager client), git and the OS
// really say, fed to the classifier, with the sentence each must become.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "lib/http/client.h"
#include "lib/runtime/runtime.h"
#include "src/error_public/classify.h"
#include "src/manager/client.h"

namespace tolvo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error_public::ErrorKind;

// The HTTP and the workspace manager cases share this sentence: a refused connection and a host
// name that does not resolve must read the same, whichever library reported them.
constexpr const char* kUnreachable = "Couldn't reach workspace services. Try again.";
constexpr const char* kTimedOut = "The request timed out. Try again.";

// A loopback port that refuses connections while this lives: bound, never
// listening, so no other server (a parallel test's) can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    // Port 0 lets the kernel choose a free port, and port() reads the choice back from the socket.
    // A listen() here would let connections complete and turn the closed-port cases into stalled
    // ones.
    socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  std::string port() const { return std::to_string(socket_.local_endpoint().port()); }

 private:
  // Declared before socket_ because the socket is built on it and must be destroyed first; members
  // are destroyed in reverse order.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

class ErrorTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    // The process id and the test name keep tests that run side by side apart. What an earlier
    // process with the same id left there is removed before use.
    dir_ = fs::temp_directory_path() /
           ("error_texts_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The error text of one POST to `url`, as a run would show it.
  std::string http_failure(const std::string& url) {
    http::ClientOptions options;
    // The stalled-server case waits this out in full. The closed port and the unknown host are
    // expected to fail within it for reasons of their own, since their sentence differs from the
    // timeout's.
    options.timeout = std::chrono::milliseconds(300);
    auto client = http::Client::create(rt_->executor(), options);
    EXPECT_TRUE(client);
    http::Request req;
    req.method = "POST";
    req.url = url;
    auto got = rt_->block_on((*client)->fetch(req, size_t{1} << 24));
    EXPECT_FALSE(got);
    // An unexpected success is recorded as a failure and yields an empty string, so the rest of
    // the table is still built and checked.
    return got ? std::string() : got.error().chain();
  }

  // What git says on standard output and error for `script` run in the folder.
  std::string git(const std::string& script) {
    // The ceiling keeps git from finding a repository above the test's folder, which "outside a
    // repository" depends on. The null global and skipped system configuration keep the machine's
    // settings out, the identity variables let commits work without them, and LC_ALL=C fixes the
    // language of the messages.
    const std::string cmd = "cd '" + dir_.native() + "' && export GIT_CEILING_DIRECTORIES='" +
                            dir_.parent_path().native() + "' GIT_CONFIG_GLOBAL=/dev/null "
                            "GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                            "GIT_COMMITTER_EMAIL=t@t GIT_TERMINAL_PROMPT=0 LC_ALL=C && (" + script + ") 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    // Reads to the end before pclose, so git is never cut off while still writing. The exit status
    // is ignored because failing commands are what most callers want.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  std::unique_ptr<runtime::Runtime> rt_;
  fs::path dir_;
};

struct Case {
  const char* name;
  ErrorKind kind;
  // Handed to classify as its third argument; only the missing-file case of the file tools sets
  // it.
  bool tool_context;
  std::string raw;
  std::string want;
};

void expect_classified(const Case& c) {
  // The raw text goes into the failure message, so a library that changed its wording shows the
  // new wording at once.
  EXPECT_EQ(error_public::classify(c.kind, c.raw, c.tool_context), c.want) << c.name << ": " << c.raw;
}

TEST_F(ErrorTexts, HttpFailuresOfTheModelEndpoint) {
  // Listening, but never accepting: the request is sent and never answered.
  asio::io_context io;
  // This constructor opens, binds and listens in one step, so the kernel completes the client's
  // handshake although nothing here calls accept.
  asio::ip::tcp::acceptor stalled(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string stalled_url = "http://127.0.0.1:" + std::to_string(stalled.local_endpoint().port()) + "/v1";
  const RefusingPort refusing;
  // The requests run while this table is initialised, so both sockets above must already exist.
  // The .invalid domain is reserved and has no hosts, which makes the lookup fail on every
  // network.
  const Case cases[] = {
      {"closed port", ErrorKind::Run, false,
       http_failure("http://127.0.0.1:" + refusing.port() + "/v1/chat/completions"), kUnreachable},
      {"unknown host", ErrorKind::Run, false, http_failure("http://no-such-host.invalid/v1/chat/completions"),
       kUnreachable},
      {"stalled server", ErrorKind::Run, false, http_failure(stalled_url), kTimedOut},
  };
  for (const Case& c : cases) expect_classified(c);
}

TEST_F(ErrorTexts, WorkspaceManagerFailures) {
  const RefusingPort refusing;
  // Connecting lazily succeeds even though the port refuses connections; the failure first shows
  // in get_session below.
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, "127.0.0.1:" + refusing.port(), "t");
  ASSERT_TRUE(client);
  auto got = rt_->block_on((*client)->get_session("s1"));
  ASSERT_FALSE(got);
  expect_classified({"closed port", ErrorKind::Run, false, got.error().chain(), kUnreachable});
}

TEST_F(ErrorTexts, OperatingSystemFailuresOfFileTools) {
  const int fd = ::open((dir_ / "missing.txt").c_str(), O_RDONLY);
  ASSERT_EQ(fd, -1);
  // The raw text is the system's own message for the errno that open left, so errno has to be read
  // before another call can change it.
  expect_classified({"missing file", ErrorKind::File, true, std::system_category().message(errno), "File not found."});
}

TEST_F(ErrorTexts, GitFailures) {
  const std::string init = "git init -q -b main r && cd r && echo a > f && git add f && git commit -qm one";
  // Braced initialisers run in order, and the rows rely on it: "outside a repository" needs the
  // folder still empty, and "merge conflict" reuses the repository r that the row before made.
  // There, f is "a" at the common commit, "b" on side and "c" on main. In the last row, other
  // pushes its commit first, so the push from mine is not a fast-forward.
  const Case cases[] = {
      {"outside a repository", ErrorKind::Git, false, git("git status"), "This project is not a git repository."},
      {"nothing to commit", ErrorKind::Git, false, git(init + " && git commit -m two"), "Nothing to commit."},
      {"merge conflict", ErrorKind::Git, false,
       git("cd r && git checkout -qb side && echo b > f && git commit -qam side && git checkout -q main && "
           "echo c > f && git commit -qam main && git merge side"),
       "Merge conflict. Resolve the conflicting files and try again."},
      {"remote moved on", ErrorKind::Git, false,
       git("git init -q -b main mine && cd mine && echo a > f && git add f && git commit -qm one && cd .. && "
           "git clone -q --bare mine bare.git && git clone -q bare.git other && cd other && echo d > g && "
           "git add g && git commit -qm other && git push -q origin HEAD:main && cd ../mine && "
           "git remote add origin ../bare.git && echo e > h && git add h && git commit -qm mine && git push origin main"),
       "The branch moved on the remote. Pull the latest changes and try again."},
  };
  for (const Case& c : cases) expect_classified(c);
}

}  // namespace
}  // namespace tolvo
