/*
 * Checks how manager messages and session records become a session: which roles survive, how
 * tokens are counted, which fields are trimmed or replaced by a fallback, and how a summary is
 * loaded. The tests build protobuf input, convert it, and compare the result with fixed values.
 * Several also read the captured log lines, which show choices that the session itself does not,
 * such as the number of skipped messages.
 */
#include "src/runner/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/telemetry/capture.h"

namespace tolvo::runner::utils {
namespace {

using ::testing::HasSubstr;
using session::MessageRole;

proto::Message message(std::string id, std::string role, std::string content) {
  proto::Message m;
  m.set_id(std::move(id));
  m.set_role(std::move(role));
  m.set_content(std::move(content));
  return m;
}

class SessionFromManager : public ::testing::Test {
 protected:
  // The conversion logs at debug level, so the capture has to let that level through. It belongs
  // to the fixture, so each test starts without lines.
  telemetry::LogCapture lines_{*telemetry::Filter::parse("debug")};
};

// Roles are matched exactly: the capital letter, the leading space and the bare "tool" each drop a
// row, which leaves three of six.
TEST_F(SessionFromManager, MessagesKeepOnlyTheSixRolesExactly) {
  ManagerMessages in;
  *in.Add() = message("1", "user", "Hello world");
  *in.Add() = message("2", "User", "dropped");
  *in.Add() = message("3", " assistant", "dropped");
  *in.Add() = message("4", "tool", "dropped");
  *in.Add() = message("5", "assistant", "<!-- tolvo:file_conflicts:[] -->");
  *in.Add() = message("6", "tool_result", "ok");
  in[0].set_user_id("u1");
  in[0].set_sent_at("2026-01-01T00:00:00Z");
  in[0].set_created_at("c1");
  in[0].set_assistant_message_id("ignored");
  // Passes a copy, as the parser moves the texts out of the list it is given.
  std::vector<session::SessionMessage> out = parse_manager_messages(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, "1");
  EXPECT_EQ(out[0].role, MessageRole::User);
  // "Hello world" is two tokens in o200k_base.
  EXPECT_EQ(out[0].tokens, 2u);
  EXPECT_EQ(out[0].user_id, "u1");
  EXPECT_EQ(out[0].sent_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(out[0].created_at, "c1");
  // A row that held nothing but the marker becomes empty with zero tokens, but it is not dropped.
  EXPECT_EQ(out[1].content, "");
  EXPECT_EQ(out[1].tokens, 0u);
  EXPECT_EQ(out[2].role, MessageRole::ToolResult);
  auto logged = lines_.grep("parsed manager messages into session history");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("incoming_messages=6 parsed_messages=3 skipped_unknown_roles=3"));
}

TEST_F(SessionFromManager, ARowHoldingTheKnownTextTakesItsCount) {
  // The sentence with its space is 22 bytes, so the loop stops after 91 rounds at 2002 bytes, and
  // removing the last space leaves 2001.
  std::string answer;
  while (answer.size() < 2000) answer += "All work and no play. ";
  answer.pop_back();  // the strip trims trailing white space
  ManagerMessages in;
  *in.Add() = message("u", "user", "Hello world");
  *in.Add() = message("a", "assistant", answer + "\n\n<!-- tolvo:file_conflicts:[] -->");  // stripped, then matched
  *in.Add() = message("b", "assistant", answer + ".");
  const session::CountedText known{answer, 7};  // not the real count, so that a taken count shows
  std::vector<session::SessionMessage> out = parse_manager_messages(in, known);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].tokens, 2u);
  EXPECT_EQ(out[1].content, answer);
  EXPECT_EQ(out[1].tokens, 7u);
  // One more character at the end is enough to miss the known text, so this row gets its real
  // count.
  EXPECT_EQ(out[2].tokens, session::count_tokens(answer + "."));
  EXPECT_EQ(in[1].content(), answer + "\n\n<!-- tolvo:file_conflicts:[] -->");  // the caller's copy is left whole
}

// Each case fills a fresh record and checks the session made from it. The lambdas capture nothing,
// which lets them convert to plain function pointers, so cases cannot share state through them.
TEST_F(SessionFromManager, RecordFields) {
  struct Case {
    const char* name;
    void (*fill)(proto::Session&);
    void (*check)(const session::Session&);
  } cases[] = {
      {"empty key and project id: the id is the key, no project",
       [](proto::Session&) {},
       [](const session::Session& s) {
         // The id is the one passed in the loop below. It holds no project part, so the project
         // stays unset.
         EXPECT_EQ(s.session_key, "sid");
         EXPECT_EQ(s.project_id, std::nullopt);
         // The creation time comes from the clock, so its value cannot be fixed here; the last
         // activity must copy it exactly.
         EXPECT_FALSE(s.created_at.empty());
         EXPECT_EQ(s.last_active_at, s.created_at);
         EXPECT_EQ(s.context_usage, std::nullopt);
         EXPECT_EQ(s.session_kind, std::nullopt);
         EXPECT_FALSE(s.onboarding);
       }},
      {"blank project id: taken from the key; spaced key used as is",
       [](proto::Session& r) {
         r.set_session_key(" p9:thread ");
         r.set_project_id("   ");
       },
       [](const session::Session& s) {
         EXPECT_EQ(s.session_key, " p9:thread ");
         // The project id taken from the key comes without the key's leading space.
         EXPECT_EQ(s.project_id, "p9");
       }},
      {"spaced project id stays untrimmed",
       [](proto::Session& r) {
         // The key alone would suggest another project, so the check shows that the record's own
         // id wins.
         r.set_session_key("other:x");
         r.set_project_id(" p1 ");
       },
       [](const session::Session& s) { EXPECT_EQ(s.project_id, " p1 "); }},
      {"optional texts: copied or trimmed",
       [](proto::Session& r) {
         // Set but empty, which is kept as an empty text; reuse_git_session_id is never set and
         // therefore stays absent.
         r.set_file_system_type("");
         // Blank text in a trimmed field counts as absent, unlike the empty file system type
         // above.
         r.set_session_kind("   ");
         r.set_client_kind(" desktop ");
         r.set_thread_id("\tt1\n");
         r.set_onboarding(true);
         r.set_created_at("c");
         r.set_last_active_at("l");
         r.set_context_usage(R"({"input_tokens":5,"output_tokens":6})");
       },
       [](const session::Session& s) {
         EXPECT_EQ(s.file_system_type, "");
         EXPECT_EQ(s.reuse_git_session_id, std::nullopt);
         EXPECT_EQ(s.session_kind, std::nullopt);
         EXPECT_EQ(s.client_kind, "desktop");
         EXPECT_EQ(s.thread_id, "t1");
         EXPECT_TRUE(s.onboarding);
         EXPECT_EQ(s.created_at, "c");
         EXPECT_EQ(s.last_active_at, "l");
         EXPECT_EQ(s.context_usage, (session::ContextUsage{5, 6}));
       }},
      {"unreadable context usage gives none",
       [](proto::Session& r) { r.set_context_usage(R"({"input_tokens":5})"); },
       [](const session::Session& s) { EXPECT_EQ(s.context_usage, std::nullopt); }},
  };
  for (const Case& c : cases) {
    // Names the case in the message of a failed check, since all cases share the same loop.
    SCOPED_TRACE(c.name);
    proto::Session record;
    c.fill(record);
    c.check(session_from_manager("sid", record, {}));
  }
}

// The summary is trimmed when it is loaded into the session, but its length and preview are logged
// from the untrimmed record.
TEST_F(SessionFromManager, SummaryIsLoadedTrimmedAndPreviewedByCharacters) {
  ManagerMessages in;
  *in.Add() = message("1", "user", "Hello world");
  proto::Session record;
  std::string summary;
  for (int i = 0; i < 120; ++i) summary += "\xc3\xa9";  // 120 characters, 240 bytes
  record.set_summary(" " + summary + " ");
  session::Session s = session_from_manager("sid", record, in);
  ASSERT_EQ(s.summaries.size(), 1u);
  EXPECT_EQ(s.summaries[0].text, summary);
  // The message alone gives 2 tokens, so a larger total shows that the summary is counted too.
  EXPECT_GT(s.total_estimated_tokens, 2u);
  auto loading = lines_.grep("loading persisted summary into session");
  ASSERT_EQ(loading.size(), 1u);
  // 240 bytes of text and the two spaces around it.
  EXPECT_THAT(loading[0], HasSubstr("summary_len=242"));
  std::string preview;
  for (int i = 0; i < 99; ++i) preview += "\xc3\xa9";  // the leading space is one of the 100
  EXPECT_THAT(loading[0], HasSubstr("summary_preview=\" " + preview + "\""));
  EXPECT_THAT(lines_.grep("built session snapshot")[0], HasSubstr("has_summary=true"));
}

TEST_F(SessionFromManager, BlankOrMissingSummary) {
  proto::Session record;
  record.set_summary(" \n ");
  session::Session s = session_from_manager("sid", record, {});
  EXPECT_TRUE(s.summaries.empty());
  EXPECT_EQ(s.total_estimated_tokens, 0u);
  // The field is present though blank, so the loading line is still written; has_summary below
  // tells the blank case apart.
  EXPECT_EQ(lines_.grep("loading persisted summary into session").size(), 1u);
  EXPECT_THAT(lines_.grep("built session snapshot")[0], HasSubstr("has_summary=false"));
  // A record without the field takes the other branch. The count of one also shows that the blank
  // summary above did not log this line.
  session_from_manager("sid", proto::Session{}, {});
  EXPECT_EQ(lines_.grep("no persisted summary found in session proto").size(), 1u);
}

}  // namespace
}  // namespace tolvo::runner::utils
