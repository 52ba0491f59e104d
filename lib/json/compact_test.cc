#include "lib/json/compact.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

template <class J>
std::string reference(const J& v) {
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Strings that reach every escaping path and every kind of invalid UTF-8.
const std::string kStrings[] = {
    "",
    "plain",
    "quote \" backslash \\ slash /",
    "\b\f\n\r\t",
    std::string("nul \0 one \x01 unit \x1f del \x7f", 22),
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
    "cut \xe2\x82",
    "lone \x80 continuation",
    "overlong \xc0\xaf",
    "surrogate \xed\xa0\x80",
    "past U+10FFFF \xf4\x90\x80\x80",
    "\xff\xfe",
    "bad then \"escape\"\n\xc3",
};

template <class J>
J random_value(std::mt19937_64& rng, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 6 : 8);
  switch (kind(rng)) {
    case 0: return nullptr;
    case 1: return (rng() & 1) != 0;
    case 2: return static_cast<std::int64_t>(rng());
    case 3: return static_cast<std::uint64_t>(rng());
    case 4: return std::ldexp(static_cast<double>(rng() % 100000) - 50000, static_cast<int>(rng() % 80) - 40);
    case 5: return kStrings[rng() % std::size(kStrings)];
    case 6: {
      std::string s(rng() % 12, ' ');
      for (char& c : s) c = static_cast<char>(rng());
      return s;
    }
    case 7: {
      J a = J::array();
      for (int i = rng() % 4; i > 0; --i) a.push_back(random_value<J>(rng, depth + 1));
      return a;
    }
    default: {
      J o = J::object();
      for (int i = rng() % 4; i > 0; --i) o[kStrings[rng() % std::size(kStrings)]] = random_value<J>(rng, depth + 1);
      return o;
    }
  }
}

TEST(CompactText, WritesTheSameBytesAsNlohmannForEveryKindOfValue) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<json> cases = {
      nullptr, true, false, 0, -1,
      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
      0.0, -0.0, 0.1, 1e300, -2.5e-308, inf, -inf, std::nan(""),
      json::array(), json::object(), json::binary({1, 2, 3}),
      json::parse(R"({"a":[1,{"b":null,"c":[true,"x"]}],"d":{}})"),
  };
  for (const std::string& s : kStrings) {
    cases.emplace_back(s);
    cases.push_back(json::object({{s, s}}));
  }
  for (const json& v : cases) {
    EXPECT_EQ(compact_text(v), reference(v)) << reference(v);
    const ordered_json o = ordered_json::parse(reference(v), nullptr, false);
    if (!o.is_discarded()) {
      EXPECT_EQ(compact_text(o), reference(o)) << reference(o);
    }
  }
}

// Long strings are scanned in blocks: a byte to escape (or one that looks
// close), a character or a bad sequence at every offset of a few blocks,
// before and after the block ends.
TEST(CompactText, EscapesAtEveryOffsetOfALongString) {
  const std::string bytes[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", " ", "\x7f", "\xc3\xa9", "~",
                               "\xf0\x9f\x98\x80", "\xe2\x82\xac\xc3\xa9\"", "\xc3", "\x80", "\xed\xa0\x80", "\xe2\x82\n", "\n\xff"};
  for (const std::string& b : bytes) {
    for (size_t len : {15, 16, 17, 31, 32, 33, 70}) {
      for (size_t at = 0; at < len; ++at) {
        std::string s(len, 'a');
        s.replace(at, 1, b);
        ASSERT_EQ(compact_text(json(s)), reference(json(s))) << len << " at " << at;
        std::string body = "{";
        append_string_body(s, body);
        ASSERT_EQ(body, "{" + reference(json(s)).substr(1, reference(json(s)).size() - 2)) << len << " at " << at;
      }
    }
  }
}

TEST(CompactText, AgreesWithNlohmannOnRandomValues) {
  std::mt19937_64 rng(20261227);
  for (int i = 0; i < 2000; ++i) {
    const json v = random_value<json>(rng, 0);
    ASSERT_EQ(compact_text(v), reference(v)) << i;
    const ordered_json o = random_value<ordered_json>(rng, 0);
    ASSERT_EQ(compact_text(o), reference(o)) << i;
  }
}

// A text written in place of a placeholder gives the bytes of the tree that
// holds it there, wherever the placeholder sits.
TEST(CompactText, WritesAStandInTextWhereItsPlaceholderIs) {
  for (const std::string& s : kStrings) {
    ordered_json tree = ordered_json::parse(R"({"type":"t","data":{"a":1,"content":null,"b":[null,{"c":"x"}]}})");
    const std::vector<ordered_json*> slots = {&tree["data"]["content"], &tree["data"]["b"][0], &tree["type"]};
    for (ordered_json* slot : slots) {
      const ordered_json before = *slot;
      *slot = s;
      const std::string want = reference(tree);
      *slot = before;
      std::string got;
      for (const std::string& piece : compact_pieces_with(tree, slot, s)) got += piece;
      EXPECT_EQ(got, want) << want;
    }
  }
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& p : pieces) all += p;
  return all;
}

// A long body written into rooms fills each without outgrowing it, cuts only
// between characters, and joins into the tree's bytes; a text of unknown
// bytes, or one with no rooms left, is written whole.
TEST(CompactText, WritesALongBodyIntoRoomsItIsGiven) {
  // Two-, three- and four-byte characters at every offset, so that every cut
  // falls near one, and a few escapes.
  std::string text;
  for (int i = 0; text.size() < 600 * 1024; ++i) {
    text += "ab\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 some plain words";
    text += i % 3 == 0 ? "\n" : i % 3 == 1 ? "\"q\"" : "x";
  }
  ordered_json tree = ordered_json::parse(R"({"type":"agent_end","data":{"content":null,"success":true}})");
  ordered_json* slot = &tree["data"]["content"];
  *slot = text;
  const std::string want = reference(tree);
  *slot = nullptr;

  struct Case {
    std::vector<size_t> rooms;
    TextCheck check;
    size_t body_pieces;  // between the JSON before and after the body
    size_t in_rooms;     // of those, the first ones, written into the rooms given
  };
  const Case cases[] = {
      {{}, TextCheck::kValidUtf8, 1, 0},
      {{200 * 1024, 130 * 1024, 300 * 1024}, TextCheck::kValidUtf8, 4, 3},  // the rest outgrows them
      {{1 << 20}, TextCheck::kValidUtf8, 1, 1},
      {{200 * 1024, 200 * 1024}, TextCheck::kNone, 1, 0},
      {{64 * 1024}, TextCheck::kValidUtf8, 1, 0},  // too small to be worth a piece
  };
  for (const Case& c : cases) {
    SpareTexts rooms(8, 1, 4 << 20);
    std::vector<const char*> given;
    for (size_t room : c.rooms) {
      std::string r;
      r.reserve(room);
      given.push_back(r.data());
      rooms.give(std::move(r));
    }
    const std::vector<std::string> pieces = compact_pieces_with(tree, slot, text, c.check, &rooms);
    EXPECT_EQ(joined(pieces), want);
    ASSERT_EQ(pieces.size(), c.body_pieces + 2);
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
      const unsigned char first = static_cast<unsigned char>(pieces[i].front());
      EXPECT_NE(first & 0xC0, 0x80) << "piece " << i << " starts inside a character";
      if (i <= c.in_rooms) {
        EXPECT_NE(std::find(given.begin(), given.end(), pieces[i].data()), given.end()) << "piece " << i;
      }
    }
  }
}

}  // namespace
// A string's body appended to other text is the string's JSON text less its
// quotes, for every escaping path, invalid UTF-8 and long strings, also ones
// whose escapes outgrow the room kept for them.
TEST(CompactText, AStringsBodyIsItsTextWithoutTheQuotes) {
  std::vector<std::string> texts(std::begin(kStrings), std::end(kStrings));
  texts.push_back(std::string(70000, 'a') + "\"\n\xc3");
  texts.push_back(std::string(70000, '"'));
  texts.push_back(std::string(70000, '\x01'));
  for (const std::string& s : texts) {
    std::string out = "{";
    append_string_body(s, out);
    EXPECT_EQ(out, "{" + reference(json(s)).substr(1, reference(json(s)).size() - 2)) << reference(json(s));
    EXPECT_EQ(compact_text(json(s)), reference(json(s)));
  }
}

}  // namespace tolvo::json
