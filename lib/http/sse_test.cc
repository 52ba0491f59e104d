#include "lib/http/sse.h"

#include <gtest/gtest.h>

namespace tolvo::http {
namespace {

std::vector<SseEvent> read_in_chunks(std::string_view body, size_t size) {
  SseReader reader;
  std::vector<SseEvent> out;
  for (size_t i = 0; i < body.size(); i += size) reader.feed(body.substr(i, size), &out);
  reader.finish();
  return out;
}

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
      ASSERT_EQ(events.size(), c.want.size()) << c.name << " size " << size;
      for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, c.want[i].first) << c.name << " size " << size;
        EXPECT_EQ(events[i].data, c.want[i].second) << c.name << " size " << size;
      }
    }
  }
}

TEST(SseReader, CrlfSplitAcrossChunksIsOneLineEnd) {
  SseReader reader;
  std::vector<SseEvent> out;
  reader.feed("data: a\r", &out);
  reader.feed("\n\r", &out);
  reader.feed("\ndata: b\r\n\r\n", &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data, "a");
  EXPECT_EQ(out[1].data, "b");
  EXPECT_TRUE(is_done_sentinel("[DONE]"));
  EXPECT_FALSE(is_done_sentinel(" [DONE]"));
}

}  // namespace
}  // namespace tolvo::http
