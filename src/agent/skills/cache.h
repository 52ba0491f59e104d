// Readers of the local catalog-skill cache (one folder per slug holding the
// skill's files and a ".tolvo-version" sidecar). They take no lock: a folder
// being replaced reads as not cached.
//
// Functions read the file system on the calling thread; thread-safe.
#ifndef TOLVO_SRC_AGENT_SKILLS_CACHE_H_
#define TOLVO_SRC_AGENT_SKILLS_CACHE_H_

#include <filesystem>
#include <optional>
#include <string>

namespace tolvo::agent::skills::cache {

inline constexpr const char* kVersionFile = ".tolvo-version";

// The catalog cache of a workspace: "skills/__builtin" under its root.
inline std::filesystem::path catalog_root(const std::filesystem::path& workspace_root) {
  return workspace_root / "skills" / "__builtin";
}

// The sidecar's text, trimmed; empty when missing, unreadable or not UTF-8.
std::string read_cached_version(const std::filesystem::path& folder);

// The trimmed body after the front matter of the SKILL.md at `path`; none when
// unreadable, not UTF-8, without front matter or with a blank body.
std::optional<std::string> skill_body_from_file(const std::filesystem::path& path);

}  // namespace tolvo::agent::skills::cache

#endif  // TOLVO_SRC_AGENT_SKILLS_CACHE_H_
