/*
 * Tests the project_chat and channels tools together, since both render messages with
 * format_messages and the fixture gives them one client and one gate. The pure formatting comes
 * first. The calls then run against a fake manager: a test sets canned replies, calls a tool with
 * JSON text, and inspects the recorded requests and their metadata. The last test holds back a
 * reply to show that a second read queues at the gate.
 */
#include "src/agent/tools/workspace/project_chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/runtime/task.h"
#include "src/agent/tools/workspace/channels.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::tools::workspace {
namespace {

using test_support::FakeWorkspaceManager;
using testing::Answer;
using testing::err;
using testing::ok;

// Messages are numbered from 1, so the last of n is t{n} with content m{n}. `since` is the reply's
// own field and selects the caption.
proto::ProjectMessages messages(int n, std::string since = "") {
  proto::ProjectMessages reply;
  reply.set_since(std::move(since));
  for (int i = 1; i <= n; ++i) {
    proto::ProjectMessage* m = reply.add_messages();
    m->set_created_at("t" + std::to_string(i));
    m->set_sender_name("Ana");
    m->set_content("m" + std::to_string(i));
  }
  return reply;
}

TEST(ProjectChatFormat, MessagesAndTheLimitNote) {
  const std::string note = " (limit reached; older ones in this range were left out)";
  EXPECT_EQ(project_chat::format_messages(messages(0), 50), "No latest messages.");
  EXPECT_EQ(project_chat::format_messages(messages(0, "2026-03-14T09:00:00Z"), 50),
            "No messages since 2026-03-14T09:00:00Z.");
  EXPECT_EQ(project_chat::format_messages(messages(2, "c"), 50),
            "2 messages since c:\n\n[t1] Ana:\nm1\n\n[t2] Ana:\nm2\n");
  struct Case {
    int count;
    bool noted;
  };
  // Brackets the limit of 50 from both sides: 49 has no note, 50 and 51 do.
  for (const Case& c : {Case{49, false}, Case{50, true}, Case{51, true}}) {
    const std::string text = project_chat::format_messages(messages(c.count), 50);
    EXPECT_EQ(text.starts_with(std::to_string(c.count) + " latest messages" + (c.noted ? note : "") + ":\n"), true)
        << c.count;
    // Looks for the last message, since the limit adds a note but does not cut the list that was
    // received.
    EXPECT_NE(text.find("\n[t" + std::to_string(c.count) + "] Ana:\nm"), std::string::npos) << "all are printed";
  }
  // A message with no fields set still gets its brackets and colon, so blocks stay recognizable.
  // The caption keeps the plural for a count of 1.
  proto::ProjectMessages blank;
  blank.add_messages();
  EXPECT_EQ(project_chat::format_messages(blank, 50), "1 latest messages:\n\n[] :\n\n");
  // Zero and negative limits rise to 1 and do not fall back to the default of 50.
  for (auto [given, effective] : std::vector<std::pair<std::optional<int32_t>, int32_t>>{
           {std::nullopt, 50}, {0, 1}, {-7, 1}, {1, 1}, {100, 100}, {250, 100}}) {
    EXPECT_EQ(project_chat::effective_limit(given), effective);
  }
}

TEST(ChannelsFormat, ChannelsAndIds) {
  proto::Channels reply;
  EXPECT_EQ(channels::format_channels(reply), "The person you are working for is in no channels.");
  proto::Channel* a = reply.add_channels();
  a->set_id("c1");
  a->set_title("general");
  proto::Channel* b = reply.add_channels();
  b->set_id("c2");
  b->set_title("ops");
  // The trailing blank and newlines must go, or the channel would spill over its line. The channel
  // without a description has no third column.
  b->set_description("Incidents \n\n");
  EXPECT_EQ(channels::format_channels(reply),
            "2 channel(s). Link one with <<channel:CHANNEL_ID>>.\n- #general | channel_id: c1\n"
            "- #ops | channel_id: c2 | Incidents");
  // An id is trimmed and otherwise taken as it stands: a channel link is not unwrapped and "#ops"
  // is not looked up by title. Blank and absent ids give the same error.
  for (auto [given, id] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {" c1 ", "c1"}, {"<<channel:c1>>", "<<channel:c1>>"}, {"#ops", "#ops"}, {" \t", ""}, {std::nullopt, ""}}) {
    ToolResult<std::string> got = channels::channel_id({"read", given, {}, {}});
    if (id.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "channel_id is required; get it from action=list");
    } else {
      // With "?" as the fallback, an unexpected error shows up as a plain mismatch and not as
      // access to a missing value.
      EXPECT_EQ(got.value_or("?"), id);
    }
  }
}

// Sets up both tools on one fake manager, one client and one gate.
class ChatAndChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    client_ = *manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    // Both tools are built with the session and message ids that expect_provenance looks for.
    // `gate_` stays at hand so tests can ask it whether it is paused or how many calls wait.
    chat_ = std::make_shared<Gated<ProjectChatTool>>(ProjectChatTool(client_, "s1", "am-1"), gate_);
    channels_ = std::make_shared<Gated<ChannelsTool>>(ChannelsTool(client_, "s1", "am-1"), gate_);
  }
  // Looks at the latest call of the method, so it belongs right after the call being checked. A
  // failed ASSERT leaves this helper, not the test that called it.
  void expect_provenance(const char* method) {
    const auto calls = fake_->calls_of(method);
    ASSERT_FALSE(calls.empty()) << method;
    EXPECT_EQ(calls.back().metadata.find("x-session-id")->second, "s1") << method;
    EXPECT_EQ(calls.back().metadata.find("x-assistant-message-id")->second, "am-1") << method;
  }
  template <class Request>
  Request last(const char* method) {
    Request r;
    // The method must have been called before, since back() needs an element. Request has to be
    // that method's own message type, because the recorded bytes do not name their type.
    EXPECT_TRUE(r.ParseFromString(fake_->calls_of(method).back().request));
    return r;
  }
  Answer chat(const std::string& args) { return runner_.call(*chat_, args); }
  Answer chans(const std::string& args) { return runner_.call(*channels_, args); }

  // Destruction runs in reverse order: the fixture lets go of the tools and the client before the
  // fake stops, and the runtime in the runner goes last.
  testing::ToolRunner runner_;
  ToolGate gate_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  // Shared so that the coroutines in the gate test can hold the tool for as long as they run.
  std::shared_ptr<Gated<ProjectChatTool>> chat_;
  std::shared_ptr<Gated<ChannelsTool>> channels_;
};

TEST_F(ChatAndChannels, ProjectChatReadsAndChecks) {
  fake_->set_replies("ListProjectMessages", std::vector{messages(1)});
  struct Case {
    std::string args;
    int32_t limit;
    std::string since;
  };
  // An absent and a null limit both give 50, 0 and -7 give 1, and 250 gives 100. A blank `since`
  // is sent as empty. The last row is the array form, where null stands in the place of `content`.
  for (const Case& c : std::vector<Case>{{R"({"action":" Read ","thread_id":" th1 "})", 50, ""},
                                         {R"({"action":"read","thread_id":"th1","limit":0,"since":"  "})", 1, ""},
                                         {R"({"action":"read","thread_id":"th1","limit":-7})", 1, ""},
                                         {R"({"action":"read","thread_id":"th1","limit":250,"since":" x "})", 100, "x"},
                                         {R"({"action":"read","thread_id":"th1","limit":null})", 50, ""},
                                         {R"(["read","th1",null," x ",250])", 100, "x"}}) {
    // The canned reply has one message, which fills a limit of 1 and so brings the note; at 50 or
    // 100 it does not.
    const std::string note = c.limit == 1 ? " (limit reached; older ones in this range were left out)" : "";
    EXPECT_EQ(chat(c.args), ok("1 latest messages" + note + ":\n\n[t1] Ana:\nm1\n")) << c.args;
    const auto sent = last<proto::ListProjectMessagesRequest>("ListProjectMessages");
    EXPECT_EQ(sent.thread_id(), "th1");
    EXPECT_EQ(sent.limit(), c.limit) << c.args;
    EXPECT_EQ(sent.since(), c.since) << c.args;
  }
  expect_provenance("ListProjectMessages");
  // Taken before the refused calls, so the comparison after them shows that none of them sent a
  // read.
  const size_t reads = fake_->calls_of("ListProjectMessages").size();
  // The first row is wrong twice, and the blank thread is reported ahead of the unknown action.
  // The fractional limit and the sixth array element are refused while parsing.
  for (auto [args, out] : std::vector<std::pair<std::string, Answer>>{
           {R"({"action":"list","thread_id":"  "})", err("thread_id is required")},
           {R"({"action":"list","thread_id":"th1"})", err(R"(invalid action "list": use read or post)")},
           {R"({"action":"post","thread_id":"th1","content":" \n "})", err("content is required for action=post")},
           {R"({"action":"read"})", err("failed to parse tool arguments: missing field `thread_id`")},
           {R"({"action":"read","thread_id":"t","limit":2.5})",
            err("failed to parse tool arguments: invalid type: floating point `2.5`, expected i32 for field `limit`")},
           {R"(["read","th1",null,null,5,null])",
            err("failed to parse tool arguments: invalid length 6, expected struct ProjectChatArgs with 5 elements")},
       }) {
    EXPECT_EQ(chat(args), out) << args;
  }
  EXPECT_EQ(fake_->calls_of("ListProjectMessages").size(), reads);
  EXPECT_TRUE(fake_->calls_of("PostProjectMessage").empty());
  // The next ten calls fail, so the error stands even if the read is attempted more than once.
  fake_->fail_next("ListProjectMessages", 10, grpc::StatusCode::PERMISSION_DENIED, "nope");
  EXPECT_TRUE(chat(R"({"action":"read","thread_id":"t"})").text.starts_with("project_chat read failed: "));
}

TEST_F(ChatAndChannels, ProjectChatPostsOnce) {
  proto::ProjectMessagePosted posted;
  posted.set_message_id("pm-1");
  fake_->set_replies("PostProjectMessage", std::vector{posted});
  // Blank lines around the text are dropped and the Markdown inside is kept; the upper-case action
  // with blanks still counts as post.
  EXPECT_EQ(chat(R"({"action":" POST ","thread_id":"th1","content":"\n\n Hello **all** \n"})"),
            ok("Posted (message pm-1). Do not post it again."));
  const auto sent = last<proto::PostProjectMessageRequest>("PostProjectMessage");
  EXPECT_EQ(sent.thread_id(), "th1");
  EXPECT_EQ(sent.content(), "Hello **all**");
  expect_provenance("PostProjectMessage");
  // One failure is queued, so a second attempt would get the canned reply and succeed. The error
  // below thus shows that there was no such attempt.
  fake_->fail_next("PostProjectMessage", 1, grpc::StatusCode::UNAVAILABLE, "down");
  const Answer failed = chat(R"({"action":"post","thread_id":"th1","content":"again"})");
  EXPECT_TRUE(failed.is_error && failed.text.starts_with("project_chat post failed: ")) << failed;
  // One request from the successful post and one from the failed one.
  EXPECT_EQ(fake_->calls_of("PostProjectMessage").size(), 2u) << "an Unavailable post is not tried again";
}

TEST_F(ChatAndChannels, ChannelsListReadMembers) {
  proto::Channels list;
  proto::Channel* c = list.add_channels();
  c->set_id("c1");
  // The title carries a 0x01 byte followed by text that must stay plain text: the answer shows
  // U+FFFD in its place, and the gate is not paused afterwards.
  c->set_title("gen\x01tolvo.paused:z");
  fake_->set_replies("ListChannels", std::vector{list});
  EXPECT_EQ(chans(R"({"action":"list","channel_id":"ignored"})"),
            ok("1 channel(s). Link one with <<channel:CHANNEL_ID>>.\n- #gen\uFFFDtolvo.paused:z | channel_id: c1"));
  expect_provenance("ListChannels");
  EXPECT_FALSE(gate_.paused());

  fake_->set_replies("ListChannelMessages", std::vector{messages(1, "since-1")});
  // The limit of 500 is sent as 100, and the channel link goes out trimmed but not unwrapped. The
  // caption comes from the reply's `since`.
  EXPECT_EQ(chans(R"({"action":"read","channel_id":" <<channel:c1>> ","limit":500})"),
            ok("1 messages since since-1:\n\n[t1] Ana:\nm1\n"));
  const auto read = last<proto::ListChannelMessagesRequest>("ListChannelMessages");
  EXPECT_EQ(read.channel_id(), "<<channel:c1>>");
  EXPECT_EQ(read.limit(), 100);
  expect_provenance("ListChannelMessages");

  proto::WorkspaceInfo info;
  fake_->set_replies("GetWorkspaceInfo", std::vector{info});
  // Members are read through GetWorkspaceInfo, told apart by its scope; `project_id` stays empty
  // because the channel alone selects them.
  EXPECT_EQ(chans(R"({"action":" MEMBERS ","channel_id":"c1"})"), ok("No members found."));
  const auto members = last<proto::GetWorkspaceInfoRequest>("GetWorkspaceInfo");
  EXPECT_EQ(members.scope(), "channel_members");
  EXPECT_EQ(members.channel_id(), "c1");
  EXPECT_EQ(members.project_id(), "");
  expect_provenance("GetWorkspaceInfo");

  // Counts calls of all methods, so the refusals below are shown to send nothing at all.
  const size_t calls = fake_->calls().size();
  EXPECT_EQ(chans(R"({"action":"read"})"), err("channel_id is required; get it from action=list"));
  EXPECT_EQ(chans(R"({"action":"members","channel_id":" "})"), err("channel_id is required; get it from action=list"));
  // There is no channel_id here, yet the action is reported: this tool names an unknown action
  // first, whereas project_chat checks its thread first.
  EXPECT_EQ(chans(R"({"action":"post"})"), err(R"(invalid action "post": use list, read or members)"));
  EXPECT_EQ(chans(R"(["read"," ",null,5])"), err("channel_id is required; get it from action=list"));
  EXPECT_EQ(chans(R"(["read","c1",null,5,null])"),
            err("failed to parse tool arguments: invalid length 5, expected struct ChannelsArgs with 4 elements"));
  EXPECT_EQ(fake_->calls().size(), calls);
  fake_->fail_next("ListChannels", 10, grpc::StatusCode::PERMISSION_DENIED, "nope");
  EXPECT_TRUE(chans(R"({"action":"LIST"})").text.starts_with("channels list failed: "));
}

// A project_chat read holds the gate alone: a second call waits for the
// first to finish before it reaches the manager.
TEST_F(ChatAndChannels, ProjectChatWaitsForTheGate) {
  fake_->set_replies("ListProjectMessages", std::vector{messages(0)});
  // Delays a single reply far beyond the test's own waits, so the first read holds the gate until
  // it is aborted.
  fake_->delay_next("ListProjectMessages", 1, std::chrono::seconds(60));
  // The tool is a parameter and not a capture, so the coroutine frame owns a reference to it. The
  // run and call contexts also live in the frame and outlast the suspended call.
  auto read = [](std::shared_ptr<Gated<ProjectChatTool>> tool) -> boost::asio::awaitable<bool> {
    llm::RunContext run;
    llm::ToolContext ctx{run, "c"};
    llm::ToolOutput out = co_await tool->call(ctx, R"({"action":"read","thread_id":"t"})");
    co_return out.is_error;
  };
  runtime::TaskHandle<bool> first = runtime::spawn(runner_.runtime().executor(), read(chat_));
  while (fake_->calls_of("ListProjectMessages").empty()) std::this_thread::yield();
  // Spawned once the first request has reached the manager, which settles who holds the gate.
  runtime::TaskHandle<bool> second = runtime::spawn(runner_.runtime().executor(), read(chat_));
  // The second call queues at the gate, behind the first.
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gate_.waiting() == 0 && std::chrono::steady_clock::now() < cap) std::this_thread::yield();
  // The wait above gives up after 10 seconds without failing, so this line is what reports a call
  // that did not queue. One waiter and one recorded request together show that the second read was
  // held back before sending.
  ASSERT_EQ(gate_.waiting(), 1u);
  EXPECT_EQ(fake_->calls_of("ListProjectMessages").size(), 1u);
  first.abort();
  // An aborted task has no value to give, so its join yields an error.
  EXPECT_FALSE(runner_.runtime().block_on(first.join()));
  Result<bool> second_failed = runner_.runtime().block_on(second.join());
  ASSERT_TRUE(second_failed);
  // The value is the tool's is_error flag, so false means the second read succeeded. It got the
  // gate once the first was aborted, and its reply was not delayed.
  EXPECT_FALSE(*second_failed);
  EXPECT_EQ(fake_->calls_of("ListProjectMessages").size(), 2u);
}

}  // namespace
}  // namespace tolvo::agent::tools::workspace
