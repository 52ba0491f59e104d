/*
 * Tables of paths, file records and hashes run through the layout rules that decide what is
 * hidden, what the store accepts and what counts as a content hash. Each table is independent, so
 * a new case is one more row.
 */
#include "src/project_fs/layout.h"

#include <gtest/gtest.h>

namespace tolvo::project_fs {
namespace {

// A component that starts with a dot hides the path, "." and ".." included. One that is exactly
// ".tolvo" does not, at the top or deeper, while ".tolvox" gets no such exception.
TEST(Layout, HiddenPaths) {
  struct {
    const char* rel;
    bool hidden;
  } cases[] = {
      {"", false},          {"src/main.cc", false},      {".tolvo/attachments/a.png", false},
      {"a/.git/config", true}, {".env", true},           {"a//b", false},
      {"./a", true},        {"a/../b", true},            {".tolvox/a", true},
      {"a/.tolvo/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hidden_path(c.rel), c.hidden) << c.rel;
}

// Content counts as present even with 1 byte against a size of 12. Empty content with size 0 is
// still missing when the hash is neither empty nor empty_sha.
TEST(Layout, ContentMissingForNonEmptyFile) {
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct {
    const char* content;
    std::int64_t size;
    std::string sha;
    bool missing;
  } cases[] = {
      {"", 0, "", false}, {"", 0, empty_sha, false}, {"", 0, std::string(64, 'a'), true},
      {"", 12, "", true}, {"x", 12, std::string(64, 'a'), false},
  };
  for (const auto& c : cases) {
    proto::ProjectFileMetadata f;
    f.set_content(c.content);
    f.set_size_bytes(c.size);
    f.set_sha256(c.sha);
    EXPECT_EQ(content_missing_for_nonempty_file(f), c.missing) << c.size << " " << c.sha;
  }
}

TEST(Layout, StorePathsAreCanonicalAndOutsideState) {
  struct {
    // Not const char*, because the last row holds a NUL: a plain pointer would end there and test
    // "a".
    std::string path;
    bool ok;
  } cases[] = {
      {"a.txt", true},
      {"src/a b/c.md", true},
      {"a\\b", true},  // an ordinary character here
      {".env", true},
      {".tolvox/a", true},
      {"", false},
      {"/etc/passwd", false},
      {".tolvo", false},
      {".tolvo/store_sync.json", false},
      {"./.tolvo/store_sync.json", false},
      {"./.tolvo/sessions/s2/x", false},
      {"a/../.tolvo/blobs/x", false},
      {"a//b", false},
      {"a/", false},
      {"../x", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_store_path(c.path), c.ok) << c.path;
}

TEST(Layout, ContentHashes) {
  EXPECT_TRUE(is_content_hash(std::string(64, 'f')));
  EXPECT_FALSE(is_content_hash(std::string(64, 'F')));
  EXPECT_FALSE(is_content_hash(std::string(63, 'a')));
  EXPECT_FALSE(is_content_hash("../../x"));
  // 6 + 58 characters make 64, so the length fits and only the characters can rule it out.
  EXPECT_FALSE(is_content_hash("../../" + std::string(58, 'a')));
}

}  // namespace
}  // namespace tolvo::project_fs
