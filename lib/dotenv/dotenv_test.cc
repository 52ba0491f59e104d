#include "lib/dotenv/dotenv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tolvo::dotenv {
namespace {

namespace fs = std::filesystem;

std::string render(std::string_view text) {
  std::optional<Error> error;
  std::string out;
  for (const Entry& e : parse(text, &error)) out += e.key + "=[" + e.value + "]\n";
  if (error) out += "ERROR\n";
  return out;
}

TEST(DotenvParse, Syntax) {
  ::unsetenv("TOLVO_DOTENV_UNSET");
  ::setenv("TOLVO_DOTENV_FROM_ENV", "env", 1);
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"A=1\nB = two \n", "A=[1]\nB=[two]\n"},
      {"# comment\n\n  \nA=1 # trailing\n", "A=[1]\n"},
      {"A=x#not-a-comment\n", "A=[x#not-a-comment]\n"},
      {"export A=1\nexport=2\n", "A=[1]\nexport=[2]\n"},
      {"A='lit $B \\n'\n", "A=[lit $B \\n]\n"},
      {"A=\"q \\\"x\\\" \\n \\$B\"\n", "A=[q \"x\" \n $B]\n"},
      {"A=\nB=#c\n", "A=[]\nB=[]\n"},
      {"A=1\nB=$A-${A}\n", "A=[1]\nB=[1-1]\n"},
      {"B=\"$TOLVO_DOTENV_FROM_ENV/${TOLVO_DOTENV_UNSET}x\"\n", "B=[env/x]\n"},
      {"A=\"line one\nline two\"\nB=2\n", "A=[line one\nline two]\nB=[2]\n"},
      {"A=1\r\nB=2\r\n", "A=[1]\nB=[2]\n"},
      {"\xEF\xBB\xBF" "A=bom\n", "A=[bom]\n"},
      {"a.b_c=dots\n", "a.b_c=[dots]\n"},
      // Malformed lines end the parse; earlier entries stay.
      {"A=1\nB=2\nnot a line\nC=3\n", "A=[1]\nB=[2]\nERROR\n"},
      {"A=1\n1B=2\n", "A=[1]\nERROR\n"},
      {"A=two words\n", "ERROR\n"},
      {"A=\"unterminated\nB=2\n", "ERROR\n"},
      {"A=\\q\n", "ERROR\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.text), c.want) << c.text;
}

class DotenvFs : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("dotenv_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }
  fs::path root_;
};

TEST_F(DotenvFs, FindsNearestRegularFileUpward) {
  EXPECT_EQ(find(root_ / "a" / "b"), std::nullopt);
  write(root_ / ".env", "X=1\n");
  EXPECT_EQ(find(root_ / "a" / "b"), root_ / ".env");
  // A directory called .env is passed over.
  fs::create_directory(root_ / "a" / ".env");
  EXPECT_EQ(find(root_ / "a" / "b"), root_ / ".env");
  write(root_ / "a" / "b" / ".env", "X=2\n");
  EXPECT_EQ(find(root_ / "a" / "b"), root_ / "a" / "b" / ".env");
}

TEST_F(DotenvFs, LoadKeepsExistingAndStopsAtMalformedLine) {
  ::setenv("TOLVO_DOTENV_KEEP", "mine", 1);
  ::unsetenv("TOLVO_DOTENV_NEW");
  ::unsetenv("TOLVO_DOTENV_AFTER");
  write(root_ / ".env",
        "TOLVO_DOTENV_KEEP=file\nTOLVO_DOTENV_NEW=new\n!!bad\nTOLVO_DOTENV_AFTER=x\n");
  const fs::path cwd = fs::current_path();
  fs::current_path(root_ / "a" / "b");
  load_from_cwd();
  fs::current_path(cwd);
  EXPECT_STREQ(std::getenv("TOLVO_DOTENV_KEEP"), "mine");
  EXPECT_STREQ(std::getenv("TOLVO_DOTENV_NEW"), "new");
  EXPECT_EQ(std::getenv("TOLVO_DOTENV_AFTER"), nullptr);
}

TEST(DotenvLoad, ReplacesValueThatIsNotUtf8) {
  ::setenv("TOLVO_DOTENV_BAD", "\xFF", 1);
  ASSERT_TRUE(load_text("TOLVO_DOTENV_BAD=good\n"));
  EXPECT_STREQ(std::getenv("TOLVO_DOTENV_BAD"), "good");
}

}  // namespace
}  // namespace tolvo::dotenv
