/*
 * Turns skills into the text a model reads. One path renders the list of available skills from
 * memory; the other wraps a loaded skill's body and, given a folder, adds front-matter fields read
 * from disk and a listing of the folder's files. That listing comes from a recursive walk whose
 * output, visited set and entry budget are shared by all levels, and is then sorted and cut to a
 * limit.
 */
#include "src/agent/skills/render.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lib/base/escape.h"
#include "lib/base/utf8.h"
#include "src/agent/skills/file.h"
#include "src/agent/skills/refs.h"

namespace tolvo::agent::skills::render {
namespace {

namespace fs = std::filesystem;

constexpr size_t kResourceLimit = 40;
constexpr std::string_view kCatalogHint =
    "\n\nWorkspace catalog playbooks: find them with `search_skills`, then `load_skill` the slug (category/name).\n";
constexpr std::string_view kBlockHead =
    "\n\nSkills: `load_skill` one when the task matches its description. Workspace catalog playbooks are not "
    "listed; find them with `search_skills`.\n<available_skills>\n";
constexpr std::string_view kBlockTail = "</available_skills>\n";

// A missing file, a missing front-matter block and a parse failure all give none, so the wrapper
// is still rendered, just without the fields taken from it.
std::optional<file::Frontmatter> frontmatter_on_disk(const fs::path& folder) {
  const auto text = file::read_text(folder / "SKILL.md");
  if (!text) return std::nullopt;
  const auto split = file::split_frontmatter(*text);
  if (!split) return std::nullopt;
  auto front = file::parse_frontmatter(split->frontmatter);
  if (!front) return std::nullopt;
  return std::move(*front);
}

// A folder's device and inode, links followed; none when unreadable.
std::optional<std::pair<dev_t, ino_t>> folder_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// One instance serves a whole walk, so the entry budget covers all folders together rather than
// each one.
struct Walk {
  std::vector<std::string>& out;
  std::set<std::pair<dev_t, ino_t>> visited;  // folders walked or being walked
  size_t entries = 0;
  bool complete = true;
};

// Recursion is bounded by kMaxWalkDepth.
void walk_folder(Walk& walk, const fs::path& dir, const fs::path& prefix, size_t depth) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // Decided by the prefix, not the depth: a caller that starts with a non-empty prefix gets
  // "SKILL.md" and "evals" listed like other names.
  const bool top = prefix.empty();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Counted before the filters, so hidden and skipped names use up the budget too. Once it is
    // spent, each enclosing loop stops at its next entry.
    if (++walk.entries > kMaxWalkEntries) {
      walk.complete = false;
      return;
    }
    const std::string name = utf8::lossy(it->path().filename().string());
    if (name.starts_with('.')) continue;
    const fs::path relative = top ? fs::path(name) : prefix / name;
    if (const auto id = folder_id(it->path())) {
      if (top && name == "evals") continue;
      // The direct parent decides: with prefix "scripts/office" the folder "schemas" is skipped,
      // with prefix "scripts" it is walked.
      if (name == "schemas" && !prefix.empty() && prefix.filename() == "office") continue;
      if (!walk.visited.insert(*id).second) continue;  // met before: a link loops or repeats it
      // The starting folder has depth 0, so folders down to depth 16 are walked and one at depth
      // 17 is left out and reported as incomplete.
      if (depth + 1 > kMaxWalkDepth) {
        walk.complete = false;
        continue;
      }
      walk_folder(walk, it->path(), relative, depth + 1);
      continue;
    }
    if (top && name == "SKILL.md") continue;
    std::string text = utf8::lossy(relative.string());
    std::replace(text.begin(), text.end(), '\\', '/');
    walk.out.push_back(std::move(text));
  }
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input byte is looked at once, so the "&" of an inserted entity is not escaped again:
  // "a<b" becomes "a&lt;b".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string render_skills_block(std::span<const Skill> skills) {
  bool any_catalog = false;
  std::vector<const Skill*> listed;
  for (const Skill& s : skills) {
    // Catalog skills are never listed by name; they only decide whether the hint is returned when
    // nothing else is listed. With a list, its heading already mentions `search_skills`.
    if (refs::is_valid_skill_path(s.name)) {
      any_catalog = true;
    } else if (!s.name.starts_with("mcp_")) {
      listed.push_back(&s);
    }
  }
  if (listed.empty()) return any_catalog ? std::string(kCatalogHint) : std::string();
  std::string out(kBlockHead);
  for (const Skill* s : listed) out += fmt::format("- `{}` — {}\n", xml_escape(s->name), xml_escape(s->description));
  out += kBlockTail;
  return out;
}

std::string format_skill_wrapper(std::string_view name, std::string_view version, std::string_view body,
                                 const std::optional<fs::path>& folder) {
  std::optional<file::Frontmatter> front;
  if (folder) front = frontmatter_on_disk(*folder);
  std::string effective(version);
  // The caller's version wins; the "version" entry of the front matter's metadata only fills in
  // for an empty one. With neither, the attribute is left out.
  if (effective.empty() && front) {
    if (const auto it = front->metadata.find("version"); it != front->metadata.end()) effective = it->second;
  }
  std::string out = effective.empty()
                        ? fmt::format("<skill name=\"{}\">\n", xml_escape(name))
                        : fmt::format("<skill name=\"{}\" version=\"{}\">\n", xml_escape(name), xml_escape(effective));
  out += utf8::trim(body);
  out.push_back('\n');
  // Set only when a folder was given and its SKILL.md parsed.
  if (front) {
    if (!front->license.empty()) out += fmt::format("\nLicense: {}\n", front->license);
    if (!front->allowed_tools.empty()) out += fmt::format("\nAllowed tools (advisory): {}\n", front->allowed_tools);
  }
  if (folder) {
    out += fmt::format("\nSkill directory: {}\n", utf8::lossy(folder->string()));
    out += "Relative paths are relative to this directory. Use load_skill path=… to read files.\n";
    out += "Do not use read/bash on this directory.\n";
    const Resources resources = list_skill_resources(*folder, kResourceLimit);
    if (!resources.paths.empty()) {
      out += "\n<skill_resources>\n";
      for (const std::string& p : resources.paths) out += fmt::format("  <file>{}</file>\n", xml_escape(utf8::escape_controls(p)));
      if (resources.truncated) out += "  <!-- truncated -->\n";
      out += "</skill_resources>\n";
    }
  }
  out += "</skill>";
  return out;
}

Resources list_skill_resources(const fs::path& folder, size_t limit) {
  Resources out;
  // The empty prefix makes the paths relative to the folder and turns on the top-level exclusions.
  out.truncated = !walk_skill_files(folder, fs::path(), out.paths);
  // Directory order is unspecified, so sorting has to come before the cut: of 45 files with a
  // limit of 40, the 40 first in byte order stay.
  std::sort(out.paths.begin(), out.paths.end());
  if (out.paths.size() > limit) {
    out.paths.resize(limit);
    out.truncated = true;
  }
  return out;
}

bool walk_skill_files(const fs::path& dir, const fs::path& prefix, std::vector<std::string>& out) {
  Walk walk{out, {}};
  // Recording the start folder keeps a link that points back to it from being walked as a
  // subfolder.
  if (const auto id = folder_id(dir)) walk.visited.insert(*id);
  walk_folder(walk, dir, prefix, 0);
  return walk.complete;
}

}  // namespace tolvo::agent::skills::render
