/*
 * Tests the catalog index from its writing to the tool's answer. The SkillSearch tests call the
 * search functions directly: hand-made index files go through search_catalog_index, and
 * write_catalog_index is judged by the bytes, inode and links it leaves on disk. The
 * SearchSkillsTool test then runs the gated tool on JSON arguments and compares the reply text and
 * error flag.
 */
#include "src/agent/tools/skills/search_skills.h"

#include <thread>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/agent/skills/search.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/tool_test_support.h"

namespace tolvo::agent::tools::skills {
namespace {

namespace fs = std::filesystem;
namespace search = agent::skills::search;
using search::SkillHit;
using testing::Answer;
using testing::TempRoot;
using testing::ToolRunner;

}  // namespace
}  // namespace tolvo::agent::tools::skills

namespace tolvo::agent::skills::search {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in SkillHit's own
// namespace; that is why the test namespace closes and reopens around it.
void PrintTo(const SkillHit& h, std::ostream* os) { *os << "{" << h.slug << ", " << h.description << ", " << h.score << "}"; }
}  // namespace tolvo::agent::skills::search

namespace tolvo::agent::tools::skills {
namespace {

// Makes one index line. nlohmann::json sorts its keys, so description comes before path here,
// while write_catalog_index puts path first: the reader has to accept either order.
std::string line(std::string_view path, std::string_view description) {
  return nlohmann::json{{"path", path}, {"description", description}, {"version", "1"}}.dump() + "\n";
}

// Each case is one index text, one query and the hits wanted, in order. The raw lines in the last
// case are typed by hand because `line` could not produce them: dump throws on invalid UTF-8, and
// a json object cannot hold the same key twice.
TEST(SkillSearch, ScoresLimitsAndCuts) {
  const std::string d240(240, 'd');
  // 331 characters with the blank at 130: the cut falls back to that blank and keeps the 130
  // letters. In early_blank the blank at 50 comes too soon, so the text is cut at 240 characters
  // instead.
  const std::string cut_at_blank = std::string(130, 'a') + " " + std::string(200, 'b');
  const std::string early_blank = std::string(50, 'a') + " " + std::string(250, 'b');
  // The limit must count characters and not bytes: 239 x's and one é make 240 and survive, and the
  // second é gives way to the ellipsis.
  const std::string wide = std::string(239, 'x') + "éé";  // 241 characters, 243 bytes
  // Two cases pin down ties. With limit 2 and lines c, a, b all at 70, b finds the list full and
  // is dropped, then a and c come out sorted by slug. A fourth line d at 75 pushes out c, the
  // greater slug among the lowest scores, and leaves d, a.
  struct Case {
    const char* what;
    std::string index;
    std::string query;
    uint64_t limit;
    std::vector<SkillHit> want;
  } cases[] = {
      {"blank query", line("a/b", "x"), "  ", 8, {}},
      {"stop words drop out", line("docs/guide", "the manual"), "The Guide", 8, {{"docs/guide", "the manual", 20}}},
      {"a query of stop words still matches the slug", line("a/the-x", "") + line("b/y", "the"), "the", 8,
       {{"a/the-x", "", 50}}},
      {"two letters: no substring rule", line("ml/ai", "email") + line("x/maid", "none"), "ai", 8,
       {{"ml/ai", "email", 25}}},
      {"repeated tokens count twice", line("marketing/seo-audit", "seo checks"), "seo seo", 8,
       {{"marketing/seo-audit", "seo checks", 50}}},
      {"whole slug", line("marketing/seo-audit", "marketing seo audit"), "Marketing/SEO-Audit", 8,
       {{"marketing/seo-audit", "marketing seo audit", 225}}},
      {"limit 0 is 1", line("a/seo", "") + line("b/seo", ""), "seo", 0, {{"a/seo", "", 70}}},
      {"equal scores at the boundary: earlier lines win", line("c/seo", "") + line("a/seo", "") + line("b/seo", ""),
       "seo", 2, {{"a/seo", "", 70}, {"c/seo", "", 70}}},
      {"a higher score replaces the greatest slug of the lowest",
       line("c/seo", "") + line("a/seo", "") + line("b/seo", "") + line("d/seo", "seo"), "seo", 2,
       {{"d/seo", "seo", 75}, {"a/seo", "", 70}}},
      {"240 characters stay whole", line("a/seo", d240), "seo", 8, {{"a/seo", d240, 70}}},
      {"241 characters are cut", line("a/seo", wide), "seo", 8, {{"a/seo", std::string(239, 'x') + "é…", 70}}},
      {"cut at the last blank", line("a/seo", cut_at_blank), "seo", 8,
       {{"a/seo", std::string(130, 'a') + "…", 70}}},
      {"a blank too early is ignored", line("a/seo", early_blank), "seo", 8,
       {{"a/seo", early_blank.substr(0, 240) + "…", 70}}},
      {"bad lines are skipped",
       "not json\n{\"description\":\"seo\"}\n{\"path\":\"a/seo\",\"path\":\"b/seo\"}\n{\"path\":\"Bad/seo\"}\n"
       "\xff\xfe\n\n" + line("ok/seo", "") + "{\"path\":\"x/seo\",\"extra\":1}\r\n",
       "seo", 8, {{"ok/seo", "", 70}, {"x/seo", "", 70}}},
  };
  for (const Case& c : cases) {
    TempRoot dir("skill_search");
    const fs::path index = dir.path() / search::kIndexFile;
    dir.file(search::kIndexFile, c.index);
    EXPECT_EQ(search::search_catalog_index(index, c.query, c.limit), c.want) << c.what;
  }
  std::string many;
  for (int i = 0; i < 30; ++i) many += line(fmt::format("s/seo-{:02}", i), "");
  TempRoot dir("skill_search");
  dir.file(search::kIndexFile, many);
  // Thirty lines match and 100 are asked for, yet 15 come back: the cap belongs to the search. A
  // missing file gives no hits rather than a failure.
  EXPECT_EQ(search::search_catalog_index(dir.path() / search::kIndexFile, "seo", 100).size(), 15u);
  EXPECT_TRUE(search::search_catalog_index(dir.path() / "missing.jsonl", "seo", 8).empty());
}

TEST(SkillSearch, IndexWriter) {
  TempRoot root("skill_index");
  const fs::path index = root.path() / "skills/__builtin" / search::kIndexFile;
  // The writer takes compatibility from the SKILL.md files beside the index: marketing/seo gains
  // "(requires: python3)", ops/empty gets it even with no body or description, and ops/broken,
  // whose front matter does not parse, gets nothing.
  root.file("skills/__builtin/marketing/seo/SKILL.md",
            "---\nname: seo\ndescription: d\ncompatibility: python3\n---\nBody\n");
  root.file("skills/__builtin/ops/py/SKILL.md", "---\nname: py\ndescription: d\ncompatibility: python3\n---\nBody\n");
  root.file("skills/__builtin/ops/empty/SKILL.md", "---\nname: empty\ndescription: d\ncompatibility: python3\n---\n");
  root.file("skills/__builtin/ops/broken/SKILL.md", "---\nname: [\n---\n");
  std::vector<proto::SkillCatalogEntry> entries;
  const auto add = [&entries](std::string path, std::string description, std::string version) {
    proto::SkillCatalogEntry e;
    e.set_path(std::move(path));
    e.set_description(std::move(description));
    e.set_version(std::move(version));
    entries.push_back(std::move(e));
  };
  // Path and description are trimmed, while the version is kept as given. The second marketing/seo
  // is dropped, ops/py already mentions python3 and so gets no suffix, and the last two have
  // unusable slugs and are skipped.
  add(" marketing/seo ", " Audit pages ", " 2 ");
  add("marketing/seo", "second copy", "3");
  add("ops/py", "Needs python3 here", "1");
  add("ops/empty", "", "");
  add("ops/broken", "Broken \"quoted\" é", "");
  add("Bad/slug", "x", "1");
  add("", "x", "1");
  ASSERT_TRUE(search::write_catalog_index(index, entries));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(index)), {}),
            "{\"path\":\"marketing/seo\",\"description\":\"Audit pages (requires: python3)\",\"version\":\" 2 \"}\n"
            "{\"path\":\"ops/py\",\"description\":\"Needs python3 here\",\"version\":\"1\"}\n"
            "{\"path\":\"ops/empty\",\"description\":\"(requires: python3)\",\"version\":\"\"}\n"
            "{\"path\":\"ops/broken\",\"description\":\"Broken \\\"quoted\\\" é\",\"version\":\"\"}\n");
  EXPECT_FALSE(fs::exists(fmt::format("{}.tmp", index.string())));
  // An empty list empties an existing index instead of leaving the old lines in place.
  ASSERT_TRUE(search::write_catalog_index(index, {}));
  EXPECT_EQ(fs::file_size(index), 0u);
  // A missing index stays missing while there is nothing to list, even when
  // every entry is skipped.
  const fs::path missing = root.path() / "other/__builtin" / search::kIndexFile;
  ASSERT_TRUE(search::write_catalog_index(missing, {}));
  ASSERT_TRUE(search::write_catalog_index(missing, std::vector<proto::SkillCatalogEntry>(entries.end() - 2, entries.end())));
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  EXPECT_TRUE(search::search_catalog_index(missing, "x", 5).empty());

  // The skills folder is within a command's reach: a link planted at the old
  // temporary name is not written through.
  root.file("victim", "victim");
  fs::create_symlink(root.path() / "victim", fmt::format("{}.tmp", index.string()));
  ASSERT_TRUE(search::write_catalog_index(index, entries));
  EXPECT_EQ(root.content("victim"), "victim");
  EXPECT_GT(fs::file_size(index), 0u);
}

TEST(SkillSearch, IndexWriterRewritesOnlyAChangedIndex) {
  TempRoot root("skill_index_same");
  const fs::path index = root.path() / search::kIndexFile;
  std::vector<proto::SkillCatalogEntry> entries(1);
  entries[0].set_path("ops/py");
  entries[0].set_version("1");
  // lstat looks at the index itself and not at a link's target. A replaced file shows a new inode,
  // which equal content could not reveal; 0 stands for a failed lstat.
  const auto inode = [&index] {
    struct stat st{};
    return ::lstat(index.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(search::write_catalog_index(index, entries));
  const std::string first = root.content(search::kIndexFile);
  const auto written = inode();
  ASSERT_TRUE(search::write_catalog_index(index, entries));
  EXPECT_EQ(inode(), written);  // the same lines: the file was not replaced

  entries[0].set_version("2");
  ASSERT_TRUE(search::write_catalog_index(index, entries));
  EXPECT_NE(root.content(search::kIndexFile), first);

  // A link to a file with the same lines is replaced by a file of its own.
  const std::string lines = root.content(search::kIndexFile);
  root.file("elsewhere", lines);
  fs::remove(index);
  fs::create_symlink(root.path() / "elsewhere", index);
  ASSERT_TRUE(search::write_catalog_index(index, entries));
  EXPECT_FALSE(fs::is_symlink(index));
  EXPECT_EQ(root.content(search::kIndexFile), lines);
}

TEST(SkillSearch, ConcurrentWritersNeverMixTheirLines) {
  TempRoot root("skill_index_race");
  const fs::path index = root.path() / search::kIndexFile;
  const auto entries_of = [](char tag) {
    std::vector<proto::SkillCatalogEntry> out;
    for (int i = 0; i < 200; ++i) {
      proto::SkillCatalogEntry e;
      e.set_path(fmt::format("{}/skill-{}", tag, i));
      out.push_back(std::move(e));
    }
    return out;
  };
  const auto a = entries_of('a'), b = entries_of('b');
  std::vector<std::thread> writers;
  // Two threads write each list, ten times over, so that writers with the same and with different
  // lines can overlap.
  for (const auto* list : {&a, &b, &a, &b}) {
    writers.emplace_back([&index, list] {
      for (int round = 0; round < 10; ++round) EXPECT_TRUE(search::write_catalog_index(index, *list));
    });
  }
  for (auto& t : writers) t.join();
  std::ifstream in(index);
  std::string l, first;
  int lines = 0;
  while (std::getline(in, l)) {
    // Ten characters are the nine of {"path":" and then the tag, a or b, so a line from the other
    // list would differ here.
    if (first.empty()) first = l.substr(0, 10);
    EXPECT_EQ(l.substr(0, 10), first);
    ++lines;
  }
  // Both lists have 200 entries, so a partial or doubled file fails whichever writer came last.
  EXPECT_EQ(lines, 200);
}

TEST(SearchSkillsTool, Replies) {
  TempRoot dir("search_skills_tool");
  const fs::path index = dir.path() / search::kIndexFile;
  std::string many;
  // Twenty seo slugs exceed both the default of 8 and the cap of 15, so the counts below show the
  // limit at work and not the size of the index.
  for (int i = 0; i < 20; ++i) many += line(fmt::format("s/seo-{:02}", i), "");
  dir.file(search::kIndexFile, line("tips/ab", "Use <b> & \"quotes\"") + many);
  Gated<SearchSkillsTool> tool{SearchSkillsTool(index), ToolGate()};
  Gated<SearchSkillsTool> no_index{SearchSkillsTool(dir.path() / "none.jsonl"), ToolGate()};
  ToolRunner runner;
  const auto count = [](const Answer& a) {
    size_t n = 0;
    for (size_t at = a.text.find("<skill>"); at != std::string::npos; at = a.text.find("<skill>", at + 1)) ++n;
    return n;
  };
  struct Case {
    std::string args;
    size_t hits;
  } counts[] = {
      {R"({"query":"seo"})", 8}, {R"({"query":"seo","limit":0})", 8}, {R"({"query":"seo","limit":-4})", 8},
      {R"({"query":"seo","limit":null})", 8}, {R"({"query":"seo","limit":3})", 3}, {R"({"query":"seo","limit":50})", 15},
  };
  for (const Case& c : counts) EXPECT_EQ(count(runner.call(tool, c.args)), c.hits) << c.args;

  EXPECT_EQ(runner.call(tool, R"({"query":"  tips <b> "})"),
            (Answer{"Workspace catalog matches for `tips <b>`. Call `load_skill` with `name` to load instructions.\n"
                    "  <skill>\n    <name>tips/ab</name>\n"
                    "    <description>Use &lt;b&gt; &amp; \"quotes\"</description>\n  </skill>\n",
                    false}));
  const Answer none{"No workspace catalog skills matched `nothing here`. Retry with a broader query, or use a platform "
                    "tool (generate_image, websearch, run_tool) if the task does not need a playbook.",
                    false};
  EXPECT_EQ(runner.call(tool, R"({"query":" nothing here "})"), none);
  // A missing index reads the same as a search without matches, error flag included.
  EXPECT_EQ(runner.call(no_index, R"({"query":"nothing here"})"), none);
  EXPECT_EQ(runner.call(tool, R"({"query":"  "})"), (Answer{"query is required", true}));
  // A fractional limit is refused, not rounded to 1 or 2.
  EXPECT_EQ(runner.call(tool, R"({"query":"x","limit":1.5})").is_error, true);
}

}  // namespace
}  // namespace tolvo::agent::tools::skills
