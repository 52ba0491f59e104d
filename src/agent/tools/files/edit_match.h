// Where an edit block's SEARCH text lies in a file's text: exact, then after
// whitespace normalisation (mapped back to file offsets), then by a fuzzy
// comparison of line windows. Refuses to guess when several places fit.
//
// Pure computation; find_fuzzy may take long on a large file and belongs on a
// blocking thread. Thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_EDIT_MATCH_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_EDIT_MATCH_H_

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvo::agent::tools::files::edit {

inline constexpr double kAcceptThreshold = 0.85;
inline constexpr double kTieBand = 0.02;
inline constexpr double kHintThreshold = 0.6;
inline constexpr size_t kHintWindowLimit = 400;
inline constexpr size_t kSnippetLines = 3;
// Edit-distance cells one fuzzy search may compute (both passes): about a
// second of work. Past it the search answers NotFound.
inline constexpr size_t kFuzzyWorkBudget = size_t{1} << 29;

struct Exact {
  size_t pos;
  friend bool operator==(const Exact&, const Exact&) = default;
};
struct NormalizedMatch {
  size_t start, end;
  friend bool operator==(const NormalizedMatch&, const NormalizedMatch&) = default;
};
struct Fuzzy {
  size_t start, end;
  double similarity;
  friend bool operator==(const Fuzzy&, const Fuzzy&) = default;
};
struct Closest {
  std::string snippet;
  size_t line;  // from 1
  double similarity;
  friend bool operator==(const Closest&, const Closest&) = default;
};
struct Ambiguous {
  size_t count;
  friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
};
struct NotFound {
  friend bool operator==(const NotFound&, const NotFound&) = default;
};

using MatchResult = std::variant<Exact, NormalizedMatch, Fuzzy, Closest, Ambiguous, NotFound>;

// Exact (first occurrence), Normalized (one place only), Ambiguous, or none.
std::optional<MatchResult> find_exact_or_normalized(std::string_view file, std::string_view search);

// Fuzzy, Closest, Ambiguous or NotFound. Checks `cancel` before each window
// and answers NotFound once it is set, or once `budget` cells are spent.
MatchResult find_fuzzy(std::string_view file, std::string_view search, const std::atomic<bool>* cancel = nullptr,
                       size_t budget = kFuzzyWorkBudget);

}  // namespace tolvo::agent::tools::files::edit

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_EDIT_MATCH_H_
