#include "src/agent/skills/render.h"

#include <algorithm>
#include <system_error>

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

std::optional<file::Frontmatter> frontmatter_on_disk(const fs::path& folder) {
  const auto text = file::read_text(folder / "SKILL.md");
  if (!text) return std::nullopt;
  const auto split = file::split_frontmatter(*text);
  if (!split) return std::nullopt;
  auto front = file::parse_frontmatter(split->frontmatter);
  if (!front) return std::nullopt;
  return std::move(*front);
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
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
  if (effective.empty() && front) {
    if (const auto it = front->metadata.find("version"); it != front->metadata.end()) effective = it->second;
  }
  std::string out = effective.empty()
                        ? fmt::format("<skill name=\"{}\">\n", xml_escape(name))
                        : fmt::format("<skill name=\"{}\" version=\"{}\">\n", xml_escape(name), xml_escape(effective));
  out += utf8::trim(body);
  out.push_back('\n');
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
  walk_skill_files(folder, fs::path(), out.paths);
  std::sort(out.paths.begin(), out.paths.end());
  if (out.paths.size() > limit) {
    out.paths.resize(limit);
    out.truncated = true;
  }
  return out;
}

void walk_skill_files(const fs::path& dir, const fs::path& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const bool top = prefix.empty();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8::lossy(it->path().filename().string());
    if (name.starts_with('.')) continue;
    const fs::path relative = top ? fs::path(name) : prefix / name;
    std::error_code status_ec;
    const bool is_dir = fs::is_directory(it->path(), status_ec);
    if (is_dir && !status_ec) {
      if (top && name == "evals") continue;
      if (name == "schemas" && !prefix.empty() && prefix.filename() == "office") continue;
      walk_skill_files(it->path(), relative, out);
      continue;
    }
    if (top && name == "SKILL.md") continue;
    std::string text = utf8::lossy(relative.string());
    std::replace(text.begin(), text.end(), '\\', '/');
    out.push_back(std::move(text));
  }
}

}  // namespace tolvo::agent::skills::render
