// The fake workspace manager's test-only admin service, for tests that run the
// fake as a process: seed state, set a tool call's decision, read the records,
// and wait for calls. It is served beside agent.WorkspaceManager on the same
// port at "/tolvo.fake.Admin/{Seed,SetDecision,Records,Wait}"; requests and
// answers are JSON text carried as the message bytes.
//
//   Seed         the seed file's JSON (README.md)                 -> {}
//   SetDecision  {"tool_call_id", "status", "result_summary",
//                 "error_message", "found" (default true)}        -> {}
//   Records      {}  -> {"sessions": {id: {"summary", "messages": [{"id", "role",
//                 "status", "content", "parent_message_id"}]}}, "runs": {message id:
//                 CreateAgentRunRequest}, "events": [event JSON], "finalized":
//                 [FinalizeMessageRequest], "subagent_sessions":
//                 [CreateSubagentSessionRequest], "project_files": {project: {path:
//                 ProjectFileMetadata}}, "calls": [method, ...]}
//                 (protobuf messages in their JSON mapping, proto field names)
//   Wait         {"method", "count" (1), "contains" (""), "timeout_ms" (10000)}
//                -> {} once that many calls of the method whose request bytes hold
//                "contains" were answered, else DEADLINE_EXCEEDED
//
// AdminClient is the blocking client tests use; one per test thread.
#ifndef TOLVO_TESTS_SUPPORT_FAKE_WORKSPACE_MANAGER_ADMIN_H_
#define TOLVO_TESTS_SUPPORT_FAKE_WORKSPACE_MANAGER_ADMIN_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace grpc {
class Channel;
}

namespace tolvo::test_support {

// The server side: answers admin method `name` with `request` on `fake`.
// Blocks for Wait.
Reply serve_admin_call(FakeWorkspaceManager& fake, std::string_view name, const std::string& request);

class AdminClient {
 public:
  // A client of the fake at `address` ("127.0.0.1:PORT").
  explicit AdminClient(const std::string& address);
  ~AdminClient();

  Status seed(const nlohmann::json& seed);
  Status set_decision(std::string tool_call_id, std::string status, std::string result_summary,
                      std::string error_message = "");
  Result<nlohmann::json> records();
  // Waits for `count` answered calls of `method` whose request holds `contains`.
  Status wait_for_calls(std::string method, size_t count, std::chrono::milliseconds timeout,
                        std::string contains = "");

  // One admin call: the answer's JSON, or the status as an error.
  Result<nlohmann::json> call(std::string_view name, const nlohmann::json& request,
                              std::chrono::milliseconds deadline);

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace tolvo::test_support

#endif  // TOLVO_TESTS_SUPPORT_FAKE_WORKSPACE_MANAGER_ADMIN_H_
