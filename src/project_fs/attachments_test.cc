#include "src/project_fs/attachments.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo::project_fs::attachments {
namespace {

using testing::ElementsAreArray;

struct RefsCase {
  const char* name;
  const char* text;
  std::vector<std::string> want;
};

TEST(ParseFileRefs, Table) {
  ::setenv("HOME", "/Users/me", 1);
  const RefsCase cases[] = {
      {"no tag", "plain text", {}},
      {"blank path", "<<file:   >>", {}},
      {"gt inside ends the path", "<<file:a>b>>", {}},
      {"unclosed", "see <<file:a.md", {}},
      {"trimmed", "<<file:  docs/a.md \n>>", {"docs/a.md"}},
      {"repeat once", "<<file:a.md>> and <<file:a.md>>", {"a.md"}},
      {"backslash equals slash", "<<file:docs\\a.md>> <<file:docs/a.md>>", {"docs/a.md"}},
      {"escapes and host paths left out",
       "<<file:../secret.txt>><<file:a/../b>><<file:..\\x.png>><<file:/Users/me/x.png>><<file:~/.ssh/id>>",
       {}},
      {"leading slash kept as written", "<<file:/session-root/a.md>> <<file:/docs/a.md>>",
       {"/session-root/a.md", "/docs/a.md"}},
      {"order of first appearance", "<<file:b>> <<file:a>> <<file:b>> <<file:c d.txt>>", {"b", "a", "c d.txt"}},
      {"nested opener is part of the path", "<<file:<<file:a>>", {"<<file:a"}},
      {"failed tag does not hide the next", "<<file:x>y <<file:z>>", {"z"}},
  };
  for (const RefsCase& c : cases) {
    EXPECT_THAT(parse_file_refs(c.text), ElementsAreArray(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace tolvo::project_fs::attachments
