// The local search index of the workspace skill catalog and its ranking.
//
// The run start writes the index (one compact JSON object per line: "path",
// "description", "version") after a successful ListSkills; `search_skills`
// ranks it against the model's query. The index is replaced by renaming a
// complete temporary file, so a reader sees the old or the new file whole.
//
// write_catalog_index serialises its writers with a process-wide mutex; the
// search takes no lock and only reads. Blocking file I/O on the calling
// thread; thread-safe.
#ifndef TOLVO_SRC_AGENT_SKILLS_SEARCH_H_
#define TOLVO_SRC_AGENT_SKILLS_SEARCH_H_

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "proto/proto.h"

namespace tolvo::agent::skills::search {

inline constexpr const char* kIndexFile = ".tolvo-catalog.jsonl";
inline constexpr uint64_t kMaxHits = 15;
inline constexpr size_t kHitDescriptionChars = 240;

struct SkillHit {
  std::string slug;         // the line's "path" as stored
  std::string description;  // trimmed, cut at 240 characters with "…"
  int32_t score = 0;        // at least 1
  friend bool operator==(const SkillHit&, const SkillHit&) = default;
};

// Writes the index at `index` from the ListSkills entries, in order: valid,
// trimmed slugs only, the first of a slug wins; a cached copy's
// compatibility is added to its description as " (requires: …)". An index
// file that already holds exactly those lines is left as it is. Fails with
// the first I/O error.
Status write_catalog_index(const std::filesystem::path& index, std::span<const proto::SkillCatalogEntry> entries);

// The runs of ASCII letters and digits of `text`, lowercased, in order.
std::vector<std::string> tokenize(std::string_view text);

// The tokens of the lowercased query without the stop words.
std::vector<std::string> query_tokens(std::string_view lowered);

// The best hits of the index for `query`, best first: at most `limit` (0
// counts as 1, at most 15). Never fails: a missing index or bad lines give
// fewer hits; a read error ends the search with the hits found so far.
std::vector<SkillHit> search_catalog_index(const std::filesystem::path& index, std::string_view query, uint64_t limit);

}  // namespace tolvo::agent::skills::search

#endif  // TOLVO_SRC_AGENT_SKILLS_SEARCH_H_
