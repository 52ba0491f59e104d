// Session set-up, refresh and readiness against the fake store.
#include <gtest/gtest.h>

#include "lib/runtime/task.h"
#include "src/project_fs/layout.h"
#include "src/project_fs/store_fixture.h"
#include "src/project_fs/sync.h"

namespace tolvo::project_fs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using paths::testing::get;
using paths::testing::put;

// Adds two shortcuts to the fixture: one drives a set-up to its end, the other reads the hashes a
// session was last matched against.
class Session : public testing::StoreFixture {
 protected:
  Result<SessionFsContext> init(const std::string& session, const std::string& project = "p",
                                std::optional<std::string> type = "regular") {
    InitSessionArgs args;
    args.project_id = project;
    args.session_id = session;
    args.file_system_type = std::move(type);
    return run(pfs_->init_session(std::move(args)));
  }
  sync::HashMap baseline(const std::string& session) {
    // A missing and an unreadable baseline both come back as an empty map, so a test that expects
    // entries fails in either case.
    auto b = sync::load_hash_map_blocking(sync::session_base_path(main_dir(), session));
    return b && *b ? **b : sync::HashMap{};
  }
};

TEST_F(Session, FirstRunCopiesLaterRunsRefresh) {
  store("README.md", "hello\n");
  store(".env", "A=1\n");
  store("src/.tolvo/note", "nested\n");
  // The blanks around the id must be gone before it names a folder, otherwise the later call with
  // "s1" would find another session.
  auto first = init(" s1 ");
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->session_id, "s1");
  EXPECT_EQ(first->session_dir, main_dir() / ".tolvo" / "sessions" / "s1");
  EXPECT_TRUE(first->clone_initialized);
  EXPECT_EQ(get(first->session_dir, "README.md"), "hello\n");
  EXPECT_EQ(get(first->session_dir, ".env"), "A=1\n");
  EXPECT_EQ(get(first->session_dir, "src/.tolvo/note"), "nested\n");
  // The top .tolvo of main holds the sessions themselves, so copying it would put sessions inside
  // sessions. A .tolvo deeper down, as in src, is ordinary content and is copied.
  EXPECT_FALSE(fs::exists(first->session_dir / ".tolvo"));
  // The first copy takes .env along, but the baseline has no hash for it, so later refreshes do
  // not compare it.
  EXPECT_EQ(baseline("s1"), (sync::HashMap{{"README.md", crypto::sha256_hex("hello\n")},
                                           {"src/.tolvo/note", crypto::sha256_hex("nested\n")}}));

  // The file is in neither main nor the baseline, so the refresh has to take it for session work
  // and leave it. README.md still matches its baseline hash and may be replaced.
  put(first->session_dir, "mine.txt", "session work\n");
  store("README.md", "hello again\n");
  auto second = init("s1");
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_FALSE(second->clone_initialized);
  EXPECT_EQ(get(second->session_dir, "README.md"), "hello again\n");
  EXPECT_EQ(get(second->session_dir, "mine.txt"), "session work\n");
}

TEST_F(Session, KindAndIds) {
  // "Git" is not "git"; no kind and no clone credentials mean regular.
  auto cased = init("s1", "p", "Git");
  ASSERT_TRUE(cased) << cased.error().chain();
  EXPECT_EQ(cased->file_system_type, "regular");
  auto probed = init("s2", "p", std::nullopt);
  ASSERT_TRUE(probed) << probed.error().chain();
  EXPECT_EQ(probed->file_system_type, "regular");
  // Only the call without a kind looks up credentials. "Git" counts as given, although it then
  // takes the regular road, hence one call and not two.
  EXPECT_EQ(fake_->calls_of("GetGitCloneCredentials").size(), 1u);

  struct {
    const char* project;
    const char* session;
  } refused[] = {{" ", "s"}, {"p", ""}, {"..", "s"}, {"p", "a/b"}, {"p/../q", "s"}};
  for (const auto& r : refused) {
    auto bad = init(r.session, r.project);
    EXPECT_FALSE(bad) << r.project << " " << r.session;
  }
  EXPECT_EQ(init("s", " ").error().message(), "project_id and session_id are required");
  // Joined to the workspace root, "p/../q" would lead to ws/q, so the refusal must come before any
  // folder is made.
  EXPECT_FALSE(fs::exists(tmp_.path() / "ws" / "q"));
}

TEST_F(Session, SetUpsOfOneProjectSerialiseOthersDoNot) {
  store("a.txt", "a\n");
  store("b.txt", "b\n", "q");
  // The test holds p's lock as another set-up would.
  ProjectLockGuard held = run(pfs_->project_lock("p"));
  // Spawns the set-up and hands back its handle, so that both can be under way while the test
  // still holds p's lock.
  auto start = [this](std::string project) {
    InitSessionArgs args;
    args.project_id = std::move(project);
    args.session_id = "s";
    args.file_system_type = "regular";
    return runtime::spawn(rt_->executor(), pfs_->init_session(std::move(args)));
  };
  auto on_p = start("p");
  auto on_q = start("q");
  // Waiting for q first gives p time to run as well, so the checks below show that p is really
  // held back and has not even pulled a.txt into main.
  auto q_done = run(on_q.join());
  ASSERT_TRUE(q_done && *q_done) << "q set up while p is locked";
  EXPECT_FALSE(on_p.is_finished());
  EXPECT_FALSE(fs::exists(main_dir() / "a.txt"));
  // Without this release the join below would wait for ever, as the guard otherwise lives until
  // the end of the test.
  held.guard.unlock();
  auto p_done = run(on_p.join());
  ASSERT_TRUE(p_done && *p_done);
  EXPECT_EQ(get(main_dir(), ".tolvo/sessions/s/a.txt"), "a\n");
}

TEST_F(Session, RefreshRows) {
  const auto hh = [](const std::string& s) { return crypto::sha256_hex(s); };
  // An empty optional means that the file does not exist on that side. In "both changed" the
  // session text differs from base v1, so "mine" stays and the baseline stays at v1; with v2
  // recorded, the pending difference from main would be forgotten.
  struct Row {
    const char* name;
    std::optional<std::string> base, main, session;
    std::optional<std::string> session_after;
    std::optional<std::string> baseline_after;  // hash, or none
  } rows[] = {
      {"main changed", "v1", "v2", "v1", "v2", hh("v2")},
      {"both changed", "v1", "v2", "mine", "mine", hh("v1")},
      {"deleted in main", "v1", {}, "v1", {}, {}},
      {"deleted in main, changed in session", "v1", {}, "mine", "mine", hh("v1")},
      {"created on both sides", {}, "theirs", "mine", "mine", {}},
      {"deleted in session", "v1", "v1", {}, {}, hh("v1")},
      {"new in main", {}, "new", {}, "new", hh("new")},
  };
  const fs::path session_dir = main_dir() / ".tolvo" / "sessions" / "s";
  for (const Row& r : rows) {
    // The session folder lies below main, so this one removal clears both sides before the next
    // row.
    fs::remove_all(main_dir());
    fs::create_directories(session_dir);
    sync::HashMap b;
    if (r.base) b["f.txt"] = hh(*r.base);
    if (r.main) put(main_dir(), "f.txt", *r.main);
    if (r.session) put(session_dir, "f.txt", *r.session);
    // Put in main for every row to show that a refresh, unlike the first copy, does not bring
    // hidden files over.
    put(main_dir(), ".env", "hidden in main\n");
    ASSERT_TRUE(sync::save_hash_map_blocking(sync::session_base_path(main_dir(), "s"), b));
    ASSERT_TRUE(run(pfs_->refresh_session("p", "s", main_dir(), session_dir, true))) << r.name;
    EXPECT_EQ(get(session_dir, "f.txt"), r.session_after.value_or("<missing>")) << r.name;
    EXPECT_EQ(get(session_dir, ".env"), "<missing>") << r.name;
    const sync::HashMap after = baseline("s");
    EXPECT_EQ(after.contains("f.txt") ? std::optional(after.at("f.txt")) : std::nullopt, r.baseline_after) << r.name;
  }
}

// No baseline is saved, so nothing tells a session edit from an old copy. Main wins: "differs.txt"
// takes its text and "only-session/x.txt" goes, while the hidden .env is left alone.
TEST_F(Session, RefreshWithoutBaselineMirrorsMain) {
  const fs::path session_dir = main_dir() / ".tolvo" / "sessions" / "s";
  put(main_dir(), "same.txt", "same");
  put(main_dir(), "differs.txt", "main");
  put(session_dir, "same.txt", "same");
  put(session_dir, "differs.txt", "session");
  put(session_dir, "only-session/x.txt", "x");
  put(session_dir, ".env", "kept");
  ASSERT_TRUE(run(pfs_->refresh_session("p", "s", main_dir(), session_dir, false)));
  EXPECT_EQ(get(session_dir, "differs.txt"), "main");
  EXPECT_EQ(get(session_dir, "only-session/x.txt"), "<missing>");
  EXPECT_EQ(get(session_dir, ".env"), "kept");
  EXPECT_EQ(baseline("s"), (sync::HashMap{{"differs.txt", crypto::sha256_hex("main")},
                                          {"same.txt", crypto::sha256_hex("same")}}));
}

TEST_F(Session, RefreshNeverWritesThroughALink) {
  const fs::path session_dir = main_dir() / ".tolvo" / "sessions" / "s";
  put(main_dir(), "dir/new.txt", "from main");
  fs::create_directories(session_dir);
  put(tmp_.path(), "outside/keep.txt", "outside");
  // Main has dir/new.txt, and in the session "dir" is a link, so a write that followed it would
  // create outside/new.txt.
  fs::create_directory_symlink(tmp_.path() / "outside", session_dir / "dir");
  ASSERT_TRUE(run(pfs_->refresh_session("p", "s", main_dir(), session_dir, false)));
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside" / "new.txt"));
  EXPECT_EQ(lines().grep("not refreshing session path").size(), 1u);
  // Recorded in the baseline, the skipped path would look like a file the session had deleted, and
  // later refreshes would not offer it again.
  EXPECT_FALSE(baseline("s").contains("dir/new.txt"));
}

TEST_F(Session, ReadinessOfARegularCopy) {
  SessionFsContext ctx;
  ctx.project_id = "p";
  ctx.session_id = "s";
  ctx.file_system_type = "regular";
  ctx.main_dir = main_dir();
  ctx.session_dir = main_dir() / ".tolvo" / "sessions" / "s";
  Status missing = run(pfs_->assert_session_ready(ctx));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session working directory missing at '" + ctx.session_dir.native() + "'");

  // Neither folder counts as an entry, so a session that holds just these two is still empty.
  fs::create_directories(ctx.session_dir / ".git");
  fs::create_directories(ctx.session_dir / ".tolvo");
  EXPECT_TRUE(run(pfs_->assert_session_ready(ctx)));  // main is empty too
  put(main_dir(), "a.txt", "a");
  Status empty = run(pfs_->assert_session_ready(ctx));
  ASSERT_FALSE(empty);
  // The count is 1 although main also holds .tolvo with the session below it; a.txt alone is
  // counted.
  EXPECT_EQ(empty.error().message(), "session clone at '" + ctx.session_dir.native() + "' is empty but main at '" +
                                         main_dir().native() + "' has 1 entries; workspace is not ready for the agent");
}

TEST_F(Session, AnEmptiedSessionFolderIsMadeAgainFromMain) {
  store("a.txt", "a\n");
  auto first = init("s");
  ASSERT_TRUE(first) << first.error().chain();
  // The folder itself stays, with no visible entry. A plain refresh would read that as the session
  // having deleted a.txt and would not restore it, so the set-up has to start over from main.
  fs::remove(first->session_dir / "a.txt");
  auto again = init("s");
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_TRUE(again->clone_initialized);
  EXPECT_EQ(get(again->session_dir, "a.txt"), "a\n");
  EXPECT_EQ(baseline("s"), (sync::HashMap{{"a.txt", crypto::sha256_hex("a\n")}}));
}

TEST_F(Session, PromptFilesAreResyncedOnce) {
  store("a.md", "a\n");
  auto ctx = init("s");
  ASSERT_TRUE(ctx) << ctx.error().chain();
  // A leading slash is accepted: "/a.md" is looked up as a.md inside the session folder.
  EXPECT_TRUE(run(pfs_->ensure_session_files(*ctx, {"a.md", "/a.md"})));
  EXPECT_TRUE(lines().grep("prompt file refs missing").empty());

  // Stored after the set-up, so the file is in neither main nor the session until the check below
  // pulls from the store again.
  store("later.md", "later\n");
  const size_t pulls = fake_->calls_of("GetProjectFilesMetadata").size();
  EXPECT_TRUE(run(pfs_->ensure_session_files(*ctx, {"a.md", "later.md"})));
  EXPECT_EQ(get(ctx->session_dir, "later.md"), "later\n");
  EXPECT_EQ(lines().grep("prompt file refs recovered into session working directory").size(), 1u);
  EXPECT_GT(fake_->calls_of("GetProjectFilesMetadata").size(), pulls);

  // The error names just the refs still missing, in the order asked for and as they were written;
  // a.md is present and stays out of the list.
  Status still = run(pfs_->ensure_session_files(*ctx, {"nope.md", "../x", "a.md"}));
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message(),
            "attachment file(s) not available in session working directory after sync: nope.md, ../x");
}

}  // namespace
}  // namespace tolvo::project_fs
