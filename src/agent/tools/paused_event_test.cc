/*
 * Publishes one paused call to a fake workspace manager, once with success and once with a forced
 * failure, and checks the exact event text and the warning.
 */
#include "src/agent/tools/paused_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::tools {
namespace {

using ::testing::HasSubstr;
using test_support::FakeWorkspaceManager;

// Filled by position, and since all the fields are strings, a reordering of PausedToolCall would
// still compile but put values under the wrong names.
const PausedToolCall kCall{"s1", "m1", "call_7", "ask", R"({"q":"why?"})", "paused"};

TEST(PausedToolEvent, PublishedAsOneCompactEvent) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "tok");
  ASSERT_TRUE(client);
  runtime::testing::make_runtime()->block_on(publish_paused_tool_event(*client, kCall));

  const auto calls = fake->calls_of("PublishAgentEvent");
  ASSERT_EQ(calls.size(), 1u);
  proto::PublishAgentEventRequest request;
  // The fake records the request as serialized bytes, so it is parsed back before the event text
  // is compared.
  ASSERT_TRUE(request.ParseFromString(calls[0].request));
  EXPECT_EQ(request.event_json(),
            R"({"type":"agent_tool_call","data":{"session_id":"s1","message_id":"m1","tool_call_id":"call_7",)"
            R"("tool_name":"ask","tool_arguments":"{\"q\":\"why?\"}","tool_status":"paused"}})");
}

TEST(PausedToolEvent, ARejectedCallIsOnlyLogged) {
  telemetry::LogCapture lines;
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  // Set before the publish, and for one call only.
  fake->fail_next("PublishAgentEvent", 1, grpc::StatusCode::INTERNAL, "boom");
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "tok");
  ASSERT_TRUE(client);
  runtime::testing::make_runtime()->block_on(publish_paused_tool_event(*client, kCall));
  const std::vector<std::string> warned = lines.grep("failed to publish paused tool event");
  ASSERT_EQ(warned.size(), 1u);
  // The warning has to name the call and the tool, as the caller gets no error to report.
  EXPECT_THAT(warned[0], HasSubstr("call_7"));
  EXPECT_THAT(warned[0], HasSubstr("ask"));
}

}  // namespace
}  // namespace tolvo::agent::tools
