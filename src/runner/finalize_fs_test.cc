/*
 * Runs the finalisation of a session's files against a real file tree and a fake workspace
 * manager, then checks what the manager received. The first fixture opens regular sessions, edits
 * their copies on disk and passes the contexts through finalize_run_fs; the second builds small
 * git repositories by hand and passes those instead. The fake server records events and calls for
 * the whole test, so cases that share a test compare against counts taken beforehand or look at
 * the latest entry. Log lines are checked where they are the visible sign of an outcome.
 */
#include "src/runner/finalize_fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/project_fs/store_fixture.h"
#include "src/project_fs/sync.h"
#include "src/git_project_fs/git_cmd.h"

namespace tolvo::runner {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using project_fs::FileConflictInfo;
using project_fs::SessionFsContext;
using paths::testing::put;
using ::testing::HasSubstr;

// Gives each test three sessions with an unfinished reply and wraps the asynchronous calls, so
// that a test body reads as plain steps.
class FinalizeRunFs : public project_fs::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fake_->with_state([](test_support::FakeState& st) {
      // Every session gets a reply with the same id, so a turn can use "am1" whichever session it
      // belongs to.
      for (const char* id : {"s1", "s2", "s3"}) {
        test_support::FakeMessage reply;
        reply.message.set_id("am1");
        reply.status = "processing";
        st.sessions[id].messages.push_back(reply);
      }
      // What an update of a turn without an assistant message reaches.
      test_support::FakeMessage none;
      st.sessions["s3"].messages.push_back(none);
      return 0;
    });
  }

  // The runtime stops before the client and the fake server go, the order
  // the other run-end fixtures use.
  void TearDown() override {
    rt_.reset();
    StoreFixture::TearDown();
  }

  // Opens a regular session of project "p". If that fails the test is marked failed and goes on
  // with an empty context, because a helper that returns a value cannot use ASSERT.
  SessionFsContext init(const std::string& session, bool read_only = false) {
    project_fs::InitSessionArgs args;
    args.project_id = "p";
    args.session_id = session;
    args.file_system_type = "regular";
    args.read_only = read_only;
    auto ctx = run(pfs_->init_session(std::move(args)));
    EXPECT_TRUE(ctx) << ctx.error().chain();
    return ctx ? *ctx : SessionFsContext{};
  }

  // Builds the turn and scope that finalize_run_fs reads. A `ctx` of nullopt stands for a run
  // without a project, and an empty `assistant` for a turn without a reply. The completed flag is
  // fixed to true, as it is only logged.
  std::vector<FileConflictInfo> finalize(const std::string& session, std::optional<SessionFsContext> ctx,
                                         std::string status, std::string assistant = "am1",
                                         bool read_only_scratch = false) {
    SessionTurn turn;
    turn.session_id = session;
    turn.assistant_message_id = std::move(assistant);
    RunScope scope;
    scope.fs_context = std::move(ctx);
    scope.read_only_scratch = read_only_scratch;
    // The coroutine refers to `turn` and `scope` in this frame, so it has to finish before the
    // function returns; run gives back its result, which ensures that.
    auto go = [&]() -> asio::awaitable<std::vector<FileConflictInfo>> {
      std::string run_status = status;
      co_return co_await finalize_run_fs(*pfs_, *client_, turn, scope, true, std::move(run_status));
    };
    return run(go());
  }

  // Returns everything published since the test began, not just the latest call's events. Parsing
  // into the unordered JSON type sorts the keys, so comparisons on these values do not depend on
  // key order.
  std::vector<json> events() {
    std::vector<std::string> raw = fake_->with_state([](test_support::FakeState& st) { return st.events; });
    std::vector<json> out;
    for (const std::string& e : raw) out.push_back(json::parse(e));
    return out;
  }

  // Decodes the recorded requests in call order, so back() is the newest update.
  std::vector<proto::UpdateMessageStatusRequest> status_updates() {
    std::vector<proto::UpdateMessageStatusRequest> out;
    for (const auto& call : fake_->calls_of("UpdateMessageStatus")) {
      out.emplace_back();
      EXPECT_TRUE(out.back().ParseFromString(call.request));
    }
    return out;
  }
};

TEST_F(FinalizeRunFs, ConflictsArePublishedAndStoredWithTheStatusTheRunEndedWith) {
  // All three sessions are opened on "base" before any is finalised. The first then merges
  // cleanly, while the other two meet a project file that no longer matches their base and differs
  // from their own edit.
  store("shared.txt", "base\n");
  SessionFsContext one = init("s1");
  SessionFsContext two = init("s2");
  SessionFsContext three = init("s3");
  put(one.session_dir, "shared.txt", "from one\n");
  put(two.session_dir, "shared.txt", "from two\n");
  put(three.session_dir, "shared.txt", "from three\n");
  EXPECT_TRUE(finalize("s1", one, "done").empty());

  struct Case {
    const char* name;
    std::string session;
    SessionFsContext ctx;
    std::string status;
    std::string assistant;
    size_t want_events;
  } cases[] = {
      {"paused turn keeps its status", "s2", two, "paused", "am1", 1},
      {"no assistant message: stored, not published", "s3", three, "stopped", "", 0},
  };
  for (const Case& c : cases) {
    // The event list grows from case to case, so each case counts only what it added.
    const size_t events_before = events().size();
    std::vector<FileConflictInfo> conflicts = finalize(c.session, c.ctx, c.status, c.assistant);
    ASSERT_EQ(conflicts.size(), 1u) << c.name;
    EXPECT_EQ(conflicts[0].path, "shared.txt") << c.name;
    std::vector<json> published = events();
    ASSERT_EQ(published.size() - events_before, c.want_events) << c.name;
    if (c.want_events == 1) {
      // The conflict path is taken from the returned conflict, since its name is chosen during the
      // merge. Both sides are parsed and dumped again, which leaves key order out of the
      // comparison.
      EXPECT_EQ(published.back().dump(),
                json::parse(R"({"type":"project_file_conflicts","data":{"session_id":")" + c.session +
                            R"(","message_id":"am1","conflicts":[)" +
                            json({{"path", "shared.txt"},
                                  {"conflict_path", conflicts[0].conflict_path},
                                  {"reason", "merge"}})
                                .dump() +
                            "]}}")
                    .dump())
          << c.name;
    }
    proto::UpdateMessageStatusRequest stored = status_updates().back();
    EXPECT_EQ(stored.session_id(), c.session) << c.name;
    EXPECT_EQ(stored.message_id(), c.assistant) << c.name;
    EXPECT_EQ(stored.status(), c.status) << c.name;
    EXPECT_FALSE(stored.has_content()) << c.name;
    // Compared as raw text, unlike the event above, so this also fixes the key order: path,
    // conflict_path, reason.
    EXPECT_EQ(stored.metadata(), R"({"file_conflicts":[{"path":"shared.txt","conflict_path":")" +
                                     conflicts[0].conflict_path + R"(","reason":"merge"}]})")
        << c.name;
  }
  // One line for each of s1, s2 and s3: a merge with conflicts still counts as finalised.
  EXPECT_EQ(lines().grep("project fs finalized: session changes synced to main and S3").size(), 3u);
}

// Without a project nothing follows; a failed merge is published and stored
// on the answer, with the status the run ended with, so it does not look done.
TEST_F(FinalizeRunFs, WithoutAProjectNothingFollowsAndAFailedMergeIsShown) {
  // Has to come before a session is opened, because the next check wants a server that has
  // received no call at all.
  EXPECT_TRUE(finalize("s1", std::nullopt, "done").empty());
  EXPECT_TRUE(fake_->calls().empty());

  // The session's copy went missing: the merge fails.
  SessionFsContext ctx = init("s1");
  fs::remove_all(ctx.session_dir);
  EXPECT_TRUE(finalize("s1", ctx, "done").empty());
  EXPECT_EQ(lines().grep("project fs finalize failed").size(), 1u);
  const std::vector<json> published = events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["type"], "project_file_sync_failed");
  EXPECT_EQ(published[0]["data"]["session_id"], "s1");
  EXPECT_EQ(published[0]["data"]["message_id"], "am1");
  const std::vector<proto::UpdateMessageStatusRequest> updates = status_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].message_id(), "am1");
  EXPECT_EQ(updates[0].status(), "done");
  EXPECT_FALSE(updates[0].has_content());
  const json metadata = json::parse(updates[0].metadata());
  // The key must be present as an empty list, not missing.
  EXPECT_EQ(metadata["file_conflicts"], json::array());
  // The event and the stored metadata must give the user the same text.
  EXPECT_EQ(metadata["file_sync_error"], published[0]["data"]["error"]);
  EXPECT_THAT(metadata["file_sync_error"].get<std::string>(), HasSubstr("could not be saved to the project"));
}

TEST_F(FinalizeRunFs, AReadOnlyCopyIsThrownAwayUnmerged) {
  store("a.txt", "a\n");
  SessionFsContext ctx = init("s1", true);
  put(ctx.session_dir, "scratch.txt", "x\n");
  // A path kept apart from the session's copy; it has to disappear along with the copy.
  const fs::path base = project_fs::sync::session_base_path(ctx.main_dir, "s1");
  ASSERT_TRUE(fs::exists(base));
  // Counted after the session is set up, so the later comparison shows that throwing the copy away
  // makes no call to the manager.
  const size_t calls = fake_->calls().size();
  EXPECT_TRUE(finalize("s1", ctx, "done", "am1", true).empty());
  EXPECT_FALSE(fs::exists(ctx.session_dir));
  EXPECT_FALSE(fs::exists(base));
  EXPECT_FALSE(fs::exists(main_dir() / "scratch.txt"));
  EXPECT_EQ(fake_->calls().size(), calls);

  // Already gone: nothing to say.
  EXPECT_TRUE(finalize("s1", ctx, "done", "am1", true).empty());
  EXPECT_TRUE(lines().grep("failed to discard read-only session clone").empty());
}

// Adds real repositories to the fixture. The members are public because the change functions in
// the case table reach them through a FinalizeGitRunFs reference, which a derived test class may
// not do with protected members.
class FinalizeGitRunFs : public FinalizeRunFs {
 public:
  // Runs git the way the product does (a spawned child; no fork of this
  // process, whose gRPC threads a fork would disturb).
  void git(const std::vector<std::string>& args) {
    // Identity and signing are given on the command line, so commits do not depend on the git
    // settings of the machine. These options must stand before the subcommand, hence the arguments
    // are appended after them.
    std::vector<std::string> all = {"-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false"};
    all.insert(all.end(), args.begin(), args.end());
    Status s = run(git_project_fs::git_cmd::run_git(repo_, std::move(all)));
    ASSERT_TRUE(s) << s.error().chain();
  }
  // A repository on branch "work", one commit past "main".
  SessionFsContext repository(const std::string& reuse = "") {
    // Each call makes a new directory (repo1, repo2 and so on), so one case's changes cannot leak
    // into the next one's count.
    repo_ = tmp_.path() / ("repo" + std::to_string(++repos_));
    fs::create_directories(repo_);
    git({"init", "-q", "-b", "main"});
    put(repo_, "a.txt", "a\n");
    put(repo_, "b.txt", "b\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "base"});
    // The branch starts on the commit that main is on, so without a further change nothing is
    // ahead and the clean case expects no count.
    git({"checkout", "-q", "-b", "work"});
    SessionFsContext ctx;
    ctx.project_id = "p";
    ctx.session_id = "s2";
    ctx.file_system_type = "git";
    ctx.session_dir = repo_;
    // Left unset for an empty `reuse`, which makes the events fall back to the turn's session id.
    if (!reuse.empty()) ctx.worktree_session_id = reuse;
    return ctx;
  }
  // Writes a file named after the commit, so with distinct names three calls leave three commits
  // and three new files.
  void commit(const std::string& name) {
    put(repo_, name, name);
    git({"add", "."});
    git({"commit", "-q", "-m", name});
  }

  fs::path repo_;
  int repos_ = 0;
};

TEST_F(FinalizeGitRunFs, ChangedFilesAreAnnouncedUnderTheGitSession) {
  struct Case {
    const char* name;
    std::string reuse;
    std::function<void(FinalizeGitRunFs&)> change;
    std::optional<int> want_count;  // none: no changed_files_count, no pending merge
    std::string want_session;
  } cases[] = {
      {"two modified files", "", [](FinalizeGitRunFs& t) { put(t.repo_, "a.txt", "1"), put(t.repo_, "b.txt", "2"); }, 2,
       "s2"},
      {"three commits ahead", "",
       [](FinalizeGitRunFs& t) { t.commit("c1"), t.commit("c2"), t.commit("c3"); }, 3, "s2"},
      {"clean", "", [](FinalizeGitRunFs&) {}, std::nullopt, "s2"},
      {"reused worktree", "s0", [](FinalizeGitRunFs& t) { put(t.repo_, "a.txt", "1"); }, 1, "s0"},
  };
  for (const Case& c : cases) {
    SessionFsContext ctx = repository(c.reuse);
    c.change(*this);
    const size_t before = events().size();
    EXPECT_TRUE(finalize("s2", ctx, "done").empty()) << c.name;
    std::vector<json> published = events();
    // Drops the events of earlier cases, so that index 0 is this case's status event and index 1,
    // if there is one, its pending merge.
    published.erase(published.begin(), published.begin() + static_cast<long>(before));
    ASSERT_EQ(published.size(), c.want_count ? 2u : 1u) << c.name;
    const json& invalidate = published[0];
    EXPECT_EQ(invalidate["type"], "git_session_status_invalidate") << c.name;
    EXPECT_EQ(invalidate["data"]["session_id"], c.want_session) << c.name;
    // A full SHA-1 commit id is 40 hexadecimal digits, so an abbreviated one would fail here.
    EXPECT_EQ(invalidate["data"]["head_commit_sha"].get<std::string>().size(), 40u) << c.name;
    if (c.want_count) {
      EXPECT_EQ(invalidate["data"]["changed_files_count"], *c.want_count) << c.name;
      EXPECT_EQ(published[1]["type"], "git_session_pending_merge") << c.name;
      // Whenever there is a count both events carry the same payload, so a difference would mean
      // that the two are built differently.
      EXPECT_EQ(published[1]["data"], invalidate["data"]) << c.name;
    } else {
      EXPECT_FALSE(invalidate["data"].contains("changed_files_count")) << c.name;
    }
    // The manager must also be told under the worktree's session: in the reuse case the turn is
    // "s2" but the last entry has to be "s0".
    auto told = fake_->with_state([](test_support::FakeState& st) { return st.git_finalized.back(); });
    EXPECT_EQ(told.session_id(), c.want_session) << c.name;
  }
  // Covers all four cases: with no conflict and no worktree set aside, the assistant message is
  // not updated.
  EXPECT_TRUE(status_updates().empty());
}

}  // namespace
}  // namespace tolvo::runner
