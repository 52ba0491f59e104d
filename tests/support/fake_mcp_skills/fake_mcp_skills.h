// Skills for the scripted MCP server (fake_mcp_server.h): a skill's files
// become its skills/list entry (frontmatter, resources with their digests
// and sizes) and the resources that resources/read serves.
//
//   fake_mcp::Json script = fake_mcp::Json::object();
//   fake_mcp::add_skill(script, "skill://pdf", {{"name", "pdf"}, {"description", "PDFs"}},
//                       {{"SKILL.md", "---\nname: pdf\ndescription: PDFs\n---\nRead it.\n"}});
//
// Tests then change the entry or the served bytes to make a server lie.
#ifndef TOLVO_TESTS_SUPPORT_FAKE_MCP_SKILLS_FAKE_MCP_SKILLS_H_
#define TOLVO_TESTS_SUPPORT_FAKE_MCP_SKILLS_FAKE_MCP_SKILLS_H_

#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_mcp_server/fake_mcp_server.h"

namespace tolvo::fake_mcp {

// A file of a skill: its path below the skill's base and its bytes.
struct SkillFileDoc {
  std::string rel;
  std::string bytes;
  bool blob = false;  // served base64-encoded
};

// The resource object of one file ("sha256:" digest, size).
Json skill_resource(const std::string& uri, const std::string& bytes);

// Appends the skill at `base` ("{base}/SKILL.md" is its uri) to the
// script's "skills" and serves its files under "resources".
void add_skill(Json& script, const std::string& base, Json frontmatter, const std::vector<SkillFileDoc>& files);

}  // namespace tolvo::fake_mcp

#endif  // TOLVO_TESTS_SUPPORT_FAKE_MCP_SKILLS_FAKE_MCP_SKILLS_H_
