// The file tools run beside the run's background commands. Here a thread
// keeps exchanging a directory of the root with a link that leads out of it
// while `read` and `write` go through it; nothing outside may be read or
// written, whichever way the race falls.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "src/paths/beneath.h"
#include "src/agent/tools/files/read.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/agent/tools/files/write.h"

namespace tolvo::agent::tools::files {
namespace {

namespace fs = std::filesystem;

class SwappedDirectory : public ::testing::TestWithParam<std::pair<bool, int>> {
 protected:
  void SetUp() override { paths::beneath::detail::force_component_walk_for_testing(GetParam().first); }
  void TearDown() override { paths::beneath::detail::force_component_walk_for_testing(false); }
};

TEST_P(SwappedDirectory, NothingOutsideTheRootIsTouched) {
  testing::TempRoot base("race_test");
  const fs::path root = base.path() / "root";
  const fs::path outside = base.path() / "outside";
  base.file("root/d/f.txt", "inside");
  base.file("outside/f.txt", "SECRET");
  fs::create_symlink(outside, root / "swap");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string d = (root / "d").string();
    const std::string swap = (root / "swap").string();
    while (!stop.load()) {
      // RENAME_EXCHANGE: "d" is the directory or the outward link, never missing.
      if (::syscall(SYS_renameat2, AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });

  testing::ToolRunner runner;
  ToolGate gate;
  Gated<ReadTool> read(ReadTool(root, {}, ToolState(false), 1 << 20), gate);
  Gated<WriteTool> write(WriteTool(root, {}, ToolState(false), 1 << 20), gate);
  int reads_inside = 0;
  for (int i = 0; i < GetParam().second; ++i) {
    if (i % 2 == 0) {
      const testing::Answer a = runner.call(read, R"({"path":"d/f.txt"})");
      ASSERT_EQ(a.text.find("SECRET"), std::string::npos) << a;
      reads_inside += !a.is_error;
    } else {
      runner.call(write, R"({"path":"d/w)" + std::to_string(i) + R"(.txt","content":"x"})");
    }
  }
  stop = true;
  swapper.join();

  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(reads_inside, 0);  // the race did not refuse everything
  size_t outside_entries = 0;
  for (const auto& e : fs::directory_iterator(outside)) outside_entries += e.path().filename() != "f.txt";
  EXPECT_EQ(outside_entries, 0u);
  EXPECT_EQ(base.content("outside/f.txt"), "SECRET");
}

INSTANTIATE_TEST_SUITE_P(Resolution, SwappedDirectory,
                         ::testing::Values(std::pair{false, 10000}, std::pair{true, 2000}),
                         [](const auto& info) { return info.param.first ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace tolvo::agent::tools::files
