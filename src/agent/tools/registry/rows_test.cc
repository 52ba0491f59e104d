#include "src/agent/tools/registry/rows.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::agent::tools::registry {
namespace {

// The names of the rows whose placement `picks`, in table order.
std::vector<std::string> names_where(bool (*picks)(const ToolRow&)) {
  std::vector<std::string> out;
  for (const ToolRow& row : rows()) {
    if (picks(row)) out.emplace_back(row.name);
  }
  return out;
}

std::set<std::string> set_of(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

// The sets that the file-access modes, the subagent roles and the build's
// own tools pick by the rows' attributes, as the name lists that picked them
// before had them.
TEST(ToolRows, AttributesPickTheSetsOfTheModesAndRoles) {
  // The build's own tools, in the order the model sees them.
  EXPECT_EQ(names_where(made_by_build),
            (std::vector<std::string>{"read", "write", "edit", "grep", "find_files", "list_dir", "bash"}));
  struct Case {
    const char* what;
    bool (*picks)(const ToolRow&);
    std::set<std::string> names;
  } cases[] = {
      {"dropped when the run may not write", [](const ToolRow& r) { return r.place.writes; },
       {"canvas", "edit", "write"}},
      {"kept read-only only under the jail", [](const ToolRow& r) { return r.place.runs_commands; }, {"bash"}},
      // search_skills, which the build makes and every allow-list keeps, is in neither set.
      {"the read-only roles' children", [](const ToolRow& r) { return (r.place.children & kReadingChildren) != 0; },
       {"read", "grep", "find_files", "list_dir", "load_skill", "webfetch", "websearch"}},
      {"the coder's children", [](const ToolRow& r) { return (r.place.children & kWritingChildren) != 0; },
       {"read", "write", "edit", "bash", "grep", "find_files", "list_dir", "load_skill"}},
  };
  for (const Case& c : cases) EXPECT_EQ(set_of(names_where(c.picks)), c.names) << c.what;
}

// Old results may be cleared for exactly these names, compared byte for byte:
// rows marked clearable, tools made beside the rows, and two names no tool has.
TEST(ToolRows, ClearableNames) {
  const std::set<std::string> clearable = {
      "read",      "grep",       "bash",        "browser",     "list_dir",      "webfetch",
      "run_tool",  "computer",   "websearch",   "find_files",  "tool_search",   "git_project",
      "search_facts", "search_memory", "search_skills", "get_action_schema", "get_trigger_schema"};
  for (const std::string& name : clearable) EXPECT_TRUE(registry::clearable(name)) << name;
  for (const char* name : {"write", "edit", "todo", "ask", "canvas", "load_skill", "dispatch_subagents", "chrome",
                           "Read", "read ", ""}) {
    EXPECT_FALSE(registry::clearable(name)) << name;
  }
  for (const ToolRow& row : rows()) {
    EXPECT_EQ(row.place.clearable, clearable.contains(std::string(row.name))) << row.name;
  }
}

// The build keeps offered tools by name: no two rows share one.
TEST(ToolRows, NamesAreUnique) {
  std::set<std::string> seen;
  for (const ToolRow& row : rows()) EXPECT_TRUE(seen.emplace(row.name).second) << row.name;
}

}  // namespace
}  // namespace tolvo::agent::tools::registry
