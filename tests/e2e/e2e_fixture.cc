/*
 * Runs an end-to-end test as three child processes and turns JSON seeds and scripts into their
 * input and their records back into values to check. Starting the fakes writes the proxy's script,
 * reads both addresses from the fakes' output and seeds the manager. Starting the host passes
 * those addresses on through its environment, so the fakes must come first. Pings then go in on
 * the host's stdin, and results are read from the fakes' output lines and the manager's records.
 */
#include "tests/e2e/e2e_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace tolvo::e2e {
namespace {

namespace fs = std::filesystem;
using fake_llm::ScriptedResponse;
using nlohmann::json;
using test_support::LiveProcess;
using test_support::ProcessSpec;

}  // namespace

// Unset optionals leave their keys out instead of writing null. A generated stream gets either a
// byte count or the endless flag, never both.
json script_entry(const ScriptedResponse& r) {
  json j = {{"status", r.status}, {"content_type", r.content_type}, {"writes", r.writes}};
  j["delay_ms"] = r.delay.count();
  if (r.stall_after) j["stall_after"] = *r.stall_after;
  if (r.cut_after) j["cut_after"] = *r.cut_after;
  if (r.generate) {
    if (r.generate->bytes) {
      j["stream_bytes"] = *r.generate->bytes;
    } else {
      j["stream_forever"] = true;
    }
    j["stream_arguments"] = r.generate->arguments;
  }
  return j;
}

ScriptedResponse text_then_tools(const std::string& text, const std::vector<std::array<std::string, 3>>& calls) {
  ScriptedResponse r = fake_llm::tool_call_stream(calls);
  // The text goes in behind the stream's first write and ahead of the tool calls, so `calls` has
  // to yield at least one write. An empty text still adds its chunk.
  r.writes.insert(r.writes.begin() + 1, fake_llm::sse(fake_llm::chunk({{"content", text}})));
  return r;
}

std::vector<json> events_of(const json& records, std::string_view type) {
  std::vector<json> out;
  for (const json& e : records["events"]) {
    // value() throws on anything but an object, hence the check before it.
    if (e.is_object() && e.value("type", "") == type) out.push_back(e);
  }
  return out;
}

json user_message(std::string id, std::string content, std::string status) {
  return {{"id", std::move(id)}, {"role", "user"},       {"content", std::move(content)},
          {"status", std::move(status)}, {"user_id", "user-1"}};
}

std::vector<json> messages_of(const json& records, const std::string& id, std::string_view role) {
  std::vector<json> out;
  // `records` is const, so a lookup adds nothing: session `id` must already be among the records.
  for (const json& m : records["sessions"][id]["messages"]) {
    if (m["role"] == role) out.push_back(m);
  }
  return out;
}

json project_session(std::vector<json> messages) {
  json session = {{"id", "s1"}, {"project_id", "p1"}, {"file_system_type", "regular"}, {"project_name", "Demo"}};
  session["messages"] = std::move(messages);
  return {{"sessions", json::array({session})}};
}

std::string tool_texts(const json& request) {
  std::string out;
  for (const json& m : request["messages"]) {
    if (m.value("role", "") == "tool") out += m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  return out;
}

void HostE2e::SetUp() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // A parameterised test's names hold slashes: one folder per test all the same.
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  std::replace(name.begin(), name.end(), '/', '_');
  // The process id keeps test binaries running side by side out of each other's folders;
  // remove_all clears what an earlier process with the same id left.
  dir_ = fs::temp_directory_path() / ("e2e_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "ws");
  fs::create_directories(dir_ / "home");
}

void HostE2e::TearDown() {
  // The host goes before the fakes it talks to, and the folder holding its workspace and home goes
  // last.
  host_.reset();
  wm_.reset();
  llm_.reset();
  fs::remove_all(dir_);
}

void HostE2e::start_fakes(const std::vector<ScriptedResponse>& responses, const json& seed) {
  json script = json::array();
  for (const ScriptedResponse& r : responses) script.push_back(script_entry(r));
  start_fakes_with_script(script, seed);
}

void HostE2e::start_fakes_with_script(const json& script, const json& seed) {
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before the proxy starts.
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

void HostE2e::start_host(std::map<std::string, std::optional<std::string>> env) {
  start_host_program(TOLVO_E2E_HOST_BIN, std::move(env));
}

void HostE2e::start_host_program(const std::string& program, std::map<std::string, std::optional<std::string>> env) {
  ProcessSpec s;
  s.program = program;
  s.cwd = dir_.native();
  s.env = {{"WORKSPACE_TOKEN", "e2e-token"},     {"WORKSPACE_RPC_ADDR", addr_},
           {"WORKSPACE_ROOT", ws().native()},    {"HOME", (dir_ / "home").native()},
           {"OPENAI_BASE_URL", base_url_},       {"LITELLM_API_KEY", "e2e-key"},
           {"OPENAI_API_KEY", std::nullopt},     {"SECURE", std::nullopt},
           {"TOLVO_LOG", std::nullopt},          {"ENVIRONMENT", std::nullopt},
           {"MCP_SERVERS_JSON", std::nullopt},   {"NO_COLOR", "1"}};
  // Assignment lets the caller's entry replace a default above, where insert would keep the
  // default.
  for (auto& [k, v] : env) s.env[k] = v;
  host_ = LiveProcess::start(s);
  ASSERT_TRUE(host_);
  // Returning only after this line means a test can ping straight away.
  ASSERT_TRUE(host_->wait_for("listening on stdin for pings", kWait)) << host_->out() << host_->err();
}

void HostE2e::start_host_with_waiting_call(const std::string& id) {
  ASSERT_TRUE(admin_->set_decision(id, "paused", ""));
  start_host();
}

void HostE2e::ping(const std::string& session) {
  // The session id is pasted in unescaped, so it must hold no quotes or backslashes; the newline
  // ends the message.
  ASSERT_TRUE(host_->write(R"({"type":"ping","session_id":")" + session + "\"}\n"));
}

std::optional<json> HostE2e::reply(const std::string& session, const std::string& status) {
  const std::string marker = " status=" + status + " content=";
  // The space after the session id keeps "s1" from matching a line of "s10".
  auto rest = wm_->wait_for_line("reply session_id=" + session + " ", kWait, marker);
  if (!rest) return std::nullopt;
  const size_t at = rest->find(marker);
  if (at == std::string::npos) return std::nullopt;
  // With exceptions off, malformed content comes back as a discarded value inside a filled
  // optional.
  return json::parse(rest->substr(at + marker.size()), nullptr, false);
}

json HostE2e::records() {
  auto r = admin_->records();
  // ASSERT_TRUE needs a void function, so a failure is recorded here and the caller gets an empty
  // object.
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : json::object();
}

std::vector<json> HostE2e::llm_requests(size_t at_least) const {
  std::vector<json> out;
  const auto lines = llm_->wait_for_lines("request ", at_least, at_least > 0 ? kWait : std::chrono::seconds(0));
  // Asking for 0 lines with no wait takes what has been printed so far, so a test that needs an
  // exact count must check the size.
  if (!lines) return llm_requests(0);
  for (const std::string& line : *lines) out.push_back(json::parse(line, nullptr, false));
  return out;
}

}  // namespace tolvo::e2e
