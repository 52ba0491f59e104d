/*
 * Runs the file-name search through its gate with JSON arguments and checks the answer text. The
 * fixture builds a small tree in a temporary root before each test, and later tests add their own
 * folders beside it, which they select by path or by a pattern that the fixture's names cannot
 * match.
 */
#include "src/agent/tools/files/find_files.h"

#include <gtest/gtest.h>

#include "src/agent/tools/tool_test_support.h"

namespace tolvo::agent::tools::files {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::err;
using testing::ok;

class FindFiles : public ::testing::Test {
 protected:
  // The names vary where `apple` sits, its case, and whether only the folder carries it; the last
  // lies in a folder the walk skips.
  FindFiles() {
    for (const char* f : {"apple.txt", "pineapple.md", "xapplex", "Apple.txt", "dir_apple/inner.txt",
                          "dir_apple/apple2", ".hidden_apple", "node_modules/apple.js"}) {
      root_.file(std::string("t/") + f, "");
    }
    // Matches by name but is a symbolic link, not a regular file, so no expected list has it.
    fs::create_symlink(root_.path() / "t/apple.txt", root_.path() / "t/apple_link");
  }
  Answer find(const std::string& args) { return runner_.call(tool_, args); }
  // Sorts as the tool does, by bytes, so callers may list names in any order: `t/apple.txt` and
  // `t/Apple.txt` give `2 files found:` with `t/Apple.txt` first.
  std::string found(std::initializer_list<const char*> rels) const {
    std::vector<std::string> paths;
    for (const char* r : rels) paths.push_back(r);
    std::sort(paths.begin(), paths.end());
    std::string s = std::to_string(paths.size()) + " files found:";
    for (const auto& p : paths) s += "\n" + p;
    return s;
  }

  testing::TempRoot root_{"find_files_test"};
  testing::ToolRunner runner_;
  // Declared after `root_` because its initialiser reads the root's path, and members are built in
  // declaration order.
  Gated<ScopedFindFilesTool> tool_{ScopedFindFilesTool(root_.path(), {}), ToolGate()};
};

// A path that does not exist gives the plain no-match answer, not an error; a path naming a file
// searches that file alone.
TEST_F(FindFiles, AnswersByTable) {
  const struct {
    std::string args;
    Answer answer;
  } cases[] = {
      {R"({"pattern":"apple","path":"t"})",
       ok(found({"t/apple.txt", "t/pineapple.md", "t/xapplex", "t/dir_apple/apple2", "t/.hidden_apple"}))},
      {R"({"pattern":"^apple","path":"t"})", ok(found({"t/apple.txt", "t/dir_apple/apple2"}))},
      {R"({"pattern":"(?i)^apple\\.","path":"t"})", ok(found({"t/apple.txt", "t/Apple.txt"}))},
      {R"({"pattern":"dir_apple/","path":"t"})", ok("No files found matching the pattern.")},
      {R"({"pattern":"apple","path":"t/apple.txt"})", ok(found({"t/apple.txt"}))},
      {R"({"pattern":"pear","path":"t/apple.txt"})", ok("No files found matching the pattern.")},
      {R"({"pattern":"apple","path":"t/none"})", ok("No files found matching the pattern.")},
      {R"({"pattern":"(","path":"t"})", err("Invalid regex: missing ): (")},
      {R"({"pattern":"a","path":"/etc"})",
       err("Path '/etc' is outside the project working directory. Pass a path relative to the project root, e.g. "
           "'ai-latest-news.html' or 'docs/notes.md' — never host absolute paths like /home/... or /Users/....")},
      {R"({"path":"t"})", err("failed to parse tool arguments: missing field `pattern`")},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.args), c.answer) << c.args;
}

// Paths are relative to the root, never the host's, and a name cannot add a row.
TEST_F(FindFiles, ShowsRelativePathsOneNamePerRow) {
  std::vector<std::string> want;
  for (const auto& h : testing::kHostileNames) {
    root_.file(std::string("h/") + h.name, "");
    want.push_back(std::string("h/") + h.shown);
  }
  root_.file("h/plain", "");
  want.push_back("h/plain");
  // Sorted by shown form, as the tool converts names before it sorts; raw names could order
  // differently.
  std::sort(want.begin(), want.end());
  std::string body = std::to_string(want.size()) + " files found:";
  for (const std::string& w : want) body += "\n" + w;
  EXPECT_EQ(find(R"({"pattern":"","path":"h"})"), ok(body));
  EXPECT_EQ(find(R"({"pattern":"^plain$"})"), ok("1 files found:\nh/plain"));
  EXPECT_EQ(find(R"({"pattern":"^plain$","path":"h/plain"})"), ok("1 files found:\nh/plain"));
}

TEST_F(FindFiles, StopsAt200InWalkOrderThenSorts) {
  const std::string note = "\n\nStopped at 200 files; there may be more. Narrow the pattern or path.";
  for (int i = 0; i < 200; ++i) root_.file("many/f" + std::to_string(i), "");
  // Exactly 200 files already trigger the notice, because the cap is tested without looking for
  // another file.
  const Answer exact = find(R"({"pattern":"","path":"many"})");
  EXPECT_TRUE(exact.text.starts_with("200 files found:\n")) << exact;
  EXPECT_TRUE(exact.text.ends_with(note));
  for (int i = 200; i < 250; ++i) root_.file("many/f" + std::to_string(i), "");
  const Answer capped = find(R"({"pattern":"","path":"many"})");
  // Must hold before the text is trimmed, since the length subtraction below would wrap on an
  // answer shorter than the note.
  ASSERT_TRUE(capped.text.ends_with(note));
  std::vector<std::string> lines;
  std::istringstream in(capped.text.substr(0, capped.text.size() - note.size()));
  std::string line;
  // Drops the heading, so that only paths are counted.
  std::getline(in, line);
  while (std::getline(in, line)) lines.push_back(line);
  EXPECT_EQ(lines.size(), 200u);
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
}

}  // namespace
}  // namespace tolvo::agent::tools::files
