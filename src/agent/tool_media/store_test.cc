#include "src/agent/tool_media/store.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace tolvo::agent::tool_media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ToolMediaStore, SweepRemovesOnlyOldRegularFiles) {
  const fs::path home = fs::temp_directory_path() / ("tool_media_test_" + std::to_string(::getpid()));
  fs::remove_all(home);
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(purge_expired_tool_media(3600s), 0u);  // no folder yet

  const fs::path dir = home / ".tolvo/tool-media";
  fs::create_directories(dir / "old-folder");
  const auto now = fs::file_time_type::clock::now();
  const auto make = [&](const char* name, auto age) {
    std::ofstream(dir / name) << "png";
    fs::last_write_time(dir / name, now - age);
  };
  make("old.png", 2h);
  make("fresh.png", 10min);
  make("future.png", -1h);
  fs::last_write_time(dir / "old-folder", now - 2h);
  fs::create_symlink(dir / "old.png", dir / "link.png");

  EXPECT_EQ(purge_expired_tool_media(3600s), 1u);
  EXPECT_FALSE(fs::exists(dir / "old.png"));
  EXPECT_TRUE(fs::exists(dir / "fresh.png"));
  EXPECT_TRUE(fs::exists(dir / "future.png"));
  EXPECT_TRUE(fs::is_directory(dir / "old-folder"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
  fs::remove_all(home);
}

}  // namespace
}  // namespace tolvo::agent::tool_media
