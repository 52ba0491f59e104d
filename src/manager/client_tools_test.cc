// The workspace and service methods behind the tools, against the fake
// workspace manager: the method table typed out row by row, the request
// bytes against protoc's own encoder, the tool-call wait and many calls at once.
#include "src/manager/client.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <future>
#include <mutex>
#include <limits>
#include <thread>

#include "proto/service.h"
#include "src/manager/client_methods.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"
#include "tests/support/protoc_encode.h"
#include "tests/support/run_awaitable.h"

namespace tolvo::manager {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeState;
using test_support::FakeWorkspaceManager;
using test_support::RecordedCall;
using test_support::Reply;
using test_support::run_awaitable;

// One call of a method with the given provenance ids (plain methods ignore
// them); empty when it succeeded, else the error's text.
using Invoke = asio::awaitable<std::string> (*)(WorkspaceManagerClient&, std::string sid,
                                                std::string amid);

// Reduces a result of any response type to one string, empty on success and the error's message
// otherwise, so that rows with different response types can share the Invoke signature. The
// response value itself is dropped.
template <class T>
std::string ok(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// Gives each test its own fake manager and a client connected to it. GoogleTest builds a new
// fixture per test, so recorded calls, armed failures and captured log lines do not carry over
// from one test to the next.
class ToolMethodsTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the bodies use fake_ and client_
  // without checking them again.
  void SetUp() override {
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    // The token "tok" is what MethodTable later expects, unchanged, as the authorization metadata
    // of each call.
    auto client = WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client) << client.error().chain();
    client_ = *client;
  }

  // Declared first, so capture begins before the fake and the client exist and ends after both are
  // destroyed: members go in reverse order, client first.
  telemetry::LogCapture lines_{*telemetry::Filter::parse("debug")};
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::shared_ptr<WorkspaceManagerClient> client_;
};

// Collects the values sent under one metadata key. An absent key gives an empty vector, while a
// key sent with an empty value gives one empty string; the tests rely on that difference.
std::vector<std::string> values(const RecordedCall& call, const char* key) {
  std::vector<std::string> out;
  auto [b, e] = call.metadata.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// Whether `line` holds the field `name=value` whole.
bool has_field(const std::string& line, const std::string& field) {
  // A hit counts only with a space before it and a space or the line's end after it. Looking for
  // "rpc=GetFlow" in a line with "rpc=GetFlowCatalog" finds the text, sees 'C' behind it and
  // searches on from the next character. A field at the very start of the line does not count,
  // since it has no space before it.
  for (size_t at = line.find(field); at != std::string::npos; at = line.find(field, at + 1)) {
    size_t end = at + field.size();
    if (at > 0 && line[at - 1] == ' ' && (end == line.size() || line[end] == ' ')) return true;
  }
  return false;
}

// Takes the lines by value and filters that copy in place, so the caller can pass the result of
// grep directly.
std::vector<std::string> lines_with(std::vector<std::string> lines, const std::string& field) {
  std::erase_if(lines, [&](const std::string& l) { return !has_field(l, field); });
  return lines;
}

// What one rpc is expected to do, plus the client call that triggers it. The numbers are typed
// here and not read from the client's own table, so a change there shows up as a test failure.
struct Row {
  // The method's name as the service descriptor spells it. It also keys the fake's recorded calls
  // and the "rpc=" log field.
  const char* rpc;
  // Compared with the timeout_secs field of the start line in the log; MethodTable does not wait
  // for it to run out.
  int timeout_secs;
  // True when a lost connection must reach the caller after a single attempt. For a call that
  // changes something, UNAVAILABLE does not tell whether the manager had already acted, so a
  // second attempt could act twice.
  bool no_retry;
  // Whether the session and message ids travel as call metadata. It is false for methods that take
  // such ids but put them in the request body, such as GenerateImage and SearchConnectors.
  bool provenance;
  const google::protobuf::Descriptor* request;
  const google::protobuf::Descriptor* response;
  // A plain function pointer, which is why the lambdas in the table capture nothing. Without
  // captures, their coroutines also cannot be left pointing at a destroyed closure.
  Invoke invoke;
};

const std::vector<Row>& rows() {
  using C = WorkspaceManagerClient;
  using A = asio::awaitable<std::string>;
  // Built once on first use and kept for the life of the program, so references to a row stay
  // valid while its coroutine runs. The ids are taken by value and therefore live in the
  // coroutine's frame, but the client is only referenced and must outlive the call.
  static const std::vector<Row> kRows = {
      {"GetCanvas", 15, false, false, proto::GetCanvasRequest::descriptor(),
       proto::CanvasDetail::descriptor(),
       [](C& c, std::string, std::string) -> A {
         // MethodTable never looks at the request's content, so most rows send a default message;
         // the bytes are compared in RequestBytes.
         proto::GetCanvasRequest req;
         req.set_canvas_id("c1");
         co_return ok(co_await c.get_canvas(std::move(req)));
       }},
      {"ListCanvases", 15, false, false, proto::ListCanvasesRequest::descriptor(),
       proto::CanvasList::descriptor(),
       [](C& c, std::string, std::string) -> A {
         proto::ListCanvasesRequest req;
         co_return ok(co_await c.list_canvases(std::move(req)));
       }},
      {"SaveCanvas", 60, true, false, proto::SaveCanvasRequest::descriptor(),
       proto::CanvasToolResult::descriptor(),
       [](C& c, std::string, std::string) -> A {
         proto::SaveCanvasRequest req;
         co_return ok(co_await c.save_canvas(std::move(req)));
       }},
      {"ListMCPTools", 15, false, false, proto::ListMcpToolsRequest::descriptor(),
       proto::ListMcpToolsResult::descriptor(),
       [](C& c, std::string, std::string) -> A {
         proto::ListMcpToolsRequest req;
         co_return ok(co_await c.list_mcp_tools(std::move(req)));
       }},
      {"CallMCPTool", 60, true, false, proto::CallMcpToolRequest::descriptor(),
       proto::CallMcpToolResult::descriptor(),
       [](C& c, std::string, std::string) -> A {
         proto::CallMcpToolRequest req;
         co_return ok(co_await c.call_mcp_tool(std::move(req)));
       }},
      {"ListFlows", 15, false, false, proto::ListFlowsRequest::descriptor(),
       proto::FlowList::descriptor(),
       [](C& c, std::string, std::string) -> A {
         proto::ListFlowsRequest req;
         co_return ok(co_await c.list_flows(std::move(req)));
       }},
      {"GetFlow", 15, false, false, proto::GetFlowRequest::descriptor(),
       proto::FlowSummary::descriptor(),
       [](C& c, std::string, std::string) -> A {
         proto::GetFlowRequest req;
         co_return ok(co_await c.get_flow(std::move(req)));
       }},
      {"CreateFlow", 150, true, true, proto::CreateFlowRequest::descriptor(),
       proto::FlowToolResult::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         proto::CreateFlowRequest req;
         co_return ok(co_await c.create_flow(std::move(req), std::move(sid), std::move(amid)));
       }},
      {"UpdateFlow", 150, true, true, proto::UpdateFlowRequest::descriptor(),
       proto::FlowToolResult::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         proto::UpdateFlowRequest req;
         co_return ok(co_await c.update_flow(std::move(req), std::move(sid), std::move(amid)));
       }},
      {"GetFlowCatalog", 15, false, false, proto::GetFlowCatalogRequest::descriptor(),
       proto::FlowCatalog::descriptor(),
       [](C& c, std::string, std::string) -> A {
         proto::GetFlowCatalogRequest req;
         co_return ok(co_await c.get_flow_catalog(std::move(req)));
       }},
      {"TestFlowTrigger", 150, false, false, proto::TestFlowTriggerRequest::descriptor(),
       proto::FlowTriggerTest::descriptor(),
       [](C& c, std::string, std::string) -> A {
         // Has the same 150 seconds as creating or updating a flow, yet it is repeated after a
         // lost connection and carries no ids.
         proto::TestFlowTriggerRequest req;
         co_return ok(co_await c.test_flow_trigger(std::move(req)));
       }},
      {"GetTriggers", 10, false, false, proto::GetTriggersRequest::descriptor(),
       proto::Triggers::descriptor(),
       [](C& c, std::string, std::string) -> A {
         proto::GetTriggersRequest req;
         co_return ok(co_await c.get_triggers(std::move(req)));
       }},
      {"GetSchedules", 15, false, false, proto::GetSchedulesRequest::descriptor(),
       proto::Schedules::descriptor(),
       [](C& c, std::string, std::string) -> A {
         proto::GetSchedulesRequest req;
         co_return ok(co_await c.get_schedules(std::move(req)));
       }},
      {"CreateSchedule", 15, true, true, proto::CreateScheduleRequest::descriptor(),
       proto::ScheduleCreated::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         proto::CreateScheduleRequest req;
         co_return ok(
             co_await c.create_schedule(std::move(req), std::move(sid), std::move(amid)));
       }},
      {"UpdateSchedule", 15, false, false, proto::UpdateScheduleRequest::descriptor(),
       proto::ScheduleCreated::descriptor(),
       [](C& c, std::string, std::string) -> A {
         // Unlike CreateSchedule, an update is repeated after a lost connection and sends no ids
         // in its metadata, although both return ScheduleCreated.
         proto::UpdateScheduleRequest req;
         co_return ok(co_await c.update_schedule(std::move(req)));
       }},
      {"DeleteSchedule", 15, false, false, proto::DeleteScheduleRequest::descriptor(),
       proto::ScheduleDeleted::descriptor(),
       [](C& c, std::string, std::string) -> A {
         proto::DeleteScheduleRequest req;
         co_return ok(co_await c.delete_schedule(std::move(req)));
       }},
      {"ListChannels", 15, false, true, proto::ListChannelsRequest::descriptor(),
       proto::Channels::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         // This method takes no request from its caller; the two ids are its only input and go out
         // as metadata.
         co_return ok(co_await c.list_channels(std::move(sid), std::move(amid)));
       }},
      {"ListChannelMessages", 15, false, true, proto::ListChannelMessagesRequest::descriptor(),
       proto::ProjectMessages::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         proto::ListChannelMessagesRequest req;
         co_return ok(
             co_await c.list_channel_messages(std::move(req), std::move(sid), std::move(amid)));
       }},
      {"ListProjectMessages", 15, false, true, proto::ListProjectMessagesRequest::descriptor(),
       proto::ProjectMessages::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         proto::ListProjectMessagesRequest req;
         co_return ok(
             co_await c.list_project_messages(std::move(req), std::move(sid), std::move(amid)));
       }},
      {"PostProjectMessage", 15, true, true, proto::PostProjectMessageRequest::descriptor(),
       proto::ProjectMessagePosted::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         proto::PostProjectMessageRequest req;
         co_return ok(
             co_await c.post_project_message(std::move(req), std::move(sid), std::move(amid)));
       }},
      {"GetWorkspaceInfo", 15, false, true, proto::GetWorkspaceInfoRequest::descriptor(),
       proto::WorkspaceInfo::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         proto::GetWorkspaceInfoRequest req;
         co_return ok(co_await c.get_workspace_info_with_provenance(std::move(req), std::move(sid),
                                                                    std::move(amid)));
       }},
      {"SetProjectInstructions", 10, false, false,
       proto::SetProjectInstructionsRequest::descriptor(),
       proto::SetProjectInstructionsResponse::descriptor(),
       [](C& c, std::string, std::string) -> A {
         proto::SetProjectInstructionsRequest req;
         co_return ok(co_await c.set_project_instructions(std::move(req)));
       }},
      {"AuthorizeMcpTool", 15, false, true, proto::AuthorizeMcpToolRequest::descriptor(),
       proto::AuthorizeMcpToolResult::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         proto::AuthorizeMcpToolRequest req;
         co_return ok(
             co_await c.authorize_mcp_tool(std::move(req), std::move(sid), std::move(amid)));
       }},
      {"RunAction", 30, true, true, proto::RunActionRequest::descriptor(),
       proto::RunActionResult::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         proto::RunActionRequest req;
         co_return ok(co_await c.run_action_with_provenance(std::move(req), std::move(sid),
                                                            std::move(amid)));
       }},
      {"RequestClientTool", 30, true, true, proto::RequestClientToolRequest::descriptor(),
       proto::RequestClientToolResult::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         proto::RequestClientToolRequest req;
         co_return ok(
             co_await c.request_client_tool(std::move(req), std::move(sid), std::move(amid)));
       }},
      {"WaitForToolCallDecision", 86400, false, false,
       proto::WaitForToolCallDecisionRequest::descriptor(),
       proto::WaitForToolCallDecisionResponse::descriptor(),
       [](C& c, std::string, std::string) -> A {
         // The time-out is the caller's argument here, so the 86400 in the row has to match the
         // 86400 passed below. Change both together.
         proto::WaitForToolCallDecisionRequest req;
         co_return ok(
             co_await c.wait_for_tool_call_decision(std::move(req), config::env::Seconds(86400)));
       }},
      {"AskUser", 30, true, true, proto::AskUserRequest::descriptor(),
       proto::AskUserResult::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         proto::AskUserRequest req;
         co_return ok(co_await c.ask_user_with_provenance(std::move(req), std::move(sid),
                                                          std::move(amid)));
       }},
      {"WebFetch", 60, false, false, proto::WebFetchRequest::descriptor(),
       proto::WebFetchResponse::descriptor(),
       [](C& c, std::string sid, std::string) -> A {
         // The session id becomes a field of the request, so the row expects no provenance
         // metadata even though an id is given.
         co_return ok(co_await c.webfetch(std::move(sid), "https://example.test"));
       }},
      {"WebSearch", 15, false, false, proto::WebSearchRequest::descriptor(),
       proto::WebSearchResponse::descriptor(),
       [](C& c, std::string sid, std::string) -> A {
         co_return ok(co_await c.websearch(std::move(sid), "q", std::nullopt, std::nullopt));
       }},
      {"SearchFacts", 30, false, false, proto::SearchFactsRequest::descriptor(),
       proto::SearchFactsResponse::descriptor(),
       [](C& c, std::string sid, std::string) -> A {
         co_return ok(co_await c.search_facts(std::move(sid), "q", std::nullopt));
       }},
      {"GenerateImage", 150, true, false, proto::GenerateImageRequest::descriptor(),
       proto::GenerateImageResponse::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         // Both ids end up inside the request, as the GenerateImage cases of RequestBytes show,
         // hence provenance is false.
         co_return ok(
             co_await c.generate_image(std::move(sid), "a cat", std::nullopt, std::move(amid)));
       }},
      {"DownloadSkill", 15, false, false, proto::DownloadSkillRequest::descriptor(),
       proto::DownloadSkillResponse::descriptor(),
       [](C& c, std::string, std::string) -> A {
         co_return ok(co_await c.download_skill("skills/pdf"));
       }},
      {"SearchConnectors", 10, false, false, proto::SearchConnectorsRequest::descriptor(),
       proto::SearchConnectorsResult::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         // The count-and-value constructor: one keyword, "crm". The ids are request fields for
         // this method, not metadata.
         std::vector<std::string> keywords(1, "crm");
         co_return ok(
             co_await c.search_connectors(std::move(keywords), std::move(sid), std::move(amid)));
       }},
      {"GitHubQuery", 45, false, false, proto::GitHubQueryRequest::descriptor(),
       proto::GitHubQueryResponse::descriptor(),
       [](C& c, std::string, std::string) -> A {
         co_return ok(co_await c.github_query("p1", "prs.list", "{}"));
       }},
      {"AuthorizeComputerApp", 15, false, true, proto::AuthorizeComputerAppRequest::descriptor(),
       proto::AuthorizeComputerAppResult::descriptor(),
       [](C& c, std::string sid, std::string amid) -> A {
         proto::AuthorizeComputerAppRequest req;
         co_return ok(
             co_await c.authorize_computer_app(std::move(req), std::move(sid), std::move(amid)));
       }},
  };
  return kRows;
}

// Ids derived from the rpc's name, such as "s-GetFlow" and "m-GetFlow", differ from row to row.
// With the calls running at once, ids that leaked from one call into another would therefore be
// noticed.
std::string sid_of(const Row& row) { return std::string("s-") + row.rpc; }
std::string amid_of(const Row& row) { return std::string("m-") + row.rpc; }

TEST_F(ToolMethodsTest, MethodTable) {
  // A fixed count, so that a row deleted by accident fails the test instead of silently shrinking
  // its coverage.
  ASSERT_EQ(rows().size(), 35u);
  // Looks the service up in the pool of generated descriptors. The message descriptors in the rows
  // come from the same pool, so the input and output types below can be compared by pointer.
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      proto::WorkspaceManager::service_full_name());
  ASSERT_NE(service, nullptr);

  // Every row at once, each losing its first attempt to a lost connection.
  for (const Row& row : rows()) {
    fake_->fail_next(row.rpc, 1, grpc::StatusCode::UNAVAILABLE, "connection lost");
  }
  // Sized before the calls start and never resized, so the completion handlers on two threads each
  // write a separate element without a lock. An element stays empty if its coroutine threw, which
  // the has_value check below turns into a failure.
  std::vector<std::optional<std::string>> outcome(rows().size());
  {
    asio::io_context io;
    for (size_t i = 0; i < rows().size(); ++i) {
      const Row& row = rows()[i];
      // The calls are queued before any thread enters run(), because run() returns at once when
      // the context has no work.
      asio::co_spawn(io, row.invoke(*client_, sid_of(row), amid_of(row)),
                     [&outcome, i](std::exception_ptr e, std::string r) {
                       if (!e) outcome[i] = std::move(r);
                     });
    }
    // Two threads share the context, so the client has to cope with its coroutines resuming on
    // either one. Once run() has returned here and the helper is joined, the outcomes can be read
    // without locking.
    std::thread helper([&io] { io.run(); });
    io.run();
    helper.join();
  }

  for (size_t i = 0; i < rows().size(); ++i) {
    const Row& row = rows()[i];
    SCOPED_TRACE(row.rpc);
    // The row's name must exist in the service, and the two comparisons below tie its message
    // types to that method's declaration.
    const auto* method = service->FindMethodByName(row.rpc);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->input_type(), row.request);
    EXPECT_EQ(method->output_type(), row.response);

    ASSERT_TRUE(outcome[i].has_value());
    // The text is built from a fixed prefix, the fake's own message and, in brackets, a
    // description of the status code. A retried row ends with an empty string, since its second
    // attempt succeeds.
    EXPECT_EQ(*outcome[i], row.no_retry ? "workspace manager rpc failed: connection lost (The "
                                          "service is currently unavailable)"
                                        : "");
    auto calls = fake_->calls_of(row.rpc);
    ASSERT_EQ(calls.size(), row.no_retry ? 1u : 2u);
    // Only a retried row has two attempts, and the second must arrive at least 250 ms after the
    // first. There is no upper bound, so a slow machine does not fail the test.
    if (calls.size() == 2) {
      EXPECT_GE(calls[1].arrived - calls[0].arrived, 250ms);
    }
    for (const RecordedCall& call : calls) {
      // The manager must see no gRPC deadline; the time-out shows only in the client's log line.
      // The token must appear exactly once, on the retry as well as on the first attempt.
      EXPECT_FALSE(call.has_deadline);
      EXPECT_EQ(values(call, "authorization"), std::vector<std::string>{"tok"});
      using V = std::vector<std::string>;
      // Compares whole vectors, so a repeated id fails just as a missing one does, and a row
      // without provenance must not send the key at all.
      EXPECT_EQ(values(call, "x-session-id"), row.provenance ? V{sid_of(row)} : V{});
      EXPECT_EQ(values(call, "x-assistant-message-id"), row.provenance ? V{amid_of(row)} : V{});
    }

    // Matched as a whole field, which keeps the lines of GetFlow apart from those of
    // GetFlowCatalog.
    const std::string field = std::string("rpc=") + row.rpc;
    auto starts = lines_with(lines_.grep("workspace manager rpc start"), field);
    // One start line per call, not per attempt: a retried row makes two attempts but still logs a
    // single start.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(has_field(starts[0], "timeout_secs=" + std::to_string(row.timeout_secs)))
        << starts[0];
    // The failure line belongs to the call's final outcome, so a first attempt that was made good
    // by a retry leaves none.
    EXPECT_EQ(lines_with(lines_.grep("workspace manager rpc failed"), field).size(),
              row.no_retry ? 1u : 0u);
  }

}

TEST_F(ToolMethodsTest, BadIdsAreLeftOutAndRejectedTokensRerunOnce) {
  // Gives each row a token of its own, "tok-1", "tok-2" and so on. A re-run that still carried the
  // token left by the previous row would then fail the comparison.
  int token_number = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.rpc);
    if (row.provenance) {
      // grpc++ would abort the process on "é"; a line feed is no metadata.
      ASSERT_EQ(run_awaitable(row.invoke(*client_, "s\n1", "m-\xc3\xa9")), "");
      // The call has succeeded without the two ids: an unusable id is dropped with its key, and
      // neither fails the call nor goes out as an empty value.
      const RecordedCall last = fake_->calls_of(row.rpc).back();
      EXPECT_EQ(last.metadata.count("x-session-id"), 0u);
      EXPECT_EQ(last.metadata.count("x-assistant-message-id"), 0u);
    }

    // The manager rejects the token while a new one arrives: one re-run.
    const std::string next = "tok-" + std::to_string(++token_number);
    // Atomic because the handler runs on the fake's threads and not on this one. The first request
    // sees 0 and is rejected, the second sees 1 and is answered.
    std::atomic<int> served{0};
    // Replaces the fake's answer for this rpc. The handler refers to this iteration's locals,
    // which works because both attempts finish before the iteration ends and later rows call other
    // rpcs.
    fake_->on(row.rpc, [&](const std::string&, FakeState&) {
      if (served++ > 0) return Reply{grpc::Status::OK, ""};
      // The new token is stored before the rejection is returned, so by the time the client sees
      // UNAUTHENTICATED its current token already differs from the one it sent.
      EXPECT_TRUE(client_->token().set(next));
      return Reply{grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "expired"), ""};
    });
    // Already 1 for rows with provenance, because of the call with bad ids above, and 0 for the
    // others.
    size_t before = fake_->calls_of(row.rpc).size();
    EXPECT_EQ(run_awaitable(row.invoke(*client_, sid_of(row), amid_of(row))), "");
    auto calls = fake_->calls_of(row.rpc);
    // Exactly two more calls, for the no_retry rows as well: re-running after a rejected token is
    // separate from retrying after a lost connection.
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(values(calls.back(), "authorization"), std::vector<std::string>{next});
    if (row.provenance) {
      EXPECT_EQ(values(calls.back(), "x-session-id"), std::vector<std::string>{sid_of(row)});
    }
  }
  // One line per row also means that the calls with bad ids caused no token refresh.
  EXPECT_EQ(lines_.grep("workspace token refreshed after rejection, retrying rpc").size(),
            rows().size());
}

// What reaches the manager, against protoc's encoding of the same message.
TEST_F(ToolMethodsTest, RequestBytes) {
  using C = WorkspaceManagerClient;
  using A = asio::awaitable<std::string>;
  // One client call and the message it should produce. The expected bytes come from protoc and not
  // from this program's own serializer, so a mistake in the latter cannot cancel itself out.
  struct Case {
    const char* name;
    const char* rpc;
    asio::awaitable<std::string> (*invoke)(C&);
    // The message's name without its package, as protoc_encode takes it.
    const char* type;
    const char* text;  // the expected message in protobuf text format
  } cases[] = {
      {"list_channels is empty", "ListChannels",
       [](C& c) -> A { co_return ok(co_await c.list_channels("s1", "m1")); },
       "ListChannelsRequest", ""},
      {"list_flows is empty", "ListFlows",
       [](C& c) -> A { co_return ok(co_await c.list_flows(proto::ListFlowsRequest())); },
       "ListFlowsRequest", ""},
      {"empty computer-app request", "AuthorizeComputerApp",
       [](C& c) -> A {
         // The ids "s1" and "m1" must not show up in the request: an empty message encodes to zero
         // bytes.
         co_return ok(co_await c.authorize_computer_app(proto::AuthorizeComputerAppRequest(),
                                                        "s1", "m1"));
       },
       "AuthorizeComputerAppRequest", ""},
      {"webfetch keeps the URL's spaces", "WebFetch",
       [](C& c) -> A { co_return ok(co_await c.webfetch("s1", "  https://a.test/x y ")); },
       "WebFetchRequest", R"(session_id: "s1" url: "  https://a.test/x y ")"},
      {"websearch with zero results", "WebSearch",
       [](C& c) -> A { co_return ok(co_await c.websearch("s1", " q ", 0, std::nullopt)); },
       "WebSearchRequest", R"(session_id: "s1" query: " q " num_results: 0)"},
      {"websearch with an empty category", "WebSearch",
       [](C& c) -> A {
         // A category that is present but empty is expected in the message, unlike std::nullopt in
         // the next case, which leaves the field out.
         co_return ok(co_await c.websearch("s1", "q", std::nullopt, std::string()));
       },
       "WebSearchRequest", R"(session_id: "s1" query: "q" category: "")"},
      {"websearch with neither", "WebSearch",
       [](C& c) -> A {
         co_return ok(co_await c.websearch("s1", "q", std::nullopt, std::nullopt));
       },
       "WebSearchRequest", R"(session_id: "s1" query: "q")"},
      {"search_facts with a zero limit", "SearchFacts",
       [](C& c) -> A { co_return ok(co_await c.search_facts("s1", " q", 0)); },
       "SearchFactsRequest", R"(session_id: "s1" query: " q" limit: 0)"},
      {"generate_image without a size", "GenerateImage",
       [](C& c) -> A {
         // The prompt loses its outer white space, so " \t a cat \n" goes out as "a cat". The web
         // search and fact search cases above keep theirs.
         co_return ok(co_await c.generate_image("s1", " \t a cat \n", std::nullopt, "m1"));
       },
       "GenerateImageRequest", R"(session_id: "s1" prompt: "a cat" assistant_message_id: "m1")"},
      {"generate_image with a blank size", "GenerateImage",
       [](C& c) -> A {
         // A size of only blanks counts as no size, giving the same message as std::nullopt in the
         // case before.
         co_return ok(co_await c.generate_image("s1", "a cat", std::string("   "), "m1"));
       },
       "GenerateImageRequest", R"(session_id: "s1" prompt: "a cat" assistant_message_id: "m1")"},
      {"generate_image with a size", "GenerateImage",
       [](C& c) -> A {
         // The size is passed on as given, and the empty message id adds nothing to the expected
         // message.
         co_return ok(co_await c.generate_image("s1", "a cat", std::string("1x1"), ""));
       },
       "GenerateImageRequest", R"(session_id: "s1" prompt: "a cat" size: "1x1")"},
      {"search_connectors keeps an empty keyword", "SearchConnectors",
       [](C& c) -> A {
         // An empty element of a repeated field still takes up its place on the wire, so two
         // keywords must arrive, not one.
         std::vector<std::string> keywords = {"a", ""};
         co_return ok(co_await c.search_connectors(std::move(keywords), "s1", "m1"));
       },
       "SearchConnectorsRequest",
       R"(keywords: "a" keywords: "" session_id: "s1" assistant_message_id: "m1")"},
      {"update_schedule that only disables", "UpdateSchedule",
       [](C& c) -> A {
         // Only two fields are set and only those two are expected, so a default filled in by the
         // client for another field would show up as extra bytes.
         proto::UpdateScheduleRequest req;
         req.set_schedule_id("sch1");
         req.set_enabled(false);
         co_return ok(co_await c.update_schedule(std::move(req)));
       },
       "UpdateScheduleRequest", R"(schedule_id: "sch1" enabled: false)"},
      {"a full canvas save", "SaveCanvas",
       [](C& c) -> A {
         proto::SaveCanvasRequest req;
         req.set_canvas_id("c1");
         req.set_name("Board");
         req.set_description("d");
         // The files travel as JSON text inside a string field, which is why the quotes are
         // escaped in the expected text but not here.
         req.set_files_json(R"({"App.tsx":"x"})");
         req.add_delete_files("old.ts");
         req.add_delete_files("");
         req.set_entry("App.tsx");
         req.set_manifest_json("{}");
         req.set_change_summary("one line");
         req.set_user_id("u1");
         req.set_project_id("p1");
         req.set_session_id("s1");
         req.set_visibility("project");
         // A negative value, since its encoding depends on which integer type the field is
         // declared with and a wrong one would give other bytes.
         req.set_base_version(-3);
         // Four bytes of UTF-8. The expected text writes the same bytes in octal: f0 9f 8e a8 is
         // 360 237 216 250.
         req.set_icon("\xf0\x9f\x8e\xa8");
         co_return ok(co_await c.save_canvas(std::move(req)));
       },
       "SaveCanvasRequest",
       R"(canvas_id: "c1" name: "Board" description: "d" files_json: "{\"App.tsx\":\"x\"}"
          delete_files: "old.ts" delete_files: "" entry: "App.tsx" manifest_json: "{}"
          change_summary: "one line" user_id: "u1" project_id: "p1" session_id: "s1"
          visibility: "project" base_version: -3 icon: "\360\237\216\250")"},
      {"a full ask card", "AskUser",
       [](C& c) -> A {
         proto::AskUserRequest req;
         req.set_question("Pick");
         req.set_kind("single_select");
         req.add_options("a");
         req.add_options("b");
         req.set_allow_custom(true);
         // Builds two nested questions of different shape: "Pick" is a single_select with one
         // option, "Why?" is a text question with none. The top-level question and options are set
         // separately above and are not derived from these.
         for (const char* q : {"Pick", "Why?"}) {
           proto::AskQuestionItem* item = req.add_questions();
           item->set_question(q);
           item->set_kind(std::string_view(q) == "Pick" ? "single_select" : "text");
           if (std::string_view(q) == "Pick") item->add_options("a");
           item->set_allow_custom(true);
         }
         req.add_connector_ids("mcp:x");
         req.set_secret_name("API_KEY");
         req.mutable_proposal()->set_kind("skill");
         // Setting an empty body must leave no trace: the expected proposal has only its kind.
         req.mutable_proposal()->set_body("");
         co_return ok(co_await c.ask_user_with_provenance(std::move(req), "s1", "m1"));
       },
       "AskUserRequest",
       R"(question: "Pick" kind: "single_select" options: "a" options: "b" allow_custom: true
          questions { question: "Pick" kind: "single_select" options: "a" allow_custom: true }
          questions { question: "Why?" kind: "text" allow_custom: true }
          connector_ids: "mcp:x" secret_name: "API_KEY" proposal { kind: "skill" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted afresh for each case because several cases share an rpc; WebSearch and GenerateImage
    // come up three times each.
    size_t before = fake_->calls_of(c.rpc).size();
    ASSERT_EQ(run_awaitable(c.invoke(*client_)), "");
    auto calls = fake_->calls_of(c.rpc);
    ASSERT_EQ(calls.size(), before + 1);
    Result<std::string> expected = test_support::protoc_encode(c.type, c.text);
    ASSERT_TRUE(expected) << expected.error().message();
    // Compares raw bytes and not parsed messages, so fields written in another order fail too.
    EXPECT_EQ(calls.back().request, *expected);
  }

  // CreateFlow carries no message id of its own: the key goes out empty.
  ASSERT_TRUE(run_awaitable(client_->create_flow(proto::CreateFlowRequest(), "s1", "")));
  const RecordedCall flow = fake_->calls_of("CreateFlow").back();
  EXPECT_EQ(values(flow, "x-session-id"), std::vector<std::string>{"s1"});
  // One empty value, not an absent key. An empty id is still sent, whereas the ids with forbidden
  // characters in the earlier test are dropped together with their keys.
  EXPECT_EQ(values(flow, "x-assistant-message-id"), std::vector<std::string>{""});
}

TEST_F(ToolMethodsTest, ToolCallWaitUsesTheGivenTimeOut) {
  // The largest 64-bit count of seconds. A signed 64-bit count of nanoseconds ends near 9.2
  // billion seconds, so a plain conversion to such a clock would overflow.
  constexpr auto kForever = config::env::Seconds(std::numeric_limits<std::uint64_t>::max());
  const char* kRpc = "WaitForToolCallDecision";
  proto::WaitForToolCallDecisionResponse decided;
  decided.set_status("completed");
  fake_->set_replies(kRpc, std::vector<proto::WaitForToolCallDecisionResponse>{decided});

  // One second per attempt: a late decision ends the call after one attempt.
  fake_->delay_next(kRpc, 1, 5s);
  proto::WaitForToolCallDecisionRequest req;
  req.set_tool_call_id("tc1");
  // The answer is held back for 5 seconds against a limit of 1, so the time-out is certain to come
  // first. The request is passed as a named object because two later calls use it again.
  auto late = run_awaitable(client_->wait_for_tool_call_decision(req, config::env::Seconds(1)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), kTimedOutError);
  // A time-out is final, although MethodTable shows that the same method does get a second attempt
  // after a lost connection.
  EXPECT_EQ(fake_->calls_of(kRpc).size(), 1u);

  // A wait too long for the clock is no limit, not an instant time-out.
  fake_->delay_next(kRpc, 1, 300ms);
  // The 300 ms delay makes the client really wait. Had the huge limit wrapped round to something
  // in the past, this call would fail before the reply came.
  auto waited = run_awaitable(client_->wait_for_tool_call_decision(req, kForever));
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(waited->status(), "completed");

  // An abort ends the wait while the manager still holds the call.
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, released = false;  // guarded by mu
  // Reports that the call has arrived, then holds it until the test releases it. The 10 second cap
  // keeps the fake from blocking for good if the test gives up early.
  fake_->on(kRpc, [&](const std::string&, FakeState&) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return released; });
    return Reply{grpc::Status::OK, ""};
  });
  asio::io_context io;
  asio::cancellation_signal signal;
  // The slot lets the signal reach the running coroutine, and use_future turns its result or
  // exception into a future that this thread can read.
  auto done = asio::co_spawn(io, client_->wait_for_tool_call_decision(req, kForever),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  std::thread runner([&io] { io.run(); });
  {
    // Waits until the manager holds the request, so that the abort hits a call in flight and not
    // one that has yet to be sent.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return arrived; });
  }
  // Posted and not emitted directly: a cancellation_signal is not thread-safe, so it has to fire
  // on the thread that runs the coroutine. Coroutines started by co_spawn react by default to
  // terminal cancellation only.
  asio::post(io, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  // run() returns once the coroutine has ended. The handler is still waiting for released at this
  // point, so it is the abort that ends the call and not a reply.
  runner.join();
  // An abort surfaces as an exception and not as an error inside the Result, unlike the time-out
  // above.
  EXPECT_THROW(done.get(), boost::system::system_error);
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // The fake answers the abandoned call before the handler's state goes.
  fake_->shutdown();
}

TEST_F(ToolMethodsTest, ConcurrentCallsGetTheirOwnAnswers) {
  // Builds each answer from its own request, so that a reply delivered to the wrong caller can be
  // recognised.
  fake_->on_typed<proto::WebFetchRequest, proto::WebFetchResponse>(
      "WebFetch", [](const auto& req, auto& resp, FakeState&) {
        resp.set_url(req.url());
        resp.set_markdown("page of " + req.session_id());
        return grpc::Status::OK;
      });
  constexpr int kCalls = 200;
  // Sized up front, since each coroutine keeps a reference to its own element while the others
  // run.
  std::vector<std::string> got(kCalls);
  asio::io_context io;
  for (int i = 0; i < kCalls; ++i) {
    std::string n = std::to_string(i);
    asio::co_spawn(
        io,
        [](WorkspaceManagerClient& c, std::string n, std::string& out) -> asio::awaitable<void> {
          // The call's number goes into both arguments: call 7 uses the session "s7" and a URL
          // ending in 7, and must get back "page of s7".
          auto r = co_await c.webfetch("s" + n, "https://a.test/" + n);
          // On failure the error text takes the place of the answer, so the comparison below
          // prints the cause.
          out = r ? r->url() + " " + r->markdown() : r.error().message();
        }(*client_, n, got[i]),
        asio::detached);
  }
  std::vector<std::thread> pool;
  // Three threads plus this one run the context, so calls start and resume in parallel. The
  // results are read only after all four are done.
  for (int t = 0; t < 3; ++t) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& t : pool) t.join();
  for (int i = 0; i < kCalls; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(got[i], "https://a.test/" + n + " page of s" + n);
  }
  // Exactly one request per call, so no answer came from a hidden second attempt.
  EXPECT_EQ(fake_->calls_of("WebFetch").size(), size_t{kCalls});
}

// Every method of the service has its row, but the one whose time-out is
// the caller's.
TEST(MethodRows, EveryMethodCanBeFound) {
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      proto::WorkspaceManager::service_full_name());
  ASSERT_NE(service, nullptr);
  std::vector<std::string> missing;
  // Walks the methods the service declares, so an rpc newly added to the proto definition is
  // covered here without editing this loop.
  for (int i = 0; i < service->method_count(); ++i) {
    const std::string& name = service->method(i)->name();
    // Looks up the client's own table by the proto name. A null result means no entry, and a found
    // entry must carry the very name asked for.
    const MethodInfo* row = methods::find(name);
    if (row == nullptr) {
      missing.push_back(name);
    } else {
      EXPECT_EQ(row->rpc, name);
    }
  }
  // An exact list: a method added without an entry fails here, and so does giving
  // WaitForToolCallDecision a fixed one.
  EXPECT_EQ(missing, (std::vector<std::string>{"WaitForToolCallDecision"}));
  // This method has no row in the table at the top, so its time-out is checked here.
  EXPECT_EQ(methods::find("GetProjectFilesMetadata")->timeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tolvo::manager
