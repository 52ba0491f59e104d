/*
 * Runs pulls through sync_main_from_store against a fake manager and checks what they leave
 * behind: files on disk, the store-sync record, the requests sent and the log lines. A test seeds
 * the store with store(), bends single entries with set_store(), pulls, and compares. Most
 * behaviour shows in a second pull, because the record saved by the first one is what separates a
 * local edit from a store change. The fake's call list and the captured log lines build up within
 * a test, so counts taken after a second pull also cover the first.
 */
#include "src/project_fs/store_pull.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/project_fs/layout.h"
#include "src/project_fs/store_fixture.h"
#include "src/project_fs/sync.h"

namespace tolvo::project_fs {
namespace {

namespace fs = std::filesystem;
using paths::testing::get;
using paths::testing::put;

class StorePull : public testing::StoreFixture {
 protected:
  Status pull() { return run(pfs_->sync_main_from_store("p", main_dir())); }

  // A missing record and an unparsable one both come back as an empty map, so comparing with a
  // non-empty map also proves that the record was saved and can be read.
  sync::HashMap record() {
    auto r = sync::load_hash_map_blocking(store_sync_path(main_dir()));
    return r && *r ? **r : sync::HashMap{};
  }

  // The path lists of the requests that asked for content, in order.
  std::vector<std::vector<std::string>> content_requests() {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : fake_->calls_of("GetProjectFilesMetadata")) {
      proto::GetProjectFilesMetadataRequest req;
      req.ParseFromString(call.request);
      // The metadata request of phase 1 uses the same call without content, so this flag is what
      // tells the two phases apart.
      if (req.include_content()) out.emplace_back(req.paths().begin(), req.paths().end());
    }
    return out;
  }

  // The lookup creates an entry for a path that was never stored. Such an entry has no path of its
  // own yet, so `change` must set it, as the test with gone-here-too.txt does.
  void set_store(const std::string& path, const std::function<void(proto::ProjectFileMetadata&)>& change) {
    fake_->with_state([&](test_support::FakeState& st) {
      change(st.project_files["p"][path]);
      return 0;
    });
  }
};

TEST_F(StorePull, FetchesThenFindsEverythingUpToDate) {
  store("README.md", "hello\n");
  store("src/main.cc", "int main() {}\n");
  store(".env", "A=1\n");
  ASSERT_TRUE(pull());
  EXPECT_EQ(get(main_dir(), "README.md"), "hello\n");
  EXPECT_EQ(get(main_dir(), ".env"), "A=1\n");
  EXPECT_EQ(record().size(), 3u);

  ASSERT_TRUE(pull());
  // Still the one content request of the first pull: the second compared hashes and fetched
  // nothing.
  EXPECT_EQ(content_requests().size(), 1u);
  EXPECT_EQ(lines().grep("skipped_up_to_date=3").size(), 1u);
}

TEST_F(StorePull, KeepsLocalChangesAndFollowsStoreChanges) {
  store("edited.txt", "v1\n");
  store("edited-and-deleted.txt", "v1\n");
  store("deleted.txt", "v1\n");
  store("changed.txt", "v1\n");
  // Records the v1 hashes. The edits below count as local changes because they differ from this
  // record.
  ASSERT_TRUE(pull());
  put(main_dir(), "edited.txt", "local edit\n");
  put(main_dir(), "edited-and-deleted.txt", "local edit\n");
  store("edited.txt", "v2\n");
  store("changed.txt", "v2\n");
  set_store("edited-and-deleted.txt", [](auto& f) { f.set_deleted(true); });
  set_store("deleted.txt", [](auto& f) { f.set_deleted(true); });
  set_store("gone-here-too.txt", [](auto& f) {
    f.set_path("gone-here-too.txt");
    f.set_deleted(true);
  });
  const sync::HashMap before = record();

  ASSERT_TRUE(pull());
  EXPECT_EQ(get(main_dir(), "edited.txt"), "local edit\n");
  EXPECT_EQ(get(main_dir(), "edited-and-deleted.txt"), "local edit\n");
  EXPECT_EQ(get(main_dir(), "deleted.txt"), "<missing>");
  EXPECT_EQ(get(main_dir(), "changed.txt"), "v2\n");
  // The overwritten v1 text must stay available as a base blob named by its hash.
  EXPECT_EQ(get(main_dir(), ".tolvo/blobs/" + crypto::sha256_hex("v1\n")), "v1\n");
  const sync::HashMap after = record();
  // A kept file keeps its old v1 entry, not the hash of v2 or of the local text, so it still
  // counts as locally changed at the next pull.
  EXPECT_EQ(after.at("edited.txt"), before.at("edited.txt"));
  EXPECT_FALSE(after.contains("deleted.txt"));
  EXPECT_EQ(after.at("changed.txt"), crypto::sha256_hex("v2\n"));
  // The two are edited.txt, which the store changed, and edited-and-deleted.txt, which it deleted.
  EXPECT_EQ(lines().grep("kept_local=2").size(), 1u);
}

TEST_F(StorePull, BadContentIsNotWrittenAndFailsThePullAfterSaving) {
  store("good.txt", "good\n");
  store("wrong-hash.txt", "content\n");
  // Has the length of a real SHA-256 in hex but does not match the content.
  set_store("wrong-hash.txt", [](auto& f) { f.set_sha256(std::string(64, 'a')); });
  store("empty-content.txt", "something\n");
  // The entry still carries the hash of the text, so the lost content must be noticed rather than
  // written as an empty file.
  set_store("empty-content.txt", [](auto& f) { f.clear_content(); });
  Status s = pull();
  ASSERT_FALSE(s);
  // The paths are listed in name order, although wrong-hash.txt was stored first.
  EXPECT_EQ(s.error().message(),
            "failed to hydrate 2 project file(s) from store (missing/invalid content): empty-content.txt, "
            "wrong-hash.txt");
  EXPECT_EQ(get(main_dir(), "wrong-hash.txt"), "<missing>");
  EXPECT_EQ(get(main_dir(), "empty-content.txt"), "<missing>");
  // The good file is recorded despite the failure, while the two bad paths stay out of the record
  // and so do not pass as pulled.
  EXPECT_EQ(record(), (sync::HashMap{{"good.txt", crypto::sha256_hex("good\n")}}));
  EXPECT_EQ(lines().grep("store content hash mismatch; refusing to write").size(), 1u);
  EXPECT_EQ(lines().grep("refusing to write placeholder").size(), 1u);
}

TEST_F(StorePull, NonCanonicalStorePathsAreSkipped) {
  store("ok.txt", "ok\n");
  // The spellings cover a leading "./", the state folder itself, a parent step, an absolute path,
  // an empty segment and a "." segment.
  const std::vector<std::string> bad = {"./.tolvo/store_sync.json", "./.tolvo/sessions/s2/x", ".tolvo/blobs/x",
                                        "../outside.txt", "/tmp/abs.txt", "a//b.txt", "a/./b.txt"};
  for (const std::string& p : bad) store(p, "overwritten\n");
  put(main_dir(), ".tolvo/sessions/s2/x", "other session\n");
  // Turns this entry into a deletion, so the removal of files is tested against a bad path as well
  // as the fetch.
  set_store("./.tolvo/sessions/s2/x", [](auto& f) { f.set_deleted(true); });

  ASSERT_TRUE(pull());
  EXPECT_EQ(get(main_dir(), "ok.txt"), "ok\n");
  EXPECT_EQ(get(main_dir(), ".tolvo/sessions/s2/x"), "other session\n");
  EXPECT_EQ(get(main_dir().parent_path(), "outside.txt"), "<missing>");
  EXPECT_EQ(record(), (sync::HashMap{{"ok.txt", crypto::sha256_hex("ok\n")}}));
  // The bad paths are dropped before content is requested, not just before it is written.
  EXPECT_EQ(content_requests(), (std::vector<std::vector<std::string>>{{"ok.txt"}}));
}

TEST_F(StorePull, ContentComesInBatches) {
  struct {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<size_t> batch_lengths;
  } cases[] = {
      {"120 empty files", std::vector<size_t>(120, 0), {50, 50, 20}},
      {"3 MiB and 2 MiB", {3 << 20, 2 << 20}, {1, 1}},
  };
  for (const auto& c : cases) {
    fake_->with_state([](test_support::FakeState& st) { return st.project_files.erase("p"); });
    // The record lies inside the main folder, so removing the folder also makes the next case
    // start without one.
    fs::remove_all(main_dir());
    const size_t before = content_requests().size();
    for (size_t i = 0; i < c.sizes.size(); ++i) store(fmt::format("f{:03}", i), std::string(c.sizes[i], 'x'));
    ASSERT_TRUE(pull()) << c.name;
    std::vector<size_t> lengths;
    auto requests = content_requests();
    for (size_t i = before; i < requests.size(); ++i) lengths.push_back(requests[i].size());
    EXPECT_EQ(lengths, c.batch_lengths) << c.name;
    // A missing file reads as "<missing>", nine characters, so it cannot pass for an empty one in
    // the first case.
    EXPECT_EQ(get(main_dir(), "f001").size(), c.sizes[1]) << c.name;
  }
}

TEST_F(StorePull, GitBackedMainIsLeftAlone) {
  store("README.md", "hello\n");
  put(main_dir(), ".git/HEAD", "ref: refs/heads/main\n");
  ASSERT_TRUE(pull());
  EXPECT_TRUE(fake_->calls_of("GetProjectFilesMetadata").empty());
  EXPECT_FALSE(fs::exists(store_sync_path(main_dir())));
}

TEST_F(StorePull, FailedRequestsNameTheirPhase) {
  store("a.txt", "a\n");
  fake_->fail_next("GetProjectFilesMetadata", 1, grpc::StatusCode::INTERNAL, "down");
  Status first = pull();
  ASSERT_FALSE(first);
  // The message is the outermost context, which names the phase; the "down" of the failed call is
  // not part of it.
  EXPECT_EQ(first.error().message(), "get project files metadata (phase 1, no content)");
  // Lets the metadata request of this pull through and fails the following one, which asks for
  // content.
  fake_->fail_call("GetProjectFilesMetadata", 2, grpc::StatusCode::INTERNAL, "down");
  Status second = pull();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "get project files metadata (phase 2, with content)");
  EXPECT_FALSE(fs::exists(store_sync_path(main_dir())));
}

}  // namespace
}  // namespace tolvo::project_fs
