/*
 * Shortens oversized text results of tools before they enter a conversation. The hook adds up the
 * text parts, joins them if there are several, picks a limit by whether the text may hold an
 * image, and replaces the output with the cut text; whatever needs no cut passes on.
 */
#include "src/agent/tool_media/result_cut.h"

#include <vector>

#include "lib/base/utf8.h"
#include "src/agent/history/history.h"
#include "src/agent/tool_media/parse.h"

namespace tolvo::agent::tool_media {

// Searches for bytes without parsing. A wrong yes merely grants the larger limit.
bool may_carry_image(std::string_view text) {
  return text.find("data:image/") != std::string_view::npos || text.find("\"base64\"") != std::string_view::npos ||
         text.find("\"type\":\"image\"") != std::string_view::npos || starts_with_image_signature(text);
}

std::optional<std::string> cut_tool_result(std::string_view text, size_t limit) {
  // The extra room lets a text already cut to the limit, note included, pass uncut: with a limit
  // of 1000, 1128 bytes pass and 1129 are cut.
  if (text.size() <= limit + kCutNoteRoom) return std::nullopt;
  std::string out(text.substr(0, utf8::floor_boundary(text, limit)));
  out += history::truncated_note(text.size(), limit);
  return out;
}

boost::asio::awaitable<llm::OutcomeAnswer> ResultCutHook::on_outcome(const llm::RunContext&, const llm::Effect&,
                                                                     llm::EffectId, const llm::Outcome& outcome) {
  const auto* result = std::get_if<llm::ToolOutcome>(&outcome);
  if (result == nullptr || result->output == nullptr) co_return llm::Continue{};
  size_t total = 0;
  for (const llm::ContentPart& part : result->output->content) {
    const auto* text = std::get_if<llm::TextPart>(&part);
    if (text == nullptr) co_return llm::Continue{};
    // The 1 stands for the joining newline, so the total is at least one above the joined length.
    total += text->text.size() + 1;
  }
  // Also ends the empty list, so parts[0] below exists.
  if (total <= history::kToolResultLimit + kCutNoteRoom) co_return llm::Continue{};
  const std::vector<llm::ContentPart>& parts = result->output->content;
  std::string joined;
  if (parts.size() > 1) {
    joined.reserve(total);
    for (const llm::ContentPart& part : parts) {
      if (!joined.empty()) joined += '\n';
      joined += std::get<llm::TextPart>(part).text;
    }
  }
  const std::string_view text = parts.size() > 1 ? std::string_view(joined) : std::get<llm::TextPart>(parts[0]).text;
  const size_t limit = may_carry_image(text) ? kMediaResultLimit : history::kToolResultLimit;
  std::optional<std::string> cut = cut_tool_result(text, limit);
  if (!cut) co_return llm::Continue{};
  co_return llm::ReplaceOutput{std::move(*cut)};
}

}  // namespace tolvo::agent::tool_media
