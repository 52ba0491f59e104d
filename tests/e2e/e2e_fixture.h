// The fixture of the end-to-end tests: agent-e2e-host driven line by line,
// the fake workspace manager and the fake LLM proxy as processes on loopback,
// a temporary workspace root and home per test; and the small helpers that
// read what the fakes recorded. Every wait ends on the event it expects (an
// output line of one of the processes, or a call the fake answered).
#ifndef TOLVO_TESTS_E2E_E2E_FIXTURE_H_
#define TOLVO_TESTS_E2E_E2E_FIXTURE_H_

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"
#include "tests/support/fake_workspace_manager/admin.h"
#include "tests/support/live_process.h"

namespace tolvo::e2e {

inline constexpr std::chrono::seconds kWait{30};

// The proxy's script form of `r` (one entry of its script file).
nlohmann::json script_entry(const fake_llm::ScriptedResponse& r);

// A streamed reply of `text`, then the tool calls (id, name, arguments).
fake_llm::ScriptedResponse text_then_tools(const std::string& text,
                                           const std::vector<std::array<std::string, 3>>& calls);

// The events of `type` among the published ones.
std::vector<nlohmann::json> events_of(const nlohmann::json& records, std::string_view type);

// A user message row of the seed.
nlohmann::json user_message(std::string id, std::string content, std::string status = "queued");

// The messages of `role` in session `id`.
std::vector<nlohmann::json> messages_of(const nlohmann::json& records, const std::string& id, std::string_view role);

// A seed with session "s1" of project "p1" ("Demo", regular files) holding `messages`.
nlohmann::json project_session(std::vector<nlohmann::json> messages);

// The contents of the request's tool messages, joined (an array content as JSON text).
std::string tool_texts(const nlohmann::json& request);

class HostE2e : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Both fakes: the proxy serves `responses` in order (the last repeating),
  // the manager starts from `seed`.
  void start_fakes(const std::vector<fake_llm::ScriptedResponse>& responses, const nlohmann::json& seed);
  // The same with the proxy playing `script` (its script file's JSON: entries
  // with "match" belong to routes).
  void start_fakes_with_script(const nlohmann::json& script, const nlohmann::json& seed);
  // The host, with `env` changing its environment; `program` is
  // agent-e2e-host unless the test names another (the `agent` binary).
  void start_host(std::map<std::string, std::optional<std::string>> env = {});
  void start_host_program(const std::string& program, std::map<std::string, std::optional<std::string>> env = {});
  // The host, with the manager's row of call `id` waiting for the user, as
  // the manager keeps a card it answered "paused".
  void start_host_with_waiting_call(const std::string& id);
  void ping(const std::string& session);

  // Waits for the fake's line of a reply of `session` with `status`; its content.
  std::optional<nlohmann::json> reply(const std::string& session, const std::string& status);
  nlohmann::json records();
  // The bodies of the proxy's requests, once it has printed at least
  // `at_least` (it prints them on a thread of its own); the ones so far
  // after the time-out.
  std::vector<nlohmann::json> llm_requests(size_t at_least = 0) const;

  std::string output() const { return host_->out() + host_->err(); }
  std::filesystem::path ws() const { return dir_ / "ws"; }

  std::filesystem::path dir_;
  std::unique_ptr<test_support::LiveProcess> llm_, wm_, host_;
  std::optional<test_support::AdminClient> admin_;
  std::string base_url_, addr_;
};

}  // namespace tolvo::e2e

#endif  // TOLVO_TESTS_E2E_E2E_FIXTURE_H_
