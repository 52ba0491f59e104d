// Compacted tool results the model has already seen, kept per session so a
// session whose every request repeats its older results parses and compacts
// each one once. An entry is keyed by the call id and used only when the
// result's texts, the screen-tool flag and the limits are exactly those it
// was made from, so the answer is always what
// compact_tool_result_and_collect_media (compact.h) gives, store paths
// included.
//
// Bounded: at kMaxEntries the cache starts over empty. Thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_SEEN_CACHE_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_SEEN_CACHE_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/llm/message.h"

namespace tolvo::agent::tool_media {

class SeenResultCache {
 public:
  static constexpr size_t kMaxEntries = 4096;

  SeenResultCache() = default;
  SeenResultCache(const SeenResultCache&) = delete;
  SeenResultCache& operator=(const SeenResultCache&) = delete;

  // compact_tool_result_and_collect_media(result, media_limit, text_limit,
  // screen_tool), from the cache when the same call was compacted before
  // from the same texts.
  std::pair<llm::ToolResultPart, std::vector<std::string>> compact(llm::ToolResultPart result, size_t media_limit,
                                                                   size_t text_limit, bool screen_tool);

  // Results held now.
  size_t size() const;

 private:
  struct Entry {
    std::vector<std::string> texts;  // the result's text parts, in order
    size_t media_limit = 0;
    size_t text_limit = 0;
    bool screen_tool = false;
    std::string compacted;
    std::vector<std::string> paths;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// cache->compact(...), or compact_tool_result_and_collect_media(...) without a cache.
std::pair<llm::ToolResultPart, std::vector<std::string>> compact_seen_result(SeenResultCache* cache,
                                                                             llm::ToolResultPart result,
                                                                             size_t media_limit, size_t text_limit,
                                                                             bool screen_tool);

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_SEEN_CACHE_H_
