/*
 * Drives spawn_stream from end to end against a scripted model proxy and a fake workspace manager,
 * and checks two views of a run: the events its consumer pulled and the events it published. The
 * fixture's run() is the shared path: a coroutine on the runtime drains the stream while the test
 * thread may steer it, and the published calls are read once the stream has ended. Time stands
 * still unless a test advances the clock, so a test first waits until the run has begun a sleep of
 * a known length, then advances. Tests script the model's replies and set the tools before they
 * start a run.
 */
#include "src/agent/stream/stream.h"

#include <array>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/http/client.h"
#include "lib/reporting/client.h"
#include "lib/reporting/fake_server.h"
#include "lib/reporting/hub.h"
#include "lib/runtime/notify.h"
#include "lib/runtime/test_support.h"
#include "src/agent/tool_media/store.h"
#include "src/agent/tools/gate.h"
#include "src/error_public/markers.h"
#include "src/telemetry/hub.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::stream {
namespace {

namespace asio = boost::asio;
namespace fake = fake_llm;
namespace fs = std::filesystem;
using event::AgentEvent;
using nlohmann::json;
using test_support::FakeWorkspaceManager;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<uint64_t>;

// A held manual clock that also lets a test wait for a sleep of a given length.
class TestClock : public runtime::Clock {
 public:
  // Throwing here stands in for a crash inside the run task. sleep_until reads inner_ directly, so
  // it still measures lengths correctly while broken_ is set.
  time_point now() const override {
    if (broken_) throw std::runtime_error("clock broke");
    return inner_.now();
  }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    {
      // The length is recorded before the inner sleep begins, and the lock is dropped before the
      // co_await so that no mutex is held across a suspension. The deadline is absolute, so an
      // advance that lands between the two steps still counts towards it.
      std::lock_guard lock(mu_);
      lengths_.push_back(deadline - inner_.now());
    }
    changed_.notify_all();
    co_await inner_.sleep_until(deadline);
  }
  // Blocks until a sleep of `length` has begun since the last match.
  void wait_for_sleep(duration length) {
    // seen_ is a cursor that moves past lengths that do not match as well as past the match. Waits
    // must therefore follow the order in which the sleeps begin, and a second wait for the same
    // length needs a second sleep. There is no timeout: a sleep that does not come blocks the
    // test.
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] {
      for (; seen_ < lengths_.size(); ++seen_) {
        // Returning skips the loop's own increment, so the cursor is stepped here; otherwise the
        // next wait would match this same sleep again.
        if (lengths_[seen_] == length) return ++seen_, true;
      }
      return false;
    });
  }
  void advance(duration d) { inner_.advance(d); }
  // Not guarded by mu_, so set it before a run starts, while no other thread reads the clock.
  bool broken_ = false;

 private:
  runtime::ManualClock inner_{runtime::ManualClock::Mode::kHeld};
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<duration> lengths_;  // guarded by mu_
  size_t seen_ = 0;                // guarded by mu_
};

// Answers with a fixed text; `release` (when set) must be notified first.
// `can_pause` is what its descriptor says of pauses and denials.
class TextTool : public llm::Tool {
 public:
  TextTool(std::string name, std::string answer, bool can_pause = false)
      : name_(std::move(name)), answer_(std::move(answer)), can_pause_(can_pause) {}
  llm::ToolDefinition definition() const override { return {name_, "test tool", json{{"type", "object"}}}; }
  llm::ToolDescriptor descriptor() const override { return {definition(), can_pause_}; }
  asio::awaitable<llm::ToolOutput> call(const llm::ToolContext&, std::string) override {
    // The promise can be fulfilled once, so a tool with store_image set may be called just once; a
    // second set_value would throw.
    if (store_image) {
      stored = *tool_media::store_tool_image_base64(crypto::base64_encode("img"), "image/png");
      stored_event.set_value();
    }
    // The local copy keeps the Notify alive for as long as this coroutine is suspended on it.
    // Without a release the tool answers at once.
    if (auto r = release) co_await r->wait();
    // As the gate does: a pausing answer of a tool that can pause ends the loop.
    llm::ToolOutput out = llm::ToolOutput::text(answer_);
    // The marker counts anywhere in the answer, but without can_pause_ the same text is an
    // ordinary result.
    out.pauses_run = can_pause_ && answer_.find(PAUSED_MARKER) != std::string::npos;
    co_return out;
  }
  // Shared: an aborted run unwinds the call after the test body has moved on.
  std::shared_ptr<runtime::Notify> release;
  bool store_image = false;
  std::string stored;  // written before stored_event is set
  // Setting the promise publishes `stored` to the test thread, which must wait on the future
  // before it reads the path.
  std::promise<void> stored_event;

 private:
  std::string name_;
  std::string answer_;
  bool can_pause_;
};

// What a run left behind, in order. `published` covers every publish call the current fake has
// recorded, so a test that runs twice against one fake finds the first run's events in the second
// Outcome too.
struct Outcome {
  std::vector<AgentEvent> events;
  std::vector<json> published;
};

class StreamTest : public ::testing::Test {
 protected:
  StreamTest()
      : wm(FakeWorkspaceManager::start()),
        rt(runtime::testing::make_runtime()),
        clock(std::make_shared<TestClock>()) {
    // The client is bound to this fake's address. A test that replaces `wm` must rebuild the
    // client as well, or its events would still be addressed to the old fake.
    client = *manager::WorkspaceManagerClient::connect_lazy_with_token({}, wm->address(), "tok");
    http_ = *http::Client::create(rt->executor(), {});
    agent.client = std::make_shared<llm::Client>(http_, proxy.base_url(), "k");
    agent.model = "m";
  }

  // Copies the agent as it is now, so tools and hooks must be set before this call. The history
  // holds one message, "earlier", and the prompt is "go"; a run with one plain answer thus ends
  // with three messages in its history. "u1" comes back as in_reply_to.
  StreamArgs args() {
    return StreamArgs{std::make_shared<const llm::Agent>(agent), llm::Message::user("go"), {llm::Message::user("earlier")},
                      client, "s1", "m1", "u1", std::nullopt};
  }
  // With these defaults a wait with no tool running lasts 1800 s, and one with a tool in flight
  // 86400 + 60 = 86460 s, the length that tests pass to wait_for_sleep.
  StreamSettings settings(Seconds tool_wait = Seconds(86400)) { return {Seconds(1800), tool_wait, clock}; }

  // Runs one stream to its end; `during` runs on the test thread meanwhile.
  Outcome run(StreamArgs a, StreamSettings s, std::function<void(AgentStream&)> during = {}) {
    // Kept in this frame so that the test thread can reach the stream while the coroutine pulls
    // from it. The raw pointers handed to the coroutine stay valid because this function waits for
    // it to finish.
    std::optional<AgentStream> stream;
    std::promise<void> started;
    // Everything is passed as a parameter because parameters are copied into the coroutine's
    // frame, while captures would stay in the lambda object and be reached through it after each
    // suspension.
    auto consume = [](StreamTest* t, StreamArgs a, StreamSettings s, std::optional<AgentStream>* stream,
                      std::promise<void>* started) -> asio::awaitable<std::vector<AgentEvent>> {
      // The stream is in place before `started` is set, so `during` cannot see an empty optional.
      stream->emplace(spawn_stream(t->rt->executor(), std::move(a), std::move(s)));
      started->set_value();
      std::vector<AgentEvent> events;
      while (auto ev = co_await (*stream)->next()) events.push_back(std::move(*ev));
      co_return events;
    };
    auto f = asio::co_spawn(rt->executor(), consume(this, std::move(a), std::move(s), &stream, &started),
                            asio::use_future);
    started.get_future().wait();
    // Runs on the test thread, so it may block in wait_for_sleep without holding up the executor
    // that has to make that sleep happen.
    if (during) during(*stream);
    // Waits for the end of the stream and rethrows anything the coroutine threw. It has to come
    // before the calls are read, or the list could miss events still on their way.
    Outcome out{f.get(), {}};
    for (const auto& call : wm->calls_of("PublishAgentEvent")) {
      proto::PublishAgentEventRequest request;
      // EXPECT rather than ASSERT, because a gtest ASSERT can return only from a function with no
      // return value.
      EXPECT_TRUE(request.ParseFromString(call.request));
      out.published.push_back(json::parse(request.event_json()));
    }
    return out;
  }

  // Reduces published events to their types. A tool call also carries its status, as in
  // "agent_tool_call:running", so one list shows both the order and the outcome of calls.
  static std::vector<std::string> types(const std::vector<json>& published) {
    std::vector<std::string> out;
    for (const json& e : published) {
      std::string t = e["type"];
      if (t == "agent_tool_call") t += ":" + e["data"]["tool_status"].get<std::string>();
      out.push_back(t);
    }
    return out;
  }

  fake::FakeLlmProxy proxy;
  std::unique_ptr<FakeWorkspaceManager> wm;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<TestClock> clock;
  std::shared_ptr<manager::WorkspaceManagerClient> client;
  std::shared_ptr<http::Client> http_;
  llm::Agent agent;
};

TEST(ItemBudget, SaturatesAndOverflowsToNoDeadline) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  StreamSettings s{Seconds(1800), Seconds(86400), nullptr};
  EXPECT_EQ(item_budget(s, false), Seconds(1800));
  EXPECT_EQ(item_budget(s, true), Seconds(86460));
  // Adding the 60 s margin to max - 30 would wrap round to 29 s and time out almost at once; the
  // budget stays at max instead.
  s.tool_call_wait_timeout = Seconds(max - 30);
  EXPECT_EQ(item_budget(s, true), Seconds(max));
  const runtime::Clock::time_point now = runtime::ManualClock().now();
  EXPECT_EQ(item_deadline(now, Seconds(1800)), now + 1800s);
  // A time point cannot hold now + max seconds, so the result is no deadline at all, not an
  // overflowed one in the past.
  EXPECT_EQ(item_deadline(now, Seconds(max)), std::nullopt);
}

TEST_F(StreamTest, EndingsAndTheirLastEvents) {
  const struct {
    const char* name;
    fake::ScriptedResponse reply;
    std::string error;  // empty: Done
  } cases[] = {
      {"blank answer", fake::text_stream({"  "}), ""},
      {"empty answer", fake::text_stream({}), kEmptyResponse},
      {"model error", fake::json_response(500, {{"error", {{"message", "upstream exploded"}}}}),
       "model request failed with status 500: upstream exploded"},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case, so that the first and last published events belong to this case
    // and not to the one before.
    wm = FakeWorkspaceManager::start();
    client = *manager::WorkspaceManagerClient::connect_lazy_with_token({}, wm->address(), "tok");
    proxy.push(c.reply);
    Outcome out = run(args(), settings());
    ASSERT_FALSE(out.events.empty()) << c.name;
    const AgentEvent& last = out.events.back();
    const json& end = out.published.back();
    ASSERT_EQ(end["type"], "agent_end") << c.name;
    EXPECT_EQ(out.published.front()["data"]["in_reply_to"], "u1");
    if (c.error.empty()) {
      const auto& done = std::get<AgentEvent::Done>(last.value);
      // Two spaces count as an answer and are kept untrimmed; a reply with no text at all is the
      // error case.
      EXPECT_EQ(done.text(), "  ");
      EXPECT_TRUE(done.response.empty());  // kept once, in the history's last message
      ASSERT_TRUE(done.history);
      ASSERT_EQ(done.history->size(), 3u);  // the history, the prompt, the answer
      EXPECT_EQ(llm::joined_text(done.history->front()), "earlier");
      // The run made one model request, so its total input and the size of its last prompt are the
      // same number.
      EXPECT_EQ(done.input_tokens, 10u);
      EXPECT_EQ(done.last_prompt_tokens, 10u);
      EXPECT_EQ(end["data"]["success"], true);
      EXPECT_EQ(end["data"]["content"], "  ");
      EXPECT_FALSE(end["data"].contains("error"));
    } else {
      const auto& error = std::get<AgentEvent::Error>(last.value);
      // A substring match leaves room for text around the expected message. The published error
      // must then equal the consumer's text exactly.
      EXPECT_NE(error.text.find(c.error), std::string::npos) << c.name << ": " << error.text;
      EXPECT_EQ(end["data"]["success"], false);
      EXPECT_EQ(end["data"]["error"], error.text);
      EXPECT_FALSE(end["data"].contains("content"));
    }
  }
}

// The answer is kept once: the consumer and the publisher read the text
// that the history's last message lends, the published agent_end has the
// bytes of the whole event, and the text goes back into the history moved.
// An answer with escapes and a plain one (which the event copies as it is)
// give the same bytes as the event's JSON.
TEST_F(StreamTest, TheAnswerIsLentToConsumerAndPublisherAndTakenBackMoved) {
  // The first text has quotes, tabs, backslashes and newlines, all of which JSON must escape; the
  // second has none. Both hold two-byte characters. At 78890 and 62890 bytes they need many chunks
  // and are far too long for a string's inline buffer.
  std::string escaped, plain;
  for (int i = 0; i < 4000; ++i) {
    escaped += "line \"" + std::to_string(i) + "\" caf\xC3\xA9\t\\\n";
    plain += "line " + std::to_string(i) + " caf\xC3\xA9 ";
  }
  const event::ParentLink parent{"ps", "pm", "helper", ""};
  const struct {
    const char* name;
    std::optional<event::ParentLink> parent;
    const std::string& answer;
  } cases[] = {{"run", std::nullopt, escaped}, {"child run", parent, escaped}, {"plain answer", std::nullopt, plain}};
  for (const auto& c : cases) {
    const std::string& answer = c.answer;
    wm = FakeWorkspaceManager::start();
    client = *manager::WorkspaceManagerClient::connect_lazy_with_token({}, wm->address(), "tok");
    std::vector<std::string> writes;
    for (size_t at = 0, n = 0; at < answer.size(); at += n) {
      // A limit that falls inside the two bytes of an accented letter moves back to its start,
      // since half a character is not valid text for a chunk. The loop steps by the real length,
      // so the next piece begins exactly where this one ended.
      n = utf8::floor_boundary(answer, at + 7000) - at;  // pieces of whole characters
      writes.push_back(answer.substr(at, n));
    }
    proxy.push(fake::text_stream(writes));
    StreamArgs a = args();
    a.parent = c.parent;
    Outcome out = run(std::move(a), settings());
    auto& done = std::get<AgentEvent::Done>(out.events.back().value);
    EXPECT_EQ(done.text(), answer) << c.name;
    ASSERT_TRUE(done.history) << c.name;
    EXPECT_EQ(llm::joined_text(done.history->back()), "") << c.name;  // lent
    // The address is taken before the text goes back. A moved std::string of this length keeps its
    // heap buffer, so an equal address afterwards proves that no copy was made.
    const char* lent = done.text().data();
    done.restore_history();
    // text() has to work on both sides of restore_history: first from the lent text, then from the
    // history's last message.
    EXPECT_EQ(done.text(), answer) << c.name;
    ASSERT_NE(llm::sole_text(done.history->back()), nullptr) << c.name;
    EXPECT_EQ(*llm::sole_text(done.history->back()), answer) << c.name;
    EXPECT_EQ(llm::sole_text(done.history->back())->data(), lent) << c.name;  // moved, not copied

    // An ordered_json keeps insertion order where plain json would sort the keys. The comparison
    // is byte for byte, so the order written here is part of what is tested.
    nlohmann::ordered_json data = {{"session_id", "s1"}, {"message_id", "m1"}, {"content", answer},
                                   {"success", true},    {"input_tokens", 10},  {"output_tokens", 5}};
    if (c.parent) {
      // A child run's link fields come after the common ones; moving them would change the
      // expected bytes.
      data["parent_session_id"] = "ps";
      data["parent_message_id"] = "pm";
      data["subagent_name"] = "helper";
    }
    const nlohmann::ordered_json want = {{"type", "agent_end"}, {"data", data}};
    const auto calls = wm->calls_of("PublishAgentEvent");
    ASSERT_FALSE(calls.empty()) << c.name;
    proto::PublishAgentEventRequest last;
    ASSERT_TRUE(last.ParseFromString(calls.back().request)) << c.name;
    EXPECT_EQ(last.event_json(), want.dump()) << c.name;
  }
}

// A consumer that keeps the streamed text gets agent_end only after it let
// go of that text (agent_end holds the answer once more), or after the wait
// runs out; one that keeps nothing is not waited for.
TEST_F(StreamTest, AgentEndWaitsForTheReleaseOfAConsumerThatKeepsTheText) {
  enum class Then { kRelease, kWaitRunsOut, kNothingKept };
  const struct {
    const char* name;
    Then then;
  } cases[] = {{"released", Then::kRelease}, {"never released", Then::kWaitRunsOut}, {"nothing kept", Then::kNothingKept}};
  // Reads `wm` at the time of the call, so it follows the fake of the current case and can also be
  // used in the middle of a run.
  auto published_types = [this] {
    std::vector<std::string> out;
    for (const auto& call : wm->calls_of("PublishAgentEvent")) {
      proto::PublishAgentEventRequest request;
      EXPECT_TRUE(request.ParseFromString(call.request));
      out.push_back(json::parse(request.event_json())["type"]);
    }
    return out;
  };
  for (const auto& c : cases) {
    wm = FakeWorkspaceManager::start();
    client = *manager::WorkspaceManagerClient::connect_lazy_with_token({}, wm->address(), "tok");
    proxy.push(fake::text_stream({"the ", "answer"}));
    StreamArgs a = args();
    a.keeps_streamed_text = c.then != Then::kNothingKept;
    std::promise<AgentEvent::Done> got_done;
    // run() returns only after the stream has ended, but this test must hold the Done event while
    // the stream is still open, so it has its own consumer.
    auto consume = [](asio::any_io_executor ex, StreamArgs a, StreamSettings s,
                      std::promise<AgentEvent::Done>* got_done) -> asio::awaitable<void> {
      AgentStream stream = spawn_stream(ex, std::move(a), std::move(s));
      while (auto ev = co_await stream.next()) {
        // Moving the event out hands its `release` to the test thread. Left in `ev`, it would be
        // dropped at the end of this loop step and the wait would be over at once.
        if (auto* done = std::get_if<AgentEvent::Done>(&ev->value)) got_done->set_value(std::move(*done));
      }
    };
    auto ended =
        asio::co_spawn(rt->executor(), consume(rt->executor(), std::move(a), settings(), &got_done), asio::use_future);
    AgentEvent::Done done = got_done.get_future().get();
    EXPECT_EQ(done.text(), "the answer") << c.name;
    if (c.then == Then::kNothingKept) {
      EXPECT_EQ(done.release, nullptr) << c.name;
    } else {
      ASSERT_NE(done.release, nullptr) << c.name;
      // Without this wait the check below could pass merely because the run task had not got that
      // far yet.
      clock->wait_for_sleep(kReleaseWait);  // the run task waits; agent_end is not queued yet
      for (const std::string& type : published_types()) EXPECT_NE(type, "agent_end") << c.name;
      if (c.then == Then::kRelease) {
        // Dropping the handle is enough to end the wait: the clock is not advanced in this case.
        done.release.reset();
      } else {
        clock->advance(kReleaseWait);
      }
    }
    // When nothing is kept the clock has not moved either, so a run that waited for a release
    // would hang here.
    ended.get();
    const std::vector<std::string> published = published_types();
    ASSERT_FALSE(published.empty()) << c.name;
    EXPECT_EQ(published.back(), "agent_end") << c.name;
  }
}

TEST_F(StreamTest, CallsRegisteredHiddenQuietAndAnswered) {
  auto read = std::make_shared<TextTool>("read", "file body");
  // deny_me is the one tool here that may pause or deny, which is what lets its marker turn the
  // result into a denial.
  agent.tools = {read, std::make_shared<TextTool>("load_skill", "skill text"),
                 std::make_shared<TextTool>("tool_search", "found"),
                 std::make_shared<TextTool>("deny_me", std::string(DENIED_MARKER) + ": not today", true)};
  // All four calls come in one model turn. The "__internal_" prefix of the skill name is what
  // hides c2; a load_skill call with another name would be shown.
  proxy.push(fake::tool_call_stream({{"c1", "read", R"({"path":"a.txt"})"},
                                     {"c2", "load_skill", R"({"name":"__internal_x"})"},
                                     {"c3", "tool_search", R"({"q":"x"})"},
                                     {"c4", "deny_me", "{}"}}));
  proxy.push(fake::text_stream({"Done."}));
  Outcome out = run(args(), settings());

  std::vector<std::string> seen;
  for (const AgentEvent& ev : out.events) {
    if (const auto* c = std::get_if<AgentEvent::ToolCall>(&ev.value)) seen.push_back("call " + c->id);
    if (const auto* r = std::get_if<AgentEvent::ToolResult>(&ev.value)) seen.push_back("result " + r->id + " " + r->text);
  }
  // c2 is hidden: no events at all. c3 is quiet: agent events only.
  const std::vector<std::string> want_events = {"call c1", "call c3", "call c4", "result c1 file body",
                                                "result c3 found", "result c4 not today"};
  EXPECT_EQ(seen, want_events);
  // The two running entries are c1 and c4. That puts c1's completion at index 3 and c4's denial at
  // index 4, which the checks below rely on.
  const std::vector<std::string> want_published = {
      "agent_start", "agent_tool_call:running", "agent_tool_call:running", "agent_tool_call:completed",
      "agent_tool_call:denied", "agent_message", "agent_end"};
  EXPECT_EQ(types(out.published), want_published);
  const json& completed = out.published[3]["data"];
  EXPECT_EQ(completed["tool_call_id"], "c1");
  EXPECT_EQ(completed["tool_name"], "read");
  EXPECT_EQ(completed["tool_arguments"], R"({"path":"a.txt"})");
  EXPECT_EQ(completed["content"], "file body");
  EXPECT_TRUE(completed["duration_ms"].is_number_unsigned());
  EXPECT_EQ(out.published[4]["data"]["content"], "not today");
  EXPECT_TRUE(std::holds_alternative<AgentEvent::Done>(out.events.back().value));
}

TEST_F(StreamTest, AnIdAlreadyAnsweredIsNotRegisteredAgain) {
  agent.tools = {std::make_shared<TextTool>("read", "body")};
  proxy.push(fake::tool_call_stream({{"c1", "read", R"({"path":"a"})"}}));
  proxy.push(fake::tool_call_stream({{"c1", "read", R"({"path":"b"})"}}));  // the id again, in a later turn
  proxy.push(fake::text_stream({"Done."}));
  Outcome out = run(args(), settings());
  size_t calls = 0, results = 0;
  for (const AgentEvent& ev : out.events) {
    calls += std::holds_alternative<AgentEvent::ToolCall>(ev.value);
    results += std::holds_alternative<AgentEvent::ToolResult>(ev.value);
  }
  // The second request is not announced as a call, yet its tool runs and its result is delivered,
  // hence one call and two results.
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(results, 2u);
  const std::vector<std::string> want = {"agent_start", "agent_tool_call:running", "agent_tool_call:completed",
                                         "agent_tool_call:completed", "agent_message", "agent_end"};
  ASSERT_EQ(types(out.published), want);
  // The second result belongs to no registered call.
  const json& unregistered = out.published[3]["data"];
  // Closing the first call erased its record. For an id that is not pending, ToolCalls::close
  // returns an empty call started at the moment of closing, hence the blank name and arguments and
  // the zero duration.
  EXPECT_EQ(unregistered["tool_name"], "");
  EXPECT_EQ(unregistered["tool_arguments"], "");
  EXPECT_EQ(unregistered["duration_ms"], 0);
}

TEST_F(StreamTest, WholeReasoningOfAStreamedIndexIsNotSentAgain) {
  fake::ScriptedResponse reply;
  // The first chunk streams "thinking" as a delta. The second then brings two whole blocks: the
  // one at index 0 repeats what was streamed and must be dropped, the one at index 1 is new and
  // must be sent.
  reply.writes = {fake::sse(fake::chunk({{"reasoning_content", "thinking"}})),
                  fake::sse(fake::chunk({{"thinking_blocks", json::array({{{"type", "thinking"}, {"thinking", "thinking"}},
                                                                          {{"type", "thinking"}, {"thinking", "more"}}})}})),
                  fake::sse(fake::chunk({{"content", "Answer."}}, "stop")), fake::sse(fake::usage_chunk(5, 2)),
                  fake::sse_done()};
  proxy.push(reply);
  Outcome out = run(args(), settings());
  std::vector<std::string> reasoning;
  for (const AgentEvent& ev : out.events) {
    if (const auto* r = std::get_if<AgentEvent::ReasoningDelta>(&ev.value)) reasoning.push_back(r->text);
  }
  EXPECT_EQ(reasoning, (std::vector<std::string>{"thinking", "more"}));
  const std::vector<std::string> want = {"agent_start", "agent_thought", "agent_message", "agent_end"};
  ASSERT_EQ(types(out.published), want);
  // Both pieces are published as one thought, joined with nothing between them.
  EXPECT_EQ(out.published[1]["data"]["content"], "thinkingmore");
}

// Rejects the first `count` model turns.
class RejectingHook : public llm::Hook {
 public:
  explicit RejectingHook(uint64_t count) : count_(count) {}
  uint32_t observes() const override { return llm::kTurnFinishedKind; }
  asio::awaitable<llm::TurnAnswer> on_turn_finished(const llm::RunContext& ctx, const llm::Message&) override {
    // Turns count from 1: with a count of 2, turns 1 and 2 are asked for again and turn 3 is
    // accepted.
    if (ctx.turn <= count_) co_return llm::RetryTurn{};
    co_return llm::Accept{};
  }

 private:
  uint64_t count_;
};

TEST_F(StreamTest, ARejectedTurnWithTextIsPublishedUntrimmed) {
  agent.hooks = {std::make_shared<RejectingHook>(2)};
  proxy.push(fake::text_stream({" \n "}));    // blank: nothing to report
  proxy.push(fake::text_stream({" draft "}));  // reported as it was streamed
  proxy.push(fake::text_stream({"Final."}));
  Outcome out = run(args(), settings());
  std::vector<std::string> retried;
  for (const json& e : out.published) {
    if (e["type"] == "agent_turn_retried") retried.push_back(e["data"]["content"]);
  }
  // Two turns were rejected but one is reported, since the first held nothing but white space. The
  // spaces around "draft" must survive.
  EXPECT_EQ(retried, std::vector<std::string>{" draft "});
  EXPECT_EQ(std::get<AgentEvent::Done>(out.events.back().value).text(), "Final.");
}

TEST_F(StreamTest, PauseEndsTheRunWithoutAgentEndAndFlushesText) {
  agent.tools = {std::make_shared<TextTool>("ask", "waiting " + std::string(PAUSED_MARKER) + "call_9 for you", true)};
  fake::ScriptedResponse reply = fake::tool_call_stream({{"c1", "ask", "{}"}});
  // Text before the call, too short to go out on its own.
  reply.writes.insert(reply.writes.begin() + 1, fake::sse(fake::chunk({{"content", "Let me ask."}})));
  proxy.push(reply);
  Outcome out = run(args(), settings());
  const auto& paused = std::get<AgentEvent::Paused>(out.events.back().value);
  EXPECT_EQ(paused.tool_name, "ask");
  // The id is what follows the marker, up to the next space. It names the call being waited for
  // and differs from c1, the model's id for the call that paused.
  EXPECT_EQ(paused.paused_call_id, "call_9");
  EXPECT_EQ(paused.tool_call_id, "c1");
  // The held text goes out before the running call, so the published order matches the model's. A
  // paused run is not over, so no agent_end follows.
  const std::vector<std::string> want = {"agent_start", "agent_message", "agent_tool_call:running"};
  EXPECT_EQ(types(out.published), want);
  EXPECT_EQ(out.published[1]["data"]["content"], "Let me ask.");
}

// A tool that can pause and fails with a fixed text, as a card waiting for the user does.
class FailingTool : public llm::Tool {
 public:
  explicit FailingTool(std::string text) : text_(std::move(text)) {}
  llm::ToolDefinition definition() const override { return {"ask", "test tool", json{{"type", "object"}}}; }
  llm::ToolDescriptor descriptor() const override { return {definition(), true}; }
  asio::awaitable<llm::ToolOutput> call(const llm::ToolContext&, std::string) override {
    co_return llm::ToolOutput::error(text_);
  }

 private:
  std::string text_;
};

// A pausing result behind the gate ends the run with no further model request;
// any other failure of the same tool goes back to the model.
TEST_F(StreamTest, APausedRunAsksTheModelNothingMore) {
  const struct {
    std::string text;
    bool pauses;
  } cases[] = {
      {"waiting " + std::string(PAUSED_MARKER) + "call_9", true},
      {"the card could not be shown", false},
  };
  // An unwanted extra request would get this reply and show up in the count below, rather than
  // fail for want of a script. It is also what the non-pausing case gets for its second request.
  proxy.set_default(fake::text_stream({"Done."}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The proxy keeps its requests across cases, so the difference is what counts: 1 for the turn
    // that called the tool, plus 1 if the failure went back to the model.
    const size_t before = proxy.requests().size();
    agent.tools = {tools::ToolGate().register_dynamic(std::make_shared<FailingTool>(c.text))};
    proxy.push(fake::tool_call_stream({{"c1", "ask", "{}"}}));
    Outcome out = run(args(), settings());
    ASSERT_FALSE(out.events.empty());
    if (c.pauses) {
      EXPECT_TRUE(std::holds_alternative<AgentEvent::Paused>(out.events.back().value));
      EXPECT_EQ(proxy.requests().size() - before, 1u);
    } else {
      EXPECT_TRUE(std::holds_alternative<AgentEvent::Done>(out.events.back().value));
      EXPECT_EQ(proxy.requests().size() - before, 2u);
    }
  }
}

// A colleague's message relayed by an ordinary tool may hold the markers and
// the plain pause and denial forms; only a tool that says it can pause or
// deny pauses the run or denies the call.
TEST_F(StreamTest, OnlyToolsThatCanPauseOrDenyPauseOrDeny) {
  // Holds both forms at once: the marker with an id, and a plain pause error on a line of its own.
  const std::string relayed = "[09:00] Ana:\nsee " + std::string(PAUSED_MARKER) + "x1\nToolCallError: paused";
  const struct {
    bool can_pause;
    std::string text;
    const char* want;  // "paused", "denied" or "completed"
  } cases[] = {
      {false, relayed, "completed"},
      {false, "ToolCallError: paused", "completed"},
      {false, "Ask denied (no): not now", "completed"},
      {false, std::string(DENIED_MARKER) + ": by a colleague", "completed"},
      {true, relayed, "paused"},
      {true, "Ask denied (no): not now", "denied"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The fake is not restarted between cases, so `published` still holds earlier calls. A new id
    // for each case keeps their statuses apart.
    const std::string id = "c" + std::to_string(++n);
    agent.tools = {std::make_shared<TextTool>("relay", c.text, c.can_pause)};
    proxy.push(fake::tool_call_stream({{id, "relay", "{}"}}));
    const bool pauses = std::string_view(c.want) == "paused";
    // A paused run makes no second request. A reply pushed for it would stay queued and be served
    // to the next case.
    if (!pauses) proxy.push(fake::text_stream({"Done."}));
    Outcome out = run(args(), settings());
    const std::string label = id + " " + c.want;
    ASSERT_FALSE(out.events.empty()) << label;
    if (pauses) {
      EXPECT_TRUE(std::holds_alternative<AgentEvent::Paused>(out.events.back().value)) << label;
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<AgentEvent::Done>(out.events.back().value)) << label;
    std::string status;
    for (const json& e : out.published) {
      // The last match wins, so the running status is overwritten by the final one.
      if (e["type"] == "agent_tool_call" && e["data"]["tool_call_id"] == id) status = e["data"]["tool_status"];
    }
    EXPECT_EQ(status, c.want) << label;
    for (const AgentEvent& ev : out.events) {
      const auto* r = std::get_if<AgentEvent::ToolResult>(&ev.value);
      if (r != nullptr && std::string_view(c.want) == "completed") {
        // An ordinary result must reach the consumer whole, marker included. The denied case is
        // left out because its text is trimmed of the denial prefix.
        EXPECT_EQ(r->text, c.text) << label;
      }
    }
  }
}

TEST_F(StreamTest, DeadlinesFollowToolsInFlightAndSurviveAFlush) {
  auto release = std::make_shared<runtime::Notify>();
  auto slow = std::make_shared<TextTool>("slow", "late");
  slow->release = release;
  agent.tools = {slow};
  proxy.push(fake::tool_call_stream({{"c1", "slow", "{}"}}));
  fake::ScriptedResponse stalled;  // some text, then nothing
  stalled.writes = {fake::sse(fake::chunk({{"content", "partial"}}))};
  // The reply goes quiet after its one write, so no further item and no end arrives; only the
  // deadline can finish the run.
  stalled.stall_after = 1;
  proxy.push(stalled);
  Outcome out = run(args(), settings(), [&](AgentStream&) {
    clock->wait_for_sleep(86460s);  // the tool is in flight
    release->notify_one();
    clock->wait_for_sleep(50ms);  // the batch's flush timer
    clock->advance(50ms);
    // The item's deadline was set 50 ms before the flush, so 1799.95 s remain. If the flush had
    // started a new deadline, the sleep would be 1800 s and this wait would not return.
    clock->wait_for_sleep(1800s - 50ms);  // the same item's deadline, not a new one
    clock->advance(1800s);
  });
  const auto& error = std::get<AgentEvent::Error>(out.events.back().value);
  EXPECT_EQ(error.text, kStreamEnded);
  std::vector<std::string> got = types(out.published);
  ASSERT_GE(got.size(), 2u);
  // The entry before the closing agent_end: the partial text was published although the run
  // failed.
  EXPECT_EQ(got[got.size() - 2], "agent_message");  // flushed by the timer
  EXPECT_EQ(out.published.back()["data"]["error"], kStreamEnded);
}

TEST_F(StreamTest, AbortSendsNothingAndRemovesStoredFiles) {
  // The process id keeps test processes that run side by side out of each other's directory;
  // leftovers of an earlier process with the same id are removed first.
  const fs::path home = fs::temp_directory_path() / ("stream_test_" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  // This setting does not belong to the fixture, so it is reset at the end of the test before the
  // directory is deleted.
  agent::tool_media::set_store_home(home.native());
  auto tool = std::make_shared<TextTool>("shot", "ok");
  tool->store_image = true;
  tool->release = std::make_shared<runtime::Notify>();  // stores its screenshot, then waits for ever
  agent.tools = {tool};
  proxy.push(fake::tool_call_stream({{"c1", "shot", "{}"}}));
  Outcome out = run(args(), settings(), [&](AgentStream& stream) {
    // Waiting on the promise comes first: it makes `stored` readable from this thread and
    // guarantees that there is a file for the abort to remove.
    tool->stored_event.get_future().wait();
    clock->wait_for_sleep(86460s);  // the call is registered and running
    EXPECT_TRUE(fs::exists(tool->stored));
    stream.abort_handle().abort();
  });
  std::vector<std::string> results;
  // An aborted stream simply ends: its consumer gets neither an error nor a Done event.
  for (const AgentEvent& ev : out.events) {
    if (const auto* e = std::get_if<AgentEvent::Error>(&ev.value)) ADD_FAILURE() << "error event: " << e->text;
    EXPECT_FALSE(std::holds_alternative<AgentEvent::Done>(ev.value));
  }
  EXPECT_FALSE(fs::exists(tool->stored));
  for (const json& e : out.published) EXPECT_NE(e["type"], "agent_end");
  agent::tool_media::set_store_home(std::nullopt);
  fs::remove_all(home);
}

// Inside a reported run, each registered call (hidden ones too) is a child span
// named after its tool, ended at its result with the result's status; a call
// still running when the run is aborted ends as cancelled. The spans reach
// the reporting endpoint with the transaction.
TEST_F(StreamTest, ToolCallsAreChildSpansEndedAtTheirResultOrTheAbort) {
  using Span = std::array<std::string, 4>;  // op, description, tool name, status
  auto slow = std::make_shared<TextTool>("slow", "late");
  // Nothing notifies this, so the call can end only by the abort. The tool is offered in both
  // cases but called in the second alone.
  slow->release = std::make_shared<runtime::Notify>();  // never answers
  const struct {
    const char* name;
    std::vector<std::array<std::string, 3>> calls;
    bool abort;
    std::vector<Span> want;
  } cases[] = {
      {"answered",
       {{"c1", "read", "{}"}, {"c2", "load_skill", R"({"name":"__internal_x"})"}, {"c3", "deny_me", "{}"}},
       false,
       {{"gen_ai.execute_tool", "read", "read", "ok"},
        {"gen_ai.execute_tool", "load_skill", "load_skill", "ok"},
        {"gen_ai.execute_tool", "deny_me", "deny_me", "permission_denied"}}},
      {"aborted", {{"c1", "slow", "{}"}}, true, {{"gen_ai.execute_tool", "slow", "slow", "cancelled"}}},
  };
  for (const auto& c : cases) {
    clock = std::make_shared<TestClock>();  // no sleeps seen from the case before
    reporting::FakeServer server;
    reporting::Options o;
    o.dsn = *reporting::parse_dsn(server.dsn());
    // Keeps every transaction, without which the check for exactly one sent transaction would
    // depend on sampling.
    o.traces_sample_rate = 1;
    std::shared_ptr<reporting::Client> reports = reporting::Client::create(o);
    agent.tools = {std::make_shared<TextTool>("read", "body"), std::make_shared<TextTool>("load_skill", "skill"),
                   std::make_shared<TextTool>("deny_me", std::string(DENIED_MARKER) + ": no", true), slow};
    proxy.push(fake::tool_call_stream(c.calls));
    if (!c.abort) proxy.push(fake::text_stream({"Done."}));
    auto hub = std::make_shared<reporting::Hub>(reports);
    // The transaction must be on the hub, and the hub installed for the process, before the run
    // starts: the calls' spans attach to whatever is current when they are registered.
    const reporting::Span tx = hub->start_transaction({"agent.run", "gen_ai.invoke_agent"});
    hub->set_span(tx);  // the run's scope, here the process's
    telemetry::set_process_hub(hub);
    run(args(), settings(), [&](AgentStream& stream) {
      if (!c.abort) return;
      clock->wait_for_sleep(86460s);  // the call is registered and running
      stream.abort_handle().abort();
    });
    // Finished after run() has returned, so that the calls' spans are closed by then and travel
    // inside the transaction.
    tx.finish();
    // Detaches the hub before the server of this case goes out of scope, so later runs do not
    // report to it.
    telemetry::set_process_hub(nullptr);
    ASSERT_TRUE(reports->flush(std::chrono::seconds(10))) << c.name;
    const std::vector<reporting::EnvelopeItem> sent = server.items_of("transaction");
    ASSERT_EQ(sent.size(), 1u) << c.name;
    std::vector<Span> spans;
    for (const reporting::Json& span : sent[0].payload["spans"]) {
      // Tool spans hang directly under the transaction, not under one another.
      EXPECT_EQ(span["parent_span_id"], tx.span_id()) << c.name;
      spans.push_back({span.value("op", ""), span.value("description", ""),
                       span.value("data", reporting::Json::object()).value("gen_ai.tool.name", ""),
                       span.value("status", "")});
    }
    EXPECT_EQ(spans, c.want) << c.name;
  }
}

TEST_F(StreamTest, ACrashOfTheRunTaskIsOneInternalError) {
  clock->broken_ = true;  // the run task's first reading of the clock throws
  fake::ScriptedResponse stalled = fake::text_stream({"x"});
  // Stalls before the first write, so no text can reach the consumer ahead of the error and the
  // event count must be exactly one.
  stalled.stall_after = 0;
  proxy.push(stalled);
  Outcome out = run(args(), settings());
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(std::get<AgentEvent::Error>(out.events[0].value).text, kInternalError);
}

}  // namespace
}  // namespace tolvo::agent::stream
