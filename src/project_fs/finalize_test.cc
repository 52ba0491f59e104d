// Finalisation of regular sessions against the fake store: uploads in
// batches, failures, the pending list, and two sessions end to end.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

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

class Finalize : public testing::StoreFixture {
 protected:
  SessionFsContext init(const std::string& session) {
    InitSessionArgs args;
    args.project_id = "p";
    args.session_id = session;
    args.file_system_type = "regular";
    auto ctx = run(pfs_->init_session(std::move(args)));
    EXPECT_TRUE(ctx) << ctx.error().chain();
    return ctx ? *ctx : SessionFsContext{};
  }
  Result<FinalizeSessionResult> finalize(const SessionFsContext& ctx) { return run(pfs_->finalize_session(ctx)); }

  // Number of files in each upload request, in order.
  std::vector<int> upload_sizes() {
    std::vector<int> out;
    for (const auto& call : fake_->calls_of("UpsertProjectFilesMetadata")) {
      proto::UpsertProjectFilesMetadataRequest req;
      req.ParseFromString(call.request);
      out.push_back(req.files_size());
    }
    return out;
  }

  // The visible files of a tree with their contents.
  static std::map<std::string, std::string> files_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root).native();
      if (it->is_directory() && it->path().filename().native().front() == '.') {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && it->path().filename().native().front() != '.') out[rel] = get(root, rel);
    }
    return out;
  }
};

TEST_F(Finalize, NothingChangedMakesNoRequest) {
  store("a.txt", "a\n");
  SessionFsContext ctx = init("s");
  auto done = finalize(ctx);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_TRUE(done->conflicts.empty());
  EXPECT_TRUE(upload_sizes().empty());
  EXPECT_TRUE(fake_->calls_of("MarkProjectFilesDeleted").empty());
  EXPECT_EQ(lines().grep("recorded session clone completion metadata").size(), 1u);
  EXPECT_NE(get(tmp_.path() / "ws", ".tolvo/session_clone_completions.json").find("\"session_id\": \"s\""),
            std::string::npos);
}

TEST_F(Finalize, UploadsInBatchesAndSkipsTooLargeFiles) {
  SessionFsContext ctx = init("s");
  for (int i = 0; i < 120; ++i) put(ctx.session_dir, fmt::format("f{:03}.txt", i), std::to_string(i));
  // One byte over the limit, without using the disk.
  const int fd = ::open((ctx.session_dir / "huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 31'457'281), 0);
  ::close(fd);

  auto done = finalize(ctx);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(upload_sizes(), (std::vector<int>{50, 50, 20}));
  EXPECT_EQ(stored("f007.txt")->content(), "7");
  EXPECT_FALSE(stored("huge.bin"));
  ASSERT_EQ(lines().grep("file too large to sync to the project store; skipped").size(), 1u);
  EXPECT_EQ(lines().grep("synced changed project files to metadata store and S3")[0].find("upsert_count=121") !=
                std::string::npos,
            true);
  EXPECT_EQ(fs::file_size(main_dir() / "huge.bin"), 31'457'281u);
}

TEST_F(Finalize, AFailedBatchIsUploadedByTheNextFinalisation) {
  store("old.txt", "old\n");
  SessionFsContext ctx = init("s");
  for (int i = 0; i < 120; ++i) put(ctx.session_dir, fmt::format("f{:03}.txt", i), std::to_string(i));
  fs::remove(ctx.session_dir / "old.txt");
  fake_->fail_call("UpsertProjectFilesMetadata", 2, grpc::StatusCode::INTERNAL, "store is full");

  auto failed = finalize(ctx);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().chain().starts_with(
      "upsert project file metadata: upsert project files metadata batch: workspace manager rpc failed: store is full"))
      << failed.error().chain();
  EXPECT_TRUE(fake_->calls_of("MarkProjectFilesDeleted").empty());
  EXPECT_TRUE(lines().grep("recorded session clone completion metadata").empty());
  EXPECT_FALSE(stored("f100.txt"));
  ProjectLockGuard free_again = run(pfs_->project_lock("p"));  // released on the error
  free_again.guard.unlock();

  // A pull meanwhile does not fetch back what the session removed.
  ASSERT_TRUE(run(pfs_->sync_main_from_store("p", main_dir())));
  EXPECT_FALSE(fs::exists(main_dir() / "old.txt"));

  auto retried = finalize(ctx);
  ASSERT_TRUE(retried) << retried.error().chain();
  for (int i = 0; i < 120; ++i) EXPECT_TRUE(stored(fmt::format("f{:03}.txt", i))) << i;
  EXPECT_TRUE(stored("old.txt")->deleted());
  EXPECT_FALSE(fs::exists(pending_upserts_path(main_dir())));
  EXPECT_FALSE(fs::exists(pending_deletes_path(main_dir())));
}

// A step that fails after the merge wrote into main: the next finalisation
// still uploads what reached main, conflict copies included.
TEST_F(Finalize, MergedFilesReachTheStoreAfterAFailedStep) {
  struct Case {
    const char* name;
    std::function<void(const SessionFsContext&)> fault;
    std::function<void(const SessionFsContext&)> repair;
  };
  const std::vector<Case> cases = {
      {"metadata request fails",
       [this](const SessionFsContext&) {
         fake_->fail_next("GetProjectFilesMetadata", 4, grpc::StatusCode::UNAVAILABLE, "down");
       },
       [](const SessionFsContext&) {}},
      // Another session made "z" a file in main: the write of "z/new.txt" fails.
      {"write fails mid-merge",
       [this](const SessionFsContext& ctx) {
         store("z", "file\n");
         put(main_dir(), "z", "file\n");
         put(ctx.session_dir, "z/new.txt", "new\n");
       },
       [](const SessionFsContext& ctx) { fs::remove_all(ctx.session_dir / "z"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->with_state([](test_support::FakeState& st) { return st.project_files.erase("p"); });
    fs::remove_all(main_dir());
    store("known.txt", "v1\n");
    store("both.txt", "base\n");
    SessionFsContext ctx = init(std::string("s-") + std::to_string(&c - cases.data()));
    put(ctx.session_dir, "a.txt", "a\n");
    put(ctx.session_dir, "known.txt", "v2\n");
    put(main_dir(), "both.txt", "main\n");
    put(ctx.session_dir, "both.txt", "session\n");
    c.fault(ctx);

    ASSERT_FALSE(finalize(ctx));
    EXPECT_EQ(get(main_dir(), "a.txt"), "a\n");
    EXPECT_FALSE(stored("a.txt"));
    c.repair(ctx);
    auto retried = finalize(ctx);
    ASSERT_TRUE(retried) << retried.error().chain();
    const std::map<std::string, std::string> main_files = files_of(main_dir());
    EXPECT_EQ(main_files.at("a.txt"), "a\n");
    EXPECT_EQ(main_files.at("known.txt"), "v2\n");
    bool copied = false;
    for (const auto& [path, content] : main_files) {
      ASSERT_TRUE(stored(path)) << path;
      EXPECT_EQ(stored(path)->content(), content) << path;
      copied = copied || (path.starts_with("both.conflict.") && content == "session\n");
    }
    EXPECT_TRUE(copied);
    EXPECT_FALSE(fs::exists(pending_upserts_path(main_dir())));
    ASSERT_TRUE(run(pfs_->discard_session(ctx)));
  }
}

TEST_F(Finalize, AFailedDeletionIsSentByTheNextFinalisation) {
  store("old.txt", "old\n");
  SessionFsContext ctx = init("s");
  fs::remove(ctx.session_dir / "old.txt");
  fake_->fail_next("MarkProjectFilesDeleted", 1, grpc::StatusCode::INTERNAL, "down");
  auto failed = finalize(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mark project files deleted");
  ASSERT_TRUE(run(pfs_->sync_main_from_store("p", main_dir())));
  EXPECT_FALSE(fs::exists(main_dir() / "old.txt"));
  auto retried = finalize(ctx);
  ASSERT_TRUE(retried) << retried.error().chain();
  EXPECT_TRUE(stored("old.txt")->deleted());
  EXPECT_FALSE(fs::exists(pending_deletes_path(main_dir())));
}

TEST_F(Finalize, RewrittenFilesKeepTheirStoreLocation) {
  store("known.txt", "v1\n");
  fake_->with_state([](test_support::FakeState& st) {
    st.project_files["p"]["known.txt"].set_s3_location("s3://bucket/known");
    return 0;
  });
  SessionFsContext ctx = init("s");
  put(ctx.session_dir, "known.txt", "v2\n");
  put(ctx.session_dir, "new.txt", "new\n");
  ASSERT_TRUE(finalize(ctx));
  EXPECT_EQ(stored("known.txt")->s3_location(), "s3://bucket/known");
  EXPECT_EQ(stored("known.txt")->content(), "v2\n");
  EXPECT_EQ(stored("new.txt")->s3_location(), "");
}

// Two sessions edit overlapping and separate files and finalise in turn.
TEST_F(Finalize, TwoSessionsEndToEnd) {
  store("notes.md", "1\n2\n3\n4\n5\n");
  store("shared.txt", "base\n");
  store("doomed.txt", "bye\n");
  store("keep.txt", "keep\n");
  SessionFsContext one = init("s1");
  SessionFsContext two = init("s2");

  put(one.session_dir, "notes.md", "1 one\n2\n3\n4\n5\n");
  put(one.session_dir, "shared.txt", "from one\n");
  fs::remove(one.session_dir / "doomed.txt");
  put(one.session_dir, "one.txt", "one\n");
  put(two.session_dir, "notes.md", "1\n2\n3\n4\n5 two\n");
  put(two.session_dir, "shared.txt", "from two\n");
  put(two.session_dir, "two/new.txt", "two\n");

  auto first = finalize(one);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(first->conflicts.empty());
  auto second = finalize(two);
  ASSERT_TRUE(second) << second.error().chain();
  ASSERT_EQ(second->conflicts.size(), 1u);
  const FileConflictInfo& c = second->conflicts[0];
  EXPECT_EQ(c.path, "shared.txt");
  EXPECT_EQ(c.reason, "merge");

  EXPECT_EQ(stored("notes.md")->content(), "1 one\n2\n3\n4\n5 two\n");
  EXPECT_EQ(stored("shared.txt")->content(), "from one\n");
  ASSERT_TRUE(stored(c.conflict_path));
  EXPECT_TRUE(stored(c.conflict_path)->is_conflict());
  EXPECT_EQ(stored(c.conflict_path)->content(), "from two\n");
  EXPECT_TRUE(stored("doomed.txt")->deleted());
  EXPECT_EQ(stored("one.txt")->content(), "one\n");
  EXPECT_EQ(stored("two/new.txt")->content(), "two\n");
  EXPECT_FALSE(stored("keep.txt")->is_conflict());

  EXPECT_EQ(files_of(two.session_dir), files_of(main_dir()));
  EXPECT_EQ(files_of(main_dir()).at("notes.md"), "1 one\n2\n3\n4\n5 two\n");

  // The next pull finds main and the store in step.
  ASSERT_TRUE(run(pfs_->sync_main_from_store("p", main_dir())));
  EXPECT_EQ(lines().grep("kept_local=0").size(), lines().grep("synced main project directory").size());
}

// A killed write of the host's own (a tool's rewrite in the session, a sync
// into main) leaves its temporary file: the next finalisation removes it on
// both sides, so it never reaches the project or the store.
TEST_F(Finalize, TheNextFinalisationRemovesWhatAKilledWriteLeft) {
  store("a.txt", "a\n");
  SessionFsContext ctx = init("s");
  put(main_dir(), "docs/.a.txt.k3j9x0a1b2c4.tolvo-tmp", "half");
  put(ctx.session_dir, ".a.txt.m4n5p6q7r8s9.tolvo-tmp", "half");
  ASSERT_TRUE(finalize(ctx));
  EXPECT_FALSE(fs::exists(main_dir() / "docs/.a.txt.k3j9x0a1b2c4.tolvo-tmp"));
  EXPECT_FALSE(fs::exists(ctx.session_dir / ".a.txt.m4n5p6q7r8s9.tolvo-tmp"));
  EXPECT_FALSE(fs::exists(main_dir() / ".a.txt.m4n5p6q7r8s9.tolvo-tmp"));
  EXPECT_EQ(get(main_dir(), "a.txt"), "a\n");
}

TEST_F(Finalize, DiscardRemovesCopyBaselineAndCache) {
  store("a.txt", "a\n");
  SessionFsContext ctx = init("s");
  ASSERT_TRUE(run(pfs_->discard_session(ctx)));
  EXPECT_FALSE(fs::exists(ctx.session_dir));
  EXPECT_FALSE(fs::exists(sync::session_base_path(main_dir(), "s")));
  EXPECT_TRUE(run(pfs_->discard_session(ctx)));  // already gone
}

}  // namespace
}  // namespace tolvo::project_fs
