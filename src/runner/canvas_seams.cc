/*
 * Sets two hooks in the run seams: one turns a run's context into a factory of gated canvas tools,
 * the other answers for the canvas skill ahead of the built-in lookup already there.
 */
#include "src/runner/canvas_seams.h"

#include <memory>
#include <utility>

#include "src/agent/tools/canvas/canvas.h"
#include "src/agent/tools/gate.h"

namespace tolvo::runner {

void add_canvas_seams(RunSeams& seams) {
  seams.canvas = [](const RunToolContext& c) -> agent::build::ToolFactory {
    agent::tools::canvas::CanvasTool tool(c.client, c.scope->root, c.turn->user_id, c.turn->session_id,
                                  c.turn->session.project_id);
    return [tool = std::move(tool)](const agent::tools::ToolGate& gate) -> std::shared_ptr<llm::Tool> {
      return std::make_shared<agent::tools::Gated<agent::tools::canvas::CanvasTool>>(tool, gate);
    };
  };
  // Taken out before the next statement overwrites it; when no hook was set, other names get
  // nullopt.
  auto previous = std::move(seams.skills.builtin);
  seams.skills.builtin = [previous = std::move(previous)](std::string_view name) -> std::optional<agent::skills::Skill> {
    if (name == "__internal_canvas") return agent::tools::canvas::canvas_skill();
    return previous ? previous(name) : std::nullopt;
  };
}

}  // namespace tolvo::runner
