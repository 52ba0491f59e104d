#include "lib/dotenv/dotenv.h"

#include <map>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tolvo::dotenv {
namespace {

namespace fs = std::filesystem;

using Vars = std::map<std::string, std::string, std::less<>>;

// A lookup and an assignment over `vars`.
Lookup lookup_in(const Vars& vars) {
  return [&vars](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
Assign assign_in(Vars& vars) {
  return [&vars](const std::string& name, const std::string& value) { vars[name] = value; };
}

std::string render(std::string_view text) {
  const Vars env{{"TOLVO_DOTENV_FROM_ENV", "env"}};
  std::optional<Error> error;
  std::string out;
  for (const Entry& e : parse(text, lookup_in(env), &error)) out += e.key + "=[" + e.value + "]\n";
  if (error) out += "ERROR\n";
  return out;
}

TEST(DotenvParse, Syntax) {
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
  Vars env{{"TOLVO_DOTENV_KEEP", "mine"}};
  write(root_ / ".env",
        "TOLVO_DOTENV_KEEP=file\nTOLVO_DOTENV_NEW=new\n!!bad\nTOLVO_DOTENV_AFTER=x\n");
  const fs::path cwd = fs::current_path();
  fs::current_path(root_ / "a" / "b");
  load_from_cwd(lookup_in(env), assign_in(env));
  fs::current_path(cwd);
  EXPECT_EQ(env, (Vars{{"TOLVO_DOTENV_KEEP", "mine"}, {"TOLVO_DOTENV_NEW", "new"}}));
}

TEST(DotenvLoad, ReplacesValueThatIsNotUtf8) {
  Vars env{{"TOLVO_DOTENV_BAD", "\xFF"}};
  ASSERT_TRUE(load_text("TOLVO_DOTENV_BAD=good\nLATER=$TOLVO_DOTENV_BAD\n", lookup_in(env), assign_in(env)));
  EXPECT_EQ(env, (Vars{{"TOLVO_DOTENV_BAD", "good"}, {"LATER", "good"}}));
}

}  // namespace
}  // namespace tolvo::dotenv
