#include "lib/reporting/client.h"

#include "lib/reporting/hub.h"

#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include "lib/reporting/fake_server.h"
#include "tests/support/rerun_test.h"

namespace tolvo::reporting {
namespace {

using std::chrono::milliseconds;

Options options_for(const std::string& dsn) {
  Options o;
  o.dsn = *parse_dsn(dsn);
  o.environment = "production";
  o.release = "agent@0.1.0";
  o.server_name = "desktop";
  o.enable_logs = true;
  return o;
}

// The envelope header's sent_at is UTC whatever the local time zone.
TEST(Envelope, SentAtIsUtc) {
  tzset();
  if (timezone == 0) return test_support::rerun_test({{"TZ", "JST-9"}});
  const std::string env = envelope("0123", "event", Json::object());
  const Json header = Json::parse(env.substr(0, env.find('\n')));
  std::tm tm{};
  const std::string sent_at = header["sent_at"];
  ASSERT_NE(strptime(sent_at.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << sent_at;
  const auto sent = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - sent), std::chrono::minutes(5))
      << sent_at;
}

TEST(Client, EventCarriesScopeAndAuth) {
  FakeServer server;
  auto client = Client::create(options_for(server.dsn("k123")));
  Hub hub(client);
  hub.set_tag("agent.variant", "local");
  hub.add_breadcrumb({0, Level::Warning, "other::module", "a warning", {{"f", "v"}}});
  hub.capture_event({.level = Level::Error, .logger = "tolvo::x", .message = "it broke",
                         .extra = {{"error", "boom"}}});
  ASSERT_TRUE(server.wait_for(1));

  const RecordedRequest req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/1/envelope/");
  EXPECT_EQ(req.headers.at("content-type"), "application/x-sentry-envelope");
  EXPECT_NE(req.headers.at("x-sentry-auth").find("sentry_key=k123"), std::string::npos);
  EXPECT_EQ(req.body.find("k123"), std::string::npos) << "the key stays out of the body";

  const auto events = server.items_of("event");
  ASSERT_EQ(events.size(), 1u);
  const Json& e = events[0].payload;
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["logger"], "tolvo::x");
  EXPECT_EQ(e["message"]["formatted"], "it broke");
  EXPECT_EQ(e["extra"]["error"], "boom");
  EXPECT_EQ(e["environment"], "production");
  EXPECT_EQ(e["release"], "agent@0.1.0");
  EXPECT_EQ(e["server_name"], "desktop");
  EXPECT_EQ(e["tags"]["agent.variant"], "local");
  ASSERT_EQ(e["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(e["breadcrumbs"]["values"][0]["category"], "other::module");
  EXPECT_EQ(e["breadcrumbs"]["values"][0]["level"], "warning");
  EXPECT_EQ(e["breadcrumbs"]["values"][0]["data"]["f"], "v");
  EXPECT_EQ(e["event_id"].get<std::string>().size(), 32u);
}

TEST(Client, HooksDropAndLogsAreBatched) {
  FakeServer server;
  Options o = options_for(server.dsn());
  o.before_send = [](Event& e) { return e.message != "drop me"; };
  o.before_send_log = [](LogRecord& r) { return r.body != "drop me"; };
  auto client = Client::create(o);
  Hub hub(client);
  hub.capture_event({.logger = "t", .message = "drop me"});
  for (int i = 0; i < 3; ++i) {
    hub.capture_log({.level = Level::Warning, .body = "kept", .attributes = {{"n", i}}});
  }
  hub.capture_log({.level = Level::Warning, .body = "drop me"});
  ASSERT_TRUE(client->flush(milliseconds(5000)));
  const auto items = server.items();
  ASSERT_FALSE(items.empty());
  for (const auto& i : items) EXPECT_EQ(i.header["type"], "log");
  size_t count = 0;
  for (const auto& i : items) {
    EXPECT_EQ(i.header["content_type"], "application/vnd.sentry.items.log+json");
    for (const Json& rec : i.payload["items"]) {
      EXPECT_EQ(rec["body"], "kept");
      EXPECT_EQ(rec["level"], "warn");
      EXPECT_EQ(rec["attributes"]["n"]["type"], "integer");
      EXPECT_EQ(rec["attributes"]["sentry.environment"]["value"], "production");
      ++count;
    }
  }
  EXPECT_EQ(count, 3u);
}

TEST(Client, TransactionContinuesTheTraceAndCarriesChildren) {
  FakeServer server;
  Options o = options_for(server.dsn());
  o.traces_sample_rate = 0;  // the header's flag decides
  auto client = Client::create(o);
  const std::string trace(32, 'a'), parent(16, 'b');
  auto ctx = TransactionContext::continue_from_headers(
      "agent.run", "gen_ai.invoke_agent", {{"Sentry-Trace", trace + "-" + parent + "-1"}});
  Span tx = client->start_transaction(ctx);
  tx.set_tag("session_id", "s1");
  Span child = tx.start_child("gen_ai.execute_tool", "read_file");
  child.set_data("gen_ai.tool.name", "read_file");
  child.set_status("permission_denied");
  child.finish();
  tx.set_status("internal_error");
  tx.finish();
  tx.finish();  // a second finish sends nothing
  ASSERT_TRUE(client->flush(milliseconds(5000)));

  const auto txs = server.items_of("transaction");
  ASSERT_EQ(txs.size(), 1u);
  const Json& t = txs[0].payload;
  EXPECT_EQ(t["transaction"], "agent.run");
  EXPECT_EQ(t["contexts"]["trace"]["trace_id"], trace);
  EXPECT_EQ(t["contexts"]["trace"]["parent_span_id"], parent);
  EXPECT_EQ(t["contexts"]["trace"]["op"], "gen_ai.invoke_agent");
  EXPECT_EQ(t["contexts"]["trace"]["status"], "internal_error");
  EXPECT_EQ(t["tags"]["session_id"], "s1");
  ASSERT_EQ(t["spans"].size(), 1u);
  EXPECT_EQ(t["spans"][0]["op"], "gen_ai.execute_tool");
  EXPECT_EQ(t["spans"][0]["description"], "read_file");
  EXPECT_EQ(t["spans"][0]["parent_span_id"], tx.span_id());
  EXPECT_EQ(t["spans"][0]["status"], "permission_denied");
  EXPECT_EQ(t["spans"][0]["data"], Json({{"gen_ai.tool.name", "read_file"}}));
}

// A long-lived transaction keeps a bounded number of finished children.
TEST(Client, TransactionKeepsAtMostMaxSpansChildren) {
  FakeServer server;
  Options o = options_for(server.dsn());
  o.traces_sample_rate = 1;
  auto client = Client::create(o);
  Span tx = client->start_transaction({"agent.run", "op"});
  for (size_t i = 0; i < kMaxSpans + 500; ++i) tx.start_child("tool", "t").finish();
  tx.finish();
  ASSERT_TRUE(client->flush(milliseconds(5000)));
  const auto txs = server.items_of("transaction");
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].payload["spans"].size(), kMaxSpans);
}

TEST(Client, UnsampledTransactionSendsNothing) {
  FakeServer server;
  Options o = options_for(server.dsn());
  o.traces_sample_rate = 1;
  auto client = Client::create(o);
  auto ctx = TransactionContext::continue_from_headers(
      "n", "op", {{"sentry-trace", std::string(32, 'c') + "-" + std::string(16, 'd') + "-0"}});
  client->start_transaction(ctx).finish();
  client->start_transaction({"fresh", "op"}).finish();  // rate 1: sampled
  ASSERT_TRUE(client->flush(milliseconds(5000)));
  const auto txs = server.items_of("transaction");
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].payload["transaction"], "fresh");
}

TEST(Client, UnreachableEndpointNeverBlocksTheCaller) {
  int port;
  {
    FakeServer gone;  // take a free port, then close it
    port = gone.port();
  }
  auto client = Client::create(options_for("http://k@127.0.0.1:" + std::to_string(port) + "/1"));
  Hub hub(client);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) hub.capture_event({.logger = "t", .message = "m"});
  client->close(milliseconds(500));
  hub.capture_event({.logger = "t", .message = "after close"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
}  // namespace tolvo::reporting
