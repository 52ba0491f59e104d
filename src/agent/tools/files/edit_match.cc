/*
 * Finds a search text in a file in two steps, the cheaper one first. One tries the bytes as they
 * are, then compares normalised copies and maps a hit back to file bytes through an offset table.
 * The other slides a window as many lines high as the search over the file and scores by edit
 * distance, first for a match to accept, then, when windows are few, for a hint. Both passes draw
 * on one work budget, and running out of it discards whatever was found so far.
 */
#include "src/agent/tools/files/edit_match.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "lib/base/utf8.h"
#include "src/agent/tools/files/normalize.h"
#include "src/agent/tools/files/text_lines.h"

namespace tolvo::agent::tools::files::edit {
namespace {

// Non-overlapping occurrences of `needle`; an empty needle occurs at every
// character boundary.
size_t count_occurrences(std::string_view hay, std::string_view needle) {
  if (needle.empty()) {
    // A whitespace-only search gets here once its line feeds are trimmed. UTF-8 continuation bytes
    // (10xxxxxx) start no character: "€" is three bytes but has 2 boundaries, the end included.
    size_t boundaries = 1;
    for (char c : hay) boundaries += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return boundaries;
  }
  size_t count = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++count;
  return count;
}

// One line normalised alone, as code points.
std::u32string normalized_line(std::string_view line) {
  return normalize::code_points(normalize::normalize_with_offsets(line).text);
}

}  // namespace

std::optional<MatchResult> find_exact_or_normalized(std::string_view file, std::string_view search) {
  // Further exact occurrences are not counted here; a caller that needs a unique place must count
  // them.
  if (const size_t p = file.find(search); p != std::string_view::npos) return Exact{p};
  const normalize::Normalized nh = normalize::normalize_with_offsets(file);
  const std::string ns = normalize::normalize_with_offsets(search).text;
  const size_t b = nh.text.find(ns);
  if (b == std::string::npos) return std::nullopt;
  std::string_view trimmed = ns;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
  if (const size_t count = count_occurrences(nh.text, trimmed); count >= 2) return Ambiguous{count};
  // Normalisation ends the text with "\n" even if the search had none. That break is left out of
  // the range then, so the file keeps its own.
  const size_t m = !search.empty() && search.back() == '\n' ? ns.size() : trimmed.size();
  const size_t n = nh.text.size();
  const size_t start = nh.offsets[std::min(b, n)];
  const size_t end = std::max(start, nh.offsets[std::min(b + m, n)]);
  return NormalizedMatch{start, end};
}

MatchResult find_fuzzy(std::string_view file, std::string_view search, const std::atomic<bool>* cancel,
                       size_t budget) {
  const std::vector<TextLine> s_lines = split_lines(search);
  const std::vector<TextLine> h_lines = split_lines(file);
  const size_t k = s_lines.size();
  const size_t n = h_lines.size();
  // Keeps n - k + 1 below from wrapping and k - 1 valid.
  if (k == 0 || n < k) return NotFound{};

  std::u32string q;
  for (size_t i = 0; i < k; ++i) {
    if (i > 0) q.push_back(U'\n');
    // Lines are normalised singly because normalising the whole would merge blank lines and lose
    // the match between window and file line numbers.
    q += normalized_line(s_lines[i].text);
  }
  std::vector<std::u32string> h;
  h.reserve(n);
  for (const TextLine& line : h_lines) h.push_back(normalized_line(line.text));

  const size_t windows = n - k + 1;
  std::u32string window;
  // The reference is to one reused buffer and holds only until the next call.
  const auto window_at = [&](size_t l) -> const std::u32string& {
    window.clear();
    for (size_t i = l; i < l + k; ++i) {
      if (i > l) window.push_back(U'\n');
      window += h[i];
    }
    budget -= std::min(budget, window.size());  // the copy is work too
    return window;
  };
  const auto cancelled = [&] {
    return budget == 0 || (cancel != nullptr && cancel->load(std::memory_order_relaxed));
  };

  struct Candidate {
    size_t line;
    double similarity;
  };
  std::vector<Candidate> candidates;
  double best = 0.0;
  size_t best_l = 0;
  for (size_t l = 0; l < windows; ++l) {
    if (cancelled()) return NotFound{};
    if (auto x = normalize::levenshtein_similarity_at_least(q, window_at(l), kAcceptThreshold, &budget)) {
      candidates.push_back({l, *x});
      if (*x > best) {
        best = *x;
        best_l = l;
      }
    }
  }
  // The last window may have used up the budget, leaving a rival unseen.
  if (cancelled()) return NotFound{};
  if (best >= kAcceptThreshold) {
    size_t competitors = 0;
    for (const Candidate& c : candidates) {
      // Windows sharing a line with the best are the same place shifted. With a best of 0.9, a
      // separate window at 0.89 competes and one at 0.87 does not.
      const size_t apart = c.line > best_l ? c.line - best_l : best_l - c.line;
      if (apart >= k && c.similarity >= best - kTieBand) ++competitors;
    }
    if (competitors > 0) return Ambiguous{competitors + 1};
    const TextLine& last = h_lines[best_l + k - 1];
    return Fuzzy{h_lines[best_l].start, last.start + last.text.size(), best};
  }
  if (windows > kHintWindowLimit) return NotFound{};

  double best2 = 0.0;
  size_t best2_l = 0;
  for (size_t l = 0; l < windows; ++l) {
    if (cancelled()) return NotFound{};
    const auto x = normalize::levenshtein_similarity_at_least(q, window_at(l), kHintThreshold, &budget);
    if (x && *x > best2) {
      best2 = *x;
      best2_l = l;
    }
  }
  if (best2 < kHintThreshold) return NotFound{};
  // The snippet quotes the search, not the file; only the line number points into the file.
  std::string snippet;
  for (size_t i = 0; i < std::min(k, kSnippetLines); ++i) {
    if (i > 0) snippet += '\n';
    snippet += s_lines[i].text;
  }
  return Closest{std::move(snippet), best2_l + 1, best2};
}

}  // namespace tolvo::agent::tools::files::edit
