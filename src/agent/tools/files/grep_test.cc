/*
 * Runs the `grep` tool through a ToolRunner over one temporary tree that the fixture builds, and
 * compares whole answer texts, so header, counts, separators and closing note are pinned along
 * with the matches. Tests that need more files add them to the same tree before they call. Where
 * several files can match, the lines are sorted or only the ends of the text checked, since the
 * walk order is not fixed. The stop flag is tested on `grep_blocking` directly, as a tool call
 * gives the test no hold on it.
 */
#include "src/agent/tools/files/grep.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "src/agent/tools/tool_test_support.h"

namespace tolvo::agent::tools::files {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::err;
using testing::ok;

// Counts from 1, so `i` is the line number that `grep` reports for that line.
std::string numbered(int n, const std::function<std::string(int)>& line) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += line(i) + "\n";
  return out;
}

// The answer with the lines after the header sorted: files come in walk order.
std::string sorted_body(const std::string& text) {
  // Fits answers without context only: sorting would tear groups and their `--` separators apart.
  std::istringstream in(text);
  std::string header, line;
  std::getline(in, header);
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) header += "\n" + l;
  return header;
}

class Grep : public ::testing::Test {
 protected:
  Grep() {
    root_.file("basic/a.txt", "alpha\nbeta\ngamma\n");
    root_.file("crlf/c.txt", "foo\r\nbar\r\n");
    root_.file("bad/b.txt", "x\xffy\n");
    root_.file("bin/at8191", std::string(8191, 'a') + '\0' + "\nneedle\n");
    root_.file("bin/at8192", std::string(8192, 'a') + '\0' + "\nneedle\n");
    root_.file("long/whole", std::string(500, 'a') + "\n");
    root_.file("long/ascii", std::string(501, 'b') + "\n");
    // `é` takes two bytes in UTF-8, so the line has 501 bytes and a cut at 500 would split the
    // character. The expected text keeps 499 bytes instead.
    root_.file("long/wide", std::string(499, 'c') + "é" + "\n");
    root_.file("ctx/f.txt", numbered(25, [](int i) { return "l" + std::to_string(i); }));
    root_.file("inc/a.ts", "hit\n");
    root_.file("inc/b.tsx", "hit\n");
    root_.file("inc/c.js", "hit\n");
    root_.file("inc/sub/d.ts", "hit\n");
    root_.file("cap/f.txt", numbered(200, [](int i) { return std::to_string(i); }));
    root_.file("capctx/f.txt", numbered(210, [](int i) { return i % 4 == 2 ? "hit" : "no"; }));
    fs::create_directories(root_.path() / "link");
    // A link to a file that does contain `beta`; the table expects no match below `link`, so the
    // walk must not follow it.
    fs::create_symlink(root_.path() / "basic/a.txt", root_.path() / "link/l.txt");
  }
  Answer grep(const std::string& args) { return runner_.call(tool_, args); }
  std::string at(const std::string& rel) const { return rel; }

  // Must stay declared before `tool_`, whose initializer reads `root_.path()`.
  testing::TempRoot root_{"grep_test"};
  testing::ToolRunner runner_;
  Gated<ScopedGrepTool> tool_{ScopedGrepTool(root_.path(), {}), ToolGate()};
};

TEST_F(Grep, AnswersByTable) {
  // The number is the full length of the line, not what was dropped: both cut lines have 501
  // bytes, though one shows 500 and the other 499.
  const std::string cut = "… [line cut, 501 bytes]";
  // Rules the rows pin down: a pattern sees one line at a time, so even `[\s\S]*` cannot span
  // lines; a missing path is an empty answer, not an error; `!` and `#` do not make an include
  // glob a negation or a comment, as either would let some file of `inc` through; and the pattern
  // is checked before the path, so `(` with `../x` reports the regex.
  const struct {
    std::string args;
    Answer answer;
  } cases[] = {
      {R"({"pattern":"beta","path":"basic"})", ok("1 results (searched 1 files):\n" + at("basic/a.txt") + ":2:beta")},
      {R"({"pattern":"BETA","path":"basic"})", ok("No matches found.")},
      {R"({"pattern":"alpha[\\s\\S]*gamma","path":"basic"})", ok("No matches found.")},
      {R"({"pattern":"(?s)b.*a","path":"basic"})", ok("1 results (searched 1 files):\n" + at("basic/a.txt") + ":2:beta")},
      {R"({"pattern":"(?i)BETA","path":"basic"})", ok("1 results (searched 1 files):\n" + at("basic/a.txt") + ":2:beta")},
      {R"({"pattern":"beta","path":"basic/a.txt"})", ok("1 results (searched 1 files):\n" + at("basic/a.txt") + ":2:beta")},
      {R"({"pattern":"beta","path":"nothing/here"})", ok("No matches found.")},
      {R"({"pattern":"beta","path":"link"})", ok("No matches found.")},
      {R"({"pattern":"^foo$","path":"crlf"})", ok("1 results (searched 1 files):\n" + at("crlf/c.txt") + ":1:foo")},
      {R"({"pattern":"x","path":"bad"})", ok("1 results (searched 1 files):\n" + at("bad/b.txt") + ":1:x\uFFFDy")},
      {R"({"pattern":"needle","path":"bin"})", ok("1 results (searched 1 files):\n" + at("bin/at8192") + ":2:needle")},
      {R"({"pattern":"a","path":"long/whole"})", ok("1 results (searched 1 files):\n" + at("long/whole") + ":1:" + std::string(500, 'a'))},
      {R"({"pattern":"b","path":"long/ascii"})",
       ok("1 results (searched 1 files):\n" + at("long/ascii") + ":1:" + std::string(500, 'b') + cut)},
      {R"({"pattern":"c","path":"long/wide"})",
       ok("1 results (searched 1 files):\n" + at("long/wide") + ":1:" + std::string(499, 'c') + cut)},
      {R"({"pattern":"^l(5|9)$","path":"ctx","context_lines":2})",
       ok("9 results (searched 1 files):\n" +
          [&] {
            std::string s;
            for (int i = 3; i <= 11; ++i) {
              if (i > 3) s += "\n";
              s += at("ctx/f.txt") + "-" + std::to_string(i) + (i == 5 || i == 9 ? ": " : "- ") + "l" + std::to_string(i);
            }
            return s;
          }())},
      {R"({"pattern":"^l(1|25)$","path":"ctx","context_lines":1})",
       ok("5 results (searched 1 files):\n" + at("ctx/f.txt") + "-1: l1\n" + at("ctx/f.txt") + "-2- l2\n--\n" +
          at("ctx/f.txt") + "-24- l24\n" + at("ctx/f.txt") + "-25: l25")},
      {R"({"pattern":"hit","path":"inc","include":"!*.ts"})", ok("No matches found.")},
      {R"({"pattern":"hit","path":"inc","include":"#*.ts"})", ok("No matches found.")},
      {R"({"pattern":"(","path":"basic"})", err("Invalid regex pattern: missing ): (")},
      {R"({"pattern":"(","path":"../x"})", err("Invalid regex pattern: missing ): (")},
      {R"({"pattern":"x","path":"../x"})", err("path must not escape project root")},
      {R"({"pattern":"x","context_lines":-2})",
       err("failed to parse tool arguments: invalid type: integer `-2`, expected u64 for field `context_lines`")},
  };
  for (const auto& c : cases) EXPECT_EQ(grep(c.args), c.answer) << c.args;

  const Answer bad_glob = grep(R"({"pattern":"hit","path":"inc","include":"[ab"})");
  EXPECT_TRUE(bad_glob.is_error);
  // Only the prefix is pinned, so the rest of the message may change freely.
  EXPECT_TRUE(bad_glob.text.starts_with("Invalid include glob: ")) << bad_glob;
}

// Files are named relative to the root, never by the host's path, and a name
// cannot add or forge a result line.
TEST_F(Grep, NamesFilesRelativelyOneNamePerLine) {
  std::vector<std::string> want;
  for (const auto& h : testing::kHostileNames) {
    root_.file(std::string("h/") + h.name, "needle\n");
    // The suffix is added before sorting because `sorted_body` sorts whole lines; sorting bare
    // names could order a name and its own prefix differently.
    want.push_back(std::string("h/") + h.shown + ":1:needle");
  }
  std::sort(want.begin(), want.end());
  std::string body = std::to_string(want.size()) + " results (searched " + std::to_string(want.size()) + " files):";
  for (const std::string& w : want) body += "\n" + w;
  EXPECT_EQ(sorted_body(grep(R"({"pattern":"needle","path":"h"})").text), body);
  // With no path the whole root is searched, and a glob without a slash finds the file in a
  // subfolder.
  EXPECT_EQ(grep(R"({"pattern":"beta","include":"a.txt"})"), ok("1 results (searched 1 files):\nbasic/a.txt:2:beta"));
}

TEST_F(Grep, IncludeGlobs) {
  const auto hits = [&](std::initializer_list<const char*> files) {
    std::string s = std::to_string(files.size()) + " results (searched " + std::to_string(files.size()) + " files):";
    std::vector<std::string> lines;
    for (const char* f : files) lines.push_back(at(f) + ":1:hit");
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) s += "\n" + l;
    return s;
  };
  EXPECT_EQ(sorted_body(grep(R"({"pattern":"hit","path":"inc","include":"*.{ts,tsx}"})").text),
            hits({"inc/a.ts", "inc/b.tsx", "inc/sub/d.ts"}));
  EXPECT_EQ(sorted_body(grep(R"({"pattern":"hit","path":"inc","include":"sub/*.ts"})").text), hits({"inc/sub/d.ts"}));
  // A blank include filters nothing, as if it were absent.
  EXPECT_EQ(sorted_body(grep(R"({"pattern":"hit","path":"inc","include":"  "})").text),
            hits({"inc/a.ts", "inc/b.tsx", "inc/c.js", "inc/sub/d.ts"}));
}

TEST_F(Grep, SeparatesGroupsAcrossFiles) {
  root_.file("two/a", "x\n");
  root_.file("two/b", "x\n");
  const Answer with = grep(R"({"pattern":"x","path":"two","context_lines":1})");
  // Takes the one line between header and separator. If the separator is missing, the length wraps
  // to a huge value that `substr` clamps, so the checks below fail with a message instead of an
  // exception.
  const std::string first = with.text.substr(with.text.find('\n') + 1, with.text.find("\n--\n") - with.text.find('\n') - 1);
  // Two matching lines and the `--` between them make 3: separators count as results.
  EXPECT_TRUE(with.text.starts_with("3 results (searched 2 files):\n")) << with;
  EXPECT_NE(with.text.find("\n--\n"), std::string::npos) << with;
  EXPECT_TRUE(first.ends_with("-1: x")) << with;
  EXPECT_EQ(grep(R"({"pattern":"x","path":"two"})").text.find("--"), std::string::npos);
}

TEST_F(Grep, StopsAt200Lines) {
  const std::string note = "\n\nStopped at 200 results; there may be more. Narrow the pattern, path or include glob.";
  // The empty pattern matches each line, so this file fills the cap exactly. The note appears even
  // though nothing was left out, hence its "may".
  const Answer exact = grep(R"({"pattern":"","path":"cap"})");
  EXPECT_TRUE(exact.text.starts_with("200 results (searched 1 files):\n" + at("cap/f.txt") + ":1:1\n")) << exact;
  EXPECT_TRUE(exact.text.ends_with(at("cap/f.txt") + ":200:200" + note)) << exact;
  root_.file("cap/g.txt", "more\n");
  // Either file may be walked first, so only the ending is certain.
  EXPECT_TRUE(grep(R"({"pattern":"","path":"cap"})").text.ends_with(note));

  // With context, the cap can fall right after a separator.
  const Answer ctx = grep(R"({"pattern":"hit","path":"capctx","context_lines":1})");
  EXPECT_TRUE(ctx.text.starts_with("200 results (searched 1 files):\n")) << ctx;
  EXPECT_TRUE(ctx.text.ends_with("\n--" + note)) << ctx;
}

// The search of a call that was abandoned ends at its next check.
TEST_F(Grep, SearchEndsOnceStopped) {
  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto re = std::make_shared<const re2::RE2>("beta");
  EXPECT_EQ(grep::grep_blocking(re, root_.path().native(), shown_dir(root_.path(), root_.path()), std::nullopt, 0, stop),
            "No matches found.");
  // The same call with the flag cleared finds `beta`, which proves that the empty answer above
  // came from the flag.
  stop->store(false);
  EXPECT_NE(grep::grep_blocking(re, root_.path().native(), shown_dir(root_.path(), root_.path()), std::nullopt, 0, stop),
            "No matches found.");
}

TEST_F(Grep, FileSizeLimitIsInclusive) {
  // Sparse files: the text comes first, zeros only past the binary probe.
  for (const auto& [name, size] : {std::pair{"exact", grep::kMaxFileBytes}, std::pair{"over", grep::kMaxFileBytes + 1}}) {
    // 7 + 9001 = 9008 bytes of text, more than the 8192 probed, so the zeros that `truncate`
    // appends do not make the file look binary.
    root_.file(std::string("size/") + name, "needle\n" + std::string(9000, 'x') + "\n");
    ASSERT_EQ(::truncate((root_.path() / "size" / name).c_str(), static_cast<off_t>(size)), 0);
  }
  // The file one byte over the limit is missing from the searched count too, not just from the
  // matches.
  EXPECT_EQ(grep(R"({"pattern":"needle","path":"size"})"),
            ok("1 results (searched 1 files):\n" + at("size/exact") + ":1:needle"));
}

}  // namespace
}  // namespace tolvo::agent::tools::files
