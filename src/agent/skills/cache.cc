#include "src/agent/skills/cache.h"

#include "lib/base/utf8.h"
#include "src/agent/skills/file.h"

namespace tolvo::agent::skills::cache {

std::string read_cached_version(const std::filesystem::path& folder) {
  const auto text = file::read_text(folder / kVersionFile);
  if (!text) return {};
  return std::string(utf8::trim(*text));
}

std::optional<std::string> skill_body_from_file(const std::filesystem::path& path) {
  const auto text = file::read_text(path);
  if (!text) return std::nullopt;
  const auto split = file::split_frontmatter(*text);
  if (!split) return std::nullopt;
  const std::string_view body = utf8::trim(split->body);
  if (body.empty()) return std::nullopt;
  return std::string(body);
}

}  // namespace tolvo::agent::skills::cache
