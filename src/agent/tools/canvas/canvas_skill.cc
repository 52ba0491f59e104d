// The built-in skill `__internal_canvas`: the document CMake embeds from
// __internal_canvas/SKILL.md, parsed on the first call.
#include <string_view>

#include "src/agent/skills/file.h"
#include "src/agent/tools/canvas/canvas.h"

namespace tolvo::agent::tools::canvas {

extern const std::string_view kSkillMarkdown;  // generated: canvas_skill_text.cc

std::string_view skill_markdown() { return kSkillMarkdown; }

agent::skills::Skill canvas_skill() {
  static const agent::skills::Skill parsed = agent::skills::file::parse_embedded_skill(kSkillMarkdown, "internal://canvas");
  return parsed;
}

}  // namespace tolvo::agent::tools::canvas
