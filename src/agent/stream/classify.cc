/*
 * Joins a tool's text parts into one stored text, sorts a text into paused, denied or ordinary by
 * ordered string tests, and reduces a denial to its reason. Pause tests come before denial tests,
 * so a text with both markers pauses the run. The normalizer does not ask the classifier: a text
 * without a known denial form comes back merely trimmed.
 */
#include "src/agent/stream/classify.h"

#include "lib/base/utf8.h"
#include "src/agent/tool_media/sanitize.h"
#include "src/error_public/markers.h"

namespace tolvo::agent::stream {
namespace {

constexpr std::string_view kToolCallError = "ToolCallError: ";

// Each caller passes the length of its prefix as `min_len`, so the two have to change together.
bool starts_at_least(std::string_view t, std::string_view prefix, size_t min_len) {
  return t.size() >= min_len && t.starts_with(prefix);
}

}  // namespace

std::string collect_tool_result_text(const std::vector<llm::ContentPart>& parts) {
  std::string text;
  for (const llm::ContentPart& part : parts) {
    const auto* t = std::get_if<llm::TextPart>(&part);
    if (t == nullptr) continue;  // images travel as files, never as text
    // Depends on the text collected so far, not on the part's position: "" then "x" gives "x", but
    // "x" then "" gives "x\n".
    if (!text.empty()) text.push_back('\n');
    text += t->text;
  }
  return tool_media::sanitize_tool_output_for_storage(text);
}

ToolResultKind classify_tool_result(std::string_view text) {
  if (text.find(PAUSED_MARKER) != std::string_view::npos) return ToolResultKind::Paused;
  const std::string_view t = utf8::trim(text);
  if (starts_at_least(t, "ToolCallError: paused", 21)) return ToolResultKind::Paused;
  // The line feed ties the match to the start of a later line; the test above covers the first.
  if (t.find("\nToolCallError: paused") != std::string_view::npos) return ToolResultKind::Paused;
  if (t == "paused" || starts_at_least(t, "paused:", 7)) return ToolResultKind::Paused;
  if (t.find(DENIED_MARKER) != std::string_view::npos) return ToolResultKind::Denied;
  if (t == "denied") return ToolResultKind::Denied;
  if (starts_at_least(t, "ToolCallError: denied", 21)) return ToolResultKind::Denied;
  if (t.find("\nToolCallError: denied") != std::string_view::npos) return ToolResultKind::Denied;
  // A multi-line result that merely starts like a denial is ordinary.
  if (t.find('\n') != std::string_view::npos) return ToolResultKind::Ordinary;
  if (starts_at_least(t, "Tool call denied (", 18)) return ToolResultKind::Denied;
  if (starts_at_least(t, "Ask denied (", 12)) return ToolResultKind::Denied;
  return ToolResultKind::Ordinary;
}

std::string normalize_denied_tool_output(std::string_view text) {
  const std::string_view t = utf8::trim(text);
  if (size_t at = t.find(DENIED_MARKER); at != std::string_view::npos) {
    std::string_view reason = t.substr(at + DENIED_MARKER.size());
    // A second marker ends the reason, so "first" and "second", each behind a marker, give
    // "first".
    if (size_t next = reason.find(DENIED_MARKER); next != std::string_view::npos) reason = reason.substr(0, next);
    while (!reason.empty() && (reason.front() == ':' || reason.front() == ' ')) reason.remove_prefix(1);
    reason = utf8::trim(reason);
    return reason.empty() ? std::string(kDefaultDenial) : std::string(reason);
  }
  // Blank input stays empty and does not become the default denial.
  if (t.empty()) return {};
  if (t == "denied") return std::string(kDefaultDenial);
  if (t.size() >= kToolCallError.size() && t.starts_with(kToolCallError)) {
    std::string_view r = utf8::trim(t.substr(kToolCallError.size()));
    if (r == "denied") return std::string(kDefaultDenial);
    // More than six bytes means that something follows "denied". "ToolCallError: denied: the user
    // said no" then loses its prefix, while other errors keep theirs.
    if (r.size() > 6 && r.starts_with("denied")) return std::string(r);
    return std::string(t);
  }
  return std::string(t);
}

}  // namespace tolvo::agent::stream
