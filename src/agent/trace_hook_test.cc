/*
 * Drives the hook by hand, running each callback to completion in a chosen order, then checks the
 * trace's JSON. Dispatch and outcome are paired by the id passed in, so the tests can nest a tool
 * call inside a model request or repeat an outcome.
 */
#include "src/agent/trace_hook.h"

#include <gtest/gtest.h>

#include "tests/support/run_awaitable.h"

namespace tolvo::agent::trace {
namespace {

TEST(TraceHook, SpansOfModelRequestsAndToolCalls) {
  RunTrace trace;
  TraceHook hook(trace);
  llm::ScratchStore scratch;
  // The turn number 3 comes back in the model span's name, "turn 3".
  llm::RunContext ctx{3, &scratch};
  llm::Effect model = llm::ModelRequestEffect{};
  llm::Effect tool = llm::ToolCallEffect{"c1", "read", "{}"};
  test_support::run_awaitable(hook.on_dispatch(ctx, model, 1));
  test_support::run_awaitable(hook.on_dispatch(ctx, tool, 2));
  hook.on_reasoning_delta(ctx, "hm", 0);  // the first delta measures the model span
  hook.on_text_delta(ctx, "later");       // no mark left
  llm::ToolOutput output = llm::ToolOutput::text("x");
  test_support::run_awaitable(hook.on_outcome(ctx, tool, 2, llm::ToolOutcome{&output}));
  // Id 2 was removed by the outcome before, so "again" must not show up as an error on the "read"
  // span.
  test_support::run_awaitable(hook.on_outcome(ctx, tool, 2, llm::FailedOutcome{"again"}));  // already ended
  llm::Completion done;
  done.model = "gpt-x";
  done.usage = llm::Usage{7, 3, 2, 0, 0};
  test_support::run_awaitable(hook.on_outcome(ctx, model, 1, llm::ModelOutcome{&done}));
  // The same tool effect under a new id makes a third span, at index 2, which the failed outcome
  // ends with "boom".
  test_support::run_awaitable(hook.on_dispatch(ctx, tool, 3));
  test_support::run_awaitable(hook.on_outcome(ctx, tool, 3, llm::FailedOutcome{"boom"}));

  nlohmann::json doc = nlohmann::json::parse(trace.to_json());
  const auto& spans = doc["spans"];
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0]["kind"], "model");
  EXPECT_EQ(spans[0]["name"], "turn 3");
  EXPECT_TRUE(spans[0]["meta"].contains("ttft_ms"));
  EXPECT_EQ(spans[0]["meta"]["model"], "gpt-x");
  EXPECT_EQ(spans[0]["meta"]["input_tokens"], 7);
  EXPECT_EQ(spans[0]["meta"]["output_tokens"], 3);
  EXPECT_EQ(spans[0]["meta"]["cached_input_tokens"], 2);
  EXPECT_EQ(spans[1]["name"], "read");
  EXPECT_TRUE(spans[1].contains("duration_ms"));
  EXPECT_FALSE(spans[1].contains("error"));
  // Token counts and time to first delta belong to model spans, so a tool span has no measurements
  // and the key is left out.
  EXPECT_FALSE(spans[1].contains("meta"));
  EXPECT_EQ(spans[2]["error"], "boom");
}

TEST(TraceHook, OnlyTheSecondOfTwoRequestsBeforeADeltaIsMeasured) {
  RunTrace trace;
  TraceHook hook(trace);
  llm::RunContext ctx{1, nullptr};
  llm::Effect model = llm::ModelRequestEffect{};
  test_support::run_awaitable(hook.on_dispatch(ctx, model, 1));
  // The second dispatch moves the mark from index 0 to index 1 before a delta arrives. With no
  // outcomes sent, span 0 never gets a measurement and has no "meta" key.
  test_support::run_awaitable(hook.on_dispatch(ctx, model, 2));
  hook.on_tool_call_delta(ctx, llm::ToolCallDelta{});
  nlohmann::json doc = nlohmann::json::parse(trace.to_json());
  EXPECT_FALSE(doc["spans"][0].contains("meta"));
  EXPECT_TRUE(doc["spans"][1]["meta"].contains("ttft_ms"));
}

}  // namespace
}  // namespace tolvo::agent::trace
