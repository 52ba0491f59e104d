// What a model's streamed answer may be, against the `agent` binary with
// both fakes as processes (e2e_fixture.h): an answer cut short, however
// cleanly its connection closed, is a failed model call, and tool calls
// count toward the answer's limits.
#include <array>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/llm/chunk_decoder.h"
#include "tests/e2e/e2e_fixture.h"

namespace tolvo::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fake = fake_llm;

// `r` without its last `n` writes: the body then ends where they began.
fake::ScriptedResponse without_tail(fake::ScriptedResponse r, size_t n) {
  r.writes.resize(r.writes.size() - n);
  return r;
}

class ModelAnswerE2e : public HostE2e {
 protected:
  // Starts the fakes and the host with session "row{i}" for each reply,
  // its queued prompt answered by reply i.
  void start_one_session_per_reply(const std::vector<fake::ScriptedResponse>& replies) {
    json script = json::array();
    json sessions = json::array();
    for (size_t i = 0; i < replies.size(); ++i) {
      const std::string id = "row" + std::to_string(i);
      json entry = script_entry(replies[i]);
      entry["match"] = {{"contains", "prompt-" + id}};
      script.push_back(entry);
      sessions.push_back({{"id", id}, {"messages", json::array({user_message("u-" + id, "prompt-" + id)})}});
    }
    start_fakes_with_script(script, {{"sessions", sessions}});
    start_host_program(TOLVO_AGENT_BIN);
  }
};

// A body that ends before its finish reason and `[DONE]` is a cut stream:
// the turn fails as on a cut connection, its partial text is not the
// answer, and a tool call in it is never run.
TEST_F(ModelAnswerE2e, AStreamEndingBeforeItsEndIsACutStream) {
  struct Row {
    const char* name;
    fake::ScriptedResponse reply;
  };
  const std::vector<Row> rows = {
      // Drops the stop, the usage and [DONE].
      {"partial text", without_tail(fake::text_stream({"The first half of "}), 3)},
      // Whole arguments, then nothing: the finish reason never came.
      {"tool call", without_tail(fake::tool_call_stream({{"call_w", "write", R"({"path":"cut.md","content":"x"})"}}),
                                 3)},
  };
  std::vector<fake::ScriptedResponse> replies;
  for (const Row& r : rows) replies.push_back(r.reply);
  start_one_session_per_reply(replies);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string id = "row" + std::to_string(i);
    ping(id);
    const auto content = reply(id, "stopped");
    ASSERT_TRUE(content) << rows[i].name << "\n" << output();
    EXPECT_THAT(content->get<std::string>(), ::testing::Not(HasSubstr("first half"))) << rows[i].name;
  }
  EXPECT_THAT(output(), HasSubstr("the stream ended before the model finished its answer"));
  const json r = records();
  for (const json& e : events_of(r, "agent_tool_call")) {
    EXPECT_NE(e["data"].value("tool_status", ""), "completed") << e.dump();
  }
  EXPECT_TRUE(messages_of(r, "row1", "tool_result").empty());
  EXPECT_FALSE(std::filesystem::exists(ws() / "p1" / "cut.md"));
  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0) << output();
}

// Tool calls count toward the answer's limits: their names and ids toward
// its bytes, the calls themselves toward their number. The turn ends with
// the limit's text, and no call runs.
TEST_F(ModelAnswerE2e, ToolCallsCountTowardTheAnswersLimits) {
  std::vector<std::array<std::string, 3>> many;
  for (size_t i = 0; i <= llm::kMaxToolCalls; ++i) many.push_back({"c" + std::to_string(i), "list_dir", "{}"});
  struct Row {
    const char* name;
    fake::ScriptedResponse reply;
    std::string_view content;
  };
  const std::vector<Row> rows = {
      {"a name past the byte limit",
       fake::tool_call_stream({{"call_n", std::string(llm::kMaxAnswerBytes + 1, 'n'), "{}"}}), llm::kAnswerTooLong},
      {"an id past the byte limit", fake::tool_call_stream({{std::string(llm::kMaxAnswerBytes + 1, 'i'), "list_dir", "{}"}}),
       llm::kAnswerTooLong},
      {"one call too many", fake::tool_call_stream(many), llm::kTooManyToolCalls},
  };
  std::vector<fake::ScriptedResponse> replies;
  for (const Row& r : rows) replies.push_back(r.reply);
  start_one_session_per_reply(replies);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string id = "row" + std::to_string(i);
    ping(id);
    const auto content = reply(id, "stopped");
    ASSERT_TRUE(content) << rows[i].name << "\n" << output();
    EXPECT_EQ(*content, std::string(rows[i].content)) << rows[i].name;
    EXPECT_TRUE(messages_of(records(), id, "tool_call").empty()) << rows[i].name;
  }
  EXPECT_TRUE(events_of(records(), "agent_tool_call").empty());
  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0) << output();
}

}  // namespace
}  // namespace tolvo::e2e
