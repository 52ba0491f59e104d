// tolvo-pfs-demo: sets up two sessions of one regular project against a
// workspace manager, edits both working copies (one file on both sides, one
// file each, one deletion), finalises them in turn and prints what main and
// the store hold afterwards. The tree stays under WORKSPACE_ROOT (or the
// default root) for inspection.
//
//   tolvo-pfs-demo regular --wm 127.0.0.1:PORT [--project ID]
//   tolvo-pfs-demo git --wm 127.0.0.1:PORT [--project ID] [--ca-file PEM]
//
// A project whose store is empty is first given three starter files. The git
// form clones the project's repository with the credentials the workspace
// manager gives, sets up two sessions on their own branches and worktrees,
// commits in one and leaves edits in the other, finalises both and prints
// each branch, head commit and changed-file count. --ca-file names a private
// CA for the repository host.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/crypto/crypto.h"
#include "lib/runtime/runtime.h"
#include "src/config/env.h"
#include "src/config/settings.h"
#include "src/git_project_fs/git_cmd.h"
#include "src/manager/client.h"
#include "src/project_fs/project_fs.h"
#include "src/telemetry/init.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tolvo;

constexpr const char* kUsage =
    "usage: tolvo-pfs-demo regular --wm HOST:PORT [--project ID]\n"
    "       tolvo-pfs-demo git --wm HOST:PORT [--project ID] [--ca-file PEM]\n";

// Creates missing parent folders first, which "s2/notes.md" needs because nothing else makes the
// s2 folder in the working copy.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  (void)write_file_atomic(path, text);
}

// Gives a project its starter files only if the store lists none, so a repeated run keeps what
// earlier runs left there. The client is taken by reference, so the caller must keep it alive
// until this has been awaited.
asio::awaitable<Status> seed_if_empty(manager::WorkspaceManagerClient& client, std::string project) {
  std::vector<std::string> all;
  auto listed = co_await client.get_project_files_metadata(project, std::move(all), false);
  if (!listed) co_return fail(std::move(listed.error()).context("list the store"));
  if (listed->files_size() > 0) co_return Status{};
  proto::UpsertProjectFilesMetadataRequest req;
  req.set_project_id(project);
  // The texts are chosen for the edits made later. README.md has five lines, so a change to the
  // first and one to the last do not touch the same line. shared.txt has a single line, which both
  // sessions replace, and old.txt is there to be deleted.
  const std::vector<std::pair<std::string, std::string>> starters = {
      {"README.md", "# Demo\n\nline 2\nline 3\nline 4\n"}, {"shared.txt", "one version\n"}, {"old.txt", "to be removed\n"}};
  for (const auto& [path, text] : starters) {
    proto::ProjectFileMetadata* f = req.add_files();
    f->set_path(path);
    f->set_content(text);
    // Hash and size are both taken from the very text being sent, so they agree with the content:
    // "one version\n" gives a size of 12.
    f->set_sha256(crypto::sha256_hex(text));
    f->set_size_bytes(static_cast<std::int64_t>(text.size()));
  }
  auto sent = co_await client.upsert_project_files_metadata(std::move(req));
  if (!sent) co_return fail(std::move(sent.error()).context("seed the store"));
  co_return Status{};
}

asio::awaitable<Result<project_fs::SessionFsContext>> set_up(project_fs::ProjectFs& pfs, std::string project,
                                                             std::string session) {
  project_fs::InitSessionArgs args;
  args.project_id = std::move(project);
  args.session_id = std::move(session);
  args.file_system_type = "regular";
  co_return co_await pfs.init_session(std::move(args));
}

// Sets up both sessions, edits both, then finalises them in order. Client, folders and project
// name are held by value because they must last through every suspension. Any failure before the
// final listing prints the error chain and ends with status 1.
asio::awaitable<int> demo(std::shared_ptr<manager::WorkspaceManagerClient> client, paths::UserDirs dirs,
                          std::string project) {
  // Seeding precedes both set-ups because the edits below are written against the starter files.
  if (Status s = co_await seed_if_empty(*client, project); !s) {
    std::fprintf(stderr, "tolvo-pfs-demo: %s\n", s.error().chain().c_str());
    co_return 1;
  }
  auto pfs = std::make_shared<project_fs::ProjectFs>(client, std::move(dirs));
  auto one = co_await set_up(*pfs, project, "demo-s1");
  if (!one) {
    std::fprintf(stderr, "tolvo-pfs-demo: set-up failed: %s\n", one.error().chain().c_str());
    co_return 1;
  }
  // The second session is set up before the first is edited or finalised, so neither starts out
  // with the other's changes. Moving this below the first finalisation would lose the overlap that
  // the demo is meant to show.
  auto two = co_await set_up(*pfs, project, "demo-s2");
  if (!two) {
    std::fprintf(stderr, "tolvo-pfs-demo: set-up failed: %s\n", two.error().chain().c_str());
    co_return 1;
  }
  write(one->session_dir / "README.md", "# Demo (edited by s1)\n\nline 2\nline 3\nline 4\n");
  write(one->session_dir / "shared.txt", "s1's version\n");
  write(one->session_dir / "from-s1.txt", "added by s1\n");
  // Removing a file that does not exist returns false and does not throw, so a project already
  // holding other files, with no old.txt among them, gets past this line.
  fs::remove(one->session_dir / "old.txt");
  // Only the last line differs from the starter text, while the first session changed only the
  // heading.
  write(two->session_dir / "README.md", "# Demo\n\nline 2\nline 3\nline 4 (edited by s2)\n");
  write(two->session_dir / "shared.txt", "s2's version\n");
  write(two->session_dir / "s2/notes.md", "added by s2\n");

  // Pointers avoid copying the contexts. They stay valid because one and two live until the
  // coroutine returns.
  const std::vector<const project_fs::SessionFsContext*> sessions = {&*one, &*two};
  // Awaited one at a time, so the second session is finalised only after the first has finished,
  // and the edits to the same file meet there.
  for (const auto* ctx : sessions) {
    auto done = co_await pfs->finalize_session(*ctx);
    if (!done) {
      std::fprintf(stderr, "tolvo-pfs-demo: finalising %s failed: %s\n", ctx->session_id.c_str(),
                   done.error().chain().c_str());
      co_return 1;
    }
    std::printf("finalised %s: %zu conflict(s)\n", ctx->session_id.c_str(), done->conflicts.size());
    for (const auto& c : done->conflicts) {
      std::printf("  %s -> %s (%s)\n", c.path.c_str(), c.conflict_path.c_str(), c.reason.c_str());
    }
  }
  std::vector<std::string> all;
  auto listed = co_await client->get_project_files_metadata(project, std::move(all), false);
  if (listed) {
    std::printf("store of %s:\n", project.c_str());
    for (const auto& f : listed->files()) {
      // The cast makes the argument match %lld on platforms where a 64-bit integer is a plain
      // long. Conflict copies and deleted entries are listed with the rest and marked at the end
      // of the line.
      std::printf("  %-40s %6lld bytes%s%s\n", f.path().c_str(), static_cast<long long>(f.size_bytes()),
                  f.is_conflict() ? "  conflict copy" : "", f.deleted() ? "  deleted" : "");
    }
  }
  std::printf("main folder: %s\n", one->main_dir.c_str());
  co_return 0;
}

// The git counterpart of demo. It seeds nothing and keeps both contexts in a vector, because
// set-up and finalisation run in separate loops with the edits between them.
asio::awaitable<int> git_demo(std::shared_ptr<manager::WorkspaceManagerClient> client, paths::UserDirs dirs,
                              std::string project) {
  auto pfs = std::make_shared<project_fs::ProjectFs>(client, std::move(dirs));
  std::vector<project_fs::SessionFsContext> sessions;
  for (const char* session : {"demo-git-s1", "demo-git-s2"}) {
    project_fs::InitSessionArgs args;
    args.project_id = project;
    args.session_id = session;
    args.file_system_type = "git";
    // Differs for each session, for example "Demo work of demo-git-s1".
    args.branch_hint = std::string("Demo work of ") + session;
    auto ctx = co_await pfs->init_session(std::move(args));
    if (!ctx) {
      std::fprintf(stderr, "tolvo-pfs-demo: set-up of %s failed: %s\n", session, ctx.error().chain().c_str());
      co_return 1;
    }
    std::printf("%s: branch %s, worktree %s\n", session, ctx->branch.value_or("").c_str(),
                ctx->session_dir.c_str());
    // The context is moved away here, so the line that prints its branch and folder has to come
    // first.
    sessions.push_back(std::move(*ctx));
  }
  // s1 commits two files (identity given on the command); s2 leaves one edit.
  write(sessions[0].session_dir / "from-s1.txt", "added by s1\n");
  write(sessions[0].session_dir / "also-s1.txt", "also s1\n");
  // The -c options apply to these two commands alone and leave the repository's configuration as
  // it is. With hooksPath at /dev/null no hook of the clone runs, and && skips the commit if
  // staging fails.
  const std::string commit = "git -C '" + sessions[0].session_dir.native() +
                             "' -c user.name=demo -c user.email=demo@example.invalid -c core.hooksPath=/dev/null "
                             "add -A && git -C '" + sessions[0].session_dir.native() +
                             "' -c user.name=demo -c user.email=demo@example.invalid -c core.hooksPath=/dev/null "
                             "commit -q -m 'demo commit'";
  // A failed commit is reported but does not end the demo; both sessions are still finalised.
  if (std::system(commit.c_str()) != 0) std::fputs("tolvo-pfs-demo: commit in s1 failed\n", stderr);
  // Left uncommitted on purpose, so one session reaches finalisation with a commit and the other
  // with only a loose file.
  write(sessions[1].session_dir / "draft.txt", "uncommitted in s2\n");
  for (const auto& ctx : sessions) {
    auto done = co_await pfs->finalize_session(ctx);
    if (!done) {
      std::fprintf(stderr, "tolvo-pfs-demo: finalising %s failed: %s\n", ctx.session_id.c_str(),
                   done.error().chain().c_str());
      co_return 1;
    }
    std::printf("finalised %s: branch %s head %s changed files %d\n", ctx.session_id.c_str(),
                ctx.branch.value_or("").c_str(), done->head_commit_sha.value_or("").c_str(),
                done->changed_files_count);
  }
  std::printf("main clone: %s\n", sessions[0].main_dir.c_str());
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string wm;
  std::string project = "demo-project";
  std::string ca_file;
  // The argument count is tested first, so argv[1] is read only when it exists.
  const bool git_mode = argc >= 2 && std::strcmp(argv[1], "git") == 0;
  if (argc < 2 || (!git_mode && std::strcmp(argv[1], "regular") != 0)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Options come in name and value pairs after the mode word. For "regular --wm H --project P"
  // argc is 6, and i takes the values 2 and 4.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--wm") == 0) {
      wm = argv[i + 1];
    } else if (std::strcmp(argv[i], "--project") == 0) {
      project = argv[i + 1];
    } else if (git_mode && std::strcmp(argv[i], "--ca-file") == 0) {
      // Accepted in the git form only; in the regular form the same option falls through to the
      // usage error.
      ca_file = argv[i + 1];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (wm.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  telemetry::init_logging(config::env::raw);
  const config::Settings settings = config::Settings::from_process();
  // This goes through a free function and is not passed to git_demo, so it has to happen before
  // block_on starts any work.
  git_project_fs::git_cmd::set_host_environment(settings.environment);
  const std::string token = settings.environment->raw("WORKSPACE_TOKEN").value_or("demo-token");
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(settings, wm, token);
  if (!client) {
    std::fprintf(stderr, "tolvo-pfs-demo: %s\n", client.error().chain().c_str());
    return 1;
  }
  auto rt = runtime::Runtime::create({});
  if (!rt) {
    std::fprintf(stderr, "tolvo-pfs-demo: %s\n", rt.error().chain().c_str());
    return 1;
  }
  // http.sslCAInfo is git's own setting for the CA file used to verify an HTTPS host. Without
  // --ca-file it is not set here.
  if (!ca_file.empty()) git_project_fs::git_cmd::set_site_config({{"http.sslCAInfo", ca_file}});
  if (git_mode) return (*rt)->block_on(git_demo(*client, settings.dirs, project));
  return (*rt)->block_on(demo(*client, settings.dirs, project));
}
