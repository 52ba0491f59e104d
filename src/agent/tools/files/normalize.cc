/*
 * Prepares text for tolerant comparison and measures how alike two texts are. Normalizing drops
 * trailing whitespace, turns tabs into four spaces and folds runs of blank lines into one, while
 * recording for each output byte where it came from. The similarity functions work on code points
 * and give up as soon as the threshold is out of reach.
 */
#include "src/agent/tools/files/normalize.h"

#include <algorithm>
#include <cmath>

#include "lib/base/utf8.h"

namespace tolvo::agent::tools::files::normalize {

// `offsets` has one entry per byte of `text` and a final one for the end of the input. For "a\tb
// \r\n" the text is "a    b\n" with offsets 0, 1, 1, 1, 1, 2, 4, 6.
Normalized normalize_with_offsets(std::string_view text) {
  Normalized out;
  out.text.reserve(text.size() + 1);
  out.offsets.reserve(text.size() + 2);
  size_t blank_run = 0;
  size_t s = 0;
  while (s < text.size()) {
    const size_t nl = text.find('\n', s);
    const size_t seg_end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view content = text.substr(s, seg_end - s);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    const std::string_view kept = utf8::trim_end(content);
    if (!kept.empty()) {
      size_t k = 0;
      while (k < kept.size()) {
        const size_t at = k;
        const char32_t c = utf8::decode(kept, &k);
        if (c == U'\t') {
          out.text.append(4, ' ');
          out.offsets.insert(out.offsets.end(), 4, s + at);
        } else {
          out.text.append(kept.substr(at, k - at));
          // Each byte of a multi-byte character maps to the character's start, so no offset points
          // inside one.
          out.offsets.insert(out.offsets.end(), k - at, s + at);
        }
      }
      out.text.push_back('\n');
      out.offsets.push_back(s + content.size());
      blank_run = 0;
    } else if (++blank_run == 1) {
      out.text.push_back('\n');
      out.offsets.push_back(s);
    }
    if (nl == std::string_view::npos) break;
    s = nl + 1;
  }
  out.offsets.push_back(text.size());
  return out;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out.push_back(utf8::decode(s, &i));
  return out;
}

std::optional<double> levenshtein_similarity_at_least(std::u32string_view a, std::u32string_view b,
                                                      double threshold, size_t* budget) {
  const size_t p = a.size();
  const size_t q = b.size();
  const size_t m = std::max(p, q);
  if (m == 0) return 1.0;
  // The most edits that still meet the threshold: 0.75 over 8 code points allows 2.
  const double cut = std::floor((1.0 - threshold) * static_cast<double>(m));
  const size_t maxd = cut > 0 ? static_cast<size_t>(cut) : 0;
  // The distance is at least the difference in length.
  if ((p > q ? p - q : q - p) > maxd) return std::nullopt;

  // Stands for any distance above `maxd`; values are clamped to it.
  const size_t far = maxd + 1;
  std::vector<size_t> prev(q + 1, far);
  std::vector<size_t> cur(q + 1, far);
  for (size_t j = 0; j <= std::min(q, maxd); ++j) prev[j] = j;
  for (size_t i = 1; i <= p; ++i) {
    const size_t lo = i > maxd ? std::max<size_t>(1, i - maxd) : 1;
    const size_t hi = std::min(q, i + maxd);
    if (budget != nullptr) {
      // A row without cells, when `b` is empty, still costs 1.
      const size_t cells = hi >= lo ? hi - lo + 1 : 1;
      if (*budget < cells) {
        *budget = 0;
        return std::nullopt;
      }
      *budget -= cells;
    }
    cur[0] = i <= maxd ? i : far;
    // The rows are swapped and reused, so the cells beside the band hold old values and must be
    // reset before they are read.
    if (lo > 1) cur[lo - 1] = far;
    if (hi < q) cur[hi + 1] = far;
    size_t row_min = cur[0];
    for (size_t j = lo; j <= hi; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t v = std::min({prev[j - 1] + cost, prev[j] + 1, cur[j - 1] + 1});
      if (v > far) v = far;
      cur[j] = v;
      row_min = std::min(row_min, v);
    }
    // Later rows cannot fall below this minimum.
    if (row_min > maxd) return std::nullopt;
    std::swap(prev, cur);
  }
  const size_t d = prev[q];
  if (d > maxd) return std::nullopt;
  return 1.0 - static_cast<double>(d) / static_cast<double>(m);
}

std::optional<double> levenshtein_similarity_at_least(std::string_view a, std::string_view b, double threshold) {
  return levenshtein_similarity_at_least(code_points(a), code_points(b), threshold);
}

}  // namespace tolvo::agent::tools::files::normalize
