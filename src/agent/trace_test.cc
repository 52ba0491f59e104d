/*
 * Checks the trace through its JSON: the exact document for open, ended, failed and measured
 * spans, the behaviour at the span limit, and the sharing of state between copies. Times vary from
 * run to run, so a helper zeroes them before whole documents are compared as text.
 */
#include "src/agent/trace.h"

#include <gtest/gtest.h>

namespace tolvo::agent::trace {
namespace {

// The document with every time value set to 0, so it can be compared whole.
std::string without_times(const std::string& text) {
  // Parsed as ordered JSON so that the dump keeps the key order and the comparison covers it too.
  auto doc = nlohmann::ordered_json::parse(text);
  // The bound is in milliseconds; a start time stored in seconds, near 1.7 billion, would fail it.
  EXPECT_GT(doc["started_at_ms"].get<uint64_t>(), 1'600'000'000'000u);
  doc["started_at_ms"] = 0;
  for (auto& span : doc["spans"]) {
    span["start_ms"] = 0;
    // Zeroed only where present, so an open span still differs from an ended one.
    if (span.contains("duration_ms")) span["duration_ms"] = 0;
  }
  return doc.dump();
}

TEST(RunTrace, EmptyTrace) {
  EXPECT_EQ(without_times(RunTrace().to_json()), R"({"started_at_ms":0,"spans":[]})");
}

TEST(RunTrace, JsonOfOpenEndedFailedAndMeasuredSpans) {
  RunTrace trace;
  SpanGuard open = trace.span("tool", "ask");  // never ends before to_json
  {
    SpanGuard setup = trace.span("setup", "resolve_tools");
    setup.next("load_skills");  // the first ends, the second begins
    // Set after next(), which clears the guard's error, so the text lands on "load_skills" and not
    // on "resolve_tools".
    setup.set_error("no skills");
  }
  {
    SpanGuard model = trace.span("model", "turn 1");
    model.meta("input_tokens", 12);
    model.meta("ttft_ms", 3);
    model.meta("input_tokens", 13);  // keeps its place, takes the new value
  }
  EXPECT_EQ(without_times(trace.to_json()),
            R"({"started_at_ms":0,"spans":[)"
            R"({"kind":"tool","name":"ask","start_ms":0},)"
            R"({"kind":"setup","name":"resolve_tools","start_ms":0,"duration_ms":0},)"
            R"({"kind":"setup","name":"load_skills","start_ms":0,"duration_ms":0,"error":"no skills"},)"
            R"({"kind":"model","name":"turn 1","start_ms":0,"duration_ms":0,"meta":{"input_tokens":13,"ttft_ms":3}}]})");
}

TEST(RunTrace, SpansPastTheLimitAreIgnored) {
  RunTrace trace;
  // Each guard is a temporary that ends its span at once, filling indices 0 to 1999.
  for (size_t i = 0; i < kMaxSpans; ++i) trace.span("tool", "t");
  {
    SpanGuard extra = trace.span("model", "turn 2001");
    extra.meta("input_tokens", 1);
    extra.set_error("ignored");
    // The guard has no index to end, and the list is still full, so this adds nothing either.
    extra.next("still ignored");
  }
  auto doc = nlohmann::ordered_json::parse(trace.to_json());
  ASSERT_EQ(doc["spans"].size(), kMaxSpans);
  EXPECT_EQ(doc["spans"].back()["name"], "t");
  EXPECT_FALSE(doc["spans"].back().contains("error"));
}

TEST(RunTrace, CopiesShareOneState) {
  RunTrace trace;
  RunTrace copy = trace;
  { SpanGuard s = copy.span("setup", "init_fs"); }
  EXPECT_NE(trace.to_json().find("init_fs"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::agent::trace
