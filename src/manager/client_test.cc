// The method families against the fake workspace manager: per-method name,
// time-out and retry switch as one table, and what each method puts on the wire.
#include "src/manager/client.h"

#include <gtest/gtest.h>

#include "proto/service.h"
#include "src/manager/client_methods.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"
#include "tests/support/run_awaitable.h"

namespace tolvo::manager {
namespace {

namespace asio = boost::asio;
using test_support::FakeState;
using test_support::FakeWorkspaceManager;
using test_support::Reply;
using test_support::run_awaitable;

using Invoke = asio::awaitable<bool> (*)(WorkspaceManagerClient&);

// Reduces a result to success or failure, dropping its response type. That is what lets methods
// with different responses share the one Invoke signature in the tables below.
template <class T>
bool ok(const Result<T>& r) {
  return r.has_value();
}

// Gives each test its own fake manager and a client bound to its address. Tests script or seed the
// fake, call through the client, then read back what the fake recorded and what was logged.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeWorkspaceManager::start();
    // A fatal assertion returns from SetUp, and gtest then skips the test body, so the tests can
    // use both pointers without checking them.
    ASSERT_TRUE(fake_);
    auto client = WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client) << client.error().chain();
    client_ = *client;
  }
  std::string last_request(std::string_view method) {
    auto calls = fake_->calls_of(method);
    // The marker keeps "no call arrived" apart from "a call arrived with an empty request".
    // WireContent needs this for ListSkills, whose expected request is the empty string.
    return calls.empty() ? std::string("<none>") : calls.back().request;
  }

  // Declared first, so it is built before the client and the fake and destroyed after them. The
  // level matters too: MethodTable searches the captured lines for the rpc start message.
  telemetry::LogCapture lines_{*telemetry::Filter::parse("debug")};
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::shared_ptr<WorkspaceManagerClient> client_;
};

// Each row is checked twice: its name and types against the generated schema, then its time-out
// and retry behaviour by a real call whose first attempt is made to fail. A new client method
// needs a row here to get these checks.
TEST_F(ClientTest, MethodTable) {
  struct Row {
    const char* rpc;
    int timeout_secs;
    // True means that a lost connection ends the call with an error after one attempt; false means
    // the request is sent once more.
    bool no_retry;
    const google::protobuf::Descriptor* request;
    const google::protobuf::Descriptor* response;
    // A plain function pointer, so the lambdas in the rows must not capture anything; what they
    // need comes in through the client argument.
    Invoke invoke;
  } rows[] = {
      {"GetSession", 10, false, proto::GetSessionRequest::descriptor(), proto::Session::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.get_session("s"));
       }},
      {"GetSessionMessages", 10, false, proto::GetSessionRequest::descriptor(),
       proto::SessionMessages::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.get_session_messages("s"));
       }},
      {"GetPendingMessages", 10, false, proto::GetSessionRequest::descriptor(),
       proto::SessionMessages::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.get_pending_messages("s"));
       }},
      {"CreateAssistantMessage", 10, true, proto::CreateAssistantMessageRequest::descriptor(),
       proto::AssistantMessageCreated::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         // One of the rows with no_retry set. After a lost connection the caller cannot tell
         // whether the server acted, so sending a create request again could create a second
         // message.
         co_return ok(co_await c.create_assistant_message("s", "", "m", ""));
       }},
      {"FinalizeMessage", 15, false, proto::FinalizeMessageRequest::descriptor(),
       proto::FinalizeMessageResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         // An empty request is enough here, since the scripted reply below ignores what it is
         // sent.
         proto::FinalizeMessageRequest req;
         co_return ok(co_await c.finalize_message(std::move(req)));
       }},
      {"UpdateMessageStatus", 10, false, proto::UpdateMessageStatusRequest::descriptor(),
       proto::UpdateMessageStatusResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         proto::UpdateMessageStatusRequest req;
         co_return ok(co_await c.update_message_status(std::move(req)));
       }},
      {"UpdateSessionSummary", 10, false, proto::UpdateSessionSummaryRequest::descriptor(),
       proto::UpdateSessionSummaryResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.update_session_summary("s", "sum", "m", "t"));
       }},
      {"GetSessionLastFileConflicts", 10, false, proto::GetSessionRequest::descriptor(),
       proto::SessionLastFileConflictsResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.get_session_last_file_conflicts("s"));
       }},
      {"GetToolCallResult", 10, false, proto::GetToolCallResultRequest::descriptor(),
       proto::GetToolCallResultResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.get_tool_call_result("tc", ""));
       }},
      {"GetChatObject", 30, false, proto::GetChatObjectRequest::descriptor(),
       proto::GetChatObjectResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.get_chat_object("k"));
       }},
      {"CreateSubagentSession", 15, true, proto::CreateSubagentSessionRequest::descriptor(),
       proto::CreateSubagentSessionResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         proto::CreateSubagentSessionRequest req;
         co_return ok(co_await c.create_subagent_session(std::move(req)));
       }},
      {"CreateAgentRun", 10, true, proto::CreateAgentRunRequest::descriptor(),
       proto::AgentRunCreated::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         proto::CreateAgentRunRequest req;
         co_return ok(co_await c.create_agent_run(std::move(req)));
       }},
      {"GetAgentRun", 10, false, proto::GetAgentRunRequest::descriptor(),
       proto::AgentRun::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.get_agent_run("", "m"));
       }},
      {"PublishAgentEvent", 10, true, proto::PublishAgentEventRequest::descriptor(),
       proto::PublishAgentEventResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         // Publishing is not re-sent either: a repeat could deliver the same event twice.
         co_return ok(co_await c.publish_agent_event("{}"));
       }},
      {"GetModelConfig", 5, false, proto::GetModelConfigRequest::descriptor(),
       proto::ModelConfigResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.get_model_config());
       }},
      {"GetModelInfo", 10, false, proto::GetModelInfoRequest::descriptor(),
       proto::GetModelInfoResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.get_model_info("gpt"));
       }},
      {"GetConnections", 10, false, proto::GetConnectionsRequest::descriptor(),
       proto::Connections::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         // The project is left without a value in this row; WireContent covers the case where it
         // has one.
         std::optional<std::string> project;
         co_return ok(co_await c.get_connections("u", std::move(project)));
       }},
      {"GetActions", 10, false, proto::GetActionsRequest::descriptor(),
       proto::Actions::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.get_actions("github"));
       }},
      {"ListSkills", 15, false, proto::ListSkillsRequest::descriptor(),
       proto::ListSkillsResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.list_skills());
       }},
      {"ProtectPii", 30, false, proto::PiiTextsRequest::descriptor(),
       proto::PiiTextsResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         std::vector<std::string> texts(1, "t");
         co_return ok(co_await c.protect_pii(std::move(texts)));
       }},
      {"RevealPii", 30, false, proto::PiiTextsRequest::descriptor(),
       proto::RevealPiiResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         // An empty list still has to reach the server: the row expects two recorded calls, so an
         // early return for empty input in the client would fail it.
         std::vector<std::string> texts;
         co_return ok(co_await c.reveal_pii(std::move(texts)));
       }},
      {"PersonTokens", 30, false, proto::PiiTextsRequest::descriptor(),
       proto::RevealPiiResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         std::vector<std::string> ids(1, "p");
         co_return ok(co_await c.person_tokens(std::move(ids)));
       }},
      {"GetSessionFileState", 10, false, proto::GetSessionFileStateRequest::descriptor(),
       proto::GetSessionFileStateResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.get_session_file_state("s", "p"));
       }},
      {"GetProjectFilesMetadata", 10, false, proto::GetProjectFilesMetadataRequest::descriptor(),
       proto::GetProjectFilesMetadataResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         // This rpc has two rows because its time-out depends on the arguments: no paths and false
         // give 10 seconds, while the next row, with one path and true, gives 60.
         std::vector<std::string> paths;
         co_return ok(co_await c.get_project_files_metadata("p", std::move(paths), false));
       }},
      {"GetProjectFilesMetadata", 60, false, proto::GetProjectFilesMetadataRequest::descriptor(),
       proto::GetProjectFilesMetadataResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         std::vector<std::string> paths(1, "a.txt");
         co_return ok(co_await c.get_project_files_metadata("p", std::move(paths), true));
       }},
      {"MarkProjectFilesDeleted", 10, false, proto::MarkProjectFilesDeletedRequest::descriptor(),
       proto::MarkProjectFilesDeletedResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         std::vector<std::string> paths(1, "a.txt");
         co_return ok(co_await c.mark_project_files_deleted("p", std::move(paths)));
       }},
      {"UpsertProjectFilesMetadata", 10, false,
       proto::UpsertProjectFilesMetadataRequest::descriptor(),
       proto::UpsertProjectFilesMetadataResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         proto::UpsertProjectFilesMetadataRequest req;
         co_return ok(co_await c.upsert_project_files_metadata(std::move(req)));
       }},
      {"GitSessionInit", 15, false, proto::GitSessionInitRequest::descriptor(),
       proto::GitSessionInitResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         proto::GitSessionInitRequest req;
         co_return ok(co_await c.git_session_init(std::move(req)));
       }},
      {"GitSessionFinalize", 15, false, proto::GitSessionFinalizeRequest::descriptor(),
       proto::GitSessionFinalizeResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.git_session_finalize("s", "p"));
       }},
      {"GetGitCloneCredentials", 30, false, proto::GetGitCloneCredentialsRequest::descriptor(),
       proto::GetGitCloneCredentialsResponse::descriptor(),
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.get_git_clone_credentials("p"));
       }},
  };
  // The generated pool holds the descriptors of the message classes linked into the program, so a
  // type has one descriptor there and the pointer comparisons below identify types exactly.
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      proto::WorkspaceManager::service_full_name());
  ASSERT_NE(service, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rpc);
    const auto* method = service->FindMethodByName(row.rpc);
    // A fatal check, as method is dereferenced next. It ends the whole test, so rows after a
    // misspelt name are not run.
    ASSERT_NE(method, nullptr);
    // These two lines compare the table with the schema; the client itself is first exercised by
    // the call further down.
    EXPECT_EQ(method->input_type(), row.request);
    EXPECT_EQ(method->output_type(), row.response);

    // A lost connection: one attempt for no_retry methods, a re-send otherwise.
    fake_->on(row.rpc, [](const std::string&, FakeState&) { return Reply{grpc::Status::OK, ""}; });
    // Makes just the next call fail, ahead of the scripted reply. That reply has an empty body,
    // which decodes as a default message of whichever response type the row has.
    fake_->fail_next(row.rpc, 1, grpc::StatusCode::UNAVAILABLE, "connection lost");
    // Counts are taken before the call and compared as differences, because the fake and the log
    // keep what earlier rows left. The second GetProjectFilesMetadata row would otherwise also
    // count the two calls of the first.
    size_t before = fake_->calls_of(row.rpc).size();
    size_t starts = lines_.grep("workspace manager rpc start").size();
    bool succeeded = run_awaitable(row.invoke(*client_));
    // With one failure queued, success is possible only through a second attempt, so the outcome
    // must be the opposite of no_retry.
    EXPECT_EQ(succeeded, !row.no_retry);
    // Checks the attempts themselves: for GetSession the fake records 2 calls, the failed one and
    // the re-send, and for CreateAgentRun it records 1.
    EXPECT_EQ(fake_->calls_of(row.rpc).size() - before, row.no_retry ? 1u : 2u);

    auto start_lines = lines_.grep("workspace manager rpc start");
    // The start line is logged once per client call, not once per attempt, so a re-sent request
    // still adds exactly one.
    ASSERT_EQ(start_lines.size(), starts + 1);
    const std::string& line = start_lines.back();
    // The trailing space closes the name. Without it "rpc=GetSession" would also match a line for
    // GetSessionMessages.
    EXPECT_NE(line.find(std::string("rpc=") + row.rpc + " "), std::string::npos) << line;
    EXPECT_NE(line.find("timeout_secs=" + std::to_string(row.timeout_secs)), std::string::npos)
        << line;
  }
}

// Compares requests byte for byte as the fake received them, which pins the field numbers and
// shows which empty values are left out. A tag byte is the field number times 8 plus the wire
// type, 2 for length-prefixed fields: 0x0a is field 1, 0x12 field 2, 0x1a field 3 and 0x22 field
// 4.
TEST_F(ClientTest, WireContent) {
  struct Case {
    const char* rpc;
    Invoke invoke;
    std::string bytes;
  } cases[] = {
      // An empty row kind leaves field 4 off the wire.
      {"CreateAssistantMessage",
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         // The empty second argument is left out as well: the expected bytes are field 1 with "s"
         // and field 3 with "m", 3 + 3 = 6 bytes, and no field 2.
         co_return ok(co_await c.create_assistant_message("s", "", "m", ""));
       },
       std::string("\x0a\x01s\x1a\x01m", 6)},
      {"GetToolCallResult",
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         // Just field 1 with the two letters "tc" is sent; the empty second argument leaves no
         // trace.
         co_return ok(co_await c.get_tool_call_result("tc", ""));
       },
       std::string("\x0a\x02tc", 4)},
      // An optional field set to empty is sent with length 0.
      {"UpdateMessageStatus",
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         proto::UpdateMessageStatusRequest req;
         req.set_session_id("s");
         req.set_message_id("m");
         req.set_status("done");
         // Calling the setter is what marks the field as present, even with empty text. It adds
         // the last two bytes, 0x22 0x00, to 3 + 3 + 6 for the other fields, 14 in all. The
         // expected string gives its length because it ends in a zero byte, and its literal is
         // split before "done" because the d would be read as a further hex digit.
         req.set_content("");
         co_return ok(co_await c.update_message_status(std::move(req)));
       },
       std::string("\x0a\x01s\x12\x01m\x1a\x04" "done\x22\x00", 14)},
      {"GetProjectFilesMetadata",
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         // An empty list and a false flag take no bytes, which leaves field 1 with "p".
         std::vector<std::string> paths;
         co_return ok(co_await c.get_project_files_metadata("p", std::move(paths), false));
       },
       std::string("\x0a\x01p", 3)},
      {"GetAgentRun",
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         // The empty first argument is omitted, so the request starts directly with field 2.
         co_return ok(co_await c.get_agent_run("", "m"));
       },
       std::string("\x12\x01m", 3)},
      {"PublishAgentEvent",
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         // The byte 0xff cannot occur in valid UTF-8, yet the event must arrive unchanged: 9 bytes
         // of payload after the tag 0x0a and the length 0x09, 11 in all.
         co_return ok(co_await c.publish_agent_event(std::string("{\"a\":\"\xff\"}", 9)));
       },
       std::string("\x0a\x09{\"a\":\"\xff\"}", 11)},
      {"ListSkills",
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         co_return ok(co_await c.list_skills());
       },
       std::string()},
      {"GetConnections",
       [](WorkspaceManagerClient& c) -> asio::awaitable<bool> {
         // The empty first argument is omitted while the project, having a value, is sent as field
         // 2.
         std::optional<std::string> project("p");
         co_return ok(co_await c.get_connections("", std::move(project)));
       },
       std::string("\x12\x01p", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rpc);
    // The empty OK reply replaces the fake's own handling, so no session or project has to exist
    // for these calls to succeed.
    fake_->on(c.rpc, [](const std::string&, FakeState&) { return Reply{grpc::Status::OK, ""}; });
    EXPECT_TRUE(run_awaitable(c.invoke(*client_)));
    EXPECT_EQ(last_request(c.rpc), c.bytes);
  }
}

// Runs against the fake's own handlers, with no scripted replies, and follows a queued message
// through being claimed, answered and gone from the pending list. The order of the calls matters,
// since each step relies on the state left by the one before.
TEST_F(ClientTest, SessionRoundTripOnTheFake) {
  fake_->with_state([](FakeState& st) {
    auto& s = st.sessions["s1"];
    s.session.set_id("s1");
    test_support::FakeMessage m;
    m.message.set_id("u1");
    m.message.set_role("user");
    // The status is kept beside the message, not in it. It is what makes the message pending for
    // the first query below.
    m.status = "queued";
    s.messages.push_back(m);
  });
  auto pending = run_awaitable(client_->get_pending_messages("s1"));
  ASSERT_TRUE(pending) << pending.error().chain();
  ASSERT_EQ(pending->messages_size(), 1);

  // The claim moves u1 from "queued" to "processing", which is expected to take it off the pending
  // list.
  proto::UpdateMessageStatusRequest claim;
  claim.set_session_id("s1");
  claim.set_message_id("u1");
  claim.set_status("processing");
  ASSERT_TRUE(run_awaitable(client_->update_message_status(std::move(claim))));
  auto created = run_awaitable(client_->create_assistant_message("s1", "", "u1", ""));
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->id().empty());
  pending = run_awaitable(client_->get_pending_messages("s1"));
  ASSERT_TRUE(pending);
  // Zero covers two things: the claimed message u1 is no longer pending, and the assistant message
  // just created does not count as pending.
  EXPECT_EQ(pending->messages_size(), 0);
  auto missing = run_awaitable(client_->get_session("nope"));
  ASSERT_FALSE(missing);
  // Pins the whole text: a fixed prefix, the server's own detail, then the description of the
  // status code in brackets.
  EXPECT_EQ(missing.error().message(),
            "workspace manager rpc failed: session not found (Some requested entity was not "
            "found)");

  // A refused token leaves the old one in force for the next call.
  EXPECT_FALSE(client_->token().set("bad\x80token"));
  ASSERT_TRUE(run_awaitable(client_->get_session("s1")));
  // The last recorded call is the one just made; the earlier GetSession call for "nope" was
  // recorded too. The metadata is copied, so it stays valid whatever becomes of the list that
  // calls_of returned.
  auto md = fake_->calls_of("GetSession").back().metadata;
  // The token from SetUp is sent bare, with no scheme word in front of it.
  EXPECT_EQ(md.find("authorization")->second, "tok");
}

// Reading a session's messages beside a text the caller holds: the same
// request, and the same messages, but that a message holding the text comes
// back without it, named by index; a response that does not decode fails as
// it does without the text.
TEST_F(ClientTest, SessionMessagesBesideAHeldText) {
  // One mebibyte, 1,048,576 bytes, so the held text is large beside the other two messages.
  const std::string long_text(1 << 20, 'a');
  fake_->with_state([&](FakeState& st) {
    // The contents are wrapped in std::string so that the three pairs have one type, which the
    // braced list needs. The position in this list is the index expected later: u1 is 0, a1 is 1
    // and a2 is 2.
    for (const auto& [id, content] : {std::pair{"u1", std::string("write")}, std::pair{"a1", long_text},
                                      std::pair{"a2", std::string("short")}}) {
      test_support::FakeMessage m;
      m.message.set_id(id);
      m.message.set_role("assistant");
      m.message.set_content(content);
      m.status = "done";
      st.sessions["s1"].messages.push_back(m);
    }
  });
  auto plain = run_awaitable(client_->get_session_messages("s1"));
  ASSERT_TRUE(plain) << plain.error().chain();
  // Saved before the next calls, because last_request reports the latest one.
  const std::string request = last_request("GetSessionMessages");
  // In the first case the text equals the content of a1, so index 1 is expected. In the second it
  // is one byte longer than that content, so no message can hold it and the list must be empty,
  // although a1 matches all but the last byte.
  struct Case {
    const char* name;
    std::string text;
    std::vector<int> want;
  } cases[] = {{"held", long_text, {1}}, {"not there", long_text + "b", {}}};
  for (const Case& c : cases) {
    auto beside = run_awaitable(client_->get_session_messages("s1", c.text));
    ASSERT_TRUE(beside) << c.name << ": " << beside.error().chain();
    EXPECT_EQ(last_request("GetSessionMessages"), request) << c.name;
    EXPECT_EQ(beside->holding_text, c.want) << c.name;
    // A fresh copy for each case, so that content cleared for one does not carry over into the
    // next.
    proto::SessionMessages want = *plain;
    // The expected result is the plain one with the content removed at the named indices; other
    // fields of those messages must still match.
    for (int i : c.want) want.mutable_messages(i)->clear_content();
    // Comparing the serialized form covers every field at once, including the number and order of
    // the messages.
    EXPECT_EQ(beside->messages.SerializeAsString(), want.SerializeAsString()) << c.name;
  }

  // The reply is framed correctly but carries bad text: field 2 with 4 bytes, holding field 3 with
  // the 2 bytes C3 28. C3 opens a two-byte UTF-8 sequence and 28 cannot continue it, so the
  // failure comes from the text and not from a broken length.
  fake_->on("GetSessionMessages",
            [](const std::string&, FakeState&) { return Reply{grpc::Status::OK, std::string("\x12\x04\x1a\x02\xc3\x28", 6)}; });
  auto bad = run_awaitable(client_->get_session_messages("s1"));
  auto bad_beside = run_awaitable(client_->get_session_messages("s1", long_text));
  ASSERT_FALSE(bad);
  ASSERT_FALSE(bad_beside);
  // The whole error chain is compared, so both ways of reading must report the failure in the same
  // words at each level.
  EXPECT_EQ(bad_beside.error().chain(), bad.error().chain());
}

}  // namespace
}  // namespace tolvo::manager
