#include "src/project_fs/session_gc.h"

#include "lib/base/utf8.h"

namespace tolvo::project_fs::session_gc {

std::optional<std::string> parse_project_id_from_session_key(std::string_view key) {
  const std::string_view trimmed = utf8::trim(key);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = utf8::ascii_lower(trimmed);
  if (lower.starts_with("topic:") || lower.find(":topic:") != std::string::npos) return std::nullopt;
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = utf8::trim(trimmed.substr(0, colon));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace tolvo::project_fs::session_gc
