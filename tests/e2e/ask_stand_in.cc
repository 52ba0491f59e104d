/*
 * Imitates a tool that pauses a run. A call publishes the paused event, then writes the checkpoint
 * on a blocking thread, then answers with an error holding the paused marker and the call id. The
 * maker copies the run's ids into a Run, and the factory it returns wraps a new tool in the gate
 * it is given.
 */
#include "tests/e2e/ask_stand_in.h"

#include "lib/runtime/blocking.h"
#include "src/agent/checkpoint.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/paused_event.h"
#include "src/error_public/markers.h"
#include "src/project_fs/workspace_root.h"

namespace tolvo::e2e {

// A missing question becomes an empty one and the call still pauses, although parameters() lists
// it as required.
Result<AskArgs> AskStandIn::parse_args(const json::Json& record) {
  Result<std::optional<std::string>> question = json::optional_string(record, "question");
  if (!question) return std::unexpected(question.error());
  return AskArgs{question->value_or("")};
}

std::string_view AskStandIn::description() const {
  return "Ask the user a question and wait for the answer before going on.";
}

nlohmann::ordered_json AskStandIn::parameters() const {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = "object";
  p["properties"]["question"] = {{"type", "string"}, {"description", "The question for the user"}};
  p["required"] = {"question"};
  return p;
}

boost::asio::awaitable<agent::tools::ToolResult<std::string>> AskStandIn::call(const llm::ToolContext& ctx,
                                                                               Args args) const {
  agent::tools::PausedToolCall paused{run_.session_id, run_.assistant_message_id, ctx.call_id, std::string(kName),
                                      nlohmann::json{{"question", args.question}}.dump(), "paused"};
  co_await agent::tools::publish_paused_tool_event(run_.client, std::move(paused));
  // The tool's name doubles as the checkpoint's kind, here "ask".
  agent::checkpoint::PauseCheckpoint cp{run_.session_id, run_.assistant_message_id, run_.user_message_id,
                                        ctx.call_id,     std::string(kName),        "",
                                        0,               false};
  // The closure owns its root and checkpoint, so the blocking thread reads nothing from this
  // coroutine's frame.
  auto write = [root = run_.workspace_root, cp = std::move(cp)] {
    return agent::checkpoint::write_checkpoint_at(root, cp);
  };
  Result<std::filesystem::path> written = co_await runtime::run_blocking(std::move(write));
  // When the write fails, the answer carries that error and no paused marker.
  if (!written) co_return std::unexpected(agent::tools::ToolError::msg(written.error().message()));
  // A pause travels as an error, not as a value: for call id tc-1 the text ends in the marker
  // followed directly by tc-1.
  co_return std::unexpected(
      agent::tools::ToolError::verbatim("waiting for the user " + std::string(PAUSED_MARKER) + ctx.call_id));
}

runner::ToolMaker ask_stand_in_maker() {
  return [](const runner::RunToolContext& ctx) -> agent::build::ToolFactory {
    // Copies the ids out now, so the factory below does not refer to `ctx` when it is called
    // later.
    AskStandIn::Run run{ctx.client, ctx.turn->session_id, ctx.turn->assistant_message_id,
                        ctx.turn->user_message_id, project_fs::default_workspace_root()};
    return [run = std::move(run)](const agent::tools::ToolGate& gate) -> std::shared_ptr<llm::Tool> {
      // Copies `run` rather than moving it, so the same factory can make more than one tool.
      return std::make_shared<agent::tools::Gated<AskStandIn>>(AskStandIn(run), gate);
    };
  };
}

}  // namespace tolvo::e2e
