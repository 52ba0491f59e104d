// Whitespace normalisation with a map back to the original bytes, and a
// banded edit-distance similarity: the measures of the edit tool's search.
//
// Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_NORMALIZE_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_NORMALIZE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::agent::tools::files::normalize {

struct Normalized {
  std::string text;             // N
  std::vector<size_t> offsets;  // O: one entry per byte of N, then the input's length
};

// Trailing white space dropped, tabs as four spaces, carriage returns at line
// ends dropped, a run of blank lines as one empty line; every kept line ends
// with "\n". offsets[i] is the input byte that byte i of the text stands for.
// `text` must be valid UTF-8.
Normalized normalize_with_offsets(std::string_view text);

// 1 - d / max(|a|, |b|) over code points when the edit distance d stays
// within floor((1 - threshold) * max(|a|, |b|)); none otherwise. With
// `budget`, the cells computed are taken from it; once it cannot pay for the
// next row the answer is none and the budget is left at 0.
std::optional<double> levenshtein_similarity_at_least(std::u32string_view a, std::u32string_view b,
                                                      double threshold, size_t* budget = nullptr);
std::optional<double> levenshtein_similarity_at_least(std::string_view a, std::string_view b, double threshold);

// The code points of valid UTF-8 `s`.
std::u32string code_points(std::string_view s);

}  // namespace tolvo::agent::tools::files::normalize

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_NORMALIZE_H_
