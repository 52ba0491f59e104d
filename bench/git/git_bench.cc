// git_bench: the git operations of git-backed projects, timed from inside
// the process (run.sh times the plain git commands beside them).
//
//   git_bench clone ROOT PROJECT AUTH_URL CA_FILE   ensure_clone into ROOT/PROJECT
//   git_bench worktree ROOT PROJECT SESSION         init_session_worktree
//   git_bench revparse DIR N                        N runner calls of rev-parse HEAD
//
// Prints the wall time in milliseconds (per call for revparse).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/runtime/runtime.h"
#include "src/git_project_fs/git_cmd.h"
#include "src/git_project_fs/git_project_fs.h"

namespace {

namespace asio = boost::asio;
using namespace tolvo;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

asio::awaitable<int> run(int argc, char** argv) {
  const std::string mode = argv[1];
  if (mode == "clone" && argc == 6) {
    git_project_fs::git_cmd::set_site_config({{"http.sslCAInfo", argv[5]}});
    git_project_fs::GitProjectFs gfs(argv[2]);
    const auto start = Clock::now();
    Status s = co_await gfs.ensure_clone(argv[3], argv[4], "main");
    if (!s) {
      std::fprintf(stderr, "git_bench: %s\n", s.error().chain().c_str());
      co_return 1;
    }
    std::printf("%.1f\n", ms_since(start));
    co_return 0;
  }
  if (mode == "worktree" && argc == 5) {
    git_project_fs::GitProjectFs gfs(argv[2]);
    const auto start = Clock::now();
    auto w = co_await gfs.init_session_worktree(argv[3], argv[4], std::string("bench"), std::nullopt);
    if (!w) {
      std::fprintf(stderr, "git_bench: %s\n", w.error().chain().c_str());
      co_return 1;
    }
    std::printf("%.1f\n", ms_since(start));
    co_return 0;
  }
  if (mode == "revparse" && argc == 4) {
    const int n = std::atoi(argv[3]);
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> args = {"rev-parse", "HEAD"};
      auto out = co_await git_project_fs::git_cmd::run_git_output(argv[2], std::move(args));
      if (!out) {
        std::fprintf(stderr, "git_bench: %s\n", out.error().chain().c_str());
        co_return 1;
      }
    }
    std::printf("%.3f\n", ms_since(start) / n);
    co_return 0;
  }
  std::fputs("usage: git_bench clone|worktree|revparse ...\n", stderr);
  co_return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: git_bench clone|worktree|revparse ...\n", stderr);
    return 2;
  }
  auto rt = runtime::Runtime::create({});
  if (!rt) return 1;
  return (*rt)->block_on(run(argc, argv));
}
