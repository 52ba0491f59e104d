// tolvo-tool load_skill as a process over skill folders that a careless user
// or a hostile package left: links that loop, a SKILL.md or front matter
// past its limit. The call ends with the envelope or a clear refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/run_process.h"

namespace tolvo::bin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ToolSkillsMain : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tool_skills_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    for (const char* d : {"home", "ws", "root", "skills", "outside"}) fs::create_directories(dir_ / d);
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  void skill(const std::string& name, const std::string& frontmatter, const std::string& body) {
    write("skills/" + name + "/SKILL.md", "---\nname: " + name + "\ndescription: d\n" + frontmatter + "---\n" + body);
  }

  test_support::ProcessResult load_skill(const std::string& name) {
    test_support::ProcessSpec spec;
    spec.program = TOLVO_TOOL_BIN;
    spec.args = {"--root", (dir_ / "root").native(), "--no-jail", "--skills-dir", (dir_ / "skills").native(),
                 "load_skill", R"({"name":")" + name + R"("})"};
    spec.env = {{"HOME", (dir_ / "home").native()}, {"WORKSPACE_ROOT", (dir_ / "ws").native()},
                {"WORKSPACE_TOKEN", std::nullopt}, {"TOLVO_LOG", "warn"}};
    return test_support::run_process(spec);
  }

  fs::path dir_;
};

// Links to the skill's own folders add nothing; a link out of it lists that
// folder's files once.
TEST_F(ToolSkillsMain, LinksThatLoopListEachFileOnce) {
  skill("loops", "", "Body.\n");
  write("skills/loops/a.md", "");
  write("skills/loops/sub/b.md", "");
  write("outside/x.md", "");
  const fs::path folder = dir_ / "skills/loops";
  fs::create_directory_symlink(".", folder / "loop1");
  fs::create_directory_symlink(".", folder / "loop2");
  fs::create_directory_symlink("..", folder / "sub/up");
  fs::create_directory_symlink(dir_ / "outside", folder / "outside");
  fs::create_directory_symlink(folder, dir_ / "outside/back");
  const test_support::ProcessResult r = load_skill("loops");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n<skill_resources>\n  <file>a.md</file>\n  <file>outside/x.md</file>\n"
                               "  <file>sub/b.md</file>\n</skill_resources>\n</skill>"));
}

// A SKILL.md or its front matter past its limit is left out with a warning
// that names the limit; the skill is then unknown.
TEST_F(ToolSkillsMain, SkillFilesPastTheirLimitsAreLeftOut) {
  struct Case {
    std::string name, frontmatter, body, warning;
  } cases[] = {
      {"big-file", "", std::string(1 << 20, 'b'), "the file is over the 1048576-byte limit of a SKILL.md"},
      {"big-front", "x: " + std::string(100 << 10, '{') + "\n", "Body.\n", "over the 65536-byte limit"},
      {"alias", "metadata: &m\n  self: *m\n", "Body.\n", "line 5: aliases are not allowed in front matter"},
  };
  for (const Case& c : cases) skill(c.name, c.frontmatter, c.body);
  for (const Case& c : cases) {
    const test_support::ProcessResult r = load_skill(c.name);
    EXPECT_EQ(r.exit_status, 1) << c.name << ": " << r.err;
    EXPECT_THAT(r.out, ::testing::StartsWith("unknown skill `" + c.name + "`.")) << c.name;
    EXPECT_THAT(r.err, HasSubstr("skipping invalid skill")) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.warning)) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace tolvo::bin
