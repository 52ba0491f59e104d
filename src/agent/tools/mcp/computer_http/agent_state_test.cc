// The per-agent state's stores: what each keeps, for how long, and what
// pushes an entry out.
#include "src/agent/tools/mcp/computer_http/agent_state.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvo::agent::tools::mcp::computer_http {
namespace {

using namespace std::chrono_literals;

TEST(AgentState, CaptureHashesTellARepeatAndClearWhenFull) {
  AgentState state(std::nullopt);
  EXPECT_FALSE(state.replace_capture_hash("desktop", 1));  // first capture
  EXPECT_TRUE(state.replace_capture_hash("desktop", 1));   // identical
  EXPECT_FALSE(state.replace_capture_hash("desktop", 2));  // changed, and remembered
  EXPECT_TRUE(state.replace_capture_hash("desktop", 2));

  // Full: a known key is still replaced in place, a new one clears the store.
  for (size_t i = 1; i < AgentState::kMaxCaptureHashes; ++i) state.replace_capture_hash("w" + std::to_string(i), i);
  EXPECT_TRUE(state.replace_capture_hash("desktop", 2));
  EXPECT_TRUE(state.replace_capture_hash("w1", 1));
  EXPECT_FALSE(state.replace_capture_hash("new", 7));
  EXPECT_FALSE(state.replace_capture_hash("desktop", 2));  // forgotten by the clearing
  EXPECT_TRUE(state.replace_capture_hash("new", 7));
}

TEST(AgentState, CachedAppRowsHaveAMaximumAge) {
  AgentState state(std::nullopt);
  const runtime::Clock::time_point t0{100s};
  EXPECT_EQ(state.cached_app_rows(t0, 1h), std::nullopt);
  const std::vector<computer_apps::AppRow> rows = {{501, "com.example.notes", "Notes", true}};
  state.cache_app_rows(t0, rows);
  EXPECT_EQ(state.cached_app_rows(t0 + 5s, 5s), rows);
  EXPECT_EQ(state.cached_app_rows(t0 + 5s + 1ns, 5s), std::nullopt);
  EXPECT_EQ(state.cached_app_rows(t0 - 1s, 0s), rows);  // a stamp in the future is fresh
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp::computer_http
