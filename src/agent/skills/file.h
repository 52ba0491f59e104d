// SKILL.md documents: the front-matter split, the front matter's fields, the
// skill-name rule, the parse of one document into a Skill, and the loader of
// skill folders.
//
// Pure functions apart from the file reads of parse_skill_file and
// load_skills, which run on the calling thread; thread-safe.
#ifndef TOLVO_SRC_AGENT_SKILLS_FILE_H_
#define TOLVO_SRC_AGENT_SKILLS_FILE_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/strict.h"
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

// What a SKILL.md may hold: the file as read, and its front matter, which is
// screened before yaml-cpp builds nodes of it (no aliases, nesting at most
// kMaxFrontmatterDepth deep).
inline constexpr size_t kMaxSkillFileBytes = 1 << 20;
inline constexpr size_t kMaxFrontmatterBytes = 64 << 10;
inline constexpr int kMaxFrontmatterDepth = 64;

struct Split {
  std::string_view frontmatter;
  std::string_view body;
};

// The front-matter text and body of `text` (one leading line feed allowed;
// "---" first; closed by the first "\n---"); none without such a block.
std::optional<Split> split_frontmatter(std::string_view text);

// `text` read as one YAML mapping (empty text: all defaults); fails on YAML
// errors, more than one document, a repeated key or a value of the wrong shape,
// and on text past the limits above or holding an alias.
Result<Frontmatter> parse_frontmatter(std::string_view text);

// `text` read as one YAML document and written as JSON (empty text: null).
// Plain scalars resolve by the YAML core schema (null, booleans, integers,
// floats, else strings); quoted and !!str scalars stay strings; mapping keys
// are their scalar texts. Fails on YAML errors, more than one document, a
// key that is not a scalar or one given twice, and like parse_frontmatter on
// the limits and aliases.
Result<json::Json> frontmatter_json(std::string_view text);

// 1 to 64 bytes: "__internal_" and one or more of [a-z0-9_-], or [a-z0-9-]
// starting with a letter or digit, not ending in "-", without "--".
bool is_valid_skill_name(std::string_view name);

// The whole file at `path` as text; fails on read errors, invalid UTF-8 and a
// file over kMaxSkillFileBytes.
Result<std::string> read_text(const std::filesystem::path& path);

// Splits, reads and checks one SKILL.md text; `path` is recorded and named in errors.
Result<Skill> parse_skill_markdown(std::string_view text, const std::filesystem::path& path);

// A SKILL.md built into the binary, parsed. One that does not parse is a
// build fault: the error goes to stderr and the process aborts.
Skill parse_embedded_skill(std::string_view text, const std::filesystem::path& path);

// Reads `path` (a SKILL.md) and parses it; fails with Io when the file cannot
// be read or is not UTF-8, and with NameMismatch when the name of the folder
// holding it differs from the skill's name.
Result<Skill> parse_skill_file(const std::filesystem::path& path);

// The skills of the folders <dir>/<entry>/SKILL.md of each directory, in the
// given order and, within a directory, in name order; links are followed.
// Never fails: an unreadable directory, an invalid SKILL.md and a repeated
// name (the first wins) each cost one warning.
std::vector<Skill> load_skills(const std::vector<std::filesystem::path>& dirs);

}  // namespace tolvo::agent::skills::file

#endif  // TOLVO_SRC_AGENT_SKILLS_FILE_H_
