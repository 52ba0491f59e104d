/*
 * Pins the exact header text and the heading order of both built-in skill documents, and checks
 * that the parsed skill agrees with the raw text it came from. One table row per document supplies
 * the expected values, and one loop runs the same checks on each row. The expected header is
 * written twice, once as wrapped in the source and once as folded by the parser, so a change in
 * either the text or the folding shows up.
 */
#include "src/agent/tools/mcp/desktop_skills.h"

#include <gtest/gtest.h>

#include "src/agent/skills/file.h"

namespace tolvo::agent::tools::mcp::desktop_skills {
namespace {

// An intended edit to a description has to be made in the document and in both expected forms
// below; a new heading goes unnoticed until it is listed here, since extra headings do not fail
// the search.
TEST(DesktopSkills, FrontmatterIsExactAndBodiesKeepTheirSectionOrder) {
  struct Case {
    std::string_view markdown;
    // A reference, so the checks run on the shared parsed object and not on a copy of it.
    const agent::skills::Skill& skill;
    const char* name;
    const char* path;
    const char* frontmatter;
    const char* description;
    std::vector<std::string> headings;  // in this order
  } cases[] = {
      {browser_use_markdown(), browser_use_skill(), "__internal_browser_use", "internal://browser_use",
       "name: __internal_browser_use\ndescription: >-\n"
       "  In-app Tolvo browser tabs: navigate (waits for load), read/find page (ref_*),\n"
       "  trusted click/hover/fill/drag, dialogs, evaluate, network/console, wait,\n"
       "  screenshots. Load before using the `browser` tool.",
       "In-app Tolvo browser tabs: navigate (waits for load), read/find page (ref_*), trusted click/hover/fill/drag, "
       "dialogs, evaluate, network/console, wait, screenshots. Load before using the `browser` tool.",
       {"# Browser Use", "## Playbook", "## Actions", "### list_tabs", "### navigate", "### switch_tab",
        "### close_tabs", "### go_back_or_forward", "### screenshot", "### get_web_content", "### read_page",
        "### click_element", "### hover", "### fill_or_select", "### find_on_page", "### handle_dialog",
        "### drag_and_drop", "### file_upload", "### evaluate", "### network_requests", "### console_messages",
        "### keyboard", "### scroll", "### wait"}},
      {computer_use_markdown(), computer_use_skill(), "__internal_computer_use", "internal://computer_use",
       "name: __internal_computer_use\ndescription: >-\n"
       "  Desktop Computer Use (system UI): find windows, read AX state, click/type in\n"
       "  the background, verify results. Load before using the `computer` tool.\n"
       "  Prefer `browser` for Tolvo in-app tabs.",
       "Desktop Computer Use (system UI): find windows, read AX state, click/type in the background, verify results. "
       "Load before using the `computer` tool. Prefer `browser` for Tolvo in-app tabs.",
       {"# Computer Use", "## Ground rules", "## Loop", "## What Tolvo adds to results", "## Escalation", "## Pixels",
        "## Electron and Chromium apps", "## Action notes", "### list_windows", "### get_window_state",
        "### verify_state", "### click", "### scroll", "### get_desktop_state", "### zoom", "### wait",
        "### bring_to_front", "### clipboard_read", "### System Chrome / Edge (typed browser tools)",
        "### start_session / end_session / set_agent_cursor_enabled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = agent::skills::file::split_frontmatter(c.markdown);
    // Asserts instead of expecting, because the next line dereferences the result. A failure ends
    // the whole test, so later rows are not checked.
    ASSERT_TRUE(split);
    // The split keeps the newline after the opening fence and drops the one before the closing
    // fence, hence the "\n" in front and none at the end.
    EXPECT_EQ(split->frontmatter, std::string("\n") + c.frontmatter);
    EXPECT_EQ(c.skill.name, c.name);
    EXPECT_EQ(c.skill.path.string(), c.path);
    EXPECT_EQ(c.skill.description, c.description);
    EXPECT_LT(c.skill.description.size(), 1024u);
    EXPECT_FALSE(agent::skills::skill_disk_root(c.skill.path));
    // Position reached in the body so far; the next heading is searched from here, which is what
    // enforces the order.
    size_t at = 0;
    for (const std::string& h : c.headings) {
      // The newlines on both sides make the match a whole line, so "## Action" could not match
      // inside "## Actions".
      const size_t found = c.skill.body.find("\n" + h + "\n", at == 0 ? 0 : at);
      // A heading at the very start of the body has no newline before it, so the search above
      // would miss it.
      const bool first = at == 0 && c.skill.body.starts_with(h + "\n");
      ASSERT_TRUE(first || found != std::string::npos) << h << " missing or out of order";
      // After "# Browser Use" at the start, `at` is 13, the index of its closing newline. After a
      // later match it is the heading's last character. Either way that closing newline can still
      // open the next match.
      at = first ? h.size() : found + h.size();
    }
  }
  EXPECT_EQ(&browser_use_skill(), &browser_use_skill()) << "parsed once";
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp::desktop_skills
