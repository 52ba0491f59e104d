/*
 * Cuts a long tool text at a character boundary and appends a note with both lengths; that note
 * comes on top of `limit`, so the result can exceed it.
 */
#include "src/agent/history.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace tolvo::agent::history {

namespace {
constexpr const char* kTruncatedNote = "\n…[tool result truncated {} → {} chars; re-run the tool for the rest]";
}  // namespace

std::string truncate_tool_result(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  const size_t whole = text.size();
  text.resize(utf8::floor_boundary(text, limit));
  text += fmt::format(kTruncatedNote, whole, limit);
  return text;
}

}  // namespace tolvo::agent::history
