// The drain of the `agent` binary against a workspace manager that misbehaves
// (e2e_fixture.h): a queue that hands the same message back, or one without
// an id, runs no turn twice and costs no model request past the first; a
// host killed mid-turn leaves no message "processing" once it runs again.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_fixture.h"

namespace tolvo::e2e {
namespace {

using nlohmann::json;

// The model requests whose last message, the turn's prompt, holds `prompt`
// (a message never run may still be in the history before it).
size_t requests_holding(const std::vector<json>& requests, const std::string& prompt) {
  size_t n = 0;
  for (const json& r : requests) {
    const json& messages = r["messages"];
    if (!messages.is_array() || messages.empty()) continue;
    n += messages.back().dump().find(prompt) != std::string::npos ? 1 : 0;
  }
  return n;
}

class DrainE2e : public HostE2e {};

TEST_F(DrainE2e, AQueueThatHandsAMessageBackRunsItOnce) {
  struct Row {
    const char* session;
    std::vector<json> queue;
    std::vector<std::pair<std::string, size_t>> requests;  // prompt, model requests that hold it
  };
  const std::vector<Row> rows = {
      {"dup", {user_message("u-dup", "prompt-dup"), user_message("u-dup", "prompt-dup-copy")},
       {{"prompt-dup", 1}, {"prompt-dup-copy", 0}}},
      {"noid", {user_message("", "prompt-noid")}, {{"prompt-noid", 0}}},
      {"noid-first", {user_message("", "prompt-skipped"), user_message("u-after", "prompt-after")},
       {{"prompt-skipped", 0}, {"prompt-after", 1}}},
  };
  json sessions = json::array();
  for (const Row& row : rows) sessions.push_back({{"id", row.session}, {"messages", row.queue}});
  start_fakes({fake_llm::text_stream({"ok"})}, {{"sessions", sessions}});
  start_host_program(TOLVO_AGENT_BIN);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.session);
    ping(row.session);
    const std::string idle =
        std::string("queue drained; holding warm session for idle grace period session_id=") + row.session;
    ASSERT_TRUE(host_->wait_for(idle, kWait)) << output();
    // A second ping reads the queue again and runs nothing more.
    ping(row.session);
    ASSERT_TRUE(host_->wait_for(idle, kWait, 2)) << output();
  }
  // The proxy prints each request on a thread of its own: wait for the two.
  const std::vector<json> requests = llm_requests(2);
  for (const Row& row : rows) {
    for (const auto& [prompt, count] : row.requests) EXPECT_EQ(requests_holding(requests, prompt), count) << prompt;
  }
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_NE(output().find("refusing a queued message without an id"), std::string::npos);
  EXPECT_NE(output().find("refusing a queued message whose id the queue holds twice"), std::string::npos);
  EXPECT_NE(output().find("refusing a queued message this drain has already run"), std::string::npos);
}

// The host killed while a turn streams, and started again: the new drain of
// the session settles the turn the old host left, so neither message stays
// "processing" and the user reads why the answer ended.
TEST_F(DrainE2e, AHostKilledMidTurnLeavesNoMessageProcessing) {
  fake_llm::ScriptedResponse stalled = fake_llm::text_stream({"Partial "});
  stalled.stall_after = 2;  // the role chunk and the text, then nothing
  start_fakes({stalled}, project_session({user_message("u1", "Go")}));
  start_host_program(TOLVO_AGENT_BIN);
  ping("s1");
  ASSERT_TRUE(admin_->wait_for_calls("PublishAgentEvent", 1, kWait, "Partial ")) << output();
  host_->kill(SIGKILL);
  ASSERT_TRUE(host_->wait_exit(kWait));

  start_host_program(TOLVO_AGENT_BIN);
  ping("s1");
  auto content = reply("s1", "stopped");
  ASSERT_TRUE(content) << output();
  EXPECT_EQ(*content, "The agent stopped before this answer was finished. Send your message again.");
  ASSERT_TRUE(host_->wait_for("queue drained; holding warm session for idle grace period session_id=s1", kWait))
      << output();
  const json r = records();
  const std::vector<json> users = messages_of(r, "s1", "user");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["status"], "done");
  EXPECT_EQ(messages_of(r, "s1", "assistant").at(0)["status"], "stopped");
  EXPECT_EQ(llm_requests(1).size(), 1u);  // the turn is not run again
}

}  // namespace
}  // namespace tolvo::e2e
