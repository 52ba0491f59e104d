/*
 * Exercises the skill-folder loader and the host-program filter. The loader tests write real
 * SKILL.md trees into temporary folders and compare the parsed skills, typed errors and captured
 * log lines with what is expected. The filter test touches no disk: it passes fake lookups that
 * record each program name asked for, so the order and number of lookups are checked along with
 * the surviving skills.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/agent/skills/file.h"
#include "src/agent/skills/host_deps.h"
#include "src/telemetry/capture.h"

namespace tolvo::agent::skills {
namespace {

namespace fs = std::filesystem;
using file::SkillError;
using Kind = SkillError::Kind;
using testing::ElementsAre;

class Folder {
 public:
  // Process id plus a shared counter give each instance its own directory, so one test can hold
  // several at once; remove_all clears what an earlier process with the same id may have left.
  Folder() : path_(fs::path(testing::TempDir()) / ("skill-load-" + std::to_string(::getpid()) + "-" + std::to_string(++n_))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const fs::path& rel, std::string_view text) const {
    fs::create_directories((path_ / rel).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // a test reads it back.
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }
  // A SKILL.md at <rel>/SKILL.md naming itself `name`.
  void skill(const fs::path& rel, std::string_view name, std::string_view description = "d") const {
    write(rel / "SKILL.md", "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
                                "\n---\nbody of " + std::string(name) + "\n");
  }

 private:
  static inline int n_ = 0;
  fs::path path_;
};

std::vector<std::string> names(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const Skill& s : skills) out.push_back(s.name);
  return out;
}

TEST(SkillFile, ParseSkillFileChecksTheFolderName) {
  Folder dir;
  // An underscore is valid only in "__internal_" names. The folder name differs too, so the
  // expected InvalidName also pins that the name rule is reported ahead of the folder comparison.
  dir.skill("pdf-tools", "pdf_tools");
  dir.skill("pdf-x", "pdf");
  // 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the read fails with Io
  // although the front matter itself is well formed.
  dir.write("bin/SKILL.md", "---\nname: bin\ndescription: d\n---\n\xC3(");
  struct Case {
    const char* rel;
    Kind kind;
    std::string text;
  } cases[] = {
      {"pdf-tools/SKILL.md", Kind::InvalidName, "invalid name `pdf_tools` in {}"},
      {"pdf-x/SKILL.md", Kind::NameMismatch, "name `pdf-x` (dir) does not match frontmatter name `pdf` in {}"},
      {"bin/SKILL.md", Kind::Io, "failed to read {}"},
      {"gone/SKILL.md", Kind::Io, "failed to read {}"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir.path() / c.rel;
    const auto skill = file::parse_skill_file(path);
    ASSERT_FALSE(skill) << c.rel;
    const SkillError* e = skill.error().find<SkillError>();
    ASSERT_NE(e, nullptr) << c.rel;
    EXPECT_EQ(e->kind, c.kind) << c.rel;
    // The expected text is a run-time value whose {} takes the path, hence fmt::runtime.
    EXPECT_EQ(skill.error().message(), fmt::format(fmt::runtime(c.text), path.string())) << c.rel;
  }
  dir.skill("deploy", "deploy");
  const auto ok = file::parse_skill_file(dir.path() / "deploy/SKILL.md");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "body of deploy\n");
  EXPECT_EQ(ok->path, dir.path() / "deploy/SKILL.md");
}

TEST(SkillLoad, OrderFirstWinsAndWarnings) {
  telemetry::LogCapture lines;
  Folder first, second, linked;
  // Created out of name order, so the sorted result below cannot come from creation order.
  for (const char* n : {"b", "a", "c"}) first.skill(n, n, std::string("first ") + n);
  // Neither this file nor the empty folder below may add a warning: the counts at the end allow
  // one of each kind.
  first.write("plain-file", "x");
  fs::create_directories(first.path() / "no-skill-md");
  // The folder name and the declared name differ, which accounts for the single "skipping invalid
  // skill" line.
  first.skill("broken", "other");
  second.skill("a", "a", "second a");
  second.skill("z", "z");
  linked.skill("linked", "linked");
  fs::create_directory_symlink(linked.path() / "linked", second.path() / "linked");

  const std::vector<Skill> skills = file::load_skills({first.path() / "missing", first.path(), second.path()});
  EXPECT_THAT(names(skills), ElementsAre("a", "b", "c", "linked", "z"));
  EXPECT_EQ(skills[0].description, "first a");
  // The recorded path goes through the link in the second directory, not to the link's target.
  EXPECT_EQ(skills[3].path, second.path() / "linked/SKILL.md");
  EXPECT_EQ(lines.grep("skills_dir unreadable; skipping").size(), 1u);
  EXPECT_EQ(lines.grep("skipping invalid skill").size(), 1u);
  EXPECT_EQ(lines.grep("duplicate skill name; first-wins").size(), 1u);
}

TEST(SkillHostDeps, DropsShippedSkillsWithoutTheirProgram) {
  telemetry::LogCapture lines;
  const auto skills_named = [](std::initializer_list<const char*> list) {
    std::vector<Skill> out;
    for (const char* n : list) out.push_back(Skill{n, "d", "", ""});
    return out;
  };
  std::vector<std::string> asked;
  const host_deps::Which none = [&asked](std::string_view n) {
    asked.emplace_back(n);
    return std::optional<fs::path>();
  };
  std::vector<Skill> skills = skills_named({"pdf", "pdf-tools", "docx", "deploy"});
  host_deps::retain_runnable(skills, none);
  EXPECT_THAT(names(skills), ElementsAre("pdf-tools", "deploy"));
  // Two lookups each for "pdf" and "docx", none for the two names outside the table.
  EXPECT_THAT(asked, ElementsAre("python3", "python", "python3", "python"));
  EXPECT_EQ(lines.grep("shipped skill not advertised: no python interpreter on PATH").size(), 2u);

  asked.clear();
  const host_deps::Which python_only = [&asked](std::string_view n) {
    asked.emplace_back(n);
    return n == "python" ? std::optional<fs::path>("/usr/bin/python") : std::nullopt;
  };
  skills = skills_named({"xlsx", "pptx"});
  host_deps::retain_runnable(skills, python_only);
  EXPECT_THAT(names(skills), ElementsAre("xlsx", "pptx"));
  // "python3" is missed and "python" found for each skill, so falling back to the second candidate
  // is enough to keep both.
  EXPECT_THAT(asked, ElementsAre("python3", "python", "python3", "python"));
}

}  // namespace
}  // namespace tolvo::agent::skills
