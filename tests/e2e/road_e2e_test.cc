// One user message the whole road: agent-e2e-host driven line by line, the
// fake workspace manager and the fake LLM proxy as processes on loopback, a
// temporary workspace root and home. Every wait ends on the event it expects
// (an output line of one of the three processes, or a call the fake answered).
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/agent/checkpoint.h"
#include "src/project_fs/layout.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"
#include "tests/support/fake_workspace_manager/admin.h"
#include "tests/support/live_process.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_llm::ScriptedResponse;
using nlohmann::json;
using test_support::AdminClient;
using test_support::LiveProcess;
using test_support::ProcessSpec;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kWait = 30s;

// The proxy's script form of `r`.
json script_entry(const ScriptedResponse& r) {
  json j = {{"status", r.status}, {"content_type", r.content_type}, {"writes", r.writes}};
  j["delay_ms"] = r.delay.count();
  if (r.stall_after) j["stall_after"] = *r.stall_after;
  if (r.cut_after) j["cut_after"] = *r.cut_after;
  return j;
}

json user_message(std::string id, std::string content, std::string status = "queued") {
  return {{"id", std::move(id)}, {"role", "user"},       {"content", std::move(content)},
          {"status", std::move(status)}, {"user_id", "user-1"}};
}

// The messages of `role` in session `id`.
std::vector<json> messages_of(const json& records, const std::string& id, std::string_view role) {
  std::vector<json> out;
  for (const json& m : records["sessions"][id]["messages"]) {
    if (m["role"] == role) out.push_back(m);
  }
  return out;
}

class RoadE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("road_e2e_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ws");
    fs::create_directories(dir_ / "home");
  }

  void TearDown() override {
    host_.reset();
    wm_.reset();
    llm_.reset();
    fs::remove_all(dir_);
  }

  // Both fakes: the proxy serves `responses` in order (the last repeating),
  // the manager starts from `seed`.
  void start_fakes(const std::vector<ScriptedResponse>& responses, const json& seed) {
    json script = json::array();
    for (const ScriptedResponse& r : responses) script.push_back(script_entry(r));
    std::ofstream(dir_ / "script.json") << script.dump();
    ProcessSpec llm;
    llm.program = TOLVO_FAKE_LLM_BIN;
    llm.args = {"--script", (dir_ / "script.json").native()};
    llm_ = LiveProcess::start(llm);
    ProcessSpec wm;
    wm.program = TOLVO_FAKE_WM_BIN;
    wm_ = LiveProcess::start(wm);
    ASSERT_TRUE(llm_ && wm_);
    auto url = llm_->wait_for_line("listening on ", kWait);
    auto addr = wm_->wait_for_line("listening on ", kWait);
    ASSERT_TRUE(url && addr);
    base_url_ = *url;
    admin_.emplace(*addr);
    addr_ = *addr;
    ASSERT_TRUE(admin_->seed(seed));
  }

  void start_host(std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessSpec s;
    s.program = TOLVO_E2E_HOST_BIN;
    s.cwd = dir_.native();
    s.env = {{"WORKSPACE_TOKEN", "e2e-token"},     {"WORKSPACE_RPC_ADDR", addr_},
             {"WORKSPACE_ROOT", ws().native()},    {"HOME", (dir_ / "home").native()},
             {"OPENAI_BASE_URL", base_url_},       {"LITELLM_API_KEY", "e2e-key"},
             {"OPENAI_API_KEY", std::nullopt},     {"SECURE", std::nullopt},
             {"TOLVO_LOG", std::nullopt},          {"ENVIRONMENT", std::nullopt},
             {"MCP_SERVERS_JSON", std::nullopt},   {"NO_COLOR", "1"}};
    for (auto& [k, v] : env) s.env[k] = v;
    host_ = LiveProcess::start(s);
    ASSERT_TRUE(host_);
    ASSERT_TRUE(host_->wait_for("listening on stdin for pings", kWait)) << host_->out() << host_->err();
  }

  void ping(const std::string& session) {
    ASSERT_TRUE(host_->write(R"({"type":"ping","session_id":")" + session + "\"}\n"));
  }

  // Waits for the fake's line of a reply of `session` with `status`; its content.
  std::optional<json> reply(const std::string& session, const std::string& status) {
    auto rest = wm_->wait_for_line("reply session_id=" + session + " ", kWait);
    if (!rest) return std::nullopt;
    const std::string marker = " status=" + status + " content=";
    const size_t at = rest->find(marker);
    if (at == std::string::npos) return std::nullopt;
    return json::parse(rest->substr(at + marker.size()), nullptr, false);
  }

  json records() {
    auto r = admin_->records();
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : json::object();
  }

  // The bodies of the proxy's requests so far.
  std::vector<json> llm_requests() const {
    std::vector<json> out;
    std::string all = llm_->out();
    for (size_t at = all.find("request "); at != std::string::npos; at = all.find("\nrequest ", at + 1)) {
      const size_t start = all.find("request ", at) + 8;
      out.push_back(json::parse(all.substr(start, all.find('\n', start) - start), nullptr, false));
    }
    return out;
  }

  std::string output() const { return host_->out() + host_->err(); }
  fs::path ws() const { return dir_ / "ws"; }

  fs::path dir_;
  std::unique_ptr<LiveProcess> llm_, wm_, host_;
  std::optional<AdminClient> admin_;
  std::string base_url_, addr_;
};

json project_session(std::vector<json> messages) {
  json session = {{"id", "s1"}, {"project_id", "p1"}, {"file_system_type", "regular"}, {"project_name", "Demo"}};
  session["messages"] = std::move(messages);
  return {{"sessions", json::array({session})}};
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

}  // namespace
}  // namespace tolvo
