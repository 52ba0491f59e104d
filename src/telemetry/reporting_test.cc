// The reporting pipeline end to end: environment gate, log events routed to a
// fake endpoint on loopback, throttles, transactions and trace hand-over.
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/reporting/fake_server.h"
#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"
#include "src/telemetry/capture.h"
#include "src/telemetry/hub.h"
#include "src/telemetry/init.h"
#include "src/telemetry/log.h"
#include "src/telemetry/trace.h"

namespace tolvo::telemetry {
namespace {

using ::testing::HasSubstr;
using reporting::FakeServer;
using reporting::Json;

constexpr std::chrono::milliseconds kWait{5000};

TEST(ReportingEnv, Gate) {
  const char* yes[] = {"prod", "uat", "production", "prod-local", "uat-local", "production-local"};
  const char* no[] = {"staging", "dev", "local", "-local", "production-", "prodlocal", "xprod", ""};
  for (const char* n : yes) EXPECT_TRUE(is_reporting_env(n)) << n;
  for (const char* n : no) EXPECT_FALSE(is_reporting_env(n)) << n;
}

TEST(ReportingEnv, SampleRate) {
  struct Case {
    std::optional<std::string> value;
    float want;
  } cases[] = {
      {std::nullopt, 0.1f}, {"1.5", 0.1f}, {"-0.2", 0.1f}, {"abc", 0.1f}, {"nan", 0.1f},
      {"0", 0.0f},          {"1", 1.0f},   {"0.25", 0.25f}, {"+0.5", 0.5f}, {"0x1p-1", 0.1f},
      {".5", 0.5f},         {"1e-1", 0.1f}, {"0.5x", 0.1f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(parse_sample_rate(c.value), c.want) << (c.value ? *c.value : "<unset>");
  }
}

class Reporting : public ::testing::Test {
 protected:

  std::optional<Guard> start(std::map<std::string, std::string> env) {
    return init(env_of(std::move(env)));
  }
  std::map<std::string, std::string> production() {
    return {{"ENVIRONMENT", "production"}, {"AGENT_SENTRY_DSN", server_.dsn("s3cretkey")}};
  }
  bool flush() { return current_client() && current_client()->flush(kWait); }

  LogCapture lines_;
  FakeServer server_;
};

TEST_F(Reporting, GateDecidesAndLogsWhy) {
  struct Case {
    std::map<std::string, std::string> env;
    bool on;
    std::string line;
  } cases[] = {
      {{{"ENVIRONMENT", "PRODUCTION"}, {"AGENT_SENTRY_DSN", server_.dsn()}}, true,
       " INFO tolvo::telemetry: sentry initialized environment=production release=agent@0.1.0 "
       "variant=local"},
      {{{"SENTRY_ENVIRONMENT", "  "}, {"APP_ENV", "prod-local"}, {"ENVIRONMENT", "staging"},
        {"AGENT_SENTRY_DSN", server_.dsn()}, {"SENTRY_RELEASE", "agent@9"}},
       true, "sentry initialized environment=prod-local release=agent@9 variant=local"},
      {{{"ENVIRONMENT", "staging"}, {"AGENT_SENTRY_DSN", server_.dsn()}}, false,
       " INFO tolvo::telemetry: sentry disabled reason=NotReportingEnv"},
      {{{"ENVIRONMENT", "-local"}, {"AGENT_SENTRY_DSN", server_.dsn()}}, false,
       "sentry disabled reason=NotReportingEnv"},
      {{{"AGENT_SENTRY_DSN", server_.dsn()}}, false, "sentry disabled reason=NotReportingEnv"},
      {{{"ENVIRONMENT", "uat"}, {"AGENT_SENTRY_DSN", " "}}, false,
       "sentry disabled reason=NoDsn"},
      {{{"ENVIRONMENT", "uat"}, {"AGENT_SENTRY_DSN", "https://topsecret@"}}, false,
       " WARN tolvo::telemetry: sentry disabled: AGENT_SENTRY_DSN is not a valid DSN "
       "error=\"invalid DSN: missing host\""},
  };
  for (Case& c : cases) {
    LogCapture out;
    std::optional<Guard> guard = start(c.env);
    EXPECT_EQ(guard.has_value(), c.on) << c.line;
    EXPECT_EQ(current_client() != nullptr, c.on) << c.line;
    const auto all = out.lines();
    ASSERT_EQ(all.size(), 1u) << c.line;
    EXPECT_THAT(all[0], HasSubstr(c.line));
    EXPECT_EQ(all[0].find("secret"), std::string::npos);
    guard.reset();
    EXPECT_EQ(current_client(), nullptr);
  }
}

TEST_F(Reporting, ErrorEventWithBreadcrumbsFromOtherModules) {
  auto env = production();
  env["COMPANY_ID"] = " c42 ";
  auto guard = start(env);
  ASSERT_TRUE(guard);
  log::info("tolvo::manager", "claimed message", {{"session_id", "s1"}});
  log::error("grpc", "dependency failed");     // another module's error: a breadcrumb
  log::debug("tolvo::x", "never sent");         // debug: nothing
  log::error("tolvo::main", "agent exited with an error",
             {{"error", "WORKSPACE_TOKEN environment variable is required"}});
  guard.reset();  // flushes

  const auto events = server_.items_of("event");
  ASSERT_EQ(events.size(), 1u);
  const Json& e = events[0].payload;
  EXPECT_EQ(e["logger"], "tolvo::main");
  EXPECT_EQ(e["message"]["formatted"], "agent exited with an error");
  EXPECT_EQ(e["extra"]["error"], "WORKSPACE_TOKEN environment variable is required");
  EXPECT_EQ(e["fingerprint"], Json::array({"tolvo::main", "agent exited with an error"}));
  EXPECT_EQ(e["environment"], "production");
  EXPECT_EQ(e["release"], "agent@0.1.0");
  EXPECT_EQ(e["server_name"], "desktop");
  EXPECT_EQ(e["tags"]["agent.variant"], "local");
  EXPECT_EQ(e["tags"]["company_id"], "c42");
  std::vector<std::string> crumbs;
  for (const Json& b : e["breadcrumbs"]["values"]) crumbs.push_back(b["message"]);
  EXPECT_THAT(crumbs, ::testing::ElementsAre("sentry initialized", "claimed message",
                                             "dependency failed"));
  // Log records: the two errors at the default warn threshold, nothing below.
  std::vector<std::string> bodies;
  for (const auto& item : server_.items_of("log")) {
    for (const Json& r : item.payload["items"]) bodies.push_back(r["body"]);
  }
  EXPECT_THAT(bodies, ::testing::UnorderedElementsAre("dependency failed",
                                                      "agent exited with an error"));
  for (const auto& r : server_.requests()) EXPECT_EQ(r.body.find("s3cretkey"), std::string::npos);
}

// Reports go through the environment's proxy: one that refuses connections
// loses them, unless no_proxy names the endpoint.
TEST_F(Reporting, ReportsGoThroughTheEnvironmentsProxy) {
  int dead_port;
  {
    FakeServer gone;
    dead_port = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port);
  for (const bool exempt : {false, true}) {
    auto env = production();
    env["http_proxy"] = dead;
    if (exempt) env["NO_PROXY"] = "127.0.0.1";
    auto guard = start(env);
    ASSERT_TRUE(guard);
    log::error("tolvo::main", "agent exited with an error");
    guard.reset();  // flushes
    EXPECT_EQ(server_.items_of("event").size(), exempt ? 1u : 0u) << "exempt=" << exempt;
  }
}

TEST_F(Reporting, FilterRejectedEventIsNeitherWrittenNorReported) {
  auto guard = start(production());
  LogCapture out(*Filter::parse("info,tolvo::quiet=off"));
  log::error("tolvo::quiet", "hidden failure");
  log::error("tolvo::loud", "visible failure");
  ASSERT_TRUE(flush());
  EXPECT_TRUE(out.grep("hidden failure").empty());
  EXPECT_EQ(out.grep("visible failure").size(), 1u);
  const auto events = server_.items_of("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["message"]["formatted"], "visible failure");
}

TEST_F(Reporting, ThrottlePerCallSite) {
  auto guard = start(production());
  for (int i = 0; i < 3; ++i) log::error("tolvo::x", "same failure", {{"i", i}});
  for (int i = 0; i < 25; ++i) log::warn("tolvo::x", "same warning", {{"i", i}});
  log::error("tolvo::x", "another failure");
  ASSERT_TRUE(flush());
  std::vector<std::string> messages;
  for (const auto& e : server_.items_of("event")) messages.push_back(e.payload["message"]["formatted"]);
  EXPECT_THAT(messages, ::testing::UnorderedElementsAre("same failure", "another failure"));
  size_t warnings = 0;
  for (const auto& item : server_.items_of("log")) {
    for (const Json& r : item.payload["items"]) {
      if (r["body"] == "same warning") {
        ++warnings;
        EXPECT_THAT(r["attributes"]["code.file.path"]["value"].get<std::string>(),
                    ::testing::StartsWith("src/telemetry/reporting_test.cc"));
      }
    }
  }
  EXPECT_EQ(warnings, 20u);
  EXPECT_EQ(lines_.grep("same warning").size(), 25u);  // the throttle never touches log lines
}

TEST_F(Reporting, LogsLevelFromEnvironment) {
  auto env = production();
  LogCapture out(logging_pipeline(env_of({{"SENTRY_LOGS_LEVEL", "ERROR"}})));
  auto guard = start(env);
  log::warn("tolvo::x", "a warning");
  log::error("tolvo::x", "an error");
  ASSERT_TRUE(flush());
  std::vector<std::string> bodies;
  for (const auto& item : server_.items_of("log")) {
    for (const Json& r : item.payload["items"]) bodies.push_back(r["body"]);
  }
  EXPECT_THAT(bodies, ::testing::ElementsAre("an error"));
}

// Runs `body` to its end on a thread of its own io_context.
template <class T>
T run_on_io(boost::asio::awaitable<T> body) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(body)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

TEST_F(Reporting, TransactionThatErrsAndTraceHandOver) {
  auto env = production();
  env["SENTRY_TRACES_SAMPLE_RATE"] = "1";
  auto guard = start(env);

  PendingTrace pending;
  pending.capture();
  auto headers = pending.take();
  ASSERT_TRUE(headers);
  EXPECT_FALSE(pending.take());
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].first, "sentry-trace");
  const std::string trace_id = (*headers)[0].second.substr(0, 32);

  auto run = []() -> boost::asio::awaitable<Status> {
    SpanRef span = child_span("gen_ai.execute_tool", "read_file");
    EXPECT_TRUE(span);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    span->finish();
    co_return fail("model failed");
  };
  const Status result = run_on_io(in_transaction("agent.run", "gen_ai.invoke_agent",
                                                 {{"session_id", "s1"}, {"message_id", "m1"}}, headers, run));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "model failed");
  EXPECT_FALSE(child_span("gen_ai.execute_tool", "t")) << "outside the run there is no span";
  ASSERT_TRUE(flush());

  const auto txs = server_.items_of("transaction");
  ASSERT_EQ(txs.size(), 1u);
  const Json& t = txs[0].payload;
  EXPECT_EQ(t["transaction"], "agent.run");
  EXPECT_EQ(t["contexts"]["trace"]["op"], "gen_ai.invoke_agent");
  EXPECT_EQ(t["contexts"]["trace"]["status"], "internal_error");
  EXPECT_EQ(t["contexts"]["trace"]["trace_id"], trace_id);
  EXPECT_EQ(t["tags"]["session_id"], "s1");
  EXPECT_EQ(t["tags"]["message_id"], "m1");
  EXPECT_EQ(t["tags"]["agent.variant"], "local");
  ASSERT_EQ(t["spans"].size(), 1u);
  EXPECT_EQ(t["spans"][0]["op"], "gen_ai.execute_tool");
  EXPECT_EQ(t["spans"][0]["description"], "read_file");
  EXPECT_EQ(t["spans"][0]["parent_span_id"], t["contexts"]["trace"]["span_id"]);
}

// A run continues the trace and the baggage of the headers it was given, and
// what it propagates from inside names its transaction and the same baggage.
TEST_F(Reporting, ARunContinuesATraceAndItsBaggage) {
  auto env = production();
  env["SENTRY_TRACES_SAMPLE_RATE"] = "0";  // the incoming flag decides
  auto guard = start(env);
  const std::string trace(32, 'c'), parent(16, 'd');
  const std::string baggage = "sentry-trace_id=" + trace + ",sentry-environment=production";
  std::optional<TraceHeaders> inside;
  auto run = [&]() -> boost::asio::awaitable<Status> {
    PendingTrace pending;  // as a ping handled inside the run would
    pending.capture();
    inside = pending.take();
    co_return Status{};
  };
  const TraceHeaders headers = {{"Sentry-Trace", trace + "-" + parent + "-1"}, {"BAGGAGE", baggage}};
  ASSERT_TRUE(run_on_io(in_transaction("agent.run", "gen_ai.invoke_agent", {}, headers, run)));
  ASSERT_TRUE(flush());
  const auto txs = server_.items_of("transaction");
  ASSERT_EQ(txs.size(), 1u);
  const Json& t = txs[0].payload;
  EXPECT_EQ(t["contexts"]["trace"]["trace_id"], trace);
  EXPECT_EQ(t["contexts"]["trace"]["parent_span_id"], parent);
  EXPECT_EQ(txs[0].envelope["trace"], Json({{"trace_id", trace}, {"environment", "production"}}));
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, (TraceHeaders{{"sentry-trace", trace + "-" + t["contexts"]["trace"]["span_id"].get<std::string>() + "-1"},
                                   {"baggage", baggage}}));
}

// Two runs at once on the runtime's workers, each hopping between threads
// and starting tasks: an error logged by one carries its own transaction and
// the breadcrumbs from before the runs and from its own steps only.
TEST_F(Reporting, ConcurrentRunsReportOnTheirOwnScopes) {
  auto env = production();
  env["SENTRY_TRACES_SAMPLE_RATE"] = "1";
  auto guard = start(env);
  log::info("tolvo::x", "before the runs");
  auto rt = runtime::testing::make_runtime(4);

  // Each run logs a breadcrumb per hop, in its own task and in a task it
  // starts; run "a" then fails with an error event.
  auto steps = [](std::string name) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      log::info("tolvo::x", "step", {{"run", name}});
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
  };
  auto one_run = [&](std::string name) -> boost::asio::awaitable<Status> {
    auto run = [&, name]() -> boost::asio::awaitable<Status> {
      runtime::TaskHandle<void> started = runtime::spawn(rt->executor(), steps(name + "-task"));
      co_await steps(name);
      (void)co_await started.join();
      if (name == "a") log::error("tolvo::x", "failed to finalize assistant message", {{"run", name}});
      co_return Status{};
    };
    Tags tags = {{"session_id", name}};
    co_return co_await in_transaction("agent.run", "gen_ai.invoke_agent", std::move(tags), std::nullopt,
                                      std::move(run));
  };
  runtime::TaskHandle<Status> a = runtime::spawn(rt->executor(), one_run("a"));
  runtime::TaskHandle<Status> b = runtime::spawn(rt->executor(), one_run("b"));
  auto both = [&]() -> boost::asio::awaitable<void> {
    (void)co_await a.join();
    (void)co_await b.join();
  };
  rt->block_on(both());
  log::error("tolvo::x", "after the runs");
  ASSERT_TRUE(flush());

  std::map<std::string, std::string> tx_span;
  for (const auto& t : server_.items_of("transaction")) {
    tx_span[t.payload["tags"]["session_id"]] = t.payload["contexts"]["trace"]["span_id"];
  }
  ASSERT_EQ(tx_span.size(), 2u);
  std::map<std::string, Json> events;
  for (const auto& e : server_.items_of("event")) events[e.payload["message"]["formatted"]] = e.payload;
  ASSERT_EQ(events.size(), 2u);
  const Json& failed = events["failed to finalize assistant message"];
  EXPECT_EQ(failed["contexts"]["trace"]["span_id"], tx_span["a"]);
  EXPECT_EQ(failed["tags"]["agent.variant"], "local");
  // A step's breadcrumb by the run that logged it, the others by message.
  const auto crumbs_of = [](const Json& event) {
    std::map<std::string, int> out;
    for (const Json& c : event["breadcrumbs"]["values"]) {
      const bool step = c.contains("data") && c["data"].contains("run");
      out[step ? c["data"]["run"].get<std::string>() : c["message"].get<std::string>()]++;
    }
    return out;
  };
  EXPECT_EQ(crumbs_of(failed), (std::map<std::string, int>{
                                   {"a", 20}, {"a-task", 20}, {"before the runs", 1}, {"sentry initialized", 1}}));
  const Json& after = events["after the runs"];
  EXPECT_NE(after["contexts"]["trace"]["span_id"], tx_span["a"]);
  EXPECT_EQ(crumbs_of(after), (std::map<std::string, int>{{"before the runs", 1}, {"sentry initialized", 1}}));
}

// Other threads go on logging while the guard flushes and turns reporting
// off at exit: nothing races, blocks or crashes.
TEST_F(Reporting, ThreadsLogWhileTheGuardIsReleased) {
  auto guard = start(production());
  ASSERT_TRUE(guard);
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> logged[kThreads] = {};  // rounds each thread has logged
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stop, &logged, t] {
      for (int i = 0; !stop.load(); ++i) {
        log::error("tolvo::x", "worker failed", {{"thread", t}, {"i", i}});
        log::warn("other::lib", "worker warned", {{"url", "https://u:p@h/x"}});
        ++logged[t];
      }
    });
  }
  // Every thread logs before the release, while it flushes, and after it.
  const auto each_logged = [&](const int (&at_least)[kThreads]) {
    for (int t = 0; t < kThreads; ++t) {
      while (logged[t].load() < at_least[t]) std::this_thread::yield();
    }
  };
  each_logged({5, 5, 5, 5});
  guard.reset();
  EXPECT_FALSE(current_client());
  int after_release[kThreads];
  for (int t = 0; t < kThreads; ++t) after_release[t] = logged[t].load() + 5;
  each_logged(after_release);
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(server_.items_of("event").empty());
  for (const auto& r : server_.requests()) EXPECT_EQ(r.body.find("u:p@"), std::string::npos);
}

TEST_F(Reporting, OffMeansNoOps) {
  auto guard = start({{"ENVIRONMENT", "staging"}, {"AGENT_SENTRY_DSN", server_.dsn()}});
  PendingTrace pending;
  pending.capture();
  EXPECT_FALSE(pending.take());
  EXPECT_FALSE(current_trace_headers());
  int runs = 0;
  auto run = [&]() -> boost::asio::awaitable<Status> {
    ++runs;
    EXPECT_FALSE(child_span("gen_ai.execute_tool", "t"));
    EXPECT_FALSE(current_trace_headers());
    co_return Status{};
  };
  EXPECT_TRUE(run_on_io(in_transaction("agent.run", "op", {}, std::nullopt, run)));
  EXPECT_EQ(runs, 1);
  log::error("tolvo::x", "not reported");
  EXPECT_EQ(lines_.grep("not reported").size(), 1u);
  EXPECT_FALSE(current_client());
  guard.reset();  // would deliver whatever had been queued
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tolvo::telemetry
