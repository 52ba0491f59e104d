/*
 * Checks action stacks from the argument text to the rendered output. Parsing and merging are
 * compared as compact JSON, which makes key order part of the check. Running goes through
 * run_steps, which drives run_stack with a scripted step function and records every call it gets.
 * The screenshot test adds a fixture that gives the media store a temporary directory, because
 * rendering writes image files.
 */
#include "src/agent/tools/browser/action_stack.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "src/error_public/markers.h"
#include "src/agent/tool_media/store.h"
#include "tests/support/run_awaitable.h"

namespace tolvo::agent::tools::browser::action_stack {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::OrderedJson;

// A parse's outcome in one line: the error text, or the variant with its
// arguments as compact JSON.
std::string describe(const Result<DispatchArgs>& got) {
  // Folding an error, a Single and a Stack into one string lets a single table cover all three.
  if (!got) return "error: " + got.error().message();
  if (const Single* one = std::get_if<Single>(&*got)) return "single " + one->action + " " + json::dump(one->args);
  const Stack& stack = std::get<Stack>(*got);
  std::string out = "stack " + json::dump(stack.shared);
  for (const StackStep& s : stack.steps) out += " | " + s.action + " " + json::dump(s.args);
  return out;
}

// Builds a call with `n` equal steps to probe the length limit: 2 gives
// {"actions":[{"action":"a"},{"action":"a"}]}.
std::string actions_of(size_t n) {
  std::string list = "[";
  for (size_t i = 0; i < n; ++i) list += std::string(i == 0 ? "" : ",") + R"({"action":"a"})";
  return R"({"actions":)" + list + "]}";
}

// Besides the wording, several rows fix which check wins when two apply: an action beside an empty
// list reports the clash and not the emptiness.
TEST(ParseDispatchArgs, AcceptedShapesAndErrorsInTheirOrder) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "error: computer: action or actions is required"},
      {"  \n", "error: computer: action or actions is required"},
      {"{}", "error: computer: action or actions is required"},
      {R"({"action":"  "})", "error: computer: action or actions is required"},
      {R"({"action":5})", "error: computer: action or actions is required"},
      {"{", "error: computer: invalid JSON: unexpected end of input at byte 1"},
      {R"({"action":"click","args":{"x":1e400}})", "error: computer: invalid JSON: number out of range at byte 35"},
      {"[1]", "error: computer: args must be a JSON object"},
      {R"({"action":" click ","actions":null})", "single click {}"},
      {R"({"action":" ","actions":[{"action":"a"}]})", "stack {} | a {}"},
      {R"({"action":"click","actions":[]})", "error: computer: provide either `action` or `actions`, not both"},
      // A bad top-level `args` is reported before anything about the action, without a prefix.
      {R"({"args":5})", "error: args must be an object, got 5"},
      {R"({"actions":[],"args":[1]})", "error: args must be an object, got [1]"},
      // `args` wins over a flat field, which keeps its position.
      {R"({"pid":1,"action":"click","x":3,"args":{"y":4,"pid":2}})", R"(single click {"pid":2,"x":3,"y":4})"},
      {R"({"action":"click","args":null})", "single click {}"},
      {R"({"actions":{}})", "error: computer: actions must be an array"},
      {R"({"actions":[]})", "error: computer: actions must be a non-empty array"},
      {actions_of(21), "error: computer: actions length 21 exceeds max 20"},
      {R"({"actions":[{"action":"a"},5]})", "error: computer: actions[1] must be an object"},
      {R"({"actions":[{"action":"a"},{"action":" "}]})", "error: computer: actions[1].action must be a non-empty string"},
      {R"({"actions":[{"action":"a","args":"x"}]})", R"(error: args must be an object, got "x")"},
      // Shared flat fields and args; each step's flat fields under its args.
      {R"({"pid":1,"args":{"window_id":7},"actions":[{"action":" a ","x":1,"args":{"x":2,"y":3}},{"action":"b"}]})",
       R"(stack {"pid":1,"window_id":7} | a {"x":2,"y":3} | b {})"},
  };
  // The input is printed on a mismatch, since all rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(describe(parse_dispatch_args(c.text, "computer")), c.want) << c.text;

  // Twenty steps are still accepted; with the row of 21 above, this pins both sides of the limit.
  EXPECT_EQ(describe(parse_dispatch_args(actions_of(20), "browser")).substr(0, 5), "stack");
  // Another tool name shows that the prefix comes from the argument.
  EXPECT_EQ(describe(parse_dispatch_args("", "chrome")), "error: chrome: action or actions is required");
}

TEST(MergeArgs, OverlayReplacesInPlaceAndAppendsNewKeys) {
  const OrderedJson base = OrderedJson::parse(R"({"pid":1,"window_id":7})");
  const OrderedJson overlay = OrderedJson::parse(R"({"x":5,"pid":3})");
  EXPECT_EQ(json::dump(merge_args(base, overlay)), R"({"pid":3,"window_id":7,"x":5})");
  // A base of 5 contributes nothing, so the overlay's own order stays, `x` before `pid`.
  EXPECT_EQ(json::dump(merge_args(OrderedJson(5), overlay)), R"({"x":5,"pid":3})");
  EXPECT_EQ(json::dump(merge_args(base, OrderedJson::array())), R"({"pid":1,"window_id":7})");
  EXPECT_EQ(json::dump(base), R"({"pid":1,"window_id":7})");  // operands unchanged
}

// Runs a stack whose step function answers from `outputs` by index; an
// output starting with "!" fails with the rest as a message.
struct StackRun {
  StackOutcome outcome;
  // Shows which steps were started and with what, so a step missing here never ran.
  std::vector<std::string> seen;  // "index action args" per call
};

// `text` must parse to a Stack, as std::get throws on a Single. `outputs` needs an entry for each
// step that is reached, because at() throws past its end.
StackRun run_steps(const std::string& text, std::vector<std::string> outputs) {
  Result<DispatchArgs> parsed = parse_dispatch_args(text, "computer");
  EXPECT_TRUE(parsed.has_value());
  Stack stack = std::get<Stack>(std::move(*parsed));
  // Shared ownership, because the closure is moved into run_stack while the list is still read
  // here afterwards.
  auto seen = std::make_shared<std::vector<std::string>>();
  // The coroutine reads its captures through the closure, which run_stack keeps as its own
  // parameter until it finishes, so they stay valid for as long as a step runs.
  StepFn step = [seen, outputs](size_t index, std::string action,
                                OrderedJson args) -> asio::awaitable<ToolResult<std::string>> {
    seen->push_back(std::to_string(index) + " " + action + " " + json::dump(args));
    const std::string& out = outputs.at(index);
    if (out.starts_with("!")) co_return std::unexpected(ToolError::msg(out.substr(1)));
    co_return out;
  };
  StackOutcome outcome = test_support::run_awaitable(run_stack(stack.shared, std::move(stack.steps), std::move(step)));
  return {std::move(outcome), *seen};
}

TEST(RunStack, MergesSharedUnderEachStepAndStopsAtTheFirstFailure) {
  // Step a overrides `window_id` 7 with 9; step b must still see 7, which proves that the override
  // stays inside its step.
  StackRun ok = run_steps(R"({"args":{"pid":1,"window_id":7},"actions":[{"action":"a","args":{"window_id":9}},{"action":"b"}]})",
               {"plain text", R"({"n":1})"});
  EXPECT_EQ(ok.seen, (std::vector<std::string>{R"(0 a {"pid":1,"window_id":9})", R"(1 b {"pid":1,"window_id":7})"}));
  EXPECT_FALSE(ok.outcome.stopped);
  EXPECT_FALSE(ok.outcome.failed_index.has_value());
  // Text that is not JSON is embedded as a string, JSON as JSON; no stopped keys.
  EXPECT_EQ(ok.outcome.to_tool_text(), R"({"results":[{"index":0,"action":"a","ok":true,"result":"plain text"},)"
                                       R"({"index":1,"action":"b","ok":true,"result":{"n":1}}]})");

  // The third answer is never asked for, as the second step fails. The answer "1" is valid JSON
  // and so comes back as a number, not as a string.
  StackRun stopped = run_steps(R"({"actions":[{"action":"a"},{"action":"b"},{"action":"c"}]})", {"1", "!no window", "3"});
  EXPECT_EQ(stopped.seen.size(), 2u);
  EXPECT_TRUE(stopped.outcome.stopped);
  EXPECT_EQ(stopped.outcome.failed_index, 1u);
  EXPECT_EQ(stopped.outcome.to_tool_text(),
            R"({"results":[{"index":0,"action":"a","ok":true,"result":1},)"
            R"({"index":1,"action":"b","ok":false,"error":"actions[1] (b): no window"}],"stopped":true,"failed_index":1})");
  // An ordinary failure stops the stack without counting as a pause or a denial.
  EXPECT_FALSE(outcome_pauses_or_denies(stopped.outcome));

  // In the recorded error the marker sits behind "actions[0] (a): ", so the search has to look
  // inside the text and not just at its start.
  const std::string paused = "!" + std::string(PAUSED_MARKER) + "tc-1";
  StackRun waiting = run_steps(R"({"actions":[{"action":"a"}]})", {paused});
  EXPECT_TRUE(outcome_pauses_or_denies(waiting.outcome));
  StackRun denied = run_steps(R"({"actions":[{"action":"a"}]})", {"!" + std::string(DENIED_MARKER) + " no"});
  EXPECT_TRUE(outcome_pauses_or_denies(denied.outcome));
  // A successful output that mentions a marker does not stop anything.
  StackRun quoted = run_steps(R"({"actions":[{"action":"a"}]})", {std::string(PAUSED_MARKER)});
  EXPECT_FALSE(outcome_pauses_or_denies(quoted.outcome));
}

// The process id in the directory name keeps test processes that run at the same time apart.
class StackImages : public ::testing::Test {
 protected:
  StackImages() : home_(fs::temp_directory_path() / ("action_stack_test_" + std::to_string(::getpid()))) {
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(home_);
    fs::create_directories(home_);
    agent::tool_media::set_store_home(home_.native());
  }
  ~StackImages() override {
    // The store's home is set outside the fixture and would outlive it, so it is reset before the
    // directory goes away.
    agent::tool_media::set_store_home(std::nullopt);
    fs::remove_all(home_);
  }

  // A window state with a screenshot the tool-media parser recognises.
  static std::string shot(int n) {
    static constexpr char kHead[] = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR";
    // The literal holds NUL bytes, so its length comes from sizeof less the terminator; built from
    // the pointer alone, the string would end at the first of them. The filler depends on `n` (1
    // gives 64 times 'b'), so each shot has its own content.
    std::string png = std::string(kHead, sizeof kHead - 1) + std::string(64, static_cast<char>('a' + n));
    return R"({"shot":)" + std::to_string(n) + R"(,"base64":")" + crypto::base64_encode(png) + R"("})";
  }

  fs::path home_;
};

// Four steps yield three images, because the second answers plain text. Image and result positions
// therefore differ: the second image belongs to results[2]. With two images kept, one is dropped,
// and results[0] is the only result marked.
TEST_F(StackImages, OnlyTheLastTwoScreenshotsReachTheOutput) {
  StackRun r = run_steps(R"({"actions":[{"action":"s"},{"action":"t"},{"action":"s"},{"action":"s"}]})",
              {shot(1), "not json", shot(2), shot(3)});
  const std::string text = r.outcome.to_tool_text();
  SCOPED_TRACE(text);
  OrderedJson out = OrderedJson::parse(text);
  // An ASSERT, because the checks below index both parts.
  ASSERT_EQ(out["parts"].size(), 2u);
  // With images present the output is an object of its own: the stack's JSON moves under
  // `response`, beside `parts`.
  const OrderedJson& results = out["response"]["results"];
  EXPECT_EQ(results[0]["result"]["image_attached"], false);
  EXPECT_EQ(results[0]["result"]["image_omitted"], kImageSuperseded);
  EXPECT_EQ(results[1]["result"], "not json");
  EXPECT_FALSE(results[2]["result"].contains("image_omitted"));
  EXPECT_FALSE(results[3]["result"].contains("image_omitted"));
  // The surviving parts are the second and third screenshots, in order.
  EXPECT_EQ(out["parts"][0]["path"], results[2]["result"]["path"]);
  // Equal paths tie each part to the result it came from, so swapped parts would fail here.
  EXPECT_EQ(out["parts"][1]["path"], results[3]["result"]["path"]);
  // The marked result keeps "image_attached" at its position.
  auto keys = [](const OrderedJson& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  };
  // results[2] kept its image and has the same shape otherwise, so its keys plus a trailing
  // `image_omitted` are what results[0] must show. Erasing `image_attached` and adding it again
  // would move it and fail the comparison.
  std::vector<std::string> kept = keys(results[2]["result"]);
  kept.push_back("image_omitted");
  EXPECT_EQ(keys(results[0]["result"]), kept);
}

}  // namespace
}  // namespace tolvo::agent::tools::browser::action_stack
