/*
 * Checks the event loop, the failure text and whole child runs, from the smallest piece outwards.
 * The Drain tests feed drain_child scripted events under a manual clock, so a timeout comes only
 * when a test moves time. The RunSubagent tests share a LiveChildren fixture: they queue model
 * replies under a prompt, run a child with that prompt, then read back what reached the fake
 * manager. Where a budget must run out, the child runs on a second thread, and the test waits for
 * its model request and its sleep before moving the clock. Moved earlier, the clock would only
 * shift the child's deadline along with it.
 */
#include "src/agent/subagents/child_run.h"

#include <cstdlib>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/reporting/client.h"
#include "lib/reporting/fake_server.h"
#include "lib/reporting/hub.h"
#include "lib/runtime/notify.h"
#include "lib/runtime/test_support.h"
#include "src/agent/subagents/live_test_support.h"
#include "src/agent/subagents/rows.h"
#include "src/agent/tools/skills/rows.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/telemetry/hub.h"

namespace tolvo::agent::subagents {
namespace {

using event::AgentEvent;
using std::chrono::seconds;

AgentEvent text(std::string t) { return {AgentEvent::TextDelta{std::move(t)}}; }
// The arguments are the same for each call; the recorded step should hold them as the compact text
// {"a":1}.
AgentEvent call(std::string id, std::string name) { return {AgentEvent::ToolCall{std::move(id), std::move(name), {{"a", 1}}}}; }
AgentEvent result(std::string id, std::string t) { return {AgentEvent::ToolResult{std::move(id), std::move(t)}}; }
AgentEvent error(std::string t) { return {AgentEvent::Error{std::move(t)}}; }
AgentEvent done(std::string t) {
  AgentEvent::Done d;
  d.response = std::move(t);
  // Two different counts, so that swapped input and output tokens would show.
  d.input_tokens = 11;
  d.output_tokens = 22;
  return {d};
}
// A final answer held only by the history's last message, as the run task sends it.
AgentEvent done_in_history(std::string t) {
  // The response is empty, so the text can only be found through the history.
  AgentEvent ev = done("");
  std::get<AgentEvent::Done>(ev.value).history = std::vector<llm::Message>{llm::Message::assistant(std::move(t))};
  return ev;
}

// Plays `events`, then closes the channel or, with `hold`, waits until cancelled.
struct Source {
  explicit Source(std::vector<AgentEvent> e, bool h = false) : events(std::move(e)), hold(h) {}
  std::vector<AgentEvent> events;
  bool hold;
  size_t at = 0;
  runtime::Notify never;
  // The returned function points back at this Source, which has to outlive the drain; at keeps the
  // position between calls.
  NextEvent next() {
    return [this]() -> boost::asio::awaitable<std::optional<AgentEvent>> {
      if (at < events.size()) co_return events[at++];
      // Nothing ever notifies this, so the wait can end only by losing the race against the
      // deadline.
      if (hold) co_await never.wait();
      co_return std::nullopt;
    };
  }
};

class Drain : public ::testing::Test {
 protected:
  ChildDrain drain(Source& src, seconds budget = seconds(600)) {
    // Taken from the held clock, so with the default budget these drains end through their events
    // and not by time.
    const auto deadline = runtime::saturating_deadline(clock_.now(), budget);
    return rt_->block_on(drain_child(src.next(), clock_, deadline));
  }
  std::unique_ptr<runtime::Runtime> rt_ = runtime::testing::make_runtime(2);
  runtime::ManualClock clock_{runtime::ManualClock::Mode::kHeld};  // time stands still unless a test moves it
};

TEST_F(Drain, EndsAndStatuses) {
  struct Case {
    std::vector<AgentEvent> events;
    std::string status, final_text, error_text;
  };
  // The first row streams "ab" but its final text stays empty: falling back to streamed text is
  // left to the later steps. A pause event leaves no error text, while an error saying "paused"
  // gives the same status and keeps its text. The last row has no closing event, so it shows the
  // status a drain starts with.
  for (const Case& c : std::vector<Case>{
           {{text("a"), text("b"), done("")}, kDone, "", ""},
           {{text("a"), done("final")}, kDone, "final", ""},
           {{text("a"), done_in_history("kept once")}, kDone, "kept once", ""},
           {{error("denied")}, kPaused, "", "denied"},
           {{error("paused")}, kPaused, "", "paused"},
           {{error("Denied")}, kError, "", "Denied"},
           {{{AgentEvent::Paused{"ask", "p1", "c1"}}}, kPaused, "", ""},
           {{text("partial")}, kError, "", ""},  // the channel closed
       }) {
    Source src{c.events};
    ChildDrain d = drain(src);
    EXPECT_EQ(d.status, c.status) << c.status << c.error_text;
    EXPECT_EQ(d.final_text, c.final_text);
    EXPECT_EQ(d.error_text, c.error_text);
  }
  // The streamed "x" and the final "y" must stay apart, and the token counts must come over from
  // the done event.
  Source counted{{text("x"), done("y")}};
  ChildDrain d = drain(counted);
  EXPECT_EQ(d.streamed_text, "x");
  EXPECT_EQ(d.input_tokens, 11u);
  EXPECT_EQ(d.output_tokens, 22u);
}

TEST_F(Drain, OpenCallsAreInterruptedUnlessDone) {
  for (const bool finished : {false, true}) {
    // c1 is answered and c2 is not, so at the end c2 is the one open call. The text and the two
    // calls make three steps.
    Source src{{text("look"), call("c1", "read"), result("c1", "file"), call("c2", "grep")}};
    // The final text "ok" adds no step here; persist_child appends that one later, so both rounds
    // count three.
    if (finished) src.events.push_back(done("ok"));
    ChildDrain d = drain(src);
    ASSERT_EQ(d.steps.size(), 3u);
    EXPECT_EQ(d.steps[0].type(), "message");
    EXPECT_EQ(d.steps[0].content(), "look");
    EXPECT_EQ(d.steps[1].content(), "file");
    EXPECT_EQ(d.steps[1].arguments(), R"({"a":1})");
    // A finished run leaves the unanswered call's content empty; a closed channel marks it as
    // interrupted.
    EXPECT_EQ(d.steps[2].content(), finished ? "" : std::string(agent::run_steps::kInterrupted)) << finished;
  }
}

TEST_F(Drain, BudgetEndsAStalledRun) {
  runtime::ManualClock held(runtime::ManualClock::Mode::kHeld);
  Source src{{text("so far")}, /*hold=*/true};
  const auto deadline = runtime::saturating_deadline(held.now(), seconds(600));
  std::optional<ChildDrain> got;
  // block_on holds its thread until the drain ends, so the drain gets one of its own and this
  // thread stays free to move the clock.
  std::thread t([&] { got = rt_->block_on(drain_child(src.next(), held, deadline)); });
  held.wait_for_sleeps(2);  // the first sleep lost to the delta, the second waits
  held.advance(seconds(600));
  // got is written by the other thread and may be read only after this join.
  t.join();
  EXPECT_EQ(got->status, kTimeout);
  EXPECT_EQ(got->streamed_text, "so far");
}

TEST_F(Drain, BudgetEndsANonstopStream) {
  runtime::ManualClock held(runtime::ManualClock::Mode::kHeld);
  const auto deadline = runtime::saturating_deadline(held.now(), seconds(10));
  int sent = 0;
  NextEvent next = [&]() -> boost::asio::awaitable<std::optional<AgentEvent>> {
    // This source is always ready, so the race against the timer cannot be relied on to stop it;
    // the check before each receive has to.
    held.advance(seconds(1));  // every delta arrives a second later
    ++sent;
    co_return text(".");
  };
  ChildDrain d = rt_->block_on(drain_child(std::move(next), held, deadline));
  EXPECT_EQ(d.status, kTimeout);
  // Receives begin at seconds 0 to 9. After the tenth the clock stands at 10, the deadline, so an
  // eleventh is never asked for. The count is of calls to next, not of deltas kept.
  EXPECT_EQ(sent, 10);
}

TEST(FailureResult, Texts) {
  const std::string four_byte = "\xF0\x9F\x98\x80";
  // 8192 + 2048 bytes, the longest text that is kept whole.
  std::string exact(10240, 'x');
  // One byte over the limit, with the four-byte character at bytes 8190 to 8193. A head of 8192
  // bytes would end in its middle, and a tail of 2048 bytes would begin at 8193, on its last byte.
  // Both cuts have to move off it, which leaves 8190 and 2047 bytes.
  std::string over = std::string(8190, 'a') + four_byte + std::string(2047, 'z');  // 10,241 bytes
  EXPECT_EQ(failure_result("", "", "s-1"), "(no response — see session s-1)");
  // Blank output is treated like none: no heading for partial output appears.
  EXPECT_EQ(failure_result("", " \n", "s-1"), "(no response — see session s-1)");
  EXPECT_EQ(failure_result("boom", "out", "s-1"), "boom\n\nOutput before the run ended:\nout");
  EXPECT_EQ(failure_result("boom", exact, "s-1"), "boom\n\nOutput before the run ended:\n" + exact);
  const std::string cut = failure_result("boom", over, "s-1");
  EXPECT_THAT(cut, ::testing::HasSubstr(std::string(8190, 'a') + "\n…["));
  EXPECT_THAT(cut, ::testing::EndsWith("]…\n" + std::string(2047, 'z')));
  EXPECT_THAT(cut, ::testing::Not(::testing::HasSubstr("\xF0")));  // no half character on either side
}

TEST(CallScope, AbortsTrackedRunsOnceCancelled) {
  auto rt = runtime::testing::make_runtime(1);
  runtime::Notify never;
  // Both runs wait for something that never comes, so an abort is the only thing that can end
  // them.
  auto body = [&]() -> boost::asio::awaitable<void> { co_await never.wait(); };
  auto before = runtime::spawn(rt->executor(), body());
  auto after = runtime::spawn(rt->executor(), body());
  CallScope scope;
  scope.track(before.abort_handle());
  EXPECT_FALSE(scope.cancelled());
  scope.cancel();
  EXPECT_TRUE(scope.cancelled());
  // Tracked after the cancel, so track() itself has to abort the run; the first one was aborted by
  // cancel().
  scope.track(after.abort_handle());
  // A join without a value means the run was aborted. Had an abort not arrived, the join would
  // hang instead of failing.
  EXPECT_FALSE(rt->block_on(before.join()).has_value());
  EXPECT_FALSE(rt->block_on(after.join()).has_value());
}

class RunSubagent : public ::testing::Test {
 protected:
  SubagentResult run(ChildInputs in) { return live_.rt->block_on(run_subagent(live_.ctx, std::move(in))); }
  // Runs `in` on a thread of its own; get() it once the test moved time on.
  std::future<SubagentResult> start(ChildInputs in) {
    // The launch policy forces a real thread; a deferred call would not start before get(), and
    // the test would wait for a model request that never comes. The lambda is mutable because it
    // moves the inputs out.
    return std::async(std::launch::async, [this, in = std::move(in)]() mutable { return run(std::move(in)); });
  }

  testing::LiveChildren live_;
};

TEST_F(RunSubagent, SessionNotCreated) {
  // Fails one call only, so a second attempt would have succeeded and been counted below.
  live_.wm->fail_next("CreateSubagentSession", 1, grpc::StatusCode::UNAVAILABLE, "down");
  SubagentResult r = run(live_.inputs("explore", "find it"));
  EXPECT_EQ(r.status, kError);
  EXPECT_THAT(r.result, ::testing::StartsWith("failed to create subagent session: "));
  // The text in between comes from the transport's error, so just the fixed start and end are
  // compared.
  EXPECT_THAT(r.result, ::testing::EndsWith("; child was not started (no synthetic session id)"));
  EXPECT_EQ(r.session_id, "");
  EXPECT_EQ(r.title, "Look");
  const auto sent = live_.sent<proto::CreateSubagentSessionRequest>("CreateSubagentSession");
  ASSERT_EQ(sent.size(), 1u);  // one attempt
  EXPECT_EQ(sent[0].parent_session_id(), "parent");
  EXPECT_EQ(sent[0].parent_message_id(), "am-parent");
  EXPECT_EQ(sent[0].subagent_name(), "explore");
  EXPECT_EQ(sent[0].subagent_title(), "Look");
  EXPECT_EQ(sent[0].user_id(), "user-1");

  // A reply that succeeds but carries no ids has to count as a failure too.
  live_.wm->set_replies("CreateSubagentSession", std::vector<proto::CreateSubagentSessionResponse>{{}});
  r = run(live_.inputs("explore", "find it"));
  EXPECT_EQ(r.status, kError);
  EXPECT_EQ(r.result, "CreateSubagentSession returned empty session ids; child was not started");
  // Covers both failures above: with no session there is no message to finalise and no model to
  // ask.
  EXPECT_TRUE(live_.wm->calls_of("FinalizeMessage").empty());
  EXPECT_EQ(live_.llm.requests().size(), 0u);
}

TEST_F(RunSubagent, EndedCallSendsNothing) {
  ChildInputs in = live_.inputs("explore", "find it");
  in.scope->cancel();
  SubagentResult r = run(std::move(in));
  EXPECT_EQ(r.status, kError);
  // Not even the session is created: the scope is checked before the first request.
  EXPECT_TRUE(live_.wm->calls().empty());
}

// A whole run: the child's own session keys its model requests, tools,
// events, run record and finalisation.
TEST_F(RunSubagent, ADoneChildIsKeptUnderItsOwnSession) {
  std::ofstream(live_.root / "config.txt") << "port=8080\n";
  // Puts the parent among the active runs. Without it the child would be aborted on registering,
  // as the last test shows.
  live_.start_parent();
  live_.route("find the port");
  // Replies queue up per prompt: the first asks for the read tool, the second answers once the
  // file's text has been sent back. That makes the two requests counted below.
  live_.llm.push("find the port", fake_llm::tool_call_stream({{"call_r", "read", R"({"path":"config.txt"})"}}));
  live_.llm.push("find the port", fake_llm::text_stream({"The port ", "is 8080."}, 30, 7));

  Config config;
  config.settings.usage_provider = "openrouter";  // the parent's settings bill the child
  live_.ctx->config = std::make_shared<const Config>(config);

  SubagentResult r = run(live_.inputs("explore", "find the port"));
  EXPECT_EQ(r.status, kDone) << r.result;
  EXPECT_EQ(r.result, "The port is 8080.");
  EXPECT_EQ(r.session_id, "s-1");
  EXPECT_EQ(r.assistant_message_id, "am-1");
  EXPECT_GT(r.input_tokens, 0u);

  const std::vector<fake_llm::RecordedRequest> requests = live_.llm.requests("find the port");
  ASSERT_EQ(requests.size(), 2u);
  for (const fake_llm::RecordedRequest& req : requests) {
    const nlohmann::json body = req.json();
    // Shows that the model was bound to the child's session and not to the parent's.
    EXPECT_EQ(body["prompt_cache_key"], "s-1");
    EXPECT_THAT(body["messages"][0]["content"].dump(), ::testing::HasSubstr("You are the **explore** subagent."));
    std::vector<std::string> names;
    for (const auto& t : body["tools"]) names.push_back(t["function"]["name"]);
    // The explore role's tools, search_skills (which every allow-list keeps) among them.
    EXPECT_EQ(names, (std::vector<std::string>{"search_skills", "load_skill", "read", "grep", "find_files", "list_dir",
                                               "webfetch", "websearch"}));
  }

  // Every published event of the child carries the parent link, the start first.
  const std::vector<nlohmann::ordered_json> events = live_.events_of("s-1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["type"], "subagent_started");
  for (const auto& e : events) {
    EXPECT_EQ(e["data"]["parent_session_id"], "parent") << e;
    EXPECT_EQ(e["data"]["parent_message_id"], "am-parent") << e;
    EXPECT_EQ(e["data"]["subagent_name"], "explore") << e;
    EXPECT_EQ(e["data"]["subagent_title"], "Look") << e;
  }

  const auto runs = live_.sent<proto::CreateAgentRunRequest>("CreateAgentRun");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].message_id(), "am-1");
  EXPECT_EQ(runs[0].session_id(), "s-1");
  EXPECT_EQ(runs[0].content(), "The port is 8080.");
  // The tool call with its result, then the answer. The answer was both streamed and given as the
  // final text, yet is stored once.
  ASSERT_EQ(runs[0].steps_size(), 2);
  EXPECT_EQ(runs[0].steps(0).name(), "read");
  EXPECT_THAT(runs[0].steps(0).content(), ::testing::HasSubstr("port=8080"));
  EXPECT_EQ(runs[0].steps(1).content(), "The port is 8080.");

  const auto fin = live_.sent<proto::FinalizeMessageRequest>("FinalizeMessage");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].session_id(), "s-1");
  EXPECT_EQ(fin[0].message_id(), "am-1");
  EXPECT_EQ(fin[0].status(), "done");
  EXPECT_EQ(fin[0].content(), "The port is 8080.");
  EXPECT_TRUE(fin[0].completed());
  EXPECT_EQ(fin[0].user_id(), "user-1");
  EXPECT_EQ(fin[0].model(), "fake-model");
  EXPECT_EQ(fin[0].provider(), "openrouter");
  // The stored usage and the usage told to the parent come from the same drain and have to agree.
  EXPECT_EQ(fin[0].input_tokens(), r.input_tokens);
  EXPECT_EQ(fin[0].output_tokens(), r.output_tokens);
  live_.wm->with_state([](test_support::FakeState& st) { EXPECT_EQ(st.sessions.at("s-1").messages[0].status, "done"); });

  const manager::ActiveRunAborts::Snapshot left = live_.registered();
  // Clearing the child must leave the parent's own registration in place.
  EXPECT_EQ(left.runs, std::set<std::string>{"parent"});
  EXPECT_TRUE(left.children.empty());
}

// What the rows of a child's tools were made for, one line per row.
std::vector<std::string> g_made;
std::vector<std::shared_ptr<tools::skills::LoadedSkills>> g_loaded;  // kept, so no two share an address

tools::ToolFactory record(const tools::RunToolContext& c) {
  g_made.push_back(c.session_id + " " + c.assistant_message_id + " " + c.root.string());
  g_loaded.push_back(c.skills != nullptr ? c.skills->loaded : nullptr);
  // An empty factory: the row is asked but nothing is offered, so g_made alone tells which rows
  // were reached.
  return {};
}

// Each child's tools are made from the rows of its role's set (not those the
// build makes itself) for its own session, message and loaded skills.
TEST_F(RunSubagent, AChildsToolsAreMadeFromItsRolesRowsForItsSession) {
  using enum tools::Section;
  // One row for each way through the filter: in the role's set, in another set, in no set, and in
  // the set but made by the build itself. Only the first should reach record().
  live_.ctx->rows = {
      {"in_set", {.section = kRun, .order = 1, .children = tools::kReadingChildren}, tools::every_run, record, nullptr},
      {"other_role", {.section = kRun, .order = 2, .children = tools::kWritingChildren}, tools::every_run, record,
       nullptr},
      {"no_role", {.section = kRun, .order = 3}, tools::every_run, record, nullptr},
      {"own", {.section = kFiles, .order = 1, .children = tools::kReadingChildren}, tools::every_run, record, nullptr},
  };
  // These are globals and would otherwise carry over entries from an earlier run of the test.
  g_made.clear();
  g_loaded.clear();
  build::AgentBuild a, b;
  offer_child_tools(a, *live_.ctx, *find_spec("explore"), "child-a", "am-a");
  // A second role that also reads, so "in_set" is made once for each child while the other three
  // rows are made for neither.
  offer_child_tools(b, *live_.ctx, *find_spec("review"), "child-b", "am-b");
  const std::string root = live_.root.string();
  EXPECT_EQ(g_made, (std::vector<std::string>{"child-a am-a " + root, "child-b am-b " + root}));
  ASSERT_EQ(g_loaded.size(), 2u);
  EXPECT_NE(g_loaded[0], nullptr);
  // With a shared set, a skill loaded by one child would count as loaded for the other.
  EXPECT_NE(g_loaded[0], g_loaded[1]);

  // The table's own rows bind the child's session.
  live_.ctx->rows = tools::registry::rows();
  build::AgentBuild built;
  offer_child_tools(built, *live_.ctx, *find_spec("explore"), "child-a", "am-a");
  std::vector<std::string> offered;
  for (const auto& [name, tool] : built.offered) offered.push_back(name);
  // read, grep and the other file tools are missing although the role allows them: the build makes
  // those itself. The names come in the map's order.
  EXPECT_EQ(offered, (std::vector<std::string>{"load_skill", "webfetch", "websearch"}));
  tools::ToolGate gate;
  tools::testing::ToolRunner runner;
  // The binding can be seen only in what a tool sends, so each one is made and called, and its
  // request is read back below.
  EXPECT_FALSE(runner.call(*built.offered.at("webfetch").make(gate), R"({"url":"u"})").is_error);
  EXPECT_FALSE(runner.call(*built.offered.at("websearch").make(gate), R"({"query":"q"})").is_error);
  EXPECT_EQ(live_.sent<proto::WebFetchRequest>("WebFetch").at(0).session_id(), "child-a");
  EXPECT_EQ(live_.sent<proto::WebSearchRequest>("WebSearch").at(0).session_id(), "child-a");
}

// A child's load_skill asks for the catalog versions the parent run was
// given: a cached copy of another version is downloaded again, and a slug
// the catalog did not list is unknown.
TEST_F(RunSubagent, AChildsLoadSkillAsksForTheParentsCatalogVersions) {
  const std::filesystem::path ws = live_.root / "ws";
  for (const char* slug : {"marketing/seo-audit", "team/unlisted"}) {
    const std::filesystem::path folder = ws / "skills/__builtin" / slug;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "SKILL.md") << "---\nname: x\ndescription: d\n---\nCached body.\n";
    // Both folders hold a complete cached copy at version 1, so the two answers can differ only
    // through the catalog.
    std::ofstream(folder / ".tolvo-version") << "1";
  }
  tools::skills::SkillParts skills;
  // Asks for version 2 of one slug and does not list the other.
  skills.catalog_versions = {{"marketing/seo-audit", "2"}};
  ChildRunParts parts;
  parts.aborts = live_.aborts;
  parts.workers = live_.rt->executor();
  tools::RunToolContext c;
  c.client = live_.ctx->client;
  c.root = live_.root;
  c.dirs.workspace_root = ws;
  c.sandbox = live_.ctx->sandbox;
  c.skills = &skills;
  c.children = &parts;
  build::AgentBuild built;
  // Goes through child_context() and not the fixture's own context, so the passing on of the
  // versions from the run's skills is tested as well.
  offer_child_tools(built, *child_context(c), *find_spec("explore"), "child-a", "am-a");
  tools::ToolGate gate;
  const std::shared_ptr<llm::Tool> load_skill = built.offered.at("load_skill").make(gate);
  tools::testing::ToolRunner runner;
  const tools::testing::Answer listed = runner.call(*load_skill, R"({"name":"marketing/seo-audit"})");
  // The answer speaks of a download and not of "Cached body.", so the copy at version 1 was not
  // accepted.
  EXPECT_THAT(listed.text, ::testing::StartsWith("download skill `marketing/seo-audit`: ")) << listed.text;
  const auto asked = live_.sent<proto::DownloadSkillRequest>("DownloadSkill");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].skill_path(), "marketing/seo-audit");
  const tools::testing::Answer unlisted = runner.call(*load_skill, R"({"name":"team/unlisted"})");
  // A copy in the cache is not enough: the slug has to be in the catalog the parent was given.
  EXPECT_THAT(unlisted.text, ::testing::StartsWith("unknown skill `team/unlisted`.")) << unlisted.text;
}

// A child runs within its parent's trace: its tool calls are child spans of
// the parent run's transaction, named after their tools.
TEST_F(RunSubagent, AChildsToolCallsAreSpansOfItsParentsTransaction) {
  reporting::FakeServer server;
  reporting::Options o;
  o.dsn = *reporting::parse_dsn(server.dsn());
  // Samples every transaction, so the one below is certain to be sent.
  o.traces_sample_rate = 1;
  std::shared_ptr<reporting::Client> reports = reporting::Client::create(o);
  auto hub = std::make_shared<reporting::Hub>(reports);
  const reporting::Span tx = hub->start_transaction({"agent.run", "gen_ai.invoke_agent"});
  hub->set_span(tx);  // the parent run's scope, here the process's
  telemetry::set_process_hub(hub);
  std::ofstream(live_.root / "config.txt") << "port=8080\n";
  live_.start_parent();
  live_.route("find the port");
  live_.llm.push("find the port", fake_llm::tool_call_stream({{"call_r", "read", R"({"path":"config.txt"})"}}));
  live_.llm.push("find the port", fake_llm::text_stream({"The port is 8080."}));

  SubagentResult r = run(live_.inputs("explore", "find the port"));
  ASSERT_EQ(r.status, kDone) << r.result;
  // The child's spans travel inside the parent's transaction, which is sent once it finishes; so
  // the child has to be done first.
  tx.finish();
  // The hub belongs to the whole process and would otherwise go on collecting from later tests.
  telemetry::set_process_hub(nullptr);
  ASSERT_TRUE(reports->flush(std::chrono::seconds(10)));
  const std::vector<reporting::EnvelopeItem> sent = server.items_of("transaction");
  ASSERT_EQ(sent.size(), 1u);
  const reporting::Json& spans = sent[0].payload["spans"];
  // The child made one tool call, so one span is expected; the model requests add none here.
  ASSERT_EQ(spans.size(), 1u) << spans;
  EXPECT_EQ(spans[0]["op"], "gen_ai.execute_tool");
  EXPECT_EQ(spans[0]["description"], "read");
  EXPECT_EQ(spans[0]["status"], "ok");
  EXPECT_EQ(spans[0]["parent_span_id"], tx.span_id());
}

// The budget ends a child whose model went quiet: its message is finalised
// "stopped" and its end event published by the child run itself.
TEST_F(RunSubagent, AStalledChildIsStoppedAtItsBudget) {
  live_.start_parent();
  live_.route("wait forever");
  fake_llm::ScriptedResponse quiet = fake_llm::text_stream({"never sent"});
  quiet.stall_after = 1;
  live_.llm.push("wait forever", quiet);

  std::future<SubagentResult> child = start(live_.inputs("explore", "wait forever"));
  // By now the child has its session, its agent and a running request, so the timeout hits a model
  // call in progress.
  ASSERT_TRUE(live_.llm.wait_requests("wait forever", 1, std::chrono::seconds(30)));
  live_.clock->wait_for_sleepers(1);  // the budget runs
  // Exactly the budget: reaching the deadline is enough to end the child.
  live_.clock->advance(std::chrono::seconds(600));
  const SubagentResult r = child.get();
  EXPECT_EQ(r.status, kTimeout);
  // No heading for partial output follows, as no text had reached the drain.
  EXPECT_EQ(r.result, "exceeded 600s wall-clock budget; aborted. See session s-1 for partial work.");
  // The model call was dropped: a stalled reply ends only when its client goes.
  EXPECT_TRUE(live_.llm.wait_ended("wait forever", 1, std::chrono::seconds(30)));

  const auto fin = live_.sent<proto::FinalizeMessageRequest>("FinalizeMessage");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].session_id(), "s-1");
  EXPECT_EQ(fin[0].message_id(), "am-1");
  EXPECT_EQ(fin[0].status(), "stopped");
  EXPECT_EQ(fin[0].content(), "");
  EXPECT_FALSE(fin[0].completed());
  EXPECT_EQ(fin[0].user_id(), "user-1");
  EXPECT_EQ(fin[0].model(), "fake-model");
  // The configuration is left as it comes here, so this is its default provider.
  EXPECT_EQ(fin[0].provider(), "litellm");
  // Usage is taken from the done event, which a stopped child never sends.
  EXPECT_EQ(fin[0].input_tokens() + fin[0].output_tokens() + fin[0].cache_read_tokens() +
                fin[0].cache_write_tokens() + fin[0].reasoning_tokens(),
            0u);
  // The run record is stored for a stopped child too, so its session does not stay without one.
  EXPECT_EQ(live_.sent<proto::CreateAgentRunRequest>("CreateAgentRun").size(), 1u);

  std::vector<nlohmann::ordered_json> ends;
  for (const auto& e : live_.events_of("s-1")) {
    if (e["type"] == "agent_end") ends.push_back(e);
  }
  // Exactly one: the aborted run must not publish an end of its own beside the one from
  // persist_child.
  ASSERT_EQ(ends.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ends[0]["data"].items()) keys.push_back(k);
  // Compared as a list, so the order of the keys is fixed along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "message_id", "content", "success", "error",
                                            "parent_session_id", "parent_message_id", "subagent_name",
                                            "subagent_title"}));
  EXPECT_EQ(ends[0]["data"]["success"], false);
  // The parent's result and the child's end event have to tell the same story.
  EXPECT_EQ(ends[0]["data"]["error"], r.result);
  EXPECT_TRUE(live_.registered().children.empty());
}

// Without an assistant message the child still runs, but nothing is stored
// under it and no end event is made up.
TEST_F(RunSubagent, WithoutAnAssistantMessageNothingIsKept) {
  live_.start_parent();
  proto::CreateSubagentSessionResponse only_session;
  // The message id is left empty, which is accepted, unlike an empty session id.
  only_session.set_session_id("s-solo");
  live_.wm->set_replies("CreateSubagentSession", std::vector<proto::CreateSubagentSessionResponse>{only_session});
  live_.route("wait forever");
  fake_llm::ScriptedResponse quiet = fake_llm::text_stream({"never sent"});
  quiet.stall_after = 0;
  live_.llm.push("wait forever", quiet);

  std::future<SubagentResult> child = start(live_.inputs("explore", "wait forever", ""));
  ASSERT_TRUE(live_.llm.wait_requests("wait forever", 1, std::chrono::seconds(30)));
  // The child really runs, under the one id it was given.
  EXPECT_EQ(live_.llm.requests("wait forever")[0].json()["prompt_cache_key"], "s-solo");
  live_.clock->wait_for_sleepers(1);
  live_.clock->advance(std::chrono::seconds(600));
  const SubagentResult r = child.get();
  EXPECT_EQ(r.status, kTimeout);
  EXPECT_EQ(r.session_id, "s-solo");
  // The empty title and message id are left out of the JSON instead of being written as empty
  // strings. The result can be pasted in unescaped because the budget text holds no quote or
  // backslash.
  EXPECT_EQ(to_json(r).dump(), nlohmann::ordered_json::parse(R"({"name":"explore","session_id":"s-solo",)"
                                                              R"("status":"timeout","result":")" + r.result +
                                                              R"(","input_tokens":0,"output_tokens":0})").dump());
  EXPECT_TRUE(live_.wm->calls_of("CreateAgentRun").empty());
  EXPECT_TRUE(live_.wm->calls_of("FinalizeMessage").empty());
  // Other events of the session are allowed; the loop rules out just the end event.
  for (const auto& e : live_.events_of("s-solo")) EXPECT_NE(e["type"], "agent_end");
}

// A child whose parent's run has already ended is stopped at once.
TEST_F(RunSubagent, AChildOfAnEndedParentIsAbortedAtOnce) {
  // start_parent() is not called, so the registry knows no running parent when the child
  // registers.
  live_.route("too late");
  fake_llm::ScriptedResponse held = fake_llm::text_stream({"never sent"});
  // The reply is held back, so the child cannot finish by itself before the abort reaches it.
  held.hold_after = 0;
  live_.llm.push("too late", held);
  const SubagentResult r = run(live_.inputs("explore", "too late"));
  EXPECT_EQ(r.status, kError);
  // The abort closes the channel without an event. There is then no error text and no output,
  // which leaves the fallback line. The clock was never moved, so the status is an error and not a
  // timeout.
  EXPECT_EQ(r.result, "(no response — see session s-1)");
  const auto fin = live_.sent<proto::FinalizeMessageRequest>("FinalizeMessage");
  ASSERT_EQ(fin.size(), 1u);
  // An aborted child still goes through persist_child, so its message is closed and not left
  // running.
  EXPECT_EQ(fin[0].status(), "stopped");
  const manager::ActiveRunAborts::Snapshot left = live_.registered();
  // Registering a child must not bring its ended parent back into the list.
  EXPECT_TRUE(left.runs.empty());
  EXPECT_TRUE(left.children.empty());
}

}  // namespace
}  // namespace tolvo::agent::subagents
