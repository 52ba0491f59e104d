// The ignore rules against git itself: every case of the table gets a folder
// of one tree; the walk's view of the tree must be what
// `git check-ignore --no-index` reports, and both must be what the table says.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ignore/test_tree.h"
#include "lib/ignore/walk.h"

namespace tolvo::ignore {
namespace {

using testing::make_entry;
using testing::TempDir;
using testing::write_file;

// A case's patterns act only inside its own folder, since its ignore files are written there. The
// ignore files are checked as paths too, so a rule that hides its own .gitignore would have to
// list it in `ignored`; the "hidden" case avoids that with "!.gitignore".
struct RuleCase {
  const char* dir;  // the case's folder below the tree's root
  std::vector<std::pair<const char*, const char*>> files;  // ignore files: path, contents
  std::vector<const char*> entries;  // make_entry descriptions below the folder
  // Hidden folders must be listed along with what is in them, because the test adds every
  // intermediate folder to the paths it compares. For "a/b/" and the file a/b/f the set is a/b and
  // a/b/f.
  std::set<std::string> ignored;     // what the rules hide, below the folder
};

// Patterns for the one exclude file of the tree's repository.
constexpr char kExclude[] = "/exclude/*.ex\n";

const std::vector<RuleCase>& cases() {
  static const std::vector<RuleCase> kCases = {
      {"comments",
       {{".gitignore", "# a comment\n\\#hash\n #space\n\n"}},
       {"# a comment", "#hash", " #space", "plain"},
       {"#hash", " #space"}},
      {"bang",
       {{".gitignore", "\\!bang\n!nothing\n"}},
       {"!bang", "bang", "nothing"},
       {"!bang"}},
      {"spaces",
       {{".gitignore", "trail   \nesc\\ \nboth\\  \ntab\t\n"}},
       {"trail", "trail ", "esc", "esc ", "both", "both ", "tab", "tab\t"},
       {"trail", "esc ", "both ", "tab\t"}},
      {"negation",
       {{".gitignore", "*.log\n!keep.log\n"}},
       {"a.log", "keep.log", "sub/b.log", "sub/keep.log"},
       {"a.log", "sub/b.log"}},
      {"negation_order",
       {{".gitignore", "!keep.log\n*.log\n"}},
       {"keep.log"},
       {"keep.log"}},
      {"under_ignored_dir",
       {{".gitignore", "build/\n!build/keep.txt\nout/*\n!out/keep.txt\n"}},
       {"build/keep.txt", "build/x", "out/keep.txt", "out/x", "out/sub/y"},
       {"build", "build/keep.txt", "build/x", "out/x", "out/sub", "out/sub/y"}},
      {"anchored",
       {{".gitignore", "/top.txt\na/b.txt\n"}},
       {"top.txt", "sub/top.txt", "a/b.txt", "x/a/b.txt"},
       {"top.txt", "a/b.txt"}},
      {"dir_only",
       {{".gitignore", "out/\nlnk/\n"}},
       {"out", "sub/out/f", "real/", "lnk -> real"},
       {"sub/out", "sub/out/f"}},
      {"dir_only_with_slash",
       {{".gitignore", "a/b/\n"}},
       {"a/b/f", "x/a/b/", "c/a/b"},
       {"a/b", "a/b/f"}},
      {"star",
       {{".gitignore", "src/*.c\n*/mid\n"}},
       {"src/a.c", "src/x/b.c", "a.c", "a/mid", "a/b/mid", "mid"},
       {"src/a.c", "a/mid"}},
      {"star_dir_contents",
       {{".gitignore", "foo/*\n"}},
       {"foo/a/b", "foo/c"},
       {"foo/a", "foo/a/b", "foo/c"}},
      {"question",
       {{".gitignore", "?.txt\n"}},
       {"a.txt", "ab.txt", "sub/c.txt"},
       {"a.txt", "sub/c.txt"}},
      {"question_is_a_byte",
       {{".gitignore", "?.u\n??.v\n"}},
       {"\xc3\xa9.u", "x.u", "\xc3\xa9.v"},
       {"x.u", "\xc3\xa9.v"}},
      {"classes",
       {{".gitignore", "[abc].md\n[a-c]x\n[!a]y\n[^a]z\n[]]w\n[a-]v\n[\\]]u\n"}},
       {"a.md", "d.md", "bx", "dx", "ay", "by", "az", "bz", "]w", "aw", "-v", "av", "bv", "]u"},
       {"a.md", "bx", "by", "bz", "]w", "-v", "av", "]u"}},
      {"named_classes",
       {{".gitignore", "[[:digit:]]*.n\n[[:upper:]][[:lower:]]\n[[:foo:]]x\n[abc\n"}},
       {"1a.n", "a1.n", "Ab", "AB", "fx", "[abc", "a"},
       {"1a.n", "Ab"}},
      {"escaped_wildcards",
       {{".gitignore", "\\*\n\\?x\n"}},
       {"*", "a", "?x", "ax"},
       {"*", "?x"}},
      {"double_star_leading",
       {{".gitignore", "**/deep\n"}},
       {"deep", "a/deep", "a/b/deep/f", "deeper"},
       {"deep", "a/deep", "a/b/deep", "a/b/deep/f"}},
      {"double_star_middle",
       {{".gitignore", "a/**/b\ndoc/**/*.pdf\n"}},
       {"a/b", "a/x/b", "a/x/y/b", "b", "x/a/b", "a/bb", "doc/a.pdf", "doc/x/b.pdf",
        "doc/x/b.txt", "x/doc/c.pdf"},
       {"a/b", "a/x/b", "a/x/y/b", "doc/a.pdf", "doc/x/b.pdf"}},
      {"double_star_trailing",
       {{".gitignore", "logs/**\n"}},
       {"logs/a", "logs/x/y", "other/logs/z"},
       {"logs/a", "logs/x", "logs/x/y"}},
      {"double_star_inside_name",
       {{".gitignore", "a**b\n"}},
       {"ab", "axxb", "a/b"},
       {"ab", "axxb"}},
      // Git matches the literal head "q/foo" on its own, so the "**" after it
      // counts as a whole component.
      {"double_star_after_head",
       {{".gitignore", "q/foo**/bar\n"}},
       {"q/foo/bar", "q/foo/a/bar", "q/foobar", "q/fooz/bar", "q/fo/bar"},
       {"q/foo/bar", "q/foo/a/bar", "q/foobar", "q/fooz/bar"}},
      {"case",
       {{".gitignore", "Readme.md\n*.TXT\n"}},
       {"Readme.md", "README.md", "readme.md", "a.txt", "b.TXT"},
       {"Readme.md", "b.TXT"}},
      {"crlf",
       {{".gitignore", "crlf.txt\r\nother \r\n"}},
       {"crlf.txt", "other", "third"},
       {"crlf.txt", "other"}},
      {"trailing_backslash",
       {{".gitignore", "back\\\n"}},
       {"back\\", "back"},
       {}},
      {"hidden",
       {{".gitignore", ".*\n!.gitignore\n"}},
       {".env", ".config/x", "visible"},
       {".env", ".config", ".config/x"}},
      {"nested_override",
       {{".gitignore", "*.txt\n"}, {"sub/.gitignore", "!keep.txt\n"}},
       {"a.txt", "keep.txt", "sub/keep.txt", "sub/b.txt"},
       {"a.txt", "keep.txt", "sub/b.txt"}},
      {"nested_shallow_loses",
       {{".gitignore", "!*.md\n"}, {"sub/.gitignore", "*.md\n"}},
       {"a.md", "sub/a.md"},
       {"sub/a.md"}},
      {"nested_relative",
       {{"sub/.gitignore", "x/y\n/z\n"}},
       {"x/y", "sub/x/y", "sub/z", "sub/w/z", "z"},
       {"sub/x/y", "sub/z"}},
      {"exclude",
       {{".gitignore", "!keep.ex\n"}},
       {"a.ex", "keep.ex", "sub/b.ex"},
       {"a.ex"}},
      {"symlinked_gitignore",
       {{"real", "*\n"}},
       {".gitignore -> real", "a"},
       {}},
  };
  return kCases;
}

// Reduces a make_entry description to the bare path that git is asked about and the walk reports:
// "lnk -> real" gives "lnk", "real/" gives "real". Without an arrow, find returns npos and substr
// keeps the whole text.
std::string entry_path(std::string_view desc) {
  desc = desc.substr(0, desc.find(" -> "));
  if (desc.ends_with('/')) desc.remove_suffix(1);
  return std::string(desc);
}

// The environment of the git that run_git starts: this process's, without
// the variables that point git at another repository or configuration, and
// with no system or global file and `scratch` as HOME and XDG_CONFIG_HOME.
std::vector<std::string> git_environment(const std::string& scratch) {
  const std::set<std::string> replaced = {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "HOME", "XDG_CONFIG_HOME",
                                          "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR",
                                          "GIT_CEILING_DIRECTORIES", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    // Compares the name before "=", so HOME=/x is dropped but HOMEPAGE=/x stays. Dropping the old
    // values first means the ones added below are not duplicates, whose winner would depend on how
    // git looks variables up.
    if (!replaced.contains(var.substr(0, var.find('=')))) env.push_back(var);
  }
  for (std::string var : {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"}) env.push_back(std::move(var));
  env.push_back("HOME=" + scratch);
  // Git looks for a default user ignore file at $XDG_CONFIG_HOME/git/ignore. Patterns found there
  // would hide paths that neither the table nor the walk knows about.
  env.push_back("XDG_CONFIG_HOME=" + scratch);
  return env;
}

// Runs git in `dir` with a configuration of its own: no system or global
// file, no user ignore file from $HOME. Feeds `input` on stdin; returns stdout.
std::string run_git(const std::string& dir, const std::string& scratch,
                    std::vector<std::string> args, const std::string& input, int* status) {
  // Input and output go through files instead of pipes, so a long path list cannot deadlock with
  // git blocking on a full output pipe while this process is still writing.
  const std::string in_path = scratch + "/git.in";
  const std::string out_path = scratch + "/git.out";
  write_file(scratch, "git.in", input);
  // `envp` and `argv` hold raw pointers into `env`, `git` and `args`, so these must stay alive and
  // unchanged until the child has called exec. Both arrays need the closing null pointer that
  // execvpe stops at.
  std::vector<std::string> env = git_environment(scratch);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  std::string git = "git";
  argv.push_back(git.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Both files are opened before chdir, so a relative scratch path would still resolve from the
    // parent's working directory.
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    // Status 127 is outside what either caller accepts, so a failed setup or a missing git shows
    // up as a test failure.
    if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    execvpe("git", argv.data(), envp.data());
    _exit(127);
  }
  // The output is complete only once the child has ended, so the wait has to come before the read.
  // It also fills in `status`, which the callers judge.
  waitpid(pid, status, 0);
  std::ifstream out(out_path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(out), {});
}

// Adds every intermediate folder of the paths in `all`.
void add_parents(std::set<std::string>* all) {
  // Iterates over a copy, so the folders inserted on the way are not visited again. From
  // "star/a/b/mid" it adds "star/a/b", "star/a" and "star"; the case folder is therefore part of
  // the set as well.
  for (std::string p : std::set<std::string>(*all)) {
    while (p.find('/') != std::string::npos) {
      p.resize(p.rfind('/'));
      all->insert(p);
    }
  }
}

// The paths of `all` that git reports as ignored in the repository at `root`.
std::set<std::string> git_ignored(const std::string& root, const std::string& scratch,
                                  const std::set<std::string>& all) {
  // Paths end in NUL to fit -z. Names in the table contain tabs, trailing spaces, backslashes and
  // non-ASCII bytes, which git would otherwise quote in its output, and the sets would no longer
  // compare equal.
  std::string input;
  for (const std::string& p : all) input += p + '\0';
  int status = 0;
  std::string out = run_git(root, scratch, {"check-ignore", "--no-index", "--stdin", "-z"}, input,
                            &status);
  // check-ignore exits with 0 when some path is ignored and with 1 when none is; both are valid
  // answers. Higher values are errors, including the 127 of a child that could not start git.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "git check-ignore failed";
  std::set<std::string> ignored;
  std::string p;
  // Every path in the output ends with NUL, so getline fails right after the last one and no empty
  // name is added.
  for (std::istringstream s(out); std::getline(s, p, '\0');) ignored.insert(p);
  return ignored;
}

// The paths below `root` that the walk yields, outside the .git folder.
std::set<std::string> walked_paths(const std::string& root) {
  std::set<std::string> walked;
  for (const Entry& e : testing::walk_all(root).entries) {
    std::string rel(e.relative_path());
    // The slash in ".git/" matters: a prefix test on ".git" alone would also drop names such as
    // .gitignore. The empty path is left out because `all` has no entry for the root.
    if (!rel.empty() && rel != ".git" && !rel.starts_with(".git/")) walked.insert(rel);
  }
  return walked;
}

// ASSERT macros return from the enclosing function only, so the tests wrap this call in
// ASSERT_NO_FATAL_FAILURE to stop when it fails. It has to run before check-ignore, which needs a
// repository.
void git_init(const std::string& root, const std::string& scratch) {
  int status = 0;
  run_git(root, scratch, {"init", "-q"}, "", &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "git init failed";
}

TEST(GitignoreRules, MatchGitCheckIgnore) {
  TempDir tree;
  TempDir scratch;
  ASSERT_NO_FATAL_FAILURE(git_init(tree.path(), scratch.path()));
  // The pattern is anchored at the root of the tree, so it reaches just the "exclude" case. There
  // it hides a.ex, misses sub/b.ex because "*" stops at a slash, and loses keep.ex to the case's
  // own .gitignore, which outranks the exclude file.
  write_file(tree.path(), ".git/info/exclude", kExclude);

  // Every path of the tree below the case folders, with its intermediate folders.
  std::set<std::string> all;
  for (const RuleCase& c : cases()) {
    const std::string dir = std::string(c.dir) + "/";
    for (const auto& [path, contents] : c.files) {
      write_file(tree.path(), dir + path, contents);
      all.insert(dir + path);
    }
    for (const char* desc : c.entries) {
      make_entry(tree.path(), dir + desc);
      all.insert(dir + entry_path(desc));
    }
  }
  add_parents(&all);
  // One git process and one walk serve all cases, so both must come after the whole tree has been
  // written.
  const std::set<std::string> by_git_all = git_ignored(tree.path(), scratch.path(), all);
  const std::set<std::string> walked = walked_paths(tree.path());

  for (const RuleCase& c : cases()) {
    const std::string dir = c.dir;
    std::set<std::string> by_git, by_walk, listed;
    for (const std::string& p : all) {
      // The added slash keeps cases with a common prefix apart: "star" must not collect the paths
      // of "star_dir_contents".
      if (!p.starts_with(dir + "/")) continue;
      std::string below = p.substr(dir.size() + 1);
      if (by_git_all.count(p)) by_git.insert(below);
      // The walk reports no reason for leaving a path out, so absence from its result is what
      // counts as ignored.
      if (!walked.count(p)) by_walk.insert(below);
    }
    for (const std::string& p : c.ignored) listed.insert(p);
    // Two separate checks show where to look: this one fails when the table is wrong about git,
    // the next one when the walk is.
    EXPECT_EQ(by_git, listed) << "git disagrees with the table in case " << dir;
    EXPECT_EQ(by_walk, by_git) << "the walk disagrees with git in case " << dir;
  }
  // The loop above goes over `all`, so it cannot notice an extra path that the walk yields. This
  // one does.
  for (const std::string& p : walked) {
    EXPECT_TRUE(all.count(p)) << "walked a path the tree does not hold: " << p;
  }
}

// Random patterns over a small alphabet, each in a folder of its own over the
// same paths: the walk must hide exactly what git hides.
TEST(GitignoreRules, RandomPatternsMatchGit) {
  // "*" and "/" are listed twice to be drawn twice as often. Lone pieces such as "[", "]", "!" and
  // a backslash produce malformed and negated patterns, whose handling must agree with git too.
  static const char* const kTokens[] = {
      "a", "b", "d", "e", "*", "*", "?", "**", "/", "/", "**/", "/**", "***", "[ab]", "[!a]",
      "[a-d]", "[a-]", "[]a]", "[!]a]", "[\\]a]", "[[:alpha:]]", "[", "]", "!", "\\a", " ",
      "\\ ", "\\"};
  static const char* const kPaths[] = {"a", "ab", "b", "ba", "aab", "d/a", "d/ab", "d/b",
                                       "da/a", "da/ba", "d/e/a", "d/e/bab", "d/e/f/a", "d/e/f/b",
                                       "bd/d/a", "bd/a"};
  TempDir tree;
  TempDir scratch;
  ASSERT_NO_FATAL_FAILURE(git_init(tree.path(), scratch.path()));
  // The standard fixes the output of mt19937 for a given seed, and plain "%" avoids the
  // library-specific results of the distributions, so the same patterns come up on every run and a
  // failure can be repeated.
  std::mt19937 random(20261221);
  std::vector<std::string> patterns;
  std::set<std::string> all;
  for (int k = 0; k < 400; ++k) {
    std::string pattern;
    int length = 1 + static_cast<int>(random() % 5);
    for (int t = 0; t < length; ++t) pattern += kTokens[random() % std::size(kTokens)];
    patterns.push_back(pattern);
    // The number in the folder name is the index into `patterns`; the check at the end reads it
    // back from the path.
    const std::string dir = "p" + std::to_string(k) + "/";
    write_file(tree.path(), dir + ".gitignore", pattern + "\n");
    all.insert(dir + ".gitignore");
    for (const char* p : kPaths) {
      make_entry(tree.path(), dir + p);
      all.insert(dir + p);
    }
  }
  add_parents(&all);
  const std::set<std::string> by_git = git_ignored(tree.path(), scratch.path(), all);
  const std::set<std::string> walked = walked_paths(tree.path());
  for (const std::string& p : all) {
    // The top folders "p0", "p1" and so on lie above their own .gitignore, so no pattern applies
    // to them.
    if (p.find('/') == std::string::npos) continue;
    // For "p17/d/a" the slash is at 3, so substr(1, 2) gives "17" and the pattern is patterns[17].
    const std::string& pattern = patterns[std::stoul(p.substr(1, p.find('/') - 1))];
    EXPECT_EQ(walked.count(p) == 0, by_git.count(p) == 1)
        << "pattern " << pattern << " on " << p << ": git says "
        << (by_git.count(p) ? "ignored" : "not ignored");
  }
}

}  // namespace
}  // namespace tolvo::ignore
