/*
 * Feeds event streams to the reader in pieces of many sizes and compares the events that come out.
 * The cases cover the line rules, line ends at many offsets, a CRLF cut in two, and the size limit
 * with the lasting failure it causes.
 */
#include "lib/http/sse.h"

#include <gtest/gtest.h>

namespace tolvo::http {
namespace {

// Uses a new reader for each call, so no state passes between runs. The size must be above zero or
// the loop would not advance; substr shortens the last piece.
std::vector<SseEvent> read_in_chunks(std::string_view body, size_t size) {
  SseReader reader;
  std::vector<SseEvent> out;
  for (size_t i = 0; i < body.size(); i += size) EXPECT_TRUE(reader.feed(body.substr(i, size), &out));
  reader.finish();
  return out;
}

// The same events must come out whether the body arrives byte by byte or whole, which exercises
// both the carried line and the view into the chunk.
TEST(SseReader, LineRulesHoldForEveryChunkSize) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;  // (event, data)
  };
  const std::vector<Case> cases = {
      {"lf", "data: a\n\ndata: b\n\n", {{"", "a"}, {"", "b"}}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"", "a"}, {"", "b"}}},
      {"cr", "data: a\r\rdata: b\r\r", {{"", "a"}, {"", "b"}}},
      {"comments and keep-alives", ": ping\n\n:\ndata: x\n: mid\n\n", {{"", "x"}}},
      {"multi-line data", "data: one\ndata:two\ndata:  three\n\n", {{"", "one\ntwo\n three"}}},
      {"event and unknown fields", "event: err\nid: 7\nretry: 5\ndata: {}\n\n", {{"err", "{}"}}},
      {"field without colon", "data\n\n", {{"", ""}}},
      {"blank lines without data", "\n\n\r\n", {}},
      {"unterminated event dropped", "data: a\n\ndata: tail", {{"", "a"}}},
      {"done sentinel", "data: [DONE]\n\n", {{"", "[DONE]"}}},
  };
  for (const Case& c : cases) {
    for (size_t size = 1; size <= c.body.size(); ++size) {
      auto events = read_in_chunks(c.body, size);
      // ASSERT stops the test here on a mismatch, since the loop below indexes want by the
      // position in events.
      ASSERT_EQ(events.size(), c.want.size()) << c.name << " size " << size;
      for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, c.want[i].first) << c.name << " size " << size;
        EXPECT_EQ(events[i].data, c.want[i].second) << c.name << " size " << size;
      }
    }
  }
}

// Line ends are found many bytes at a time: put each kind at every offset of
// long lines, read whole and in pieces that cut the blocks.
TEST(SseReader, LineEndsAtEveryOffsetOfLongLines) {
  for (std::string end : {"\n", "\r", "\r\n"}) {
    // Lengths up to 139 span two 64-byte blocks and a remainder, so line ends fall in the wide
    // scan, the 16-byte scan and the byte loop.
    for (size_t n = 0; n < 140; ++n) {
      std::string a(n, 'a'), b(n / 2, 'b');
      // The first event joins two data lines, the second of them without the optional space. The
      // long comment must add nothing, so "z" stands alone.
      std::string body = "data: " + a + end + "data:" + b + end + end + ": " + a + end + "data: z" + end + end;
      // Pieces of 7 bytes are too short for a 16-byte block, while 16 and 64 match the block
      // sizes.
      for (size_t size : {body.size(), size_t{7}, size_t{16}, size_t{64}}) {
        auto events = read_in_chunks(body, size);
        ASSERT_EQ(events.size(), 2u) << n << " size " << size;
        EXPECT_EQ(events[0].data, a + "\n" + b) << n << " size " << size;
        EXPECT_EQ(events[1].data, "z") << n << " size " << size;
      }
    }
  }
}

TEST(SseReader, CrlfSplitAcrossChunksIsOneLineEnd) {
  SseReader reader;
  std::vector<SseEvent> out;
  ASSERT_TRUE(reader.feed("data: a\r", &out));
  // The LF completes the CR of the chunk before; the CR that follows ends a blank line and
  // releases "a". Its own LF opens the next chunk and is skipped in turn.
  ASSERT_TRUE(reader.feed("\n\r", &out));
  ASSERT_TRUE(reader.feed("\ndata: b\r\n\r\n", &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data, "a");
  EXPECT_EQ(out[1].data, "b");
  EXPECT_TRUE(is_done_sentinel("[DONE]"));
  // The match is exact: the reader has already dropped the optional space, so one left in the data
  // is content.
  EXPECT_FALSE(is_done_sentinel(" [DONE]"));
}

TEST(SseReader, LineOrEventPastTheLimitFailsTheStream) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* error;  // empty: no failure
  };
  // "data: " takes 6 of the 16 bytes, so ten digits just fit and an eleventh character fails. In
  // the split case 11 + 5 bytes reach the limit and "X" passes it.
  const std::vector<Case> cases = {
      {"line at the limit", {"data: 0123456789", "\n\n"}, ""},
      {"unended line over several chunks", {"data: 01234", "56789", "X"}, "server-sent line longer than 16 bytes"},
      {"long line inside one chunk", {"data: 0123456789X\n"}, "server-sent line longer than 16 bytes"},
      {"event of many short lines", {"data: 0123\n", "data: 4567\n", "data: 89ab\n", "data: cdef\n"},
       "server-sent event longer than 16 bytes"},
  };
  for (const Case& c : cases) {
    SseReader reader(16);
    std::vector<SseEvent> out;
    Status last;
    for (const std::string& chunk : c.chunks) {
      last = reader.feed(chunk, &out);
      // Stops at the first failure, so the later feed tests that the error is kept.
      if (!last) break;
    }
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(last) << c.name;
      continue;
    }
    ASSERT_FALSE(last) << c.name;
    EXPECT_EQ(last.error().message(), c.error) << c.name;
    // The stream stays failed: a later, harmless chunk cannot revive it.
    Status again = reader.feed("data: x\n\n", &out);
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().message(), c.error) << c.name;
    // The extra feed holds a complete event, so an empty list shows that a failed reader delivers
    // nothing.
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

}  // namespace
}  // namespace tolvo::http
