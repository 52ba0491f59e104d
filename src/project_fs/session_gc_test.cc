/*
 * Covers three separate parts: reading a project id out of a session key, keeping and storing the
 * list of finished clones, and turning a clock time into Unix seconds. The store tests run on real
 * files in a temporary folder, and go from a missing file through changes, saving and loading back
 * to removal. A second table feeds hand-written texts to the loader to fix which of them it must
 * refuse.
 */
#include "src/project_fs/session_gc.h"

#include <gtest/gtest.h>

#include "src/paths/test_tree.h"

namespace tolvo::project_fs::session_gc {
namespace {

// Trimming happens twice, on the entire key and on the part before the first colon, so " p 2 :x"
// gives "p 2" with its inner blank kept.
TEST(SessionGc, ProjectIdFromSessionKey) {
  struct Case {
    const char* key;
    std::optional<std::string> id;
  } cases[] = {
      {"  Proj-1:thread:9 ", "Proj-1"},
      {" p 2 :x", "p 2"},
      {"p:TOPIC:x", std::nullopt},
      {"Topic:p", std::nullopt},
      {"p:topic", "p"},  // ":topic:" needs the colon after it
      {"no-colon", std::nullopt},
      {" :x", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_project_id_from_session_key(c.key), c.id) << c.key;
}

TEST(SessionGc, CompletionStoreFile) {
  paths::testing::TempDir t;
  const std::filesystem::path path = t.path() / ".tolvo" / "session_clone_completions.json";
  auto empty = load_session_clone_completions_blocking(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());

  SessionCloneCompletionStore store;
  upsert_completion_entry(store, "p", "s1", 10);
  upsert_completion_entry(store, "p", "s2", 20);
  // This repeats p/s1, so the first entry changes its time from 10 to 30 and keeps its place
  // before s2; the file text expected below depends on that order.
  upsert_completion_entry(store, "p", "s1", 30);
  ASSERT_TRUE(save_session_clone_completions_blocking(path, store));
  EXPECT_EQ(paths::testing::get(t.path(), ".tolvo/session_clone_completions.json"),
            "{\n  \"entries\": [\n    {\n      \"project_id\": \"p\",\n      \"session_id\": \"s1\",\n"
            "      \"completed_at_unix\": 30\n    },\n    {\n      \"project_id\": \"p\",\n"
            "      \"session_id\": \"s2\",\n      \"completed_at_unix\": 20\n    }\n  ]\n}");
  EXPECT_FALSE(std::filesystem::exists(t.path() / ".tolvo" / "session_clone_completions.json.tmp"));
  auto back = load_session_clone_completions_blocking(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, store.entries);

  // The key is the joined text: ("a/b", "c") and ("a", "b/c") are one entry.
  upsert_completion_entry(store, "a/b", "c", 1);
  EXPECT_TRUE(remove_completion_entry(store, "a", "b/c"));
  // The single joined entry went with the call above, so its other spelling finds nothing, and
  // p/s1 and p/s2 are the two that remain.
  EXPECT_FALSE(remove_completion_entry(store, "a/b", "c"));
  EXPECT_FALSE(remove_completion_entry(store, "p", "nope"));
  EXPECT_EQ(store.entries.size(), 2u);
}

TEST(SessionGc, CompletionStoreReading) {
  // Unknown keys are tolerated, but a missing or negative time, a repeated key, text after the
  // object or an array at the top makes the entire file unreadable.
  struct {
    const char* text;
    bool readable;
    size_t entries;
  } cases[] = {
      {"", true, 0},
      {"{}", true, 0},
      {R"({"other": 1, "entries": [{"project_id": "p", "session_id": "s", "completed_at_unix": 5, "x": 1}]})", true,
       1},
      {R"({"entries": [{"project_id": "p", "session_id": "s"}]})", false, 0},
      {R"({"entries": [{"project_id": "p", "session_id": "s", "completed_at_unix": -1}]})", false, 0},
      {R"({"entries": [{"project_id": "p", "project_id": "q", "session_id": "s", "completed_at_unix": 1}]})", false,
       0},
      {R"({"entries": []} x)", false, 0},
      {"[]", false, 0},
  };
  paths::testing::TempDir t;
  for (const auto& c : cases) {
    paths::testing::put(t.path(), "c.json", c.text);
    auto r = load_session_clone_completions_blocking(t.path() / "c.json");
    ASSERT_EQ(r.has_value(), c.readable) << c.text;
    if (r) {
      EXPECT_EQ(r->entries.size(), c.entries) << c.text;
    } else {
      EXPECT_EQ(r.error().message(), "parse session clone completions '" + (t.path() / "c.json").native() + "'");
    }
  }
}

TEST(SessionGc, UnixSecondsNeverNegative) {
  using std::chrono::system_clock;
  EXPECT_EQ(system_time_to_unix(system_clock::time_point(std::chrono::seconds(1700000000))), 1700000000u);
  // Cast straight to an unsigned type, -100 would become a huge time far in the future, so it must
  // be held at 0.
  EXPECT_EQ(system_time_to_unix(system_clock::time_point(std::chrono::seconds(-100))), 0u);
}

}  // namespace
}  // namespace tolvo::project_fs::session_gc
