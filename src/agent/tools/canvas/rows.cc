/*
 * Adds the canvas tool to the tool table as one constant row holding its traits, run condition,
 * factory and skill.
 */
#include "src/agent/tools/canvas/rows.h"

#include "src/agent/tools/canvas/canvas.h"

namespace tolvo::agent::tools::canvas {
namespace {

bool with_canvases(const RunToolContext& c) { return c.interactive && c.canvas_enabled && !c.slack; }

ToolFactory make_canvas(const RunToolContext& c) {
  return gated(CanvasTool(c.client, c.root, c.user_id, c.session_id, c.project_id));
}

using enum Section;

constexpr ToolRow kRows[] = {
    {CanvasTool::kName, {.section = kRun, .order = 130, .writes = true}, with_canvases, make_canvas, canvas_skill},
};

}  // namespace

// The span views an array with static storage, so it stays valid.
std::span<const ToolRow> rows() { return kRows; }

}  // namespace tolvo::agent::tools::canvas
