#include "src/agent/tools/browser/rows.h"

#include "src/agent/tools/browser/chrome.h"

namespace tolvo::agent::tools::browser {
namespace {

bool wants_chrome(const RunToolContext& c) { return c.interactive && c.wants_chrome; }

ToolFactory make_chrome(const RunToolContext& c) {
  return gated(ChromeTool(c.client, c.session_id, c.assistant_message_id));
}

using enum Section;

constexpr ToolRow kRows[] = {
    {ChromeTool::kName, {.section = kRun, .order = 20}, wants_chrome, make_chrome, chrome::chrome_use_skill},
};

}  // namespace

std::span<const ToolRow> rows() { return kRows; }

}  // namespace tolvo::agent::tools::browser
