/*
 * Checks glob matching at two levels: filters, where the parsed rule chooses between file name and
 * whole path, and bare globs fed the text directly. The filter tests run a table of globs against
 * paths to select and to leave out, then globs that must fail to compile. The bare-glob tests
 * cover costly patterns and the git syntax, where a malformed pattern still compiles.
 */
#include "lib/ignore/glob.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ignore/glob_filter.h"

namespace tolvo::ignore {
namespace {

struct FilterCase {
  const char* glob;
  std::vector<const char*> selected;
  std::vector<const char*> not_selected;
};

TEST(GlobFilter, SelectsFilesAsTheSearchToolsDescribe) {
  // The accented cases tell characters from bytes: "\xc3\xa9" is two bytes but one "?", and the
  // class spans U+00E9 to U+00EB, so U+00EA is in and U+00EC out.
  const std::vector<FilterCase> cases = {
      {"*.rs", {"a.rs", "src/deep/b.rs", ".rs"}, {"a.rsx", "a.RS", "rs"}},
      {"*.{ts,tsx}", {"a.ts", "b/c.tsx"}, {"a.js", "a.t", "a.{ts,tsx}"}},
      {"{a,b{c,d}}.x", {"a.x", "bc.x", "bd.x"}, {"b.x", "ab.x"}},
      {"src/*.c", {"src/a.c"}, {"x/src/a.c", "src/x/a.c", "a.c"}},
      {"src/**/*.c", {"src/a.c", "src/x/y/a.c"}, {"a.c", "lib/src/a.c"}},
      {"**/test_*.py", {"test_a.py", "a/b/test_c.py"}, {"a/test.py"}},
      {"/top.c", {"top.c"}, {"sub/top.c"}},
      {"?.txt", {"a.txt", "\xc3\xa9.txt", "d/b.txt"}, {"ab.txt", ".txt"}},
      {"[\xc3\xa9-\xc3\xab]x", {"\xc3\xa9x", "\xc3\xaax"}, {"ex", "\xc3\xacx"}},
      {"[!a-c]*", {"d", "z.c"}, {"a", "c.txt"}},
      {"Makefile", {"Makefile", "sub/Makefile"}, {"makefile", "Makefile.am"}},
      {"\\{a\\}", {"{a}"}, {"a"}},
      // A negated glob, a comment and a directory-only glob select no file.
      {"!*.rs", {}, {"a.rs", "b.c"}},
      {"#*.rs", {}, {"#a.rs", "a.rs"}},
      {"src/", {}, {"src", "src/a"}},
  };
  for (const FilterCase& c : cases) {
    auto filter = GlobFilter::compile(c.glob);
    // A failed ASSERT leaves the test function, so a filter without a value is never dereferenced
    // below.
    ASSERT_TRUE(filter.has_value()) << c.glob << ": " << filter.error().message();
    for (const char* p : c.selected) EXPECT_TRUE(filter->selects(p)) << c.glob << " should select " << p;
    for (const char* p : c.not_selected) {
      EXPECT_FALSE(filter->selects(p)) << c.glob << " should not select " << p;
    }
  }
}

TEST(GlobFilter, MalformedGlobsAreErrors) {
  const std::string nested = std::string(100, '{') + "a" + std::string(100, '}');
  // nested.c_str() keeps each element a const char*; a std::string among the literals would break
  // the list's type deduction.
  for (std::string glob : {"[abc", "*.[ch", "{a,b", "a}", "abc\\", "[[:nope:]]", nested.c_str()}) {
    auto filter = GlobFilter::compile(glob);
    ASSERT_FALSE(filter.has_value()) << glob.substr(0, 20);
    EXPECT_FALSE(filter.error().message().empty());
  }
  EXPECT_EQ(GlobFilter::compile("[abc").error().message(), "unclosed character class; missing ']'");
  // Length alone gets this one refused: the glob is well formed.
  EXPECT_FALSE(GlobFilter::compile(std::string(5000, 'a')).has_value());
}

// Patterns that make a backtracking matcher explore exponentially many ways;
// the automaton answers them in one pass over the text.
TEST(Glob, PathologicalPatternsStayLinear) {
  std::string text(20000, 'a');
  std::string stars;
  for (int i = 0; i < 30; ++i) stars += "*a";
  auto g = Glob::compile(stars + "b", GlobSyntax::kGit);
  // With no "b" in the text, a backtracking matcher would try each way to split the letters among
  // 30 stars before giving up.
  EXPECT_FALSE(g->matches(text));
  EXPECT_TRUE(g->matches(text + "b"));

  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "d/";
  std::string globstars;
  for (int i = 0; i < 30; ++i) globstars += "**/d/";
  auto h = Glob::compile(globstars + "x", GlobSyntax::kGit);
  EXPECT_FALSE(h->matches(deep + "y"));
  EXPECT_TRUE(h->matches(deep + "x"));

  std::string alts;
  for (int i = 0; i < 400; ++i) alts += "{a,*}";
  auto f = Glob::compile(alts + "b", GlobSyntax::kFilter);
  ASSERT_TRUE(f.has_value());
  // Each group takes one "a" or any run of them, so 400 groups can share the 2000 letters in a
  // great many ways.
  EXPECT_FALSE(f->matches(text.substr(0, 2000)));
  EXPECT_TRUE(f->matches(text.substr(0, 2000) + "b"));
}

TEST(Glob, GitSyntaxNeverMatchesMalformedPatterns) {
  for (const char* p : {"[abc", "a\\", "[[:nope:]]", "[a\\"}) {
    auto g = Glob::compile(p, GlobSyntax::kGit);
    ASSERT_TRUE(g.has_value());
    // Three of the patterns recur as texts, so a fallback to literal matching would show up here.
    for (const char* t : {"a", "[abc", "a\\", "[[:nope:]]", ""}) EXPECT_FALSE(g->matches(t)) << p << " " << t;
  }
}

}  // namespace
}  // namespace tolvo::ignore
