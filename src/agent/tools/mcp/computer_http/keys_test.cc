// Window keys, element labels and tokens, frames and fingerprints: the pure
// tables of the desktop client.
#include <gtest/gtest.h>

#include "lib/crypto/siphash.h"
#include "src/agent/tools/mcp/computer_http/appendix.h"
#include "src/agent/tools/mcp/computer_http/args.h"
#include "src/agent/tools/mcp/computer_http/targeting.h"
#include "src/agent/tools/mcp/computer_http/transport.h"

namespace tolvo::agent::tools::mcp::computer_http {
namespace {

using json::OrderedJson;
using targeting::WindowFingerprint;

OrderedJson j(const char* text) { return OrderedJson::parse(text); }

// Window ids may arrive as numbers or strings and must give one text key: 7 and " 7 " both become
// "7". Blank strings, objects and a null pointer give no key.
TEST(Targeting, WindowKeysLabelsAndEffectTargets) {
  const OrderedJson twelve = j("12"), blanks = j(R"("   ")"), padded = j(R"(" w7 ")"), flt = j("7.5"), obj = j("{}");
  EXPECT_EQ(targeting::window_key(&twelve), "12");
  EXPECT_EQ(targeting::window_key(&blanks), std::nullopt);
  EXPECT_EQ(targeting::window_key(&padded), "w7");
  EXPECT_EQ(targeting::window_key(&flt), "7.5");
  EXPECT_EQ(targeting::window_key(&obj), std::nullopt);
  EXPECT_EQ(targeting::window_key(nullptr), std::nullopt);

  struct Label {
    const char* element;
    const char* want;
  };
  // The order is label, then name, then title. The first of them that is present decides, even
  // when unusable: a label of 5 gives an empty result and does not fall back to the name "Save".
  const Label labels[] = {
      {R"({"label":5,"name":"Save"})", ""},       {R"({"name":"  Save "})", "Save"},
      {R"({"title":"T","name":"N"})", "N"},       {R"({"role":"AXButton"})", ""},
      {R"("Save")", ""},                          {R"({"label":" L ","name":"N"})", "L"},
  };
  for (const Label& l : labels) EXPECT_EQ(targeting::element_label(j(l.element)), l.want) << l.element;

  using Key = targeting::EffectTargetKey;
  EXPECT_EQ(targeting::effect_target_key(j(R"({"pid":42,"window_id":" 7 "})")), (Key{42, "7"}));
  EXPECT_EQ(targeting::effect_target_key(j(R"({"pid":42,"window_id":7})")), (Key{42, "7"}));
  // The pid must be a JSON integer, so 42.0 is refused although its value is whole.
  EXPECT_EQ(targeting::effect_target_key(j(R"({"pid":42.0,"window_id":7})")), std::nullopt);
  EXPECT_EQ(targeting::effect_target_key(j(R"({"pid":42})")), std::nullopt);
  // This pid is 2^63, one more than a signed 64-bit integer can hold; it must be refused, not
  // wrapped to a negative number.
  EXPECT_EQ(targeting::effect_target_key(j(R"({"pid":9223372036854775808,"window_id":1})")), std::nullopt);
  EXPECT_EQ(targeting::effect_target_key(j("[1]")), std::nullopt);
}

TEST(Targeting, FirstImageHashTakesOnlyTheFirstImageItem) {
  // The hash covers the `data` string as it stands, without decoding, followed by one 0xFF byte.
  const uint64_t want = crypto::siphash13(0, 0, std::string("abc") + '\xFF');
  struct Case {
    const char* content;
    std::optional<uint64_t> hash;
  };
  // A string `type` decides alone, so "text" rules an item out despite its image `mimeType`; a
  // missing or non-string `type` leaves the decision to `mimeType`. The first image item ends the
  // search even if its data is unusable, which is why the fifth case has no hash.
  const Case cases[] = {
      {R"([{"type":"text","text":"x"},{"type":"image","data":"abc"}])", want},
      {R"([{"data":"abc","mimeType":"image/png"}])", want},
      {R"([{"type":5,"data":"abc","mimeType":"image/png"}])", want},
      {R"([{"type":"text","data":"abc","mimeType":"image/png"}])", std::nullopt},
      {R"([{"type":"image","data":5},{"type":"image","data":"abc"}])", std::nullopt},
      {R"({"type":"image","data":"abc"})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    const OrderedJson content = j(c.content);
    EXPECT_EQ(targeting::first_image_hash(&content), c.hash) << c.content;
  }
}

TEST(Targeting, SaturatingConversionAndDebugQuotes) {
  EXPECT_EQ(targeting::saturating_i64(1e300), INT64_MAX);
  EXPECT_EQ(targeting::saturating_i64(-1e300), INT64_MIN);
  // This double is 2^63, just past INT64_MAX, where a plain cast would be undefined behaviour.
  EXPECT_EQ(targeting::saturating_i64(9223372036854775808.0), INT64_MAX);
  // The fraction is cut towards zero: -2.7 gives -2, not -3.
  EXPECT_EQ(targeting::saturating_i64(-2.7), -2);
  EXPECT_EQ(targeting::saturating_i64(std::nan("")), 0);
  EXPECT_EQ(targeting::debug_quote("a\"b\\c\nd\x1b"), R"("a\"b\\c\nd\u{1b}")");
}

// The parsed JSON lives only for this call, and the fingerprint is returned by value.
std::optional<WindowFingerprint> fp(const char* structured) {
  const OrderedJson s = j(structured);
  return targeting::fingerprint_from_structured(&s);
}

TEST(Fingerprint, HashesRolesLabelsValuesAndRoundedFrames) {
  // Without an `elements` array there is no fingerprint. An empty array does give one, with a
  // count of 0, so an empty window differs from an unreadable one.
  EXPECT_EQ(fp(R"({"elements":{}})"), std::nullopt);
  EXPECT_EQ(fp(R"({"title":"x"})"), std::nullopt);
  EXPECT_EQ(targeting::fingerprint_from_structured(nullptr), std::nullopt);
  ASSERT_TRUE(fp(R"({"elements":[]})").has_value());
  EXPECT_EQ(fp(R"({"elements":[]})")->element_count, 0u);
  // The count takes in every array entry, even those that are not objects.
  EXPECT_EQ(fp(R"({"elements":[1,"x",{}]})")->element_count, 3u);

  // Pastes `x` in as raw JSON, so a caller can pass a number or, with quotes of its own, a string.
  auto frame_x = [](const char* x) {
    return fp((std::string(R"({"elements":[{"role":"AXButton","frame":{"x":)") + x + R"(,"y":1}}]})").c_str());
  };
  // Coordinates are rounded before hashing: 10.4 and 10.2 both become 10, so tiny shifts do not
  // look like a change, while 10.5 no longer rounds to 10.
  EXPECT_EQ(frame_x("10.4"), frame_x("10.2"));
  EXPECT_EQ(frame_x("10.4"), frame_x("10"));
  EXPECT_NE(frame_x("10.5"), frame_x("10.4"));
  EXPECT_NE(frame_x(R"("10")"), frame_x("10"));  // a string is not hashed at all
  EXPECT_NE(fp(R"({"elements":[{"value":"a"}]})"), fp(R"({"elements":[{"value":"b"}]})"));
  // The label is trimmed and may come from `name`, so " a " as a label and "a" as a name hash
  // alike.
  EXPECT_EQ(fp(R"({"elements":[{"label":" a "}]})"), fp(R"({"elements":[{"name":"a"}]})"));
}

TEST(Fingerprint, TitleAndFocus) {
  struct Case {
    const char* structured;
    const char* title;
    const char* focus;
  };
  // A key that is present hides its fallback even when its value is useless: a title of 5 blocks
  // `window_title`, and a null `focused_element` blocks `focus`. The focus text is the role plus
  // the quoted label, or the role alone when the label is empty.
  const Case cases[] = {
      {R"({"elements":[],"title":" Inbox ","window_title":"W"})", "Inbox", ""},
      {R"({"elements":[],"title":5,"window_title":"W"})", "", ""},
      {R"({"elements":[],"window_title":"W"})", "W", ""},
      {R"({"elements":[],"focused_element":{"role":"AXButton","label":"Save"}})", "", R"(AXButton "Save")"},
      {R"({"elements":[],"focused_element":{"role":"AXButton","label":""}})", "", "AXButton"},
      {R"({"elements":[],"focus":{"role":"AXField","title":"say \"hi\""}})", "", R"(AXField "say \"hi\"")"},
      {R"({"elements":[],"focused_element":null,"focus":{"role":"AXField"}})", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<WindowFingerprint> f = fp(c.structured);
    ASSERT_TRUE(f.has_value()) << c.structured;
    EXPECT_EQ(f->title, c.title) << c.structured;
    EXPECT_EQ(f->focus, c.focus) << c.structured;
  }
}

TEST(Fingerprint, DiffSummary) {
  // Takes the arguments in reading order and puts them into the struct's own order: title, focus,
  // hash, count.
  auto make = [](std::string title, uint64_t count, std::string focus, uint64_t hash) {
    return WindowFingerprint{std::move(title), std::move(focus), hash, count};
  };
  struct Case {
    WindowFingerprint earlier, later;
    const char* want;
  };
  // Specific changes are listed first: 40 to 43 elements reads as 3 added, 40 to 38 as 2 removed.
  // The general sentence appears when only the hash differs. In the last case the later title and
  // focus are empty, which is not reported as a change of either.
  const Case cases[] = {
      {make("Inbox", 40, "f", 1), make("Sent", 43, "f", 2), R"(window title -> "Sent", 3 elements added)"},
      {make("Inbox", 40, "f", 1), make("Inbox", 38, "AXButton \"Save\"", 2),
       R"(2 elements removed, focus -> AXButton "Save")"},
      {make("Inbox", 40, "f", 1), make("Inbox", 40, "f", 2), "element labels/values/positions changed"},
      {make("Inbox", 40, "f", 1), make("", 40, "", 2), "element labels/values/positions changed"},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowFingerprint::diff_summary(c.earlier, c.later), c.want);
}

TEST(ElementTokens, TokensAndSnapshotNumbers) {
  // A token is "s", eight lowercase hex digits, a colon and a decimal index; blanks around it are
  // ignored.
  EXPECT_TRUE(args::is_valid_element_token(" s0000000b:1 "));
  EXPECT_TRUE(args::is_valid_element_token("s0000000b:123"));
  // In order: an uppercase digit, only seven hex digits, no index, a trailing letter, the wrong
  // first letter, and a signed index.
  for (const char* bad : {"s0000000B:1", "s000000b:1", "s0000000b:", "s0000000b:1x", "t0000000b:1", "s0000000b:-1"}) {
    EXPECT_FALSE(args::is_valid_element_token(bad)) << bad;
  }
  EXPECT_EQ(args::token_snapshot_id("s0000000b:1"), "s0000000b");
  struct Case {
    const char* id;
    std::optional<uint32_t> num;
  };
  // The number parser is looser than the token check: it takes uppercase digits, short ids and a
  // plus sign, so "s+1f" is 31. The value must fit 32 bits: ffffffff is the largest, and 1ffffffff
  // gives nothing.
  const Case cases[] = {{"s0000000b", 11}, {"sFF", 255},        {"s+1f", 31},     {"s", std::nullopt},
                        {"t12", std::nullopt}, {"s1ffffffff", std::nullopt}, {"sffffffff", 0xFFFFFFFFu},
                        {"s-1", std::nullopt}, {"s+", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(args::snapshot_id_num(c.id), c.num) << c.id;
}

TEST(Frames, DegenerateOutsideAndClickFlags) {
  const OrderedJson window = j(R"({"x":100,"y":0,"width":800,"height":600})");
  // The window starts at x 100. The first frame ends at 0 + 100 = 100 and only touches that edge,
  // so it is outside; the second ends at 101 and overlaps by one.
  const OrderedJson touching = j(R"({"x":0,"y":0,"w":100,"h":20})"), inside = j(R"({"x":1,"y":0,"w":100,"h":20})");
  EXPECT_TRUE(appendix::frame_outside_window(&touching, &window));
  EXPECT_FALSE(appendix::frame_outside_window(&inside, &window));
  // A frame without a height, or a missing window, cannot be judged, so it is not reported as
  // outside.
  const OrderedJson incomplete = j(R"({"x":0,"y":0,"w":100})");
  EXPECT_FALSE(appendix::frame_outside_window(&incomplete, &window));
  EXPECT_FALSE(appendix::frame_outside_window(&touching, nullptr));
  // The window frame prefers width/height, the element frame w/h.
  const OrderedJson both = j(R"({"x":0,"y":0,"w":1000,"width":10,"h":20})");
  // With `w` the element spans 0 to 1000 and overlaps the window; had `width` been used, it would
  // end at 10 and count as outside.
  EXPECT_FALSE(appendix::frame_outside_window(&both, &window));

  struct Degenerate {
    const char* frame;
    bool want;
  };
  // Both sides must be numbers of at least 2. A missing side, a string or a frame that is no
  // object counts as degenerate.
  const Degenerate degenerate[] = {{R"({"w":2,"h":2})", false}, {R"({"width":2,"height":2})", false},
                                   {R"({"w":1,"h":2})", true},  {R"({"w":2})", true},
                                   {R"({"w":"5","h":2})", true}, {"[1]", true}};
  for (const Degenerate& d : degenerate) {
    const OrderedJson f = j(d.frame);
    EXPECT_EQ(appendix::frame_is_degenerate(&f), d.want) << d.frame;
  }
  EXPECT_TRUE(appendix::frame_is_degenerate(nullptr));

  // Element 2's own frame is degenerate; its parent 1 is degenerate too,
  // and grandparent 0 lies below the window.
  const OrderedJson elements = j(R"([
    {"element_index":0,"frame":{"x":100,"y":700,"w":50,"h":50}},
    {"element_index":1,"parent_index":0,"frame":{"x":0,"y":0,"w":0,"h":0}},
    {"element_index":2,"parent_index":1,"frame":{"x":120,"y":710,"w":10}},
    {"element_index":3,"parent_index":1,"frame":{"x":120,"y":710,"w":10,"h":0}},
    {"element_index":4,"parent_index":9,"frame":{"x":120,"y":10,"w":10,"h":10}}])");
  const appendix::ElementIndex index = appendix::index_elements(elements);
  using Flags = appendix::ClickFlags;
  // Element 2 has no usable frame, so the walk passes parent 1 and reaches element 0, whose top at
  // 700 is below the window's bottom at 600. That sets the first flag. The second stays off
  // because the height is missing, whereas element 3 states a height of 0 and gets both.
  EXPECT_EQ(appendix::element_click_flags(elements[2], index, &window), (Flags{true, false}));
  EXPECT_EQ(appendix::element_click_flags(elements[3], index, &window), (Flags{true, true}));
  // Parent 9 is not in the index, but the element's own frame is usable and lies inside the
  // window.
  EXPECT_EQ(appendix::element_click_flags(elements[4], index, &window), (Flags{false, false}));
  // With an empty index no ancestor can be found, so nothing shows that element 2 is outside.
  EXPECT_EQ(appendix::element_click_flags(elements[2], {}, &window), (Flags{false, false}));
}

TEST(Frames, AncestorWalkIsBounded) {
  // A cycle of degenerate parents ends after the bounded walk.
  const OrderedJson elements = j(R"([
    {"element_index":0,"parent_index":1,"frame":{"w":0,"h":0}},
    {"element_index":1,"parent_index":0,"frame":{"w":0,"h":0}}])");
  const OrderedJson window = j(R"({"x":0,"y":0,"width":10,"height":10})");
  // Elements 0 and 1 name each other as parent and neither has a usable frame, so a walk without a
  // limit would never return.
  EXPECT_FALSE(appendix::element_click_flags(elements[0], appendix::index_elements(elements), &window).offscreen);
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp::computer_http
