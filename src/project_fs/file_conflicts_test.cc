/*
 * Checks the JSON form of conflict records and the removal of their marker block, mostly through
 * tables of inputs and expected results. Parsing is tested for both record shapes and for each
 * kind of error, and writing by reading its output back. Every strip case runs through the copying
 * and the in-place function, which must agree.
 */
#include "src/project_fs/file_conflicts.h"

#include <gtest/gtest.h>

namespace tolvo::project_fs {
namespace {

// The one record the tables use: a case that yields a record must yield exactly this one.
const FileConflictInfo kPlan{"notes/plan.md", "notes/plan.conflict.1700000000.md", "merge"};

TEST(FileConflicts, ReadsObjectsAndTriplesStrictly) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads as [kPlan] (or [] for an empty array)
  } cases[] = {
      {R"([{"path":"notes/plan.md","conflict_path":"notes/plan.conflict.1700000000.md","reason":"merge"}])",
       nullptr},
      {R"([{"reason":"merge","extra":[1,{"path":"x"}],"conflict_path":"notes/plan.conflict.1700000000.md",
           "path":"notes/plan.md"}])",
       nullptr},
      {R"([["notes/plan.md","notes/plan.conflict.1700000000.md","merge"]])", nullptr},
      {R"([])", nullptr},
      {R"([{"path":"a","conflict_path":"b"}])", "missing field `reason`"},
      {R"([{"path":"a","path":"a","conflict_path":"b","reason":"merge"}])", "duplicate field `path`"},
      {R"([{"path":"a","conflict_path":"b","reason":7}])", "invalid type"},
      {R"([["a","b"]])", "invalid length 2"},
      {R"([["a","b","merge","x"]])", "invalid length 4"},
      {R"([["a","b",3]])", "invalid type"},
      {R"({"path":"a","conflict_path":"b","reason":"merge"})", "invalid type"},
      {R"([] [])", "parse_error"},
  };
  for (const Case& c : cases) {
    auto r = parse_file_conflicts(c.json);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message();
      // An accepted "[]" has no record to compare, so success alone is enough there.
      if (!r->empty()) {
        EXPECT_EQ(*r, std::vector<FileConflictInfo>{kPlan}) << c.json;
      }
    } else {
      ASSERT_FALSE(r) << c.json;
      // Only a part of the message is compared, since the full text also holds details such as the
      // expected shape.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(FileConflicts, JsonRoundTrip) {
  // The quotes in the second record's names make the round trip depend on correct escaping.
  const std::vector<FileConflictInfo> list = {kPlan, {"a \"q\".bin", "a \"q\".conflict.1.bin", "binary"}};
  // The keys come out in alphabetical order because nlohmann::json keeps objects sorted, not in
  // the order to_json lists them.
  EXPECT_EQ(file_conflicts_to_json({kPlan}),
            R"([{"conflict_path":"notes/plan.conflict.1700000000.md","path":"notes/plan.md","reason":"merge"}])");
  auto back = parse_file_conflicts(file_conflicts_to_json(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

TEST(FileConflicts, StripMarker) {
  const std::string plan_json =
      R"([{"path":"notes/plan.md","conflict_path":"notes/plan.conflict.1700000000.md","reason":"merge"}])";
  struct Case {
    std::string text;
    // Trailing white space is trimmed only when a block was removed, so "no marker here  " keeps
    // its two spaces. In "Before <block> after\n" the spaces on both sides of the block stay and
    // only the newline goes. U+3000 counts as white space although it takes three bytes in UTF-8.
    std::string want;
    // Zero stands for no block, an empty list and unreadable JSON alike; `want` tells whether the
    // block was removed.
    size_t conflicts;
  } cases[] = {
      {"no marker here  ", "no marker here  ", 0},
      {"Done.\n\n<!-- tolvo:file_conflicts:[] -->", "Done.", 0},
      {"Before <!-- tolvo:file_conflicts:" + plan_json + " --> after\n", "Before  after", 1},
      {"  lead<!-- tolvo:file_conflicts:" + plan_json + " -->tail", "  leadtail", 1},
      {"open <!-- tolvo:file_conflicts:[] no end", "open <!-- tolvo:file_conflicts:[] no end", 0},
      {"bad <!-- tolvo:file_conflicts:{not json} -->\u3000\n", "bad", 0},
      {"x<!-- tolvo:file_conflicts:[] [] -->y", "xy", 0},  // text after the array
      // Only the first block is removed; the second stays in the text.
      {"a<!-- tolvo:file_conflicts:[] -->b<!-- tolvo:file_conflicts:[] -->",
       "ab<!-- tolvo:file_conflicts:[] -->", 0},
  };
  for (const Case& c : cases) {
    StrippedText out = strip_file_conflicts_marker(c.text);
    EXPECT_EQ(out.text, c.want) << c.text;
    EXPECT_EQ(out.conflicts.size(), c.conflicts) << c.text;
    if (c.conflicts == 1) {
      EXPECT_EQ(out.conflicts[0], kPlan);
    }
    // The in-place function changes its argument, so it gets its own copy of the case's text.
    std::string in_place = c.text;
    EXPECT_EQ(strip_file_conflicts_marker_in_place(in_place).size(), c.conflicts) << c.text;
    EXPECT_EQ(in_place, c.want) << c.text;
  }
}

}  // namespace
}  // namespace tolvo::project_fs
