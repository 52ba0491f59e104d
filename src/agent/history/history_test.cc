/*
 * Checks conversion through short tags made from each message's parts, so that a whole history can
 * be compared as a list of strings. Small builders write the rows in their stored JSON form, and
 * `cold` runs the conversion without cache or images, and without skills unless a case passes
 * some. Later cases take the warm path, the readers and writer of stored rows, the byte cuts, and
 * the estimates, which are held against a sum taken over the full conversion. Expected notes and
 * wrappers are spelled out, so a change of their wording fails here.
 */
#include "src/agent/history/history.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/agent/history/clear_testing.h"
#include "src/agent/history/persisted.h"

namespace tolvo::agent::history {
namespace {

TEST(TruncateToolResult, KeepsTextsUpToTheLimit) {
  EXPECT_EQ(truncate_tool_result("", 0), "");
  EXPECT_EQ(truncate_tool_result(std::string(65536, 'a'), 65536), std::string(65536, 'a'));
}

TEST(TruncateToolResult, CutsOnACharacterBoundaryAndNamesWholeLengthAndLimit) {
  // A 4-byte character straddles the limit: bytes 65534..65537.
  const std::string text = std::string(65534, 'a') + "\xF0\x9F\x98\x80" + std::string(4462, 'b');
  ASSERT_EQ(text.size(), 70000u);
  EXPECT_EQ(truncate_tool_result(text, 65536),
            std::string(65534, 'a') +
                "\n…[tool result truncated 70000 → 65536 chars; re-run the tool for the rest]");

  // The limit right after the character keeps it whole.
  EXPECT_EQ(truncate_tool_result(text, 65538).substr(0, 65539),
            std::string(65534, 'a') + "\xF0\x9F\x98\x80" + "\n");
}

}  // namespace
}  // namespace tolvo::agent::history

namespace tolvo::agent::history {
namespace {

using session::MessageRole;
using Role = llm::Role;

// counted_message stores the text's token count in the row, which the estimate cases below rely on
// and then raise by hand.
session::SessionMessage row(std::string id, MessageRole role, std::string content, std::string user_id = "",
                            std::string sent_at = "") {
  return session::counted_message(std::move(id), role, std::move(content), "", std::move(user_id),
                                  std::move(sent_at));
}

// `args` is pasted in as raw JSON: "null" gives a JSON null, and an id or name with a quote would
// break the row.
std::string call_row(std::string id, std::string name, std::string args = "{\"path\":\"a\"}") {
  return "{\"tool_call_id\":\"" + id + "\",\"tool_name\":\"" + name + "\",\"arguments\":" + args + "}";
}

// Goes through the real writer, so the output text is escaped as in a stored row.
std::string result_row(std::string id, std::string output) {
  return write_tool_result({std::move(id), "completed", std::move(output)});
}

std::vector<llm::Message> cold(const session::Session& s, std::span<const skills::Skill> skills = {}) {
  return to_model_messages(s, skills, std::nullopt, std::nullopt, {}, false, test_clearable);
}

// The message's parts as short tags: "text:…", "call:id/name/args", "result:id/name/text".
std::vector<std::string> tags(const llm::Message& m) {
  std::vector<std::string> out;
  for (const llm::Part& p : m.parts) {
    if (const auto* t = std::get_if<llm::TextPart>(&p)) out.push_back("text:" + t->text);
    if (const auto* c = std::get_if<llm::ToolCall>(&p)) out.push_back("call:" + c->id + "/" + c->name + "/" + c->arguments);
    if (const auto* r = std::get_if<llm::ToolResultPart>(&p)) {
      out.push_back("result:" + r->call_id + "/" + r->name + "/" + std::get<llm::TextPart>(r->content.at(0)).text);
    }
  }
  return out;
}

// Thirteen rows become nine messages: a1 joins the call of t1, a2 goes with t4, which has no tool
// name, and r3 does not parse. The result for zz has no call and still stays.
TEST(ToModelMessages, RowShapes) {
  session::Session s;
  s.messages = {
      row("u1", MessageRole::User, "hi"),
      row("a1", MessageRole::Assistant, "let me look"),
      row("t1", MessageRole::ToolCall, call_row("c1", "read")),
      row("r1", MessageRole::ToolResult, result_row("c1", "file")),
      row("s1", MessageRole::System, "be brief"),
      row("t2", MessageRole::ToolCall, call_row("c2", "grep", "null")),
      row("t3", MessageRole::ToolCall, "{\"tool_call_id\":\"c3\",\"tool_name\":\"grep\"}"),
      row("a2", MessageRole::Assistant, "dropped with its broken call"),
      row("t4", MessageRole::ToolCall, "{\"tool_call_id\":\"c4\"}"),
      row("r2", MessageRole::ToolResult, result_row("zz", "orphan")),
      row("r3", MessageRole::ToolResult, "not json"),
      row("a3", MessageRole::Assistant, "done"),
      row("u2", MessageRole::User, "thanks"),
  };
  const auto out = cold(s);
  ASSERT_EQ(out.size(), 9u);
  // The system row comes fifth in the history and first here.
  EXPECT_EQ(out[0].role, Role::kSystem);
  EXPECT_THAT(tags(out[0]), testing::ElementsAre("text:be brief"));
  EXPECT_THAT(tags(out[1]), testing::ElementsAre("text:hi"));
  EXPECT_THAT(tags(out[2]), testing::ElementsAre("text:let me look", "call:c1/read/{\"path\":\"a\"}"));
  EXPECT_THAT(tags(out[3]), testing::ElementsAre("result:c1/read/file"));
  EXPECT_THAT(tags(out[4]), testing::ElementsAre("call:c2/grep/{}"));
  EXPECT_THAT(tags(out[5]), testing::ElementsAre("call:c3/grep/{}"));
  EXPECT_THAT(tags(out[6]), testing::ElementsAre("result:zz/unknown_tool/orphan"));
  // a3 is followed by a user row, so its text stands as a message of its own.
  EXPECT_EQ(out[7].role, Role::kAssistant);
  EXPECT_THAT(tags(out[7]), testing::ElementsAre("text:done"));
  EXPECT_THAT(tags(out[8]), testing::ElementsAre("text:thanks"));
}

// Without ids the result cannot find its call: each side draws its own UUID, so the tool name is
// lost.
TEST(ToModelMessages, EmptyIdsGetFreshUuidsAndLongResultsAreCut) {
  session::Session s;
  s.messages = {row("t1", MessageRole::ToolCall, call_row("", "read")),
                row("r1", MessageRole::ToolResult, result_row("", std::string(70000, 'x')))};
  const auto out = cold(s);
  ASSERT_EQ(out.size(), 2u);
  const auto& call = std::get<llm::ToolCall>(out[0].parts[0]);
  const auto& result = std::get<llm::ToolResultPart>(out[1].parts[0]);
  EXPECT_EQ(call.id.size(), 36u);
  EXPECT_EQ(result.call_id.size(), 36u);
  EXPECT_NE(call.id, result.call_id);
  EXPECT_EQ(result.name, "unknown_tool");
  EXPECT_EQ(std::get<llm::TextPart>(result.content[0]).text,
            std::string(65536, 'x') + "\n…[tool result truncated 70000 → 65536 chars; re-run the tool for the rest]");
}

TEST(SenderPrefix, Forms) {
  const std::map<std::string, std::string> people{{"u1", "<PERSON_1>"}};
  struct Case {
    const char* user, *sent, *want;
  } cases[] = {
      {"u1", "2026-01-02 10:00", "@u1 (<PERSON_1>) [2026-01-02 10:00]: "},
      {"u2", "", "@u2: "},
      {"", "2026-01-02 10:00", "[2026-01-02 10:00] "},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sender_prefix(people, c.user, c.sent), c.want) << c.user << c.sent;

  // The same prefix through the whole conversion, where the content also loses its skill
  // reference.
  session::Session s;
  s.person_placeholders = people;
  s.messages = {row("u", MessageRole::User, "see <<skill:ops/deploy>>now", "u1", "t")};
  EXPECT_THAT(tags(cold(s)[0]), testing::ElementsAre("text:@u1 (<PERSON_1>) [t]: see now"));
}

TEST(SkillRows, OldestOfANameStaysAndTheBudgetFavoursTheNewest) {
  // Each row renders to about 20,020 bytes: the four newest fit the 100,000
  // budget, the two oldest do not.
  const std::string body(19990, 'b');
  const std::vector<skills::Skill> run_skills{{"a", "d", body, "internal://a"}, {"b", "d", body, "internal://b"},
                                              {"c", "d", body, "internal://c"}};
  session::Session s;
  s.messages = {row("k1", MessageRole::Skill, "a"), row("k2", MessageRole::Skill, "b"),
                row("k3", MessageRole::Skill, "a"), row("k4", MessageRole::Skill, "c"),
                row("k5", MessageRole::Skill, "b"), row("k6", MessageRole::Skill, "c")};
  // From k6 back to k3 each row takes 20,016 bytes, 80,064 together, which leaves 19,936: too
  // little for k2, and k1 is then omitted as well. Names are shown at their oldest row, so a and b
  // appear as k1 and k2, both omitted, and c as k4, in full.
  const auto out = cold(s, run_skills);
  ASSERT_EQ(out.size(), 3u);  // repeated names are skipped, but counted against the budget
  const std::string omitted =
      "<skill name=\"a\">\n(skill content omitted to save context; already loaded. Use load_skill path= for bundled "
      "files.)\n</skill>";
  EXPECT_THAT(tags(out[0]), testing::ElementsAre("text:" + omitted));
  // Index 13 is the skill's name, right after the opening quote.
  EXPECT_THAT(tags(out[1]), testing::ElementsAre("text:" + omitted.substr(0, 13) + "b" + omitted.substr(14)));
  EXPECT_THAT(tags(out[2]), testing::ElementsAre("text:<skill name=\"c\">\n" + body + "\n</skill>"));
}

TEST(SkillMarkers, ExpandAndCap) {
  // A body of exactly 20000 bytes is kept as it is; one more byte brings the note.
  EXPECT_EQ(cap_skill_markdown("x", std::string(20000, 'a')), std::string(20000, 'a'));
  EXPECT_EQ(cap_skill_markdown("x", std::string(20001, 'a')),
            std::string(20000, 'a') + "\n\n…[truncated; use load_skill path= to read remaining sections and bundled files]");
  // 167 is the byte length of the built-in note, in which the ellipsis counts as three.
  EXPECT_EQ(cap_skill_markdown("__internal_x", std::string(20001, 'a')).size(), 20000u + 167u);

  const std::string unavailable = "<skill name=\"../../x/y\">\n(skill content unavailable)\n</skill>";
  // The name has slashes but is no valid catalog path, so it is refused before a file path is
  // built from it.
  EXPECT_EQ(expand_skill_marker("../../x/y", {}, std::filesystem::path(testing::TempDir())), unavailable);
  EXPECT_EQ(expand_skill_marker("ops/deploy", {}, std::nullopt),
            "<skill name=\"ops/deploy\">\n(skill content unavailable)\n</skill>");
  // The body loses its outer blanks, and a run skill's tag has no version.
  const std::vector<skills::Skill> run_skills{{"deploy", "d", "  Do it.\n", "internal://deploy"}};
  EXPECT_EQ(expand_skill_marker("deploy", run_skills, std::nullopt), "<skill name=\"deploy\">\nDo it.\n</skill>");

  const std::filesystem::path cache = std::filesystem::path(testing::TempDir()) / "skill-cache";
  std::filesystem::create_directories(cache / "ops/deploy");
  // The front matter between the dashes is left out of the body, and the version comes from the
  // file beside it.
  std::ofstream(cache / "ops/deploy/SKILL.md") << "---\nname: deploy\n---\nCached body\n";
  std::ofstream(cache / "ops/deploy/.tolvo-version") << "4";
  EXPECT_THAT(expand_skill_marker("ops/deploy", {}, cache),
              testing::StartsWith("<skill name=\"ops/deploy\" version=\"4\">\nCached body\n"));
  std::filesystem::remove_all(cache);

  session::Session s;
  // " a " and "a" are one name after trimming, and a blank one is no name.
  s.messages = {row("1", MessageRole::Skill, " a "), row("2", MessageRole::User, "x"), row("3", MessageRole::Skill, "a"),
                row("4", MessageRole::Skill, " "), row("5", MessageRole::Skill, "b")};
  EXPECT_THAT(unique_skill_marker_names(s.messages), testing::ElementsAre("a", "b"));
}

TEST(WarmHistory, ReusesTheTranscriptOnlyWhileItFits) {
  session::Session s;
  s.messages = {row("u1", MessageRole::User, "first"), row("a1", MessageRole::Assistant, "answer")};
  // Worded unlike the row, so that the output shows whether the transcript or the row was used.
  const std::vector<llm::Message> seen{llm::Message::user("first (as the model saw it)"),
                                       {Role::kAssistant, {llm::ReasoningPart{"hm", 0, "sig"}, llm::TextPart{"answer"}}}};
  // Must come before the next two rows are added: the transcript then covers u1 and a1, and the
  // rest counts as new.
  s.set_model_transcript(seen);
  s.messages.push_back(row("k1", MessageRole::Skill, "deploy"));
  s.messages.push_back(row("u2", MessageRole::User, "next <<file:a.png>>", "u9"));
  const std::vector<skills::Skill> run_skills{{"deploy", "d", "Do it.", "internal://deploy"}};

  // A root and vision are given, yet the image reference of the added row stays text on the warm
  // path.
  const auto warm =
      model_history_for_run(s, run_skills, std::nullopt, std::filesystem::path("/nonexistent"), {}, true, test_clearable);
  ASSERT_EQ(warm.size(), 4u);
  EXPECT_THAT(tags(warm[0]), testing::ElementsAre("text:first (as the model saw it)"));
  // The conversion of rows makes no reasoning parts, so the signature can only come from the
  // transcript.
  const auto& reasoning = std::get<llm::ReasoningPart>(warm[1].parts[0]);
  EXPECT_EQ(reasoning.signature, "sig");
  EXPECT_THAT(tags(warm[2]), testing::ElementsAre("text:<skill name=\"deploy\">\nDo it.\n</skill>"));
  EXPECT_THAT(tags(warm[3]), testing::ElementsAre("text:@u9: next <<file:a.png>>"));

  // Each change makes the transcript unfit. Deleting a1 leaves k1 at its index, so the ids differ;
  // the new assistant and tool rows are kinds that cannot be appended.
  struct Case {
    const char* name;
    std::function<void(session::Session&)> change;
  } refused[] = {
      {"last covered row deleted", [](session::Session& t) { t.messages.erase(t.messages.begin() + 1); }},
      {"new assistant row", [](session::Session& t) { t.messages.push_back(row("a2", MessageRole::Assistant, "x")); }},
      {"new tool row", [](session::Session& t) { t.messages.push_back(row("r", MessageRole::ToolResult, "{}")); }},
      {"no transcript", [](session::Session& t) { t.model_transcript.reset(); }},
  };
  for (const Case& c : refused) {
    session::Session t = s.clone();
    c.change(t);
    const auto out = model_history_for_run(t, run_skills, std::nullopt, std::nullopt, {}, false, test_clearable);
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_THAT(tags(out[0]), testing::ElementsAre("text:first")) << c.name;
  }
}

// Stored rows may be objects or arrays with the fields by position. An unknown field is ignored,
// while a missing tool name, a repeated field or a bare number is refused.
TEST(PersistedRows, ReadersAndWriter) {
  struct Case {
    const char* content;
    const char* error;  // nullptr: parses
  } calls[] = {
      {R"({"tool_call_id":"c","tool_name":"read","arguments":{"a":1},"extra":true})", nullptr},
      {R"(["c","read"])", nullptr},
      {R"({"tool_call_id":"c"})", "missing field `tool_name`"},
      {R"({"tool_call_id":"c","tool_name":"a","tool_name":"b"})", "duplicate field `tool_name`"},
      {R"(["c"])", "missing field `tool_name`"},
      {R"(7)", "invalid type"},
  };
  for (const Case& c : calls) {
    const auto r = read_tool_call(c.content);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.content;
    } else {
      ASSERT_FALSE(r) << c.content;
      EXPECT_THAT(r.error().message(), testing::HasSubstr(c.error)) << c.content;
    }
  }
  EXPECT_EQ(read_tool_result(R"(["c"])")->status, "");
  EXPECT_EQ(read_tool_result(R"(["c","paused","out"])")->output, "out");
  EXPECT_FALSE(read_tool_result(R"({"tool_call_id":"c","status":"a","status":"b"})"));
  // The byte FF is not valid UTF-8 and is written as U+FFFD, EF BF BD, so the row stays readable
  // JSON.
  EXPECT_EQ(write_tool_result({"c", "completed", "a\"b\xFF"}),
            "{\"tool_call_id\":\"c\",\"status\":\"completed\",\"output\":\"a\\\"b\xEF\xBF\xBD\"}");
  EXPECT_EQ(parse_persisted_tool_result(R"({"tool_call_id":"c","output":"o"})"), (std::pair<std::string, std::string>{"c", "o"}));
}

TEST(CompactionTranscriptLine, CutsWithoutNote) {
  EXPECT_EQ(compaction_transcript_line("user", "hi"), "user: hi");
  // 65537 bytes: the limit of 65536 falls between the two bytes of the last character, which is
  // dropped whole.
  const std::string text = std::string(65535, 'a') + "\xC3\xA9";
  EXPECT_EQ(compaction_transcript_line("assistant", text), "assistant: " + std::string(65535, 'a'));
}

}  // namespace
}  // namespace tolvo::agent::history

#include "src/agent/history/clear.h"
#include "src/agent/history/estimate.h"

namespace tolvo::agent::history {
namespace {

// Every byte cut keeps whole characters: a 4-byte character straddles each limit.
TEST(ByteCuts, NeverSplitACharacter) {
  const std::string four = "\xF0\x9F\x98\x80";
  // The character starts two bytes before the limit and ends two after it, so a correct cut keeps
  // limit - 2 bytes.
  const auto straddling = [&](size_t limit) { return std::string(limit - 2, 'a') + four + "tail"; };
  const std::string kept_65534 = std::string(65534, 'a');

  EXPECT_EQ(truncate_tool_result(straddling(65536), 65536).substr(0, 65535), kept_65534 + "\n");
  EXPECT_EQ(compaction_transcript_line("user", straddling(65536)), "user: " + kept_65534);
  EXPECT_EQ(cap_skill_markdown("x", straddling(20000)),
            std::string(19998, 'a') + "\n\n…[truncated; use load_skill path= to read remaining sections and bundled files]");
  // 1998 + 4 + 4 = 2006 bytes, and the note names the limit although only 1998 were kept.
  EXPECT_EQ(truncate_tool_result(straddling(2000), 2000),
            std::string(1998, 'a') + "\n…[tool result truncated 2006 → 2000 chars; re-run the tool for the rest]");
  // The placeholder's arguments summary: compact JSON cut at 200 bytes.
  const std::string args = "{\"q\":\"" + std::string(192, 'a') + four + "\"}";
  // The opening {"q":" takes 6 bytes and the letters 192, so the character starts at 198 and the
  // cut at 200 goes back there.
  EXPECT_EQ(cleared_placeholder("grep", args),
            std::string(kClearedPrefix) + " — grep " + args.substr(0, 198) +
                "…. If you still need it and the call only reads data, call it again.]");
}

// A model text taken unchanged from a row counts the row's tokens: the texts
// are neither copied nor counted again, and a row's count stands for its text
// (a count other than the text's shows through).
TEST(ModelFacingEstimate, TakesTheRowsCountsForTheirUnchangedTexts) {
  const auto prose = [](std::string word) {
    std::string out;
    while (out.size() < 3000) out += word;
    return out;
  };
  session::Session s;
  s.context_window = 1000000;  // the clear pass counts every message and clears nothing
  s.overhead_tokens = 5;
  s.messages = {row("s", MessageRole::System, prose("rules ")),
                row("u", MessageRole::User, "Hi"),
                row("a1", MessageRole::Assistant, prose("thinking ")),
                row("c", MessageRole::ToolCall, call_row("c1", "read")),
                row("r", MessageRole::ToolResult, result_row("c1", prose("data "))),
                row("a2", MessageRole::Assistant, prose("answer "))};
  // The overhead of 5, then each message of the full conversion: the estimate has to reach the
  // same sum by its shorter way.
  uint64_t plain = 5;
  for (const llm::Message& m : cold(s)) plain += estimate_message_tokens(m);
  EXPECT_EQ(estimate_model_facing_tokens(s, {}, std::nullopt, test_clearable), plain);

  s.messages[0].tokens += 1;     // system
  s.messages[2].tokens += 10;    // assistant text joined to its call
  s.messages[5].tokens += 100;   // final answer
  s.messages[4].tokens += 1000;  // a tool result is cut and wrapped: counted anew
  // 1 + 10 + 100 = 111; the 1000 added to the tool result's count does not show.
  EXPECT_EQ(estimate_model_facing_tokens(s, {}, std::nullopt, test_clearable), plain + 111);

  session::Session verbatim;
  verbatim.context_window = 1000000;
  verbatim.messages = {s.messages[0], s.messages[5]};
  // Both rows are taken unchanged and there is no summary to count, so the estimate comes from
  // stored numbers alone.
  const uint64_t before = tokenizer_calls();
  estimate_model_facing_tokens(verbatim, {}, std::nullopt, test_clearable);
  EXPECT_EQ(tokenizer_calls(), before);
}

// The texts left out still weigh in the clearing: over windows where clearing
// old results is due only with the answer counted, the estimate is that of the
// full conversion.
TEST(ModelFacingEstimate, MatchesTheFullConversionWhereTheAnswerDecidesTheClearing) {
  session::Session s;
  s.overhead_tokens = 5;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "c" + std::to_string(i);
    s.messages.push_back(row(id, MessageRole::ToolCall, call_row(id, "read")));
    std::string data;
    while (data.size() < 6000) data += " data " + id;
    s.messages.push_back(row(id + "r", MessageRole::ToolResult, result_row(id, data)));
  }
  std::string answer;
  while (answer.size() < 40000) answer += "the long answer goes on ";
  s.messages.push_back(row("a", MessageRole::Assistant, answer));
  const auto full = [](const session::Session& in) {
    uint64_t sum = *in.overhead_tokens;
    for (const llm::Message& m : cold(in)) sum += estimate_message_tokens(m);
    return sum;
  };
  int cleared_windows = 0;
  for (uint64_t window = 8000; window <= 40000; window += 1000) {
    s.context_window = window;
    const uint64_t want = full(s);
    EXPECT_EQ(estimate_model_facing_tokens(s, {}, std::nullopt, test_clearable), want) << window;
    session::Session without = s;
    without.messages.pop_back();
    // Without a difference in clearing, the answer would add just its own tokens and 4 for its
    // message. A smaller total means that its weight caused results to be cleared.
    const bool clears_with_answer = want < full(without) + s.messages.back().tokens + 4;
    cleared_windows += clears_with_answer ? 1 : 0;
  }
  // Guards against windows that all miss the case, where the equality above would prove little.
  EXPECT_GT(cleared_windows, 0);
}

TEST(TranscriptEstimate, ClearsACopyAndKeepsTheSessionsSet) {
  session::Session s;
  s.context_window = 100000;
  s.overhead_tokens = 5;
  std::vector<llm::Message> messages{
      {llm::Role::kAssistant, {llm::ToolCall{"c1", "read", "{}"}}},
      {llm::Role::kUser, {llm::ToolResultPart{"c1", {llm::TextPart{std::string(4000, 'z') + " end"}}, "read"}}},
  };
  // Nothing is cleared yet, so this is the full price: the overhead of 5 and both messages.
  const uint64_t raw = 5 + estimate_message_tokens(messages[0]) + estimate_message_tokens(messages[1]);
  EXPECT_EQ(estimate_transcript_tokens(s, messages, test_clearable), raw);

  // An id already in the set has its result replaced by the placeholder, even though the window of
  // 100000 is far from full.
  s.cleared_tool_results->value.insert("c1");
  const uint64_t cleared = estimate_transcript_tokens(s, messages, test_clearable);
  EXPECT_LT(cleared, raw);
  // 4000 letters and " end" are still there: the caller's messages were not touched, and the set
  // did not grow.
  EXPECT_EQ(std::get<llm::TextPart>(std::get<llm::ToolResultPart>(messages[1].parts[0]).content[0]).text.size(), 4004u);
  EXPECT_EQ(s.cleared_tool_results->value.size(), 1u);
}

}  // namespace
}  // namespace tolvo::agent::history
