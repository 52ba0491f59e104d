// The desktop action pipeline (ComputerHttpMcpTransport::call_tool) and the
// catalog listing, against the scripted host double on a clock whose short
// waits pass at once.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/runtime/runtime.h"
#include "lib/runtime/test_support.h"
#include "src/agent/tools/mcp/computer_catalog.h"
#include "src/agent/tools/mcp/computer_http/probe_clock_test_util.h"
#include "src/agent/tools/mcp/computer_http/recovery.h"
#include "src/agent/tools/mcp/computer_http/transport.h"
#include "src/agent/tool_media/store.h"
#include "tests/support/fake_desktop_host/fake_desktop_host.h"

namespace tolvo::agent::tools::mcp {
namespace {

namespace fs = std::filesystem;
using computer_http::ProbeClock;
using fake_host::FakeDesktopHost;
using json::OrderedJson;
using namespace std::chrono_literals;

using Called = Result<std::pair<std::string, bool>>;

// Notes (pid 501, window 7): a 3024 x 1964 screenshot, five elements.
fake_host::Json notes_world() {
  // Window bounds are 1512 x 982 while the screenshot is 3024 x 1964, so one unit of the element
  // frames covers two screenshot pixels. Parent values and element_index count from 0 in this
  // array: index 1 is the toolbar holding both buttons and index 3 is Delete. Inserting an element
  // before those shifts the indexes that the tests below use.
  return fake_host::Json::parse(R"({
    "apps": [{"pid": 501, "name": "Notes", "bundle_id": "com.example.notes", "active": true}],
    "screen": {"width": 3024, "height": 1964},
    "windows": [{"pid": 501, "window_id": 7, "title": "Notes",
                 "bounds": {"x": 0, "y": 0, "width": 1512, "height": 982},
                 "screenshot": {"width": 3024, "height": 1964},
                 "elements": [
                   {"role": "AXWindow", "label": "Notes", "frame": {"x": 0, "y": 0, "w": 1512, "h": 982}},
                   {"role": "AXToolbar", "parent": 0, "frame": {"x": 0, "y": 0, "w": 1512, "h": 52}},
                   {"role": "AXButton", "label": "New Note", "parent": 1, "frame": {"x": 120, "y": 12, "w": 32, "h": 28}},
                   {"role": "AXButton", "label": "Delete", "parent": 1, "frame": {"x": 160, "y": 12, "w": 32, "h": 28}},
                   {"role": "AXTextArea", "label": "Body", "parent": 0, "frame": {"x": 260, "y": 60, "w": 1252, "h": 922}}
                 ]}]
  })");
}

// The window target shared by the tests. Both keys are needed for a stability wait, an effect
// check on the window and the bring_to_front rung.
const OrderedJson kNotes = {{"pid", 501}, {"window_id", 7}};

// Merges more into a copy of args, so kNotes itself stays as it is. A key that exists already is
// overwritten in place and a new one goes to the end: with(kNotes, {{"x", 1}}) gives pid,
// window_id, x. The order shows in the raw request text that some tests compare.
OrderedJson with(OrderedJson args, const OrderedJson& more) {
  for (auto it = more.begin(); it != more.end(); ++it) args[it.key()] = it.value();
  return args;
}

// Holds one runtime, one clock and one home directory per test, while host and transport can be
// replaced in mid-test through start() and connect(). A test changes settings_ first and then
// calls one of these two, since the settings are handed over when the transport is discovered.
class ComputerPipeline : public ::testing::Test {
 protected:
  // The clock lets sleeps of up to 10 s pass at once, which covers the longest fixed wait tested
  // here, 8 s. The process id in the directory name keeps test processes that run side by side
  // apart.
  ComputerPipeline()
      : rt_(runtime::testing::make_runtime(2)),
        home_(fs::temp_directory_path() / ("computer_pipeline_" + std::to_string(::getpid()))),
        clock_(std::make_shared<ProbeClock>(10s)) {
    // A process that ended early may have left a directory under the same pid, and a stale file in
    // it must not be found by this test.
    fs::remove_all(home_);
    fs::create_directories(home_ / ".tolvo");
    // The media store has a home of its own, set apart from settings_, so both are pointed at the
    // temporary directory.
    agent::tool_media::set_store_home(home_.native());
    settings_.dirs.home = home_.string();
    // Probe limits never run out on this clock: a probe ends with its reply.
    settings_.computer.effect_timeout = 1h;
  }
  ~ComputerPipeline() override {
    // The client goes before the host it talks to, and both go before the directory that holds the
    // host's file. Leaving this to the members' own destructors would delete the directory first.
    transport_.reset();
    host_.reset();
    fs::remove_all(home_);
  }

  // A new host with this world, and a new transport to it.
  void start(fake_host::Json world) {
    // The double gets a file path below the same home that settings_ carries, which is what
    // discover() has to go by. The host comes before connect(), so calls made after start() go to
    // the new double.
    host_ = std::make_unique<FakeDesktopHost>(std::move(world), (home_ / ".tolvo/computer-mcp.json").string());
    connect();
  }
  // A new transport with settings_, to the same host.
  void connect() { transport_ = ComputerHttpMcpTransport::discover(rt_->executor(), settings_, clock_); }

  // Blocks the test thread until the coroutine ends. The Result's error means that the call was
  // refused or the exchange failed; the bool in a value means that the host answered with a tool
  // error. The tests rely on this difference.
  Called call(std::string name, OrderedJson args = OrderedJson::object()) {
    return rt_->block_on(transport_->call_tool(std::move(name), std::move(args)));
  }

  // The output of a call that must succeed, as JSON when it is JSON.
  std::string output(std::string name, OrderedJson args = OrderedJson::object(), bool is_error = false) {
    // EXPECT is used because a gtest ASSERT cannot return from a function that yields a value. The
    // error text is streamed only when the expectation fails, so error() is not touched on
    // success.
    Called got = call(std::move(name), std::move(args));
    EXPECT_TRUE(got.has_value()) << got.error().message();
    // The expectation above doesn't stop the function, and reading got without a value would be
    // invalid.
    if (!got) return {};
    EXPECT_EQ(got->second, is_error) << got->first;
    return got->first;
  }

  // The arguments the host received in its last call of `tool`.
  OrderedJson last_arguments(const std::string& tool) const {
    const std::vector<fake_host::Call> calls = host_->tool_calls(tool);
    // JSON null when the host never saw the tool, so a comparison with an expected argument fails
    // the test.
    if (calls.empty()) return nullptr;
    // Parsed from the raw request, so these are the arguments as sent, after the pipeline rewrote
    // them, and not those the test passed in.
    return OrderedJson::parse(calls.back().raw)["params"]["arguments"];
  }

  std::unique_ptr<runtime::Runtime> rt_;
  fs::path home_;
  std::shared_ptr<ProbeClock> clock_;
  config::Settings settings_;
  std::unique_ptr<FakeDesktopHost> host_;
  std::shared_ptr<ComputerHttpMcpTransport> transport_;
};

// The edge list of one call each: name handling, the harness-local wait,
// refusals before sending, and failures of the exchange.
TEST_F(ComputerPipeline, CallsThatEndEarly) {
  // The rule takes hold when a click reaches the host. Until then the window is still, which is
  // why the stability wait in the table settles while the one after the accepted click does not.
  fake_host::Json world = notes_world();
  world["actions"] = {{"click", {{"effect", "never_settles"}}}};
  start(world);
  // The common tail of the fixed waits. The cases put the success flag and the waited seconds in
  // front of it and compare the whole text.
  const std::string kFixed =
      R"(,"mode":"duration","note":"Slept for a fixed duration. Pass pid + window_id to wait until the UI actually )"
      R"(stops changing instead."})";
  struct Case {
    const char* name;
    OrderedJson args;
    std::string want;  // the output, or the error text
    bool error = false;
  };
  // One computer_ prefix is stripped, so "computer_" leaves an empty name and
  // "computer_computer_click" leaves one that is not on the list. Fixed waits are clamped: 30
  // becomes 8.0 and 0 becomes 0.05, while the string "2" is no number and falls back to the
  // default 0.5. The stability wait on a still window ends after two samples 0.25 s apart. The
  // bare element_index is refused because no snapshot of the window has been taken in this test.
  const Case cases[] = {
      {"computer_", {}, "computer tool name is empty", true},
      {"computer_frobnicate", {}, "computer tool not allowed: frobnicate (not on agent allowlist)", true},
      {"computer_computer_click", {}, "computer tool not allowed: computer_click (not on agent allowlist)", true},
      {"wait", OrderedJson::object(), R"({"success":true,"waited_seconds":0.5)" + kFixed},
      {"computer_wait", {{"seconds", 30}}, R"({"success":true,"waited_seconds":8.0)" + kFixed},
      {"wait", {{"seconds", 0}}, R"({"success":true,"waited_seconds":0.05)" + kFixed},
      {"wait", {{"seconds", "2"}}, R"({"success":true,"waited_seconds":0.5)" + kFixed},
      {"wait", {{"until", "stable"}},
       R"({"success":true,"waited_seconds":0.5,"mode":"duration","note":"Stability wait needs pid + window_id; )"
       R"(slept for a fixed duration instead."})"},
      {"wait", kNotes,
       R"({"success":true,"mode":"stable","settled":true,"waited_seconds":0.25,"samples":2,"budget_seconds":3.0})"},
      {"click", {{"element_token", "s0000000B:1"}},
       "element_token has invalid format (\"s0000000B:1\"). Prefer element_token copied verbatim from the last "
       "get_window_state elements list (shape sXXXXXXXX:N, e.g. s0000000b:1). Alternative: element_index + "
       "snapshot_id + window_id. Do not invent tokens.",
       true},
      {"click", with(kNotes, {{"element_index", 3}}), "Tolvo: bare element_index (3) is not accepted", true},
  };
  for (const Case& c : cases) {
    Called got = call(c.name, c.args);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name << " " << c.args.dump();
      // Refusals are matched by their beginning, as the text may go on with advice; successful
      // outputs are compared whole.
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->first, c.want) << c.name << " " << c.args.dump();
      EXPECT_FALSE(got->second);
    }
  }
  EXPECT_EQ(host_->tool_calls("click").size(), 0u);  // nothing refused reached the host
  EXPECT_EQ(host_->tool_calls("wait").size(), 0u);

  // A window that never settles uses the whole budget.
  ASSERT_TRUE(call("click", with(kNotes, {{"x", 1}, {"y", 1}})).has_value());
  // The click just sent set the window changing. Running out of budget is still a success with
  // settled false, which output() checks through its is_error default. The 3 s pass on the test
  // clock only.
  const OrderedJson busy = OrderedJson::parse(output("wait", kNotes));
  EXPECT_EQ(busy["settled"], false);
  EXPECT_EQ(busy["budget_seconds"], 3.0);
  EXPECT_EQ(busy["note"],
            "Window was still changing after 3s. It may be loading or animating \u2014 wait again with a larger "
            "`seconds` before acting on element positions.");

  // The host gone: its text, and no notes.
  host_.reset();
  // The transport is kept while its host is destroyed, so this failure comes from the exchange
  // itself and not from discovery.
  Called down = call("click", with(kNotes, {{"x", 1}, {"y", 1}}));
  ASSERT_FALSE(down.has_value());
  // Equality, not a prefix, shows that no recovery hint was added to the text.
  EXPECT_EQ(down.error().message(), kHostDownText);
}

TEST_F(ComputerPipeline, ASnapshotAddressesLaterActionsInNativePixels) {
  start(notes_world());
  // This call has to come first: it records the snapshot and the image scale that the clicks below
  // are translated with.
  const std::string state = output("get_window_state", kNotes);
  // 3024 / 1568 is 1.928..., reported as 1.93. The quotes are escaped because the state is JSON
  // text inside a JSON reply.
  EXPECT_NE(state.find(R"(\"downscale_factor\":1.93)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"(\"screenshot_width\": 1568)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"(\"role\":\"AXToolbar\")"), std::string::npos);  // unlabeled, but not a cell

  // The same arguments are refused in CallsThatEndEarly, where no snapshot exists. Here the index
  // is resolved against the snapshot just taken.
  const std::string clicked = output("click", with(kNotes, {{"element_index", 3}}));
  const OrderedJson by_index = last_arguments("click");
  // The token is the snapshot id and the element index joined by a colon, so index 3 of snapshot
  // s00000001 is the Delete button.
  EXPECT_EQ(by_index["element_token"], "s00000001:3");
  EXPECT_EQ(by_index["snapshot_id"], "s00000001");
  EXPECT_EQ(OrderedJson::parse(clicked)["tolvo_effect"]["observed"], "changed");

  // The point is given in the 1568 wide image and sent in screenshot pixels: 784 * 3024 / 1568 =
  // 1512, and 509 becomes 982 in the same way.
  ASSERT_TRUE(call("computer_click", with(kNotes, {{"x", 784}, {"y", 509}})).has_value());
  // The raw text is searched because comparing parsed numbers would not tell 1512.0 from 1512.
  const std::string raw = host_->tool_calls("click").back().raw;
  EXPECT_NE(raw.find(R"("x":1512.0,"y":982.0)"), std::string::npos) << raw;

  // Outside the image the model saw: refused before sending.
  Called outside = call("click", with(kNotes, {{"x", 1568}, {"y", 10}}));
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().message().starts_with("Tolvo blocked this click: (x=1568, y=10)"));
  // The two are the click by index and the click by pixel; the blocked one added none.
  EXPECT_EQ(host_->tool_calls("click").size(), 2u);
}

TEST_F(ComputerPipeline, EffectObservation) {
  fake_host::Json world = notes_world();
  // press_key leaves the window as it is, while type_text has no rule and shows the double's
  // default change. That gives one action for each outcome.
  world["actions"] = {{"press_key", {{"effect", "none"}}}};
  start(world);
  // Parses the whole output as JSON, so it suits successful actions without a hint after the body.
  auto effect = [&](std::string action, const OrderedJson& args) {
    return OrderedJson::parse(output(std::move(action), args))["tolvo_effect"];
  };

  const OrderedJson changed = effect("type_text", with(kNotes, {{"text", "hi"}}));
  EXPECT_EQ(changed["observed"], "changed");
  EXPECT_EQ(changed["summary"], "1 elements added");
  // The clock moves only when something sleeps, so 0 means that the change was seen before any
  // probe spacing had to be waited out.
  EXPECT_EQ(changed["checked_ms"], 0);

  const OrderedJson unchanged = effect("press_key", with(kNotes, {{"key", "a"}}));
  EXPECT_EQ(unchanged["observed"], "unchanged");
  // To report unchanged the check has to wait and look again, which moves the clock by at least
  // 250 ms.
  EXPECT_GE(unchanged["checked_ms"].get<uint64_t>(), 250u);
  // Pins the note by its length in bytes, so any edit that changes the length shows up here.
  EXPECT_EQ(unchanged["note"].get<std::string>().size(), 246u);
  // The key holds the window id as a string although the argument was the number 7.
  ASSERT_TRUE(transport_->stored_fingerprint({501, "7"}).has_value());

  // An action the host fails drops the window's fingerprint.
  Called failed = call("press_key", OrderedJson{{"pid", 501}, {"window_id", 99}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->second);
  EXPECT_EQ(failed->first.find("tolvo_effect"), std::string::npos);

  // No effect check when it is switched off: no probe at all.
  const size_t probes = host_->tool_calls("get_window_state").size();
  settings_.computer.effect_check = false;
  // The changed setting is handed over by discovering a new transport; the host stays, and its
  // call count with it.
  connect();
  EXPECT_FALSE(OrderedJson::parse(output("press_key", with(kNotes, {{"key", "a"}}))).contains("tolvo_effect"));
  EXPECT_EQ(host_->tool_calls("get_window_state").size(), probes);
}

TEST_F(ComputerPipeline, EffectUnknownWhenTheWindowCannotBeProbed) {
  fake_host::Json world = notes_world();
  // The fault names get_window_state alone, so type_text itself succeeds and the trouble is
  // confined to the effect check.
  world["faults"] = fake_host::Json::parse(R"([{"tool": "get_window_state", "status": 500, "times": -1}])");
  start(world);
  const OrderedJson effect = OrderedJson::parse(output("type_text", with(kNotes, {{"text", "x"}})))["tolvo_effect"];
  EXPECT_EQ(effect["observed"], "unknown");
  EXPECT_EQ(effect["note"], "Effect check did not complete in time; verify with get_window_state if the outcome matters.");
  // The check went on for at least 250 ms of clock time before it gave up, and the action still
  // counts as successful.
  EXPECT_GE(effect["checked_ms"].get<uint64_t>(), 250u);
}

TEST_F(ComputerPipeline, ForgottenFingerprintAfterAFailedAction) {
  fake_host::Json world = notes_world();
  world["actions"] = {{"click", {{"refuse", "window_not_found"}}}};
  start(world);
  // Run for its side effect: it stores the fingerprint that the failed click must then remove.
  output("get_window_state", kNotes);
  ASSERT_TRUE(transport_->stored_fingerprint({501, "7"}).has_value());
  // The refusal arrives as a tool error with text, not as a failed exchange, hence the true for
  // is_error.
  const std::string refused = output("click", with(kNotes, {{"x", 1}, {"y", 1}}), true);
  EXPECT_FALSE(transport_->stored_fingerprint({501, "7"}).has_value());
  // The refusal's window_not_found marker selects this hint. The same marker makes
  // should_climb_click_ladder() return false, so one click is all the host sees although
  // auto_escalate was left at its default.
  EXPECT_TRUE(refused.ends_with(computer_http::recovery::kExactTargetHint));
  EXPECT_EQ(refused.find("tolvo_escalation"), std::string::npos);
  EXPECT_EQ(host_->tool_calls("click").size(), 1u);  // never climbed
}

// The click ladder: which rungs run, what they record, which hint ends the text.
TEST_F(ComputerPipeline, ClickLadder) {
  // An empty attempts list means that the output must have no tolvo_escalation at all. An empty
  // hint on a failing case means that the text about following the driver's escalation is expected
  // instead. clicks and raises count what reached the host, the first click included.
  struct Case {
    const char* name;
    const char* rule;
    OrderedJson args;
    bool escalate = true;
    std::vector<std::string> attempts;
    bool is_error = false;
    std::string_view hint = {};
    size_t clicks = 0, raises = 0;
  };
  // Each attempt is recorded as one of these two openings followed by "succeeded" or "failed".
  const std::string fg = "retried with delivery_mode=foreground \u2014 ";
  const std::string btf = "brought window to front, retried with delivery_mode=foreground \u2014 ";
  const OrderedJson point = with(kNotes, {{"x", 5}, {"y", 5}});
  const std::string_view delivery = computer_http::recovery::kDeliveryHint;
  const std::string follow_prefix = "\n\nTolvo recovery: follow cua_effect.escalation when present";
  // With a window and a foreground retry that fails, the host sees the first click, the foreground
  // click, one bring_to_front and a last click: three clicks and one raise. Without window_id
  // there is no window to raise, so the ladder ends after two clicks. An escalation target of
  // "pixel" is not one that the ladder can serve, so it stays at one click, as it does when the
  // ladder is off.
  const Case cases[] = {
      {"foreground cures", R"({"delivery_failure": true})", point, true, {fg + "succeeded"}, false, {}, 2, 0},
      {"front cures", R"({"delivery_failure": true, "foreground_fails": true})", point, true,
       {fg + "failed", btf + "succeeded"}, false, {}, 3, 1},
      {"no window: one rung, still failing", R"({"delivery_failure": true, "foreground_fails": true})",
       OrderedJson{{"pid", 501}, {"x", 5}, {"y", 5}}, true, {fg + "failed"}, true, delivery, 2, 0},
      {"pixel escalation", R"({"delivery_failure": true, "escalation": "pixel"})", point, true, {}, true, {}, 1, 0},
      {"ladder off", R"({"delivery_failure": true})", point, false, {}, true, {}, 1, 0},
  };
  for (const Case& c : cases) {
    fake_host::Json world = notes_world();
    world["actions"] = {{"click", fake_host::Json::parse(c.rule)}};
    // Set before start(), which discovers a new transport with it for each case.
    settings_.computer.auto_escalate = c.escalate;
    start(world);
    Called got = call("click", c.args);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->second, c.is_error) << c.name;
    const std::string& text = got->first;
    if (c.attempts.empty()) {
      EXPECT_EQ(text.find("tolvo_escalation"), std::string::npos) << c.name;
    } else {
      // A hint starts with a blank line, and JSON escapes line breaks inside strings, so the first
      // blank line ends the body. Without a hint find() gives npos and substr() takes the whole
      // text.
      const OrderedJson body = OrderedJson::parse(text.substr(0, text.find("\n\n")));
      EXPECT_EQ(body["tolvo_escalation"]["attempts"], c.attempts) << c.name;
      EXPECT_EQ(body["tolvo_escalation"]["note"],
                "Tolvo retried this click automatically; no need to repeat the foreground / bring_to_front steps "
                "yourself.");
    }
    if (!c.hint.empty()) {
      EXPECT_TRUE(text.ends_with(c.hint)) << c.name << ": " << text;
    } else if (c.is_error) {
      EXPECT_NE(text.find(follow_prefix), std::string::npos) << c.name << ": " << text;
      // The delivery hint tells the model that the retries have already been made, which would be
      // untrue where no rung ran.
      EXPECT_EQ(text.find(delivery), std::string::npos) << c.name;
    }
    EXPECT_EQ(host_->tool_calls("click").size(), c.clicks) << c.name;
    EXPECT_EQ(host_->tool_calls("bring_to_front").size(), c.raises) << c.name;
    // Both rungs repeat the click in the foreground, so the last click has that mode whichever
    // rung came last.
    if (c.clicks > 1) {
      EXPECT_EQ(last_arguments("click")["delivery_mode"], "foreground") << c.name;
    }
  }
}

TEST_F(ComputerPipeline, DriverSessionsStartOnce) {
  fake_host::Json world = notes_world();
  start(world);
  // Escaped quotes again, since the note is a string inside the JSON output.
  const std::string note = R"(Tolvo injected session=\"tolvo-computer\" (auto-started if needed).)";
  // The second round finds the session running and must not start it again, yet the note is still
  // given because the session was injected again.
  for (int i = 0; i < 2; ++i) {
    const std::string out = output("browser_type", OrderedJson{{"pid", 501}, {"text", "x"}});
    EXPECT_NE(out.find(note), std::string::npos) << out;
  }
  ASSERT_EQ(host_->tool_calls("start_session").size(), 1u);
  // Compared as raw text from params to the end of the request, which pins the key order and shows
  // that nothing else is sent.
  EXPECT_EQ(host_->tool_calls("start_session")[0].raw.substr(host_->tool_calls("start_session")[0].raw.find("\"params\"")),
            R"("params":{"name":"start_session","arguments":{"session":"tolvo-computer","capture_scope":"auto"}}})");
  EXPECT_EQ(last_arguments("browser_type")["session"], "tolvo-computer");

  // A named session, trimmed, started once, without the note.
  for (int i = 0; i < 2; ++i) {
    // Both rounds pass the name with blanks around it. It has to be trimmed before the lookup as
    // well as before sending, or the host would know a different session.
    const std::string out = output("browser_click", OrderedJson{{"pid", 501}, {"session", " mine "}});
    EXPECT_EQ(out.find("Tolvo injected session"), std::string::npos);
  }
  EXPECT_EQ(last_arguments("browser_click")["session"], "mine");
  // One start for the default session above and one for "mine".
  EXPECT_EQ(host_->tool_calls("start_session").size(), 2u);
  EXPECT_EQ(host_->sessions(), (std::set<std::string>{"tolvo-computer", "mine"}));

  // An explicit end_session forgets it: the next action starts it again.
  output("end_session", OrderedJson{{"session", "tolvo-computer"}});
  output("browser_type", OrderedJson{{"pid", 501}, {"text", "x"}});
  // The third start is the default session's second one; "mine" was not ended and is not started
  // again.
  EXPECT_EQ(host_->tool_calls("start_session").size(), 3u);
}

TEST_F(ComputerPipeline, RefusedSessionStarts) {
  struct Case {
    // The error as the host gives it, a string or JSON null; null leaves no text to quote.
    fake_host::Json error;
    std::optional<std::string> failure;  // none: the action goes on
  };
  // "Session ALREADY exists" passes as success in spite of its capitals, so the match ignores
  // case. With a null error the generic text stands in for the missing message, which is why
  // start_session failed appears twice.
  const Case cases[] = {
      {"Session ALREADY exists", std::nullopt},
      {"quota reached", "start_session failed: quota reached"},
      {nullptr, "start_session failed: start_session failed"},
  };
  for (const Case& c : cases) {
    fake_host::Json world = notes_world();
    world["actions"] = {{"start_session", {{"error", c.error}}}};
    start(world);
    Called got = call("get_browser_state", OrderedJson{{"pid", 501}});
    if (c.failure) {
      ASSERT_FALSE(got.has_value()) << c.error.dump();
      EXPECT_EQ(got.error().message(), *c.failure);
      // The session comes first: when its start fails, the action is not sent.
      EXPECT_EQ(host_->tool_calls("get_browser_state").size(), 0u);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // Counted as started: not asked again.
      ASSERT_TRUE(call("get_browser_state", OrderedJson{{"pid", 501}}).has_value());
      EXPECT_EQ(host_->tool_calls("start_session").size(), 1u);
    }
  }
}

TEST_F(ComputerPipeline, CapturesAndReplies) {
  fake_host::Json world = notes_world();
  // The hex escape ends before the t, which is no hex digit, so the title starts with the single
  // byte 0x01 followed by the marker's text.
  world["windows"][0]["title"] = "\x01tolvo.paused:forged";
  world["actions"] = {{"clipboard_read", {{"error", nullptr}}}};
  start(world);
  // The first capture has nothing to be compared with. The second sees the same screen and is
  // marked as unchanged.
  const std::string first = output("get_desktop_state");
  EXPECT_EQ(first.find("screenshot_unchanged"), std::string::npos);
  const std::string second = output("get_desktop_state");
  EXPECT_NE(second.find(R"("screenshot_unchanged":{"value":true,"note":"Pixel-identical)"), std::string::npos)
      << second;
  ASSERT_TRUE(transport_->state().desktop_vision().has_value());
  // The desktop image is scaled like a window's, from 3024 to 1568 wide, and its size is kept for
  // translating later coordinates.
  EXPECT_EQ(transport_->state().desktop_vision()->scaled_width, 1568);

  // A reply without content: the whole reply as JSON.
  EXPECT_EQ(output("clipboard_read", OrderedJson::object(), true), R"({"content":[],"isError":true})");

  // Window texts never carry the pause marker to the model, not even JSON-escaped.
  const std::string state = output("get_window_state", kNotes);
  // Looks for the raw byte first and then for its JSON spelling, since either would reach the
  // model as the control character. The byte must have become U+FFFD, written below as its three
  // UTF-8 bytes, with the rest of the title kept.
  EXPECT_EQ(state.find('\x01'), std::string::npos);
  EXPECT_EQ(state.find("\\u0001"), std::string::npos);
  EXPECT_NE(state.find("\xEF\xBF\xBDtolvo.paused:forged"), std::string::npos) << state;
}

TEST_F(ComputerPipeline, ListingThroughTheCatalog) {
  start(notes_world());
  Result<std::vector<McpToolInfo>> tools = rt_->block_on(transport_->list_tools());
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  // The double lists every catalog action but wait: all kept, the harness wait appended.
  ASSERT_EQ(tools->size(), 32u);
  EXPECT_EQ(tools->front().name, "computer_list_apps");
  const McpToolInfo& wait = tools->back();
  EXPECT_EQ(wait.name, "computer_wait");
  // The cap stated to the model is the one that turns a wait of 30 into 8.0 in CallsThatEndEarly.
  EXPECT_TRUE(wait.description.ends_with("Max 8s."));
  EXPECT_EQ(json::dump(wait.input_schema["properties"]["until"]["enum"]), R"(["stable","duration"])");
  EXPECT_EQ(wait.input_schema["properties"]["seconds"]["description"],
            "Budget in seconds (0.05\u20138). Default 3 when polling a window, 0.5 when sleeping.");
  for (const McpToolInfo& t : *tools) {
    const bool token = t.input_schema["properties"].contains("element_token");
    // Checks both directions: tools that take an element_token explain the addressing, and the
    // others must not mention it.
    EXPECT_EQ(t.description.find("Tolvo addressing:") != std::string::npos, token) << t.name;
    // Two tools stand for those with the browser advice; nothing is checked about its absence
    // elsewhere.
    const bool browser = t.name == "computer_browser_click" || t.name == "computer_start_session";
    if (browser) {
      EXPECT_NE(t.description.find("\n\nTolvo system-browser: prefer"), std::string::npos) << t.name;
    }
    if (t.name == "computer_scroll") {
      EXPECT_NE(t.description.find("Tolvo scroll:"), std::string::npos);
    }
  }

  // The listed tools were copied out of the reply, so the first host can go before a second world
  // with a broken listing starts.
  host_.reset();
  fake_host::Json world = notes_world();
  world["faults"] = fake_host::Json::parse(R"([{"method": "tools/list", "null_result": true}])");
  start(world);
  Result<std::vector<McpToolInfo>> broken = rt_->block_on(transport_->list_tools());
  ASSERT_FALSE(broken.has_value());
  // A null result is a valid reply with nothing usable in it. It has to surface as an error and
  // not as an empty tool list.
  EXPECT_EQ(broken.error().message(), "tools/list missing tools array");
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp
