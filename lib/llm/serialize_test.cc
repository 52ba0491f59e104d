/*
 * Checks the serializer's output as raw text where lengths or order matter, and through the JSON
 * library's parser elsewhere. sample_messages supplies one conversation to the length and
 * wire-form tests; the others build their own strings or requests. Between them they cover
 * lengths, escaping, the shape of each role, optional request fields and tool schemas.
 */
#include "lib/llm/serialize.h"

#include <gtest/gtest.h>

namespace tolvo::llm {
namespace {

using nlohmann::json;

// The wire-form test picks these by index, so a new sample belongs at the end. They include
// quotes, a control byte, ill-formed UTF-8, an image inside a tool result and an assistant message
// with no text.
std::vector<Message> sample_messages() {
  Message assistant{Role::kAssistant,
                    {ReasoningPart{"think", 0, {}}, TextPart{"I'll look."},
                     ToolCall{"call_1", "read", R"({"path":"a.txt"})"}}};
  Message results{Role::kUser,
                  {ToolResultPart{"call_1", {TextPart{"line \"1\"\n\ttab \x01 ctl"}}, "read"},
                   ToolResultPart{"call_2", {TextPart{"see"}, ImagePart{"image/png", "iVBORw0KGgo="}}, "read"}}};
  return {
      Message::system("be brief"),
      Message::user("héllo \xff bad utf-8 \xe2\x82"),
      assistant,
      results,
      Message{Role::kUser, {TextPart{"look"}, ImagePart{"image/jpeg", "/9j/4AAQ"}}},
      Message{Role::kAssistant, {ToolCall{"c", "x", ""}}},
  };
}

TEST(Serialize, CountMatchesTheWrittenBytes) {
  for (const Message& m : sample_messages()) {
    std::string wire = serialize_message(m);
    EXPECT_EQ(message_json_len(m), wire.size()) << wire;
    // The brackets are needed because a user message with two tool results is written as two
    // objects joined by a comma. The parser also rejects ill-formed UTF-8, so this checks the
    // replacement too.
    EXPECT_TRUE(json::accept("[" + wire + "]")) << wire;
  }
  auto all = sample_messages();
  EXPECT_EQ(messages_json_len({}), 2u);
  std::string joined = "[";
  // One comma between messages, to match messages_json_len; the commas inside a message come from
  // serialize_message.
  for (size_t i = 0; i < all.size(); ++i) joined += (i ? "," : "") + serialize_message(all[i]);
  joined += "]";
  EXPECT_EQ(messages_json_len(all), joined.size());
}

TEST(Serialize, EscapesAtEveryOffsetOfTheWordScan) {
  // Each byte that needs care, at every position around two 8-byte words.
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xff", "\xe2\x82"};
  for (const std::string& special : specials) {
    for (size_t at = 0; at < 20; ++at) {
      // With at = 7 a two-byte special straddles the first word boundary, and from 16 on it lies
      // in the tail, which is too short for a whole word.
      const std::string text = std::string(at, 'a') + special + std::string(20 - at, 'b');
      const Message m = Message::user(text);
      const std::string wire = serialize_message(m);
      EXPECT_EQ(message_json_len(m), wire.size()) << at;
      const json parsed = json::parse(wire);
      // The library's own replacing dump makes the expected string, since for some specials the
      // raw text holds ill-formed bytes and couldn't equal the parsed content.
      EXPECT_EQ(parsed["content"], json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace)))
          << "special " << json(special).dump(-1, ' ', true, json::error_handler_t::replace) << " at " << at;
    }
  }
}

TEST(Serialize, WireFormOfMessages) {
  auto all = sample_messages();
  json sys = json::parse(serialize_message(all[0]));
  EXPECT_EQ(sys, json({{"role", "system"}, {"content", "be brief"}}));
  json user = json::parse(serialize_message(all[1]));
  // Two replacements: one for the lone \xff and one for the whole cut-off sequence \xe2\x82, not
  // one per byte.
  EXPECT_EQ(user["content"], "héllo \xef\xbf\xbd bad utf-8 \xef\xbf\xbd");
  json assistant = json::parse(serialize_message(all[2]));
  EXPECT_EQ(assistant["content"], "I'll look.");
  EXPECT_EQ(assistant["reasoning_content"], "think");
  EXPECT_EQ(assistant["tool_calls"][0],
            json({{"id", "call_1"}, {"type", "function"},
                  {"function", {{"name", "read"}, {"arguments", R"({"path":"a.txt"})"}}}}));
  json tools = json::parse("[" + serialize_message(all[3]) + "]");
  // Must stop the test on a mismatch, as the lines below index both objects.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0], json({{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "line \"1\"\n\ttab \x01 ctl"}}));
  EXPECT_EQ(tools[1]["content"][1]["image_url"]["url"], "data:image/png;base64,iVBORw0KGgo=");
  json image = json::parse(serialize_message(all[4]));
  EXPECT_EQ(image["content"][0], json({{"type", "text"}, {"text", "look"}}));
  EXPECT_EQ(image["content"][1]["type"], "image_url");
  json only_call = json::parse(serialize_message(all[5]));
  EXPECT_TRUE(only_call["content"].is_null());
  // Control characters are escaped the way the JSON library writes them.
  EXPECT_NE(serialize_message(all[3]).find("\\u0001"), std::string::npos);
}

TEST(Serialize, RequestBody) {
  Request r;
  r.model = "m";
  r.messages = {Message::user("hi")};
  r.tools = {{"read", "Reads a file", json({{"type", "object"}})}};
  r.tool_choice = ToolChoice::named("read");
  r.max_tokens = 32768;
  r.temperature = 0.5;
  // The model member collides with the request's own field and must vanish, while the other two
  // are merged at the top level.
  r.extra = {{"reasoning", {{"enabled", true}, {"effort", "high"}}}, {"model", "ignored"}, {"session_id", "s"}};
  std::string body = serialize_request(r);
  json j = json::parse(body);
  EXPECT_EQ(j["model"], "m");
  EXPECT_EQ(j["messages"], json::parse(R"([{"role":"user","content":"hi"}])"));
  EXPECT_EQ(j["tools"][0], json::parse(R"({"type":"function","function":{"name":"read",
            "description":"Reads a file","parameters":{"type":"object"}}})"));
  EXPECT_EQ(j["tool_choice"], json::parse(R"({"type":"function","function":{"name":"read"}})"));
  EXPECT_EQ(j["max_tokens"], 32768);
  EXPECT_EQ(j["temperature"], 0.5);
  EXPECT_EQ(j["stream"], true);
  EXPECT_EQ(j["stream_options"]["include_usage"], true);
  EXPECT_EQ(j["reasoning"]["effort"], "high");
  EXPECT_EQ(j["session_id"], "s");
  EXPECT_EQ(body.find("ignored"), std::string::npos);  // extra never overrides the request's own fields

  Request plain;
  plain.model = "m";
  plain.stream = false;
  plain.tool_choice = ToolChoice::none();
  json p = json::parse(serialize_request(plain));
  // Comparing the whole object shows that unset fields, empty tools and stream = false leave no
  // key, while empty messages still give an array.
  EXPECT_EQ(p, json::parse(R"({"model":"m","messages":[],"tool_choice":"none"})"));
}

TEST(Serialize, ToolSchemaKeepsItsKeyOrder) {
  Request r;
  r.model = "m";
  r.tools = {{"read", "d", nlohmann::ordered_json::parse(R"({"type":"object","properties":{"path":{},"limit":{}}})")}};
  // Searched as text because parsing into json sorts the keys and would hide a change;
  // ordered_json keeps path before limit.
  EXPECT_NE(serialize_request(r).find(R"("parameters":{"type":"object","properties":{"path":{},"limit":{}}})"),
            std::string::npos);
}

// A schema's text is made once, when the definition is built, and written
// verbatim into every body: it must be the bytes the body wrote before.
TEST(Serialize, ToolSchemaTextIsTheBodysParameters) {
  struct Case {
    const char* name;
    ToolSchema schema;
    std::string parameters;
  };
  nlohmann::ordered_json bad_utf8 = {{"type", "object"}, {"description", std::string("a\xff\x01")}};
  const Case cases[] = {
      {"ordered keys", nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null]})"), R"({"z":1,"a":[true,null]})"},
      {"unordered input", json{{"type", "object"}}, R"({"type":"object"})"},
      {"no schema", ToolSchema(), R"({"type":"object","properties":{}})"},
      {"null schema", nlohmann::ordered_json(), R"({"type":"object","properties":{}})"},
      {"ill-formed text", bad_utf8, "{\"type\":\"object\",\"description\":\"a\xef\xbf\xbd\\u0001\"}"},
  };
  for (const Case& c : cases) {
    Request r;
    r.model = "m";
    r.tools = {{"t", "d", c.schema}, {"u", "e", c.schema}};
    const std::string body = serialize_request(r);
    // The closing braces pin the end of the schema, so extra bytes after it would fail the match.
    const std::string want = R"("parameters":)" + c.parameters + "}}";
    EXPECT_NE(body.find(R"("name":"t","description":"d",)" + want), std::string::npos) << c.name << ": " << body;
    EXPECT_NE(body.find(R"("name":"u","description":"e",)" + want), std::string::npos) << c.name << ": " << body;
  }
  // A copied definition shares the schema it was built with.
  ToolDefinition a{"t", "d", json{{"type", "object"}}};
  ToolDefinition b = a;
  EXPECT_EQ(&a.parameters.json(), &b.parameters.json());
  // The schema's own text is null; the empty object schema expected in the cases above is put in
  // by serialize_request.
  EXPECT_EQ(ToolSchema().text(), "null");
}

}  // namespace
}  // namespace tolvo::llm
