// Request encoding against golden bytes and against `protoc --encode`, an
// encoder independent of the generated code.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "proto/proto.h"
#include "tests/support/protoc_encode.h"

namespace tolvo {
namespace {

// Gives lower-case two-digit bytes with one space between them and none at the ends, the exact
// form of the golden strings, since the two are compared as text. Bytes 0x0a 0x01 give "0a 01";
// empty input gives "".
std::string hex(std::string_view bytes) {
  std::string s;
  // Room for a space, two digits and the terminating null.
  char buf[4];
  // The unsigned type matters: a signed char of 0xff would be promoted to -1 and print as
  // ffffffff, cut short by the buffer.
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02x", s.empty() ? "" : " ", c);
    s += buf;
  }
  return s;
}

// One message stated three ways; the test holds our encoding against both the golden bytes and
// what protoc makes of the text. The name becomes part of the test's name, so it must be unique
// and made of letters, digits and underscores.
struct Case {
  const char* name;
  std::function<std::string()> encode;  // our encoding
  const char* type;
  const char* text;  // the same message in text format
  const char* golden;
};

// googletest finds this by argument-dependent lookup and shows the case's name on failure instead
// of a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Hides the message type behind a plain function, so that cases of different types fit in one
// table. The message is built when the test calls the function, not when the table is initialized.
template <class M>
std::function<std::string()> enc(std::function<void(M&)> fill) {
  return [fill] {
    M m;
    fill(m);
    std::string s = m.SerializeAsString();
    // The size computed ahead must agree with the bytes written; a mismatch is reported, and the
    // bytes are still returned for comparison.
    EXPECT_EQ(m.ByteSizeLong(), s.size());
    return s;
  };
}

const Case kCases[] = {
    {"all_default_is_empty", enc<proto::GetSessionRequest>([](auto&) {}), "GetSessionRequest", "",
     ""},
    {"empty_strings_and_zero_are_left_out",
     enc<proto::FinalizeMessageRequest>([](auto& m) {
       // These fields have no presence: setting one to its default equals not setting it, so
       // nothing is written.
       m.set_session_id("");
       m.set_completed(false);
       m.set_input_tokens(0);
     }),
     "FinalizeMessageRequest", "", ""},
    {"message_without_fields", enc<proto::ListChannelsRequest>([](auto&) {}), "ListChannelsRequest",
     "", ""},
    {"assistant_reply_carries_fields_1_and_3",
     enc<proto::CreateAssistantMessageRequest>([](auto& m) {
       m.set_session_id("s");
       m.set_parent_message_id("u");
     }),
     "CreateAssistantMessageRequest", "session_id: 's' parent_message_id: 'u'",
     "0a 01 73 1a 01 75"},
    {"optional_empty_string_is_written",
     enc<proto::UpdateMessageStatusRequest>([](auto& m) {
       m.set_session_id("s");
       m.set_message_id("m");
       m.set_status("done");
       // An optional field records that it was set, so the empty value still yields a record: key
       // 22 (field 4, length-delimited), length 00.
       m.set_content("");
     }),
     "UpdateMessageStatusRequest",
     "session_id: 's' message_id: 'm' status: 'done' content: ''",
     "0a 01 73 12 01 6d 1a 04 64 6f 6e 65 22 00"},
    {"optional_false_and_empty_are_written",
     enc<proto::UpdateScheduleRequest>([](auto& m) {
       m.set_schedule_id("s");
       m.set_name("");
       m.set_enabled(false);
     }),
     "UpdateScheduleRequest", "schedule_id: 's' name: '' enabled: false", "0a 01 73 12 00 38 00"},
    {"plain_false_is_not_written",
     enc<proto::CreateScheduleRequest>([](auto& m) {
       m.set_project_id("p");
       // Unlike the optional flag of the case above, this one leaves no trace between fields 1 and
       // 9.
       m.set_enabled(false);
       m.set_schedule_type("prompt");
     }),
     "CreateScheduleRequest", "project_id: 'p' schedule_type: 'prompt'",
     "0a 01 70 4a 06 70 72 6f 6d 70 74"},
    {"optional_zero_int_is_written",
     enc<proto::SearchFactsRequest>([](auto& m) {
       m.set_query("q");
       m.set_limit(0);
     }),
     "SearchFactsRequest", "query: 'q' limit: 0", "12 01 71 18 00"},
    {"repeated_empty_element_is_written",
     enc<proto::PiiTextsRequest>([](auto& m) {
       m.add_texts("a");
       m.add_texts("");
     }),
     "PiiTextsRequest", "texts: 'a' texts: ''", "0a 01 61 0a 00"},
    {"repeated_order_is_kept",
     enc<proto::SearchConnectorsRequest>([](auto& m) {
       m.add_keywords("b");
       m.add_keywords("");
       m.add_keywords("a");
       m.set_session_id("s");
     }),
     "SearchConnectorsRequest", "keywords: 'b' keywords: '' keywords: 'a' session_id: 's'",
     "0a 01 62 0a 00 0a 01 61 12 01 73"},
    {"empty_list_element_message_has_length_0",
     enc<proto::CreateAgentRunRequest>([](auto& m) { m.add_steps(); }), "CreateAgentRunRequest",
     "steps {}", "1a 00"},
    {"optional_empty_message_is_written",
     enc<proto::AskUserRequest>([](auto& m) {
       m.set_question("?");
       // Taking the mutable pointer is enough to mark the submessage present; its record is key 42
       // (field 8) and length 00.
       m.mutable_proposal();
     }),
     "AskUserRequest", "question: '?' proposal {}", "0a 01 3f 42 00"},
    {"negative_int32_takes_ten_bytes",
     enc<proto::WebSearchRequest>([](auto& m) {
       m.set_query("q");
       // A negative int32 is sign-extended to 64 bits before encoding; at seven bits a byte that
       // takes ten bytes, nine ff and a final 01.
       m.set_num_results(-1);
     }),
     "WebSearchRequest", "query: 'q' num_results: -1",
     "12 01 71 18 ff ff ff ff ff ff ff ff ff 01"},
    {"field_numbers_above_15_take_two_byte_keys",
     enc<proto::FinalizeMessageRequest>([](auto& m) {
       m.set_completed(true);
       // 300 is 2 * 128 + 44: the low seven bits go first with the continuation bit, 2c | 80 = ac,
       // then 02.
       m.set_reasoning_tokens(300);
       // The key is the field number shifted left by three: 16 gives 128, which no longer fits in
       // seven bits and becomes 80 01.
       m.set_aux_16(1);
       m.set_aux_17(2);
     }),
     "FinalizeMessageRequest", "completed: true reasoning_tokens: 300 aux_16: 1 aux_17: 2",
     "28 01 68 ac 02 80 01 01 88 01 02"},
    {"fixed_true_flags_close_the_request",
     enc<proto::CallMcpToolRequest>([](auto& m) {
       m.set_server_id("x");
       m.set_tool_name("t");
       m.set_aux_6(true);
       m.set_aux_7(true);
     }),
     "CallMcpToolRequest", "server_id: 'x' tool_name: 't' aux_6: true aux_7: true",
     "0a 01 78 22 01 74 30 01 38 01"},
    {"branch_lookup_carries_fields_1_2_6",
     enc<proto::GitSessionInitRequest>([](auto& m) {
       m.set_project_id("p");
       m.set_session_id("s");
       // The length byte 11 is hexadecimal for these 17 characters.
       m.set_base_commit_sha("__lookup_branch__");
     }),
     "GitSessionInitRequest",
     "project_id: 'p' session_id: 's' base_commit_sha: '__lookup_branch__'",
     "0a 01 70 12 01 73 32 11 5f 5f 6c 6f 6f 6b 75 70 5f 62 72 61 6e 63 68 5f 5f"},
    {"true_bool_is_varint_1",
     enc<proto::GetProjectFilesMetadataRequest>([](auto& m) { m.set_include_content(true); }),
     "GetProjectFilesMetadataRequest", "include_content: true", "10 01"},
    {"int32_and_high_tags_of_canvas_save",
     enc<proto::SaveCanvasRequest>([](auto& m) {
       m.set_canvas_id("c");
       // Field 13 gives key 68 and field 14, length-delimited, gives 72: both still fit in one
       // byte.
       m.set_base_version(3);
       m.set_icon("i");
     }),
     "SaveCanvasRequest", "canvas_id: 'c' base_version: 3 icon: 'i'", "0a 01 63 68 03 72 01 69"},
};

class EncodeTest : public testing::TestWithParam<Case> {};

TEST_P(EncodeTest, MatchesGoldenAndProtoc) {
  const Case& c = GetParam();
  const std::string ours = c.encode();
  // Does not stop the test, so one run shows whether ours differs from the golden bytes, from
  // protoc or from both.
  EXPECT_EQ(hex(ours), c.golden);
  Result<std::string> theirs = test_support::protoc_encode(c.type, c.text);
  // Must stop here on failure: the next line dereferences the result.
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(hex(ours), hex(*theirs));
}

INSTANTIATE_TEST_SUITE_P(Requests, EncodeTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Looks the service up through the file descriptor of one of its messages, so no stub is needed.
// The count is exact: adding or removing a method in the proto file means changing it here.
TEST(ServiceTest, MethodsAreNamedAsTheServiceNamesThem) {
  const auto* service =
      proto::GetSessionRequest::descriptor()->file()->FindServiceByName("WorkspaceManager");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->full_name(), "agent.WorkspaceManager");
  EXPECT_EQ(service->method_count(), 64);
  // Lookup is case-sensitive, and the service spells both MCP and Mcp.
  for (const char* name : {"ListMCPTools", "CallMCPTool", "AuthorizeMcpTool"}) {
    EXPECT_NE(service->FindMethodByName(name), nullptr) << name;
  }
  // Every method must be unary: one request, one response.
  for (int i = 0; i < service->method_count(); ++i) {
    EXPECT_FALSE(service->method(i)->client_streaming());
    EXPECT_FALSE(service->method(i)->server_streaming());
  }
}

}  // namespace
}  // namespace tolvo
