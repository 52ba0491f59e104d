/*
 * Checks the request rewriting from the single helpers up to the whole hook. The plain tests call
 * routing, fingerprints, serialization and rewrite directly, while the fixture can also run
 * VisionRequestHook::prepare to its end on a local io_context, with a fake proxy in place of the
 * summary model. One scratch store lasts for a whole fixture test, so a second prepare finds the
 * summary state that the first one left.
 */
#include "src/agent/tool_media/vision_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/agent/history/clear_testing.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

namespace tolvo::agent::tool_media {
namespace {

namespace asio = boost::asio;
namespace fake = fake_llm;
using ::testing::HasSubstr;
using nlohmann::json;

// Four shapes of extra parameters: null, which gains both keys; two objects that already hold one
// of the keys and keep its value; and an array, which must come back as it was.
TEST(CacheRouting, KeysAddedOnlyWhereAbsentAndOnlyIntoObjects) {
  const struct {
    json extra;
    json want;
  } cases[] = {
      {json(), {{"prompt_cache_key", "s1"}, {"session_id", "s1"}}},
      {{{"session_id", "theirs"}}, {{"prompt_cache_key", "s1"}, {"session_id", "theirs"}}},
      {{{"prompt_cache_key", "p"}, {"reasoning", {{"effort", "low"}}}},
       {{"prompt_cache_key", "p"}, {"reasoning", {{"effort", "low"}}}, {"session_id", "s1"}}},
      {json::array({1, 2}), json::array({1, 2})},
  };
  for (const auto& c : cases) {
    llm::Request r;
    r.extra = c.extra;
    EXPECT_EQ(with_cache_routing(std::move(r), "s1").extra, c.want) << c.extra.dump();
  }
}

// The texts are m0, m1 and so on, so a shorter request is a true prefix of a longer one. `tool`
// changes just the definitions, and so just entry 0 of the fingerprints.
llm::Request request_of(size_t messages, const std::string& tool = "read") {
  llm::Request r;
  r.tools = {{tool, "d", json{{"type", "object"}}}};
  for (size_t i = 0; i < messages; ++i) r.messages.push_back(llm::Message::user("m" + std::to_string(i)));
  return r;
}

// The session's key routes requests only while the host's switch is on, and
// a child's model keeps the parent's switch.
TEST(CacheRouting, KeyFollowsTheHostSwitch) {
  for (const bool routing : {true, false}) {
    // A null client is enough, as nothing is sent here.
    VisionExpandingModel m = VisionExpandingModel::with_vision_support(nullptr, true);
    // Must come before with_cache_key, which reads the switch at that moment.
    m.cache_routing = routing;
    m = std::move(m).with_cache_key("s1");
    const VisionExpandingModel child = m.for_session("s2");
    EXPECT_EQ(m.cache_key, routing ? std::optional<std::string>("s1") : std::nullopt);
    EXPECT_EQ(child.cache_key, routing ? std::optional<std::string>("s2") : std::nullopt);
    EXPECT_EQ(child.cache_routing, routing);
    // An empty key replaces the earlier s1 with none, whatever the switch says. This moves `m`
    // away, so it has to stay the last check.
    EXPECT_EQ(std::move(m).with_cache_key("").cache_key, std::nullopt);
  }
}

TEST(PrefixProbe, ReportsWhereThePrefixChanged) {
  // The line for an extended request is logged at debug level, so the capture has to let that
  // level through.
  telemetry::LogCapture lines(telemetry::Filter::from_env_value(std::string("debug")));
  // Lines captured earlier are counted here, so that last_line stays empty until this probe has
  // logged something.
  const size_t before = lines.grep("tool_media::vision_model").size();
  PrefixProbe probe;
  auto observe = [&](const llm::Request& r) { probe.observe(r, tool_definitions_json(r.tools)); };
  auto last_line = [&] {
    std::vector<std::string> all = lines.grep("tool_media::vision_model");
    return all.size() == before ? std::string() : all.back();
  };
  observe(request_of(5));
  EXPECT_EQ(last_line(), "");  // the first request logs nothing
  // Five messages and one entry for the tools.
  EXPECT_EQ(probe.list()->value.size(), 6u);
  observe(request_of(5));
  EXPECT_THAT(last_line(), HasSubstr("request extends the previous one appended=0"));
  // The 6 stored entries all match the new 8, which leaves 8 - 6 = 2 appended.
  observe(request_of(7));
  EXPECT_THAT(last_line(), HasSubstr("appended=2"));
  llm::Request cleared = request_of(7);
  // Message 5 is entry 6. Both lists have 8 entries, so the changed content alone must give it
  // away.
  cleared.messages[5] = llm::Message::user("[cleared]");
  observe(cleared);
  EXPECT_THAT(last_line(), HasSubstr("diverged_at=\"message 5\" previous_len=8 request_len=8"));
  // Nothing changed here but the length: the 4 entries all match, and the report names message 3,
  // the first one missing.
  observe(request_of(3));
  EXPECT_THAT(last_line(), HasSubstr("diverged_at=\"message 3\""));
  // The messages are the same and the tool has another name, so the comparison stops at entry 0.
  observe(request_of(3, "grep"));
  EXPECT_THAT(last_line(), HasSubstr("diverged_at=tools"));
  EXPECT_EQ(PrefixProbe::fingerprint(""), PrefixProbe::fingerprint(""));
  // The text is hashed, not the JSON value, so a single space makes a difference.
  EXPECT_NE(PrefixProbe::fingerprint("[]"), PrefixProbe::fingerprint("[ ]"));
}

// The schema is an ordered_json because the expected text has "z" before "a"; a sorting JSON type
// would swap them and hide a lost order.
TEST(ToolDefinitionsJson, CompactArrayOfNameDescriptionAndSchemaInWrittenOrder) {
  nlohmann::ordered_json schema = nlohmann::ordered_json::parse(
      R"({"type":"object","properties":{"z":{"type":"number","default":1.5},"a":{"enum":["x\ny",-3,null]}},"required":["z"]})");
  // An invalid UTF-8 byte inside the schema must come out as U+FFFD.
  schema["properties"]["z"]["description"] = "bad \xff byte";
  // Names and descriptions go through their own escaping, so they carry their own cases: quotes, a
  // tab, a lone 0xFE and a three-byte sequence cut after two bytes. Each broken sequence becomes
  // one U+FFFD, and a default ToolSchema is written as null.
  std::vector<llm::ToolDefinition> tools = {{"read", "Reads \"a\" file\t\u00e9", schema},
                                            {"ls", "", nlohmann::ordered_json::object()},
                                            {"bad\xfe", "cut \xe2\x82", llm::ToolSchema()}};
  EXPECT_EQ(tool_definitions_json(tools),
            R"([{"name":"read","description":"Reads \"a\" file\t)" "\u00e9" R"(","parameters":{"type":"object",)"
            R"("properties":{"z":{"type":"number","default":1.5,"description":"bad )" "\ufffd"
            R"( byte"},"a":{"enum":["x\ny",-3,null]}},)"
            R"("required":["z"]}},{"name":"ls","description":"","parameters":{}},)"
            R"({"name":"bad)" "\ufffd" R"(","description":"cut )" "\ufffd" R"(","parameters":null}])");
  EXPECT_EQ(tool_definitions_json({}), "[]");
}

// Runs the hook's coroutines to completion on the test's own thread.
class HookTest : public ::testing::Test {
 protected:
  HookTest() : http_(*http::Client::create(io_.get_executor(), {})) {}

  llm::Request prepare(const VisionRequestHook& hook, llm::Request r) {
    auto f = asio::co_spawn(io_, hook.prepare(std::move(r), scratch_), asio::use_future);
    // The context is stopped once it has run out of work. Without the restart, a second prepare in
    // the same test would return from run at once and then wait forever in get.
    io_.restart();
    io_.run();
    return f.get();
  }

  // A request far over any small budget: a system message and alternating turns.
  static llm::Request long_request() {
    llm::Request r;
    r.messages.push_back(llm::Message::system("sys"));
    // 12 pairs of 409 and 407 characters make 9,792, which is far above the 500 tokens (50 percent
    // of 1000) that the summary tests allow.
    for (int i = 0; i < 12; ++i) {
      r.messages.push_back(llm::Message::user("question " + std::string(400, 'q')));
      r.messages.push_back(llm::Message::assistant("answer " + std::string(400, 'a')));
    }
    return r;
  }

  fake::FakeLlmProxy proxy_;
  // Declared before http_, which takes its executor, so it is built first and destroyed later.
  asio::io_context io_;
  std::shared_ptr<http::Client> http_;
  // Kept across the prepare calls of one test, as a run keeps its store across requests.
  llm::ScratchStore scratch_;
};

// context_window stays 0, which switches off the summary even though its settings are present. The
// routing keys don't depend on the window and must still be added.
TEST_F(HookTest, WithoutAWindowNothingIsClearedOrSummarized) {
  VisionRequestHook hook;
  hook.cache_key = "s1";
  hook.summary = SummarySettings{std::make_shared<agent::compaction::SummaryModel>(
                                     agent::compaction::SummaryModel{llm::Client(http_, proxy_.base_url(), "k"), "m"}),
                                 10};
  llm::Request r = long_request();
  llm::Request sent = prepare(hook, r);
  EXPECT_EQ(sent.messages.size(), r.messages.size());
  EXPECT_EQ(sent.extra["prompt_cache_key"], "s1");
  EXPECT_TRUE(proxy_.requests().empty());  // no summary call
  EXPECT_FALSE(scratch_.contains<mid_run::MidRunSummary>());
}

// Old results are cleared towards the window only through the check the hook
// is given (the tool table's in the binary); the session's model passes it on.
TEST(VisionRequestHook, ClearsOnlyResultsTheCheckAllows) {
  // 12 calls, each with a 2,000-character result, make 24,000 characters against the window of
  // 2000 set below.
  auto request = [](const std::string& tool) {
    llm::Request r;
    for (int i = 0; i < 12; ++i) {
      const std::string id = "c" + std::to_string(i);
      r.messages.push_back({llm::Role::kAssistant, {llm::ToolCall{id, tool, "{}"}}});
      r.messages.push_back({llm::Role::kUser, {llm::ToolResultPart{id, {llm::TextPart{std::string(2000, 'x')}}, tool}}});
    }
    return r;
  };
  auto cleared = [](const llm::Request& r) {
    size_t n = 0;
    for (const llm::Message& m : r.messages) {
      for (const llm::Part& p : m.parts) {
        const auto* t = std::get_if<llm::ToolResultPart>(&p);
        if (t == nullptr || t->content.empty()) continue;
        if (std::get<llm::TextPart>(t->content[0]).text.starts_with(history::kClearedPrefix)) ++n;
      }
    }
    return n;
  };
  const struct {
    const char* what;
    history::ClearableTools clearable;
    std::string tool;
    bool clears;
  } cases[] = {
      {"a clearable tool", history::test_clearable, "read", true},
      {"a tool the check refuses", history::test_clearable, "write", false},
      {"no check", nullptr, "read", false},
  };
  for (const auto& c : cases) {
    VisionExpandingModel m = VisionExpandingModel::with_vision_support(nullptr, true);
    m.context_window = 2000;
    m.clearable = c.clearable;
    // Taken through for_session and hook, so the test also fails if either of them drops the check
    // or the window.
    const std::shared_ptr<VisionRequestHook> hook = m.for_session("s2").hook();
    EXPECT_EQ(hook->clearable, c.clearable) << c.what;
    const llm::Request sent = hook->rewrite(request(c.tool), "[]");
    EXPECT_EQ(cleared(sent) > 0, c.clears) << c.what;
  }
}

// For a vision model the image must turn up in an added third message, as its second part;
// otherwise the two messages stay two.
TEST_F(HookTest, RewriteShowsToolImagesOnlyToVisionModels) {
  llm::Request r;
  r.messages.push_back(llm::Message{llm::Role::kAssistant, {llm::ToolCall{"c1", "screenshot", "{}"}}});
  r.messages.push_back(
      llm::Message{llm::Role::kUser, {llm::ToolResultPart{"c1", {llm::ImagePart{"image/png", "iVBORw0KGgo="}}, ""}}});
  // `r` is copied into each rewrite, and each round has a new hook, so neither changed messages
  // nor seen results pass from one round to the other.
  for (bool vision : {true, false}) {
    VisionRequestHook hook;
    hook.supports_vision = vision;
    llm::Request sent = hook.rewrite(r, "[]");
    ASSERT_EQ(sent.messages.size(), vision ? 3u : 2u) << vision;
    if (vision) {
      EXPECT_TRUE(std::holds_alternative<llm::ImagePart>(sent.messages[2].parts.at(1)));
    }
  }
}

TEST_F(HookTest, ASummaryTimeOutWarnsOnceAndIsNotRetried) {
  telemetry::LogCapture lines;
  // With its writes removed and a stall at 0 the proxy sends no answer, so the 50 ms limit below
  // has to end the call.
  fake::ScriptedResponse stalled = fake::json_response(200, json::object());
  stalled.writes.clear();
  stalled.stall_after = 0;
  proxy_.set_default(stalled);
  VisionRequestHook hook;
  hook.context_window = 1000;
  hook.summary = SummarySettings{std::make_shared<agent::compaction::SummaryModel>(
                                     agent::compaction::SummaryModel{llm::Client(http_, proxy_.base_url(), "k"), "m"}),
                                 50, std::chrono::milliseconds(50)};
  llm::Request r = long_request();
  llm::Request first = prepare(hook, r);
  // The same request is over the budget again; the stopped mark in scratch_ is what prevents a
  // second call.
  llm::Request second = prepare(hook, r);
  EXPECT_EQ(first.messages.size(), r.messages.size());  // sent uncompacted
  EXPECT_EQ(second.messages.size(), r.messages.size());
  EXPECT_EQ(proxy_.requests().size(), 1u);  // the run gave up after one attempt
  std::vector<std::string> warned = lines.grep("mid-run summary failed; request sent uncompacted");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("timed out"));
  ASSERT_TRUE(scratch_.get<mid_run::MidRunSummary>());
  EXPECT_TRUE(scratch_.get<mid_run::MidRunSummary>()->stopped);
}

TEST_F(HookTest, ASecondSummaryStartsWhereTheFirstStopped) {
  // The answers are queued in the order of the two prepare calls.
  proxy_.push(fake::json_response(200, json::parse(R"({"choices":[{"message":{"role":"assistant",
      "content":"First summary."}}]})")));
  proxy_.push(fake::json_response(200, json::parse(R"({"choices":[{"message":{"role":"assistant",
      "content":"Second summary."}}]})")));
  VisionRequestHook hook;
  hook.context_window = 1000;
  hook.summary = SummarySettings{std::make_shared<agent::compaction::SummaryModel>(
                                     agent::compaction::SummaryModel{llm::Client(http_, proxy_.base_url(), "k"), "m"}),
                                 50};
  llm::Request r = long_request();
  llm::Request first = prepare(hook, r);
  const uint64_t covered = scratch_.get<mid_run::MidRunSummary>()->covered;
  // The summary must reach past the system message.
  ASSERT_GT(covered, 1u);
  EXPECT_LT(first.messages.size(), r.messages.size());
  // The system message stays at index 0 and the summary follows it.
  EXPECT_THAT(llm::joined_text(first.messages[1]), HasSubstr("First summary."));
  // The run goes on: later requests carry the summary, and the next one extends it.
  for (int i = 0; i < 12; ++i) {
    r.messages.push_back(llm::Message::user("more " + std::string(400, 'm')));
    r.messages.push_back(llm::Message::assistant("reply " + std::string(400, 'r')));
  }
  // `r` still holds all its original messages. The 24 new ones bring the request over the budget
  // again although the first summary is applied.
  llm::Request second = prepare(hook, r);
  ASSERT_EQ(proxy_.requests().size(), 2u);
  const std::string prompt = proxy_.requests()[1].json()["messages"][0]["content"].dump();
  EXPECT_THAT(prompt, HasSubstr("First summary."));  // fed back as the previous summary
  // `covered` counts from the start of the run's own messages, so a larger value shows that the
  // second summary reached further.
  EXPECT_GT(scratch_.get<mid_run::MidRunSummary>()->covered, covered);
  EXPECT_THAT(llm::joined_text(second.messages[1]), HasSubstr("Second summary."));
}

}  // namespace
}  // namespace tolvo::agent::tool_media
