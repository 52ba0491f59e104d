/*
 * Checks the pure parts of the runner: the flags read from a kind text, the outcome of a drained
 * run and the public message for an error. The tests are mostly tables of cases run through one
 * loop, with two small helpers that build a turn and a drain. No AgentRunner is created, so no
 * client or executor is needed.
 */
#include "src/runner/agent_runner.h"

#include <gtest/gtest.h>

#include "src/error_public/markers.h"

namespace tolvo::runner {
namespace {

// The table pins the difference between trimmed and raw matching: " flow " still sets the flow
// flag, but " slack " gives a plain interactive kind. The whole struct is compared, so a flag that
// is set by mistake fails as well.
TEST(RunKind, FlagsFromTheKindText) {
  struct Case {
    std::optional<std::string> kind;
    RunKind want;  // flow, interactive, non_interactive, slack, schedule
  } cases[] = {
      {std::nullopt, {false, true, false, false, false}},
      {"", {false, true, false, false, false}},
      {"  ", {false, true, false, false, false}},
      {" flow ", {true, false, true, false, false}},
      {"Flow", {false, true, false, false, false}},
      {" slack ", {false, true, false, false, false}},
      {"slack", {false, true, false, true, false}},
      {"slack_guest", {false, false, true, true, false}},
      {"slack_channel", {false, true, false, true, false}},
      {"schedule", {false, true, false, false, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(RunKind::of(c.kind), c.want) << c.kind.value_or("<none>");
}

// The one message lets a test tell the turn's own session, handed back, from an empty one.
SessionTurn turn_with_one_message() {
  SessionTurn t;
  t.session_id = "s1";
  t.user_message_id = "u1";
  t.session.add_message(session::MessageRole::User, "hi", "");
  return t;
}

// Sets only the fields that decide the outcome; steps and text stay empty because into_outcome
// merely logs their sizes.
RunDrain drain_of(bool completed, bool compacted, bool paused, std::optional<std::string> error = {},
                  bool model = false) {
  RunDrain d;
  d.completed = completed;
  d.compacted = compacted;
  d.paused = paused;
  d.error = std::move(error);
  d.model_error = model;
  return d;
}

// Each row but the first changes what would otherwise keep the session. In "error beats the
// flags", `completed` and `paused` are both set, so the row fails if either is looked at before
// the error.
TEST(RunDrain, OutcomeTakesTheErrorFirstAndKeepsOnlyACleanSession) {
  const std::vector<project_fs::FileConflictInfo> conflicts = {{"a.md", "a.conflict.1.md", "merge"}};
  struct Case {
    const char* name;
    RunDrain drain;
    bool ok, model_error, keeps_session;
  } cases[] = {
      {"completed", drain_of(true, false, false), true, false, true},
      {"completed and compacted", drain_of(true, true, false), true, false, false},
      {"not completed", drain_of(false, false, false), true, false, false},
      {"paused", drain_of(true, false, true), true, false, false},
      {"error beats the flags", drain_of(true, false, true, "boom"), false, false, false},
      {"model error", drain_of(false, false, false, "rate limited", true), false, true, false},
  };
  // The loop variable is not const because into_outcome consumes the drain; each case can be used
  // once. `conflicts` is passed as a copy, so it can still be compared afterwards.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RunOutcome> r = std::move(c.drain).into_outcome(turn_with_one_message(), conflicts);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      // A plain error must not carry a ModelError, so its absence is checked too: "boom" has none,
      // "rate limited" has one.
      EXPECT_EQ(r.error().find<ModelError>() != nullptr, c.model_error);
      continue;
    }
    EXPECT_EQ(r->session.has_value(), c.keeps_session);
    if (r->session) {
      EXPECT_EQ(r->session->messages.size(), 1u);
    }
    EXPECT_EQ(r->file_conflicts, conflicts);
  }
}

// Callers may wrap the error, so the cause must be found below the added context, with its bare
// text. The "agent error: " prefix belongs to the message in the chain, not to the cause.
TEST(RunDrain, ModelErrorIsFoundUnderContext) {
  Error e = model_error("upstream 429").context("agent run failed");
  const ModelError* m = e.find<ModelError>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->text, "upstream 429");
  EXPECT_NE(e.chain().find("agent error: upstream 429"), std::string::npos);
}

TEST(ErrorFinalizeStatus, PausedDeniedAndClassified) {
  // Puts the marker in the middle of the text, to show that it is searched for and not expected at
  // the start.
  const std::string paused = std::string("waiting ") + std::string(PAUSED_MARKER) + "call_1";
  struct Case {
    std::string error;
    std::string message;  // "<classified>": whatever classify gives, not empty
  } cases[] = {
      {paused, ""},
      {"paused", ""},
      {"denied by the reviewer", "This action was denied by policy or the user."},
      {std::string(DENIED_MARKER), "This action was denied by policy or the user."},
      {"Denied", "<classified>"},
      // A loop that an exception ended: the exception's text stays internal.
      {"agent loop failed: std::bad_alloc", "The agent run failed. Try again."},
  };
  for (const Case& c : cases) {
    auto [status, message] = error_finalize_status(c.error);
    EXPECT_EQ(status, "stopped");
    // The classifier's wording is not fixed here. For "Denied" it is enough that the message is
    // neither empty nor the denial text, which shows that the prefix test is case-sensitive.
    if (c.message == "<classified>") {
      EXPECT_NE(message, "This action was denied by policy or the user.");
      EXPECT_FALSE(message.empty());
    } else {
      EXPECT_EQ(message, c.message) << c.error;
    }
  }
}

}  // namespace
}  // namespace tolvo::runner
