/*
 * Checks which queued messages take_batch joins into one turn, and how often the retry helpers
 * send a call that fails. The joining rules are table cases on plain values. The retry cases drive
 * a client against a fake workspace manager, which is told to fail a method by name and records
 * the calls it receives, so the counts cover the client's own re-sends as well as the helper's
 * extra one.
 */
#include "src/drain/claim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "src/telemetry/capture.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::drain::session_drain {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;

// With its defaults a message meets every condition for joining as an earlier one, so a case
// spells out just the property that matters to it.
proto::Message msg(std::string id, std::string content = "plain", std::string assistant = "",
                   std::vector<std::string> media = {}) {
  proto::Message m;
  m.set_id(std::move(id));
  m.set_content(std::move(content));
  m.set_assistant_message_id(std::move(assistant));
  for (auto& key : media) m.add_media(std::move(key));
  return m;
}

// Of three plain messages A and B join and C, with nothing after it, is the primary. The limits
// bind the earlier places alone: in "attachment last" B carries a file and is still the primary,
// with A joined before it.
TEST(TakeBatch, JoinsOnlyPlainMessagesBeforeThePrimary) {
  struct Case {
    const char* name;
    std::vector<proto::Message> queue;
    std::vector<std::string> earlier;
    std::string primary;
  } cases[] = {
      {"three plain", {msg("A"), msg("B"), msg("C")}, {"A", "B"}, "C"},
      {"attachment first", {msg("A", "see", "", {"k1"}), msg("B")}, {}, "A"},
      {"attachment last", {msg("A"), msg("B", "see", "", {"k1"})}, {"A"}, "B"},
      {"skill reference", {msg("A", "use <<skill:x>>"), msg("B")}, {}, "A"},
      {"next has an assistant message", {msg("A"), msg("B", "resume", "am-1")}, {}, "A"},
      {"own assistant message", {msg("A", "resume", "am-1"), msg("B")}, {}, "A"},
      {"blank text", {msg("A", " \n\u3000"), msg("B")}, {}, "A"},
      {"empty id", {msg(""), msg("B")}, {}, ""},
      {"one", {msg("A")}, {}, "A"},
  };
  for (const Case& c : cases) {
    std::optional<Turn> turn = take_batch(c.queue);
    ASSERT_TRUE(turn) << c.name;
    std::vector<std::string> earlier;
    for (const auto& m : turn->earlier) earlier.push_back(m.id());
    EXPECT_EQ(earlier, c.earlier) << c.name;
    EXPECT_EQ(turn->primary.id(), c.primary) << c.name;
  }
  // An empty queue gives no turn, not a turn with an empty primary.
  EXPECT_FALSE(take_batch({}));
}

// Both rounds share one fake and one log capture, so the later counts are running totals: two
// sends in each round make four.
TEST(MarkUserMessageStatus, RetriesOnceAtOnce) {
  telemetry::LogCapture lines;
  auto fake = test_support::FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  fake->with_state([](test_support::FakeState& st) {
    test_support::FakeMessage m;
    m.message.set_id("u1");
    m.status = "queued";
    st.sessions["s1"].messages.push_back(m);
    return 0;
  });
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t");
  ASSERT_TRUE(client);
  auto rt = runtime::testing::make_runtime();
  auto mark = [](manager::WorkspaceManagerClient& c) -> asio::awaitable<Status> {
    co_return co_await mark_user_message_status_retry(c, "s1", "u1", "processing");
  };
  fake->fail_next("UpdateMessageStatus", 1, grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(rt->block_on(mark(**client)));
  EXPECT_EQ(lines.grep("user message status update failed; retrying once").size(), 1u);
  // Both sends of this round fail, so the error reaches the caller; its text tells it from the
  // first round's failure.
  fake->fail_next("UpdateMessageStatus", 2, grpc::StatusCode::INTERNAL, "second");
  Status twice = rt->block_on(mark(**client));
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("second"), std::string::npos);
  EXPECT_EQ(lines.grep("user message status update failed; retrying once").size(), 2u);
  EXPECT_EQ(fake->calls_of("UpdateMessageStatus").size(), 4u);
}

// Each call site of the drain retries by one policy: a failure the call path
// re-sent already (a lost connection, a rejected token) is not sent again on
// top, so a lost connection costs at most the call path's four sends.
TEST(DrainRetries, EachCallSiteSendsAtMostItsPolicysNumber) {
  auto rt = runtime::testing::make_runtime();
  auto mark = [](manager::WorkspaceManagerClient& c) -> asio::awaitable<Status> {
    co_return co_await mark_user_message_status_retry(c, "s1", "u1", "done");
  };
  // Drops the created message so that both calls yield a Status and one expression below can
  // choose between them.
  auto create = [](manager::WorkspaceManagerClient& c) -> asio::awaitable<Status> {
    Result<proto::AssistantMessageCreated> made = co_await create_assistant_message_retry(c, "s1", "u1");
    if (!made) co_return fail(std::move(made.error()));
    co_return Status{};
  };
  using Code = grpc::StatusCode;
  struct Case {
    const char* method;
    Code code;
    // An unavailable UpdateMessageStatus gets its four sends from the call path, and the helper
    // adds none. CreateAssistantMessage has no such re-send, so its two are the first try and the
    // helper's.
    size_t sends;
  } cases[] = {
      {"UpdateMessageStatus", Code::UNAVAILABLE, 4},
      {"UpdateMessageStatus", Code::INTERNAL, 2},
      {"UpdateMessageStatus", Code::UNAUTHENTICATED, 1},
      {"CreateAssistantMessage", Code::UNAVAILABLE, 2},
      {"CreateAssistantMessage", Code::INTERNAL, 2},
      {"CreateAssistantMessage", Code::UNAUTHENTICATED, 1},
  };
  for (const Case& c : cases) {
    const std::string method = c.method;
    auto fake = test_support::FakeWorkspaceManager::start();
    ASSERT_TRUE(fake);
    auto clock = std::make_shared<runtime::ManualClock>();
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "t", clock);
    ASSERT_TRUE(client);
    // A hundred failures outlast the sends of every case, so the count ends because the policy
    // stops, not because a send succeeded.
    fake->fail_next(method, 100, c.code);
    Status result = rt->block_on(method == "UpdateMessageStatus" ? mark(**client) : create(**client));
    EXPECT_FALSE(result) << method << " " << static_cast<int>(c.code);
    EXPECT_EQ(fake->calls_of(method).size(), c.sends) << method << " " << static_cast<int>(c.code);
  }
}

}  // namespace
}  // namespace tolvo::drain::session_drain
