// SKILL.md documents: the front-matter split, the front matter's fields, the
// skill-name rule and the parse of one document into a Skill.
//
// Pure functions (parse_skill_file reads one file); thread-safe.
#ifndef TOLVO_SRC_AGENT_SKILLS_FILE_H_
#define TOLVO_SRC_AGENT_SKILLS_FILE_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "src/agent/skills/skill.h"

namespace tolvo::agent::skills::file {

// The typed cause of a failed SKILL.md read, found with Error::find<SkillError>().
struct SkillError {
  enum class Kind { Io, MissingFrontmatter, Frontmatter, MissingField, InvalidName, NameMismatch, DescriptionTooLong };
  Kind kind = Kind::Io;
  std::string path;
  std::string detail;  // the YAML or I/O error's text, when there is one
};

struct Frontmatter {
  std::string name;
  std::string description;
  std::string license;
  std::string compatibility;
  std::map<std::string, std::string> metadata;
  std::string allowed_tools;  // a sequence is joined with single spaces
};

struct Split {
  std::string_view frontmatter;
  std::string_view body;
};

// The front-matter text and body of `text` (one leading line feed allowed;
// "---" first; closed by the first "\n---"); none without such a block.
std::optional<Split> split_frontmatter(std::string_view text);

// `text` read as one YAML mapping (empty text: all defaults); fails on YAML
// errors, more than one document, a repeated key or a value of the wrong shape.
Result<Frontmatter> parse_frontmatter(std::string_view text);

// 1 to 64 bytes: "__internal_" and one or more of [a-z0-9_-], or [a-z0-9-]
// starting with a letter or digit, not ending in "-", without "--".
bool is_valid_skill_name(std::string_view name);

// The whole file at `path` as text; fails on read errors and invalid UTF-8.
Result<std::string> read_text(const std::filesystem::path& path);

// Splits, reads and checks one SKILL.md text; `path` is recorded and named in errors.
Result<Skill> parse_skill_markdown(std::string_view text, const std::filesystem::path& path);

}  // namespace tolvo::agent::skills::file

#endif  // TOLVO_SRC_AGENT_SKILLS_FILE_H_
