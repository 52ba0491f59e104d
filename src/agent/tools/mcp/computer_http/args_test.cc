// Repairs of the model's desktop arguments, the listing's steering, the
// fixed-sleep wait and the tidying of host output.
#include "src/agent/tools/mcp/computer_http/args.h"

#include <gtest/gtest.h>

#include "lib/runtime/clock.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/test_support.h"

namespace tolvo::agent::tools::mcp::computer_http::args {
namespace {

using json::OrderedJson;
using namespace std::chrono_literals;

// Malformed text would throw here. Member order survives parsing and dumping, so the expected
// strings below also pin where repaired or defaulted members land.
OrderedJson j(const char* text) { return OrderedJson::parse(text); }

// Takes the token already quoted and rebuilds the whole message, so the test pins the full wording
// rather than a prefix.
std::string invalid(std::string_view quoted) {
  return "element_token has invalid format (" + std::string(quoted) +
         "). Prefer element_token copied verbatim from the last get_window_state elements list (shape sXXXXXXXX:N, "
         "e.g. s0000000b:1). Alternative: element_index + snapshot_id + window_id. Do not invent tokens.";
}

TEST(DesktopArgs, ElementTokenRepairs) {
  struct Case {
    const char* args;
    const char* want;  // compact JSON, or the error text
    // Error rows leave `want` empty, because the loop rebuilds the expected message from the row's
    // own token.
    bool error = false;
  };
  // A well-formed token is only trimmed. A bare, bracketed or prefixed number becomes an integer
  // `element_index` appended last, so "[12]" between `pid` and `window_id` yields 12 after
  // `window_id`. Blank and non-string tokens are dropped, as is a bogus one when an integer index
  // is present. Upper-case hex, negative numbers, and a bogus token beside the non-integer index
  // 4.0 are errors.
  const Case cases[] = {
      {R"({"element_token":" s0000000b:1 "})", R"({"element_token":"s0000000b:1"})"},
      {R"({"element_token":"s0000000b:1","pid":1})", R"({"element_token":"s0000000b:1","pid":1})"},
      {R"({"element_token":"12"})", R"({"element_index":12})"},
      {R"({"pid":1,"element_token":"[12]","window_id":7})", R"({"pid":1,"window_id":7,"element_index":12})"},
      {R"({"element_token":"element_index:12"})", R"({"element_index":12})"},
      {R"({"element_token":"element_index= 12"})", R"({"element_index":12})"},
      {R"({"element_token":"+7"})", R"({"element_index":7})"},
      {R"({"element_token":"bogus","element_index":4})", R"({"element_index":4})"},
      {R"({"element_token":7,"x":1})", R"({"x":1})"},
      {R"({"element_token":"   "})", "{}"},
      {R"({"pid":1})", R"({"pid":1})"},
      {"[1]", "[1]"},
      {R"({"element_token":"s0000000B:1"})", "", true},
      {R"({"element_token":" -3"})", "", true},
      {R"({"element_token":"[x]"})", "", true},
      {R"({"element_token":"bogus","element_index":4.0})", "", true},
  };
  for (const Case& c : cases) {
    Result<OrderedJson> got = sanitize_element_token_args(j(c.args));
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.args;
      // The message must quote the token untrimmed, so it is read again from the row's original
      // text.
      const std::string token = j(c.args)["element_token"].get<std::string>();
      EXPECT_EQ(got.error().message(), invalid(debug_quoted(token))) << c.args;
    } else {
      ASSERT_TRUE(got.has_value()) << c.args << ": " << got.error().message();
      EXPECT_EQ(json::dump(*got), c.want) << c.args;
    }
  }
  // Spells out one quoted token by hand. The loop uses `debug_quoted` for its expectation, so a
  // change in that function alone could pass unnoticed there.
  EXPECT_EQ(sanitize_element_token_args(j(R"({"element_token":" -3"})")).error().message(), invalid(R"(" -3")"));
}

TEST(DesktopArgs, ScrollDefaultsAndWaitMode) {
  struct Scroll {
    const char* args;
    const char* want;
  };
  // A missing, null or blank `by` becomes "page", and a missing or null `amount` becomes 5. Other
  // values stay even when odd: 0, "2" and the number 3 are kept. A null member is filled in place,
  // while a missing one is appended, which is why `by` follows `amount` in the third row.
  // Non-objects pass through.
  const Scroll scrolls[] = {
      {R"({"by":"line"})", R"({"by":"line","amount":5})"},
      {R"({"by":null,"amount":null})", R"({"by":"page","amount":5})"},
      {R"({"amount":0})", R"({"amount":0,"by":"page"})"},
      {R"({"by":"  ","amount":"2"})", R"({"by":"page","amount":"2"})"},
      {R"({"by":3})", R"({"by":3,"amount":5})"},
      {"null", "null"},
  };
  for (const Scroll& s : scrolls) EXPECT_EQ(json::dump(apply_scroll_defaults(j(s.args))), s.want) << s.args;

  struct Wait {
    const char* args;
    bool stable;
  };
  // "duration" is matched after trimming and ignoring case, and it wins even when a window is
  // addressed. "stable" needs no window. Without `until`, or with the unknown word "later", an
  // integer `pid` plus `window_id` selects the stability wait; a `pid` of 1.0 does not count.
  const Wait waits[] = {
      {R"({"until":" DURATION ","pid":1,"window_id":2})", false}, {R"({"until":"stable"})", true},
      {R"({"pid":1,"window_id":2})", true},                        {"{}", false},
      {R"({"until":"later","pid":1,"window_id":2})", true},        {R"({"until":5})", false},
      {R"({"pid":1.0,"window_id":2})", false},
  };
  for (const Wait& w : waits) EXPECT_EQ(wants_stability_wait(j(w.args)), w.stable) << w.args;
}

TEST(DesktopArgs, DurationWaitSleepsOnTheClockAndReports) {
  auto rt = runtime::testing::make_runtime(1);
  runtime::ManualClock clock(runtime::ManualClock::Mode::kAdvanceOnSleep);
  const auto [text, is_error] = rt->block_on(run_duration_wait(clock, 0.5, "slept"));
  EXPECT_EQ(text, R"({"success":true,"waited_seconds":0.5,"mode":"duration","note":"slept"})");
  EXPECT_FALSE(is_error);
  // Asserted rather than expected, since `front()` on an empty list is undefined. Checking the
  // recorded sleep proves that the wait happened and was not merely reported.
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(clock.sleeps().front(), 500ms);
}

TEST(DesktopArgs, OutputsBecomeObjectsAndUnlabeledCellsLoseTheirIndex) {
  struct Case {
    const char* output;
    const char* want;
  };
  // Text that parses as an object comes back byte for byte, padding included. Arrays and non-JSON
  // are wrapped under `text`, and blank output turns into a success object.
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"(  {"a":1} )", R"(  {"a":1} )"},
      {"[1,2]", R"({"text":"[1,2]"})"},
      {R"({"v":1e400})", R"({"text":"{\"v\":1e400}"})"},  // beyond a double: not JSON
      {"ok", R"({"text":"ok"})"},
      {"  ", R"({"success":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ensure_json_object_text(c.output), c.want) << c.output;

  // Only the cell without a quoted label loses its index. Its indentation and trailing "(row 2)"
  // survive, and the labeled cell and the button keep theirs.
  EXPECT_EQ(scrub_unlabeled_axcell_markdown("  - [5] AXCell  (row 2)\n- [6] AXCell \"Name\"\n- [7] AXButton"),
            "  - AXCell (non-clickable container \u2014 use nested AXButton/AXRow token)  (row 2)\n"
            "- [6] AXCell \"Name\"\n- [7] AXButton");
  EXPECT_EQ(scrub_unlabeled_axcell_markdown("no cells here"), "no cells here");
}

TEST(DesktopArgs, SteeringIsAppendedOnce) {
  std::string description = "Scroll.";
  OrderedJson schema = j(R"({"type":"object","properties":{"by":{"type":"string","description":"x"},
      "amount":{"type":"number"},"element_token":{"type":"string"}}})");
  // The second pass runs over already steered text and must add nothing.
  for (int i = 0; i < 2; ++i) {
    steer_element_token_schema(description, schema);
    steer_scroll_schema(description, schema);
  }
  EXPECT_TRUE(description.starts_with(
      "Scroll.\n\nTolvo addressing: prefer `element_token` copied **verbatim** from the last `get_window_state` "
      "`elements` JSON (shape `sXXXXXXXX:N`)."));
  const size_t scroll_at = description.find("\n\nTolvo scroll:");
  ASSERT_NE(scroll_at, std::string::npos);
  // Measures from the scroll paragraph to the end of the description, so a repeated paragraph or
  // other text after it would change the size.
  EXPECT_EQ(description.size() - scroll_at, 313u);
  EXPECT_EQ(description.find("Tolvo addressing:", description.find("Tolvo addressing:") + 1), std::string::npos);
  // Steering replaces the old description "x" and supplies the missing ones, but the property's
  // type must survive.
  EXPECT_EQ(schema["properties"]["by"]["type"], "string");
  EXPECT_TRUE(schema["properties"]["by"]["description"].get<std::string>().starts_with("Scroll granularity."));
  EXPECT_TRUE(schema["properties"]["amount"]["description"].get<std::string>().starts_with("Repetitions"));
  EXPECT_TRUE(schema["properties"]["element_token"]["description"].get<std::string>().starts_with("Opaque"));

  // Without an element_token property nothing is added.
  std::string plain = "List apps.";
  OrderedJson none = j(R"({"properties":{"pid":{}}})");
  steer_element_token_schema(plain, none);
  EXPECT_EQ(plain, "List apps.");
  EXPECT_EQ(json::dump(none), R"({"properties":{"pid":{}}})");
}

TEST(DesktopArgs, PolicyRefusalsAndNumbers) {
  struct Case {
    const char* result;
    std::optional<std::string> refusal;
  };
  // Only a boolean false refuses; the string "no" does not. A string message is used as it stands,
  // even when empty, so callers must test for presence rather than for text. A non-string message
  // falls back to the default.
  const Case cases[] = {
      {R"({"allowed":false})", "Tolvo blocked this action."},
      {R"({"allowed":false,"message":"Not in this project"})", "Not in this project"},
      {R"({"allowed":false,"message":""})", ""},
      {R"({"allowed":false,"message":5})", "Tolvo blocked this action."},
      {R"({"allowed":"no"})", std::nullopt},
      {R"({"allowed":true,"message":"x"})", std::nullopt},
      {"{}", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(policy_check_refusal(j(c.result)), c.refusal) << c.result;

  // Integers widen to double, but numeric text is not parsed. A null pointer gives no value, so
  // the result of a failed member lookup can be passed directly.
  const OrderedJson five = 5, half = 0.5, text = "5";
  EXPECT_EQ(json_f64(&five), 5.0);
  EXPECT_EQ(json_f64(&half), 0.5);
  EXPECT_EQ(json_f64(&text), std::nullopt);
  EXPECT_EQ(json_f64(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp::computer_http::args
