#include "src/agent/tools/files/edit_match.h"

#include <random>

#include <gtest/gtest.h>

#include "src/agent/tools/files/normalize.h"

namespace tolvo::agent::tools::files::edit {
namespace {

TEST(Normalize, TextAndOffsets) {
  const struct {
    std::string_view in;
    std::string text;
    std::vector<size_t> offsets;
  } cases[] = {
      {"a \r\n\n\n\tb", "a\n\n    b\n", {0, 2, 4, 6, 6, 6, 6, 7, 8, 8}},
      {"", "", {0}},
      {"  ", "\n", {0, 2}},
      {"é\tx\t\r", "é    x\n", {0, 0, 2, 2, 2, 2, 3, 5, 6}},  // a trailing tab and the end's "\r" are dropped
  };
  for (const auto& c : cases) {
    const normalize::Normalized n = normalize::normalize_with_offsets(c.in);
    EXPECT_EQ(n.text, c.text) << c.in;
    EXPECT_EQ(n.offsets, c.offsets) << c.in;
  }
}

TEST(Similarity, ByTable) {
  const struct {
    std::string_view a, b;
    double threshold;
    std::optional<double> similarity;
  } cases[] = {
      {"", "", 0.85, 1.0},
      {"abc", "abd", 0.6, 1.0 - 1.0 / 3.0},
      {"abc", "xyz", 0.6, std::nullopt},
      {"flaw", "lawn", 0.5, 0.5},
      {"héllo", "hallo", 0.75, 0.8},   // code points, not bytes
      {"héllo", "hallo", 0.8, std::nullopt},  // (1.0 - 0.8) * 5 is just below 1: no edit allowed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize::levenshtein_similarity_at_least(c.a, c.b, c.threshold), c.similarity) << c.a << " " << c.b;
  }
}

// The band must give what the full table gives whenever the distance is
// within the cut-off.
TEST(Similarity, BandAgreesWithTheFullTable) {
  std::mt19937 rng(7);
  const auto random_text = [&](size_t n) {
    std::u32string s;
    for (size_t i = 0; i < n; ++i) s.push_back(U'a' + rng() % 3);
    return s;
  };
  const auto full = [](const std::u32string& a, const std::u32string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      for (size_t j = 1; j <= b.size(); ++j) {
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      }
    }
    return d[a.size()][b.size()];
  };
  for (int round = 0; round < 3000; ++round) {
    const std::u32string a = random_text(rng() % 12);
    const std::u32string b = random_text(rng() % 12);
    const double t = round % 2 == 0 ? 0.6 : 0.85;
    const size_t m = std::max(a.size(), b.size());
    const size_t d = full(a, b);
    const size_t maxd = static_cast<size_t>(std::floor((1.0 - t) * static_cast<double>(m)));
    std::optional<double> want;
    if (m == 0) want = 1.0;
    else if (d <= maxd) want = 1.0 - static_cast<double>(d) / static_cast<double>(m);
    ASSERT_EQ(normalize::levenshtein_similarity_at_least(a, b, t), want) << round;
  }
}

TEST(FindExactOrNormalized, ByTable) {
  const auto exact = [](size_t p) -> std::optional<MatchResult> { return Exact{p}; };
  const struct {
    std::string_view file, search;
    std::optional<MatchResult> result;
  } cases[] = {
      {"say hello world", "hello world", exact(4)},
      {"x y x y", "y", exact(2)},
      {"    foo();  ", "\tfoo();", NormalizedMatch{0, 12}},
      {"a\n  b  \nc", "b\n", NormalizedMatch{4, 8}},  // a search ending in "\n" runs to the next kept line
      {"\tf()\nz\n\tf()\n", "    f()", Ambiguous{2}},
      {"abc", "xyz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_exact_or_normalized(c.file, c.search), c.result) << c.search;
}

// Three 31/32/32-character lines: a normalised window of them is 100 code points.
const std::string kL1(31, 'a'), kL2(32, 'b'), kL3(32, 'c');
const std::string kSearch = kL1 + "\n" + kL2 + "\n" + kL3;
// The three lines with the first `changed` characters of the first one replaced.
std::string window(size_t changed) {
  std::string l1 = kL1;
  for (size_t i = 0; i < changed; ++i) l1[i] = 'x';
  return l1 + "\n" + kL2 + "\n" + kL3 + "\n";
}

TEST(FindFuzzy, AcceptsOneSimilarWindowAndRefusesTies) {
  const std::string filler = "q\nq\nq\n";
  // 0.9 alone: its range runs from its first line to the end of its third line's text.
  MatchResult one = find_fuzzy("top\n" + window(10) + filler, kSearch);
  ASSERT_TRUE(std::holds_alternative<Fuzzy>(one));
  EXPECT_EQ(std::get<Fuzzy>(one).start, 4u);
  EXPECT_EQ(std::get<Fuzzy>(one).end, 4u + 31 + 1 + 32 + 1 + 32);
  EXPECT_DOUBLE_EQ(std::get<Fuzzy>(one).similarity, 0.9);

  // The acceptance threshold itself: 15 of 100 changed is 0.85 and taken;
  // 16 is not, and the window becomes the closest one.
  EXPECT_EQ(find_fuzzy(window(15) + filler, kSearch), MatchResult(Fuzzy{0, 31 + 1 + 32 + 1 + 32, 0.85}));
  MatchResult below = find_fuzzy(window(16) + filler, kSearch);
  ASSERT_TRUE(std::holds_alternative<Closest>(below));
  EXPECT_DOUBLE_EQ(std::get<Closest>(below).similarity, 0.84);

  // 0.9 and 0.9 three lines apart: ambiguous. 0.9 and 0.87: the first wins.
  EXPECT_EQ(std::get<Ambiguous>(find_fuzzy(window(10) + window(10), kSearch)).count, 2u);
  MatchResult near = find_fuzzy(window(13) + filler + window(10), kSearch);
  ASSERT_TRUE(std::holds_alternative<Fuzzy>(near));
  EXPECT_DOUBLE_EQ(std::get<Fuzzy>(near).similarity, 0.9);
  EXPECT_EQ(std::get<Fuzzy>(near).start, (window(13) + filler).size());

  // A window one line off overlaps the best one and never competes.
  const std::string overlapping = kL1 + "\n" + window(0);  // windows 0 and 1 both similar
  EXPECT_TRUE(std::holds_alternative<Fuzzy>(find_fuzzy(overlapping, kSearch)));

  EXPECT_TRUE(std::holds_alternative<NotFound>(find_fuzzy("one\ntwo\n", kSearch)));
}

TEST(FindFuzzy, MixedLineBreaksCountInFull) {
  const std::string file = "x\r\n" + kL1 + "\r\n" + kL2 + "\n" + std::string(29, 'c') + "zzz\r\nend\n";
  MatchResult r = find_fuzzy(file, kSearch);
  ASSERT_TRUE(std::holds_alternative<Fuzzy>(r));
  EXPECT_EQ(std::get<Fuzzy>(r).start, 3u);
  EXPECT_EQ(std::get<Fuzzy>(r).end, 3u + 31 + 2 + 32 + 1 + 32);
}

TEST(FindFuzzy, ClosestOnlyUpTo400Windows) {
  // One-line search: a window of "aaaaaaabbb" is 1 - 3/11 similar, below acceptance.
  const auto file_of = [](size_t fillers) {
    std::string f;
    for (size_t i = 0; i < fillers; ++i) f += "q\n";
    return f + "aaaaaaabbb\n";
  };
  MatchResult hint = find_fuzzy(file_of(399), "aaaaaaaaaa");
  ASSERT_TRUE(std::holds_alternative<Closest>(hint));
  EXPECT_EQ(std::get<Closest>(hint).line, 400u);
  EXPECT_EQ(std::get<Closest>(hint).snippet, "aaaaaaaaaa");
  EXPECT_DOUBLE_EQ(std::get<Closest>(hint).similarity, 1.0 - 3.0 / 11.0);
  EXPECT_TRUE(std::holds_alternative<NotFound>(find_fuzzy(file_of(400), "aaaaaaaaaa")));

  // The snippet holds the search text's own first three lines.
  MatchResult multi = find_fuzzy("bbbbbbbbbb\nsecond\nthird\nfourth\n", "aaaaaaaaaa\nsecond\nthird\nfourth");
  ASSERT_TRUE(std::holds_alternative<Closest>(multi));
  EXPECT_EQ(std::get<Closest>(multi).snippet, "aaaaaaaaaa\nsecond\nthird");
  EXPECT_EQ(std::get<Closest>(multi).line, 1u);
}

// The search's work is bounded: past its budget it answers NotFound, also
// where the full search would have found the window or the closest one.
TEST(FindFuzzy, StopsAtItsWorkBudget) {
  std::string near_misses;
  for (int i = 0; i < 300; ++i) near_misses += window(20 + i % 10);  // 0.70 to 0.79: below acceptance
  const struct {
    const char* what;
    std::string file;
    size_t budget;
    size_t found;  // the variant's index
  } cases[] = {
      {"match after near misses, whole budget", near_misses + window(10), kFuzzyWorkBudget, 2},
      {"match after near misses, small budget", near_misses + window(10), 100000, 5},
      {"closest, whole budget", window(20), kFuzzyWorkBudget, 3},
      {"closest, small budget", window(20), 500, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(find_fuzzy(c.file, kSearch, nullptr, c.budget).index(), c.found) << c.what;
}

TEST(FindFuzzy, StopsWhenCancelled) {
  std::atomic<bool> cancel{true};
  EXPECT_TRUE(std::holds_alternative<NotFound>(find_fuzzy(window(10), kSearch, &cancel)));
}

}  // namespace
}  // namespace tolvo::agent::tools::files::edit
