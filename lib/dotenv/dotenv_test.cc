/*
 * Checks the dotenv parser and loader against plain maps and a scratch directory, so the process
 * environment is never written. Parse cases are tables: each input is parsed, and its entries,
 * plus any error, are compared with what is expected. The file cases build a small directory tree
 * per test and search it from its deepest or top directory. Where loading starts from the current
 * working directory, the test changes that process-wide setting and puts it back before checking
 * results.
 */
#include "lib/dotenv/dotenv.h"

#include <map>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tolvo::dotenv {
namespace {

namespace fs = std::filesystem;

using Vars = std::map<std::string, std::string, std::less<>>;

// A lookup and an assignment over `vars`.
Lookup lookup_in(const Vars& vars) {
  // Captures the map by reference: later assignments to it are visible here, and the map must
  // outlive the returned function.
  return [&vars](std::string_view name) -> std::optional<std::string> {
    // The map's transparent `std::less<>` lets this search by `string_view` without building a
    // string.
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
Assign assign_in(Vars& vars) {
  // Overwrites unconditionally, so a kept value in a test proves that the loader skipped the
  // assignment.
  return [&vars](const std::string& name, const std::string& value) { vars[name] = value; };
}

// Flattens entries and error into one string, so a single comparison checks order, values and
// whether parsing stopped early.
std::string render(std::string_view text) {
  const Vars env{{"TOLVO_DOTENV_FROM_ENV", "env"}};
  std::optional<Error> error;
  std::string out;
  for (const Entry& e : parse(text, lookup_in(env), &error)) out += e.key + "=[" + e.value + "]\n";
  if (error) out += "ERROR\n";
  return out;
}

TEST(DotenvParse, Syntax) {
  // The `#` cases differ by position: after a blank or at the start of a value it opens a comment,
  // but inside `x#not-a-comment` it is text. `export` followed by `=` is itself a key.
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
    // Clears leftovers of an earlier run that had the same process id.
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything reads it.
  void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }
  fs::path root_;
};

TEST_F(DotenvFs, FindsNearestRegularFileUpward) {
  // Holds only if no directory above the scratch root has a `.env` file, since the search
  // continues to the filesystem root.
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
  const Status loaded = load_from_cwd(lookup_in(env), assign_in(env));
  // Restored before the checks, so teardown does not delete the directory the process is standing
  // in.
  fs::current_path(cwd);
  EXPECT_TRUE(loaded);  // a malformed line is no error of the load
  EXPECT_EQ(env, (Vars{{"TOLVO_DOTENV_KEEP", "mine"}, {"TOLVO_DOTENV_NEW", "new"}}));
}

TEST_F(DotenvFs, AFileOverItsLimitIsTheError) {
  Vars env;
  // The excess sits in a comment, so only the file limit can trip, not a value limit. The file is
  // refused whole: even the valid first line sets nothing.
  write(root_ / ".env", "TOLVO_DOTENV_A=1\n#" + std::string(kMaxFileBytes, 'c') + "\n");
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  const Status loaded = load_from_cwd(lookup_in(env), assign_in(env));
  fs::current_path(cwd);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), (root_ / ".env").string() + " is over the 1048576-byte limit of a .env file");
  EXPECT_TRUE(env.empty());
}

// A value past its cap, by text or by references, and values past theirs in
// all end the parse like a malformed line, with an error naming the limit.
TEST(DotenvParse, ValueLimits) {
  const std::string kib(1024, 'x');
  std::string doubling = "A0=" + kib + "\n";
  // Each line doubles the last: A0 is 1024 bytes, A6 is exactly 65536 and still fits, A7 would be
  // 131072. That leaves seven entries, A0 to A6.
  for (int i = 1; i <= 7; ++i) doubling += fmt::format("A{}=$A{}${{A{}}}\n", i, i - 1, i - 1);
  std::string many = "B=" + std::string(kMaxValueBytes, 'b') + "\n";
  // B and C1 to C63 are 64 values of 65536 bytes, exactly 4194304 in all; C64 goes past it.
  for (int i = 1; i <= 64; ++i) many += fmt::format("C{}=$B\n", i);
  struct Case {
    const char* what;
    std::string text;
    size_t entries;  // parsed before the error
    std::string error;
  } cases[] = {
      {"doubling references", doubling, 7, "the value of `A7` is over the 65536-byte limit of a .env value"},
      {"a literal at the limit", "A=" + std::string(kMaxValueBytes, 'a') + "\n", 1, ""},
      {"a literal past the limit", "A=" + std::string(kMaxValueBytes + 1, 'a') + "\n", 0,
       "the value of `A` is over the 65536-byte limit of a .env value"},
      {"a quoted value past the limit", "A=\"" + std::string(kMaxValueBytes + 1, 'a') + "\"\n", 0,
       "the value of `A` is over the 65536-byte limit of a .env value"},
      {"values past the limit in all", many, 64, "the values of the .env file are over the 4194304-byte limit in all"},
  };
  for (const Case& c : cases) {
    std::optional<Error> error;
    // The temporary empty map lives until this full expression ends, which covers the whole parse.
    const std::vector<Entry> entries = parse(c.text, lookup_in({}), &error);
    EXPECT_EQ(entries.size(), c.entries) << c.what;
    if (c.error.empty()) {
      EXPECT_FALSE(error) << c.what << ": " << error->message();
      continue;
    }
    // Must be an ASSERT: the lines below dereference `error`.
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->message(), c.error) << c.what;
    // This cause is what tells a passed limit from a malformed line, which `load_from_cwd`
    // ignores.
    EXPECT_NE(error->find<LimitExceeded>(), nullptr) << c.what;
  }
}

// An open quote carries over physical lines; what a quote or comment on one
// line leaves open or closed is the same read one line at a time.
TEST(DotenvParse, OpenQuotesAcrossLines) {
  // In the fourth case the backslash stands before a line end, which is no known escape, so the
  // parse fails although the quote closes later.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"A='one\n# not a comment\ntwo'\nB=2\n", "A=[one\n# not a comment\ntwo]\nB=[2]\n"},
      {"A=1 # it's a comment\nB=2\n", "A=[1]\nB=[2]\n"},
      {"A=\"x \\\"\ny\"\nB=2\n", "A=[x \"\ny]\nB=[2]\n"},
      {"A=\"esc\\\nB=2\"\nC=3\n", "ERROR\n"},
      {"A='never closed\nB=2\nC=3\n", "ERROR\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.text), c.want) << c.text;
}

TEST(DotenvLoad, ReplacesValueThatIsNotUtf8) {
  Vars env{{"TOLVO_DOTENV_BAD", "\xFF"}};
  // The byte 0xFF never occurs in valid UTF-8, so the old value does not count as set. The later
  // reference must also yield the new value, not the old byte.
  ASSERT_TRUE(load_text("TOLVO_DOTENV_BAD=good\nLATER=$TOLVO_DOTENV_BAD\n", lookup_in(env), assign_in(env)));
  EXPECT_EQ(env, (Vars{{"TOLVO_DOTENV_BAD", "good"}, {"LATER", "good"}}));
}

}  // namespace
}  // namespace tolvo::dotenv
