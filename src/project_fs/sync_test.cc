/*
 * Checks the state-file helpers on real temporary folders: atomic writes and the cleanup after
 * them, the hash-map file, the blob kept when a main file is replaced, request batching and the
 * store-sync record. Most tests call the blocking functions directly; the record update exists
 * only as an awaitable, so its test starts a runtime. Expected error texts are compared with
 * message(), which gives the outermost context and not the cause below it.
 */
#include "src/project_fs/sync.h"

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/runtime/test_support.h"
#include "src/project_fs/layout.h"
#include "src/paths/test_tree.h"
#include "src/telemetry/capture.h"

namespace tolvo::project_fs::sync {
namespace {

namespace fs = std::filesystem;
using paths::testing::get;
using paths::testing::put;
using paths::testing::TempDir;

TEST(WriteAtomic, CreatesFoldersReplacesAndLeavesNoTemp) {
  TempDir t;
  const fs::path target = t.path() / "a" / "b" / "state.json";
  ASSERT_TRUE(write_atomic_blocking(target, "one"));
  ASSERT_TRUE(write_atomic_blocking(target, "two"));
  EXPECT_EQ(get(t.path(), "a/b/state.json"), "two");
  // A single entry in the folder means that neither write left its temporary file beside the
  // target.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path() / "a" / "b"), fs::directory_iterator()), 1);
}

// What a write killed before its rename leaves is removed; the user's own
// files that merely look alike, and the session folders, are kept.
TEST(WriteAtomic, LeftoversOfKilledWritesAreRemoved) {
  TempDir t;
  const fs::path main = t.path() / "main";
  // Only the second and third names qualify. The others are an ordinary file, a name without the
  // 12-character suffix, one with capitals in the suffix, and a true leftover inside a session
  // folder, which is not entered.
  for (const char* rel : {"a.txt", "docs/.notes.md.k3j9x0a1b2c4.tolvo-tmp", ".tolvo/.store_sync.json.abcdefghijkl.tolvo-tmp",
                          ".x.tolvo-tmp", ".y.ABCDEFGHIJKL.tolvo-tmp", ".tolvo/sessions/s/.f.abcdefghijkl.tolvo-tmp"}) {
    put(main, rel, "x");
  }
  EXPECT_EQ(remove_atomic_leftovers_blocking(main), 2u);
  EXPECT_FALSE(fs::exists(main / "docs/.notes.md.k3j9x0a1b2c4.tolvo-tmp"));
  EXPECT_FALSE(fs::exists(main / ".tolvo/.store_sync.json.abcdefghijkl.tolvo-tmp"));
  for (const char* kept : {"a.txt", ".x.tolvo-tmp", ".y.ABCDEFGHIJKL.tolvo-tmp", ".tolvo/sessions/s/.f.abcdefghijkl.tolvo-tmp"}) {
    EXPECT_TRUE(fs::exists(main / kept)) << kept;
  }
}

TEST(WriteAtomic, Failures) {
  TempDir t;
  Status root = write_atomic_blocking("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "no file name in '/'");

  put(t.path(), "dir/inner", "x");  // a non-empty folder cannot be renamed over
  // Here the temporary file is written and the rename fails, so this also covers the cleanup
  // checked below.
  Status rename = write_atomic_blocking(t.path() / "dir", "x");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().message(), "rename temp to '" + (t.path() / "dir").native() + "'");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);  // no temporary left
}

TEST(HashMapFile, RoundTripAndMissing) {
  TempDir t;
  const fs::path p = t.path() / "m.json";
  auto none = load_hash_map_blocking(p);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // A backslash needs escaping in JSON and "é" is not ASCII; both keys must come back unchanged.
  const HashMap map{{"a\\b", "h1"}, {"dir/é.txt", "h2"}};
  ASSERT_TRUE(save_hash_map_blocking(p, map));
  EXPECT_EQ(get(t.path(), "m.json").find('\n'), std::string::npos);
  auto back = load_hash_map_blocking(p);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, map);
}

TEST(HashMapFile, UnreadableContentIsAParseError) {
  TempDir t;
  // Covers text that is not complete JSON, valid JSON that is not an object, and an object whose
  // value is a number.
  for (const char* text : {"", "[]", "{\"a\":1}", "{\"a\":\"h\"", "\"x\""}) {
    put(t.path(), "m.json", text);
    auto r = load_hash_map_blocking(t.path() / "m.json");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "parse '" + (t.path() / "m.json").native() + "'") << text;
  }
}

TEST(WriteMainFile, KeepsOldTextAsBlob) {
  struct {
    const char* name;
    std::optional<std::string> old;  // nothing: no file before
    bool blob;
  } cases[] = {
      {"text", "old text\n", true},
      {"binary", std::string("bin\0ary", 7), false},
      {"new file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    if (c.old) put(t.path(), "d/f.txt", *c.old);
    ASSERT_TRUE(write_main_file_blocking(t.path(), "d/f.txt", "new")) << c.name;
    EXPECT_EQ(get(t.path(), "d/f.txt"), "new") << c.name;
    // The blobs folder is created by the first blob write, so its absence shows that nothing was
    // kept.
    const bool has_blobs = fs::exists(t.path() / ".tolvo" / "blobs");
    EXPECT_EQ(has_blobs, c.blob) << c.name;
    if (c.blob) {
      EXPECT_EQ(get(t.path(), ".tolvo/blobs/" + crypto::sha256_hex(*c.old)), *c.old);
    }
  }
}

TEST(BatchPathsBySize, LimitsAndOrder) {
  constexpr std::int64_t kMiB = 1 << 20;
  struct {
    const char* name;
    std::vector<std::int64_t> sizes;
    std::vector<size_t> batch_lengths;
  } cases[] = {
      {"empty", {}, {}},
      {"120 empty files", std::vector<std::int64_t>(120, 0), {50, 50, 20}},
      {"3 MiB then 2 MiB", {3 * kMiB, 2 * kMiB}, {1, 1}},
      {"exactly 4 MiB", {2 * kMiB, 2 * kMiB}, {2}},
      {"10 MiB alone", {1, 10 * kMiB, 1}, {1, 1, 1}},
      {"negative counts 0", {-5, 4 * kMiB}, {2}},
      {"huge sizes saturate", {INT64_MAX, INT64_MAX, INT64_MAX}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    std::map<std::string, std::int64_t> sizes;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      paths.push_back("p" + std::to_string(1000 + i));
      sizes[paths.back()] = c.sizes[i];
    }
    auto batches = batch_paths_by_size(paths, sizes);
    std::vector<size_t> lengths;
    std::vector<std::string> flat;
    for (const auto& b : batches) {
      lengths.push_back(b.size());
      flat.insert(flat.end(), b.begin(), b.end());
    }
    EXPECT_EQ(lengths, c.batch_lengths) << c.name;
    // Joined together, the batches must give back the input, which rules out lost, repeated or
    // reordered paths.
    EXPECT_EQ(flat, paths) << c.name;
  }
}

TEST(RecordStoreSync, SetsThenDropsAndNeverFails) {
  auto rt = runtime::testing::make_runtime();
  TempDir t;
  telemetry::LogCapture lines;
  // "a" is uploaded twice and keeps the later hash, "b" is uploaded and then dropped, and deleting
  // the unknown "zz" does no harm.
  rt->block_on(record_store_sync(t.path(), {{"a", "h1"}, {"b", "h2"}, {"a", "h3"}}, {"b", "zz"}));
  auto record = load_hash_map_blocking(store_sync_path(t.path()));
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ(**record, (HashMap{{"a", "h3"}}));

  // Valid JSON but not an object, so loading fails and the update must leave the file as it is.
  put(t.path(), ".tolvo/store_sync.json", "[]");
  rt->block_on(record_store_sync(t.path(), {{"c", "h"}}, {}));
  EXPECT_EQ(get(t.path(), ".tolvo/store_sync.json"), "[]");
  // Exactly one line also shows that the first, successful update logged no failure.
  EXPECT_EQ(lines.grep("failed to record store sync state").size(), 1u);
}

}  // namespace
}  // namespace tolvo::project_fs::sync
