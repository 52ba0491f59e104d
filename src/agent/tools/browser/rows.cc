/*
 * Supplies the `chrome` row of the tool table: a test that admits interactive runs whose session
 * asks for it, a factory for the gated tool, and its skill.
 */
#include "src/agent/tools/browser/rows.h"

#include "src/agent/tools/browser/chrome.h"

namespace tolvo::agent::tools::browser {
namespace {

bool wants_chrome(const RunToolContext& c) {
  // Static, so a run without history can bind a reference to it.
  static const std::vector<session::SessionMessage> kNoHistory;
  return c.interactive && chrome::session_wants_chrome(c.client_kind, c.prompt, c.history ? *c.history : kNoHistory);
}

ToolFactory make_chrome(const RunToolContext& c) {
  return gated(ChromeTool(c.client, c.session_id, c.assistant_message_id, c.tool_call_wait_timeout));
}

using enum Section;

constexpr ToolRow kRows[] = {
    {ChromeTool::kName, {.section = kRun, .order = 20}, wants_chrome, make_chrome, chrome::chrome_use_skill},
};

}  // namespace

std::span<const ToolRow> rows() { return kRows; }

}  // namespace tolvo::agent::tools::browser
