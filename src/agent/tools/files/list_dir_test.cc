/*
 * Checks `list_dir` by comparing whole listings, padding and trailing spaces included, for small
 * trees that each test builds under a temporary root. The size formatter is tested on its own. The
 * large listings check just the start, the end and the number of lines, with figures derived from
 * the caps, so most of them follow when a cap is changed.
 */
#include "src/agent/tools/files/list_dir.h"

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "src/agent/tools/tool_test_support.h"

namespace tolvo::agent::tools::files {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::err;
using testing::ok;

TEST(HumanSize, ByTable) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},      {1024, "1.0 KB"},        {2048, "2.0 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {5ull << 40, "5120.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_dir::human_size(c.bytes), c.text) << c.bytes;
}

class ListDir : public ::testing::Test {
 protected:
  Answer list(const std::string& args) { return runner_.call(tool_, args); }

  testing::TempRoot root_{"list_dir_test"};
  testing::ToolRunner runner_;
  // Built from `root_`, which must therefore be declared first.
  Gated<ScopedListDirTool> tool_{ScopedListDirTool(root_.path(), {}), ToolGate()};
};

TEST_F(ListDir, SortsDirectoriesAndLinksFirstAndPads) {
  root_.file("d/src/one", "");
  // Hidden, yet counted: `src` shows 3.
  root_.file("d/src/.two", "");
  root_.file("d/src/three", "");
  root_.file("d/a.txt", "twelve bytes");
  root_.file("d/B.md", std::string(2048, 'b'));
  root_.file("d/é", "");
  // The link points at a regular file but is listed among the directories, as `link` and without a
  // size.
  fs::create_symlink("a.txt", root_.path() / "d/lnk");
  // The longest name, `a.txt`, sets the width to 5. `é` gets four spaces of padding, not three,
  // because padding counts characters.
  EXPECT_EQ(list(R"({"path":"d"})"), ok("Listing d:\n"
                                        "  [link]  lnk  \n"
                                        "  [dir(3)]  src  \n"
                                        "  [file]  B.md   2.0 KB\n"
                                        "  [file]  a.txt  12 B\n"
                                        "  [file]  é      0 B\n"));
}

TEST_F(ListDir, HonoursIgnoreFilesButCountsEverything) {
  root_.file(".gitignore", "top_ignored\n");
  root_.file("d/.gitignore", "ignored.txt\n");
  root_.file("d/ignored.txt", "");
  root_.file("d/top_ignored", "");  // a parent's .gitignore does not hide it here
  root_.file("d/.hidden", "");
  // Hidden by the rule in `d/.gitignore`, but `sub` still shows 1, since the count ignores such
  // rules.
  root_.file("d/sub/ignored.txt", "");
  root_.file("d/target/x", "");
  root_.file("d/node_modules/x", "");
  EXPECT_EQ(list(R"({"path":"d"})"), ok("Listing d:\n"
                                        "  [dir(1)]  sub        \n"
                                        "  [file]  .gitignore   12 B\n"
                                        "  [file]  .hidden      0 B\n"
                                        "  [file]  top_ignored  0 B\n"));
}

TEST_F(ListDir, ANameCannotAddARow) {
  std::vector<std::string> rows;
  for (const auto& h : testing::kHostileNames) {
    root_.file(std::string("h/") + h.name, "");
    rows.push_back(h.shown);
  }
  // All entries are files, so the tool orders them by name alone, and by the escaped name, which
  // is what `rows` holds.
  std::sort(rows.begin(), rows.end());
  size_t width = 0;
  for (const std::string& r : rows) width = std::max(width, r.size());
  std::string want = "Listing h:\n";
  // Padding by bytes agrees with the tool's padding by characters as long as the shown names are
  // ASCII and no longer than kMaxPadWidth.
  for (const std::string& r : rows) want += "  [file]  " + r + std::string(width - r.size(), ' ') + "  0 B\n";
  EXPECT_EQ(list(R"({"path":"h"})"), ok(want));
  // The listed folder's own name is escaped too.
  root_.file("d\nx/f", "");
  // In the raw string `\n` is a JSON escape and reaches the tool as a real newline; the answer
  // must show a backslash and an `n`.
  EXPECT_EQ(list(R"({"path":"d\nx"})"), ok("Listing d\\nx:\n  [file]  f  0 B\n"));
}

// A listing shows the first entries in its order and counts the rest; a
// long name pads the others only up to the cap.
TEST_F(ListDir, ShowsTheFirstEntriesAndCountsTheRest) {
  // With the two directories below this makes 507 entries, 7 over the cap.
  const size_t files = list_dir::kMaxEntries + 5;
  for (size_t i = 0; i < files; ++i) {
    char name[16];
    // Zero padding makes name order equal number order, so the last file shown can be computed.
    std::snprintf(name, sizeof name, "many/f%04zu", i);
    root_.file(name, "");
  }
  fs::create_directories(root_.path() / "many/d1");
  fs::create_directories(root_.path() / "many/d2");
  const Answer a = list(R"({"path":"many"})");
  ASSERT_FALSE(a.is_error);
  EXPECT_TRUE(a.text.starts_with("Listing many:\n  [dir(0)]  d1   \n  [dir(0)]  d2   \n  [file]  f0000  0 B\n"))
      << a.text.substr(0, 200);
  char last[32];
  // Two of the 500 rows go to `d1` and `d2`, leaving 498 files: f0000 to f0497.
  std::snprintf(last, sizeof last, "  [file]  f%04zu  0 B\n", list_dir::kMaxEntries - 3);
  EXPECT_TRUE(a.text.ends_with(std::string(last) +
                               "(7 more entries not shown. List a subdirectory, or use find_files with a pattern.)\n"))
      << a.text.substr(a.text.size() - 300);
  // The extra two are the header and the closing line.
  EXPECT_EQ(static_cast<size_t>(std::count(a.text.begin(), a.text.end(), '\n')), list_dir::kMaxEntries + 2);

  // Long names: the lines stop at the byte cap, and the rest are counted.
  for (size_t i = 0; i < list_dir::kMaxEntries; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "long/%04zu", i);
    // Names of 204 bytes make rows of 220, so about 272 fit into 60000 bytes and the byte cap
    // takes effect before the entry cap.
    root_.file(name + std::string(200, 'n'), "");
  }
  const Answer long_names = list(R"({"path":"long"})");
  ASSERT_FALSE(long_names.is_error);
  // The closing line is written after the cap is checked; the 100 bytes leave room for it.
  EXPECT_LE(long_names.text.size(), list_dir::kMaxListingBytes + 100);
  const size_t rows = static_cast<size_t>(std::count(long_names.text.begin(), long_names.text.end(), '\n')) - 2;
  EXPECT_TRUE(long_names.text.ends_with("(" + std::to_string(list_dir::kMaxEntries - rows) +
                                        " more entries not shown. List a subdirectory, or use find_files with a "
                                        "pattern.)\n"))
      << long_names.text.substr(long_names.text.size() - 300);

  const std::string long_name(100, 'n');
  root_.file("pad/a", "");
  root_.file("pad/" + long_name, "");
  // The 100-byte name would set the width, but it is capped at 60: `a` gets 59 spaces and the long
  // name none.
  EXPECT_EQ(list(R"({"path":"pad"})"), ok("Listing pad:\n  [file]  a" + std::string(list_dir::kMaxPadWidth - 1, ' ') +
                                          "  0 B\n  [file]  " + long_name + "  0 B\n"));
}

TEST_F(ListDir, EmptyListings) {
  root_.file("f.txt", "x");
  // The pattern hides the `.ignore` file itself too, so `ign` lists as empty while the root
  // listing still shows it as `dir(1)`.
  root_.file("ign/.ignore", "*\n");
  fs::create_directories(root_.path() / "empty");
  // A missing folder and a path to a file answer like an empty folder, not with an error. A null
  // path, or null in place of the arguments, lists the root as `.`.
  const struct {
    const char* args;
    Answer answer;
  } cases[] = {
      {R"({"path":"empty"})", ok("Listing empty:\n(empty directory)")},
      {R"({"path":"ign"})", ok("Listing ign:\n(empty directory)")},
      {R"({"path":"missing"})", ok("Listing missing:\n(empty directory)")},
      {R"({"path":"f.txt"})", ok("Listing f.txt:\n(empty directory)")},
      {R"({"path":null})", ok("Listing .:\n  [dir(0)]  empty\n  [dir(1)]  ign  \n  [file]  f.txt  1 B\n")},
      {"null", ok("Listing .:\n  [dir(0)]  empty\n  [dir(1)]  ign  \n  [file]  f.txt  1 B\n")},
      {R"({"path":"../up"})", err("path must not escape project root")},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.args), c.answer) << c.args;
}

}  // namespace
}  // namespace tolvo::agent::tools::files
