/*
 * Checks the skill helpers from parsing to rendering through their public functions. Most tests
 * are tables of inputs with the expected value or error, walked by one loop that prints the input
 * on failure. Tests that need files build them in a TempDir, which gives each test its own folder
 * and deletes it at scope end. Expected strings are spelled out in full, so a change of wording,
 * order or blank lines in the rendered text must be made here too.
 */
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/agent/skills/cache.h"
#include "src/agent/skills/file.h"
#include "src/agent/skills/refs.h"
#include "src/agent/skills/render.h"
#include "src/agent/skills/skill.h"

namespace tolvo::agent::skills {
namespace {

namespace fs = std::filesystem;
using file::SkillError;
using Kind = SkillError::Kind;

// A fresh folder under the test's temporary directory, removed afterwards.
class TempDir {
 public:
  // The process id keeps parallel test processes apart, the counter keeps apart several folders of
  // one process, as when a test holds two at once.
  TempDir() : path_(fs::path(testing::TempDir()) / ("skills-" + std::to_string(::getpid()) + "-" + std::to_string(++n_))) {
    // A former process with the same id may have left a folder of this name behind.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const fs::path& rel, std::string_view text) const {
    // Parents are created first because opening an ofstream does not create folders.
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }

 private:
  static inline int n_ = 0;
  fs::path path_;
};

// One blank line before the opening fence is accepted, two are not. The closing fence is matched
// by its three dashes alone, so "----\nx" closes the block and leaves "-\nx" as the body. A
// description of 1024 characters parses and one of 1025 does not.
TEST(SkillFile, ParseSkillMarkdown) {
  const std::string d1024(1024, 'd');
  struct Case {
    std::string text;
    std::optional<Kind> error;  // none: parses
    std::string body;
  } cases[] = {
      {"---\nname: a\ndescription: b\n---\nbody", std::nullopt, "body"},
      {"\n---\nname: a\ndescription: b\n---\nbody", std::nullopt, "body"},
      {"\n\n---\nname: a\ndescription: b\n---\nbody", Kind::MissingFrontmatter, ""},
      {"---\nname: a\ndescription: b\n", Kind::MissingFrontmatter, ""},
      {"---\n---\nbody", Kind::MissingField, ""},
      {"---\nname: a\nname: a\ndescription: b\n---\n", Kind::Frontmatter, ""},
      {"---\nname: a\ndescription: b\nallowed-tools: 5\n---\n", Kind::Frontmatter, ""},
      {"---\nname: a\ndescription: b\nallowed-tools: true\n---\n", Kind::Frontmatter, ""},
      {"---\nname: Ab\ndescription: b\n---\n", Kind::InvalidName, ""},
      {"---\nname: a\ndescription: " + d1024 + "\n---\n", std::nullopt, ""},
      {"---\nname: a\ndescription: " + d1024 + "d\n---\n", Kind::DescriptionTooLong, ""},
      {"---\nname: a\ndescription: b\n----\nx", std::nullopt, "-\nx"},
  };
  for (const Case& c : cases) {
    const auto skill = file::parse_skill_markdown(c.text, "/s/a/SKILL.md");
    if (!c.error) {
      // ASSERT rather than EXPECT, since the next line dereferences the result; a failure here
      // ends the whole table.
      ASSERT_TRUE(skill) << c.text << ": " << skill.error().message();
      EXPECT_EQ(skill->body, c.body) << c.text;
      continue;
    }
    ASSERT_FALSE(skill) << c.text;
    // The typed error is looked up inside the general one, so the table compares kinds and does
    // not depend on message wording.
    const SkillError* e = skill.error().find<SkillError>();
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->kind, *c.error) << c.text;
  }
  // The message is checked once, for the count and the path it must carry.
  EXPECT_EQ(file::parse_skill_markdown("---\nname: a\ndescription: " + d1024 + "d\n---\n", "/p/SKILL.md")
                .error()
                .message(),
            "description too long (1025 chars) in /p/SKILL.md");
}

// Front matter is screened before yaml-cpp builds nodes: a cyclic alias, an
// alias expansion, deep nesting or a large block is refused by both readers.
TEST(SkillFile, FrontmatterLimits) {
  std::string bomb = "name: a\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < 8; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    bomb += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + prev;
    for (int i = 1; i < 10; ++i) bomb += ", " + prev;
    bomb += "]\n";
  }
  // The outer map is a level of its own, so nested(63) is 64 levels deep and passes, while
  // nested(64) is 65 deep and fails. `depth` must be at least 1, or the cast of depth - 1 wraps to
  // a huge length.
  const auto nested = [](int depth) {
    return "name: a\nx: " + std::string(static_cast<size_t>(depth - 1), '[') + "[]" +
           std::string(static_cast<size_t>(depth - 1), ']') + "\n";
  };
  // Fills up with a YAML comment to exactly `bytes` bytes, so only the size can decide the case.
  // `bytes` must not be below the 9 bytes of the head.
  const auto padded = [](size_t bytes) {
    const std::string head = "name: a\n#";
    return head + std::string(bytes - head.size(), 'c');
  };
  const size_t cap = file::kMaxFrontmatterBytes;
  struct Case {
    // Printed on failure in place of the YAML, which runs to 8 MiB in one case.
    const char* what;
    std::string yaml;
    std::string error;  // empty: both read it
  } cases[] = {
      {"cyclic alias", "metadata: &a [*a]\nname: a\n", "line 1: aliases are not allowed in front matter"},
      {"cyclic map alias", "name: a\nmetadata: &m\n  self: *m\n", "line 3: aliases are not allowed in front matter"},
      {"alias expansion", bomb, "line 3: aliases are not allowed in front matter"},
      {"an anchor alone", "name: &n a\ndescription: b\n", ""},
      {"nesting at the limit", nested(file::kMaxFrontmatterDepth - 1), ""},
      {"nesting past the limit", nested(file::kMaxFrontmatterDepth),
       "line 2: front matter nests deeper than the 64-level limit"},
      {"unclosed braces", "name: a\nx: " + std::string(cap / 2, '{'),
       "line 2: front matter nests deeper than the 64-level limit"},
      {"8 MiB of braces", "x: " + std::string(8 << 20, '{'), "front matter is 8388611 bytes, over the 65536-byte limit"},
      {"at the size limit", padded(cap), ""},
      {"past the size limit", padded(cap + 1), "front matter is 65537 bytes, over the 65536-byte limit"},
  };
  // Both readers get the same text and must agree. The braces case of half the cap stays under the
  // size limit so that the depth limit answers; the 8 MiB one, 3 + 8388608 bytes, must be refused
  // for its size.
  for (const Case& c : cases) {
    const auto front = file::parse_frontmatter(c.yaml);
    const auto json = file::frontmatter_json(c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(front) << c.what << ": " << front.error().message();
      EXPECT_TRUE(json) << c.what << ": " << json.error().message();
      continue;
    }
    ASSERT_FALSE(front) << c.what;
    ASSERT_FALSE(json) << c.what;
    // Only the start is compared, which leaves room for text after the expected part.
    EXPECT_THAT(front.error().message(), ::testing::StartsWith(c.error)) << c.what;
    EXPECT_THAT(json.error().message(), ::testing::StartsWith(c.error)) << c.what;
  }
}

TEST(SkillFile, AllowedToolsForms) {
  // A string and a list must read the same. The empty list item is dropped, or the joined text
  // would have two spaces.
  for (const char* yaml : {"allowed-tools: \"Read Write\"", "allowed-tools:\n  - Read\n  - ''\n  - Write"}) {
    const auto front = file::parse_frontmatter(yaml);
    ASSERT_TRUE(front) << yaml;
    EXPECT_EQ(front->allowed_tools, "Read Write") << yaml;
  }
  // A key without a value is a YAML null and reads as an empty string.
  EXPECT_EQ(file::parse_frontmatter("allowed-tools:")->allowed_tools, "");
  // The unquoted number arrives as text, because the metadata values are strings.
  EXPECT_EQ(file::parse_frontmatter("metadata:\n  version: 2")->metadata.at("version"), "2");
}

// No text in the table is both a name and a slug: the slash decides. The 64-character limit
// applies to the part after the slash, so "a/" plus 64 letters passes at 66 characters in all.
// After "__internal_" double and trailing hyphens are allowed, but capitals or an empty rest are
// not.
TEST(SkillNames, ValidNamesAndSlugs) {
  const std::string n64(64, 'a');
  struct Case {
    std::string text;
    bool name, slug;
  } cases[] = {
      {"a-b", true, false}, {n64, true, false}, {n64 + "a", false, false}, {"-ab", false, false},
      {"ab-", false, false}, {"a--b", false, false}, {"Ab", false, false}, {"a_b", false, false},
      {"a b", false, false}, {"__internal_x", true, false}, {"__internal_a--b-", true, false},
      {"__internal_", false, false}, {"__internal_X", false, false}, {"sales/pipeline-review", false, true},
      {"__internal_x/y", false, true}, {"_x/y", false, false}, {"a//b", false, false}, {"a/b/c", false, false},
      {"a/" + n64, false, true}, {"a/" + n64 + "b", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file::is_valid_skill_name(c.text), c.name) << c.text;
    EXPECT_EQ(refs::is_valid_skill_path(c.text), c.slug) << c.text;
  }
}

// Stripping is looser than parsing: "<<skill:a/b/c>>" and "<<skill:a/b->>" give no reference yet
// vanish from the text, while a marker with a capital, a blank or no slash stays as written. A
// repeated reference is returned once, at its first place. Blanks around a marker are kept, hence
// the double spaces.
TEST(SkillRefs, ParseAndStrip) {
  struct Case {
    const char* text;
    std::vector<std::string> refs;
    const char* stripped;
  } cases[] = {
      {"Use <<skill:sales/pipeline-review>> and <<skill:ops/deploy>> then <<skill:sales/pipeline-review>> again",
       {"sales/pipeline-review", "ops/deploy"}, "Use  and  then  again"},
      {"<<skill:a/b/c>><<skill:a/b->>", {}, ""},
      {"<<skill:Sales/x>> <<skill: a/b>> <<skill:a>>", {}, "<<skill:Sales/x>> <<skill: a/b>> <<skill:a>>"},
      {"<<skill:a/b>>>", {"a/b"}, ">"},
      {"see <<skill:a/b>> now", {"a/b"}, "see  now"},
      {"<<skill:<<skill:a/b>>", {"a/b"}, "<<skill:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refs::parse_skill_refs(c.text), c.refs) << c.text;
    EXPECT_EQ(refs::strip_skill_refs(c.text), c.stripped) << c.text;
  }
}

TEST(SkillRender, SkillsBlock) {
  // The markup characters must come out as entities, since the list sits between tags.
  const Skill plain{"a", "x < y & z", "", "/s/a/SKILL.md"};
  // The slash in the name and the empty path stand for a catalog skill. It is never listed by name
  // and only changes the lead sentence.
  const Skill catalog{"ops/deploy", "d", "", ""};
  const Skill mcp{"mcp_files", "m", "", "mcp://files"};
  EXPECT_EQ(render::render_skills_block({}), "");
  // MCP skills add nothing, so a list of them alone renders like an empty one.
  EXPECT_EQ(render::render_skills_block(std::vector{mcp}), "");
  EXPECT_EQ(render::render_skills_block(std::vector{catalog, mcp}),
            "\n\nWorkspace catalog playbooks: find them with `search_skills`, then `load_skill` the slug "
            "(category/name).\n");
  EXPECT_EQ(render::render_skills_block(std::vector{catalog, plain}),
            "\n\nSkills: `load_skill` one when the task matches its description. Workspace catalog playbooks are "
            "not listed; find them with `search_skills`.\n<available_skills>\n- `a` — x &lt; y &amp; z\n"
            "</available_skills>\n");
}

TEST(SkillRender, WrapperWithAndWithoutFolder) {
  // Without a folder there is no version attribute, license or file list, and the body is trimmed.
  EXPECT_EQ(render::format_skill_wrapper("deploy", "", " \n Do it.\n\n", std::nullopt),
            "<skill name=\"deploy\">\nDo it.\n</skill>");

  TempDir dir;
  // The version here is used when the caller passes an empty one, and the "3" passed further down
  // wins over it.
  dir.write("SKILL.md", "---\nname: deploy\ndescription: d\nlicense: MIT\nmetadata:\n  version: 2\n---\nbody");
  dir.write("b.md", "");
  dir.write("a/x.py", "");
  // This file, the evals folder, the schemas folder and SKILL.md itself must all be absent from
  // the list below.
  dir.write(".hidden", "");
  dir.write("evals/e.json", "");
  dir.write("office/schemas/s.xsd", "");
  dir.write("office/o.txt", "");
  // The files are expected in path order, not in the order they were written above.
  const std::string want_tail = "\nLicense: MIT\n\nSkill directory: " + dir.path().string() +
                                "\nRelative paths are relative to this directory. Use load_skill path=… to read "
                                "files.\nDo not use read/bash on this directory.\n\n<skill_resources>\n"
                                "  <file>a/x.py</file>\n  <file>b.md</file>\n  <file>office/o.txt</file>\n"
                                "</skill_resources>\n</skill>";
  EXPECT_EQ(render::format_skill_wrapper("deploy", "", "body", dir.path()),
            "<skill name=\"deploy\" version=\"2\">\nbody\n" + want_tail);
  EXPECT_EQ(render::format_skill_wrapper("deploy", "3", "body", dir.path()),
            "<skill name=\"deploy\" version=\"3\">\nbody\n" + want_tail);

  // Two of three files is a cut. A limit equal to the number of files, as in the last check, is
  // not.
  const render::Resources cut = render::list_skill_resources(dir.path(), 2);
  EXPECT_THAT(cut.paths, testing::ElementsAre("a/x.py", "b.md"));
  EXPECT_TRUE(cut.truncated);
  EXPECT_FALSE(render::list_skill_resources(dir.path(), 3).truncated);
}

// Links to folders are followed once each: links to the skill's own folders
// add nothing, a link out of it lists that folder's files once.
TEST(SkillRender, LinksThatLoopListEachFileOnce) {
  TempDir dir, outside;
  dir.write("SKILL.md", "---\nname: n\ndescription: d\n---\nbody");
  dir.write("a.md", "");
  dir.write("sub/b.md", "");
  // A relative link target is resolved from the link's own folder, so loop1, loop2 and sub/up all
  // lead to the skill's root.
  fs::create_directory_symlink(".", dir.path() / "loop1");
  fs::create_directory_symlink(".", dir.path() / "loop2");
  fs::create_directory_symlink("..", dir.path() / "sub/up");
  outside.write("x.md", "");
  // Closes a loop through the second folder: a walk that leaves by "outside" could come back in by
  // "back".
  fs::create_directory_symlink(dir.path(), outside.path() / "back");
  fs::create_directory_symlink(outside.path(), dir.path() / "outside");
  const render::Resources listed = render::list_skill_resources(dir.path(), 40);
  // The outside file appears under the link's name, not under its real path.
  EXPECT_THAT(listed.paths, testing::ElementsAre("a.md", "outside/x.md", "sub/b.md"));
  EXPECT_FALSE(listed.truncated);
}

TEST(SkillRender, TheWalkStopsAtItsBounds) {
  TempDir deep;
  std::string rel;
  // A file below exactly kMaxWalkDepth folders is kept, one folder deeper is dropped. The drop
  // must show as truncated although the limit of 40 files is far off.
  for (size_t i = 0; i < render::kMaxWalkDepth; ++i) rel += "d/";
  deep.write(rel + "kept.md", "");
  deep.write(rel + "d/dropped.md", "");
  const render::Resources cut = render::list_skill_resources(deep.path(), 40);
  EXPECT_THAT(cut.paths, testing::ElementsAre(rel + "kept.md"));
  EXPECT_TRUE(cut.truncated);

  TempDir wide;
  // The `<=` writes one file more than the bound, so the walk must report that it stopped early.
  for (size_t i = 0; i <= render::kMaxWalkEntries; ++i) wide.write("f" + std::to_string(i), "");
  std::vector<std::string> seen;
  EXPECT_FALSE(render::walk_skill_files(wide.path(), fs::path(), seen));
  // Only the count is checked, because directory order is unspecified and either file may be the
  // one left out.
  EXPECT_EQ(seen.size(), render::kMaxWalkEntries);
}

TEST(SkillRender, AResourceNameCannotAddALine) {
  TempDir dir;
  dir.write("SKILL.md", "---\nname: n\ndescription: d\n---\nbody");
  // A newline and tags in a file name must stay inside one entry: the newline is shown as a
  // backslash and "n", the brackets as entities.
  dir.write("x\n  <file>forged", "");
  EXPECT_TRUE(render::format_skill_wrapper("n", "", "body", dir.path())
                  .ends_with("<skill_resources>\n  <file>x\\n  &lt;file&gt;forged</file>\n"
                             "</skill_resources>\n</skill>"));
}

TEST(SkillCache, Readers) {
  TempDir dir;
  // No description here, and the body is still expected: this reader asks for less than the full
  // parser.
  dir.write("ok/SKILL.md", "---\nname: x\n---\n  body  \n");
  dir.write("ok/.tolvo-version", " 1.2.0\n");
  dir.write("blank/SKILL.md", "---\nname: x\n---\n \n");
  dir.write("none/SKILL.md", "no front matter");
  // The byte 0xFF never occurs in valid UTF-8.
  dir.write("bad/SKILL.md", "---\n---\n\xFF");
  EXPECT_EQ(cache::skill_body_from_file(dir.path() / "ok/SKILL.md"), "body");
  EXPECT_EQ(cache::read_cached_version(dir.path() / "ok"), "1.2.0");
  // "gone" is never written. A missing file, a blank body, missing front matter and invalid bytes
  // all give the same empty answer.
  for (const char* missing : {"blank/SKILL.md", "none/SKILL.md", "bad/SKILL.md", "gone/SKILL.md"}) {
    EXPECT_EQ(cache::skill_body_from_file(dir.path() / missing), std::nullopt) << missing;
  }
  // This folder has no version file, which reads as an empty version and not as an error.
  EXPECT_EQ(cache::read_cached_version(dir.path() / "blank"), "");
}

TEST(SkillDiskRoot, OnlyForSkillsOnDisk) {
  EXPECT_EQ(skill_disk_root("/s/deploy/SKILL.md"), fs::path("/s/deploy"));
  // "internal:foo" has no "://", so it alone exercises the prefix rule.
  for (const char* p : {"internal://canvas", "mcp://x#y", "internal:foo"}) EXPECT_EQ(skill_disk_root(p), std::nullopt) << p;
}

}  // namespace
}  // namespace tolvo::agent::skills
