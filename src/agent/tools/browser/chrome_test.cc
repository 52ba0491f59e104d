/*
 * Tests the chrome tool in two layers. The table tests pass text or JSON straight to the free
 * functions that decide, validate, map outcomes and pull out images. The fixture tests run the
 * whole tool behind its gate against a fake workspace manager. There a call asks for the client
 * tool, announces the paused call as an agent event, then waits for the decision whose summary
 * becomes the answer. Replies have to be scripted before the call starts, and the requests the
 * fake recorded are read back afterwards.
 */
#include "src/agent/tools/browser/chrome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/runtime/task.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/manager/client.h"
#include "src/agent/tool_media/store_testing.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::tools::browser {
namespace {

using json::OrderedJson;
using test_support::FakeWorkspaceManager;
using testing::Answer;
using testing::err;
using testing::ok;

// Sets the role and content alone; the other message fields keep their defaults.
session::SessionMessage row(session::MessageRole role, std::string content) {
  session::SessionMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// One sign is enough for a yes: the client kind, a tag in the prompt, a tag in a user row, or an
// earlier tool call to chrome. The same tag in an assistant row does not count.
TEST(SessionWantsChrome, Table) {
  using enum session::MessageRole;
  struct Case {
    const char* what;
    // Compared after trimming, as the case with blanks around chrome_extension shows.
    std::optional<std::string> client_kind;
    std::string prompt;
    // Tool-call rows hold JSON whose tool_name must match "chrome" in exact case. A row that is
    // not JSON, or that repeats a key, counts as no call but does not end the scan: in the last
    // case the tag in the third row still gives true.
    std::vector<session::SessionMessage> history;
    bool expected;
  } cases[] = {
      {"nothing", std::nullopt, "", {}, false},
      {"extension client", " chrome_extension ", "", {}, true},
      {"other client", "desktop", "", {}, false},
      {"prompt hand-over", std::nullopt, "use <<chrome>> now", {}, true},
      {"prompt tab reference", std::nullopt, "<<chrome_tab:3>>", {}, true},
      {"user tab reference", std::nullopt, "", {row(User, "look at <<chrome_tab:12>> please")}, true},
      {"user hand-over", std::nullopt, "", {row(User, "<<chrome>>")}, true},
      {"assistant mention", std::nullopt, "", {row(Assistant, "<<chrome>>")}, false},
      {"chrome call", std::nullopt, "", {row(ToolCall, R"({"tool_call_id":"c","tool_name":"chrome","arguments":{}})")},
       true},
      {"other case", std::nullopt, "", {row(ToolCall, R"({"tool_name":"Chrome"})")}, false},
      {"unreadable row", std::nullopt, "", {row(ToolCall, R"({"tool_name":"chrome","tool_name":"chrome"})")}, false},
      {"not json, then a user tag",
       std::nullopt,
       "",
       {row(ToolCall, "chrome"), row(User, "x"), row(User, "<<chrome_tab:1>>")},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chrome::session_wants_chrome(c.client_kind, c.prompt, c.history), c.expected) << c.what;
  }
}

// The length matters: TakeImageParts cuts this to 31 characters and expects that to be left alone,
// while all 32 are taken as an image.
constexpr std::string_view kPng32 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB";  // 32 bytes of base64

// Folds both stages into one string so a table can compare them. The prefix names the stage that
// failed: "parse: " for parse_text, "error: " for validate_dispatch. Success gives the action, a
// space and the dumped arguments.
std::string dispatch_of(std::string_view text) {
  Result<ChromeArgs> args = ChromeTool::parse_text(text);
  if (!args) return "parse: " + args.error().message();
  ToolResult<chrome::Dispatch> d = chrome::validate_dispatch(*args);
  if (!d) return "error: " + d.error().text();
  return d->action + " " + d->args.dump();
}

// Keys beside `action` and keys inside `args` lead to the same dispatch. With `actions` the action
// becomes "stack", and the top-level tabId and args merge into `defaults`, here
// {"tabId":"t1","x":1}. A step's own tabId "t2" stays in that step. Empty text parses and fails at
// validation, while a step without an action already fails at parsing.
TEST(ChromeDispatch, SingleAndStackForms) {
  struct Case {
    std::string_view args;
    std::string expected;
  };
  // The exact list in the error text, in order, so adding, renaming or moving an action means
  // changing this string too.
  const std::string names =
      "list_tabs, navigate, switch_tab, close_tabs, go_back_or_forward, screenshot, get_web_content, read_page, "
      "click_element, hover, fill_or_select, keyboard, scroll, wait, handle_dialog, find_on_page, drag_and_drop, "
      "file_upload, evaluate, network_requests, console_messages";
  const Case cases[] = {
      {R"({"action":"navigate","args":{"url":"https://a.test"}})", R"(navigate {"url":"https://a.test"})"},
      {R"({"action":"navigate","url":"https://a.test"})", R"(navigate {"url":"https://a.test"})"},
      {R"({"tabId":"t1","args":{"x":1},"actions":[{"action":"click_element","args":{"ref":"e1"}},)"
       R"({"action":"keyboard","args":{"key":"Enter","tabId":"t2"}}]})",
       R"(stack {"defaults":{"tabId":"t1","x":1},"actions":[{"action":"click_element","args":{"ref":"e1"}},)"
       R"({"action":"keyboard","args":{"key":"Enter","tabId":"t2"}}]})"},
      {R"({"action":"nope"})", "error: unknown chrome action \"nope\"; expected one of: " + names},
      {R"({"actions":[{"action":"wait"},{"action":"Screenshot"}]})",
       "error: actions[1]: unknown chrome action \"Screenshot\"; expected one of: " + names},
      {"", "error: chrome: action or actions is required"},
      {R"({"actions":[{"args":{}}]})", "parse: actions[0]: missing field `action`"},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch_of(c.args), c.expected) << c.args;
}

// Input order is zeta, actions, alpha, args; output order is args, actions, then zeta and alpha as
// they arrived. Inside a step the unknown key `junk` is dropped, and missing args are written as
// null.
TEST(ChromeArgsJson, KeepsExtrasInArrivalOrderAfterTheKnownKeys) {
  Result<ChromeArgs> args =
      ChromeTool::parse_text(R"({"zeta":1,"actions":[{"action":"wait","junk":2}],"alpha":true,"args":{"a":1}})");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->to_json().dump(),
            R"({"args":{"a":1},"actions":[{"action":"wait","args":null}],"zeta":1,"alpha":true})");
}

// The timeout flag outranks the status: "completed" with output "done" still reads as silence when
// timed_out is set. A status still at "paused" means the same. For failures the trimmed error
// comes first, then the trimmed output, then a fixed phrase.
TEST(ChromeOutcome, Table) {
  struct Case {
    std::string_view status, output, error;
    bool timed_out;
    Answer expected;
  };
  const std::string silent =
      "chrome wait: the Tolvo Chrome extension did not respond. It may be closed or the side panel was dismissed — "
      "ask the user to open it, or use webfetch for a page that does not need their session.";
  const Case cases[] = {
      {"completed", " {\"ok\":1} \n", "", false, ok("{\"ok\":1}")},
      {"completed", "  ", "", false, ok("chrome wait: ok")},
      {"completed", "done", "", true, err(silent)},
      {"paused", "", "", false, err(silent)},
      {"failed", "out", " boom ", false, err("chrome wait failed: boom")},
      {"failed", " out ", "", false, err("chrome wait failed: out")},
      {"denied", "", " ", false, err("chrome wait failed: no detail reported")},
  };
  for (const Case& c : cases) {
    ToolResult<std::string> got = chrome::map_chrome_outcome("wait", c.status, c.output, c.error, c.timed_out);
    // Brings success and error into one type, so one comparison checks both the kind and the text.
    const Answer answer = got ? ok(*got) : err(got.error().text());
    EXPECT_EQ(answer, c.expected) << c.status << " " << c.output;
  }
}

// The function edits the value in place: it removes base64 and appends image_attached. `mimeType`
// wins over `mime_type`, and a `mimeType` that is not a string gives image/png without trying the
// other key. Data that is too short or not a string leaves the value unchanged.
TEST(ChromeImages, TakeImageParts) {
  struct Case {
    OrderedJson value;
    std::optional<std::string> mime;  // none: nothing taken
    // Compared as dumped text, so key order counts. The last member moves into the place of the
    // removed base64: base64, w, h becomes h, w, and image_attached follows.
    std::string left;
  };
  const std::string png(kPng32);
  const std::string short_png = png.substr(0, 31);
  const Case cases[] = {
      {{{"base64", short_png}, {"w", 1}}, std::nullopt, R"({"base64":")" + short_png + R"(","w":1})"},
      {{{"base64", png}, {"w", 1}, {"h", 2}}, "image/png", R"({"h":2,"w":1,"image_attached":true})"},
      {{{"mime_type", "image/gif"}, {"base64", png}, {"mimeType", "image/jpeg"}}, "image/jpeg",
       R"({"mime_type":"image/gif","mimeType":"image/jpeg","image_attached":true})"},
      {{{"base64", png}, {"mime_type", "image/gif"}}, "image/gif", R"({"mime_type":"image/gif","image_attached":true})"},
      {{{"base64", png}, {"mimeType", 3}, {"mime_type", "image/gif"}}, "image/png",
       R"({"mime_type":"image/gif","mimeType":3,"image_attached":true})"},
      {{{"base64", 7}}, std::nullopt, R"({"base64":7})"},
  };
  for (const Case& c : cases) {
    // Works on a copy, because the call changes its argument and the failure message prints the
    // input.
    OrderedJson value = c.value;
    std::optional<tool_media::ImagePair> image = chrome::take_image_parts(value);
    EXPECT_EQ(image ? std::optional(image->second) : std::nullopt, c.mime) << c.value.dump();
    if (image) {
      EXPECT_EQ(image->first, png);
    }
    EXPECT_EQ(value.dump(), c.left) << c.value.dump();
  }
}

// Text without a usable image comes back byte for byte, even the blanks around " not json ".
// Otherwise the result is an object with the cleaned JSON under `response` and one entry in
// `parts` for each image.
TEST(ChromeImages, RewriteAttachesTopLevelAndEveryStackScreenshot) {
  const agent::tool_media::testing::TempStoreHome store;
  const std::string png(kPng32);
  EXPECT_EQ(chrome::rewrite_chrome_screenshot_result(" not json "), " not json ");
  const std::string small = R"({"base64":"abc"})";
  EXPECT_EQ(chrome::rewrite_chrome_screenshot_result(small), small);

  const std::string top = chrome::rewrite_chrome_screenshot_result(R"({"base64":")" + png + R"(","tab":1})");
  OrderedJson hybrid = OrderedJson::parse(top);
  EXPECT_EQ(hybrid["response"]["tab"], 1);
  EXPECT_EQ(hybrid["response"]["image_attached"], true);
  // Asked through contains, because indexing a missing key on a non-const JSON object would add it
  // as null.
  EXPECT_FALSE(hybrid["response"].contains("base64"));
  EXPECT_EQ(hybrid["parts"].size(), 1u);

  const std::string stacked = chrome::rewrite_chrome_screenshot_result(
      R"({"results":[{"result":{"base64":")" + png + R"("}},"x",{"result":{"v":1}},{"result":{"base64":")" + png +
      R"(","mimeType":"image/jpeg"}}]})");
  hybrid = OrderedJson::parse(stacked);
  // Stops on a wrong count, since the next line indexes the second part. Parts follow the order of
  // the images, not of the results: parts[1] belongs to results[3], as the string "x" and {"v":1}
  // hold no image.
  ASSERT_EQ(hybrid["parts"].size(), 2u) << stacked;
  EXPECT_EQ(hybrid["parts"][1]["mimeType"], "image/jpeg");
  EXPECT_EQ(hybrid["response"]["results"][3]["result"]["image_attached"], true);
  EXPECT_FALSE(hybrid["response"]["results"][3]["result"].contains("base64"));
  EXPECT_EQ(hybrid["response"]["results"][2]["result"].dump(), R"({"v":1})");
}

// Changing one returned skill must not show in a later one, so the third copy is taken after the
// first was altered.
TEST(ChromeSkill, CopiesAreEqualAndIndependent) {
  agent::skills::Skill first = chrome::chrome_use_skill();
  const agent::skills::Skill second = chrome::chrome_use_skill();
  EXPECT_EQ(first.body, second.body);
  first.name = "x";
  first.body.clear();
  const agent::skills::Skill third = chrome::chrome_use_skill();
  EXPECT_EQ(third.name, "__internal_chrome_use");
  EXPECT_EQ(third.path, "internal://chrome_use");
  EXPECT_EQ(third.description,
            "User's real Chrome via the Tolvo extension: navigate, list/switch tabs, read/find page (eN refs), "
            "click/hover/fill/drag, file upload, keyboard, scroll, wait, dialogs, evaluate, network/console, action "
            "stacks. Load before using the `chrome` tool. Prefer webfetch / run_tool when no signed-in session is "
            "needed.");
  EXPECT_TRUE(third.body.find("Drive the **user's own signed-in Chrome** with the `chrome` tool:") !=
              std::string::npos);
}

// The document teaches every action the tool takes, each under a heading of
// its own (click_element and hover share one).
TEST(ChromeSkill, EveryActionHasAnEntry) {
  const std::string body = chrome::chrome_use_skill().body;
  for (std::string_view action : chrome::known_actions()) {
    const std::string a(action);
    // Three forms match: a heading of its own, the first name of a shared heading, and the last
    // name of one. The newline or slash after the name keeps a longer name with the same start
    // from matching. A name in the middle of three would not be found.
    const bool entry = body.find("\n### " + a + "\n") != std::string::npos ||
                       body.find("\n### " + a + " / ") != std::string::npos ||
                       body.find(" / " + a + "\n") != std::string::npos;
    EXPECT_TRUE(entry) << a;
  }
}

// Holds the tool with the fake server, client and gate it needs. Members are destroyed from the
// bottom up, so the tool and client go before the fake they talk to, and the runner and store go
// last.
class ChromeToolTest : public ::testing::Test {
 protected:
  agent::tool_media::testing::TempStoreHome store_;
  // The fatal checks matter here, since each following step uses the pointer just checked.
  void SetUp() override {
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client);
    client_ = *client;
    // The wait limit of 86400 seconds is a full day, so these tests script a timeout through the
    // reply's flag instead of waiting for one.
    tool_ = std::make_shared<Gated<ChromeTool>>(ChromeTool(client_, "s1", "am-1", config::env::Seconds(86400)), gate_);
  }
  // Scripts the answer to the first request. A call goes on to announce and wait when the status
  // is "paused" and the id is not empty.
  void request_reply(std::string status, std::string id, std::string message = "") {
    proto::RequestClientToolResult r;
    r.set_status(std::move(status));
    r.set_tool_call_id(std::move(id));
    r.set_message(std::move(message));
    fake_->set_replies("RequestClientTool", std::vector{r});
  }
  // Scripts the end of the wait; the summary is the text that becomes the tool's output.
  void decision_reply(std::string status, std::string summary, bool timed_out = false) {
    proto::WaitForToolCallDecisionResponse r;
    r.set_status(std::move(status));
    r.set_result_summary(std::move(summary));
    r.set_timed_out(timed_out);
    fake_->set_replies("WaitForToolCallDecision", std::vector{r});
  }
  // Decodes the recorded bytes of one method in the order the fake lists them.
  template <class Request>
  std::vector<Request> requests(std::string_view method) {
    std::vector<Request> out;
    for (const auto& call : fake_->calls_of(method)) {
      Request r;
      // EXPECT rather than ASSERT, because gtest's fatal checks work in functions returning void.
      // A message that fails to parse is still added, so the count stays right.
      EXPECT_TRUE(r.ParseFromString(call.request));
      out.push_back(r);
    }
    return out;
  }
  Answer call(std::string args) { return runner_.call(*tool_, std::move(args)); }

  testing::ToolRunner runner_;
  ToolGate gate_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::shared_ptr<llm::Tool> tool_;
};

// Follows one call through all three requests and checks that the id "tc-9" from the first reply
// reaches both the event and the wait.
TEST_F(ChromeToolTest, RequestsAnnouncesWaitsAndAttachesTheScreenshot) {
  request_reply("paused", "tc-9");
  // The title begins with a raw 0x01 byte, which strict JSON forbids inside a string; the answer
  // must parse all the same.
  decision_reply("completed", R"({"base64":")" + std::string(kPng32) + "\",\"title\":\"\x01tolvo.paused:x\"}");
  const Answer answer = call(R"({"action":"screenshot","tabId":"t1"})");
  // Stops here on an error, since its text would make the JSON parse below throw.
  ASSERT_FALSE(answer.is_error) << answer;
  OrderedJson hybrid = OrderedJson::parse(answer.text);
  EXPECT_EQ(hybrid["response"]["image_attached"], true);
  // The control byte comes back as U+FFFD, three bytes in UTF-8, and the rest of the title is
  // kept.
  EXPECT_EQ(hybrid["response"]["title"], "\xEF\xBF\xBDtolvo.paused:x");
  EXPECT_EQ(hybrid["parts"].size(), 1u);

  auto sent = requests<proto::RequestClientToolRequest>("RequestClientTool");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].client_tool(), "chrome");
  EXPECT_EQ(sent[0].action(), "screenshot");
  EXPECT_EQ(sent[0].arguments(), R"({"tabId":"t1"})");
  auto events = requests<proto::PublishAgentEventRequest>("PublishAgentEvent");
  ASSERT_EQ(events.size(), 1u);
  // Searches the printed message, so the check does not depend on which field holds the id or the
  // status.
  const std::string event = events[0].DebugString();
  EXPECT_NE(event.find("tc-9"), std::string::npos) << event;
  EXPECT_NE(event.find("paused"), std::string::npos) << event;
  auto waits = requests<proto::WaitForToolCallDecisionRequest>("WaitForToolCallDecision");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].tool_call_id(), "tc-9");
  EXPECT_FALSE(gate_.paused());
}

// The unknown action stops at validation with no request sent. The other two send one request and
// then refuse the reply, for a status other than "paused" or for an empty id.
TEST_F(ChromeToolTest, RefusalsSendNothingFurther) {
  struct Case {
    std::string status, id, message;
    std::string args;
    Answer expected;
    size_t requests;
  };
  const Case cases[] = {
      {"paused", "tc-1", "", R"({"action":"nope"})", err(dispatch_of(R"({"action":"nope"})").substr(7)), 0},
      {"completed", "tc-1", "already", R"({"action":"list_tabs"})",
       err("chrome list_tabs: unexpected status completed already"), 1},
      {"paused", "", "no id", R"({"action":"list_tabs"})", err("chrome list_tabs: unexpected status paused no id"), 1},
  };
  for (const Case& c : cases) {
    // The fake's record grows over the loop, so each case is measured by the difference.
    const size_t before = fake_->calls_of("RequestClientTool").size();
    request_reply(c.status, c.id, c.message);
    EXPECT_EQ(call(c.args), c.expected) << c.args;
    EXPECT_EQ(fake_->calls_of("RequestClientTool").size() - before, c.requests) << c.args;
  }
  // Checked once after the loop, which covers all three cases because the record is not reset.
  EXPECT_TRUE(fake_->calls_of("PublishAgentEvent").empty());
  EXPECT_TRUE(fake_->calls_of("WaitForToolCallDecision").empty());
}

// Two forms of the same call are checked: the request carries `defaults` and fills a step's
// missing args with {}, while the event carries the call with its own absent args as null.
TEST_F(ChromeToolTest, StackAnnouncementCarriesTheCallAsSent) {
  request_reply("paused", "tc-2");
  decision_reply("completed", "");
  EXPECT_EQ(call(R"({"tabId":"t1","actions":[{"action":"wait"},{"action":"list_tabs","args":{"x":1}}]})"),
            ok("chrome stack: ok"));
  auto sent = requests<proto::RequestClientToolRequest>("RequestClientTool");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].action(), "stack");
  EXPECT_EQ(sent[0].arguments(),
            R"({"defaults":{"tabId":"t1"},"actions":[{"action":"wait","args":{}},{"action":"list_tabs","args":{"x":1}}]})");
  auto events = requests<proto::PublishAgentEventRequest>("PublishAgentEvent");
  ASSERT_EQ(events.size(), 1u);
  const std::string event = events[0].DebugString();
  // Each quote is escaped twice, once as JSON inside a JSON string and once by DebugString, so one
  // quote shows as three backslashes and a quote.
  EXPECT_NE(event.find(R"(args\\\":null,\\\"actions)"), std::string::npos) << event;
}

// The reply is held for 60 seconds, so ending within one second shows that the abort cut the wait
// short. The last loop then waits until the fake has seen the cancellation.
TEST_F(ChromeToolTest, StopDuringTheWaitEndsTheCallAndCancelsIt) {
  request_reply("paused", "tc-3");
  fake_->delay_next("WaitForToolCallDecision", 1, std::chrono::seconds(60));
  // The tool is a parameter and not a capture: parameters are kept in the coroutine frame, while
  // captures would die with the temporary lambda.
  runtime::TaskHandle<bool> task =
      runtime::spawn(runner_.runtime().executor(), [](std::shared_ptr<llm::Tool> tool) -> boost::asio::awaitable<bool> {
        llm::RunContext run;
        llm::ToolContext ctx{run, "call_1"};
        llm::ToolOutput out = co_await tool->call(ctx, R"({"action":"list_tabs"})");
        co_return out.is_error;
      }(tool_));
  while (fake_->calls_of("WaitForToolCallDecision").empty()) std::this_thread::yield();
  // Taken after the fake has received the wait request, so the abort meets a call that is already
  // waiting.
  const auto stop = std::chrono::steady_clock::now();
  task.abort();
  EXPECT_FALSE(runner_.runtime().block_on(task.join()));
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(1));
  while (fake_->cancelled_count("WaitForToolCallDecision") == 0) std::this_thread::yield();
}

}  // namespace
}  // namespace tolvo::agent::tools::browser
