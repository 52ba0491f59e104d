// The call path against the fake workspace manager on loopback.
#include "src/manager/call_path.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>
#include <thread>

#include "lib/runtime/clock.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"
#include "src/manager/channel.h"
#include "src/manager/client.h"
#include "src/manager/client_methods.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"
#include "tests/support/run_awaitable.h"
#include "src/telemetry/stdout.h"

namespace tolvo::manager {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeWorkspaceManager;
using runtime::testing::within;
using test_support::run_awaitable;

constexpr MethodInfo kShortGet{"GetSession", 1000ms, false};
constexpr MethodInfo kShortGetNoRetry{"GetSession", 1000ms, true};

class CallPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    fake_->with_state([](test_support::FakeState& st) {
      st.sessions["s1"].session.set_id("s1");
      st.sessions["s1"].session.set_session_key("key-1");
    });
    auto client = WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok-1");
    ASSERT_TRUE(client) << client.error().chain();
    client_ = *client;
    // Connect up front, so that no attempt under test pays for the handshake.
    ASSERT_TRUE(run_awaitable(client_->get_model_config()));
    lines_.emplace(*telemetry::Filter::parse("debug"));  // the lines of the calls under test alone
  }

  Result<proto::Session> get(const MethodInfo& method) {
    proto::GetSessionRequest req;
    req.set_session_id("s1");
    return run_awaitable(client_->call<proto::Session>(method, req));
  }

  std::vector<std::string> authorizations() {
    std::vector<std::string> out;
    for (const auto& c : fake_->calls_of("GetSession")) {
      auto [b, e] = c.metadata.equal_range("authorization");
      EXPECT_EQ(std::distance(b, e), 1);
      if (b != e) out.push_back(b->second);
    }
    return out;
  }

  std::optional<telemetry::LogCapture> lines_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::shared_ptr<WorkspaceManagerClient> client_;
};

TEST_F(CallPathTest, SuccessCarriesTokenAndNoDeadline) {
  Result<proto::Session> s = get(methods::kGetSession);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(s->session_key(), "key-1");
  auto calls = fake_->calls_of("GetSession");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].has_deadline);
  EXPECT_EQ(calls[0].metadata.count("grpc-timeout"), 0u);
  EXPECT_EQ(authorizations(), std::vector<std::string>{"tok-1"});
  EXPECT_EQ(lines_->grep("workspace manager rpc success").size(), 1u);
}

TEST_F(CallPathTest, UnavailableFourTimesThenTheError) {
  fake_->fail_next("GetSession", 4, grpc::StatusCode::UNAVAILABLE, "down for maintenance");
  auto start = std::chrono::steady_clock::now();
  Result<proto::Session> s = get(methods::kGetSession);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "workspace manager rpc failed: down for maintenance (The service is currently "
            "unavailable)");
  const grpc::Status* status = s.error().find<grpc::Status>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(client::rpc_is_unauthenticated(s.error()));
  // Exactly four attempts reach the server: no hidden gRPC retries.
  auto calls = fake_->calls_of("GetSession");
  EXPECT_EQ(calls.size(), 4u);
  for (const auto& c : calls) EXPECT_FALSE(c.has_deadline);
  EXPECT_GE(took, 1750ms);
  auto retries = lines_->grep("workspace manager connection lost, retrying rpc");
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_NE(retries[0].find("attempt=1"), std::string::npos) << retries[0];
  EXPECT_NE(retries[0].find("delay_ms=250"), std::string::npos) << retries[0];
  EXPECT_NE(retries[2].find("delay_ms=1000"), std::string::npos) << retries[2];
  auto failed = lines_->grep("workspace manager rpc failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("The service is currently unavailable"), std::string::npos);
}

TEST_F(CallPathTest, RetryableThenSuccessReportsTheAttempt) {
  fake_->fail_next("GetSession", 1, grpc::StatusCode::UNAVAILABLE);
  fake_->fail_next("GetSession", 1, grpc::StatusCode::UNKNOWN, "Connection RESET by peer");
  Result<proto::Session> s = get(methods::kGetSession);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(fake_->calls_of("GetSession").size(), 3u);
  auto ok = lines_->grep("workspace manager rpc success");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_NE(ok[0].find("attempt=2"), std::string::npos) << ok[0];
}

TEST_F(CallPathTest, NoRetryAndNonRetryableStatusesStopAtOnce) {
  struct Case {
    MethodInfo method;
    grpc::StatusCode code;
    std::string message;
    std::string text;
  } cases[] = {
      {kShortGetNoRetry, grpc::StatusCode::UNAVAILABLE, "gone",
       "workspace manager rpc failed: gone (The service is currently unavailable)"},
      {kShortGet, grpc::StatusCode::NOT_FOUND, "no such session",
       "workspace manager rpc failed: no such session (Some requested entity was not found)"},
      {kShortGet, grpc::StatusCode::FAILED_PRECONDITION, "stopped",
       "workspace manager rpc failed: stopped (The system is not in a state required for the "
       "operation's execution)"},
  };
  for (const Case& c : cases) {
    size_t before = fake_->calls_of("GetSession").size();
    fake_->fail_next("GetSession", 1, c.code, c.message);
    Result<proto::Session> s = get(c.method);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.text);
    EXPECT_EQ(fake_->calls_of("GetSession").size(), before + 1) << c.text;
    EXPECT_EQ(client::rpc_is_failed_precondition(s.error()),
              c.code == grpc::StatusCode::FAILED_PRECONDITION);
  }
  EXPECT_TRUE(lines_->grep("retrying rpc").empty());
}

TEST_F(CallPathTest, TimeOutIsNeverResentAndHasNoStatus) {
  fake_->delay_next("GetSession", 1, 5s);
  auto start = std::chrono::steady_clock::now();
  Result<proto::Session> s = get(kShortGet);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kTimedOutError);
  EXPECT_EQ(s.error().find<grpc::Status>(), nullptr);
  EXPECT_FALSE(client::rpc_is_unauthenticated(s.error()));
  EXPECT_EQ(fake_->calls_of("GetSession").size(), 1u);
  EXPECT_EQ(lines_->grep("workspace manager rpc timeout").size(), 1u);
}

TEST_F(CallPathTest, TimeOutAfterRetriesCountsAllElapsedTime) {
  fake_->fail_next("GetSession", 2, grpc::StatusCode::UNAVAILABLE);
  fake_->delay_next("GetSession", 1, 5s);
  Result<proto::Session> s = get(kShortGet);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kTimedOutError);
  EXPECT_EQ(fake_->calls_of("GetSession").size(), 3u);
  auto timeout = lines_->grep("workspace manager rpc timeout");
  ASSERT_EQ(timeout.size(), 1u);
  size_t at = timeout[0].find("elapsed_ms=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::stoi(timeout[0].substr(at + 11)), 250 + 500 + 1000);
}

TEST_F(CallPathTest, ResponseThatDoesNotDecodeIsAStatus) {
  // Field 2 (session_key, a string) sent as a varint.
  fake_->reply_raw_next("GetSession", 1, std::string("\x10\x01", 2));
  Result<proto::Session> s = get(methods::kGetSession);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("failed to decode Protobuf message: "), std::string::npos)
      << s.error().message();
  EXPECT_NE(s.error().message().find("(Internal error)"), std::string::npos);
  EXPECT_EQ(fake_->calls_of("GetSession").size(), 1u);
}

// What one answer stream makes of an attempt: exactly one message counts.
TEST_F(CallPathTest, AnswerStreamOutcomes) {
  auto session = [](const char* key) {
    proto::Session s;
    s.set_session_key(key);
    return s.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::function<void(FakeWorkspaceManager&)> script;
    size_t attempts;
    std::string key_or_error;  // the session_key on success, else the error text
  } cases[] = {
      {"no message", [](auto& f) { f.reply_without_message_next("GetSession", 1); }, 1,
       "workspace manager rpc failed: Missing response message. (Internal error)"},
      {"two messages",
       [&](auto& f) { f.reply_twice_next("GetSession", 1, session("first"), session("second")); },
       1, "first"},
      {"message then status",
       [&](auto& f) {
         f.reply_then_fail_next("GetSession", 1, session("lost"),
                                grpc::StatusCode::PERMISSION_DENIED, "not yours");
       },
       1,
       "workspace manager rpc failed: not yours (The caller does not have permission to execute "
       "the specified operation)"},
      {"transport word in another code",
       [](auto& f) { f.fail_next("GetSession", 1, grpc::StatusCode::NOT_FOUND, "Transport closed"); },
       2, "key-1"},
      {"plain not found",
       [](auto& f) { f.fail_next("GetSession", 1, grpc::StatusCode::NOT_FOUND, "no such flow"); },
       1, "workspace manager rpc failed: no such flow (Some requested entity was not found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = fake_->calls_of("GetSession").size();
    c.script(*fake_);
    Result<proto::Session> s = get(methods::kGetSession);
    EXPECT_EQ(fake_->calls_of("GetSession").size() - before, c.attempts);
    EXPECT_EQ(s ? s->session_key() : s.error().message(), c.key_or_error);
  }

  // A message of zero bytes, or of fields the type does not know, is an answer.
  for (std::string raw : {std::string(), std::string("\x08\x01\x52\x03" "abc", 7)}) {
    fake_->reply_raw_next("SetProjectInstructions", 1, raw);
    proto::SetProjectInstructionsRequest req;
    auto r = run_awaitable(client_->set_project_instructions(std::move(req)));
    EXPECT_TRUE(r) << r.error().message();
  }
}

// Four attempts, one re-run after a token refresh, four more: eight in all.
TEST_F(CallPathTest, AtMostEightAttempts) {
  auto clock = std::make_shared<runtime::ManualClock>();
  auto client = WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok-1", clock);
  ASSERT_TRUE(client) << client.error().chain();
  std::atomic<int> served{0};
  fake_->on("GetSession", [&](const std::string&, test_support::FakeState&) {
    int n = served++;
    if (n == 3) {
      EXPECT_TRUE((*client)->token().set("tok-2"));
      return test_support::Reply{grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "expired"), ""};
    }
    return test_support::Reply{grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), ""};
  });
  proto::GetSessionRequest req;
  Result<proto::Session> s =
      run_awaitable((*client)->call<proto::Session>(methods::kGetSession, req));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "workspace manager rpc failed: down (The service is currently unavailable)");
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"tok-1", "tok-1", "tok-1", "tok-1",
                                                        "tok-2", "tok-2", "tok-2", "tok-2"}));
  EXPECT_EQ(lines_->grep("workspace manager rpc start").size(), 2u);
  EXPECT_EQ(clock->sleeps(),
            (std::vector<runtime::Clock::duration>{250ms, 500ms, 1000ms, 250ms, 500ms, 1000ms}));
}

TEST_F(CallPathTest, MessagesUpTo32MiB) {
  // A response above gRPC's default 4 MiB limit arrives.
  proto::Session big_session;
  big_session.set_session_key(std::string(20 << 20, 'k'));
  fake_->reply_raw_next("GetSession", 1, big_session.SerializeAsString());
  Result<proto::Session> big = get(methods::kGetSession);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->session_key().size(), 20u << 20);

  // A request above 32 MiB is refused before it leaves, as a status.
  proto::UpsertProjectFilesMetadataRequest upload;
  upload.set_project_id("p");
  upload.add_files()->set_content(std::string(33 << 20, 'c'));
  auto refused = run_awaitable(client_->upsert_project_files_metadata(std::move(upload)));
  ASSERT_FALSE(refused);
  const grpc::Status* status = refused.error().find<grpc::Status>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(fake_->calls_of("UpsertProjectFilesMetadata").empty());
}

TEST_F(CallPathTest, UnauthenticatedWaitsForANewTokenAndRerunsOnce) {
  // On a held clock a wait for a token lasts until the token comes.
  auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
  auto connected = WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok-1", clock);
  ASSERT_TRUE(connected) << connected.error().chain();
  std::shared_ptr<WorkspaceManagerClient> client = *connected;
  auto get_session = [&](const MethodInfo& method) {
    proto::GetSessionRequest req;
    req.set_session_id("s1");
    return run_awaitable(client->call<proto::Session>(method, req));
  };
  std::atomic<int> asked{0};
  std::thread answer;
  client->token().set_on_rejected([&] {
    notify_token_expired();
    ++asked;
    // The desktop application answers from another thread while the call waits.
    answer = std::thread([token = client->token(), clock] {
      clock->wait_for_sleepers(1);
      ASSERT_TRUE(token.set("tok-2"));
    });
  });
  fake_->fail_next("GetSession", 2, grpc::StatusCode::UNAUTHENTICATED, "token expired");
  tolvo::telemetry::flush_stdout();  // earlier lines stay out of the capture
  testing::internal::CaptureStdout();
  Result<proto::Session> s = get_session(methods::kGetSession);
  tolvo::telemetry::flush_stdout();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answer.joinable());
  answer.join();
  EXPECT_EQ(out, "{\"type\":\"workspace_token_expired\"}\n");
  // The re-run is rejected too: that error stands, with no second wait.
  ASSERT_FALSE(s);
  EXPECT_TRUE(client::rpc_is_unauthenticated(s.error()));
  EXPECT_EQ(s.error().message(),
            "workspace manager rpc failed: token expired (The request does not have valid "
            "authentication credentials)");
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"tok-1", "tok-2"}));
  EXPECT_EQ(lines_->grep("workspace token refreshed after rejection, retrying rpc").size(), 1u);
  EXPECT_EQ(clock->sleeps(), std::vector<runtime::Clock::duration>{kRefreshWait});

  // A no_retry method is re-run after a refresh too; here the token moves on
  // while each attempt is in flight, so nobody is asked and nothing waits.
  std::atomic<int> served{0};
  fake_->on("GetSession", [&](const std::string&, test_support::FakeState&) {
    EXPECT_TRUE(client->token().set("tok-" + std::to_string(3 + served++)));
    return test_support::Reply{grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "again"), ""};
  });
  s = get_session(kShortGetNoRetry);
  ASSERT_FALSE(s);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(served.load(), 2);
  EXPECT_EQ(clock->sleeps().size(), 1u);  // no new wait
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"tok-1", "tok-2", "tok-2", "tok-3"}));
}

// Back-offs and the wait for a new token run on the client's clock: a
// manual one runs through them at once and shows their lengths.
TEST_F(CallPathTest, BackOffsAndTheRefreshWaitRunOnTheClientsClock) {
  auto clock = std::make_shared<runtime::ManualClock>();
  auto client = WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok-1", clock);
  ASSERT_TRUE(client) << client.error().chain();
  std::atomic<int> asked{0};
  (*client)->token().set_on_rejected([&] { ++asked; });
  fake_->fail_next("GetSession", 3, grpc::StatusCode::UNAVAILABLE);
  fake_->fail_next("GetSession", 1, grpc::StatusCode::UNAUTHENTICATED, "token expired");
  proto::GetSessionRequest req;
  req.set_session_id("s1");
  auto start = std::chrono::steady_clock::now();
  Result<proto::Session> s = run_awaitable((*client)->call<proto::Session>(methods::kGetSession, req));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(client::rpc_is_unauthenticated(s.error()));
  EXPECT_EQ(asked.load(), 1);
  // No token came within the wait: the call is not sent again.
  EXPECT_EQ(fake_->calls_of("GetSession").size(), 4u);
  EXPECT_EQ(clock->sleeps(), (std::vector<runtime::Clock::duration>{250ms, 500ms, 1000ms, kRefreshWait}));
}

TEST_F(CallPathTest, UnauthenticatedWithoutCallbackReturnsAtOnce) {
  fake_->fail_next("GetSession", 1, grpc::StatusCode::UNAUTHENTICATED, "nope");
  auto start = std::chrono::steady_clock::now();
  Result<proto::Session> s = get(methods::kGetSession);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(client::rpc_is_unauthenticated(s.error()));
  EXPECT_TRUE(client::rpc_is_unauthenticated(Error(s.error()).context("loading session")));
  EXPECT_EQ(fake_->calls_of("GetSession").size(), 1u);
}

TEST_F(CallPathTest, ProvenanceOnlyWhenValid) {
  struct Case {
    std::string session_id, message_id;
    std::optional<std::string> sent_session, sent_message;
  } cases[] = {
      {"s1", "am-1", "s1", "am-1"},
      {"", "am-1", "", "am-1"},
      {"s1", "am\n1", "s1", std::nullopt},
      // Bytes grpc++ would abort the process on.
      {"s\t1", "am-\xc3\xa9", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    size_t before = fake_->calls_of("GetSession").size();
    proto::GetSessionRequest req;
    req.set_session_id("s1");
    Provenance p;
    p.session_id = c.session_id;
    p.assistant_message_id = c.message_id;
    auto s = run_awaitable(
        client_->call_with_provenance<proto::Session>(methods::kGetSession, p, req));
    ASSERT_TRUE(s) << s.error().chain();
    auto calls = fake_->calls_of("GetSession");
    ASSERT_EQ(calls.size(), before + 1);
    const auto& md = calls.back().metadata;
    auto value = [&](const char* key) -> std::optional<std::string> {
      auto it = md.find(key);
      if (it == md.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(value("x-session-id"), c.sent_session);
    EXPECT_EQ(value("x-assistant-message-id"), c.sent_message);
  }
}

TEST_F(CallPathTest, AbortCancelsTheCallInFlight) {
  fake_->delay_next("GetSession", 1, 10s);
  proto::GetSessionRequest req;
  req.set_session_id("s1");
  asio::io_context io;
  asio::cancellation_signal signal;
  auto done = asio::co_spawn(io, client_->call<proto::Session>(methods::kGetSession, req),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Cancelled once the server holds the call.
  std::thread canceller([&] {
    EXPECT_TRUE(fake_->wait_for_arrivals("GetSession", 1, 5s));
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  });
  auto start = std::chrono::steady_clock::now();
  io.run();
  canceller.join();
  EXPECT_THROW(done.get(), boost::system::system_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(fake_->calls_of("GetSession").size(), 1u);
}

// The runtime's abort reaches the request on the wire: the server sees the
// call cancelled, long before its answer was due.
TEST_F(CallPathTest, AbortedTaskCancelsItsCall) {
  fake_->delay_next("GetSession", 1, 10s);
  runtime::RuntimeOptions options;
  options.worker_threads = 2;
  auto rt = runtime::Runtime::create(options);
  ASSERT_TRUE(rt);
  proto::GetSessionRequest req;
  req.set_session_id("s1");
  auto handle =
      runtime::spawn((*rt)->executor(), client_->call<proto::Session>(methods::kGetSession, req));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(fake_->wait_for_arrivals("GetSession", 1, 5s));
  handle.abort();
  auto joined = (*rt)->block_on(handle.join());
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().find<runtime::TaskAborted>(), nullptr);
  EXPECT_TRUE(fake_->wait_for_cancelled("GetSession", 1, 5s));
  EXPECT_EQ(fake_->cancelled_count("GetSession"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(lines_->grep("workspace manager rpc timeout").empty());
}

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A task on the runtime's workers goes on after its call on the thread that
// completed the call, which wakes no worker for it; a task of the main
// context (whose code stays on its thread) is resumed there. A loaded machine
// may hold the completion thread past the time after which the relief thread
// hands completions to the workers, so one call of a few must go on there.
TEST_F(CallPathTest, TaskGoesOnWhereItsCallCompleted) {
  auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(rt);
  auto call_then_name = [](WorkspaceManagerClient& c) -> asio::awaitable<std::string> {
    proto::GetSessionRequest req;
    req.set_session_id("s1");
    auto s = co_await c.call<proto::Session>(methods::kGetSession, req);
    co_return s ? thread_name() : "failed";
  };
  std::vector<std::string> went_on;
  for (int i = 0; i < 5 && (went_on.empty() || went_on.back() != "rpc-completions"); ++i) {
    auto on_worker = (*rt)->block_on(runtime::spawn((*rt)->executor(), call_then_name(*client_)).join());
    ASSERT_TRUE(on_worker);
    ASSERT_NE(*on_worker, "failed");
    went_on.push_back(*on_worker);
  }
  EXPECT_EQ(went_on.back(), "rpc-completions") << ::testing::PrintToString(went_on);
  const std::string main_thread = thread_name();
  EXPECT_EQ((*rt)->block_on(call_then_name(*client_)), main_thread);
}

// A task that runs long on the completion thread after its call holds up no
// other call: a second thread completes the calls meanwhile.
TEST_F(CallPathTest, LongStepAfterACallHoldsUpNoOtherCall) {
  auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(rt);
  std::atomic<bool> first_stepping = false, second_done = false;
  auto first = [](WorkspaceManagerClient& c, std::atomic<bool>& stepping,
                  std::atomic<bool>& other_done) -> asio::awaitable<bool> {
    proto::GetSessionRequest req;
    req.set_session_id("s1");
    auto s = co_await c.call<proto::Session>(methods::kGetSession, req);
    stepping = true;
    // Busy until the other call came back: a step that never yields.
    co_return s && within(10s, [&] { return other_done.load(); });
  };
  auto second = [](WorkspaceManagerClient& c, std::atomic<bool>& done) -> asio::awaitable<void> {
    proto::GetSessionRequest req;
    req.set_session_id("s1");
    auto s = co_await c.call<proto::Session>(methods::kGetSession, req);
    done = s.has_value();
  };
  auto a = runtime::spawn((*rt)->executor(), first(*client_, first_stepping, second_done));
  ASSERT_TRUE(within(10s, [&] { return first_stepping.load(); }));
  auto b = runtime::spawn((*rt)->executor(), second(*client_, second_done));
  auto a_saw = (*rt)->block_on(a.join());
  ASSERT_TRUE(a_saw);
  EXPECT_TRUE(*a_saw);
  EXPECT_TRUE((*rt)->block_on(b.join()));
}

TEST_F(CallPathTest, AbortDuringBackOffStopsRetrying) {
  auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
  auto client = WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok-1", clock);
  ASSERT_TRUE(client) << client.error().chain();
  fake_->fail_next("GetSession", 4, grpc::StatusCode::UNAVAILABLE);
  proto::GetSessionRequest req;
  asio::io_context io;
  asio::cancellation_signal signal;
  auto done = asio::co_spawn(io, (*client)->call<proto::Session>(methods::kGetSession, req),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Cancelled while the first back-off waits.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await clock->until_sleepers(1);
    signal.emit(asio::cancellation_type::terminal);
  }, asio::detached);
  io.run();
  EXPECT_THROW(done.get(), boost::system::system_error);
  // The call has ended: no attempt can follow.
  EXPECT_EQ(fake_->calls_of("GetSession").size(), 1u);
  EXPECT_EQ(clock->sleeps(), std::vector<runtime::Clock::duration>{250ms});
}

// A call whose task went away with its runtime is still in gRPC's hands and
// holds the channel. Destroying the client cancels it and waits for its end,
// so the channel goes with the client on this thread, never later on one of
// gRPC's own.
TEST(CallPathTeardown, ClientTakesItsChannelAlongWhenACallIsStillInFlight) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  fake->delay_next("GetSession", 1, 30s);
  auto endpoint = client::build_endpoint_with_mode(fake->address(), client::TlsMode::Plain);
  ASSERT_TRUE(endpoint);
  auto channel = client::make_channel(*endpoint, {});
  ASSERT_TRUE(channel);
  std::weak_ptr<grpc::Channel> weak = *channel;
  auto token = WorkspaceToken::shared("tok");
  ASSERT_TRUE(token);
  auto c = std::make_shared<WorkspaceManagerClient>(std::move(*channel), std::move(*token));
  {
    asio::io_context io;
    proto::GetSessionRequest req;
    req.set_session_id("s1");
    asio::co_spawn(io, c->call<proto::Session>(methods::kGetSession, req), asio::detached);
    io.poll();  // runs the task until it awaits the answer: the call has started
  }  // the task's frame goes without resuming, as in a runtime's shutdown
  EXPECT_FALSE(weak.expired());
  c.reset();
  EXPECT_TRUE(weak.expired());
}

// A loopback port held bound but not listening: connections are refused,
// and no other test's server is handed the port meanwhile. Returns the
// socket (-1 on failure) and sets `addr`.
int hold_refusing_port(std::string& addr) {
  int held = socket(AF_INET, SOCK_STREAM, 0);
  if (held < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(held, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(held);
    return -1;
  }
  addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  return held;
}

// A server that is down at the first call and up 300 ms later is reached.
TEST(CallPathReconnect, ServerThatComesBackIsReached) {
  std::string addr;
  int held = hold_refusing_port(addr);
  ASSERT_GE(held, 0);

  telemetry::LogCapture lines;
  auto client = WorkspaceManagerClient::connect_lazy_with_token({}, addr, "tok");
  ASSERT_TRUE(client);
  std::unique_ptr<FakeWorkspaceManager> late;
  // The server comes up once the first attempt has been refused.
  std::thread starter([&] {
    EXPECT_TRUE(lines.wait_for("workspace manager connection lost, retrying rpc", 10s));
    close(held);
    late = FakeWorkspaceManager::start(addr);
  });
  auto r = run_awaitable((*client)->get_model_config());
  starter.join();
  ASSERT_TRUE(late);
  EXPECT_TRUE(r) << r.error().chain();
  EXPECT_EQ(late->calls_of("GetModelConfig").size(), 1u);
}

// A channel that finds no server to send on ends each attempt as not
// ready: status Unknown, gRPC's text as a transport error. The retry rule
// judges that by its text and re-sends it like a lost connection.
TEST(CallPathReadiness, ChannelThatCannotBecomeReadyIsUnknownAndRetriedByItsText) {
  std::string addr;
  int held = hold_refusing_port(addr);
  ASSERT_GE(held, 0);
  struct Case {
    MethodInfo method;
    std::vector<runtime::Clock::duration> sleeps;
  } cases[] = {
      {kShortGet, {250ms, 500ms, 1000ms}},
      {kShortGetNoRetry, {}},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<runtime::ManualClock>();
    auto client = WorkspaceManagerClient::connect_lazy_with_token({}, addr, "tok", clock);
    ASSERT_TRUE(client);
    proto::GetSessionRequest req;
    req.set_session_id("s1");
    Result<proto::Session> s = run_awaitable((*client)->call<proto::Session>(c.method, req));
    ASSERT_FALSE(s);
    const grpc::Status* status = s.error().find<grpc::Status>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_TRUE(status->error_message().starts_with("Service was not ready: transport error: "))
        << status->error_message();
    EXPECT_NE(status->error_message().find("Connection refused"), std::string::npos) << status->error_message();
    EXPECT_TRUE(client::is_retryable_rpc_error(*status));
    EXPECT_EQ(s.error().message(),
              "workspace manager rpc failed: " + status->error_message() + " (Unknown error)");
    EXPECT_EQ(clock->sleeps(), c.sleeps) << c.method.no_retry;
  }
  close(held);
}

// Reads exactly `n` bytes from `fd`; false at the end of the stream.
bool read_exactly(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A server that takes the whole request, then drops the connection without
// an answer. The request went out on a connection, so the attempt keeps
// gRPC's own status: it is not worded as a channel that found no server.
TEST(CallPathReadiness, ConnectionDroppedAfterTheRequestKeepsGrpcsStatus) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::atomic<bool> got_request{false};
  std::thread server([&] {
    int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    const char settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};  // an empty SETTINGS frame
    char preface[24];
    if (write(conn, settings, sizeof settings) == sizeof settings && read_exactly(conn, preface, sizeof preface)) {
      // Frames up to the request's last DATA frame (END_STREAM set).
      unsigned char head[9];
      std::vector<char> payload;
      while (read_exactly(conn, reinterpret_cast<char*>(head), sizeof head)) {
        payload.resize((size_t{head[0]} << 16) | (size_t{head[1]} << 8) | head[2]);
        if (!read_exactly(conn, payload.data(), payload.size())) break;
        if (head[3] == 0 && (head[4] & 1) != 0) {
          got_request = true;
          break;
        }
      }
    }
    close(conn);
  });
  auto client = WorkspaceManagerClient::connect_lazy_with_token({}, addr, "tok",
                                                                std::make_shared<runtime::ManualClock>());
  ASSERT_TRUE(client);
  proto::GetSessionRequest req;
  req.set_session_id("s1");
  Result<proto::Session> s = run_awaitable((*client)->call<proto::Session>(kShortGetNoRetry, req));
  server.join();
  close(listener);
  EXPECT_TRUE(got_request);
  ASSERT_FALSE(s);
  const grpc::Status* status = s.error().find<grpc::Status>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNAVAILABLE) << status->error_message();
  EXPECT_FALSE(status->error_message().starts_with("Service was not ready")) << status->error_message();
}

TEST(RpcErrors, RetryRuleAndDescriptions) {
  struct Case {
    grpc::StatusCode code;
    const char* message;
    bool retryable;
  } cases[] = {
      {grpc::StatusCode::UNAVAILABLE, "", true},
      {grpc::StatusCode::UNKNOWN, "Connection Reset by peer", true},
      {grpc::StatusCode::INTERNAL, "TRANSPORT closing", true},
      {grpc::StatusCode::INTERNAL, "broken pipe", true},
      {grpc::StatusCode::UNKNOWN, "connection refused", true},
      {grpc::StatusCode::UNKNOWN, "Connection closed", true},
      {grpc::StatusCode::INTERNAL, "bad things", false},
      {grpc::StatusCode::NOT_FOUND, "", false},
      {grpc::StatusCode::UNAUTHENTICATED, "expired", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client::is_retryable_rpc_error(grpc::Status(c.code, c.message)), c.retryable) << c.message;
  }
  EXPECT_EQ(client::status_code_description(grpc::StatusCode::DATA_LOSS),
            "Unrecoverable data loss or corruption");
  Error e = client::rpc_status_error(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"), "ctx");
  EXPECT_EQ(e.message(), "ctx: gone (Some requested entity was not found)");
}

}  // namespace
}  // namespace tolvo::manager
