/*
 * Runs the pause checkpoint functions (write, load, mark, clear, list) against files in a
 * temporary directory. The fixture hands out a root path that does not exist yet, so what a test
 * finds there came from those functions or from put, which plants files without going through the
 * writer. The tests look at returned values and at the directory itself, because a leftover file,
 * a followed link or an unwanted folder shows only on disk.
 */
#include "src/agent/checkpoint.h"
#include "src/telemetry/stdout.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo::agent::checkpoint {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class Checkpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. The path is removed but not
    // created here, which lets SessionIdMustBeOnePlainComponent prove that rejected calls create
    // nothing.
    root_ = fs::temp_directory_path() / ("checkpoint_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static PauseCheckpoint sample(std::string session) {
    return {std::move(session), "am-1", "um-1", "call-1", "ask", "", 12345, false};
  }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(root_ / ".tolvo/agent-state");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is on disk when put returns.
    std::ofstream(root_ / ".tolvo/agent-state" / name) << text;
  }
  std::string read(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  }
  fs::path root_;
};

TEST_F(Checkpoints, WriteFormatAndReplace) {
  auto path = write_checkpoint_at(root_, sample("s1"));
  ASSERT_TRUE(path) << path.error().chain();
  EXPECT_EQ(*path, root_ / ".tolvo/agent-state/s1.json");
  const std::string text = read(*path);
  // The expected text is split around the value of updated_at, which differs from run to run. The
  // two halves pin the field order, the two-space indent and the missing newline at the end.
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"session_id\": \"s1\",\n  \"assistant_message_id\": \"am-1\",\n"
                                          "  \"user_message_id\": \"um-1\",\n  \"tool_call_id\": \"call-1\",\n"
                                          "  \"kind\": \"ask\",\n  \"partial_text\": \"\",\n  \"updated_at\": "));
  EXPECT_THAT(text, ::testing::EndsWith(",\n  \"persisted\": false\n}"));

  PauseCheckpoint second = sample("s1");
  second.tool_call_id = "call-2";
  ASSERT_TRUE(write_checkpoint_at(root_, second));
  auto loaded = load_checkpoint_at(root_, "s1");
  // Two layers are checked: the outer result says the load worked, the inner optional says a
  // checkpoint was there.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->tool_call_id, "call-2");
  EXPECT_NE((*loaded)->updated_at, 12345u);  // the writer sets it
  EXPECT_GT((*loaded)->updated_at, 1700000000u);
  // One directory entry after two writes means the second replaced the first and no temporary file
  // stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / ".tolvo/agent-state"), fs::directory_iterator()), 1);
}

// The state folder lies in the workspace, which commands can write: links
// planted at the old fixed temporary name or at the file itself are replaced,
// never written through.
TEST_F(Checkpoints, PlantedLinksAreNotFollowed) {
  const fs::path victim = root_ / "victim";
  for (const char* planted : {"s1.json.tmp", "s1.json"}) {
    SCOPED_TRACE(planted);
    // This creates the state directory and, with it, root_; the victim file and the link below
    // need both.
    put("unused", "");
    std::ofstream(victim) << "victim";
    // In the second round s1.json is the regular file left by the first, and create_symlink throws
    // when the name is taken.
    fs::remove(root_ / ".tolvo/agent-state" / planted);
    fs::create_symlink(victim, root_ / ".tolvo/agent-state" / planted);
    ASSERT_TRUE(write_checkpoint_at(root_, sample("s1")));
    EXPECT_EQ(read(victim), "victim");
    EXPECT_FALSE(fs::is_symlink(root_ / ".tolvo/agent-state/s1.json"));
    EXPECT_EQ((*load_checkpoint_at(root_, "s1"))->session_id, "s1");
  }
}

TEST_F(Checkpoints, StrictReading) {
  struct Case {
    const char* text;
    // Null means the text must parse; otherwise the error message must contain this text.
    const char* error;
  } cases[] = {
      {R"({"session_id":"s","assistant_message_id":"a","tool_call_id":"t","kind":"ask","updated_at":1})", nullptr},
      {R"({"session_id":"s","assistant_message_id":"a","tool_call_id":"t","kind":"ask","updated_at":1,"extra":[1]})", nullptr},
      {R"({"session_id":"s","assistant_message_id":"a","kind":"ask","updated_at":1})", "missing field `tool_call_id`"},
      {R"({"session_id":"s","session_id":"s","assistant_message_id":"a","tool_call_id":"t","kind":"ask","updated_at":1})",
       "duplicate field `session_id`"},
      {R"({"session_id":"s","assistant_message_id":"a","tool_call_id":"t","kind":"ask","updated_at":-1})", "invalid type"},
  };
  for (const Case& c : cases) {
    auto cp = from_json(c.text);
    if (!c.error) {
      ASSERT_TRUE(cp) << cp.error().message();
      // The accepted texts leave out these three fields, so the values come from the defaults.
      EXPECT_EQ(cp->user_message_id, "");
      EXPECT_EQ(cp->partial_text, "");
      EXPECT_FALSE(cp->persisted);
    } else {
      ASSERT_FALSE(cp) << c.text;
      EXPECT_THAT(cp.error().message(), HasSubstr(c.error));
    }
  }
}

TEST_F(Checkpoints, MissingFilesAreNotErrors) {
  auto none = load_checkpoint_at(root_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(clear_checkpoint_at(root_, "nobody"));
  EXPECT_TRUE(mark_persisted_at(root_, "nobody"));
  // Marking a session that has no checkpoint succeeds without creating a file for it.
  EXPECT_FALSE(fs::exists(root_ / ".tolvo/agent-state/nobody.json"));
  auto list = list_checkpoints_at(root_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(Checkpoints, MarkPersistedAndClear) {
  ASSERT_TRUE(write_checkpoint_at(root_, sample("s1")));
  ASSERT_TRUE(mark_persisted_at(root_, "s1"));
  EXPECT_TRUE((*load_checkpoint_at(root_, "s1"))->persisted);
  // A neighbour that merely shares the prefix must survive, so clearing has to remove exactly
  // s1.json.
  put("s1.json.tmp", "leftover");
  ASSERT_TRUE(clear_checkpoint_at(root_, "s1"));
  EXPECT_FALSE(fs::exists(root_ / ".tolvo/agent-state/s1.json"));
  EXPECT_TRUE(fs::exists(root_ / ".tolvo/agent-state/s1.json.tmp"));
}

TEST_F(Checkpoints, SessionIdMustBeOnePlainComponent) {
  for (const char* bad : {"", ".", "..", "...", "a/b", "../../etc/x"}) {
    EXPECT_FALSE(write_checkpoint_at(root_, sample(bad))) << bad;
    EXPECT_FALSE(load_checkpoint_at(root_, bad)) << bad;
    EXPECT_FALSE(clear_checkpoint_at(root_, bad)) << bad;
  }
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(Checkpoints, ListSortsAndSkipsOthers) {
  ASSERT_TRUE(write_checkpoint_at(root_, sample("b")));
  ASSERT_TRUE(write_checkpoint_at(root_, sample("a")));
  // The next three files hold valid checkpoints, so their absence from the list shows that the
  // file name alone rules them out. broken.json has a fitting name but bad text and must cost a
  // log line, not the whole list.
  put("a.json.tmp", to_json(sample("tmp")));
  put("notes.txt", to_json(sample("txt")));
  put(".json", to_json(sample("dot")));
  put("broken.json", "{not json");
  put("renamed.json", to_json(sample("ab")));  // listed under its own session id

  tolvo::telemetry::flush_stdout();  // earlier lines stay out of the capture

  ::testing::internal::CaptureStdout();
  auto list = list_checkpoints_at(root_);
  // Buffered log lines must reach stdout before the capture ends, or the checks on `out` would
  // miss them.
  tolvo::telemetry::flush_stdout();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& cp : *list) ids.push_back(cp.session_id);
  // The file renamed.json would sort after b.json; "ab" in the middle shows that the order follows
  // the session id inside the file.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_THAT(out, HasSubstr("skipping invalid pause checkpoint"));
  EXPECT_THAT(out, HasSubstr("broken.json"));
}

}  // namespace
}  // namespace tolvo::agent::checkpoint
