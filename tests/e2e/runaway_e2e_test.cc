// A model that streams without end, or far too much, against the `agent`
// binary: the run ends with the answer-too-long error, and the host's
// resident memory stays proportional to what it was sent (measured from
// /proc while the host runs).
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/llm/chunk_decoder.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/sanitizers.h"

namespace tolvo::e2e {
namespace {

using nlohmann::json;
namespace fake = fake_llm;

// A /proc/PID/status field in bytes (its value is in kB); 0 when unreadable.
uint64_t status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The content of the run record stored for `session`'s reply, if any.
std::optional<std::string> run_content(const json& records, const std::string& session) {
  const std::vector<json> replies = messages_of(records, session, "assistant");
  if (replies.empty() || !records.contains("runs")) return std::nullopt;
  const json& runs = records["runs"];
  auto run = runs.find(replies[0].value("id", ""));
  if (run == runs.end()) return std::nullopt;
  return run->value("content", "");
}

class RunawayE2e : public HostE2e {};

TEST_F(RunawayE2e, ARunawayAnswerEndsTheRunWithinBoundedMemory) {
  constexpr uint64_t kMiB = 1024 * 1024;
  constexpr uint64_t kLimit = llm::kMaxAnswerBytes;
  // What the host may hold beyond its baseline: a fixed number of bytes per
  // streamed byte (a stream without a limit grows to gigabytes), and room for
  // allocator slack and the turn's own bookkeeping. The text is held twice
  // while it streams (the reply's and the drain's) and a third time for a
  // moment, as agent_end's JSON or a string's growth; a stored answer also
  // goes through the compaction's summary request. Rows peak at 2 to 5 bytes
  // per byte of their 3 or 4 MiB, the fixed costs included;
  // bench/e2e/answer_bench tracks a long answer (under 3 bytes per byte).
  constexpr uint64_t kBytesPerByte = 4;
  constexpr uint64_t kSlack = 5 * kMiB;
  struct Row {
    const char* name;
    fake::ScriptedResponse reply;
    uint64_t streamed;   // bytes the host takes in before it ends the run
    const char* status;  // of the reply
  };
  const std::vector<Row> rows = {
      {"endless text", fake::stream_bytes(std::nullopt), kLimit, "stopped"},
      {"endless tool-call arguments", fake::stream_bytes(std::nullopt, true), kLimit, "stopped"},
      {"text just over the limit", fake::stream_bytes(kLimit + 1), kLimit, "stopped"},
      {"text below the limit", fake::stream_bytes(3 * kMiB), 3 * kMiB, "done"},
  };
  // One route per session (its prompt is in every request of its runs).
  // The host is not dumpable, so its /proc files belong to root and its peak
  // resident size cannot be reset; VmHWM is readable by any user. Each row
  // has a host of its own, whose peak is then the row's, or the warm-up's
  // when that was higher, which only overstates the row's growth. A first
  // session warms the host up with a long answer of half a row: what a
  // process's first long answers set up for good (the rooms kept between
  // runs, the heap's arenas) is in the baseline, as when the rows ran one
  // after another, and its peak stays below a row's.
  json script = json::array();
  json warm = script_entry(fake::stream_bytes(2 * kMiB));
  warm["match"] = {{"contains", "prompt-warm"}};
  script.push_back(warm);
  json sessions = json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string id = "row" + std::to_string(i);
    json entry = script_entry(rows[i].reply);
    entry["match"] = {{"contains", "prompt-" + id}};
    script.push_back(entry);
    sessions.push_back({{"id", id}, {"messages", json::array({user_message("u-" + id, "prompt-" + id)})}});
    sessions.push_back(
        {{"id", "warm-" + id}, {"messages", json::array({user_message("u-warm-" + id, "prompt-warm")})}});
  }
  start_fakes_with_script(script, {{"sessions", sessions}});

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string id = "row" + std::to_string(i);
    start_host_program(TOLVO_AGENT_BIN);
    ping("warm-" + id);
    ASSERT_TRUE(reply("warm-" + id, "done")) << row.name << "\n" << output();
    const uint64_t baseline = status_bytes(host_->pid(), "VmRSS");
    ASSERT_GT(baseline, 0u);
    ping(id);
    const auto content = reply(id, row.status);
    ASSERT_TRUE(content) << row.name << "\n" << output();
    const uint64_t peak = status_bytes(host_->pid(), "VmHWM");
    ASSERT_GT(peak, 0u);
    if (std::string(row.status) == "stopped") {
      EXPECT_EQ(*content, std::string(llm::kAnswerTooLong)) << row.name;
      // The run record keeps the text streamed before the limit.
      if (!row.reply.generate->arguments) {
        const auto partial = run_content(records(), id);
        ASSERT_TRUE(partial) << row.name;
        EXPECT_GT(partial->size(), kLimit / 2) << row.name;
        EXPECT_LE(partial->size(), kLimit) << row.name;
      }
    } else {
      EXPECT_EQ(content->get<std::string>().size(), row.streamed) << row.name;
    }
    const uint64_t growth = peak > baseline ? peak - baseline : 0;
    std::printf("%-28s streamed %5.1f MiB, resident peak +%6.1f MiB (%.2f bytes per byte)\n", row.name,
                double(row.streamed) / kMiB, double(growth) / kMiB, double(growth) / double(row.streamed));
    // A sanitizer's shadow memory and quarantine swamp the bound.
    if (!test_support::kSanitized) {
      EXPECT_LE(growth, kBytesPerByte * row.streamed + kSlack) << row.name;
    }
    host_->close_stdin();
    ASSERT_EQ(host_->wait_exit(kWait), 0) << row.name << "\n" << output();
  }
}

// A limit raised past what the workspace manager's channel (32 MiB a
// message) can store is capped: a longer answer ends as too long, its text
// kept in the run record, instead of a run whose reply can never be stored.
TEST_F(RunawayE2e, ARaisedLimitStillAdmitsOnlyWhatCanBeStored) {
  constexpr uint64_t kMiB = 1024 * 1024;
  constexpr uint64_t kChannel = 32 * kMiB;
  json script = json::array({script_entry(fake::stream_bytes(kChannel + 8 * kMiB))});
  json sessions = json::array({{{"id", "big"}, {"messages", json::array({user_message("u-big", "prompt-big")})}}});
  start_fakes_with_script(script, {{"sessions", sessions}});
  start_host_program(TOLVO_AGENT_BIN, {{"TOLVO_MAX_ANSWER_BYTES", std::to_string(2 * kChannel)}});
  ping("big");
  const auto content = reply("big", "stopped");
  ASSERT_TRUE(content) << output();
  EXPECT_EQ(*content, std::string(llm::kAnswerTooLong));
  const auto partial = run_content(records(), "big");
  ASSERT_TRUE(partial);
  EXPECT_GT(partial->size(), kChannel / 2);
  EXPECT_LT(partial->size(), kChannel - kMiB);
}

}  // namespace
}  // namespace tolvo::e2e
