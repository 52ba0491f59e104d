#include "src/agent/tools/files/list_dir.h"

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
  Gated<ScopedListDirTool> tool_{ScopedListDirTool(root_.path(), {}), ToolGate()};
};

TEST_F(ListDir, SortsDirectoriesAndLinksFirstAndPads) {
  root_.file("d/src/one", "");
  root_.file("d/src/.two", "");
  root_.file("d/src/three", "");
  root_.file("d/a.txt", "twelve bytes");
  root_.file("d/B.md", std::string(2048, 'b'));
  root_.file("d/é", "");
  fs::create_symlink("a.txt", root_.path() / "d/lnk");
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
  std::sort(rows.begin(), rows.end());
  size_t width = 0;
  for (const std::string& r : rows) width = std::max(width, r.size());
  std::string want = "Listing h:\n";
  for (const std::string& r : rows) want += "  [file]  " + r + std::string(width - r.size(), ' ') + "  0 B\n";
  EXPECT_EQ(list(R"({"path":"h"})"), ok(want));
  // The listed folder's own name is escaped too.
  root_.file("d\nx/f", "");
  EXPECT_EQ(list(R"({"path":"d\nx"})"), ok("Listing d\\nx:\n  [file]  f  0 B\n"));
}

TEST_F(ListDir, EmptyListings) {
  root_.file("f.txt", "x");
  root_.file("ign/.ignore", "*\n");
  fs::create_directories(root_.path() / "empty");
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
