// The real binary against an in-process fake workspace manager: control lines
// in, log and notification lines out, the shutdown flush, exit statuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/agent/checkpoint.h"
#include "src/sandbox/proc_test_util.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"
#include "tests/support/fake_workspace_manager/seed.h"
#include "tests/support/live_process.h"
#include "tests/support/run_process.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::FakeState;
using test_support::FakeWorkspaceManager;
using test_support::ProcessSpec;
using test_support::run_process;

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". The exact counts in the tests prove that a line was written once and not
// repeated.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A remote that accepts connections and never answers: connections to a
// socket that listens and never accepts complete in the kernel's backlog and
// then hear nothing.
struct HungRemote {
  // A descriptor of -1 tells the test that the set-up failed; the tests check it before they use
  // url().
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  HungRemote() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed port in addr asks the kernel for a free one, and getsockname then writes the
    // chosen port back into addr, where url() finds it.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~HungRemote() { ::close(fd); }
  // The port is stored in network byte order, hence ntohs. It also makes the URL specific to this
  // remote, so processes_with can find the git processes that talk to it.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r.git"; }
};

// The processes whose command line holds `needle`.
std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  // Given an error code, the iterator yields an empty range when /proc cannot be opened, instead
  // of throwing.
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().native();
    // Only the folders named by digits alone are processes; the check also guarantees that stoi
    // below gets a number.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (sandbox::testing::proc_cmdline(pid).find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// Each test prepares the folder and the fake manager, describes the process with spec(), runs the
// binary and then checks its output together with the calls the fake recorded.
class ControlE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name holds only the process id, so the tests of one process use the same folder in turn;
    // each starts by clearing it.
    dir_ = fs::temp_directory_path() / ("control_e2e_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Needs the fake manager from SetUp, whose address goes into the environment. Tests may still
  // change the returned spec, usually to add exchanges.
  ProcessSpec spec(std::string input) {
    llm_.set_default(fake_llm::text_stream({"Hello."}));
    ProcessSpec s;
    s.program = AGENT_BINARY;
    s.cwd = dir_.native();
    s.stdin_text = std::move(input);
    // An entry of nullopt leaves the variable unset, so values from the shell that runs the tests
    // do not reach the binary. HOME points into the test's folder to keep the user's own files out
    // as well.
    s.env = {{"WORKSPACE_TOKEN", "tok-1"}, {"WORKSPACE_RPC_ADDR", fake_->address()}, {"SECURE", std::nullopt},
             {"WORKSPACE_ROOT", (dir_ / "ws").native()}, {"HOME", (dir_ / "home").native()},
             {"NO_COLOR", "1"}, {"TOLVO_LOG", std::nullopt}, {"ENVIRONMENT", std::nullopt},
             {"OPENAI_BASE_URL", llm_.base_url()}};
    return s;
  }
  // Project p with session s1's worktree, its origin at `origin`.
  void make_session_project(const std::string& origin) {
    const fs::path project = dir_ / "ws" / "p";
    const std::string git = "git -c user.name=t -c user.email=t@localhost -C '" + project.native() + "' ";
    fs::create_directories(project);
    // The empty commit is needed because a worktree can only branch off an existing commit. The
    // worktree's path ends in the session id, which is how the requests for project p and session
    // s1 lead to it.
    ASSERT_EQ(std::system((git + "init -q -b main && " + git + "commit -q --allow-empty -m init && " + git +
                           "remote add origin " + origin + " && " + git +
                           "worktree add -q -b session/s1 .tolvo/worktrees/s1 main")
                              .c_str()),
              0);
  }
  fake_llm::FakeLlmProxy llm_;  // answers every turn with its fixed reply
  fs::path dir_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
};

TEST_F(ControlE2e, LinesAreHandledInOrderAndBadOnesSkipped) {
  ProcessSpec s = spec(
      "{\"type\":\"ping\",\"session_id\":\"s1\"}\n"
      "{\"type\":\"ping\",\"session_id\":\"s1\"}\n"
      "garbage\n"
      "{\"session_id\":5}\n"
      "\xFF\n"
      "{\"type\":\"stop\",\"session_id\":\"nobody\"}\n"
      "{\"type\":\"git_status\",\"request_id\":\"r1\",\"project_id\":\"p\",\"session_id\":\"../x\"}\n");
  // The git_status task runs on its own; standard input stays open until it answered.
  s.exchanges = {{"\"type\":\"git_status_result\"", ""}};
  // The seven input lines map onto the checks below: the first ping starts a drain and the second
  // finds it running, "garbage" is not JSON, the number 5 is JSON but no valid session_id, and the
  // byte FF cannot occur in UTF-8. The last line is well formed, so even its refusal is sent back
  // as a result with its request_id.
  const auto r = run_process(s);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(count(r.out, "spawned new warm drain task session_id=s1"), 1u);
  EXPECT_EQ(count(r.out, "forwarded ping to existing warm drain task session_id=s1"), 1u);
  EXPECT_EQ(count(r.out, "failed to parse stdin JSON"), 1u);
  EXPECT_EQ(count(r.out, "missing or invalid session_id field in stdin message"), 1u);
  EXPECT_EQ(count(r.out, "skipping a non-UTF-8 stdin line"), 1u);
  EXPECT_THAT(r.out, HasSubstr("abort requested but no active run handle registered session_id=nobody"));
  EXPECT_THAT(r.out, HasSubstr("stdin stop: abort active run session_id=nobody aborted=false"));
  EXPECT_THAT(r.out, HasSubstr("{\"type\":\"git_status_result\",\"request_id\":\"r1\",\"session_id\":\"../x\","
                               "\"success\":false,\"error\":\"project_id and session_id are required\"}\n"));
  EXPECT_THAT(r.out, HasSubstr("local agent stdin closed, exiting"));
  // Only the drain of s1 asks the workspace manager (for a queue it does not have).
  for (const auto& call : fake_->calls()) EXPECT_EQ(call.method, "GetPendingMessages");
}

// Requests still inspecting a worktree when the input ends answer before the exit.
TEST_F(ControlE2e, GitStatusPendingAtEndOfInputIsAnswered) {
  const fs::path project = dir_ / "ws" / "p";
  const std::string git = "git -c user.name=t -c user.email=t@localhost -C '" + project.native() + "' ";
  fs::create_directories(project);
  // Unlike make_session_project, this sets up no origin, so the status has no remote to wait for.
  ASSERT_EQ(std::system((git + "init -q -b main && " + git + "commit -q --allow-empty -m init && " + git +
                         "worktree add -q -b session/s1 .tolvo/worktrees/s1 main")
                            .c_str()),
            0);
  std::string input;
  for (int i = 0; i < 4; ++i) {
    input += "{\"type\":\"git_status\",\"request_id\":\"r" + std::to_string(i) +
             "\",\"project_id\":\"p\",\"session_id\":\"s1\"}\n";
  }
  // No exchange is given, so the input ends right after the four requests and their answers have
  // to come while the host is already on its way out.
  const auto r = run_process(spec(input));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(r.out, HasSubstr("{\"type\":\"git_status_result\",\"request_id\":\"r" + std::to_string(i) +
                                 "\",\"session_id\":\"s1\",\"success\":true"));
  }
}

// A project whose remote accepts connections and never answers: its
// requests hold neither another project's answer nor the exit, which ends
// them after a short grace and answers them.
TEST_F(ControlE2e, GitStatusOfAHungRemoteHoldsNeitherOthersNorTheExit) {
  const HungRemote hung;
  ASSERT_GE(hung.fd, 0);
  // The socket has to stay open until the process has ended; closing it earlier would make git
  // fail at once instead of waiting.
  make_session_project(hung.url());
  std::string input;
  for (int i = 0; i < 4; ++i) {
    input += "{\"type\":\"git_status\",\"request_id\":\"r" + std::to_string(i) +
             "\",\"project_id\":\"p\",\"session_id\":\"s1\"}\n";
  }
  // Project q has no folder, so its answer is an immediate error and needs no git remote.
  input += "{\"type\":\"git_status\",\"request_id\":\"other\",\"project_id\":\"q\",\"session_id\":\"s1\"}\n";
  ProcessSpec s = spec(input);
  // Holds standard input open until the answer for q appears. If q had to queue behind the four
  // stuck requests of p, that answer could not arrive first.
  s.exchanges = {{"\"request_id\":\"other\"", ""}};
  const auto r = run_process(s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("{\"type\":\"git_status_result\",\"request_id\":\"other\",\"session_id\":\"s1\","
                               "\"success\":false,\"error\":\"session worktree not found at"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(r.out, HasSubstr("{\"type\":\"git_status_result\",\"request_id\":\"r" + std::to_string(i) +
                                 "\",\"session_id\":\"s1\",\"success\":false,\"error\":\"the agent host is exiting; "
                                 "the worktree was not inspected\"}"));
  }
  // Four requests for p and one for q make five results, so a request ended by the exit is not
  // answered a second time.
  EXPECT_EQ(count(r.out, "git_status_result"), 5u);
}

// A host killed while git waits on a remote takes its git processes with it.
TEST_F(ControlE2e, GitProcessesEndWithAKilledHost) {
  const HungRemote hung;
  ASSERT_GE(hung.fd, 0);
  make_session_project(hung.url());
  // Started as a live process rather than through run_process, because the test must write to it,
  // watch it and kill it midway.
  auto host = test_support::LiveProcess::start(spec(""));
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->write("{\"type\":\"git_status\",\"request_id\":\"r\",\"project_id\":\"p\",\"session_id\":\"s1\"}\n"));
  // The fetch from the hung remote is under way (the remote's URL names it).
  const std::string needle = hung.url();
  // Polls with a limit of 30 seconds, so a fetch that never starts fails the test instead of
  // hanging it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (processes_with(needle).empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Without this check the last one would also pass when git had never started.
  ASSERT_FALSE(processes_with(needle).empty());
  // SIGKILL cannot be caught, so no shutdown code of the host runs; whatever ends git has to be in
  // place before this point.
  host->kill(SIGKILL);
  ASSERT_TRUE(host->wait_exit(std::chrono::seconds(30)));
  // The git processes may disappear a little after the host, so this polls again. The remote is
  // still listening, so they cannot have ended because the connection closed.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!processes_with(needle).empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(processes_with(needle).empty()) << "git outlived its host";
}

// A worktree whose index holds a gitlink to a repository the command made,
// with a clean filter: the host's status neither recurses nor runs it.
TEST_F(ControlE2e, GitStatusRunsNothingTheWorktreeSupplies) {
  const fs::path project = dir_ / "ws" / "p";
  fs::create_directories(project);
  // The filter script leaves a marker file and then passes its input through with cat, so any run
  // of it can be seen afterwards.
  const std::string evil = (dir_ / "evil.sh").native();
  std::ofstream(evil) << "#!/bin/sh\ntouch '" << (dir_ / "pwned").native() << "'\ncat\n";
  fs::permissions(evil, fs::perms::owner_all);
  const std::string git = "git -c user.name=t -c user.email=t@localhost ";
  // The order matters. The repository sub commits its files before the filter is configured, so
  // the set-up does not run the script. The new date on f then makes the file look changed, so a
  // status inside sub would have to read it again through the filter. Last, update-index records
  // sub's HEAD under mode 160000, git's mode for a gitlink.
  const std::string script =
      "cd '" + project.native() + "' && " + git + "init -q -b main && " + git + "commit -q --allow-empty -m init && " +
      git + "worktree add -q -b session/s1 .tolvo/worktrees/s1 main && cd .tolvo/worktrees/s1 && " + git +
      "init -q --separate-git-dir='" + (dir_ / "sub.git").native() + "' sub && cd sub && echo x > f && " +
      "echo '* filter=x' > .gitattributes && git add . && " + git + "commit -qm s && git config filter.x.clean '" +
      evil + "' && touch -d '2001-01-01 00:00' f && cd .. && " +
      "git update-index --add --cacheinfo 160000,$(git -C sub rev-parse HEAD),sub";
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  ProcessSpec s = spec("{\"type\":\"git_status\",\"request_id\":\"r1\",\"project_id\":\"p\",\"session_id\":\"s1\"}\n");
  s.exchanges = {{"\"type\":\"git_status_result\"", ""}};
  const auto r = run_process(s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The gitlink is in the index but not in the commit, yet the count is 0: the status has to leave
  // such entries out altogether.
  EXPECT_THAT(r.out, HasSubstr("\"session_id\":\"s1\",\"success\":true,\"dirty_count\":0,"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(ControlE2e, ShutdownFlushUsesTheRefreshedToken) {
  // Gives the fake the session and the message that the checkpoint of s1 names, so the flush finds
  // something to pause. The 0 is only there because with_state hands back what the function
  // returns.
  fake_->with_state([](FakeState& st) {
    auto& s = st.sessions["s1"];
    s.session.set_id("s1");
    test_support::FakeMessage m;
    m.message.set_id("am-1");
    s.messages.push_back(m);
    return 0;
  });
  ASSERT_TRUE(agent::checkpoint::write_checkpoint_at(dir_ / "ws", {"s1", "am-1", "um-1", "tc-1", "ask", "", 0, false}));
  // The empty second field, where s1 has its message id, makes this checkpoint incomplete. It
  // still counts towards the two that are found, but it is skipped.
  ASSERT_TRUE(agent::checkpoint::write_checkpoint_at(dir_ / "ws", {"s2", "", "um-2", "tc-2", "ask", "", 0, false}));
  // The blanks around the token test the trimming: the calls below must carry "tok-2" without
  // them. The input ends after this line, so what reaches the manager comes from the shutdown.
  const auto r = run_process(spec("{\"type\":\"set_workspace_token\",\"token\":\" tok-2 \"}\n"));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, HasSubstr("workspace token refreshed generation=1"));
  EXPECT_THAT(r.out, HasSubstr("shutdown: flushing open pause checkpoints to cold pause count=2"));
  EXPECT_THAT(r.out, HasSubstr("shutdown: skipping incomplete pause checkpoint session_id=s2"));
  EXPECT_THAT(r.out, HasSubstr("shutdown: flushed pause checkpoint to cold pause session_id=s1"));
  EXPECT_THAT(r.out, Not(HasSubstr("tok-2")));  // the token is never logged
  const auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    auto auth = call.metadata.find("authorization");
    ASSERT_NE(auth, call.metadata.end());
    EXPECT_EQ(auth->second, "tok-2");
    EXPECT_FALSE(call.has_deadline);
  }
  EXPECT_EQ(fake_->with_state([](FakeState& st) { return st.find_message("s1", "am-1")->status; }), "paused");
  // Flushing leaves the checkpoint file of s1 on disk.
  EXPECT_TRUE(fs::exists(dir_ / "ws/.tolvo/agent-state/s1.json"));
}

// The desktop application answers the expiry line with a new token, and the
// rejected call goes through with it.
TEST_F(ControlE2e, RejectedTokenWritesTheExpiryLine) {
  fake_->with_state([](FakeState& st) { return st.sessions["s1"].session.set_id("s1"), 0; });
  // Fails just the first call; the retry then reaches the fake's normal answer.
  fake_->fail_next("GetPendingMessages", 1, grpc::StatusCode::UNAUTHENTICATED, "expired");
  ProcessSpec s = spec("{\"type\":\"ping\",\"session_id\":\"s1\"}\n");
  // Each exchange waits for its first text in the output and then writes the second to standard
  // input. The new token is therefore sent only after the expiry line, and the empty second step
  // merely keeps the input open until the retry has drained the queue.
  s.exchanges = {{"{\"type\":\"workspace_token_expired\"}\n", "{\"type\":\"set_workspace_token\",\"token\":\"tok-2\"}\n"},
                 {"queue drained; holding warm session for idle grace period", ""}};
  const auto r = run_process(s);
  EXPECT_EQ(r.exit_status, 0) << "signal " << r.signal << "\n" << r.err << r.out;
  EXPECT_EQ(count(r.out, "{\"type\":\"workspace_token_expired\"}\n"), 1u);
  auto pending = fake_->calls_of("GetPendingMessages");
  // At least two, since the drain may ask again after the retry. Only the first two matter: the
  // rejected call with the old token and the one after it with the new.
  ASSERT_GE(pending.size(), 2u);
  EXPECT_EQ(pending[0].metadata.find("authorization")->second, "tok-1");
  EXPECT_EQ(pending[1].metadata.find("authorization")->second, "tok-2");
}

// With the demo seed, a ping claims the queued message and the turn ends.
TEST_F(ControlE2e, APingDrainsTheQueue) {
  std::ifstream seed_file(DEMO_SEED);
  std::stringstream seed;
  seed << seed_file.rdbuf();
  // The seed has to be loaded before the process starts, or the ping would find no message.
  ASSERT_TRUE(test_support::load_seed(seed.str(), *fake_));
  ProcessSpec s = spec("{\"type\":\"ping\",\"session_id\":\"demo-session\"}\n");
  s.exchanges = {{"queue drained; holding warm session for idle grace period", ""}};
  const auto r = run_process(s);
  EXPECT_EQ(r.exit_status, 0) << "signal " << r.signal << "\n" << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("found pending message, starting agent run session_id=demo-session"));
  EXPECT_THAT(r.out, HasSubstr("marking user message as processing session_id=demo-session message_id=u1"));
  std::vector<std::string> statuses;
  for (const auto& call : fake_->calls_of("UpdateMessageStatus")) {
    proto::UpdateMessageStatusRequest req;
    // The fake keeps each request as serialised bytes, so it is parsed again here. The list then
    // reads like "u1=processing", "u1=done", in call order.
    req.ParseFromString(call.request);
    statuses.push_back(req.message_id() + "=" + req.status());
  }
  // The user message is claimed first and done last; the reply is finalised
  // with the model's text, never stopped.
  ASSERT_FALSE(statuses.empty()) << r.out;
  EXPECT_EQ(statuses.front(), "u1=processing");
  EXPECT_EQ(statuses.back(), "u1=done");
  // The reply must not show up among these updates; it is completed through the finalised list
  // checked next.
  EXPECT_THAT(statuses, ::testing::Each(::testing::StartsWith("u1="))) << r.out;
  auto finalized = fake_->with_state([](FakeState& st) { return st.finalized; });
  ASSERT_EQ(finalized.size(), 1u) << r.out;
  EXPECT_EQ(finalized[0].status(), "done");
  // This is the fixed text that spec() gives the fake model, so the reply has gone all the way
  // from the model to the manager.
  EXPECT_EQ(finalized[0].content(), "Hello.");
  EXPECT_EQ(fake_->with_state([](FakeState& st) { return st.find_message("demo-session", "u1")->status; }), "done");
}

}  // namespace
}  // namespace tolvo
