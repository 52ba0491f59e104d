/*
 * Exercises the claimed-turn record on the real file system: its life from first write to removal,
 * and the inputs that reading and writing refuse. Each test starts from an empty temporary root
 * and gets its records either from the writer or as raw text planted for the reader.
 */
#include "src/drain/claimed_turn.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo::drain::session_drain {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ClaimedTurnRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder.
    root_ = fs::temp_directory_path() / ("claimed_turn_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writes the text as it stands, without padding it to one page, and replaces what an earlier
  // case planted for the same session.
  void plant(const std::string& session, const std::string& text) {
    fs::create_directories(claimed_turn_path(root_, session).parent_path());
    std::ofstream(claimed_turn_path(root_, session)) << text;
  }
  fs::path root_;
};

TEST_F(ClaimedTurnRecord, WrittenReadAndCleared) {
  EXPECT_FALSE(*load_claimed_turn_at(root_, "s1"));  // none yet, and no folder
  ASSERT_TRUE(write_claimed_turn_at(root_, {"s1", "u1", ""}));
  // This write replaces the first in place; the read below must show a1, and the file must still
  // be one page long.
  ASSERT_TRUE(write_claimed_turn_at(root_, {"s1", "u1", "a1"}));
  Result<std::optional<ClaimedTurn>> got = load_claimed_turn_at(root_, "s1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (ClaimedTurn{"s1", "u1", "a1"}));
  EXPECT_EQ(fs::file_size(claimed_turn_path(root_, "s1")), kClaimedTurnBytes);
  ASSERT_TRUE(write_claimed_turn_at(root_, {"s1", "", ""}));  // the turn is closed
  EXPECT_FALSE(*load_claimed_turn_at(root_, "s1"));
  EXPECT_TRUE(clear_claimed_turn_at(root_, "s1"));
  EXPECT_TRUE(clear_claimed_turn_at(root_, "s1"));  // already gone
  EXPECT_FALSE(*load_claimed_turn_at(root_, "s1"));
}

TEST_F(ClaimedTurnRecord, RefusalsNameTheirCause) {
  struct Case {
    const char* name;
    std::string session;
    std::string planted;  // the file's text; none written when empty
    const char* error;
  } cases[] = {
      {"a session id that is no file name", "../s1", "", "invalid session id"},
      {"an empty session id", "", "", "invalid session id"},
      {"a record of another session", "s1", R"({"session_id":"s2","user_message_id":"u1"})", "names another session"},
      {"a cut record", "s1", R"({"session_id":"s1","user_mess)", "claimed-turns/s1.json"},
      {"a record past its size limit", "s1", std::string(kClaimedTurnBytes + 1, ' '), "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two cases with a bad id plant nothing: the id is refused before a file is looked for.
    if (!c.planted.empty()) plant(c.session, c.planted);
    Result<std::optional<ClaimedTurn>> got = load_claimed_turn_at(root_, c.session);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().chain(), HasSubstr(c.error));
  }
  EXPECT_FALSE(write_claimed_turn_at(root_, {"..", "u1", ""}));
  // The user id alone fills the 4096 bytes, so the JSON around it takes the record past the limit.
  Status too_long = write_claimed_turn_at(root_, {"s1", std::string(kClaimedTurnBytes, 'u'), ""});
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error().chain(), HasSubstr("past its limit of 4096 bytes"));
}

}  // namespace
}  // namespace tolvo::drain::session_drain
