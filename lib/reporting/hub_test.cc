/*
 * Drives hubs against a local FakeServer and checks the envelopes that arrive: breadcrumbs and
 * tags stay apart, reports name the right trace, and continued baggage is passed on. Each test
 * starts a server, builds a hub over a client pointed at it, then records, captures and finishes
 * what it started. flush() has to succeed before the server's items are read, since the assertions
 * see only what has arrived by then.
 */
#include "lib/reporting/hub.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/reporting/fake_server.h"

namespace tolvo::reporting {
namespace {

using std::chrono::milliseconds;

// Turns logs on and samples at rate 1, so that the log and transaction assertions have something
// to look at. The server must already be running, as its DSN names a port chosen at run time.
std::shared_ptr<Client> client_of(const FakeServer& server) {
  Options o;
  o.dsn = *parse_dsn(server.dsn());
  o.environment = "production";
  o.enable_logs = true;
  o.traces_sample_rate = 1;
  return Client::create(std::move(o));
}

// The messages of an event's breadcrumbs in the order sent; an event without that member gives an
// empty list.
std::vector<std::string> crumbs(const Json& event) {
  std::vector<std::string> out;
  if (!event.contains("breadcrumbs")) return out;
  for (const Json& b : event["breadcrumbs"]["values"]) out.push_back(b["message"]);
  return out;
}

// Keyed by message, so that assertions don't depend on arrival order. A repeated message would
// overwrite the earlier event, hence the distinct ones within a test.
std::map<std::string, Json> events_by_message(FakeServer& server) {
  std::map<std::string, Json> out;
  for (const EnvelopeItem& e : server.items_of("event")) out[e.payload["message"]["formatted"]] = e.payload;
  return out;
}

// Hubs derived from one keep what they record apart; each starts with what
// its origin held when it was derived.
TEST(Hub, DerivedHubsKeepTheirBreadcrumbsApart) {
  FakeServer server;
  Hub process(client_of(server));
  process.set_tag("agent.variant", "local");
  process.add_breadcrumb({.message = "before"});
  // Both copies are taken while the scope holds only "before", so "after" must show up in the
  // process hub alone.
  std::shared_ptr<Hub> a = process.derive();
  std::shared_ptr<Hub> b = process.derive();
  a->add_breadcrumb({.message = "a"});
  b->add_breadcrumb({.message = "b"});
  b->set_tag("only", "b");
  process.add_breadcrumb({.message = "after"});
  a->capture_event({.logger = "t", .message = "from a"});
  b->capture_event({.logger = "t", .message = "from b"});
  process.capture_event({.logger = "t", .message = "from process"});
  ASSERT_TRUE(process.client()->flush(milliseconds(5000)));

  std::map<std::string, Json> events = events_by_message(server);
  // Stops the test on a missing event; operator[] below would quietly add a null entry for it.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(crumbs(events["from a"]), (std::vector<std::string>{"before", "a"}));
  EXPECT_EQ(crumbs(events["from b"]), (std::vector<std::string>{"before", "b"}));
  EXPECT_EQ(crumbs(events["from process"]), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(events["from a"]["tags"], Json({{"agent.variant", "local"}}));
  EXPECT_EQ(events["from b"]["tags"], Json({{"agent.variant", "local"}, {"only", "b"}}));
}

// Events and log records name the scope's span when it has one, else the
// scope's own trace, the one its propagation header names.
TEST(Hub, ReportsNameTheSpanInProgress) {
  FakeServer server;
  Hub process(client_of(server));
  process.set_tag("agent.variant", "local");
  std::shared_ptr<Hub> run = process.derive();
  Span tx = run->start_transaction({"agent.run", "gen_ai.invoke_agent"});
  // start_transaction() leaves the scope as it was; without this call the run's reports would name
  // the scope's own ids.
  run->set_span(tx);
  run->capture_event({.logger = "t", .message = "in run"});
  run->capture_log({.body = "in run"});
  process.capture_event({.logger = "t", .message = "outside"});
  process.capture_log({.body = "outside"});
  // The transaction goes to the client only here, so this has to precede the flush.
  tx.finish();
  ASSERT_TRUE(process.client()->flush(milliseconds(5000)));

  const Pairs own = process.trace_headers();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].first, "sentry-trace");
  // The trace id fills indexes 0 to 31, the dash is at 32, and the span id runs from 33 to the
  // end.
  const std::string own_trace = own[0].second.substr(0, 32), own_span = own[0].second.substr(33);
  EXPECT_EQ(run->trace_headers(), (Pairs{{"sentry-trace", tx.trace_header()}}));

  std::map<std::string, Json> events = events_by_message(server);
  EXPECT_EQ(events["in run"]["contexts"]["trace"], Json({{"trace_id", tx.trace_id()}, {"span_id", tx.span_id()}}));
  EXPECT_EQ(events["outside"]["contexts"]["trace"], Json({{"trace_id", own_trace}, {"span_id", own_span}}));

  std::map<std::string, Json> logs;
  // One log item can hold several records under "items", so the batches are flattened first.
  for (const EnvelopeItem& batch : server.items_of("log")) {
    for (const Json& r : batch.payload["items"]) logs[r["body"]] = r;
  }
  EXPECT_EQ(logs["in run"]["trace_id"], tx.trace_id());
  EXPECT_EQ(logs["in run"]["attributes"]["sentry.trace.parent_span_id"]["value"], tx.span_id());
  EXPECT_EQ(logs["outside"]["trace_id"], own_trace);
  EXPECT_FALSE(logs["outside"]["attributes"].contains("sentry.trace.parent_span_id"));

  const auto txs = server.items_of("transaction");
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].payload["tags"]["agent.variant"], "local") << "a transaction carries its hub's tags";
  // Empty baggage yields a null sampling context, which envelope() leaves out of the header.
  EXPECT_FALSE(txs[0].envelope.contains("trace")) << "a new trace has no baggage to pass on";
}

// A continued trace keeps the baggage that came with it: it is propagated
// from the run, and its sampling context travels with the transaction.
TEST(Hub, AContinuedTraceKeepsItsBaggage) {
  FakeServer server;
  Hub process(client_of(server));
  const std::string trace(32, 'a'), parent(16, 'b');
  const std::string baggage = "other=1, sentry-trace_id=" + trace +
                              ",sentry-public_key=pk;prop=x, sentry-release=agent%400.1.0,sentry-sampled=true";
  // The names are in odd case and the baggage stands ahead of the trace header; neither may
  // matter.
  TransactionContext ctx = TransactionContext::continue_from_headers(
      "agent.run", "op", {{"BAGGAGE", baggage}, {"Sentry-Trace", trace + "-" + parent + "-1"}});
  EXPECT_EQ(ctx.trace_id, trace);
  EXPECT_EQ(ctx.baggage, baggage);
  std::shared_ptr<Hub> run = process.derive();
  Span tx = run->start_transaction(ctx);
  run->set_span(tx);
  EXPECT_EQ(run->trace_headers(), (Pairs{{"sentry-trace", tx.trace_header()}, {"baggage", baggage}}));
  tx.finish();
  ASSERT_TRUE(process.client()->flush(milliseconds(5000)));
  const auto txs = server.items_of("transaction");
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].payload["contexts"]["trace"]["parent_span_id"], parent);
  // The foreign member other=1 and the property ;prop=x are gone and %40 has become '@', while the
  // header propagated above kept the raw text.
  EXPECT_EQ(txs[0].envelope["trace"],
            Json({{"trace_id", trace}, {"public_key", "pk"}, {"release", "agent@0.1.0"}, {"sampled", "true"}}));

  // Baggage without a trace to continue belongs to no trace: dropped.
  TransactionContext fresh = TransactionContext::continue_from_headers("n", "op", {{"baggage", baggage}});
  EXPECT_TRUE(fresh.trace_id.empty());
  EXPECT_TRUE(fresh.baggage.empty());
}

}  // namespace
}  // namespace tolvo::reporting
