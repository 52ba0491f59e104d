// Skill references in chat text: "<<skill:category/name>>" tags, the catalog
// slug rule, and the removal of tags before text reaches the model.
//
// Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_SKILLS_REFS_H_
#define TOLVO_SRC_AGENT_SKILLS_REFS_H_

#include <string>
#include <string_view>
#include <vector>

namespace tolvo::agent::skills::refs {

// Exactly two "/"-separated segments, each a valid skill name.
bool is_valid_skill_path(std::string_view text);

// The distinct catalog slugs of the tags in `text`, in order of first appearance.
std::vector<std::string> parse_skill_refs(std::string_view text);

// `text` without every tag (also those whose candidate is not a catalog slug).
std::string strip_skill_refs(std::string_view text);

}  // namespace tolvo::agent::skills::refs

#endif  // TOLVO_SRC_AGENT_SKILLS_REFS_H_
