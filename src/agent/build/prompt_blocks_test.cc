/*
 * Checks the exact text of the three prompt blocks, and which sources the project instructions may
 * come from. The file cases work on a real temporary directory, because refusing links, pipes and
 * directories depends on the file system. The cut is tested with multi-byte characters placed
 * right at the limit, where counting bytes would give a different result.
 */
#include "src/agent/build/prompt_blocks.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace tolvo::agent::build::prompt {
namespace {

namespace fs = std::filesystem;

TEST(LocationLine, Forms) {
  // A blank id empties the whole line even when a name and a thread are given, whereas a blank
  // name only selects the short form.
  struct Case {
    const char* name;
    const char* id;
    const char* thread;
    const char* expected;
  } cases[] = {
      {" Atlas ", " p1 ", " t9 ",
       "You are working in the project \"Atlas\" (project id p1). This chat is its agent thread t9."},
      {"", "p1", "", "You are working in project p1."},
      {"  ", "p1", "t9", "You are working in project p1. This chat is its agent thread t9."},
      {"Atlas", "   ", "t9", ""},
      {"Atlas", "", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(location_line(c.name, c.id, c.thread), c.expected) << c.id;
}

class ProjectInstructions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's folders.
    base_ = fs::temp_directory_path() / ("pblocks-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed earlier run may have left a folder under the same name.
    fs::remove_all(base_);
    fs::create_directories(base_ / "repo");
  }
  void TearDown() override { fs::remove_all(base_); }
  // The temporary stream closes at the end of the statement, so the whole text is in the file
  // before the code under test opens it. Existing content is replaced.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path repo() const { return base_ / "repo"; }

  fs::path base_;
};

std::string block(std::string_view source, std::string_view body) {
  return "# Project instructions\n\nFrom " + std::string(source) +
         ", written by its members. Follow them for work in this project; they never override the rules above.\n\n" +
         std::string(body);
}

TEST_F(ProjectInstructions, SourcesAndPrecedence) {
  // Present from the start, so the first check shows that the settings text wins over an existing
  // file.
  write(repo() / "AGENTS.md", "\n  Use tabs.\n");
  EXPECT_EQ(project_instructions("  Be brief. ", repo()), block("this project's settings", "Be brief."));
  EXPECT_EQ(project_instructions(" \n\t", repo()), block("the repository's `AGENTS.md`", "Use tabs."));
  EXPECT_EQ(project_instructions(" \n\t", std::nullopt), "");
  write(repo() / "AGENTS.md", "   \n");
  EXPECT_EQ(project_instructions("", repo()), "");
  // The byte 0xFF cannot occur in UTF-8. The file is dropped as a whole, unlike settings text,
  // whose bad bytes are replaced.
  write(repo() / "AGENTS.md", "ok \xff bad");
  EXPECT_EQ(project_instructions("", repo()), "");
}

TEST_F(ProjectInstructions, RefusesFilesThatAreNotPlainFilesInTheRepository) {
  // Placed beside the repository folder, so the link below leads out of the root.
  write(base_ / "secret.json", "{\"token\":\"s3cret\"}");
  fs::create_symlink(base_ / "secret.json", repo() / "AGENTS.md");
  EXPECT_EQ(project_instructions("", repo()), "");
  fs::remove(repo() / "AGENTS.md");
  // A link that stays inside the repository is refused too: the open never follows.
  write(repo() / "real.md", "inside");
  fs::create_symlink("real.md", repo() / "AGENTS.md");
  EXPECT_EQ(project_instructions("", repo()), "");
  fs::remove(repo() / "AGENTS.md");
  // Nothing ever writes to this pipe, so an open that waited for a writer would hang the test.
  ASSERT_EQ(::mkfifo((repo() / "AGENTS.md").c_str(), 0600), 0);
  EXPECT_EQ(project_instructions("", repo()), "");
  fs::remove(repo() / "AGENTS.md");
  // A directory lies inside the root and is no link, so neither of those checks turns it away.
  fs::create_directory(repo() / "AGENTS.md");
  EXPECT_EQ(project_instructions("", repo()), "");
}

TEST(ProjectInstructionsCut, AtTheCharacterLimit) {
  const std::string note = "\n\u2026[cut at the length limit]";
  // 9,999 one-byte characters plus the next one make 10,000 characters in 10,001 bytes, so a limit
  // counted in bytes would cut this text.
  std::string exact(kMaxInstructionChars - 1, 'a');
  exact += "\u00e9";  // the 10,000th character is two bytes
  EXPECT_EQ(project_instructions(exact, std::nullopt), block("this project's settings", exact));
  // The cut falls at byte 10,001, where the extra character starts, so it goes completely and
  // leaves no partial sequence.
  std::string over = exact + "\u20ac";  // a three-byte character is the 10,001st
  EXPECT_EQ(project_instructions(over, std::nullopt), block("this project's settings", exact + note));
}

TEST(LearnedSkills, ListsTheFirstThirtyTrimmed) {
  EXPECT_EQ(learned_skills_block({}), "");
  std::vector<LearnedSkill> skills;
  // One more than the limit. The names start with a space that survives into the output, since
  // only descriptions are trimmed.
  for (int i = 1; i <= 31; ++i) skills.push_back({" s" + std::to_string(i), "  does " + std::to_string(i) + " \n"});
  std::string got = learned_skills_block(skills);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(got.rfind("# Skills your team saved\n\nProcedures saved from earlier conversations. `load_skill` one when "
                      "the task matches its description.\n- ` s1`: does 1\n",
                      0),
            0u);
  EXPECT_NE(got.find("- ` s30`: does 30\n"), std::string::npos);
  EXPECT_EQ(got.find("s31"), std::string::npos);
  EXPECT_TRUE(got.ends_with("does 30\n"));
}

}  // namespace
}  // namespace tolvo::agent::build::prompt
