/*
 * Joins the tool tables of the families into one and answers lookups by name from it. Lookups
 * share a table built once, while a direct call to rows() builds a new one.
 */
#include "src/agent/tools/registry/rows.h"

#include <algorithm>
#include <span>

#include "src/agent/tools/actions/rows.h"
#include "src/agent/tools/browser/browser_dispatch.h"
#include "src/agent/tools/browser/rows.h"
#include "src/agent/tools/canvas/rows.h"
#include "src/agent/tools/computer/computer_dispatch.h"
#include "src/agent/tools/conversation/rows.h"
#include "src/agent/tools/files/rows.h"
#include "src/agent/tools/shell/rows.h"
#include "src/agent/tools/skills/rows.h"
#include "src/agent/tools/skills/search_skills.h"
#include "src/agent/tools/web/rows.h"
#include "src/agent/tools/workspace/rows.h"

namespace tolvo::agent::tools::registry {
namespace {

// Clearable names that have no row.
constexpr std::string_view kClearableWithoutRow[] = {
    browser::BrowserDispatchTool::kName, computer::ComputerDispatchTool::kName, skills::SearchSkillsTool::kName,
    "search_facts", "get_action_schema",
};

}  // namespace

std::vector<ToolRow> rows() {
  // Each call returns its own vector, so pointers into one result say nothing about another.
  std::vector<ToolRow> all;
  // The order of the rows is the order of the built-in skills they bring
  // (the file and shell tools bring none).
  for (std::span<const ToolRow> family : {files::rows(), shell::rows(), skills::rows(), actions::rows(),
                                          conversation::rows(), web::rows(), canvas::rows(), workspace::rows(),
                                          browser::rows()}) {
    all.insert(all.end(), family.begin(), family.end());
  }
  return all;
}

const ToolRow* find_row(std::string_view name) {
  // Built on first use, which the language makes thread-safe, and kept until exit, so returned
  // pointers outlive the call. A pointer into a temporary rows() would dangle.
  static const std::vector<ToolRow> kAll = rows();
  for (const ToolRow& row : kAll) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool clearable(std::string_view name) {
  // A row has the last word: a name whose row is not clearable is refused without a look at the
  // extra list.
  if (const ToolRow* row = find_row(name)) return row->place.clearable;
  return std::ranges::find(kClearableWithoutRow, name) != std::end(kClearableWithoutRow);
}

}  // namespace tolvo::agent::tools::registry
