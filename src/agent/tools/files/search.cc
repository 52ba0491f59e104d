/*
 * Compiles search patterns within fixed limits and condenses the errors of a walk into one note.
 * Unread counts them all but keeps the text of the first.
 */
#include "src/agent/tools/files/search.h"

#include <fmt/format.h>

#include "lib/base/escape.h"
#include "lib/base/utf8.h"

namespace tolvo::agent::tools::files::search {
namespace {

constexpr const char* kPatternTooLong =
    "Pattern is {} bytes, over the limit of {} bytes (kMaxPatternBytes); use a shorter pattern.";
constexpr const char* kUnreadOne = "\n\n1 problem during the walk: {}";
constexpr const char* kUnreadMany = "\n\n{} problems during the walk; the first: {}";
constexpr size_t kMaxShownError = 300;

}  // namespace

// `invalid` is a format string chosen at run time, with a place for RE2's message.
ToolResult<std::shared_ptr<const re2::RE2>> compile_pattern(std::string_view pattern, const char* invalid) {
  if (pattern.size() > kMaxPatternBytes) {
    return std::unexpected(ToolError::msg(fmt::format(kPatternTooLong, pattern.size(), kMaxPatternBytes)));
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  // A pattern that needs more memory than this fails to compile and is reported like a malformed
  // one.
  options.set_max_mem(kPatternMemory);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(invalid), re->error())));
  return re;
}

void Unread::add(const Error& error, std::string_view start, const ShownDir& shown) {
  if (count_++ > 0) return;
  std::string text = error.chain();
  // Paths below the start as the answer shows them, never the host's path.
  const std::string below = std::string(start) + (start.ends_with('/') ? "" : "/");
  // With start "/r/src" shown as "src", "/r/src/a" becomes "src/a"; shown as ".", it becomes "a".
  if (const size_t at = text.find(below); at != std::string::npos) {
    text.replace(at, below.size(), shown.display == "." ? "" : shown.display + "/");
  } else if (const size_t whole = start.empty() ? std::string::npos : text.find(start); whole != std::string::npos) {
    text.replace(whole, start.size(), shown.display);
  }
  // Cleaned before the cut, so the limit counts the escaped text.
  text = utf8::escape_controls(utf8::lossy(text));
  if (text.size() > kMaxShownError) text = std::string(utf8::cut(text, kMaxShownError)) + "…";
  first_ = std::move(text);
}

std::string Unread::note() const {
  if (count_ == 0) return {};
  if (count_ == 1) return fmt::format(kUnreadOne, first_);
  return fmt::format(kUnreadMany, count_, first_);
}

}  // namespace tolvo::agent::tools::files::search
