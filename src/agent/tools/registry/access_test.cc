/*
 * Pins down which tools may run beside other calls and which need the gate to themselves. A
 * template collects the names of the tool types whose kAccess is shared, and the test compares
 * that set with a written list. The comparison works both ways: a tool that turns shared unlisted
 * fails it, and so does a listed tool that stops being shared.
 */
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "src/agent/tools/actions/connectors.h"
#include "src/agent/tools/actions/run_tool.h"
#include "src/agent/tools/actions/tool_search.h"
#include "src/agent/tools/browser/chrome.h"
#include "src/agent/tools/canvas/canvas.h"
#include "src/agent/tools/conversation/ask.h"
#include "src/agent/tools/conversation/todo_tool.h"
#include "src/agent/tools/files/edit.h"
#include "src/agent/tools/files/find_files.h"
#include "src/agent/tools/files/grep.h"
#include "src/agent/tools/files/list_dir.h"
#include "src/agent/tools/files/read.h"
#include "src/agent/tools/files/write.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/shell/bash.h"
#include "src/agent/tools/skills/load_skill.h"
#include "src/agent/tools/skills/search_skills.h"
#include "src/agent/tools/web/generate_image.h"
#include "src/agent/tools/web/git_project.h"
#include "src/agent/tools/web/webfetch.h"
#include "src/agent/tools/web/websearch.h"
#include "src/agent/tools/workspace/channels.h"
#include "src/agent/tools/workspace/flows.h"
#include "src/agent/tools/workspace/get_trigger_schema.h"
#include "src/agent/tools/workspace/project_chat.h"
#include "src/agent/tools/workspace/proposals.h"
#include "src/agent/tools/workspace/schedules.h"
#include "src/agent/tools/workspace/search_facts.h"
#include "src/agent/tools/workspace/workspace.h"

namespace tolvo::agent::tools {
namespace {

// The names of those of `T...` whose calls take the gate shared.
template <class... T>
std::set<std::string_view> shared_of() {
  // The views point at each type's kName, so nothing is copied.
  std::set<std::string_view> out;
  ((Gated<T>::kAccess == Access::kShared ? void(out.insert(T::kName)) : void()), ...);
  // A fold over the comma operator runs one conditional for each type in the pack. Both arms are
  // void because the two sides of ?: must agree in type, and insert returns a pair.
  return out;
}

// Only the read-only tools and `todo` overlap other calls; every other
// built-in tool (dispatch_subagents among them, above this layer) runs alone.
TEST(ToolAccess, SharedAreTheReadOnlyToolsAndTodo) {
  using namespace actions;
  using namespace files;
  using namespace workspace;
  // The types are listed by hand, so a new tool is checked only once it is added here.
  const std::set<std::string_view> shared =
      shared_of<ReadTool, WriteTool, ScopedEditTool, ScopedGrepTool, ScopedFindFilesTool, ScopedListDirTool,
                shell::BashTool, web::GitProjectTool, skills::LoadSkillTool, skills::SearchSkillsTool,
                SearchConnectorsTool, SuggestConnectorsTool, ToolSearchTool, RunTool, GetTriggerSchemaTool, FlowsTool,
                canvas::CanvasTool, SchedulesTool, SearchFactsTool, conversation::TodoTool, ChannelsTool,
                ProjectChatTool, conversation::AskTool, WorkspaceTool, SaveSkillTool, SuggestActionTool,
                ProjectInstructionsTool, SaveProjectInstructionsTool, web::WebFetchTool, web::WebSearchTool,
                web::GenerateImageTool, browser::ChromeTool>();
  // These strings are kName values, which need not resemble the class names. Sets compare without
  // regard to order, so the order of the types above does not matter.
  EXPECT_EQ(shared, (std::set<std::string_view>{"read", "grep", "find_files", "list_dir", "search_skills",
                                                 "search_connectors", "tool_search", "get_trigger_schema",
                                                 "search_memory", "todo", "channels", "webfetch", "websearch"}));
}

}  // namespace
}  // namespace tolvo::agent::tools
