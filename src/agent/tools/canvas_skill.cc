// The built-in skill `__internal_canvas`: the document CMake embeds from
// __internal_canvas/SKILL.md, parsed on the first call.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/agent/skills/file.h"
#include "src/agent/tools/canvas.h"

namespace tolvo::agent::tools::canvas {

extern const std::string_view kSkillMarkdown;  // generated: canvas_skill_text.cc

std::string_view skill_markdown() { return kSkillMarkdown; }

skills::Skill canvas_skill() {
  static const skills::Skill parsed = [] {
    Result<skills::Skill> skill = skills::file::parse_skill_markdown(kSkillMarkdown, "internal://canvas");
    if (!skill) {
      std::fprintf(stderr, "embedded __internal_canvas/SKILL.md must parse: %s\n", skill.error().message().c_str());
      std::abort();
    }
    return *std::move(skill);
  }();
  return parsed;
}

}  // namespace tolvo::agent::tools::canvas
