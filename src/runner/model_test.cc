/*
 * Checks how a stored model text is parsed, how the lookup answer and the configuration shape the
 * resolved model, and where the cached client runs. The parsing and merging tests are tables that
 * call the functions directly. The fixture's tests never run their io_context: resolving a model
 * needs an executor to build a client but no network traffic. The last test does stream, from a
 * scripted proxy, with a thread of its own driving the workers' context.
 */
#include "src/runner/model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "src/agent/tools/registry/rows.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

namespace tolvo::runner {
namespace {

namespace asio = boost::asio;

TEST(ParseStoredModel, RoutingTypeAndName) {
  struct Case {
    std::string stored;
    ModelType type;
    std::string name;
  };
  // Covers the edges of the split. Without a colon the whole text is the name, even "thinking".
  // With one, the part before it picks the type and the rest is the name, so "thinking:o3:high"
  // gives Thinking and "o3:high". The default name replaces an empty text and an empty name after
  // the colon, but blanks without a colon give an empty name.
  const Case cases[] = {
      {"", ModelType::Instant, "gpt-5-mini"},
      {"  gpt-4o ", ModelType::Instant, "gpt-4o"},
      {"thinking", ModelType::Instant, "thinking"},
      {"   ", ModelType::Instant, ""},
      {"thinking:claude-x", ModelType::Thinking, "claude-x"},
      {"  THINKING : claude-x  ", ModelType::Thinking, "claude-x"},
      {"thinking:", ModelType::Thinking, "gpt-5-mini"},
      {"instant:gpt-4o:tag", ModelType::Instant, "gpt-4o:tag"},
      {"thinking:o3:high", ModelType::Thinking, "o3:high"},
  };
  for (const Case& c : cases) {
    auto [type, name] = parse_stored_model(c.stored);
    EXPECT_EQ(type, c.type) << "'" << c.stored << "'";
    EXPECT_EQ(name, c.name) << "'" << c.stored << "'";
  }
}

class ResolveRunModel : public ::testing::Test {
 protected:
  // Nothing runs this io_context, so work queued on it stays queued; the address only has to be
  // good enough to build a client.
  ModelSource source() {
    ModelSource s{io.get_executor(), [] { return std::string("k"); }, {}};
    s.settings.llm_base_url = "http://127.0.0.1:9/v1";
    return s;
  }
  asio::io_context io;
};

proto::GetModelInfoResponse found(int64_t window, std::string effort, std::optional<bool> vision) {
  proto::GetModelInfoResponse r;
  r.set_found(true);
  r.set_context_window(window);
  r.set_reasoning_effort(std::move(effort));
  // Leaves the field absent for nullopt, which the merge treats differently from an explicit
  // false.
  if (vision) r.set_supports_vision(*vision);
  return r;
}

TEST_F(ResolveRunModel, MergesTheAnswerIntoTheStampedFields) {
  struct Case {
    const char* what;
    std::string model;
    int64_t stamped_window;
    std::string stamped_effort;
    std::optional<bool> stamped_vision;
    Result<proto::GetModelInfoResponse> info;
    uint64_t want_window;
    std::string want_effort;
    bool want_vision;
    ModelType want_type;
  };
  // The 300000 and 128000 are the windows that an empty Config gives for the default model and for
  // gpt-4o and o3; they show up where neither stamp nor answer has a window. In the "stamped
  // effort wins" row the effort "low" beats "high", yet the answer's vision flag is still taken.
  // The last row's default-made response has found unset, so its other fields are ignored.
  const Case cases[] = {
      {"call failed, default model", "", 0, "", std::nullopt, fail("unavailable"), 300000, "", true,
       ModelType::Instant},
      {"found with window 0 keeps the stamp", "gpt-4o", 200000, "", std::nullopt, found(0, "", std::nullopt), 200000,
       "", true, ModelType::Instant},
      {"found window replaces the stamp", "gpt-4o", 200000, "", std::nullopt, found(400000, "", std::nullopt),
       400000, "", true, ModelType::Instant},
      {"stamped effort wins", "gpt-4o", 0, "low", std::nullopt, found(0, "high", false), 128000, "low", false,
       ModelType::Instant},
      {"empty effort takes the answer's", "thinking:o3", 0, "", true, found(0, "high", std::nullopt), 128000, "high",
       true, ModelType::Thinking},
      {"not found keeps the stamp", "gpt-4o", 0, "", false, proto::GetModelInfoResponse{}, 128000, "", false,
       ModelType::Instant},
  };
  for (const Case& c : cases) {
    SessionTurn turn;
    turn.session_id = "s1";
    turn.model = c.model;
    turn.context_window = c.stamped_window;
    turn.reasoning_effort = c.stamped_effort;
    turn.supports_vision = c.stamped_vision;
    auto resolved = resolve_run_model(turn, c.info, Config{}, source());
    ASSERT_TRUE(resolved.has_value()) << c.what;
    EXPECT_EQ(resolved->compaction.context_window, c.want_window) << c.what;
    EXPECT_EQ(resolved->compaction.threshold_pct, 80) << c.what;
    EXPECT_TRUE(resolved->compaction.enabled) << c.what;
    // The window must agree in three places: the returned settings, the turn's session and the
    // wrapper.
    EXPECT_EQ(turn.session.context_window, c.want_window) << c.what;
    EXPECT_EQ(resolved->model.context_window, c.want_window) << c.what;
    EXPECT_EQ(turn.reasoning_effort, c.want_effort) << c.what;
    EXPECT_EQ(resolved->supports_vision, c.want_vision) << c.what;
    EXPECT_EQ(resolved->model.supports_vision, c.want_vision) << c.what;
    EXPECT_EQ(resolved->model_type, c.want_type) << c.what;
    EXPECT_TRUE(resolved->model.summary.has_value()) << c.what;
  }
}

TEST_F(ResolveRunModel, SharesTheSessionStateAndHonoursAConfiguredEntry) {
  SessionTurn turn;
  turn.session_id = "s1";
  turn.model = "gpt-4o";
  Config config;
  // The map is optional and has to exist before an entry can go in.
  config.model_compaction.emplace();
  config.model_compaction->emplace("gpt-4o", ModelCompaction{50000, 60, false});
  // The lookup fails and the turn has no stamped window, so the configured 50000 is not
  // overridden.
  auto resolved = resolve_run_model(turn, fail("down"), config, source());
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->compaction, (ModelCompaction{50000, 60, false}));
  EXPECT_FALSE(resolved->model.summary.has_value());  // compaction off: no mid-run summary
  EXPECT_EQ(resolved->model.cleared_tool_calls, turn.session.cleared_tool_results);
  EXPECT_EQ(resolved->model.clearable, &agent::tools::registry::clearable);
  EXPECT_EQ(resolved->model.prefix_probe.list(), turn.session.prompt_fingerprints);
}

TEST_F(ResolveRunModel, AnInvalidTagFailsTheBuild) {
  // The line break in the tag is what makes the client build fail. build_completion_model adds no
  // context of its own, so the text looked for below comes from the builder.
  auto built = build_completion_model("gpt-4o", "bad\ntag", source());
  ASSERT_FALSE(built.has_value());
  EXPECT_NE(built.error().chain().find("failed to build litellm client"), std::string::npos);
}

// The cached HTTP client runs on the executor handed in, not on the task
// that happened to build it first: a run whose set-up task (and its context)
// is gone still streams.
TEST(ModelExecutor, TheCachedClientRunsOnTheWorkersWhicheverTaskBuiltIt) {
  fake_llm::FakeLlmProxy proxy;
  proxy.set_default(fake_llm::text_stream({"hello"}));
  asio::io_context workers;
  // Keeps run() from returning while the context has no work, which is its state until the stream
  // starts.
  auto guard = asio::make_work_guard(workers);
  std::thread worker([&] { workers.run(); });
  ModelSource source{workers.get_executor(), [] { return std::string("k"); }, {}};
  source.settings.llm_base_url = proxy.base_url();

  // The first build happens in a task on a strand of another context.
  std::optional<ResolvedModel> first;
  {
    asio::io_context setup;
    asio::co_spawn(
        asio::make_strand(setup),
        [&]() -> asio::awaitable<void> {
          SessionTurn turn;
          turn.session_id = "s1";
          auto r = resolve_run_model(turn, fail("down"), Config{}, source);
          // A failed build leaves `first` empty, and the assertion after the block reports it.
          if (r) first = std::move(*r);
          co_return;
        },
        asio::detached);
    // Returns once the coroutine is done, as nothing else keeps this context busy. Leaving the
    // block then destroys the context, and a client tied to it could no longer stream.
    setup.run();
  }  // that context is gone
  ASSERT_TRUE(first.has_value());

  // A later run from the workers streams through the same cached client.
  SessionTurn turn;
  turn.session_id = "s2";
  auto second = resolve_run_model(turn, fail("down"), Config{}, source);
  ASSERT_TRUE(second.has_value());
  // The same HTTP client shows that the second call found the cached one, so the stream below
  // really tests a client built by the finished task.
  EXPECT_EQ(second->model.model->http(), first->model.model->http());
  auto done = asio::co_spawn(
      workers,
      [&]() -> asio::awaitable<std::string> {
        llm::Request r;
        r.model = "m";
        r.messages = {llm::Message::user("hi")};
        auto s = co_await second->model.model->stream(r);
        // Returned as text, so a failed stream shows its cause in the final comparison.
        if (!s) co_return "error: " + s.error().chain();
        std::string text;
        for (;;) {
          auto e = co_await s->next();
          // Stops on an error and on the normal end of the stream alike; a stream cut short shows
          // up as missing text.
          if (!e || !*e) break;
          if (auto* t = std::get_if<llm::TextDelta>(&**e)) text += t->text;
        }
        co_return text;
      },
      asio::use_future);
  // Blocks until the worker thread has finished the coroutine, which keeps the locals it captured
  // by reference alive for long enough.
  const std::string text = done.get();
  // The guard has to go first: while it exists run() does not return, and join() would wait for
  // ever.
  guard.reset();
  worker.join();
  EXPECT_EQ(text, "hello");
}

}  // namespace
}  // namespace tolvo::runner
