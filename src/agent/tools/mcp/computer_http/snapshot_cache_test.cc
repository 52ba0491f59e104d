// The snapshot cache and element targeting, and the two helpers beside
// them: the capture key and the adding of one field to a tool result.
#include "src/agent/tools/mcp/computer_http/snapshot_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tolvo::agent::tools::mcp::computer_http::targeting {
namespace {

using json::OrderedJson;

// Parses into the type that keeps member order, so comparing dumped text further down also checks
// where a field was added.
OrderedJson j(const char* text) { return OrderedJson::parse(text); }

// A get_window_state structuredContent of window (pid, window) with the
// given elements; tokens are "{snapshot}:{index}".
OrderedJson snapshot(int64_t pid, const char* window, uint32_t seq, const char* elements) {
  // Eight lower-case hex digits: sequence 11 gives "s0000000b", the id the addressing cases spell
  // out.
  const std::string id = fmt::format("s{:08x}", seq);
  OrderedJson list = j(elements);
  for (OrderedJson& e : list) {
    // A token is made up just for objects that have an index and no token of their own, so a case
    // can supply its own token, leave the index out or slip in a non-object.
    if (e.is_object() && e.contains("element_index") && !e.contains("element_token")) {
      e["element_token"] = fmt::format("{}:{}", id, e["element_index"].dump());
    }
  }
  return OrderedJson{{"snapshot_id", id},
                     {"pid", pid},
                     {"window_id", window},
                     {"window_bounds", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                     {"elements", list}};
}

size_t windows(SnapshotStore& cache) {
  return cache.with([](SnapshotMap& m) { return m.size(); });
}

TEST(SnapshotCache, CaptureKeysAndFieldInsertion) {
  // With no arguments the window part stays empty and the four coordinates count as 0; in the next
  // case 10.4 becomes 10 and 20.5 becomes 21, so the key holds rounded coordinates.
  EXPECT_EQ(capture_hash_key("zoom", j("{}")), "zoom::0,0,0,0");
  EXPECT_EQ(capture_hash_key("zoom", j(R"({"window_id":12,"x1":10.4,"y1":20.5,"x2":300,"y2":400})")),
            "zoom:12:10,21,300,400");
  // Zoom needs an object to read from, whereas the desktop key below depends on the tool name
  // alone and accepts even null arguments.
  EXPECT_EQ(capture_hash_key("zoom", j("[]")), std::nullopt);
  EXPECT_EQ(capture_hash_key("get_desktop_state", j("null")), "desktop");
  // The window id " 7 " is trimmed, so text and number name the same window. Without a pid, as in
  // the next case, there is no key, since the window id alone does not identify the target.
  EXPECT_EQ(capture_hash_key("get_window_state", j(R"({"pid":5,"window_id":" 7 "})")), "window:5:7");
  EXPECT_EQ(capture_hash_key("get_window_state", j(R"({"window_id":7})")), std::nullopt);
  EXPECT_EQ(capture_hash_key("click", j(R"({"pid":5,"window_id":7})")), std::nullopt);

  struct Case {
    const char* text;
    const char* want;
  };
  // Blank text becomes a new object, and text that is no JSON object is trimmed and followed by a
  // "k: true" line. An object with "parts" takes the field inside "response", where a plain 5 is
  // first wrapped as {"value":5}. The order matters too: "response" ends up last, and "z", the
  // last member before, has moved into its old place.
  const Case cases[] = {
      {"", R"({"k":true})"},
      {"  ", R"({"k":true})"},
      {"plain text ", "plain text\n\nk: true"},
      {"[1]", "[1]\n\nk: true"},
      {R"({"a":1,"k":false})", R"({"a":1,"k":true})"},
      {R"({"a":1})", R"({"a":1,"k":true})"},
      {R"({"response":5,"parts":[],"z":0})", R"({"z":0,"parts":[],"response":{"value":5,"k":true}})"},
      {R"({"parts":[]})", R"({"parts":[],"response":{"k":true}})"},
      {R"({"response":{"a":1},"parts":[]})", R"({"parts":[],"response":{"a":1,"k":true}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(insert_tool_field(c.text, "k", true), c.want) << c.text;
}

TEST(SnapshotCache, StoresQualifyingSnapshotsEvictsAndResetsOnRestart) {
  SnapshotStore cache;
  // Each entry breaks one requirement and meets the others, so an entry that got stored would
  // point to the check that let it through.
  const OrderedJson skipped[] = {
      j(R"({"snapshot_id":"s00000001","window_id":7,"elements":[]})"),              // no pid
      j(R"({"snapshot_id":"s00000001","pid":1,"window_id":"  ","elements":[]})"),   // blank window
      j(R"({"snapshot_id":"","pid":1,"window_id":7,"elements":[]})"),               // empty id
      j(R"({"snapshot_id":"s00000001","pid":1,"window_id":7,"elements":{}})"),       // elements not a list
  };
  for (const OrderedJson& s : skipped) store_snapshot_cache(cache, &s);
  EXPECT_EQ(windows(cache), 0u);

  // Of five items three qualify: 1.0 is a float and so no integer index, even with a token given,
  // and the bare 4 is no object.
  const OrderedJson first = snapshot(1, "7", 5, R"([{"element_index":0,"role":"AXButton","label":" Save "},
      {"element_index":1.0,"element_token":"x"}, {"element_index":2}, {"element_index":3,"element_token":"tok"}, 4])");
  store_snapshot_cache(cache, &first);
  cache.with([](SnapshotMap& m) {
    // The key is the pid with the window's text form, so the lookup uses "7".
    const SnapshotCache& s = m.at({1, "7"});
    EXPECT_EQ(s.snapshot_id, "s00000005");
    ASSERT_EQ(s.elements.size(), 3u);  // index 0, index 2 (with its generated token) and index 3
    // The label " Save " was trimmed on storing, so later messages and label checks see the bare
    // word.
    EXPECT_EQ(s.elements[0].label, "Save");
    EXPECT_EQ(s.elements[2].element_token, "tok");
  });

  // 33 windows: the lowest sequence number goes.
  for (uint32_t i = 0; i < 32; ++i) {
    // Sequences 10 to 41 are all above the stored 5, so none of them looks like a restart, and the
    // differing pids give each snapshot its own entry. The last one makes 33 and pushes out
    // sequence 5.
    const OrderedJson s = snapshot(100 + i, "1", 10 + i, "[]");
    store_snapshot_cache(cache, &s);
  }
  EXPECT_EQ(windows(cache), 32u);
  EXPECT_FALSE(cache.with([](SnapshotMap& m) { return m.contains({1, "7"}); }));

  // A smaller number than any cached one: the host restarted its numbering.
  const OrderedJson restarted = snapshot(2, "9", 3, "[]");
  // Sequence 3 is below 10, the lowest still cached, so all 32 entries are dropped before this one
  // is stored. Plain eviction would have left 32 windows, not 1.
  store_snapshot_cache(cache, &restarted);
  EXPECT_EQ(windows(cache), 1u);
}

TEST(SnapshotCache, AddressingIsCompletedOrRefused) {
  SnapshotStore cache;
  // Sequence 11 yields the id s0000000b and the token s0000000b:0 used in the cases.
  const OrderedJson s = snapshot(1, "7", 11, R"([{"element_index":0,"role":"AXButton","label":"Save"}])");
  store_snapshot_cache(cache, &s);
  struct Case {
    const char* args;
    const char* want;  // compact JSON; empty: refused
  };
  // A token gains its snapshot id, but a snapshot id already given is kept, even "other". A bare
  // index is looked up by pid and window and gains both fields, appended in that order. An index
  // that comes with a snapshot id or with coordinates passes unchanged, even for pid 2, which has
  // nothing cached. Index 9 and pid 2 with a bare index are refused, because no element can be
  // found for them.
  const Case cases[] = {
      {R"({"element_token":"s0000000b:0"})", R"({"element_token":"s0000000b:0","snapshot_id":"s0000000b"})"},
      {R"({"element_token":"s0000000b:0","snapshot_id":"other"})",
       R"({"element_token":"s0000000b:0","snapshot_id":"other"})"},
      {R"({"pid":1,"window_id":7,"element_index":0})",
       R"({"pid":1,"window_id":7,"element_index":0,"element_token":"s0000000b:0","snapshot_id":"s0000000b"})"},
      {R"({"pid":1,"window_id":7,"element_index":0,"snapshot_id":"s0000000c"})",
       R"({"pid":1,"window_id":7,"element_index":0,"snapshot_id":"s0000000c"})"},
      {R"({"pid":1,"window_id":7,"element_index":9})", ""},
      {R"({"pid":2,"window_id":7,"element_index":0})", ""},
      {R"({"pid":2,"window_id":7,"element_index":0,"x":3,"y":4})", R"({"pid":2,"window_id":7,"element_index":0,"x":3,"y":4})"},
      {R"({"pid":2,"window_id":7,"element_index":0,"snapshot_id":"s1"})",
       R"({"pid":2,"window_id":7,"element_index":0,"snapshot_id":"s1"})"},
      {R"({"x":1,"y":2})", R"({"x":1,"y":2})"},
  };
  for (const Case& c : cases) {
    Result<OrderedJson> got = enrich_element_addressing(cache, j(c.args));
    if (*c.want == '\0') {
      ASSERT_FALSE(got.has_value()) << c.args;
      // The check stops at the opening parenthesis, so the details that follow may change; the
      // advice to call get_window_state is checked apart from it.
      EXPECT_TRUE(got.error().message().starts_with("Tolvo: bare element_index (")) << got.error().message();
      EXPECT_NE(got.error().message().find("without element_token or snapshot_id. Call get_window_state"),
                std::string::npos);
    } else {
      ASSERT_TRUE(got.has_value()) << c.args << ": " << got.error().message();
      // Comparing the dumped text also catches reordered or extra fields, which a comparison of
      // single members would miss.
      EXPECT_EQ(json::dump(*got), c.want) << c.args;
    }
  }
}

TEST(SnapshotCache, UnclickableElementsAreRefused) {
  SnapshotStore cache;
  // Element 1 is below the window; 2 has a collapsed frame; 3 is both; 4 is fine.
  const OrderedJson s = snapshot(1, "7", 1, R"([
      {"element_index":0,"role":"AXList","frame":{"x":0,"y":0,"w":800,"h":600}},
      {"element_index":1,"role":"AXRow","label":"Far","frame":{"x":0,"y":700,"w":100,"h":20}},
      {"element_index":2,"role":"AXRow","frame":{"x":0,"y":10,"w":100,"h":0}},
      {"element_index":3,"role":"AXRow","label":"Both","frame":{"x":0,"y":900,"w":0,"h":20}},
      {"element_index":4,"role":"AXRow","label":"Near","frame":{"x":0,"y":10,"w":100,"h":20}}])");
  // The helper's window is 800 by 600 at the origin, so a row starting at y 700 lies wholly below
  // it.
  store_snapshot_cache(cache, &s);
  // Without any capture sizes, bare coordinates have nothing to be measured against, which is why
  // x 5000 passes at the end.
  const vision::CaptureSizes none;
  // Gives the refusal text, or nullopt when the action may go ahead.
  auto refuse = [&](std::string_view action, const char* args) {
    return enforce_click_safety(cache, none, action, j(args));
  };
  std::optional<std::string> far = refuse("click", R"({"element_token":"s00000001:1"})");
  ASSERT_TRUE(far.has_value());
  EXPECT_TRUE(far->starts_with("Tolvo blocked this click: element s00000001:1 (AXRow \"Far\") is scrolled out of view"))
      << *far;
  // Here the element is found through pid, window and index, yet the message still names its
  // token. It also names the action, and leaves the label out because element 2 has none.
  std::optional<std::string> collapsed = refuse("drag", R"({"pid":1,"window_id":7,"element_index":2})");
  ASSERT_TRUE(collapsed.has_value());
  EXPECT_TRUE(collapsed->starts_with("Tolvo blocked this drag: element s00000001:2 (AXRow) has a collapsed AX frame"))
      << *collapsed;
  // Element 3 is out of view and collapsed at once, and the collapsed frame is the reason
  // reported. Its width is zero where element 2 had zero height, so either one counts as
  // collapsed.
  std::optional<std::string> both = refuse("click", R"({"element_token":"s00000001:3"})");
  ASSERT_TRUE(both.has_value());
  EXPECT_NE(both->find("has a collapsed AX frame"), std::string::npos);
  EXPECT_EQ(refuse("click", R"({"element_token":"s00000001:4"})"), std::nullopt);
  // A token the cache does not know is let through: a refusal needs a frame to judge by.
  EXPECT_EQ(refuse("click", R"({"element_token":"s00000009:1"})"), std::nullopt);  // not cached
  EXPECT_EQ(refuse("click", R"({"x":5000,"y":1})"), std::nullopt);               // no image size known
}

TEST(SnapshotCache, UnlabeledCellClicksMoveToTheirLabeledChild) {
  // The array is left open on purpose; `extra` closes it, with or without a further element.
  const char* base = R"([
      {"element_index":0,"role":"AXRow","label":"Row","frame":{"x":0,"y":0,"w":400,"h":40}},
      {"element_index":1,"role":"AXCell","parent_index":0,"frame":{"x":0,"y":0,"w":200,"h":40}},
      {"element_index":2,"role":"AXStaticText","label":"Name","parent_index":1,"frame":{"x":0,"y":0,"w":200,"h":40}},
      {"element_index":3,"role":"AXGroup","label":"Card","parent_index":1,"frame":{"x":10,"y":0,"w":100,"h":40}})";
  struct Case {
    const char* extra;  // more elements, closing the list
    const char* want_token;
    const char* want_note;
  };
  // With both children labeled, the group wins over the static text although its frame is half as
  // wide. The added button wins over the group at only 5 by 5, so role counts before size. The
  // last case has a single 1 by 1 child, too small to take the click, and falls back to the row
  // above the cell.
  const Case cases[] = {
      {"]", "s00000001:3",
       "Tolvo remapped click target from unlabeled AXCell [1] to AXGroup [3] \"Card\" (Electron/Chromium lists: prefer "
       "labeled button/row)."},
      {R"(,{"element_index":4,"role":"AXButton","label":"Open","parent_index":1,"frame":{"x":0,"y":0,"w":5,"h":5}}])",
       "s00000001:4", nullptr},
      // Only an unusable child: the parent row takes the click.
      {nullptr, "s00000001:0", nullptr},
  };
  for (const Case& c : cases) {
    SnapshotStore cache;
    const std::string elements =
        c.extra != nullptr
            ? std::string(base) + c.extra
            : R"([{"element_index":0,"role":"AXRow","label":"Row","frame":{"x":0,"y":0,"w":400,"h":40}},
                 {"element_index":1,"role":"AXCell","parent_index":0,"frame":{"x":0,"y":0,"w":200,"h":40}},
                 {"element_index":2,"role":"AXButton","label":"Tiny","parent_index":1,"frame":{"x":0,"y":0,"w":1,"h":1}}])";
    const OrderedJson s = snapshot(1, "7", 1, elements.c_str());
    store_snapshot_cache(cache, &s);
    auto [args, note] = remap_unlabeled_cell_click(cache, j(R"({"element_token":"s00000001:1","x":1})"));
    EXPECT_EQ(args["element_token"], c.want_token) << elements;
    // The arguments named only a token, so the snapshot id was added along with the new target.
    EXPECT_EQ(args["snapshot_id"], "s00000001");
    ASSERT_TRUE(note.has_value());
    // A note is expected after every move, but its wording is compared only where the case gives
    // it.
    if (c.want_note != nullptr) {
      EXPECT_EQ(*note, c.want_note);
    }
  }
  // A labeled cell is clicked as it is.
  SnapshotStore cache;
  const OrderedJson s =
      snapshot(1, "7", 1, R"([{"element_index":0,"role":"AXCell","label":"L","frame":{"x":0,"y":0,"w":9,"h":9}}])");
  store_snapshot_cache(cache, &s);
  auto [args, note] = remap_unlabeled_cell_click(cache, j(R"({"element_token":"s00000001:0"})"));
  // Nothing is added, not even the snapshot id: without a move the arguments come back as they
  // went in.
  EXPECT_EQ(json::dump(args), R"({"element_token":"s00000001:0"})");
  EXPECT_EQ(note, std::nullopt);
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp::computer_http::targeting
