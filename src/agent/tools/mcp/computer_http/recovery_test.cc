// Click escalation decisions, recovery hints and driver signals, and the
// structured-result digests.
#include "src/agent/tools/mcp/computer_http/recovery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/agent/tools/mcp/computer_http/appendix.h"
#include "src/agent/tools/mcp/computer_http/browser.h"

namespace tolvo::agent::tools::mcp::computer_http {
namespace {

using json::OrderedJson;

// A malformed literal throws here, so a typo in a case ends the test instead of being compared as
// some other value.
OrderedJson j(const char* text) { return OrderedJson::parse(text); }

// A failed tool result with this text and structured content.
OrderedJson failed(std::string text, OrderedJson structured = nullptr) {
  // The extra brace level makes content a list holding one text block; with one level fewer it
  // would be the block itself.
  OrderedJson r = {{"content", {{{"type", "text"}, {"text", std::move(text)}}}}, {"isError", true}};
  // The null default leaves the key out altogether, so a case with text alone shows what the text
  // decides by itself.
  if (!structured.is_null()) r["structuredContent"] = std::move(structured);
  return r;
}

TEST(Recovery, LadderDecisions) {
  using recovery::ClickRung;
  // Action names are matched as written: "Click" with a capital is not a click action, and neither
  // is drag.
  EXPECT_FALSE(recovery::is_clickish_action("Click"));
  EXPECT_FALSE(recovery::is_clickish_action("drag"));
  EXPECT_TRUE(recovery::is_clickish_action("right_click"));

  struct Rungs {
    const char* args;
    std::vector<ClickRung> want;
  };
  // With both ids and no mode, foreground delivery comes first and bring_to_front second. A mode
  // that already reads foreground, once trimmed and lower-cased, drops the first rung; a missing
  // pid drops the second. The last row has neither id and is already in the foreground, so nothing
  // is left to try.
  const Rungs rungs[] = {
      {R"({"pid":1,"window_id":2})", {ClickRung::kForeground, ClickRung::kBringToFront}},
      {R"({"pid":1,"window_id":2,"delivery_mode":" FOREGROUND "})", {ClickRung::kBringToFront}},
      {R"({"window_id":2})", {ClickRung::kForeground}},
      {R"({"delivery_mode":"foreground"})", {}},
  };
  for (const Rungs& r : rungs) EXPECT_EQ(recovery::click_escalation_rungs(j(r.args)), r.want) << r.args;

  const std::string delivery = "AXPress delivered but AXSelected did not change";
  struct Climb {
    OrderedJson result;
    bool climb;
  };
  // Rows pair signals that disagree, to fix which one wins. window_not_found beats an escalation
  // to foreground, Tolvo's own block beats AXSelected, and a structured target of pixel beats a
  // delivery text that would climb alone. A target of 5 is no string and does not stop the climb.
  // The escalation may also sit as JSON inside the text block. A coordinate click climbs for a
  // fresh snapshot, not for a plain miss, and a result with isError false stays put whatever its
  // text says.
  const Climb climbs[] = {
      {failed(delivery), true},
      {failed("retry after a fresh snapshot"), true},
      {failed("coordinate click needs a fresh snapshot"), true},
      {failed("coordinate click missed"), false},
      {failed("window_not_found", j(R"({"escalation":{"target":"foreground"}})")), false},
      {failed("Tolvo Blocked This click; AXSelected"), false},
      {failed("no", j(R"({"escalation":{"target":"Foreground"}})")), true},
      {failed(delivery, j(R"({"escalation":{"target":"pixel"}})")), false},
      {failed(delivery, j(R"({"escalation":{"target":5,"recommended":"foreground"}})")), true},
      {failed(R"({"escalation":{"recommended":" FOREGROUND "}})"), true},
      {j(R"({"content":[{"type":"text","text":"AXSelected"}],"isError":false})"), false},
  };
  for (const Climb& c : climbs) EXPECT_EQ(recovery::should_climb_click_ladder(c.result), c.climb) << c.result.dump();

  // recommended stands in when there is no target, and the answer comes back trimmed and in lower
  // case.
  EXPECT_EQ(recovery::driver_escalation_target(failed("x", j(R"({"escalation":{"recommended":" Page "}})"))), "page");
  EXPECT_EQ(recovery::driver_escalation_target(failed("x")), std::nullopt);
  // The dumped string fixes the key order too: the old mode is overwritten in place, not removed
  // and added behind x.
  EXPECT_EQ(json::dump(recovery::with_foreground_delivery(j(R"({"delivery_mode":"bg","x":1})"))),
            R"({"delivery_mode":"foreground","x":1})");
}

TEST(Recovery, HintsAndDriverSignals) {
  EXPECT_EQ(recovery::click_recovery_hint("type_text", "error: WINDOW_NOT_FOUND"), recovery::kExactTargetHint);
  // Both phrases occur in this text, and the exact-target hint has to win over the delivery hint.
  EXPECT_EQ(recovery::click_recovery_hint("click", "window_not_found; AXSelected"), recovery::kExactTargetHint);
  EXPECT_EQ(recovery::click_recovery_hint("click", "AXSelected unchanged"), recovery::kDeliveryHint);
  EXPECT_EQ(recovery::click_recovery_hint("type_text", "AXSelected unchanged"), std::nullopt);
  EXPECT_EQ(recovery::click_recovery_hint("click", "Tolvo blocked this click: AXSelected"), std::nullopt);
  EXPECT_TRUE(recovery::kExactTargetHint.starts_with("\n\nTolvo recovery: Cua exact-target refused"));
  EXPECT_NE(recovery::kExactTargetHint.find("Do **not** retry with delivery_mode:\"foreground\" or bring_to_front"),
            std::string::npos);

  struct Signals {
    const char* structured;  // null: absent
    const char* output;
    std::optional<std::string> want;
  };
  // route is reported as path, behind the other signals, but "ax" does not appear when path is
  // present and null. Null signals in the structured content give way to those in the output, and
  // keys such as other are dropped. When neither source holds a signal the result is none, not an
  // empty object. The last row spells effect and escalation with escapes, so a search of the raw
  // text for the plain key names would miss them.
  const Signals cases[] = {
      {R"({"effect":"changed","route":"ax","verified":false})", "", R"({"effect":"changed","verified":false,"path":"ax"})"},
      {R"({"path":null,"route":"ax"})", R"({"escalation":{"target":"pixel"}})", R"({"escalation":{"target":"pixel"}})"},
      {R"({"effect":null,"escalation":null})", R"({"effect":"none","other":1})", R"({"effect":"none"})"},
      {nullptr, "not json", std::nullopt},
      {R"({"success":true})", "{}", std::nullopt},
      {nullptr, R"({"text":"clicked","n":1})", std::nullopt},
      {nullptr, R"( {"\u0065ffect":"none","esc\u0061lation":null})", R"({"effect":"none"})"},  // escaped keys
  };
  for (const Signals& c : cases) {
    // Absent structured content is passed as a null pointer, which is not the same as a pointer to
    // a JSON null.
    const OrderedJson structured = c.structured != nullptr ? j(c.structured) : OrderedJson();
    std::optional<OrderedJson> got =
        recovery::extract_driver_effect_signals(c.structured != nullptr ? &structured : nullptr, c.output);
    EXPECT_EQ(got ? std::optional(json::dump(*got)) : std::nullopt, c.want) << c.output;
  }
}

TEST(Digests, WindowsAndBrowser) {
  EXPECT_EQ(appendix::format_structured_windows_appendix(nullptr), std::nullopt);
  const OrderedJson none = j(R"({"windows":[]})");
  EXPECT_EQ(appendix::format_structured_windows_appendix(&none), std::nullopt);
  // Of three entries only the first has fields the digest keeps; the 5 and the object with just
  // extra vanish from the list, yet window_count stays 3 because it counts the input. The kept
  // fields come out in the digest's own order, window_id first.
  const OrderedJson windows = j(R"({"windows":[{"title":"A","pid":1,"window_id":7,"bounds":[1],"extra":1,
      "z_index":null}, 5, {"extra":2}],"current_space_id":3})");
  EXPECT_EQ(appendix::format_structured_windows_appendix(&windows),
            "--- windows (use window_id + pid with get_window_state / actions) ---\n"
            "{\n  \"windows\": [\n    {\n      \"window_id\": 7,\n      \"pid\": 1,\n      \"title\": \"A\"\n    }\n  ],\n"
            "  \"window_count\": 3,\n  \"current_space_id\": 3\n}");

  const OrderedJson quality = j(R"({"binding_quality":"good"})");
  EXPECT_EQ(browser::format_structured_browser_appendix(&quality),
            "--- browser (use target_id + tab_id + ref with browser_* ; same session) ---\n{\n  \"binding_quality\": "
            "\"good\"\n}");
  // success alone is not worth a digest, so no heading appears without content below it.
  const OrderedJson plain = j(R"({"success":true})");
  EXPECT_EQ(browser::format_structured_browser_appendix(&plain), std::nullopt);

  // A ref's id is renamed to ref and its unknown x dropped. The second ref has no known field and
  // is left out, but ref_count still says 2.
  OrderedJson tab = j(R"({"target_id":"t","tabs":[],"snapshot":{"refs":[{"id":"e1","role":"button","x":1},{"q":1}]}})");
  for (int i = 0; i < 30; ++i) tab["tabs"].push_back({{"tab_id", i}, {"junk", 1}});
  for (size_t n : {1200u, 1201u}) {
    tab["outline"] = "  " + std::string(n - 1, 'a') + "\u00e9 ";
    std::optional<std::string> got = browser::format_structured_browser_appendix(&tab);
    ASSERT_TRUE(got.has_value());
    const OrderedJson digest = OrderedJson::parse(got->substr(got->find('\n') + 1));
    EXPECT_EQ(digest["tabs"].size(), 24u);
    EXPECT_EQ(digest["tab_count"], 30);
    EXPECT_EQ(json::dump(digest["refs"]), R"([{"ref":"e1","role":"button"}])");
    EXPECT_EQ(digest["ref_count"], 2);
    const std::string preview = digest["outline_preview"];
    EXPECT_EQ(preview.ends_with("\u2026"), n == 1201) << n;
  }

  // The error code is matched without regard to case, but the hint is tied to the tool as well:
  // the same text from a plain click gets none.
  EXPECT_EQ(browser::browser_recovery_hint("get_browser_state", "error: Browser_Binding_Stale"), browser::kRecoveryHint);
  EXPECT_EQ(browser::browser_recovery_hint("click", "error: Browser_Binding_Stale"), std::nullopt);
  EXPECT_EQ(browser::browser_recovery_hint("browser_click", "it worked"), std::nullopt);
  EXPECT_TRUE(browser::kRecoveryHint.starts_with(
      "\n\nTolvo browser recovery: re-bind with get_browser_state (fresh target_id/tab_id), re-snapshot for new refs, "
      "and keep the same session."));
}

// The elements digest of `elements` (a JSON list) in an 800 x 600 window.
OrderedJson elements_digest(OrderedJson structured) {
  std::optional<std::string> text = appendix::format_structured_elements_appendix(&structured);
  // No digest is turned into a JSON null, so that callers can compare the result with nullptr.
  if (!text) return nullptr;
  EXPECT_TRUE(text->starts_with("--- structured elements (prefer labeled element_token / AXButton|AXRow;")) << *text;
  return OrderedJson::parse(text->substr(text->find('\n') + 1));
}

TEST(Digests, Elements) {
  EXPECT_EQ(elements_digest(j(R"({"elements":[]})")), nullptr);
  EXPECT_EQ(elements_digest(j("[]")), nullptr);

  // Element 0 has a blank label and is only counted. Element 2 takes its label from name, but
  // element 3 does not, since its label is present, though a number; its y of 700 lies below the
  // 600 high window. Element 4 has no width. The screenshot shrinks to 1568 wide: 3024 / 1568 is
  // 1.93 after rounding, and 1964 shrinks to 1018.
  const OrderedJson small = elements_digest(j(R"({"pid":1,"window_id":7,"snapshot_id":null,"element_count":5,
      "window_bounds":{"x":0,"y":0,"width":800,"height":600},
      "screenshot_width":3024,"screenshot_height":1964,"elements":[
        {"element_index":0,"element_token":"s1:0","role":"AXCell","label":"  "},
        {"element_index":1,"role":"AXCell","label":" Row 1 "},
        {"element_index":2,"role":"AXButton","name":"Save","value":""},
        {"element_index":3,"role":"AXButton","label":5,"name":"Ignored","frame":{"x":0,"y":700,"w":10,"h":10}},
        {"element_index":4,"frame":{"x":1,"y":1,"w":0,"h":10}},
        {"junk":1}]})"));
  EXPECT_EQ(json::dump(small),
            R"({"elements":[{"element_index":1,"role":"AXCell","label":"Row 1"},)"
            R"({"element_index":2,"role":"AXButton","label":"Save"},)"
            R"({"element_index":3,"role":"AXButton","offscreen":true},{"element_index":4,"frame_unreliable":true}],)"
            R"("pid":1,"window_id":7,"snapshot_id":null,"element_count":5,"screenshot_width":1568.0,)"
            R"("screenshot_height":1018.0,"vision_downscale":true,"downscale_factor":1.93,)"
            R"("skipped_unlabeled_axcells":1,"offscreen_element_count":1,"frame_unreliable_element_count":1})");

  // 3456 / 1568 is about 2.204, reported as 2.2, and here the warning text joins the factor.
  const OrderedJson shrunk = elements_digest(j(R"({"screenshot_width":3456,"screenshot_height":2234,"elements":[
      {"element_index":0,"role":"AXButton"}]})"));
  EXPECT_EQ(shrunk["downscale_factor"], 2.2);
  EXPECT_TRUE(shrunk["downscale_warning"].get<std::string>().starts_with("Capture was shrunk 2.2x for vision"));
  // A width without a height is passed through as the integer it was, with no scaling fields
  // added.
  const OrderedJson same = elements_digest(j(R"({"screenshot_width":1200,"elements":[{"role":"AXButton"}]})"));
  EXPECT_EQ(json::dump(same), R"({"elements":[{"role":"AXButton"}],"screenshot_width":1200})");

  // 130 elements, 20 of them off screen: the 110 on screen and the first 10 off.
  OrderedJson many = j(R"({"window_bounds":{"x":0,"y":0,"width":800,"height":600},"elements":[]})");
  for (int i = 0; i < 130; ++i) {
    // The multiples of 13 below 120 are 0 to 117, ten of them, spread among the visible rows; 120
    // to 129 are ten more at the end.
    const bool off = i % 13 == 0 || i >= 120;  // 10 + 10
    many["elements"].push_back({{"element_index", i}, {"role", "AXRow"},
                                {"frame", {{"x", 0}, {"y", off ? 900 : 10}, {"w", 10}, {"h", 10}}}});
  }
  const OrderedJson capped = elements_digest(many);
  ASSERT_EQ(capped["elements"].size(), 120u);
  EXPECT_EQ(capped["elements_total"], 130);
  EXPECT_TRUE(capped["elements_note"].get<std::string>().starts_with("10 lower-priority elements omitted"));
  // The count covers all 130 elements, before the cap, so it exceeds the ten off-screen ones kept.
  EXPECT_EQ(capped["offscreen_element_count"], 20);
  int last = -1, kept_off = 0;
  for (const OrderedJson& e : capped["elements"]) {
    // Rising indexes show that the kept elements return to their input order after the choice by
    // priority.
    EXPECT_GT(e["element_index"].get<int>(), last);
    last = e["element_index"].get<int>();
    kept_off += e.contains("offscreen") ? 1 : 0;
  }
  EXPECT_EQ(kept_off, 10);
  EXPECT_EQ(capped["elements"].back()["element_index"], 119);  // 120..129 are the ones left out
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp::computer_http
