// One user message the whole road: agent-e2e-host and both fakes as
// processes (e2e_fixture.h).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "lib/reporting/fake_server.h"
#include "src/agent/checkpoint.h"
#include "src/project_fs/layout.h"
#include "src/sandbox/proc_test_util.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/run_process.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::events_of;
using e2e::kWait;
using e2e::messages_of;
using e2e::project_session;
using e2e::text_then_tools;
using e2e::user_message;
using fake_llm::ScriptedResponse;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

class RoadE2e : public e2e::HostE2e {};

TEST_F(RoadE2e, PingRunsTheTurnWithAToolCallAndMergesTheFile) {
  start_fakes({fake_llm::tool_call_stream({{"call_w", "write", R"({"path":"notes.md","content":"hi\n"})"}}),
               fake_llm::text_stream({"Wrote ", "notes.md."})},
              project_session({user_message("u1", "Write notes.md")}));
  start_host();
  ping("s1");
  auto content = reply("s1", "done");
  ASSERT_TRUE(content) << output();
  EXPECT_EQ(*content, "Wrote notes.md.");
  ASSERT_TRUE(host_->wait_for("queue drained; holding warm session", kWait)) << output();

  json r = records();
  const std::vector<json> replies = messages_of(r, "s1", "assistant");
  ASSERT_EQ(replies.size(), 1u);
  const std::string am = replies[0]["id"];
  EXPECT_EQ(messages_of(r, "s1", "user")[0]["status"], "done");

  // Events: the start, text deltas and the write running then completed.
  ASSERT_EQ(events_of(r, "agent_start").size(), 1u);
  EXPECT_EQ(events_of(r, "agent_start")[0]["data"]["message_id"], am);
  std::string streamed;
  for (const json& e : events_of(r, "agent_message")) streamed += e["data"]["content"].get<std::string>();
  EXPECT_EQ(streamed, "Wrote notes.md.");
  std::vector<std::string> tool_statuses;
  for (const json& e : events_of(r, "agent_tool_call")) {
    EXPECT_EQ(e["data"]["tool_name"], "write");
    tool_statuses.push_back(e["data"]["tool_status"]);
  }
  EXPECT_THAT(tool_statuses, ::testing::ElementsAre("running", "completed"));

  // The run record: its steps and the trace's set-up spans.
  ASSERT_TRUE(r["runs"].contains(am)) << r["runs"].dump();
  const json& run = r["runs"][am];
  bool wrote = false;
  for (const json& step : run["steps"]) wrote = wrote || (step.value("type", "") == "tool_call" && step["name"] == "write");
  EXPECT_TRUE(wrote) << run["steps"].dump();
  json trace = json::parse(run.value("trace_json", "{}"), nullptr, false);
  std::set<std::string> setup_spans;
  for (const json& span : trace["spans"]) {
    if (span.value("kind", "") == "setup") setup_spans.insert(span["name"]);
  }
  EXPECT_THAT(setup_spans, ::testing::IsSupersetOf({"resolve_model", "init_fs", "connections", "list_skills",
                                                    "prepare_scope", "resolve_tools", "load_skills", "build_agent",
                                                    "detect_resume", "load_person_tokens"}));

  // Finalised "done" with the usage of both model calls.
  ASSERT_EQ(r["finalized"].size(), 1u);
  const json& fin = r["finalized"][0];
  EXPECT_EQ(fin["status"], "done");
  EXPECT_EQ(fin["message_id"], am);
  EXPECT_EQ(fin.value("input_tokens", "0"), "30");  // 20 + 10 of the two replies
  EXPECT_EQ(fin.value("output_tokens", "0"), "13");  // 8 + 5

  // The tool exchange rows with the made-up id of a completed run.
  std::string hyphenless = am;
  std::erase(hyphenless, '-');
  const std::vector<json> calls = messages_of(r, "s1", "tool_call");
  ASSERT_EQ(calls.size(), 1u);
  json call = json::parse(calls[0]["content"].get<std::string>());
  EXPECT_EQ(call["tool_call_id"], "rf0-" + hyphenless);
  EXPECT_EQ(call["tool_name"], "write");
  const std::vector<json> results = messages_of(r, "s1", "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(json::parse(results[0]["content"].get<std::string>())["status"], "completed");

  // The file reached the project and the store.
  std::ifstream merged(project_fs::main_dir_of(ws(), "p1") / "notes.md");
  std::string text((std::istreambuf_iterator<char>(merged)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hi\n");
  ASSERT_TRUE(r["project_files"]["p1"].contains("notes.md")) << r["project_files"].dump();
  EXPECT_EQ(r["project_files"]["p1"]["notes.md"]["content"], "aGkK");  // bytes: base64 of "hi\n"

  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0);
}

// A turn whose changes did not reach the store says so on its answer, and
// the project's next turn, in another session, uploads them.
TEST_F(RoadE2e, AFailedSyncIsShownAndTheNextTurnUploadsTheFiles) {
  json seed = project_session({user_message("u1", "Write notes.md")});
  json other = seed["sessions"][0];
  other["id"] = "s2";
  other["messages"] = json::array({user_message("u2", "Hello")});
  seed["sessions"].push_back(other);
  // Calls of GetProjectFilesMetadata: the pull of s1's set-up, then its finalisation's.
  seed["faults"] = json::array({{{"method", "GetProjectFilesMetadata"}, {"code", "INTERNAL"}, {"call", 2}}});
  start_fakes({fake_llm::tool_call_stream({{"call_w", "write", R"({"path":"notes.md","content":"hi\n"})"}}),
               fake_llm::text_stream({"Done."})},
              seed);
  start_host_program(TOLVO_AGENT_BIN);
  ping("s1");
  ASSERT_TRUE(admin_->wait_for_calls("UpdateMessageStatus", 1, kWait, "file_sync_error")) << output();
  json r = records();
  const std::vector<json> failed = events_of(r, "project_file_sync_failed");
  ASSERT_EQ(failed.size(), 1u) << r["events"].dump();
  EXPECT_EQ(failed[0]["data"]["message_id"], messages_of(r, "s1", "assistant")[0]["id"]);
  EXPECT_FALSE(r["project_files"]["p1"].contains("notes.md")) << r["project_files"].dump();

  ping("s2");
  ASSERT_TRUE(host_->wait_for("project fs finalized", kWait)) << output();
  r = records();
  ASSERT_TRUE(r["project_files"]["p1"].contains("notes.md")) << r["project_files"].dump();
  EXPECT_EQ(r["project_files"]["p1"]["notes.md"]["content"], "aGkK");  // "hi\n"
  EXPECT_EQ(events_of(r, "project_file_sync_failed").size(), 1u);
  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0);
}

// A git session whose worktree is no usable checkout any more (an orphan
// branch without a commit): the turn's set-up moves it aside with its files,
// and the answer says where, in a published event and on its metadata.
TEST_F(RoadE2e, AWorktreeMovedAsideIsShownToTheUser) {
  const fs::path main = ws() / "p1";
  fs::create_directories(main);
  test_support::ProcessSpec git;
  git.program = "/bin/sh";
  git.args = {"-c",
              "git init -q -b main && echo one > f.txt && git add f.txt && git commit -qm one && "
              "git worktree add -q -b tolvo/work-s1 .tolvo/worktrees/s1 && cd .tolvo/worktrees/s1 && "
              "echo w > work.txt && git checkout -q --orphan scratch"};
  git.cwd = main.native();
  git.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "T"},
             {"GIT_AUTHOR_EMAIL", "t@e"}, {"GIT_COMMITTER_NAME", "T"}, {"GIT_COMMITTER_EMAIL", "t@e"}};
  const test_support::ProcessResult made = test_support::run_process(git);
  ASSERT_EQ(made.exit_status, 0) << made.err;

  json session = {{"id", "s1"}, {"project_id", "p1"}, {"file_system_type", "git"}, {"project_name", "Demo"}};
  session["messages"] = json::array({user_message("u1", "Hello")});
  json seed = {{"sessions", json::array({session})}};
  // Nothing listens there: the refresh of the main clone fails and is skipped.
  seed["git_credentials"]["p1"] = {{"authenticated_clone_url", "https://x-access-token:T@127.0.0.1:9/p1.git"},
                                   {"default_branch", "main"}};
  start_fakes({fake_llm::text_stream({"Hi."})}, seed);
  start_host_program(TOLVO_AGENT_BIN);
  ping("s1");
  ASSERT_TRUE(admin_->wait_for_calls("UpdateMessageStatus", 1, kWait, "worktree_set_aside")) << output();
  json r = records();
  const std::vector<json> told = events_of(r, "session_worktree_set_aside");
  ASSERT_EQ(told.size(), 1u) << r["events"].dump();
  EXPECT_EQ(told[0]["data"]["message_id"], messages_of(r, "s1", "assistant")[0]["id"]);
  const fs::path aside = told[0]["data"]["moved_to"].get<std::string>();
  EXPECT_EQ(aside.parent_path(), main / ".tolvo/set-aside");
  std::ifstream work(aside / "work.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(work)), std::istreambuf_iterator<char>()), "w\n");
  EXPECT_THAT(told[0]["data"]["message"].get<std::string>(), HasSubstr(aside.native()));
  EXPECT_TRUE(fs::exists(main / ".tolvo/worktrees/s1/f.txt"));
  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0);
}

// A folder nested past the path limit is left out with a warning; the
// turn's other files reach the project and the store.
TEST_F(RoadE2e, AFolderPastThePathLimitLeavesTheOtherFilesSynced) {
  const std::string command =
      "echo legit > legit.txt && d=$(printf 'd%.0s' $(seq 250)) && "
      "(for i in $(seq 17); do mkdir $d && cd $d || exit 1; done; echo deep > bottom.txt) && echo made";
  start_fakes({fake_llm::tool_call_stream({{"call_b", "bash", json{{"command", command}}.dump()}}),
               fake_llm::text_stream({"Made."})},
              project_session({user_message("u1", "Make the folders")}));
  start_host_program(TOLVO_AGENT_BIN);
  ping("s1");
  ASSERT_TRUE(host_->wait_for("project fs finalized", kWait)) << output();
  EXPECT_THAT(output(), HasSubstr("leaving out a folder that cannot be walked"));
  EXPECT_THAT(output(), Not(HasSubstr("project fs finalize failed")));
  std::ifstream merged(project_fs::main_dir_of(ws(), "p1") / "legit.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(merged)), std::istreambuf_iterator<char>()), "legit\n");
  json r = records();
  ASSERT_TRUE(r["project_files"]["p1"].contains("legit.txt")) << r["project_files"].dump();
  EXPECT_EQ(r["project_files"]["p1"].size(), 1u) << r["project_files"].dump();
  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0);
}

// Session s1 changes a file while session s2 changes the same file and
// finishes first: s1's finalisation merges the two as text in the host's own
// temporary folder, also when the home folder lies below /tmp.
TEST_F(RoadE2e, BothSidesChangedAreMergedAsTextWithTheHomeBelowTmp) {
  char home[] = "/tmp/e2e-home-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  const fs::path main = project_fs::main_dir_of(ws(), "p1");
  // s1 edits its copy, then waits on a FIFO until s2 is through.
  const std::string first = "printf '1\\n2\\n3s\\n' > a.txt && mkfifo .go && read x < .go; rm -f .go; echo edited";
  const std::string second = "printf '1m\\n2\\n3\\n' > a.txt && echo edited";
  json seed = project_session({user_message("u1", "Edit the end of a.txt")});
  json other = seed["sessions"][0];
  other["id"] = "s2";
  other["messages"] = json::array({user_message("u2", "Edit the start of a.txt")});
  seed["sessions"].push_back(other);
  seed["project_files"]["p1"] = json::array({{{"path", "a.txt"}, {"content", "1\n2\n3\n"}}});
  start_fakes({fake_llm::tool_call_stream({{"call_1", "bash", json{{"command", first}}.dump()}}),
               fake_llm::tool_call_stream({{"call_2", "bash", json{{"command", second}}.dump()}}),
               fake_llm::text_stream({"Edited."})},
              seed);
  start_host_program(TOLVO_AGENT_BIN, {{"HOME", home}, {"XDG_STATE_HOME", std::nullopt}});
  ping("s1");
  int go = -1;
  const fs::path fifo = main / ".tolvo/sessions/s1/.go";
  ASSERT_TRUE(sandbox::testing::eventually(
      [&] { return (go = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, kWait))
      << output();
  ping("s2");
  ASSERT_TRUE(reply("s2", "done")) << output();
  EXPECT_EQ(::write(go, "go\n", 3), 3);
  ::close(go);
  ASSERT_TRUE(reply("s1", "done")) << output();
  ASSERT_TRUE(host_->wait_for("project fs finalized", kWait, 2)) << output();

  std::ifstream merged(main / "a.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(merged)), std::istreambuf_iterator<char>()), "1m\n2\n3s\n")
      << output();
  EXPECT_TRUE(events_of(records(), "project_file_conflicts").empty()) << records()["events"].dump();
  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0);
  fs::remove_all(home);
}

// A pausing ask finalises "paused"; its decision and a ping resume the turn
// with the continuation prompt, and the turn completes.
TEST_F(RoadE2e, AskPausesAndTheDecisionResumesTheTurn) {
  json seed = project_session({user_message("u1", "Pick a colour")});
  seed["approvals"] = {{"AskUser", {{{"status", "paused"}, {"tool_call_id", "call_ask"}}}}};
  start_fakes({fake_llm::tool_call_stream({{"call_w", "write", R"({"path":"a.md","content":"a"})"}}),
               text_then_tools("Let me ask. ", {{"call_ask", "ask",
                                                 R"({"questions":[{"question":"Which colour?","kind":"text"}]})"}}),
               fake_llm::text_stream({"Blue it is."})},
              seed);
  start_host_with_waiting_call("call_ask");
  ping("s1");
  auto partial = reply("s1", "paused");
  ASSERT_TRUE(partial) << output();
  EXPECT_EQ(*partial, "Let me ask. ");
  ASSERT_TRUE(host_->wait_for("run_session: paused waiting for tool approval", kWait)) << output();

  json r = records();
  const std::string am = messages_of(r, "s1", "assistant")[0]["id"];
  std::string hyphenless = am;
  std::erase(hyphenless, '-');
  std::vector<std::string> ids, statuses;
  for (const json& row : messages_of(r, "s1", "tool_call")) {
    ids.push_back(json::parse(row["content"].get<std::string>())["tool_call_id"]);
  }
  for (const json& row : messages_of(r, "s1", "tool_result")) {
    statuses.push_back(json::parse(row["content"].get<std::string>())["status"]);
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("pf0-" + hyphenless, "call_ask"));
  EXPECT_THAT(statuses, ::testing::ElementsAre("completed", "paused"));
  auto cp = agent::checkpoint::load_checkpoint_at(ws(), "s1");
  ASSERT_TRUE(cp && *cp);
  EXPECT_EQ((*cp)->kind, "ask");
  EXPECT_EQ((*cp)->tool_call_id, "call_ask");
  EXPECT_TRUE((*cp)->persisted);

  ASSERT_TRUE(admin_->set_decision("call_ask", "completed", "The \"blue\" one"));
  ping("s1");
  auto done = reply("s1", "done");
  ASSERT_TRUE(done) << output();
  EXPECT_EQ(*done, "Blue it is.");
  // The resumed run's request ends with the continuation prompt, the summary
  // quoted and its own quotes escaped. (The proxy prints requests on a thread
  // of its own: wait for the line.)
  const std::string prompt =
      "The user answered the previous `ask` tool call with: \"The \\\"blue\\\" one\". Treat these answers as "
      "final. Do not ask again or request confirmation. Proceed with the task immediately.";
  ASSERT_TRUE(llm_->wait_for_line("request ", kWait, json(prompt).dump())) << llm_->out();
  bool found = false;
  for (const json& request : llm_requests()) {
    const json& last = request["messages"].back();
    if (last.value("content", json()).dump() != json(prompt).dump()) continue;
    found = true;
    EXPECT_EQ(last["role"], "user");
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(fs::exists(agent::checkpoint::checkpoint_path(ws(), "s1")));
  r = records();
  EXPECT_EQ(messages_of(r, "s1", "user")[0]["status"], "done");
}

// A stop while the model's stream stalls ends the run at once: "stopped" with
// the text so far, the failed agent_end, a snapshot; the model connection closes.
TEST_F(RoadE2e, StopWhileTheProxyStallsStopsTheRun) {
  ScriptedResponse stalled = fake_llm::text_stream({"Partial "});
  stalled.stall_after = 2;  // the role chunk and the text, then nothing
  start_fakes({stalled}, project_session({user_message("u1", "Go")}));
  start_host();
  ping("s1");
  ASSERT_TRUE(admin_->wait_for_calls("PublishAgentEvent", 1, kWait, "Partial ")) << output();
  ASSERT_TRUE(host_->write(R"({"type":"stop","session_id":"s1"})" "\n"));
  EXPECT_TRUE(llm_->wait_for("stalled client gone", 1s)) << output();
  auto content = reply("s1", "stopped");
  ASSERT_TRUE(content) << output();
  EXPECT_EQ(*content, "Partial ");
  ASSERT_TRUE(admin_->wait_for_calls("PublishAgentEvent", 1, kWait, "agent_end"));
  json r = records();
  const std::string am = messages_of(r, "s1", "assistant")[0]["id"];
  const std::vector<json> ends = events_of(r, "agent_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["data"]["content"], "Partial ");
  EXPECT_EQ(ends[0]["data"]["success"], false);
  EXPECT_EQ(ends[0]["data"]["error"], "stopped");
  ASSERT_TRUE(r["runs"].contains(am)) << r.dump();
  EXPECT_EQ(r["runs"][am]["steps"][0]["content"], "Partial");  // a message step is trimmed
}

// The `agent` binary against a model endpoint where nothing listens: the turn
// stops with the user-facing sentence, not the HTTP client's text.
TEST_F(RoadE2e, AModelEndpointThatRefusesTheConnectionStopsTheTurnPlainly) {
  start_fakes({fake_llm::text_stream({"never"})}, project_session({user_message("u1", "Go")}));
  const int closed = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  start_host_program(TOLVO_AGENT_BIN, {{"OPENAI_BASE_URL", "http://127.0.0.1:" + std::to_string(closed) + "/v1"}});
  ping("s1");
  auto content = reply("s1", "stopped");
  ASSERT_TRUE(content) << output();
  EXPECT_EQ(*content, "Couldn't reach workspace services. Try again.") << output();
  EXPECT_TRUE(llm_requests().empty());
}

// Two attachment tags with one media key fail the set-up before any model
// request; the message carries the failure.
TEST_F(RoadE2e, MoreAttachmentTagsThanMediaKeysStopsBeforeTheModel) {
  json message = user_message("u1", "See <<file:.tolvo/attachments/a.png>> and <<file:.tolvo/attachments/b.png>>");
  message["media"] = {"key-1"};
  start_fakes({fake_llm::text_stream({"never"})}, project_session({message}));
  start_host();
  ping("s1");
  auto content = reply("s1", "stopped");
  ASSERT_TRUE(content) << output();
  EXPECT_THAT(content->dump(),
              HasSubstr("attachment sync failed: chat attachment tags (2) exceed media keys (1)"));
  EXPECT_TRUE(llm_requests().empty());
}

// At the end of input the host exits 0 after storing the paused rows of a
// checkpoint the runner had not marked saved.
TEST_F(RoadE2e, EndOfInputFlushesAnUnsavedCheckpoint) {
  json seed = project_session({user_message("u1", "Pick", "done")});
  seed["sessions"][0]["messages"].push_back({{"id", "reply-1"}, {"role", "assistant"}, {"status", "processing"}});
  start_fakes({fake_llm::text_stream({"unused"})}, seed);
  ASSERT_TRUE(agent::checkpoint::write_checkpoint_at(ws(), {"s1", "reply-1", "u1", "call_ask", "ask", "", 0, false}));
  start_host();
  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0) << output();
  EXPECT_THAT(output(), HasSubstr("shutdown: flushed pause checkpoint to cold pause session_id=s1"));
  json r = records();
  for (const json& m : r["sessions"]["s1"]["messages"]) {
    if (m["id"] == "reply-1") {
      EXPECT_EQ(m["status"], "paused");
    }
  }
  ASSERT_EQ(messages_of(r, "s1", "tool_call").size(), 1u);
  ASSERT_EQ(messages_of(r, "s1", "tool_result").size(), 1u);
  EXPECT_TRUE(fs::exists(agent::checkpoint::checkpoint_path(ws(), "s1")));
}

// Neither the LLM key nor the workspace token reaches the output; credentials
// inside logged texts are masked.
TEST_F(RoadE2e, SecretsNeverReachTheOutput) {
  const std::string key = "sk-e2e-secret-key-4711";
  const std::string token = "wt-e2e-secret-token-4711";
  start_fakes({fake_llm::json_response(
                  400, {{"error", {{"message", "bad upstream https://x?access_token=TOKVAL and Bearer TOKVAL"}}}})},
              project_session({user_message("u1", "Hi")}));
  start_host({{"LITELLM_API_KEY", key}, {"WORKSPACE_TOKEN", token}});
  ping("s1");
  ASSERT_TRUE(reply("s1", "stopped")) << output();
  ASSERT_TRUE(host_->wait_for("warm drain task failed session_id=s1", kWait)) << output();
  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0);
  const std::string out = output();
  EXPECT_THAT(out, Not(HasSubstr(key)));
  EXPECT_THAT(out, Not(HasSubstr(token)));
  EXPECT_THAT(out, Not(HasSubstr("TOKVAL")));
  EXPECT_THAT(out, HasSubstr("access_token=***"));
  EXPECT_THAT(out, HasSubstr("Bearer ***"));
  // The run did ask the model with the key.
  EXPECT_TRUE(llm_->wait_for("request ", kWait));
}

// With reporting on, a turn is one "agent.run" transaction whose child spans
// are its tool calls, in order, named after the tools.
TEST_F(RoadE2e, ReportedTurnsAreTransactionsWithASpanPerToolCall) {
  reporting::FakeServer reports;
  start_fakes({fake_llm::tool_call_stream({{"call_w", "write", R"({"path":"notes.md","content":"hi\n"})"}}),
               fake_llm::tool_call_stream({{"call_l", "list_dir", R"({"path":"."})"}}),
               fake_llm::text_stream({"Wrote notes.md."})},
              project_session({user_message("u1", "Write notes.md")}));
  start_host({{"ENVIRONMENT", "production"},
              {"AGENT_SENTRY_DSN", reports.dsn()},
              {"SENTRY_TRACES_SAMPLE_RATE", "1"}});
  ping("s1");
  ASSERT_TRUE(host_->wait_for("queue drained; holding warm session", kWait)) << output();
  host_->close_stdin();
  ASSERT_EQ(host_->wait_exit(kWait), 0) << output();  // the exit flushes what is queued

  std::map<std::string, std::vector<std::array<std::string, 4>>> spans_by_message;
  for (const reporting::EnvelopeItem& t : reports.items_of("transaction")) {
    EXPECT_EQ(t.payload["transaction"], "agent.run");
    EXPECT_EQ(t.payload["contexts"]["trace"]["op"], "gen_ai.invoke_agent");
    EXPECT_EQ(t.payload["tags"]["session_id"], "s1");
    auto& spans = spans_by_message[t.payload["tags"].value("message_id", "")];
    for (const auto& span : t.payload["spans"]) {
      EXPECT_EQ(span["parent_span_id"], t.payload["contexts"]["trace"]["span_id"]);
      spans.push_back({span.value("op", ""), span.value("description", ""),
                       span.value("data", decltype(t.payload)::object()).value("gen_ai.tool.name", ""), span.value("status", "")});
    }
  }
  using Span = std::array<std::string, 4>;
  EXPECT_THAT(spans_by_message,
              ::testing::ElementsAre(::testing::Pair("u1", ::testing::ElementsAre(
                                                               Span{"gen_ai.execute_tool", "write", "write", "ok"},
                                                               Span{"gen_ai.execute_tool", "list_dir", "list_dir", "ok"}))));
}

// Two sessions' turns at once with reporting on: "tools" runs a tool call
// and then waits on its model while the model refuses "fails", whose run
// then cannot store the failed answer. The error event of "fails" names its own run's transaction and
// carries none of the breadcrumbs that the run of "tools" recorded.
TEST_F(RoadE2e, ConcurrentRunsReportOnScopesOfTheirOwn) {
  reporting::FakeServer reports;
  ScriptedResponse waits = fake_llm::text_stream({"Still ", "thinking"});
  waits.stall_after = 1;
  json script = json::array();
  for (auto [route, reply] : {std::pair{"prompt-tools", fake_llm::tool_call_stream({{"call_l", "list_dir", R"({"path":"."})"}})},
                              std::pair{"prompt-tools", waits},
                              std::pair{"prompt-fails", fake_llm::json_response(400, {{"error", {{"message", "bad request"}}}})}}) {
    json entry = e2e::script_entry(reply);
    entry["match"] = {{"contains", route}};
    script.push_back(entry);
  }
  json seed = project_session({user_message("u-tools", "prompt-tools")});
  seed["sessions"][0]["id"] = "tools";
  seed["sessions"].push_back({{"id", "fails"}, {"messages", json::array({user_message("u-fails", "prompt-fails")})}});
  // Calls of UpdateMessageStatus: the claims of "tools" and "fails", then the
  // status of the failed answer of "fails".
  seed["faults"] = json::array({{{"method", "UpdateMessageStatus"}, {"code", "PERMISSION_DENIED"}, {"call", 3}}});
  start_fakes_with_script(script, seed);
  start_host({{"ENVIRONMENT", "production"},
              {"AGENT_SENTRY_DSN", reports.dsn()},
              {"SENTRY_TRACES_SAMPLE_RATE", "1"}});
  ping("tools");
  ASSERT_EQ(llm_requests(2).size(), 2u) << output();  // its tool ran; its model now stalls
  ping("fails");
  ASSERT_TRUE(host_->wait_for("failed to finalize assistant message", kWait)) << output();
  ASSERT_TRUE(host_->write(R"({"type":"stop","session_id":"tools"})" "\n"));
  ASSERT_TRUE(reply("tools", "stopped")) << output();
  host_->close_stdin();
  ASSERT_EQ(host_->wait_exit(kWait), 0) << output();

  std::optional<reporting::Json> failed_tx;
  for (const reporting::EnvelopeItem& t : reports.items_of("transaction")) {
    if (t.payload["tags"].value("session_id", "") == "fails") failed_tx = t.payload;
  }
  ASSERT_TRUE(failed_tx);
  std::vector<reporting::Json> events;
  for (const reporting::EnvelopeItem& e : reports.items_of("event")) {
    if (e.payload["message"]["formatted"] == "failed to finalize assistant message") events.push_back(e.payload);
  }
  ASSERT_EQ(events.size(), 1u);
  const reporting::Json& event = events[0];
  EXPECT_EQ(event["contexts"]["trace"]["trace_id"], (*failed_tx)["contexts"]["trace"]["trace_id"]);
  EXPECT_EQ(event["contexts"]["trace"]["span_id"], (*failed_tx)["contexts"]["trace"]["span_id"]);
  EXPECT_EQ(event["tags"]["agent.variant"], "local");
  // What the control loop and the drain tasks logged before this run stays;
  // of "tools", nothing its run logged, its tool call included.
  bool own_run_started = false;
  for (const reporting::Json& c : event["breadcrumbs"]["values"]) {
    const reporting::Json data = c.value("data", reporting::Json::object());
    const std::string session = data.value("session_id", ""), category = c.value("category", "");
    if (session == "tools") {
      EXPECT_THAT(category, ::testing::AnyOf("tolvo::manager::session_drain", "tolvo::host::control")) << c;
    }
    EXPECT_NE(data.value("tool_call_id", ""), "call_l") << c;
    own_run_started |= session == "fails" && c.value("message", "") == "run_session: starting";
  }
  EXPECT_TRUE(own_run_started) << event["breadcrumbs"];
}

// A project run offers `canvas` and lists `__internal_canvas`; a
// `<<build_canvas>>` prompt stores the skill once as a "skill" row. With
// TOLVO_CANVAS_ENABLED=0 there is neither tool nor skill nor row.
class CanvasE2e : public RoadE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(CanvasE2e, ToolAndSkillFollowTheSetting) {
  const bool enabled = GetParam();
  start_fakes({fake_llm::text_stream({"Done."})},
              project_session({user_message("u1", "<<build_canvas>> a deals dashboard")}));
  start_host({{"TOLVO_CANVAS_ENABLED", enabled ? std::nullopt : std::optional<std::string>("0")},
              {"TOLVO_ARTIFACTS_ENABLED", std::nullopt}});
  ping("s1");
  ASSERT_TRUE(reply("s1", "done")) << output();
  const std::vector<json> requests = llm_requests(1);
  ASSERT_FALSE(requests.empty());
  std::vector<std::string> tools;
  for (const json& t : requests[0]["tools"]) tools.push_back(t["function"]["name"]);
  const std::string system = requests[0]["messages"][0]["content"].dump();
  std::vector<std::string> skill_rows;
  for (const json& m : messages_of(records(), "s1", "skill")) skill_rows.push_back(m["content"]);
  if (enabled) {
    EXPECT_THAT(tools, ::testing::Contains("canvas"));
    EXPECT_THAT(system, HasSubstr("__internal_canvas"));
    EXPECT_THAT(skill_rows, ::testing::ElementsAre("__internal_canvas"));
  } else {
    EXPECT_THAT(tools, Not(::testing::Contains("canvas")));
    EXPECT_THAT(system, Not(HasSubstr("__internal_canvas")));
    EXPECT_TRUE(skill_rows.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Setting, CanvasE2e, ::testing::Bool());

}  // namespace
}  // namespace tolvo
