// tolvo-run-replay: one turn of the run task against in-process fakes, for
// looking at what a run sends. A development harness.
//
//   tolvo-run-replay SCRIPT.json
//
// SCRIPT.json holds the model's replies in the fake LLM proxy's format (a
// JSON array of responses served in order; see fake_llm_proxy). The run has
// two tools: `read` over a scratch folder holding notes.txt, and
// `ask_user`, which pauses the run. Time stands still (a held manual clock),
// so the output does not depend on timing: first every agent event, then
// every event the workspace manager received, one JSON object per line.
// Exit status: 0 after a run, 2 for bad usage or an unreadable script.
#include <cstdio>
#include <filesystem>
#include <string>
#include <cstdlib>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/base/file.h"
#include "lib/http/client.h"
#include "lib/json/strict.h"
#include "lib/runtime/runtime.h"
#include "src/agent/stream/stream.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/files/read.h"
#include "src/config/env.h"
#include "src/error_public/markers.h"
#include "src/telemetry/init.h"
#include "src/telemetry/pipeline.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace {

namespace asio = boost::asio;
using namespace tolvo;
using event::AgentEvent;
using nlohmann::ordered_json;

constexpr char kNotes[] = "first line of the notes\nsecond line\n";

fake_llm::ScriptedResponse from_json(const nlohmann::json& j) {
  fake_llm::ScriptedResponse r;
  r.status = j.value("status", 200);
  r.content_type = j.value("content_type", std::string("text/event-stream"));
  for (const auto& p : j.value("writes", nlohmann::json::array())) r.writes.push_back(p.get<std::string>());
  if (j.contains("stall_after")) r.stall_after = j["stall_after"].get<size_t>();
  if (j.contains("cut_after")) r.cut_after = j["cut_after"].get<size_t>();
  return r;
}

// Waits for the user: answers with the pause marker and its own call id.
class AskUserTool : public llm::Tool {
 public:
  llm::ToolDefinition definition() const override {
    return {"ask_user", "Ask the user a question and wait for the answer.",
            {{"type", "object"}, {"properties", {{"question", {{"type", "string"}}}}}}};
  }
  llm::ToolDescriptor descriptor() const override { return {definition(), true}; }
  asio::awaitable<llm::ToolOutput> call(const llm::ToolContext& ctx, std::string) override {
    llm::ToolOutput out = llm::ToolOutput::error("waiting for the user " + std::string(PAUSED_MARKER) + ctx.call_id);
    out.pauses_run = true;
    co_return out;
  }
};

ordered_json to_json(const AgentEvent& ev) {
  ordered_json j = ordered_json::object();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, AgentEvent::TextDelta>) {
          j["agent_event"] = "text_delta";
          j["text"] = e.text;
        } else if constexpr (std::is_same_v<T, AgentEvent::ReasoningDelta>) {
          j["agent_event"] = "reasoning_delta";
          j["text"] = e.text;
        } else if constexpr (std::is_same_v<T, AgentEvent::ToolCall>) {
          j["agent_event"] = "tool_call";
          j["id"] = e.id;
          j["name"] = e.name;
          j["arguments"] = ordered_json::parse(json::dump(e.arguments));
        } else if constexpr (std::is_same_v<T, AgentEvent::ToolResult>) {
          j["agent_event"] = "tool_result";
          j["id"] = e.id;
          j["text"] = e.text;
        } else if constexpr (std::is_same_v<T, AgentEvent::Paused>) {
          j["agent_event"] = "paused";
          j["tool_name"] = e.tool_name;
          j["paused_call_id"] = e.paused_call_id;
          j["tool_call_id"] = e.tool_call_id;
        } else if constexpr (std::is_same_v<T, AgentEvent::Error>) {
          j["agent_event"] = "error";
          j["text"] = e.text;
        } else {
          j["agent_event"] = "done";
          j["response"] = e.text();
          j["history_len"] = e.history ? e.history->size() : 0;
          j["input_tokens"] = e.input_tokens;
          j["output_tokens"] = e.output_tokens;
          j["last_prompt_tokens"] = e.last_prompt_tokens;
        }
      },
      ev.value);
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  // Log lines go to standard error, so that standard output holds the events alone.
  telemetry::Pipeline logs = telemetry::logging_pipeline(config::env::raw);
  logs.write_line = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  };
  telemetry::install(std::move(logs));
  if (argc != 2) {
    std::fputs("usage: tolvo-run-replay SCRIPT.json\n", stderr);
    return 2;
  }
  const Result<std::string> text = read_file(argv[1]);
  Result<nlohmann::json> parsed = json::parse(text ? *text : std::string());
  nlohmann::json script = parsed ? std::move(*parsed) : nlohmann::json();
  if (!script.is_array() || script.empty()) {
    std::fprintf(stderr, "tolvo-run-replay: %s is not a non-empty JSON array\n", argv[1]);
    return 2;
  }
  fake_llm::FakeLlmProxy proxy;
  for (size_t i = 0; i + 1 < script.size(); ++i) proxy.push(from_json(script[i]));
  proxy.set_default(from_json(script.back()));
  std::unique_ptr<test_support::FakeWorkspaceManager> wm = test_support::FakeWorkspaceManager::start();
  if (!wm) {
    std::fputs("tolvo-run-replay: cannot start the fake workspace manager\n", stderr);
    return 2;
  }

  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tolvo-run-replay-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  if (!write_file_atomic(root / "notes.txt", kNotes)) return 2;

  Result<std::unique_ptr<runtime::Runtime>> rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  if (!rt) return 2;
  auto http = http::Client::create((*rt)->executor(), {});
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, wm->address(), "replay-token");
  if (!http || !client) return 2;

  tolvo::agent::tools::ToolGate gate;
  auto run_agent = std::make_shared<llm::Agent>();
  run_agent->client = std::make_shared<llm::Client>(*http, proxy.base_url(), "replay-key");
  run_agent->model = "replay-model";
  run_agent->preamble = "You are replaying a recorded turn.";
  run_agent->tools = {std::make_shared<tolvo::agent::tools::Gated<tolvo::agent::tools::files::ReadTool>>(
                      tolvo::agent::tools::files::ReadTool(root, {}, tolvo::agent::tools::ToolState(false), 1048576), gate),
                  gate.register_dynamic(std::make_shared<AskUserTool>())};

  tolvo::agent::stream::StreamArgs args{run_agent, llm::Message::user("Read notes.txt, then ask me before changing it."),
                                 {}, *client, "session-1", "message-1", "user-message-1", std::nullopt};
  tolvo::agent::stream::StreamSettings settings = tolvo::agent::stream::StreamSettings::from(config::Settings::from_process());
  settings.clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);

  auto consume = [](runtime::Runtime* rt, tolvo::agent::stream::StreamArgs args,
                    tolvo::agent::stream::StreamSettings settings) -> asio::awaitable<std::vector<AgentEvent>> {
    tolvo::agent::stream::AgentStream stream = tolvo::agent::stream::spawn_stream(rt->executor(), std::move(args), std::move(settings));
    std::vector<AgentEvent> events;
    while (auto ev = co_await stream.next()) events.push_back(std::move(*ev));
    co_return events;
  };
  std::vector<AgentEvent> events =
      asio::co_spawn((*rt)->executor(), consume(rt->get(), std::move(args), std::move(settings)), asio::use_future)
          .get();
  for (const AgentEvent& ev : events) std::printf("%s\n", json::dump(to_json(ev)).c_str());
  for (const auto& call : wm->calls_of("PublishAgentEvent")) {
    proto::PublishAgentEventRequest request;
    if (!request.ParseFromString(call.request)) continue;
    std::printf("{\"published\":%s}\n", request.event_json().c_str());
  }
  std::filesystem::remove_all(root);
  // As the host does: end without running static destructors once the output is out.
  std::fflush(stdout);
  std::_Exit(0);
}
