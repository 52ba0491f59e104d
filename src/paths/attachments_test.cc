/*
 * Runs the attachment functions over tables of inputs and compares whole results, so order,
 * repeats and spelling all count. The tag table covers parsing and path checks together, with one
 * set of user directories. The destination table calls the function once per key with a shared set
 * of used names, as for the objects of one message. Each failure prints the case's name or path.
 */
#include "src/paths/attachments.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo::paths::attachments {
namespace {

using testing::ElementsAreArray;

struct RefsCase {
  const char* name;
  const char* text;
  std::vector<std::string> want;
};

TEST(ParseFileRefs, Table) {
  // The home directory matters to the case with host paths: "/Users/me/x.png" lies under it and is
  // left out, while "/docs/a.md" is kept.
  const UserDirs dirs{.home = "/Users/me"};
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
    EXPECT_THAT(parse_file_refs(c.text, dirs), ElementsAreArray(c.want)) << c.name;
  }
}

// The match needs the folder's trailing slash and must start at the front, so the bare folder
// name, a longer sibling name, a nested copy and an absolute path all fail.
TEST(ChatAttachments, WhichPathsAreAttachments) {
  struct {
    const char* path;
    bool attachment;
  } cases[] = {
      {".tolvo/attachments/a.png", true},     {"./.tolvo/attachments/a.png", true},
      {"././.tolvo/attachments/a.png", true}, {".\\.tolvo\\attachments\\a.png", true},
      {".tolvo/attachments", false},          {".tolvo/attachmentsX/a", false},
      {"docs/.tolvo/attachments/a", false},   {"/.tolvo/attachments/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_chat_attachment_path(c.path), c.attachment) << c.path;
  // Attachments and others alternate in the input, which shows that each half keeps its input
  // order.
  auto [chat, other] = split_chat_attachment_refs({"a.md", "./.tolvo/attachments/x.png", "b.md", ".tolvo/attachments/y"});
  EXPECT_EQ(chat, (std::vector<std::string>{"./.tolvo/attachments/x.png", ".tolvo/attachments/y"}));
  EXPECT_EQ(other, (std::vector<std::string>{"a.md", "b.md"}));
}

// In "unusable names", "dir/" has an empty last segment and "***" shrinks to one "_" that is
// stripped; both fall back to "file", and the second gets "-2" with no extension to put it before.
TEST(ChatAttachments, DestinationPaths) {
  struct {
    const char* name;
    std::vector<std::string> refs;
    std::vector<std::string> keys;
    std::vector<std::string> dests;
  } cases[] = {
      {"names made unique ignoring case",
       {},
       {"u/photo.png", "u/Photo.PNG", "v/photo.png"},
       {".tolvo/attachments/photo.png", ".tolvo/attachments/Photo-2.PNG", ".tolvo/attachments/photo-3.png"}},
      {"unusable names", {}, {"dir/", "x/***"}, {".tolvo/attachments/file", ".tolvo/attachments/file-2"}},
      {"cleaned name", {}, {"uploads/My Report (part 2).pdf"}, {".tolvo/attachments/My_Report_(part_2).pdf"}},
      {"last dot only", {}, {"k/archive.tar.gz", "k/archive.tar.gz"},
       {".tolvo/attachments/archive.tar.gz", ".tolvo/attachments/archive.tar-2.gz"}},
      {"references win",
       {"./.tolvo/attachments/a.png", ".tolvo/attachments/b.png"},
       {"m/one.bin", "m/two.bin"},
       {"./.tolvo/attachments/a.png", ".tolvo/attachments/b.png"}},
      {"fewer references than objects",
       {".tolvo/attachments/a.png"},
       {"m/a.png", "m/z.png"},
       {".tolvo/attachments/a.png", ".tolvo/attachments/z.png"}},
  };
  for (const auto& c : cases) {
    // A new set for each case, kept across its keys: numbering depends on the names generated
    // earlier in the same case.
    std::set<std::string> used;
    std::vector<std::string> got;
    for (size_t i = 0; i < c.keys.size(); ++i) got.push_back(chat_attachment_dest_path(i, c.keys[i], c.refs, used));
    EXPECT_EQ(got, c.dests) << c.name;
  }
}

}  // namespace
}  // namespace tolvo::paths::attachments
