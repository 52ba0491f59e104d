// The fake's own promises: the standalone binary starts from a seed file and
// serves GetSession; scripted faults and the call record behave as documented.
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "src/manager/client.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/run_process.h"
#include "tests/support/fake_workspace_manager/seed.h"
#include "tests/support/fake_workspace_manager/admin.h"

namespace tolvo::test_support {
namespace {

// One seed feeds every call of the first binary test. Message u1 is queued while u0 carries no
// status, so a pending-messages reply holding just u1 shows that the status is what selects it.
// The fault has count 1: it fails the first GetModelConfig with UNAVAILABLE and lets the next one
// through.
constexpr const char* kSeed = R"({
  "sessions": [{
    "id": "s1", "session_key": "proj-1:s1", "project_id": "proj-1",
    "messages": [
      {"id": "u1", "role": "user", "content": "hello", "status": "queued"},
      {"id": "u0", "role": "user", "content": "earlier"}
    ]
  }],
  "models": [{"model": "gpt-test", "context_window": 128000, "supports_vision": true}],
  "project_files": {"proj-1": [{"path": "README.md", "content": "hi"}]},
  "faults": [{"method": "GetModelConfig", "code": "UNAVAILABLE", "count": 1}]
})";

// Runs the real executable in a child process and talks to it over the network. The order matters:
// write the seed, fork, read the address line, call, then stop the child and check its exit
// status.
TEST(FakeWorkspaceManagerBinary, ServesASeededSession) {
  std::string seed_path = ::testing::TempDir() + "/fake_wm_seed.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The child
  // therefore finds the whole seed on disk when it opens the path.
  std::ofstream(seed_path) << kSeed;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's standard output becomes the write end of the pipe, and this survives the exec.
    // The parent can then read what the binary prints.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(TOLVO_FAKE_WM_BIN, TOLVO_FAKE_WM_BIN, "--seed", seed_path.c_str(), nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process, which would otherwise run or be written a second time. Status 127 then fails
    // the exit check in the parent.
    _exit(127);
  }
  // The parent must drop its own copy of the write end. While it stays open the pipe never reports
  // end of file, and a child that died before printing would leave fgets waiting for ever.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  // This blocking read is also the start-up synchronisation: the port is known only once the child
  // has printed it, so no sleep or polling is needed.
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  std::string first(line);
  ASSERT_EQ(first.rfind("listening on ", 0), 0u) << first;
  // The prefix is 13 characters long and the line ends in a newline, so 14 characters are not
  // address. For "listening on h:1\n" the size is 17, and substr(13, 3) gives "h:1".
  std::string addr = first.substr(13, first.size() - 14);

  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, addr, "tok");
  ASSERT_TRUE(client);
  auto session = run_awaitable((*client)->get_session("s1"));
  ASSERT_TRUE(session) << session.error().chain();
  EXPECT_EQ(session->session_key(), "proj-1:s1");
  EXPECT_EQ(session->project_id(), "proj-1");
  auto pending = run_awaitable((*client)->get_pending_messages("s1"));
  ASSERT_TRUE(pending);
  // Of the two seeded messages only the queued one comes back; u0, listed without a status, does
  // not count as pending.
  ASSERT_EQ(pending->messages_size(), 1);
  EXPECT_EQ(pending->messages(0).content(), "hello");
  auto model = run_awaitable((*client)->get_model_info("gpt-test"));
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->found());
  // The seeded fault costs one re-send.
  EXPECT_TRUE(run_awaitable((*client)->get_model_config()));
  // The path list is left empty, and the project's one seeded file is still returned, with its
  // content. An empty list therefore does not mean "no files".
  std::vector<std::string> paths;
  auto files = run_awaitable((*client)->get_project_files_metadata("proj-1", paths, true));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->files_size(), 1);
  EXPECT_EQ(files->files(0).content(), "hi");

  // The process has to turn SIGTERM into an orderly exit with status 0. Death by the signal itself
  // would make WIFEXITED false and fail the test, so this also covers the binary's shutdown path.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fclose(f);
}

// Asks for a second fake on the address of a live one and expects null. The first must stay in
// scope during the second start, because it is what keeps the port occupied.
TEST(FakeWorkspaceManager, NeverSharesAPortWithARunningOne) {
  auto first = FakeWorkspaceManager::start();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(FakeWorkspaceManager::start(first->address()), nullptr);
}

// Three kinds of refusal: text that is not complete JSON, valid JSON whose top level is an array
// instead of an object, and a well-formed fault whose status code name is unknown.
TEST(FakeWorkspaceManager, BadSeedIsRefused) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  EXPECT_FALSE(load_seed("{", *fake));
  EXPECT_FALSE(load_seed("[]", *fake));
  EXPECT_FALSE(load_seed(R"({"faults": [{"method": "GetSession", "code": "NOPE"}]})", *fake));
}

// Two replies are seeded and three calls made. Call 1 gets the title-only reply, call 2 the
// markdown-only one, and call 3 the second again because the list has run out. Fields absent from
// a seeded reply arrive empty, hence "A|" and "|# B".
TEST(FakeWorkspaceManager, SeededRepliesInOrderTheLastRepeated) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(load_seed(R"({"responses": {"WebFetch": [
      {"url": "https://a.test", "title": "A"}, {"markdown": "# B"}]}})",
                        *fake));
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t");
  ASSERT_TRUE(client);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    // The requested URL matches neither seeded reply. Replies under "responses" are handed out by
    // call order, without regard to what was asked.
    auto r = run_awaitable((*client)->webfetch("s1", "u"));
    ASSERT_TRUE(r) << r.error().message();
    got.push_back(r->title() + "|" + r->markdown());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A|", "|# B", "|# B"}));
}

// Unlike the ordered replies of the previous test, "web_pages" entries are chosen by the requested
// URL.
TEST(FakeWorkspaceManager, SeededWebPagesAnswerTheirUrl) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(load_seed(R"({"web_pages": {"https://a.test/": {"title": "A", "markdown": "# A"},
      "https://b.test/": {"url": "https://b.test/moved", "markdown": "# B"}}})",
                        *fake));
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t");
  ASSERT_TRUE(client);
  // The first page has no "url" field, so the reply carries the key it was found under. The second
  // sets its own, which wins over the key, as after a redirect. The third URL was not seeded and
  // gives a successful reply with all fields empty, not an error.
  const struct {
    const char* url;
    const char* got;  // url|title|markdown
  } cases[] = {
      {"https://a.test/", "https://a.test/|A|# A"},
      {"https://b.test/", "https://b.test/moved||# B"},
      {"https://c.test/", "||"},
  };
  for (const auto& c : cases) {
    auto r = run_awaitable((*client)->webfetch("s1", c.url));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->url() + "|" + r->title() + "|" + r->markdown(), c.got) << c.url;
  }
}

// Each error must lead its reader to the faulty entry. The third case puts a valid reply at index
// 0 and the bad one at index 1, so the expected "[1]" proves that the index is counted and not
// fixed.
TEST(FakeWorkspaceManager, BadResponsesSeedNamesMethodAndReason) {
  struct Case {
    const char* seed;
    const char* error_part;
  } cases[] = {
      {R"({"responses": {"Nope": []}})", "responses: unknown method Nope"},
      {R"({"responses": {"WebFetch": {"url": "x"}}})", "responses.WebFetch: not an array"},
      {R"({"responses": {"WebFetch": [{}, {"nosuch": 1}]}})", "responses.WebFetch[1]: "},
      {R"({"responses": {"WebSearch": [{"results": "x"}]}})", "responses.WebSearch[0]: "},
  };
  for (const Case& c : cases) {
    // A new fake for each case keeps one seed from influencing the next result.
    auto fake = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake);
    Status s = load_seed(c.seed, *fake);
    ASSERT_FALSE(s) << c.seed;
    // Only a part of the message is compared. Where the expected text stops at a colon, the reason
    // that follows is left free to change.
    EXPECT_NE(s.error().message().find(c.error_part), std::string::npos) << s.error().message();
  }
}

// The refusal seen through load_seed must also reach someone who starts the executable: exit
// status 1 and the same text on standard error. No signal is sent here, because the process is
// expected to end by itself.
TEST(FakeWorkspaceManagerBinary, BadSeedExitsOne) {
  std::string seed_path = ::testing::TempDir() + "/fake_wm_bad_seed.json";
  std::ofstream(seed_path) << R"({"responses": {"Nope": []}})";
  ProcessSpec spec;
  spec.program = TOLVO_FAKE_WM_BIN;
  spec.args = {"--seed", seed_path};
  ProcessResult r = run_process(spec);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("responses: unknown method Nope"), std::string::npos) << r.err;
}

// Seeds three kinds of record and reads each back through the client. The user message starts as
// "stopped", which sets up the status rule checked at the end.
TEST(FakeWorkspaceManager, SeededToolCallsConflictsAndTheStoppedRule) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(load_seed(R"({
    "sessions": [{"id": "s1", "messages": [{"id": "u1", "role": "user", "status": "stopped"}]}],
    "tool_calls": {"tc-1": {"status": "denied"}},
    "file_conflicts": {"s1": {"message_id": "am-1", "conflicts": [
      {"path": "a.md", "conflict_path": "a.conflict.1.md", "reason": "merge", "resolution_action": "kept"}]}}
  })", *fake));
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t");
  ASSERT_TRUE(client);
  auto call = run_awaitable((*client)->get_tool_call_result("tc-1", ""));
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->found());
  EXPECT_EQ(call->status(), "denied");
  auto conflicts = run_awaitable((*client)->get_session_last_file_conflicts("s1"));
  ASSERT_TRUE(conflicts);
  EXPECT_EQ(conflicts->message_id(), "am-1");
  ASSERT_EQ(conflicts->conflicts_size(), 1);
  EXPECT_EQ(conflicts->conflicts(0).resolution_action(), "kept");
  proto::UpdateMessageStatusRequest req;
  req.set_session_id("s1");
  req.set_message_id("u1");
  // A stopped message may not go back to the queue: this change is refused with a failed
  // precondition. The same request with "done" is accepted afterwards, so it is the move from
  // stopped to queued that is refused, not every update of a stopped message.
  req.set_status("queued");
  auto refused = run_awaitable((*client)->update_message_status(req));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(manager::client::rpc_is_failed_precondition(refused.error()));
  req.set_status("done");
  EXPECT_TRUE(run_awaitable((*client)->update_message_status(req)));
}

// A created message never takes the id of a seeded one.
TEST(FakeWorkspaceManager, NewIdsSkipSeededOnes) {
  // With am-1 and am-2 seeded, the next created message must be am-3. Were the counter to ignore
  // the seed, the new message could share an id with a seeded one, and lookups by id would be
  // ambiguous.
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(load_seed(R"({"sessions": [{"id": "s1", "messages": [
      {"id": "am-1", "role": "assistant"}, {"id": "am-2", "role": "assistant"}]}]})", *fake));
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t");
  ASSERT_TRUE(client);
  auto created = run_awaitable((*client)->create_assistant_message("s1", "x", "", "tool_call"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id(), "am-3");
}


// A subagent session is a session of its own, linked to the parent's, with an
// assistant message that FinalizeMessage ends like a turn's.
TEST(FakeWorkspaceManager, SubagentSessionsAreLinkedPairsSkippingTakenIds) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(load_seed(R"({"sessions": [
      {"id": "p", "project_id": "proj-1", "file_system_type": "regular",
       "messages": [{"id": "am-1", "role": "assistant"}]},
      {"id": "s-2", "messages": []}]})", *fake));
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t");
  ASSERT_TRUE(client);
  std::vector<std::string> finalized;
  fake->with_state([&](FakeState& st) {
    // The hook keeps a reference to the local vector and turns each finalised reply into its
    // printed line. It is set through with_state, like the other direct accesses to the fake's
    // state here.
    st.on_finalized = [&](const FinalizedReply& r) { finalized.push_back(finalized_reply_line(r)); };
  });
  proto::CreateSubagentSessionRequest req;
  req.set_parent_session_id("p");
  req.set_parent_message_id("am-p");
  req.set_subagent_name("explore");
  req.set_subagent_title("Find it");
  req.set_user_id("user-1");
  // The same request is sent twice and must create two separate sessions. The seed takes number 1
  // as a message and number 2 as a session, so the first pair is s-3 with am-3 and the second
  // session is s-4.
  auto first = run_awaitable((*client)->create_subagent_session(req));
  auto second = run_awaitable((*client)->create_subagent_session(req));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->session_id(), "s-3");  // am-1 and s-2 are taken
  EXPECT_EQ(first->assistant_message_id(), "am-3");
  EXPECT_EQ(second->session_id(), "s-4");

  proto::FinalizeMessageRequest fin;
  fin.set_session_id("s-3");
  fin.set_message_id("am-3");
  fin.set_status("stopped");
  fin.set_content("partial");
  ASSERT_TRUE(run_awaitable((*client)->finalize_message(fin)));
  fake->with_state([&](FakeState& st) {
    // The state assertions sit inside a lambda, so a failing ASSERT leaves the lambda and not the
    // test; the comparison after it still runs.
    ASSERT_EQ(st.subagent_sessions.size(), 2u);
    EXPECT_EQ(st.subagent_sessions[0].subagent_title(), "Find it");
    EXPECT_EQ(st.subagent_sessions[0].user_id(), "user-1");
    const FakeSession& child = st.sessions.at("s-3");
    // The request named no project. The child session has taken "proj-1" from its parent "p",
    // whereas the parent message id below comes from the request.
    EXPECT_EQ(child.session.project_id(), "proj-1");
    ASSERT_EQ(child.messages.size(), 1u);
    EXPECT_EQ(child.messages[0].parent_message_id, "am-p");
    EXPECT_EQ(child.messages[0].status, "stopped");
    // Only am-3 was finalised, so the message of the second session must still be "processing".
    // This shows that finalising one subagent leaves its sibling alone.
    EXPECT_EQ(st.sessions.at("s-4").messages[0].status, "processing");
    // The hook refers to a local that is destroyed before the fake, since it was declared later.
    // Clearing the hook keeps a late call from reaching a dead vector.
    st.on_finalized = nullptr;
  });
  EXPECT_EQ(finalized, std::vector<std::string>{R"(reply session_id=s-3 message_id=am-3 status=stopped content="partial")"});
}
// Separates two cases that look alike: a method name the fake does not know is an UNIMPLEMENTED
// error, while a known method without a handler succeeds with an empty message.
TEST(FakeWorkspaceManager, UnknownMethodIsUnimplemented) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t");
  ASSERT_TRUE(client);
  // The description is built by hand because the client has no wrapper for a method that does not
  // exist; the generic call then takes it like that of a real method.
  manager::MethodInfo method{"NoSuchMethod", std::chrono::seconds(5), false};
  proto::GetSessionRequest req;
  auto r = run_awaitable((*client)->call<proto::Session>(method, req));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find<grpc::Status>()->error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // Known methods without a handler answer with an empty message.
  auto ok = run_awaitable((*client)->list_skills());
  EXPECT_TRUE(ok);
  // The record holds both calls, so a call is noted even when its method is unknown. A count above
  // 2 would mean that the client had sent one of them again.
  EXPECT_EQ(fake->calls().size(), 2u);
}

TEST(FakeWorkspaceManager, FailCallFailsOnlyTheKthCall) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t");
  ASSERT_TRUE(client);
  // The number counts calls from 1, so 2 picks the middle one of the three below. INTERNAL is not
  // re-sent by the client here: a retry would be the third call, would succeed, and would hide the
  // failure.
  fake->fail_call("MarkProjectFilesDeleted", 2, grpc::StatusCode::INTERNAL, "batch two");
  std::vector<bool> ok;
  for (int i = 0; i < 3; ++i) {
    ok.push_back(run_awaitable((*client)->mark_project_files_deleted("p", {"a"})).has_value());
  }
  EXPECT_EQ(ok, (std::vector<bool>{true, false, true}));
}

// The run's set-up calls answer from the seed: connections by project,
// actions by provider, person placeholders only for known ids.
TEST(FakeWorkspaceManager, SeededConnectionsActionsAndPersonTokens) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(load_seed(R"({
    "connections": {"p1": {"integrations": [{"provider": "github", "connection_id": "c1"}],
                           "mcp_servers_json": "[]"}},
    "actions": {"github": {"actions": [{"id": "a1", "name": "list_issues", "provider": "github"}]}},
    "person_tokens": {"u1": "Person 1"}
  })", *fake));
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t");
  ASSERT_TRUE(client);
  auto conns = run_awaitable((*client)->get_connections("s1", std::string("p1")));
  ASSERT_TRUE(conns);
  ASSERT_EQ(conns->integrations_size(), 1);
  EXPECT_EQ(conns->integrations(0).connection_id(), "c1");
  // Without a project there is nothing to look up, and the reply is a success with no
  // integrations. The unseeded provider "slack" below behaves the same way.
  auto none = run_awaitable((*client)->get_connections("s1", std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->integrations_size(), 0);
  auto actions = run_awaitable((*client)->get_actions("github"));
  ASSERT_TRUE(actions);
  ASSERT_EQ(actions->actions_size(), 1);
  EXPECT_EQ(actions->actions(0).name(), "list_issues");
  EXPECT_EQ(run_awaitable((*client)->get_actions("slack"))->actions_size(), 0);
  auto tokens = run_awaitable((*client)->person_tokens({"u1", "u2"}));
  ASSERT_TRUE(tokens);
  // Two ids were asked for and one was seeded. The unknown u2 is left out of the map rather than
  // being mapped to an empty string.
  EXPECT_EQ(tokens->values().size(), 1u);
  EXPECT_EQ(tokens->values().at("u1"), "Person 1");
  EXPECT_FALSE(load_seed(R"({"actions": {"github": {"actions": "x"}}})", *fake));
}

// A seeded answer with a provider and name serves only that action; one without them serves any
// call. The calls below walk through the preference: an unused match, then an unused general
// answer, then a repeat of the last one that fits.
TEST(FakeWorkspaceManager, SeededApprovalsByActionThenInOrder) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(load_seed(R"({
    "actions": {"slack": {"actions": [{"name": "post", "input_schema": {"required": ["text"]}}]}},
    "approvals": {
      "RunAction": [
        {"status": "completed", "result": "any 1"},
        {"provider": "slack", "name": "post", "status": "paused", "tool_call_id": "tc-9"},
        {"provider": "slack", "name": "post", "status": "completed", "result": "sent"},
        {"status": "completed", "result": "any 2"}],
      "AskUser": [{"status": "paused", "tool_call_id": "tc-a"}, {"status": "completed", "message": "Done"}]},
    "connectors": [{"id": "integration:jira", "name": "Jira", "description": "Issues"},
                   {"id": "mcp:notes", "name": "Notes", "offInProject": true}]
  })", *fake));
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t");
  ASSERT_TRUE(client);
  EXPECT_EQ(run_awaitable((*client)->get_actions("slack"))->actions(0).input_schema(), R"({"required":["text"]})");
  // Folds a reply into one string, such as "paused:tc-9" or "completed:any 1". The tool call id
  // and the result can be joined without a separator because each seeded answer sets only one of
  // them.
  auto run = [&](const char* action_json) {
    proto::RunActionRequest r;
    r.set_action_json(action_json);
    auto a = run_awaitable((*client)->run_action_with_provenance(r, "s", "am"));
    return a ? a->status() + ":" + a->tool_call_id() + a->result() : a.error().message();
  };
  // The connection id and the input have no counterpart in the seeded answers, so provider and
  // name alone decide the match.
  const char* post = R"({"connection_id":"c1","provider":"slack","name":"post","input":{}})";
  const char* other = R"({"provider":"gmail","name":"send"})";
  // The general "any 1" stands first in the list, yet this call skips it for the first answer that
  // names slack and post. The gmail call after it matches no named answer and so takes "any 1".
  EXPECT_EQ(run(post), "paused:tc-9");
  EXPECT_EQ(run(other), "completed:any 1");
  EXPECT_EQ(run(post), "completed:sent");
  EXPECT_EQ(run(post), "completed:any 2") << "then the unused answers for any call";
  EXPECT_EQ(run(other), "completed:any 2") << "the last one answers again";
  EXPECT_EQ(run(post), "completed:sent") << "the last match answers again";
  // Text that does not parse names no action, so it is treated like an action without a match: the
  // last general answer comes again, and the call does not fail.
  EXPECT_EQ(run("not json"), "completed:any 2");
  std::vector<std::string> asked;
  for (int i = 0; i < 3; ++i) asked.push_back(run_awaitable((*client)->ask_user_with_provenance({}, "s", "am"))->status());
  EXPECT_EQ(asked, (std::vector<std::string>{"paused", "completed", "completed"}));
  // The term finds "Issues" in the description of the Jira entry, so the search ignores case and
  // looks beyond id and name. With no terms, as below, both connectors are returned in seed order.
  auto found = run_awaitable((*client)->search_connectors({"ISSUE"}, "s", "am"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->connectors_size(), 1);
  EXPECT_EQ(found->connectors(0).id(), "integration:jira");
  EXPECT_EQ(run_awaitable((*client)->search_connectors({}, "s", "am"))->connectors_size(), 2);
  EXPECT_TRUE(run_awaitable((*client)->search_connectors({}, "s", "am"))->connectors(1).off_in_project());
}

// SaveCanvas keeps a store: a create gets version 1, an update from the
// stored version gets version + 1, an update from an older one is Aborted.
TEST(FakeWorkspaceManager, CanvasStoreVersions) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(load_seed(R"({"canvases": [{"canvas_id": "cv-1", "name": "One", "files": {"App.tsx": "x"},
      "manifest": {"b": 1, "a": 2}}],
      "mcp_tools": [{"provider": "mcp-n", "name": "list", "mode": "read", "result": {"output": {"k": 1}}}]})",
                        *fake));
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t");
  ASSERT_TRUE(client);
  proto::GetCanvasRequest get;
  get.set_canvas_id("cv-1");
  Result<proto::CanvasDetail> detail = run_awaitable((*client)->get_canvas(get));
  ASSERT_TRUE(detail);
  // The seed gives no version, so a seeded canvas starts at 1. That is the base version the first
  // save has to name.
  EXPECT_EQ(detail->version(), 1);
  EXPECT_EQ(detail->files_json(), R"({"App.tsx":"x"})");
  proto::SaveCanvasRequest save;
  save.set_canvas_id("cv-1");
  save.set_base_version(1);
  Result<proto::CanvasToolResult> saved = run_awaitable((*client)->save_canvas(save));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->version(), 2);
  // The very same request is sent again. Its base version is still 1 while the store has moved on
  // to 2, so it is refused as stale and the caller must read the canvas again before saving.
  Result<proto::CanvasToolResult> stale = run_awaitable((*client)->save_canvas(save));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().find<grpc::Status>()->error_code(), grpc::StatusCode::ABORTED);
  // No canvas id is set, and that is what makes this save a create. The store picks the new id,
  // which must differ from the seeded one.
  proto::SaveCanvasRequest create;
  create.set_name("New");
  saved = run_awaitable((*client)->save_canvas(create));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->version(), 1);
  EXPECT_NE(saved->canvas_id(), "cv-1");
  proto::ListMcpToolsRequest list;
  // The seed lists the provider as "mcp-n" while requests name the server "n"; the tool is found
  // all the same, both for the listing and for the call.
  list.set_server_id("n");
  Result<proto::ListMcpToolsResult> tools = run_awaitable((*client)->list_mcp_tools(list));
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->tools_size(), 1);
  proto::CallMcpToolRequest call;
  call.set_server_id("n");
  call.set_tool_name("list");
  Result<proto::CallMcpToolResult> out = run_awaitable((*client)->call_mcp_tool(call));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output(), R"({"k":1})");
}

// Errors are expected to give the path to the wrong entry, down to a single field such as
// "canvases[1].files.x". Several cases start with a valid entry so that the index is tested too.
// Unknown keys such as "versions" are refused, not ignored.
TEST(FakeWorkspaceManager, BadApprovalsSeedNamesTheKey) {
  struct Case {
    const char* seed;
    const char* error_part;
  } cases[] = {
      {R"({"approvals": {"RunActions": []}})", "approvals: unknown method RunActions"},
      {R"({"approvals": {"AskUser": {}}})", "approvals.AskUser: not an array"},
      {R"({"approvals": {"RunAction": [{"status": "x"}, {"provider": 7}]}})", "approvals.RunAction[1].provider"},
      {R"({"approvals": {"AuthorizeMcpTool": [{"nosuch": 1}]}})", "approvals.AuthorizeMcpTool[0]: "},
      {R"({"connectors": [{"id": 1, "bad": true}]})", "connectors[0]: "},
      {R"({"canvases": [{"canvas_id": "a"}, {"canvas_id": "b", "files": {"x": 1}}]})", "canvases[1].files.x"},
      {R"({"canvases": [{"name": "no id"}]})", "canvases[0].canvas_id: missing"},
      {R"({"canvases": [{"canvas_id": "a", "versions": 2}]})", "canvases[0]: "},
      {R"({"mcp_tools": [{"name": "t", "result": {"nope": 1}}]})", "mcp_tools[0].result: "},
      {R"({"mcp_tools": {}})", "mcp_tools: not an array"},
  };
  for (const Case& c : cases) {
    auto fake = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake);
    Status s = load_seed(c.seed, *fake);
    ASSERT_FALSE(s) << c.seed;
    EXPECT_NE(s.error().message().find(c.error_part), std::string::npos) << s.error().message();
  }
}

TEST(FakeWorkspaceManager, SeededFlowCatalogTriggersAndScheduleStore) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(load_seed(R"({
    "flow_catalog": {"providers": ["slack"]},
    "triggers": {"slack": [{"id": "new-message", "name": "New message", "input_schema": {"type": "object"},
                            "output_schema": "not json"}]},
    "schedules": {"p1": [{"id": "sc-0", "name": "weekly", "cronExpression": "0 9 * * 1", "enabled": true}]}
  })", *fake));
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t");
  ASSERT_TRUE(client);
  EXPECT_EQ(run_awaitable((*client)->get_flow_catalog({}))->catalog_json(), R"({"providers":["slack"]})");
  proto::GetTriggersRequest slack;
  slack.set_provider("slack");
  auto triggers = run_awaitable((*client)->get_triggers(slack));
  ASSERT_TRUE(triggers);
  ASSERT_EQ(triggers->triggers_size(), 1);
  EXPECT_EQ(triggers->triggers(0).input_schema(), R"({"type":"object"})");
  // A schema written as an object in the seed arrives as compact JSON text, while one written as a
  // string is passed on untouched, even when it is not JSON. Tests can thus feed a client a broken
  // schema.
  EXPECT_EQ(triggers->triggers(0).output_schema(), "not json");
  // Provider names are compared exactly, so the capital letter finds no triggers and the reply is
  // empty.
  slack.set_provider("Slack");
  EXPECT_EQ(run_awaitable((*client)->get_triggers(slack))->triggers_size(), 0);

  proto::CreateScheduleRequest create;
  create.set_project_id("p1");
  create.set_name("daily");
  create.set_enabled(true);
  auto created = run_awaitable((*client)->create_schedule(create, "s", "am"));
  ASSERT_TRUE(created);
  proto::UpdateScheduleRequest update;
  update.set_schedule_id(created->id());
  // The update sets nothing but the flag, and to false at that. The later checks find the name
  // "daily" still in place, which shows that fields missing from the request are kept.
  update.set_enabled(false);
  EXPECT_FALSE(run_awaitable((*client)->update_schedule(update))->enabled());
  proto::DeleteScheduleRequest remove;
  remove.set_schedule_id("sc-0");
  EXPECT_EQ(run_awaitable((*client)->delete_schedule(remove))->id(), "sc-0");
  proto::GetSchedulesRequest list;
  list.set_project_id("p1");
  auto left = run_awaitable((*client)->get_schedules(list));
  ASSERT_TRUE(left);
  // The project began with sc-0 and gained the created schedule; after the deletion only the
  // latter is left. Its disabled flag also proves that the update reached the store and not just
  // the reply.
  ASSERT_EQ(left->schedules_size(), 1);
  EXPECT_EQ(left->schedules(0).name(), "daily");
  EXPECT_FALSE(left->schedules(0).enabled());

  // These bad seeds are loaded into the fake already in use. Each must be refused with a message
  // that names the section, the provider or project, and the index where there is one.
  for (const auto& [seed, named] : std::vector<std::pair<const char*, const char*>>{
           {R"({"triggers": {"slack": {}}})", "triggers.slack: not an array"},
           {R"({"triggers": {"slack": [{"id": 1, "nosuch": 2}]}})", "triggers.slack[0]: "},
           {R"({"schedules": {"p1": [{"nosuch": 1}]}})", "schedules.p1[0]: "},
           {R"({"schedules": []})", "schedules: not an object"}}) {
    Status s = load_seed(seed, *fake);
    ASSERT_FALSE(s) << seed;
    EXPECT_NE(s.error().message().find(named), std::string::npos) << s.error().message();
  }
}

// A test that runs the fake as a process seeds it, decides a tool call,
// waits for calls and reads the records through the admin service; the
// process prints each finalised reply as one line.
TEST(FakeWorkspaceManagerBinary, AdminServiceAndFinalizedReplyLines) {
  // Standard output serves two purposes in this test: the first line gives the address, and the
  // later ones are the finalised replies, read at the end through the same stream.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(TOLVO_FAKE_WM_BIN, TOLVO_FAKE_WM_BIN, nullptr);
    _exit(127);
  }
  // Closing this end also matters for the last check of the test: once the child is gone no writer
  // remains, so the final read returns null at end of file instead of blocking.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  std::string first(line);
  ASSERT_EQ(first.rfind("listening on ", 0), 0u) << first;
  const std::string addr = first.substr(13, first.size() - 14);

  AdminClient admin(addr);
  ASSERT_TRUE(admin.seed({{"sessions", {{{"id", "s1"}, {"messages", {{{"id", "u1"}, {"role", "user"}}}}}}}}));
  // A refused seed is reported back through the admin call, and the process keeps serving, as the
  // calls that follow rely on it.
  EXPECT_FALSE(admin.seed({{"faults", {{{"method", "GetSession"}, {"code", "NOPE"}}}}}));
  ASSERT_TRUE(admin.set_decision("tc-1", "completed", "say \"hi\""));

  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, addr, "t");
  ASSERT_TRUE(client);
  auto decided = run_awaitable((*client)->get_tool_call_result("tc-1", ""));
  ASSERT_TRUE(decided);
  EXPECT_TRUE(decided->found());
  EXPECT_EQ(decided->result_summary(), "say \"hi\"");
  auto am = run_awaitable((*client)->create_assistant_message("s1", "", "u1", ""));
  ASSERT_TRUE(am);
  proto::FinalizeMessageRequest fin;
  fin.set_session_id("s1");
  fin.set_message_id(am->id());
  fin.set_status("done");
  // The line break is deliberate: the printed reply must show it as a backslash and an n, since a
  // raw one would split the reply over two lines and break readers that take one line per reply.
  fin.set_content("two\nlines");
  fin.set_input_tokens(7);
  ASSERT_TRUE(run_awaitable((*client)->finalize_message(fin)));
  // The same assistant message goes from "done" to "paused". Both changes are printed as replies,
  // while the records keep only the latest status.
  proto::UpdateMessageStatusRequest paused;
  paused.set_session_id("s1");
  paused.set_message_id(am->id());
  paused.set_status("paused");
  paused.set_content("partial");
  ASSERT_TRUE(run_awaitable((*client)->update_message_status(paused)));
  paused.set_message_id("u1");  // a user message's status is no reply
  paused.set_status("done");
  ASSERT_TRUE(run_awaitable((*client)->update_message_status(paused)));
  ASSERT_TRUE(run_awaitable((*client)->publish_agent_event(R"({"type":"agent_start","data":{}})")));

  EXPECT_TRUE(admin.wait_for_calls("PublishAgentEvent", 1, std::chrono::seconds(10), "agent_start"));
  // One such call is on record, but it does not contain "agent_end", so the text filter must keep
  // it from counting. The wait is expected to run out, hence the short limit.
  EXPECT_FALSE(admin.wait_for_calls("PublishAgentEvent", 1, std::chrono::milliseconds(20), "agent_end"));
  auto records = admin.records();
  ASSERT_TRUE(records) << records.error().message();
  const auto& messages = (*records)["sessions"]["s1"]["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["status"], "paused");
  EXPECT_EQ(messages[1]["parent_message_id"], "u1");
  EXPECT_EQ((*records)["finalized"][0]["input_tokens"], "7");  // 64-bit integers are JSON strings
  EXPECT_EQ((*records)["events"][0]["type"], "agent_start");
  // The admin requests made since then are absent: the call list covers the workspace methods, so
  // waiting for calls does not disturb the record it reads.
  EXPECT_EQ((*records)["calls"].back(), "PublishAgentEvent");

  // The lines were written while the test was busy with other calls and have waited in the pipe,
  // so they are read in the order of the status changes.
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(std::string(line), "reply session_id=s1 message_id=" + am->id() +
                                   " status=done content=\"two\\nlines\"\n");
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(std::string(line), "reply session_id=s1 message_id=" + am->id() + " status=paused content=\"partial\"\n");
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Nothing was printed for the user message.
  EXPECT_EQ(fgets(line, sizeof line, f), nullptr) << line;
  fclose(f);
}

}  // namespace
}  // namespace tolvo::test_support

namespace tolvo::test_support {
namespace {

// A skill can be seeded as a set of files, which the fake packs into an archive, or as ready
// base64 data, which it decodes and serves as it is.
TEST(FakeWorkspaceManager, SeededSkillCatalogListsAndDownloads) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(load_seed(R"({"skill_catalog": [
      {"path": "marketing/seo-audit", "description": "Audit", "version": "2", "files": {"SKILL.md": "body"}},
      {"path": "ops/raw", "zip_base64": "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA=="}]})",
                        *fake));
  // This entry is refused because its data is not valid base64. The listing below still has two
  // skills, so the failed load has added none.
  EXPECT_FALSE(load_seed(R"({"skill_catalog": [{"path": "a/b", "zip_base64": "%%"}]})", *fake));
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t");
  ASSERT_TRUE(client);
  auto listed = run_awaitable((*client)->list_skills());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->skills_size(), 2);
  // Category and name are not seeded separately; they come from the path, split at the slash:
  // "marketing/seo-audit" gives "marketing" and "seo-audit".
  EXPECT_EQ(listed->skills(0).category(), "marketing");
  EXPECT_EQ(listed->skills(0).name(), "seo-audit");
  EXPECT_EQ(listed->skills(0).version(), "2");
  auto zip = run_awaitable((*client)->download_skill("marketing/seo-audit"));
  ASSERT_TRUE(zip);
  // These four bytes open the first file entry of a zip archive, which shows that SKILL.md was
  // really packed.
  EXPECT_TRUE(zip->zip().starts_with("PK\x03\x04"));
  EXPECT_EQ(zip->version(), "2");
  auto raw = run_awaitable((*client)->download_skill("ops/raw"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->zip().size(), 22u);  // the empty archive as given
  // An unknown skill is not an RPC error: the call succeeds with an empty archive, and callers
  // must check for that.
  auto missing = run_awaitable((*client)->download_skill("a/none"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->zip().empty());
}

}  // namespace
}  // namespace tolvo::test_support
