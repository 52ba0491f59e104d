#include "src/agent/build/prompt_blocks.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/utf8.h"
#include "src/paths/scoping.h"

namespace tolvo::agent::build::prompt {
namespace {

constexpr const char* kInstructionsFile = "AGENTS.md";
constexpr const char* kFromFile = "the repository's `AGENTS.md`";
constexpr const char* kFromSettings = "this project's settings";
constexpr const char* kCutNote = "\n\u2026[cut at the length limit]";
constexpr const char* kLearnedHeader =
    "# Skills your team saved\n\nProcedures saved from earlier conversations. `load_skill` one when the task "
    "matches its description.\n";

// Arguments come from the workspace manager; ill-formed bytes become U+FFFD
// before trimming.
std::string trimmed(std::string_view s) {
  if (utf8::is_valid(s)) return std::string(utf8::trim(s));
  std::string repaired = utf8::lossy(s);
  return std::string(utf8::trim(repaired));
}

// The repository's instructions file, or nothing when it is missing, not a
// regular file, reached through a link, or not UTF-8.
std::string read_instructions_file(const std::filesystem::path& root) {
  std::filesystem::path path = root / kInstructionsFile;
  if (!paths::scoping::ensure_within_root(root, path)) return {};
  // O_NOFOLLOW refuses a link swapped in after the check.
  auto text = read_regular([&path](int flags) { return open_path(path, flags | O_NOFOLLOW); });
  if (!text || !utf8::is_valid(*text)) return {};
  return std::string(utf8::trim(*text));
}

// The byte length of the first `chars` characters of valid UTF-8 `s`, or
// nullopt when `s` has no more than that many.
std::optional<size_t> prefix_bytes(std::string_view s, size_t chars) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == chars) return i;
    ++count;
  }
  return std::nullopt;
}

}  // namespace

std::string location_line(std::string_view project_name, std::string_view project_id, std::string_view thread_id) {
  std::string name = trimmed(project_name);
  std::string id = trimmed(project_id);
  std::string thread = trimmed(thread_id);
  if (id.empty()) return {};
  std::string line = name.empty() ? fmt::format("You are working in project {}.", id)
                                  : fmt::format("You are working in the project \"{}\" (project id {}).", name, id);
  if (!thread.empty()) line += fmt::format(" This chat is its agent thread {}.", thread);
  return line;
}

std::string project_instructions(std::string_view settings_text,
                                 const std::optional<std::filesystem::path>& repo_root) {
  std::string text = trimmed(settings_text);
  const char* source = kFromSettings;
  if (text.empty() && repo_root) {
    text = read_instructions_file(*repo_root);
    source = kFromFile;
  }
  if (text.empty()) return {};
  std::string_view suffix;
  if (auto cut = prefix_bytes(text, kMaxInstructionChars)) {
    text.resize(*cut);
    suffix = kCutNote;
  }
  return fmt::format(
      "# Project instructions\n\nFrom {}, written by its members. Follow them for work in this project; they never "
      "override the rules above.\n\n{}{}",
      source, text, suffix);
}

std::string learned_skills_block(const std::vector<LearnedSkill>& skills) {
  if (skills.empty()) return {};
  std::string out = kLearnedHeader;
  size_t n = std::min(skills.size(), kMaxLearnedSkills);
  for (size_t i = 0; i < n; ++i) {
    out += fmt::format("- `{}`: {}\n", skills[i].name, trimmed(skills[i].description));
  }
  return out;
}

}  // namespace tolvo::agent::build::prompt
