#include "src/paths/scoping.h"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/paths/attachments.h"
#include "src/paths/paths.h"

namespace tolvo::paths::scoping {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoot = "/ws/p1/.tolvo/sessions/s1";
const std::string kOutsideStart = "Path '";
const std::string kOutsideEnd = "' is outside the project working directory.";

class Scoping : public testing::Test {
 protected:
  const UserDirs dirs_{.home = "/Users/me", .workspace_root = "/Users/me/.tolvo/workspace"};
};

// "" as `want` with an error text: the call must fail with that text.
struct Case {
  const char* root;
  const char* in;
  const char* want;
  const char* error;
};

TEST_F(Scoping, NormalizeScopedPath) {
  const std::string outside = "outside";
  const Case cases[] = {
      {kRoot, "", nullptr, "path is required"},
      {kRoot, "   ", nullptr, "path is required"},
      {kRoot, "\t", nullptr, "path is required"},
      {kRoot, ".", kRoot, nullptr},
      {kRoot, "./", kRoot, nullptr},
      {kRoot, "/", kRoot, nullptr},
      {kRoot, kRoot, kRoot, nullptr},
      {kRoot, "/ws/p1", kRoot, nullptr},
      {kRoot, "src//lib/./a.rs/", "/ws/p1/.tolvo/sessions/s1/src/lib/a.rs", nullptr},
      {kRoot, "  notes.md  ", "/ws/p1/.tolvo/sessions/s1/notes.md", nullptr},
      {kRoot, "a/../b", nullptr, "path must not escape project root"},
      {kRoot, "../x", nullptr, "path must not escape project root"},
      {kRoot, "/ws/p1/../p2/x", nullptr, "path must not escape project root"},
      {kRoot, "/ws/p1/docs/a.md", "/ws/p1/.tolvo/sessions/s1/docs/a.md", nullptr},
      {kRoot, "/ws/p1/.tolvo/attachments/x.png", "/ws/p1/.tolvo/sessions/s1/.tolvo/attachments/x.png", nullptr},
      {kRoot, "/ws/p1/.tolvo/sessions/s2/a.md", nullptr, "outside"},
      {kRoot, "/ws/p1/.tolvo/worktrees/s2", nullptr, "outside"},
      {kRoot, "/ws/p1/.tolvo/sessions", nullptr, "outside"},
      {kRoot, "/Users/me/Desktop/a.txt", nullptr, "outside"},
      {kRoot, "~/a.txt", nullptr, "outside"},
      {kRoot, "/tmp/x", nullptr, "outside"},
      {kRoot, "/private/var/x", nullptr, "outside"},
      {kRoot, "/etc/hosts", nullptr, "outside"},
      {kRoot, "/Users/me/.tolvo/workspace/p2/a", nullptr, "outside"},
      {kRoot, "/variable/x", "/ws/p1/.tolvo/sessions/s1/variable/x", nullptr},
      {kRoot, "/bin/ls", "/ws/p1/.tolvo/sessions/s1/bin/ls", nullptr},
      {kRoot, "/session-root/a", "/ws/p1/.tolvo/sessions/s1/session-root/a", nullptr},
      {kRoot, "/users/x", "/ws/p1/.tolvo/sessions/s1/users/x", nullptr},
      {kRoot, "//bin/ls", nullptr, "absolute paths are not allowed"},
      {"/session-root", "/session-root/a/b", "/session-root/a/b", nullptr},
      {"/session-root", "a\\b", "/session-root/a\\b", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = normalize_scoped_path(c.root, c.in, dirs_);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->native(), c.want) << c.in;
    } else if (c.error == outside) {
      ASSERT_FALSE(got.has_value()) << c.in;
      const std::string trimmed = std::string(c.in);
      EXPECT_EQ(got.error().message().substr(0, kOutsideStart.size() + trimmed.size() + kOutsideEnd.size()),
                kOutsideStart + trimmed + kOutsideEnd);
      EXPECT_EQ(got.error().depth(), 1u);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

TEST_F(Scoping, OutsideMessageQuotesTrimmedInputInFull) {
  const auto got = normalize_scoped_path(kRoot, "  ~/a.txt ", dirs_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Path '~/a.txt' is outside the project working directory. Pass a path relative to the "
            "project root, e.g. 'ai-latest-news.html' or 'docs/notes.md' \u2014 never host absolute "
            "paths like /home/... or /Users/....");
}

TEST_F(Scoping, Helpers) {
  EXPECT_EQ(to_scoped_display(kRoot, kRoot), ".");
  EXPECT_EQ(to_scoped_display(kRoot, "/etc/x"), "/etc/x");
  EXPECT_EQ(to_scoped_display(kRoot, "rel/x"), "rel/x");
  EXPECT_EQ(to_scoped_display(kRoot, "/ws/p1/.tolvo/sessions/s1/a/b"), "a/b");

  EXPECT_EQ(session_scratch_root("/ws", "no-session"), "/ws/.tolvo/scratch/no-session");
  EXPECT_EQ(session_scratch_root("/ws", ""), "/ws/.tolvo/scratch/file");
  EXPECT_EQ(session_scratch_root("/ws", "a/b"), "/ws/.tolvo/scratch/b");

  EXPECT_EQ(project_main_from_session_root("/ws/p1/.tolvo/worktrees/s1"), fs::path("/ws/p1"));
  EXPECT_EQ(project_main_from_session_root(kRoot), fs::path("/ws/p1"));
  EXPECT_EQ(project_main_from_session_root("/ws/p1/.tolvo/scratch/s1"), std::nullopt);
  EXPECT_EQ(project_main_from_session_root(".tolvo/sessions/s1"), std::nullopt);
  EXPECT_EQ(project_main_from_session_root("/ws/p1"), std::nullopt);

  for (const char* plain : {"abc", "  abc  ", "a-b_c.d"}) EXPECT_TRUE(is_plain_path_segment(plain)) << plain;
  for (std::string_view bad : {std::string_view(""), std::string_view("   "), std::string_view("."),
                               std::string_view(".."), std::string_view("a/b"), std::string_view("a\\b"),
                               std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_path_segment(bad)) << bad;
  }
}

TEST(Attachments, SanitizeFilename) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\Users\\me\\Quarterly report?.pdf", "Quarterly_report_.pdf"},
      {"  ..hidden  ", "hidden"},
      {"???", "file"},
      {"", "file"},
      {"a  \t b", "a_b"},
      {"dir/na\x7fme", "na_me"},
      {"\xC3\xA9t\xC3\xA9 r\xC3\xA9sum\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9_r\xC3\xA9sum\xC3\xA9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachments::sanitize_attachment_filename(c.in), c.want) << c.in;
}

// The host's folders come from the value handed in: a workspace root outside
// the system folders is refused, and "~" is a plain name without a home.
TEST(ScopingDirs, WorkspaceRootAndHomeAreTheGivenOnes) {
  const UserDirs custom{.home = "/srv/me", .workspace_root = "/srv/ws"};
  const UserDirs none{.home = std::nullopt};
  const struct {
    const UserDirs* dirs;
    const char* in;
    const char* want;  // null: refused as outside
  } cases[] = {
      {&custom, "/srv/ws/p2/a", nullptr},
      {&custom, "/srv/wsx/a", "/r/srv/wsx/a"},
      {&custom, "~/a", "/r/srv/me/a"},
      {&custom, "/home/tolvo/workspace/p2", nullptr},  // the fallback root is always refused
      {&none, "/srv/ws/p2/a", "/r/srv/ws/p2/a"},
      {&none, "~/a", "/r/~/a"},
  };
  for (const auto& c : cases) {
    const auto got = normalize_scoped_path("/r", c.in, *c.dirs);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->native(), c.want) << c.in;
    }
  }
}

class EnsureWithinRoot : public testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("scoping_test_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "dir");
    std::ofstream(root_ / "dir" / "file.txt") << "x";
    fs::create_directory_symlink("/tmp", root_ / "link");
    fs::create_symlink(root_ / "missing", root_ / "dangling");
    fs::create_directory_symlink(root_ / "dir", root_ / "inner");
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_, root_;
};

TEST_F(EnsureWithinRoot, Cases) {
  EXPECT_TRUE(ensure_within_root(root_, root_ / "dir" / "new.txt"));
  EXPECT_TRUE(ensure_within_root(root_, root_ / "dir" / "a" / "b" / "c.txt"));
  EXPECT_TRUE(ensure_within_root(root_, root_ / "inner" / "file.txt"));
  EXPECT_TRUE(ensure_within_root(base_ / "not-yet", base_ / "not-yet" / "x"));

  auto through = ensure_within_root(root_, root_ / "link" / "a.txt");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(),
            "Path 'link/a.txt' resolves outside the project working directory through a symbolic "
            "link. Only paths inside the project can be accessed.");

  auto dangling = ensure_within_root(root_, root_ / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(),
            "Path 'dangling' is a symbolic link whose target does not exist; links are only "
            "followed when they stay inside the project");
}

// Links resolved by hand: loops, chains up to the limit, relative escapes,
// the root spelled through a link of its own.
TEST_F(EnsureWithinRoot, LinksAreFollowedOnceEach) {
  fs::create_symlink("loop", root_ / "loop");
  fs::create_symlink("../outside", root_ / "up");
  fs::create_symlink("dir/../dir", root_ / "back");
  fs::create_symlink("missing/../dir", root_ / "through_missing");
  fs::create_symlink("dir/file.txt", root_ / "file_link");
  fs::create_directory_symlink(root_, base_ / "alias");
  fs::create_symlink(base_ / "alias" / "dir", root_ / "via_alias");
  fs::create_directory(base_ / "outside");
  const auto chain = [&](const std::string& name, int links) {
    for (int i = 0; i < links; ++i) {
      const std::string to = i + 1 == links ? "dir" : name + std::to_string(i + 1);
      fs::create_symlink(to, root_ / (name + std::to_string(i)));
    }
    return name + "0";
  };
  const std::string forty = chain("c", 40), forty_one = chain("d", 41);

  const std::string ok, through = "through a symbolic link", dangling = "whose target does not exist";
  const struct {
    std::string rel;
    std::string error;  // a part of the message; empty: inside
  } cases[] = {
      {"loop", dangling},
      {"loop/x", dangling},
      {"up", through},
      {"up/new.txt", through},
      {"back/file.txt", ok},
      {"through_missing", dangling},
      {"file_link", ok},
      {"file_link/x", ok},
      {"via_alias/file.txt", ok},
      {forty + "/file.txt", ok},
      {forty_one + "/file.txt", dangling},
      {"dir/missing/deeper/x", ok},
  };
  for (const auto& c : cases) {
    const Status got = ensure_within_root(root_, root_ / c.rel);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.rel << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.rel;
      EXPECT_THAT(got.error().message(), testing::HasSubstr(c.error)) << c.rel;
    }
  }
  // Through the root's alias as the root itself.
  EXPECT_TRUE(ensure_within_root(base_ / "alias", base_ / "alias" / "dir" / "file.txt"));
  EXPECT_FALSE(ensure_within_root(base_ / "alias", base_ / "alias" / "up"));
}

TEST_F(EnsureWithinRoot, PathsPastTheLimitAreRefused) {
  std::string deep = root_.native();
  while (deep.size() <= kMaxPathBytes) deep += "/a";
  const std::string want = "path is longer than the limit of 4095 bytes (PATH_MAX)";
  const Status checked = ensure_within_root(root_, deep);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), want);
  const auto normalized = normalize_scoped_path(root_, deep.substr(root_.native().size() + 1), {});
  ASSERT_FALSE(normalized);
  EXPECT_EQ(normalized.error().message(), want);
  const std::string fits(kMaxPathBytes - root_.native().size() - 1, 'a');
  EXPECT_TRUE(normalize_scoped_path(root_, fits, {}));
}

}  // namespace
}  // namespace tolvo::paths::scoping
