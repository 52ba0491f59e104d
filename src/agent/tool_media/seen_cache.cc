/*
 * Looks up a tool result by call id and returns the stored compaction when texts, limits and flag
 * match, otherwise compacts it and stores the answer. The lock is held for the lookup and again
 * for the insertion but not during the compaction, so a slow result does not hold up other
 * callers. Two threads may therefore compact the same call at once, and the later insertion wins.
 */
#include "src/agent/tool_media/seen_cache.h"

#include "src/agent/tool_media/compact.h"

namespace tolvo::agent::tool_media {
namespace {

// Compares text parts in order and skips the others, so a change in an image part alone still
// counts as the same. The check after the loop catches content with fewer texts: kept {a, b}
// against {a} ends with i at 1 and fails.
bool same_texts(const std::vector<std::string>& kept, const std::vector<llm::ContentPart>& content) {
  size_t i = 0;
  for (const llm::ContentPart& part : content) {
    const auto* t = std::get_if<llm::TextPart>(&part);
    if (t == nullptr) continue;
    if (i == kept.size() || kept[i] != t->text) return false;
    ++i;
  }
  return i == kept.size();
}

std::vector<std::string> texts_of(const std::vector<llm::ContentPart>& content) {
  std::vector<std::string> out;
  for (const llm::ContentPart& part : content) {
    if (const auto* t = std::get_if<llm::TextPart>(&part)) out.push_back(t->text);
  }
  return out;
}

}  // namespace

std::pair<llm::ToolResultPart, std::vector<std::string>> SeenResultCache::compact(llm::ToolResultPart result,
                                                                                  size_t media_limit,
                                                                                  size_t text_limit,
                                                                                  bool screen_tool) {
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(result.call_id); it != entries_.end()) {
      const Entry& e = it->second;
      if (e.media_limit == media_limit && e.text_limit == text_limit && e.screen_tool == screen_tool &&
          same_texts(e.texts, result.content)) {
        // The caller's result is reused, so its id and name stay and only the content is replaced.
        result.content.clear();
        result.content.push_back(llm::TextPart{e.compacted});
        return {std::move(result), e.paths};
      }
    }
  }
  // The texts and the id must be copied before the result is moved into the compaction.
  Entry e{texts_of(result.content), media_limit, text_limit, screen_tool, {}, {}};
  std::string call_id = result.call_id;
  auto made = compact_tool_result_and_collect_media(std::move(result), media_limit, text_limit, screen_tool);
  // Relies on the compaction putting a text part first; at() and get() throw otherwise.
  e.compacted = std::get<llm::TextPart>(made.first.content.at(0)).text;
  e.paths = made.second;
  std::lock_guard lock(mu_);
  // With 4096 entries held, the next miss empties the table and leaves one entry, even if its id
  // was already present.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_.insert_or_assign(std::move(call_id), std::move(e));
  return made;
}

size_t SeenResultCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::pair<llm::ToolResultPart, std::vector<std::string>> compact_seen_result(SeenResultCache* cache,
                                                                             llm::ToolResultPart result,
                                                                             size_t media_limit, size_t text_limit,
                                                                             bool screen_tool) {
  if (cache != nullptr) return cache->compact(std::move(result), media_limit, text_limit, screen_tool);
  return compact_tool_result_and_collect_media(std::move(result), media_limit, text_limit, screen_tool);
}

}  // namespace tolvo::agent::tool_media
