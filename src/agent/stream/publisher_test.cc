#include "src/agent/stream/publisher.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/test_support.h"
#include "src/agent/stream/events.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::stream {
namespace {

namespace asio = boost::asio;
using test_support::FakeWorkspaceManager;

// The event_json of every PublishAgentEvent call, in order.
std::vector<std::string> published(const FakeWorkspaceManager& fake) {
  std::vector<std::string> out;
  for (const auto& call : fake.calls_of("PublishAgentEvent")) {
    proto::PublishAgentEventRequest request;
    EXPECT_TRUE(request.ParseFromString(call.request));
    out.push_back(request.event_json());
  }
  return out;
}

class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest() : fake(FakeWorkspaceManager::start()), rt(runtime::testing::make_runtime()) {
    client = *manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "tok");
  }

  // Publishes `count` small events through a publisher, then finishes it.
  void publish_run(std::optional<event::ParentLink> parent, int count) {
    auto run = [](PublisherTest* t, std::optional<event::ParentLink> parent, int count) -> asio::awaitable<void> {
      Publisher p = setup_publisher(t->rt->executor(), t->client, "s1", "m1", std::move(parent));
      for (int i = 0; i < count; ++i) {
        json::OrderedJson data = event_data("s1", "m1");
        add_turn_retried(data, std::to_string(i));
        co_await send_event(p.sender, event_object("agent_turn_retried", std::move(data)));
      }
      // Then a text batch and a reasoning batch, each due at once.
      runtime::ManualClock clock(runtime::ManualClock::Mode::kHeld);
      TextDelta batch(clock, p.queued, p.parent_members);
      co_await note_delta(batch, p.sender, "s1", "m1", kAgentMessage, std::string(kBatchBytes, 't'));
      co_await note_delta(batch, p.sender, "s1", "m1", kAgentThought, std::string(kBatchBytes, 'r'));
      co_await finish_publisher(p);
      // After the finish, sends are dropped.
      co_await send_event(p.sender, event_object("late", event_data("s1", "m1")));
    };
    rt->block_on(run(this, std::move(parent), count));
  }

  std::unique_ptr<FakeWorkspaceManager> fake;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<manager::WorkspaceManagerClient> client;
};

TEST_F(PublisherTest, ChildRunAnnouncedFirstAndEveryEventCarriesTheParent) {
  const struct {
    std::string title;
  } cases[] = {{"Researcher"}, {""}};
  for (const auto& c : cases) {
    fake = FakeWorkspaceManager::start();
    client = *manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "tok");
    publish_run(event::ParentLink{"ps", "pm", "r", c.title}, 2);
    std::vector<std::string> got = published(*fake);
    ASSERT_EQ(got.size(), 5u) << c.title;
    const std::string parent = R"("parent_session_id":"ps","parent_message_id":"pm","subagent_name":"r")";
    const std::string tail = c.title.empty() ? "}}" : R"(,"subagent_title":")" + c.title + R"("}})";
    EXPECT_EQ(got[0], R"({"type":"subagent_started","data":{"session_id":"s1","message_id":"m1",)" + parent + tail);
    EXPECT_EQ(got[1],
              R"({"type":"agent_turn_retried","data":{"session_id":"s1","message_id":"m1","content":"0",)" + parent +
                  tail);
    EXPECT_EQ(got[2].find("subagent_title") != std::string::npos, !c.title.empty());
    EXPECT_EQ(got[3], R"({"type":"agent_message","data":{"session_id":"s1","message_id":"m1","content":")" +
                          std::string(kBatchBytes, 't') + R"(","delta":true,)" + parent + tail);
    EXPECT_EQ(got[4], R"({"type":"agent_thought","data":{"session_id":"s1","message_id":"m1","content":")" +
                          std::string(kBatchBytes, 'r') + R"(",)" + parent + tail);
  }
}

TEST_F(PublisherTest, TopLevelRunUnchangedAndAFailedCallCostsOnlyItsEvent) {
  fake->fail_next("PublishAgentEvent", 1, grpc::StatusCode::INTERNAL, "boom");
  publish_run(std::nullopt, 3);
  std::vector<std::string> got = published(*fake);
  // All were tried in order; the first failed, the others arrived, the late one never left.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2], R"({"type":"agent_turn_retried","data":{"session_id":"s1","message_id":"m1","content":"2"}})");
  EXPECT_EQ(got[3], R"({"type":"agent_message","data":{"session_id":"s1","message_id":"m1","content":")" +
                        std::string(kBatchBytes, 't') + R"(","delta":true}})");
  EXPECT_EQ(got[4], R"({"type":"agent_thought","data":{"session_id":"s1","message_id":"m1","content":")" +
                        std::string(kBatchBytes, 'r') + R"("}})");
}

// Large batches go out one after another, each written into the room of one
// sent before: every event arrives whole, none with another's bytes (a room
// taken back before its call is done would be overwritten while it is sent),
// and the rooms come back once their calls are done.
TEST_F(PublisherTest, LargeBatchesReuseTheRoomOfSentOnes) {
  constexpr size_t kLarge = 200 * 1024;
  constexpr int kBatches = 6;
  auto run = [](auto* t) -> asio::awaitable<size_t> {
    Publisher p = setup_publisher(t->rt->executor(), t->client, "s1", "m1", std::nullopt);
    runtime::ManualClock clock(runtime::ManualClock::Mode::kHeld);
    TextDelta batch(clock, p.queued);
    for (int i = 0; i < kBatches; ++i) {
      co_await note_delta(batch, p.sender, "s1", "m1", kAgentMessage, std::string(kLarge, static_cast<char>('a' + i)));
    }
    co_await finish_publisher(p);
    co_return p.queued->spare->take().capacity();
  };
  const size_t spare_room = rt->block_on(run(this));
  const std::vector<std::string> got = published(*fake);
  ASSERT_EQ(got.size(), size_t{kBatches});
  for (int i = 0; i < kBatches; ++i) {
    EXPECT_EQ(got[i], R"({"type":"agent_message","data":{"session_id":"s1","message_id":"m1","content":")" +
                          std::string(kLarge, static_cast<char>('a' + i)) + R"(","delta":true}})")
        << "batch " << i;
  }
  EXPECT_GE(spare_room, kLarge);
}

// A long content given to the publisher's rooms goes out as one event, its
// body written into them, and the rooms come back once it is sent.
TEST_F(PublisherTest, ALongContentIsWrittenIntoTheRoomsGiven) {
  std::string answer;
  for (int i = 0; answer.size() < 700 * 1024; ++i) answer += i % 7 == 0 ? "caf\xc3\xa9 \"quoted\"\n" : "plain words ";
  json::OrderedJson data = event_data("s1", "m1");
  data["content"] = answer;
  data["success"] = true;
  const std::string want = json::dump(event_object("agent_end", data));
  data["content"] = nullptr;

  auto run = [](auto* t, json::OrderedJson data, std::string answer) -> asio::awaitable<bool> {
    Publisher p = setup_publisher(t->rt->executor(), t->client, "s1", "m1", std::nullopt);
    std::vector<const char*> given;
    for (size_t room : {300 * 1024, 300 * 1024}) {
      std::string r;
      r.reserve(room);
      given.push_back(r.data());
      p.queued->spare->give(std::move(r));
    }
    QueuedEvent end(event_object("agent_end", std::move(data)), std::make_shared<const std::string>(std::move(answer)),
                    json::TextCheck::kValidUtf8);
    co_await send_event(p.sender, std::move(end));
    co_await finish_publisher(p);
    // Both rooms back, beside the rest's own (the body outgrows them).
    size_t found = 0;
    for (int i = 0; i < 3; ++i) {
      const std::string r = p.queued->spare->take();
      found += std::count(given.begin(), given.end(), r.data());
    }
    co_return found == given.size();
  };
  const bool rooms_back = rt->block_on(run(this, std::move(data), answer));
  const std::vector<std::string> got = published(*fake);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], want);
  EXPECT_TRUE(rooms_back);
}

// Text batching against a bare channel: what the run task's sends produce.
class TextDeltaTest : public ::testing::Test {
 protected:
  // Runs `body` with a fresh batch over a channel of `capacity`; returns the events queued.
  template <class Body>
  std::vector<std::string> run(size_t capacity, Body body) {
    auto rt = runtime::testing::make_runtime(1);
    auto channel = std::make_shared<EventChannel>(rt->executor(), capacity);
    auto task = [](TextDeltaTest* t, EventSender ch, Body body) -> asio::awaitable<void> {
      TextDelta batch(t->clock);
      co_await body(batch, ch);
    };
    rt->block_on(task(this, channel, body));
    std::vector<std::string> out;
    while (true) {
      std::string text;
      bool got = channel->try_receive([&](boost::system::error_code, QueuedEvent e) { text = event_text(e); });
      if (!got) break;
      out.push_back(std::move(text));
    }
    return out;
  }

  runtime::ManualClock clock{runtime::ManualClock::Mode::kHeld};
};

std::string message_event(const std::string& text) {
  return R"({"type":"agent_message","data":{"session_id":"s","message_id":"m","content":")" + text +
         R"(","delta":true}})";
}

TEST_F(TextDeltaTest, SizeAgeAndKindDecideWhenABatchGoesOut) {
  const std::string a255(255, 'a');
  auto got = run(16, [&](TextDelta& b, EventSender ch) -> asio::awaitable<void> {
    co_await note_delta(b, ch, "s", "m", kAgentMessage, a255);  // 255 bytes: waits
    EXPECT_FALSE(b.empty());
    co_await note_delta(b, ch, "s", "m", kAgentMessage, "b");  // 256: due at once
    EXPECT_TRUE(b.empty());
    co_await note_delta(b, ch, "s", "m", kAgentMessage, "x");
    co_await note_delta(b, ch, "s", "m", kAgentMessage, "y");
    clock.advance(std::chrono::milliseconds(49));
    co_await b.flush(ch, false);  // 49 ms: not yet
    EXPECT_FALSE(b.empty());
    clock.advance(std::chrono::milliseconds(1));
    co_await b.flush(ch, false);  // 50 ms: due
    co_await note_delta(b, ch, "s", "m", kAgentMessage, "t");
    co_await note_delta(b, ch, "s", "m", kAgentThought, std::string(300, 'r'));  // the switch flushes "t" first
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], message_event(a255 + "b"));
  EXPECT_EQ(got[1], message_event("xy"));
  EXPECT_EQ(got[2], message_event("t"));
  EXPECT_EQ(got[3], R"({"type":"agent_thought","data":{"session_id":"s","message_id":"m","content":")" +
                        std::string(300, 'r') + R"("}})");
}

// A batch's text is the deltas joined, written as one JSON string: escapes,
// multi-byte characters and invalid bytes as the event's JSON would hold
// them, a delta that ends in a backslash or a quote included. What a delta's
// check says of its text (valid UTF-8, or plain as well) changes nothing.
TEST_F(TextDeltaTest, ABatchHoldsItsDeltasAsOneJsonString) {
  using json::TextCheck;
  constexpr TextCheck kValid = TextCheck::kValidUtf8;
  constexpr TextCheck kPlain = TextCheck::kJsonPlain;
  struct Delta {
    std::string text;
    TextCheck check;  // the most that holds for the text
  };
  const std::vector<std::vector<Delta>> cases = {
      {{"say \"hi\"\n", kValid}, {"caf\xc3\xa9 \t", kValid}, {std::string("\x01\0", 2), kValid}},
      {{"ends in \\", kValid}, {"\"", kValid}, {"\\", kValid}},
      {{"bad \xff byte", TextCheck::kNone}, {" then \xe2\x82\xac", kPlain}},
      // The last delta makes the batch due.
      {{"plain ", kPlain}, {"caf\xc3\xa9 \x7f", kPlain}, {" \"q\"", kValid}, {std::string(70000, 'p'), kPlain}},
  };
  for (const auto& deltas : cases) {
    for (bool checked : {false, true}) {
      auto got = run(16, [&](TextDelta& b, EventSender ch) -> asio::awaitable<void> {
        for (const Delta& d : deltas) {
          co_await note_delta(b, ch, "s", "m", kAgentMessage, d.text, checked ? d.check : TextCheck::kNone);
        }
        co_await b.flush(ch, true);
      });
      std::string joined;
      for (const Delta& d : deltas) joined += d.text;
      json::OrderedJson want = json::OrderedJson::object();
      want["type"] = "agent_message";
      want["data"]["session_id"] = "s";
      want["data"]["message_id"] = "m";
      want["data"]["content"] = joined;
      want["data"]["delta"] = true;
      ASSERT_EQ(got.size(), 1u) << joined.substr(0, 80);
      EXPECT_EQ(got[0], json::dump(want)) << joined.substr(0, 80) << (checked ? " (checked)" : "");
    }
  }
}

TEST_F(TextDeltaTest, AFullChannelGrowsTheBatchAndAForcedFlushWaits) {
  auto got = run(1, [&](TextDelta& b, EventSender ch) -> asio::awaitable<void> {
    EXPECT_TRUE(ch->try_send(boost::system::error_code{}, json::OrderedJson("filler")));
    co_await note_delta(b, ch, "s", "m", kAgentMessage, std::string(256, 'a'));  // due, but no room
    EXPECT_FALSE(b.empty());
    co_await note_delta(b, ch, "s", "m", kAgentMessage, "b");
    // Make room, then a forced flush sends the grown batch as one event.
    auto [ec, filler] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(filler.event, "filler");
    co_await b.flush(ch, true);
    EXPECT_TRUE(b.empty());
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], message_event(std::string(256, 'a') + "b"));
}

// Text waiting on the publisher past its limit holds the run task back
// until the publisher lets some of it go.
TEST_F(TextDeltaTest, TextPastThePublishersLimitWaitsForItToGoOut) {
  auto rt = runtime::testing::make_runtime(1);
  auto channel = std::make_shared<EventChannel>(rt->executor(), 16);
  auto queued = std::make_shared<QueuedText>();
  std::vector<std::string> order;
  auto consumer = [](EventSender ch, std::shared_ptr<QueuedText> q,
                     std::vector<std::string>* order) -> asio::awaitable<void> {
    auto [ec, ev] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    order->push_back("received, held " + std::to_string(q->bytes));
    ev = QueuedEvent();
    order->push_back("sent, held " + std::to_string(q->bytes));
  };
  auto producer = [](runtime::ManualClock* clock, EventSender ch, std::shared_ptr<QueuedText> q,
                     std::vector<std::string>* order) -> asio::awaitable<void> {
    TextDelta batch(*clock, q);
    co_await note_delta(batch, ch, "s", "m", kAgentMessage, "small");
    clock->advance(kBatchAge);
    co_await batch.flush(ch, false);
    order->push_back("small went on, held " + std::to_string(q->bytes));
    co_await note_delta(batch, ch, "s", "m", kAgentMessage, std::string(kPublisherTextBytes, 'a'));
    order->push_back("large went on, held " + std::to_string(q->bytes));
  };
  // One strand: each task runs until it waits, so the order is the code's.
  const asio::any_io_executor strand = asio::make_strand(rt->executor());
  runtime::TaskHandle<void> reader = runtime::spawn(strand, consumer(channel, queued, &order));
  runtime::TaskHandle<void> writer = runtime::spawn(strand, producer(&clock, channel, queued, &order));
  auto both = [](runtime::TaskHandle<void>* a, runtime::TaskHandle<void>* b) -> asio::awaitable<void> {
    (void)co_await a->join();
    (void)co_await b->join();
  };
  rt->block_on(both(&writer, &reader));
  const std::string limit = std::to_string(kPublisherTextBytes);
  const std::string over = std::to_string(kPublisherTextBytes + 5);
  EXPECT_EQ(order, (std::vector<std::string>{"small went on, held 5", "received, held " + over,
                                             "sent, held " + limit, "large went on, held " + limit}));
}

}  // namespace
}  // namespace tolvo::agent::stream
