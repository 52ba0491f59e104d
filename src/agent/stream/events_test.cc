/*
 * Checks the cut of long tool texts and the exact JSON of the events, then that a final answer is
 * moved into its event without a copy. The JSON is compared as dumped text, because the key order
 * is part of what is tested.
 */
#include "src/agent/stream/events.h"

#include <gtest/gtest.h>

namespace tolvo::agent::stream {
namespace {

// 8192 bytes are exactly the limit and pass unchanged. The last case has 8191 + 2 + 1 = 8194 bytes
// and keeps 8191, so the note says 3 although only two characters are gone: the count is in bytes.
TEST(PublishedTextCut, KeepsWholeCharactersAndCountsBytes) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(9000, 'a'), std::string(8192, 'a') + "\n...[truncated 808 chars]"},
      {std::string(10000, 'a'), std::string(8192, 'a') + "\n...[truncated 1808 chars]"},
      // "é" is two bytes and straddles byte 8192: it is left out whole.
      {std::string(8191, 'a') + "é" + "b", std::string(8191, 'a') + "\n...[truncated 3 chars]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_published_text(c.text), c.want) << c.text.size();
}

TEST(PublishedEvents, KeyOrder) {
  // Takes the add_ step as a parameter, so each case goes through the same sequence of ids, keys
  // and wrapper.
  auto make = [](auto add) {
    json::OrderedJson data = event_data("s", "m");
    add(data);
    return json::dump(event_object("k", std::move(data)));
  };
  EXPECT_EQ(make([](auto& d) { add_start(d, "u1"); }), R"({"type":"k","data":{"session_id":"s","message_id":"m","in_reply_to":"u1"}})");
  EXPECT_EQ(make([](auto& d) { add_start(d, ""); }), R"({"type":"k","data":{"session_id":"s","message_id":"m"}})");
  EXPECT_EQ(make([](auto& d) { add_tool_running(d, "c", "read", "{}"); }),
            R"({"type":"k","data":{"session_id":"s","message_id":"m","tool_call_id":"c","tool_name":"read",)"
            R"("tool_arguments":"{}","tool_status":"running"}})");
  // An empty tool name and empty arguments are still written, unlike an empty in_reply_to.
  EXPECT_EQ(make([](auto& d) { add_tool_finished(d, "c", "", "", "out", "denied", 7); }),
            R"({"type":"k","data":{"session_id":"s","message_id":"m","tool_call_id":"c","tool_name":"",)"
            R"("tool_arguments":"","content":"out","tool_status":"denied","duration_ms":7}})");
  EXPECT_EQ(make([](auto& d) { add_end_success(d, "done", 3, 4); }),
            R"({"type":"k","data":{"session_id":"s","message_id":"m","content":"done","success":true,)"
            R"("input_tokens":3,"output_tokens":4}})");
  EXPECT_EQ(make([](auto& d) { add_end_failure(d, "boom"); }),
            R"({"type":"k","data":{"session_id":"s","message_id":"m","success":false,"error":"boom"}})");
}

// The final answer goes into its event without a copy: the members after it,
// and a child run's parent link, find room in the object.
TEST(PublishedEvents, TheAnswerIsMovedInOnce) {
  json::OrderedJson data = event_data("s", "m");
  // At 1 MiB the text is far too long for a string's internal buffer, so it lies on the heap. A
  // move keeps that address and a copy would get another.
  std::string answer(1 << 20, 'a');
  const char* bytes = answer.data();
  add_end_success(data, std::move(answer), 3, 4);
  // These four keys and the four from add_end_success fill the eight members reserved there.
  for (const char* key : {"parent_session_id", "parent_message_id", "subagent_name", "subagent_title"}) data[key] = "p";
  // get_ref refers to the stored string itself; fetching it by value would compare the address of
  // a copy.
  EXPECT_EQ(data["content"].get_ref<const std::string&>().data(), bytes);
}

}  // namespace
}  // namespace tolvo::agent::stream
