/*
 * Runs the edit tool from JSON arguments to the bytes on disk. The tests write a file under a
 * temporary root, send a call through the runner to the gated tool, then check the answer and what
 * the file holds afterwards, because a right message could hide a wrong write. Beyond matching and
 * refusals they pin what a rewrite must preserve: inode, mode, links and, when the write fails,
 * the old content. The failing write needs a process-wide limit, so it runs in a child process
 * that reports through its exit code.
 */
#include "src/agent/tools/files/edit.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "src/agent/tools/tool_test_support.h"

namespace tolvo::agent::tools::files {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::err;
using testing::ok;

// A block text of (search, replace) pairs.
std::string blocks(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  std::string out;
  // The line feed added after each text belongs to the marker format, not to the text. A search of
  // "drop\n" is therefore written as "drop" and an empty line, and an empty replacement as one
  // empty line.
  for (const auto& [s, r] : pairs) out += "<<<<<<< SEARCH\n" + s + "\n=======\n" + r + "\n>>>>>>> REPLACE\n";
  return out;
}

// Going through the JSON writer escapes the line feeds in the block. Calls with an absent or null
// block are written as raw JSON instead.
std::string args(const std::string& path, const std::string& block) {
  json::Json a = json::Json::object();
  a["path"] = path;
  a["block"] = block;
  return json::dump(a);
}

class Edit : public ::testing::Test {
 protected:
  Answer edit(const std::string& path, const std::string& block) { return runner_.call(tool_, args(path, block)); }

  // Must stay declared before tool_, whose initialiser reads root_.path(); members are initialised
  // in declaration order.
  testing::TempRoot root_{"edit_test"};
  testing::ToolRunner runner_;
  Gated<ScopedEditTool> tool_{ScopedEditTool(root_.path(), {}, ToolState(false)), ToolGate()};
};

TEST_F(Edit, AppliesLocatedBlocks) {
  // Some rows pin range edges. "abc" and "def" cover bytes 0 to 3 and 3 to 6 of "abcdef", and
  // touching like that is no overlap. In the normalised row the range covers the four leading and
  // two trailing spaces as well, so "baz();" ends up without either. In the CRLF row the
  // replacement's line feeds are written as "\r\n", including the one before the added third line.
  const struct {
    const char* what;
    std::string before;
    std::string block;
    Answer answer;
    std::string after;
  } cases[] = {
      {"one exact block", "alpha\nbeta\n", blocks({{"beta", "gamma"}}), ok("Applied 1 edit(s) to f.txt"),
       "alpha\ngamma\n"},
      {"crlf file, lf block", "one\r\ntwo\r\nthree\r\n", blocks({{"one\ntwo", "1\n2\n2b"}}),
       ok("Applied 1 edit(s) to f.txt"), "1\r\n2\r\n2b\r\nthree\r\n"},
      {"mixed breaks stay as they are", "one\r\ntwo\nthree\n", blocks({{"two\nthree", "2\n3"}}),
       ok("Applied 1 edit(s) to f.txt"), "one\r\n2\n3\n"},
      {"touching blocks", "abcdef", blocks({{"abc", "X"}, {"def", "Y"}}), ok("Applied 2 edit(s) to f.txt"), "XY"},
      {"empty replace deletes", "keep\ndrop\n", blocks({{"drop\n", ""}}), ok("Applied 1 edit(s) to f.txt"),
       "keep\n"},
      {"two empty lines search a line feed", "a\nb", "<<<<<<< SEARCH\n\n\n=======\n-\n>>>>>>> REPLACE\n",
       ok("Applied 1 edit(s) to f.txt"), "a-b"},
      {"a second divider belongs to the replacement", "x",
       "<<<<<<< SEARCH\nx\n=======\ny\n=======\nz\n>>>>>>> REPLACE", ok("Applied 1 edit(s) to f.txt"),
       "y\n=======\nz"},
      {"normalized match", "    foo();  \nbar\n", blocks({{"\tfoo();", "baz();"}}),
       ok("Applied 1 edit(s) to f.txt\n  Note: matched after whitespace normalization"), "baz();\nbar\n"},
  };
  for (const auto& c : cases) {
    // Written anew for each row, so no row sees the result of the one before.
    root_.file("f.txt", c.before);
    EXPECT_EQ(edit("f.txt", c.block), c.answer) << c.what;
    EXPECT_EQ(root_.content("f.txt"), c.after) << c.what;
  }
}

TEST_F(Edit, FuzzyMatchAddsItsNote) {
  // 30 characters per line; 9 changed of 90 in the normalised window.
  const std::string l1(30, 'a'), l2(29, 'b'), l3(29, 'c');
  // Nine letters are swapped and the line length stays 30, so neither the exact nor the normalised
  // search can hit and only the fuzzy one is left. The range starts after "head\n" and stops
  // before the third line's break, which keeps "tail" on its own line.
  root_.file("f.txt", "head\nxxxxxxxxx" + l1.substr(9) + "\n" + l2 + "\n" + l3 + "\ntail\n");
  EXPECT_EQ(edit("f.txt", blocks({{l1 + "\n" + l2 + "\n" + l3, "new"}})),
            ok("Applied 1 edit(s) to f.txt\n  Note: fuzzy match, 90% similarity"));
  EXPECT_EQ(root_.content("f.txt"), "head\nnew\ntail\n");
}

TEST_F(Edit, RefusalsLeaveTheFileUnchanged) {
  const std::string before = "x = 1\nx = 1; x = 1\nend\n";
  const struct {
    const char* what;
    std::string path;
    std::string block;
    std::string text;
  } cases[] = {
      {"three exact matches", "f.txt", blocks({{"x = 1", "y"}}),
       "search text matched 3 times in f.txt:\n  Line 1: x = 1\n  Line 2: x = 1; x = 1\n  Line 2: x = 1; x = "
       "1\n\nAdd more surrounding context to the SEARCH block to make it unique."},
      {"a second block only in the first's replacement", "f.txt", blocks({{"end", "fin"}, {"fin", "z"}}),
       "Block 2: search text not found in 'f.txt'.\nRead the file and copy the exact text for the SEARCH block, "
       "ensuring whitespace and indentation match."},
      {"the same search twice", "f.txt", blocks({{"end", "a"}, {"end", "b"}}),
       "Two blocks match overlapping text. Merge them into one block and retry."},
      {"overlapping blocks", "f.txt", blocks({{"1; x", "a"}, {"x = 1; x", "b"}}),
       "Two blocks match overlapping text. Merge them into one block and retry."},
      {"empty search", "f.txt", "<<<<<<< SEARCH\n\n=======\nx\n>>>>>>> REPLACE",
       "Block 1 has empty search text. Each block must have a non-empty SEARCH section."},
      {"no markers", "f.txt", "just text",
       "No SEARCH/REPLACE blocks found. Use format:\n<<<<<<< SEARCH\nexisting code to find\n=======\nreplacement "
       "code\n>>>>>>> REPLACE\n\nMultiple blocks can be included for editing different parts of the same file."},
      {"unclosed", "f.txt", "<<<<<<< SEARCH\nend\n=======\n",
       "Unclosed SEARCH/REPLACE block. Each block must end with >>>>>>> REPLACE."},
      {"nested", "f.txt", "<<<<<<< SEARCH\nend\n<<<<<<< SEARCH\n",
       "Nested SEARCH/REPLACE block detected. Close each block with >>>>>>> REPLACE before starting a new one."},
      {"not similar", "f.txt", blocks({{"completely different text here", "z"}}),
       "search text not found in 'f.txt'.\nRead the file and copy the exact text for the SEARCH block, ensuring "
       "whitespace and indentation match."},
      {"close but not enough (12/13 rounds up to 85)", "f.txt", blocks({{"x = 1; y = 2", "z"}}),
       "search text not found in 'f.txt'. Closest match at line 2, 85% similar:\n  x = 1; y = 2\n\nRead the file "
       "around that area, copy the exact text, and retry the edit."},
      {"missing file before the missing block", "missing.txt", "", "File not found."},
  };
  for (const auto& c : cases) {
    root_.file("f.txt", before);
    EXPECT_EQ(edit(c.path, c.block), err(c.text)) << c.what;
    EXPECT_EQ(root_.content("f.txt"), before) << c.what;
  }
  // A missing file is reported ahead of a missing block, just as it is ahead of an empty one in
  // the table. The null block below is sent with an existing file to reach the other message.
  EXPECT_EQ(runner_.call(tool_, R"({"path":"missing.txt"})"), err("File not found."));
  EXPECT_EQ(runner_.call(tool_, R"({"path":"f.txt","block":null})"),
            err("Provide 'block' with one or more SEARCH/REPLACE blocks."));
  // The byte 0xFF occurs in no valid UTF-8 text.
  root_.file("bad.txt", "\xff");
  EXPECT_EQ(edit("bad.txt", blocks({{"a", "b"}})),
            err("'bad.txt' is not UTF-8 text; editing it would corrupt it. Use bash for binary or non-UTF-8 files."));
  EXPECT_EQ(root_.content("bad.txt"), "\xff");
}

// A file above the limit is refused before it is read: a sparse one costs
// nothing.
TEST_F(Edit, RefusesAFileAboveTheLimit) {
  root_.file("big.txt", "");
  // One byte over is the smallest size that must be refused.
  fs::resize_file(root_.path() / "big.txt", edit::kMaxFileBytes + 1);
  EXPECT_EQ(edit("big.txt", blocks({{"a", "b"}})),
            err(file_too_large_error(edit::kMaxFileBytes + 1, edit::kMaxFileBytes)));
  // Comparing the size avoids reading 4 MiB back.
  EXPECT_EQ(fs::file_size(root_.path() / "big.txt"), edit::kMaxFileBytes + 1);
}

// The occurrence list names at most 20 places and counts the rest, and the
// failure stays the tool's own text however long the file's lines are.
TEST_F(Edit, ListsAFewOfManyMatches) {
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "x\n";
  root_.file("f.txt", lines);
  std::string listed;
  for (int i = 1; i <= 20; ++i) listed += "  Line " + std::to_string(i) + ": x\n";
  EXPECT_EQ(edit("f.txt", blocks({{"x", "y"}})),
            err("search text matched 30 times in f.txt:\n" + listed +
                "  and 10 more\n\nAdd more surrounding context to the SEARCH block to make it unique."));

  // One line with 300000 matches, so every entry quotes the same line, cut to 100 characters. An
  // entry takes 10 + 100 + 1 = 111 bytes, and twenty would take 2220, over the 2000 allowed below.
  // The list has to stop before its usual 20 entries.
  root_.file("f.txt", std::string(300000, 'a'));
  const Answer long_line = edit("f.txt", blocks({{"a", "b"}}));
  ASSERT_TRUE(long_line.is_error);
  EXPECT_LE(long_line.text.size(), 2000u);
  EXPECT_TRUE(long_line.text.starts_with("search text matched 300000 times in f.txt:\n  Line 1: " +
                                         std::string(100, 'a') + "\n"))
      << long_line.text;
  // The entries are counted rather than fixed, so the test holds however many fit. What it demands
  // is that the listed ones and the "more" figure add up to 300000.
  size_t entries = 0;
  for (size_t at = long_line.text.find("  Line 1: "); at != std::string::npos;
       at = long_line.text.find("  Line 1: ", at + 1)) {
    ++entries;
  }
  EXPECT_NE(long_line.text.find("\n  and " + std::to_string(300000 - entries) + " more\n\n"), std::string::npos)
      << long_line.text;
}

TEST_F(Edit, RewritesInPlace) {
  root_.file("f.txt", "old\n");
  // Both names share one inode. Renaming a new file over f.txt would leave link.txt with the old
  // text and change the inode number compared below.
  fs::create_hard_link(root_.path() / "f.txt", root_.path() / "link.txt");
  ::chmod((root_.path() / "f.txt").c_str(), 0640);
  struct stat before {};
  ::stat((root_.path() / "f.txt").c_str(), &before);
  EXPECT_FALSE(edit("f.txt", blocks({{"old", "new"}})).is_error);
  struct stat after {};
  ::stat((root_.path() / "f.txt").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(root_.content("link.txt"), "new\n");
}

// What points at the file stays: its mode, a link to it, a folder the host
// may not write into (where the file itself is writable).
TEST_F(Edit, ReplacesTheFileAndKeepsWhatPointsAtIt) {
  const struct {
    const char* what;
    std::string path;  // edited
    std::string file;  // holds the content
    std::function<void()> setup;
  } cases[] = {
      {"mode", "m.txt", "m.txt", [&] { ::chmod((root_.path() / "m.txt").c_str(), 0751); }},
      {"link", "l.txt", "sub/target.txt", [&] { fs::create_symlink("sub/target.txt", root_.path() / "l.txt"); }},
      {"read-only folder", "ro/f.txt", "ro/f.txt", [&] { ::chmod((root_.path() / "ro").c_str(), 0555); }},
  };
  for (const auto& c : cases) {
    // The file has to exist before setup runs: chmod needs it there, and nothing can be created in
    // "ro" once its write bits are gone. Those bits are restored after the loop so that the
    // folder's content can be deleted.
    root_.file(c.file, "old\n");
    c.setup();
    struct stat before {};
    ::stat((root_.path() / c.path).c_str(), &before);
    EXPECT_EQ(edit(c.path, blocks({{"old", "new"}})), ok("Applied 1 edit(s) to " + c.path)) << c.what;
    EXPECT_EQ(root_.content(c.file), "new\n") << c.what;
    // stat follows links, so the link row compares the target's mode before and after.
    struct stat after {};
    ::stat((root_.path() / c.path).c_str(), &after);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    // is_symlink looks at the path itself. Only the link row has a path that differs from its
    // file, so this expects a link there and a regular file elsewhere.
    EXPECT_EQ(fs::is_symlink(root_.path() / c.path), c.path != c.file) << c.what;
  }
  ::chmod((root_.path() / "ro").c_str(), 0755);
}

// Run in a child: a rewrite that grows past RLIMIT_FSIZE fails and leaves
// the original byte for byte, also when the original is already past the
// limit (the bytes could not be put back). Exits 0 when both hold.
[[noreturn]] void edit_past_the_size_limit(const fs::path& root, size_t original_size, bool linked) {
  ::signal(SIGXFSZ, SIG_IGN);
  const std::string original(original_size, 'o');
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the limit applies and before the tool reads it.
  std::ofstream(root / "f.txt", std::ios::binary) << original;
  if (linked) fs::create_hard_link(root / "f.txt", root / "other.txt");
  // Set only after the original is written, as 200 bytes would not fit under 150. With SIGXFSZ
  // ignored, a write past the limit fails with EFBIG, error 27 on Linux, instead of killing the
  // process. The hard limit drops too and an unprivileged process cannot raise it again, hence the
  // child.
  const struct rlimit limit = {150, 150};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  testing::ToolRunner runner;
  Gated<ScopedEditTool> tool(ScopedEditTool(root, {}, ToolState(false)), ToolGate());
  // The search is the whole original, so the new content is 300 bytes and exceeds the limit
  // whether the original had 100 or 200.
  const Answer a = runner.call(tool, args("f.txt", blocks({{original, std::string(300, 'n')}})));
  std::ifstream in(root / "f.txt", std::ios::binary);
  const std::string now(std::istreambuf_iterator<char>(in), {});
  std::error_code ec;
  // Runs after the content was read into `now`. The error_code overload keeps a failed cleanup
  // from throwing and changing the exit status.
  fs::remove_all(root, ec);  // the child's own folder: _Exit runs no destructor
  std::_Exit(a == err("File too large (os error 27)") && now == original ? 0 : 1);
}

TEST(EditLimit, AFailedRewriteLeavesTheOriginal) {
  // In this style the child starts the test binary again and runs this test up to its own
  // EXPECT_EXIT, so it builds a temporary root of its own instead of sharing the parent's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With 100 bytes, a rewrite that failed halfway could still put the old text back under the
  // limit of 150. With 200 it could not, so the failure has to come before the original is
  // touched. The linked row demands the same for a file with a second name.
  const struct {
    const char* what;
    size_t original;
    bool linked;
  } cases[] = {
      {"within the limit", 100, false},
      {"past the limit", 200, false},
      {"hard-linked, past the limit", 200, true},
  };
  for (const auto& c : cases) {
    testing::TempRoot root("edit_limit_test");
    // The empty pattern accepts whatever the child prints; only exit code 0 counts.
    EXPECT_EXIT(edit_past_the_size_limit(root.path(), c.original, c.linked), ::testing::ExitedWithCode(0), "")
        << c.what;
  }
}

}  // namespace
}  // namespace tolvo::agent::tools::files
