/*
 * Drives ChunkDecoder with streamed chunks and checks both the events it appends and the
 * completion that finish() assembles. Agreement tests run each chunk through decode_both(), which
 * gives it to a decoder with the fast paths and to one without, flattens both outcomes with
 * describe() and leaves the caller to compare the texts. Table tests instead spell out the wanted
 * events, calls, text marks and limits, and several repeat each case with the fast paths on and
 * off. Two choices decide what a test can see: a decoder kept across chunks carries its remembered
 * shapes and calls along, and an event list kept across chunks lets deltas join. The last tests
 * cover the non-streamed body and the text of API errors.
 */
#include "lib/llm/chunk_decoder.h"

#include <gtest/gtest.h>

#include <random>

#include "lib/base/utf8.h"
#include "lib/http/sse.h"
#include "lib/json/compact.h"
#include "lib/llm/chunk_scan.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

namespace tolvo::llm {
namespace {

using nlohmann::json;
namespace fake = fake_llm;

// A recorded-style stream: reasoning (both spellings), text, two interleaved
// tool calls split across chunks, a keep-alive comment, CRLF lines, usage.
std::string recorded_stream() {
  // The order of the chunks matters to the assertions that use this stream. Reasoning, text, call
  // 0, call 1, then call 0 and call 1 again, so the fragments of the two calls alternate and must
  // be sorted out by index.
  std::string s;
  s += ": keep-alive\r\n\r\n";
  s += fake::sse(fake::chunk({{"role", "assistant"}, {"reasoning_content", "Let me "}}));
  s += fake::sse(fake::chunk({{"reasoning", "think ☃."}}));
  s += fake::sse(fake::chunk({{"content", "Checking "}}));
  s += fake::sse(fake::chunk({{"content", "both files."}}));
  s += fake::sse(fake::chunk(
      {{"tool_calls", json::array({{{"index", 0}, {"id", "call_a"}, {"type", "function"},
                                    {"function", {{"name", "read"}, {"arguments", "{\"pa"}}}}})}}));
  s += fake::sse(fake::chunk(
      {{"tool_calls", json::array({{{"index", 1}, {"id", "call_b"}, {"type", "function"},
                                    {"function", {{"name", "grep"}, {"arguments", ""}}}}})}}));
  // Continues call 0 after call 1 has begun, with an index but no id: `{"pa` from its first
  // fragment and `th":"a"}` from this one make `{"path":"a"}`. Filing by the latest call instead
  // of the index would put this text into call 1.
  s += fake::sse(fake::chunk({{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", "th\":\"a\"}"}}}}})}}));
  // The event's last two bytes, its line end and blank line, become two CRLF pairs. The reader
  // thus meets both line endings within one stream, and the split loop gets positions between a
  // `\r` and its `\n`.
  std::string crlf = fake::sse(fake::chunk({{"tool_calls", json::array({{{"index", 1}, {"function", {{"arguments", "{\"q\":1}"}}}}})}}));
  crlf.replace(crlf.size() - 2, 2, "\r\n\r\n");
  s += crlf;
  // An empty delta that carries nothing but the finish reason. The usage chunk follows it, so the
  // decoder must still take in data after the reply has been marked finished.
  s += fake::sse(fake::chunk(json::object(), "tool_calls"));
  s += fake::sse(fake::usage_chunk(120, 30, 100));
  s += fake::sse_done();
  return s;
}

// Keeps what a consumer adds up from the events next to what finish() assembles, so that the two
// views of one reply can be checked separately.
struct Decoded {
  std::string text;
  std::string reasoning;
  std::vector<ToolCallDelta> fragments;
  Completion completion;
  bool done = false;
};

// Feeds the body as [0, split_a), [split_a, split_b) and [split_b, end). Needs split_a <= split_b
// <= body.size(): substr throws past the end, and the unsigned difference would wrap if the splits
// were swapped. With both splits at body.size() the first feed holds the whole body and the other
// two are empty.
Decoded decode_in_writes(const std::string& body, size_t split_a, size_t split_b) {
  http::SseReader reader;
  ChunkDecoder decoder;
  Decoded d;
  std::vector<http::SseEvent> events;
  // The lambda returns void, as ASSERT_TRUE needs, because a failed assertion returns from the
  // function around it. Here that leaves just the lambda, so the later feeds still run after a
  // failed one.
  auto feed = [&](std::string_view bytes) {
    ASSERT_TRUE(reader.feed(bytes, &events));
    for (const auto& e : events) {
      if (http::is_done_sentinel(e.data)) {
        d.done = true;
        continue;
      }
      // A new list for each SSE event keeps deltas of different chunks from joining. The number of
      // fragments then depends on the chunks alone and not on how the bytes were split, which is
      // what lets the caller compare fragment counts between splits.
      std::vector<StreamEvent> out;
      EXPECT_TRUE(decoder.decode(e.data, &out).has_value());
      for (auto& ev : out) {
        if (auto* t = std::get_if<TextDelta>(&ev)) d.text += t->text;
        if (auto* r = std::get_if<ReasoningDelta>(&ev)) d.reasoning += r->text;
        if (auto* f = std::get_if<ToolCallDelta>(&ev)) d.fragments.push_back(*f);
      }
    }
    events.clear();
  };
  feed(std::string_view(body).substr(0, split_a));
  feed(std::string_view(body).substr(split_a, split_b - split_a));
  feed(std::string_view(body).substr(split_b));
  d.completion = decoder.finish();
  return d;
}

TEST(ChunkDecoder, SameReplyAtEveryByteBoundary) {
  std::string body = recorded_stream();
  Decoded whole = decode_in_writes(body, body.size(), body.size());
  ASSERT_TRUE(whole.done);
  EXPECT_EQ(whole.text, "Checking both files.");
  EXPECT_EQ(whole.reasoning, "Let me think ☃.");
  const Message& m = whole.completion.message;
  // Reasoning, text and two calls. The two reasoning deltas came under different spellings, yet
  // they must end up in a single part, or there would be five parts here.
  ASSERT_EQ(m.parts.size(), 4u);
  EXPECT_EQ(std::get<ReasoningPart>(m.parts[0]).text, "Let me think ☃.");
  EXPECT_EQ(std::get<TextPart>(m.parts[1]).text, "Checking both files.");
  // References into `whole`, which lives to the end of the test; the split loop below compares
  // against them.
  const auto& a = std::get<ToolCall>(m.parts[2]);
  const auto& b = std::get<ToolCall>(m.parts[3]);
  EXPECT_EQ(a.id, "call_a");
  EXPECT_EQ(a.name, "read");
  EXPECT_EQ(a.arguments, R"({"path":"a"})");
  EXPECT_EQ(b.id, "call_b");
  EXPECT_EQ(b.name, "grep");
  EXPECT_EQ(b.arguments, R"({"q":1})");
  EXPECT_EQ(whole.completion.finish_reason, "tool_calls");
  EXPECT_EQ(whole.completion.model, "fake-model");
  ASSERT_TRUE(whole.completion.usage.has_value());
  EXPECT_EQ(whole.completion.usage->input_tokens, 120u);
  EXPECT_EQ(whole.completion.usage->output_tokens, 30u);
  EXPECT_EQ(whole.completion.usage->cache_read_tokens, 100u);

  // Every single split point, and a sample of double splits.
  for (size_t i = 0; i <= body.size(); ++i) {
    // With j equal to i there is one cut and an empty middle feed; i + 1 and i + 7 make middle
    // feeds of one and seven bytes. The min() calls hold j at the end of the body, so for the last
    // positions some of the three pairs coincide.
    for (size_t j : {i, std::min(body.size(), i + 1), std::min(body.size(), i + 7)}) {
      Decoded d = decode_in_writes(body, i, j);
      ASSERT_EQ(d.text, whole.text) << i << "," << j;
      ASSERT_EQ(d.reasoning, whole.reasoning) << i << "," << j;
      ASSERT_EQ(d.fragments.size(), whole.fragments.size()) << i << "," << j;
      ASSERT_EQ(std::get<ToolCall>(d.completion.message.parts[2]).arguments, a.arguments);
      ASSERT_EQ(std::get<ToolCall>(d.completion.message.parts[3]).arguments, b.arguments);
      ASSERT_TRUE(d.done);
    }
  }
}

// Events and the assembled reply as one comparable text.
std::string describe(bool ok, const std::vector<StreamEvent>& events, const Completion& c) {
  // Writes the events in order, each with a tag of its own, so a text delta can't pass for a
  // reasoning delta with the same content. From the completion it takes the model, the finish
  // reason and the usage. A missing usage leaves its section out, which keeps it distinct from one
  // whose counts are zero.
  std::string s = ok ? "ok" : "error";
  for (const auto& e : events) {
    if (auto* t = std::get_if<TextDelta>(&e)) s += "|text:" + t->text;
    if (auto* r = std::get_if<ReasoningDelta>(&e)) s += "|reasoning:" + r->text + "@" + std::to_string(r->index);
    if (auto* w = std::get_if<ReasoningWhole>(&e)) s += "|whole:" + w->part.text;
    if (auto* f = std::get_if<ToolCallDelta>(&e)) {
      s += "|call:" + std::to_string(f->index) + "," + f->id + "," + f->name + "," + f->arguments;
    }
  }
  // Written even when both values are empty: the joining test finds the end of the events by
  // searching for `|model:`.
  s += "|model:" + c.model + "|finish:" + c.finish_reason;
  if (c.usage) {
    s += "|usage:" + std::to_string(c.usage->input_tokens) + "," + std::to_string(c.usage->output_tokens) + "," +
         std::to_string(c.usage->cache_read_tokens) + "," + std::to_string(c.usage->cache_write_tokens) + "," +
         std::to_string(c.usage->reasoning_tokens);
  }
  return s;
}

// Feeds `chunk` to both decoders: what the fast one and the full parser make of it.
struct Both {
  std::string fast, full;
};
// Takes the decoders by reference, so a caller can pass the same pair again and test what one
// chunk leaves behind for the next. finish() runs after each chunk on both sides, even after a
// failed decode, so the two go into the next chunk having had the same calls. A failure is
// compared as a flag, not by its message.
Both decode_both(ChunkDecoder& fast, ChunkDecoder& full, const std::string& chunk) {
  std::vector<StreamEvent> a, b;
  bool ok_a = fast.decode(chunk, &a).has_value();
  bool ok_b = full.decode(chunk, &b).has_value();
  return {describe(ok_a, a, fast.finish()), describe(ok_b, b, full.finish())};
}

TEST(ChunkDecoder, FastScannerAgreesWithTheFullParser) {
  // The entries state no expected result: the test asks for the same answer from both paths, be it
  // an error or a reply. Number entries therefore come as near misses of the JSON grammar, such as
  // `01`, `1.` and `2e`, which it forbids, beside `-0.5E+2`, which it allows.
  const std::vector<std::string> corpus = {
      R"({"choices":[{"index":0,"delta":{"content":"a\"b\\c\/\n\t\u00e9\ud83d\ude00"},"finish_reason":null}]})",
      R"({"id":"x","model":"m1","choices":[{"delta":{"role":"assistant","content":null,"extra":{"deep":[1,2.5e3,true,false,null,{"k":"v"}]}}}]})",
      R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"ignored"}}]})",
      R"({"choices":[{"delta":{"reasoning":"only"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":null,"function":{"name":null,"arguments":"{\"a\""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c","type":"function","function":{"name":"n","arguments":""}}]}}]})",
      R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_tokens_details":null,"completion_tokens_details":{"reasoning_tokens":1}}})",
      R"({"choices":[],"usage":{"prompt_tokens":5.0,"completion_tokens":-2}})",
      R"({"choices":[],"usage":{"prompt_tokens":5,"cache_read_input_tokens":3,"cache_creation_input_tokens":4}})",
      R"({"choices":[{"finish_reason":"stop","delta":{}}],"usage":null})",
      R"({"choices":[{"delta":{"thinking_blocks":[{"type":"thinking","thinking":"whole"}]}}]})",
      R"({"error":{"message":"boom"}})",
      R"({"choices":[{"delta":{"content":"x"}}]} trailing)",
      R"({"choices":[{"delta":{"content":"bad ÿ utf-8"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"raw\tcontrol\"}}]}",
      R"([1,2])",
      R"({"choices":"none","model":7})",
      R"(  {"choices" : [ { "delta" : { "content" : "spaced" } } ] }  )",
      R"({"choices":[{"delta":{"content":"dup1","content":"dup2"}}]})",
      R"({"created":1-2,"choices":[{"delta":{"content":"bad number"}}]})",
      R"({"created":-,"choices":[{"delta":{"content":"bad number"}}]})",
      R"({"created":1.,"choices":[{"delta":{"content":"bad number"}}]})",
      R"({"created":01,"choices":[{"delta":{"content":"bad number"}}]})",
      R"({"created":2e,"choices":[{"delta":{"content":"bad number"}}]})",
      R"({"created":-0.5E+2,"choices":[{"delta":{"content":"good number"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":01,"function":{"arguments":"x"}}]}}]})",
      // Escapes in a skipped member are held to the grammar too.
      R"({"id":"a\qb","choices":[{"delta":{"content":"bad escape"}}]})",
      R"({"id":"\u12G4","choices":[{"delta":{"content":"bad hex"}}]})",
      R"({"id":"\ud800x","choices":[{"delta":{"content":"lone surrogate"}}]})",
      R"({"id":"\u00e9\n","choices":[{"delta":{"content":"good escapes"}}]})",
  };
  // Every special byte at every offset of a long string, for the block-at-a-time scan.
  std::vector<std::string> all = corpus;
  // Eight specials at forty offsets in two chunks each make 640 chunks. Forty offsets in a row
  // reach each position within a block of up to 40 bytes, and the 20 bytes behind the special keep
  // the string going past it. The bare quote ends the string early, so what follows breaks the
  // JSON and both paths must reject it.
  for (std::string special : {"\\\"", "\\\\", "\\n", "\"", "\t", "\x01", "\xc3\xa9", "\xff"}) {
    for (size_t i = 0; i < 40; ++i) {
      std::string text = std::string(i, 'a') + special + std::string(20, 'b');
      // The same text stands in a skipped member and in the content, so both the code that passes
      // over a string and the code that reads one meet the special byte. The next line puts it
      // into a member name.
      all.push_back(R"({"id":")" + text + R"(","choices":[{"delta":{"content":")" + text + R"("}}]})");
      all.push_back(R"({")" + text + R"(":1,"choices":[{"delta":{"content":"k"}}]})");
    }
  }
  // A new pair for each chunk, so no shape remembered from an earlier one can affect the result.
  // The sequence further down keeps its pair for the opposite purpose.
  for (const std::string& chunk : all) {
    ChunkDecoder fast(true), full(false);
    Both got = decode_both(fast, full, chunk);
    EXPECT_EQ(got.fast, got.full) << chunk;
  }
  // One decoder over a sequence: the scanner reuses its entries from chunk to
  // chunk, and nothing of an earlier chunk may show in a later one.
  const std::vector<std::string> sequence = {
      R"({"model":"m","choices":[{"finish_reason":"a","delta":{"content":"one \n escaped","reasoning":"r",)"
      R"("tool_calls":[{"index":0,"id":"c0","function":{"name":"n0","arguments":"{\"x\""}},)"
      R"({"index":1,"id":"c1","function":{"name":"n1","arguments":"y"}}]}},{"delta":{"content":"second"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"z"}}]}}]})",
      R"({"choices":[{"delta":{}},{"delta":{"content":null}}]})",
      R"({"model":"later","choices":[{"delta":{"reasoning_content":"rc"}}]})",
  };
  // The first chunk fills nearly everything at once: model, finish reason, an escaped text,
  // reasoning, two calls and a second choice. The later ones leave most of that out, so an entry
  // not reset between chunks would appear in the fast result but not in the full one.
  ChunkDecoder fast(true), full(false);
  for (const std::string& chunk : sequence) {
    Both got = decode_both(fast, full, chunk);
    EXPECT_EQ(got.fast, got.full) << chunk;
  }
  // The common chunks take the fast path.
  ScannedChunk scanned;
  // Agreement alone would also hold if the scanner refused each chunk and left the work to the
  // full parser. Calling scan_chunk() directly shows that it accepts these common forms itself.
  for (const json& c : {fake::chunk({{"content", "x"}}), fake::usage_chunk(1, 2, 3),
                        fake::chunk({{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", "{"}}}}})}})}) {
    EXPECT_TRUE(scan_chunk(c.dump(), &scanned)) << c.dump();
  }
}

// Chunks one to three byte edits away from real ones, the edits drawn from
// the bytes that matter to JSON: wherever the scanner accepts, it must agree
// with the full parser. A fixed seed keeps a failure reproducible.
TEST(ChunkDecoder, FastScannerAgreesWithTheFullParserOnEditedChunks) {
  const std::vector<std::string> seeds = {
      R"({"choices":[{"delta":{"content":"The \"quick\" fox \u00e9 \ud83d\ude00"},"finish_reason":null,"index":0}],)"
      R"("id":"chatcmpl-fake","model":"fake-model","object":"chat.completion.chunk"})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{\"path\": \"src/","name":"read"},"id":"c1",)"
      R"("index":0}]},"finish_reason":"tool_calls","index":0}],"usage":{"prompt_tokens":10,"completion_tokens":5,)"
      R"("prompt_tokens_details":{"cached_tokens":3}}})",
      R"( { "choices" : [ { "delta" : { "reasoning_content" : "th\ninking", "reasoning": "x" } } ] ,)"
      R"( "created": -1.5e+3, "x":[true,false,null,{"a":[]}] } )",
  };
  // A hex escape takes in all the hex digits that follow it, so a character from 0-9 or a-f must
  // not be placed right behind one. A zero byte can't be added to the literal either: the view's
  // length ends at the first one.
  constexpr std::string_view kBytes = "{}[]:,\"\\ \t\n\r0123456789-+.eEtrufalsn/ubf\x01\x7f\xc3\xa9\xff";
  // The standard fixes the output of mt19937 for a given seed, but not that of its distributions.
  // Taking remainders of rng() directly thus gives the same edits with any standard library.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string chunk = seeds[rng() % seeds.size()];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      // Ranges from 0 to chunk.size() inclusive. The extra position allows an insert at the very
      // end and keeps the divisor above zero if earlier edits have emptied the chunk. At that
      // position erase removes nothing, and the overwrite is guarded because there is no byte to
      // replace.
      size_t at = rng() % (chunk.size() + 1);
      char byte = kBytes[rng() % kBytes.size()];
      switch (rng() % 3) {
        case 0: chunk.erase(std::min(at, chunk.size()), 1 + rng() % 3); break;
        case 1: chunk.insert(at, 1, byte); break;
        default: if (at < chunk.size()) chunk[at] = byte;
      }
    }
    ChunkDecoder fast(true), full(false);
    Both got = decode_both(fast, full, chunk);
    ASSERT_EQ(got.fast, got.full) << chunk;
  }
}

// Runs of chunks that differ only in their delta string: each chunk of a run
// is read through the shape of the one before. Every payload put in the place
// of the seed's delta must decode as the full parser decodes it, whether it is
// a plain string, one with escapes, or bytes that change the JSON around it.
TEST(ChunkDecoder, RepeatedShapesAgreeWithTheFullParser) {
  const std::vector<std::string> seeds = {
      fake::chunk({{"content", "SEED"}}).dump(),
      fake::chunk({{"reasoning_content", "SEED"}}).dump(),
      fake::chunk({{"reasoning", "SEED"}}, "stop").dump(),
      fake::chunk({{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", "SEED"}}}}})}}).dump(),
      fake::chunk({{"tool_calls", json::array({{{"index", 1}, {"id", "c1"}, {"function", {{"name", "read"}, {"arguments", "SEED"}}}}})}}).dump(),
      R"({"choices":[{"delta":{"content":"SEED"}}],"model":"m\u00e9","id":"a\nb"})",
  };
  // Payloads go in as raw JSON source, not as values to be escaped. In `{"content":"SEED"}` the
  // payload `a","reasoning":"b` gives `{"content":"a","reasoning":"b"}`: valid JSON whose bytes
  // before and after the payload match the seed, but with one member more. A shape match that
  // looks at those outer bytes alone would wrongly take the payload as one string.
  const std::vector<std::string> payloads = {
      "plain text", "", "SEED", R"(a\"b)", R"(\\)", R"(\/\b\f\n\r\t)", R"(\u00e9\ud83d\ude00 ☃)",
      R"(a","reasoning":"b)",            // a quote: two members where the seed had one
      R"(a"},"finish_reason":"x","y":{"z":")",  // a quote that reshapes the object
      R"(x\)",                           // escapes the closing quote
      R"(\q)", R"(\u12)", R"(\ud800)", R"(\udc00x)", "\x01", "a\nb", "\xff", "\xc3", "\"",
  };
  for (const std::string& seed : seeds) {
    size_t at = seed.find("SEED");
    ASSERT_NE(at, std::string::npos) << seed;
    for (const std::string& payload : payloads) {
      // The 4 is the length of `SEED`. The payload takes its place and the bytes on both sides
      // stay as they were.
      std::string chunk = seed.substr(0, at) + payload + seed.substr(at + 4);
      ChunkDecoder fast(true), full(false);
      // The seed comes first so that its shape is known when the payload arrives. The second copy
      // of the chunk checks the state the first one left, whether it was decoded or refused: a bad
      // payload must not spoil what is remembered.
      for (const std::string& c : {seed, chunk, chunk}) {
        Both got = decode_both(fast, full, c);
        ASSERT_EQ(got.fast, got.full) << c;
      }
    }
  }
  // More shapes than are remembered, in turns: evicted shapes come back.
  ChunkDecoder fast(true), full(false);
  // Six shapes take turns, so each comes back after five others. The delta changes with the round
  // (`r0`, `r1`, `r2`), so a string kept from an earlier round would show as a difference.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& seed : seeds) {
      std::string chunk = seed;
      chunk.replace(seed.find("SEED"), 4, "r" + std::to_string(round));
      Both got = decode_both(fast, full, chunk);
      ASSERT_EQ(got.fast, got.full) << chunk;
    }
  }
}

// Byte edits at and around the delta string of a chunk whose shape is known.
TEST(ChunkDecoder, EditsAroundAKnownShapeAgreeWithTheFullParser) {
  const std::string seed =
      R"({"choices":[{"delta":{"content":"The \"quick\" fox \u00e9"},"finish_reason":null,"index":0}],)"
      R"("id":"chatcmpl-fake","model":"fake-model"})";
  const size_t begin = seed.find("The");
  // Finds the closing quote of the content. The escaped quotes inside the text are followed by `q`
  // and a space, so the first quote with a brace behind it is the real end.
  const size_t end = seed.find("\"}", begin);
  constexpr std::string_view kBytes = "{}[]:,\"\\ \n0u/ntx\x01\x7f\xc3\xa9\xff";
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string chunk = seed;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      // Ranges from begin - 3 to end + 2. That takes in the `":"` before the text and the `"},`
      // after it, so edits hit the quotes and punctuation that bound the delta as well as the
      // delta itself.
      size_t at = begin - 3 + rng() % (end - begin + 6);
      char byte = kBytes[rng() % kBytes.size()];
      switch (rng() % 3) {
        case 0: chunk.erase(std::min(at, chunk.size()), 1 + rng() % 2); break;
        case 1: chunk.insert(std::min(at, chunk.size()), 1, byte); break;
        default: if (at < chunk.size()) chunk[at] = byte;
      }
    }
    ChunkDecoder fast(true), full(false);
    // The unedited seed teaches the fast decoder the shape, then the edited chunk is tried against
    // it. The pair is new in each round, so a failure depends on these two chunks alone.
    for (const std::string& c : {seed, chunk}) {
      Both got = decode_both(fast, full, c);
      ASSERT_EQ(got.fast, got.full) << c;
    }
  }
}

// Chunks decoded into one list (one network read): a delta that continues
// the last event joins it; anything else starts a new event.
TEST(ChunkDecoder, DeltasThatContinueTheLastEventJoinIt) {
  auto text = [](const char* t) { return fake::chunk({{"content", t}}).dump(); };
  auto thought = [](const char* t) { return fake::chunk({{"reasoning_content", t}}).dump(); };
  // A null id leaves out the name too, giving a bare continuation of the arguments. With an id the
  // fragment carries both, and that alone must start a new event even within the same call.
  auto frag = [](int index, const char* id, const char* args) {
    json call = {{"index", index}, {"function", {{"arguments", args}}}};
    if (id != nullptr) {
      call["id"] = id;
      call["function"]["name"] = "read";
    }
    return fake::chunk({{"tool_calls", json::array({call})}}).dump();
  };
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;  // the events as `describe` writes them
  };
  // In the case with another call, `x` starts an event because its index differs from the fragment
  // before. `y` has the same index as `x` but brings an id, and `}` goes back to call 0 while the
  // last event belongs to call 1. Four chunks therefore stay four events.
  const std::vector<Case> cases = {
      {"text runs join", {text("a"), text("b"), text("c")}, "|text:abc"},
      {"a kind switch starts a new event",
       {text("a"), thought("r"), thought("s"), text("b")},
       "|text:a|reasoning:rs@0|text:b"},
      {"arguments of the same call join",
       {frag(0, "c0", "{"), frag(0, nullptr, "\"p\""), frag(0, nullptr, "}")},
       "|call:0,c0,read,{\"p\"}"},
      {"another call, or a new id, starts a new event",
       {frag(0, "c0", "{"), frag(1, nullptr, "x"), frag(1, "c1", "y"), frag(0, nullptr, "}")},
       "|call:0,c0,read,{|call:1,,,x|call:1,c1,read,y|call:0,,,}"},
      {"text between fragments keeps them apart", {frag(0, "c0", "{"), text("t"), frag(0, nullptr, "}")},
       "|call:0,c0,read,{|text:t|call:0,,,}"},
  };
  for (const Case& c : cases) {
    for (bool fast : {true, false}) {
      ChunkDecoder decoder(fast);
      // One list for all chunks of the case: joining looks at the last event already in it, so a
      // list for each chunk would leave nothing to join.
      std::vector<StreamEvent> out;
      for (const std::string& chunk : c.chunks) ASSERT_TRUE(decoder.decode(chunk, &out)) << c.name;
      std::string got = describe(true, out, {});
      // Cuts the leading `ok` and everything from `|model:` on. `ok|text:abc|model:|finish:`
      // becomes `|text:abc`, the form in which the cases are written.
      EXPECT_EQ(got.substr(2, got.find("|model:") - 2), c.want) << c.name << (fast ? " (fast)" : " (parser)");
    }
  }
}

// What a delta says of its text holds: valid UTF-8, and for a plain one a
// JSON body that is the text itself. The scanner marks a string without
// escapes plain, through a remembered shape too; the full parser's strings
// are valid; a joined delta, and the reply's text, keep the lesser mark.
TEST(ChunkDecoder, ADeltasCheckHoldsForItsText) {
  // Chunks around a string as it stands in the JSON, escapes and all.
  auto text = [](std::string raw) { return R"({"choices":[{"delta":{"content":")" + raw + R"("}}]})"; };
  // Built by hand because dump() would escape the backslashes: `tab\there` must reach the decoder
  // as an escape, not as a backslash followed by a letter.
  auto thought = [](std::string raw) { return R"({"choices":[{"delta":{"reasoning_content":")" + raw + R"("}}]})"; };
  constexpr TextCheck kPlain = TextCheck::kJsonPlain;
  constexpr TextCheck kValid = TextCheck::kValidUtf8;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // decoded one by one, each into its own events
    std::vector<TextCheck> want;      // the scanner's mark of each chunk's delta
  };
  const std::vector<Case> cases = {
      {"ASCII, then the same shape", {text("plain"), text("again")}, {kPlain, kPlain}},
      {"UTF-8 and DEL as they are", {text("caf\xc3\xa9 \xe2\x98\x83 \x7f"), text("x")}, {kPlain, kPlain}},
      {"escaped UTF-8", {text(R"(caf\u00e9)"), text(R"(\ud83d\ude00)")}, {kValid, kValid}},
      {"escapes through a shape", {text("a"), text(R"(line\nbreak)"), text(R"(\"q\")")}, {kPlain, kValid, kValid}},
      {"reasoning", {thought("think"), thought(R"(tab\there)")}, {kPlain, kValid}},
  };
  for (const Case& c : cases) {
    for (bool fast : {true, false}) {
      ChunkDecoder decoder(fast);
      for (size_t i = 0; i < c.chunks.size(); ++i) {
        std::vector<StreamEvent> out;
        ASSERT_TRUE(decoder.decode(c.chunks[i], &out)) << c.name;
        ASSERT_EQ(out.size(), 1u) << c.name;
        // Text and reasoning deltas have a `check` member; the other two event types take the
        // fallback. Its kNone equals neither of the marks wanted below, so an event of the wrong
        // type fails the comparison instead of slipping through.
        const auto [delta_text, check] = std::visit(
            [](const auto& e) -> std::pair<std::string, TextCheck> {
              if constexpr (requires { e.check; }) return {e.text, e.check};
              return {{}, TextCheck::kNone};
            },
            out[0]);
        const std::string where = std::string(c.name) + " #" + std::to_string(i) + (fast ? " (fast)" : " (parser)");
        // The full parser is expected to report kValidUtf8 even for a string without escapes, so
        // the cases' own marks apply to the fast decoder alone.
        EXPECT_EQ(check, fast ? c.want[i] : kValid) << where;
        EXPECT_TRUE(utf8::is_valid(delta_text)) << where;
        if (check == kPlain) {
          // Tests the promise behind the plain mark: writing the text as JSON yields the text
          // itself between two quotes, so a writer may copy it. The leading `::tolvo::` is needed
          // because a bare `json` in this namespace means the nlohmann type.
          EXPECT_EQ(::tolvo::json::compact_text(nlohmann::json(delta_text)), '"' + delta_text + '"') << where;
        }
      }
      const Completion reply = decoder.finish();
      // Relies on the enumerators being ordered from weakest to strongest. Marks of plain, valid,
      // valid give valid for the whole reply. Each case needs at least one mark, as the minimum of
      // an empty list can't be read.
      const TextCheck least = fast ? *std::min_element(c.want.begin(), c.want.end()) : kValid;
      const bool has_text = sole_text(reply.message) != nullptr;
      // The mark describes the reply's text. Where sole_text() finds none, kNone is wanted no
      // matter how the reasoning deltas were marked.
      EXPECT_EQ(reply.text_check, has_text ? least : TextCheck::kNone) << c.name;
      EXPECT_EQ(decoder.finish().text_check, TextCheck::kNone) << c.name;  // nothing more came
    }
  }
  // Deltas of one read join with the lesser mark.
  ChunkDecoder decoder;
  std::vector<StreamEvent> out;
  // Plain, valid, plain joins to valid: the plain piece at the end must not raise the mark again,
  // because the text now holds a newline that JSON has to escape.
  for (const char* raw : {"a", R"(b\n)", "c"}) ASSERT_TRUE(decoder.decode(text(raw), &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<TextDelta>(out[0]).check, kValid);
}

// A read's deltas join in the room its size gives the first: the joined text
// is never moved into a larger buffer while the read's chunks are decoded.
// Given spare rooms, a large read's first delta is written into one of them.
TEST(ChunkDecoder, DeltasOfOneReadJoinInPlace) {
  for (const char* field : {"content", "reasoning_content"}) {
    for (bool fast : {true, false}) {
      for (bool spare : {false, true}) {
        std::vector<std::string> chunks;
        std::string want;
        size_t read_bytes = 0;
        for (int i = 0; i < 64; ++i) {
          const std::string piece(2500, static_cast<char>('a' + i % 26));
          want += piece;
          chunks.push_back(fake::chunk({{field, piece}}).dump());
          read_bytes += chunks.back().size() + 8;  // "data: " and the blank line
        }
        auto rooms = std::make_shared<SpareTexts>(1, 1, SIZE_MAX);
        // Reserved at twice the read, far beyond what a string can hold inside itself. Its text
        // thus sits in a heap block that moves along with the string, and the address taken here
        // can identify the room later. Taking it after the move would read an emptied string.
        std::string room;
        room.reserve(read_bytes * 2);
        const char* given = room.data();
        rooms->give(std::move(room));
        ChunkDecoder decoder(fast, kMaxAnswerBytes, spare ? rooms : nullptr);
        // Must come before the first decode, since the first delta sets the room for those that
        // join it. The 64 pieces come to 160,000 bytes of text, and the size given covers them
        // with their JSON around them.
        decoder.expect(read_bytes);
        std::vector<StreamEvent> out;
        ASSERT_TRUE(decoder.decode(chunks[0], &out));
        ASSERT_EQ(out.size(), 1u);
        // Looks the string up anew on each call instead of holding a pointer into the list. Each
        // branch has to return the same type for visit(), so events without a `text` member give
        // null.
        auto text = [&] { return std::visit([](auto& e) -> std::string* {
          if constexpr (requires { e.text; }) return &e.text;
          return nullptr;
        }, out[0]); };
        ASSERT_NE(text(), nullptr);
        const char* first = text()->data();
        for (size_t i = 1; i < chunks.size(); ++i) ASSERT_TRUE(decoder.decode(chunks[i], &out));
        ASSERT_EQ(out.size(), 1u) << field;
        EXPECT_EQ(*text(), want) << field;
        // An unchanged address after 63 more deltas shows that the text never moved to another
        // buffer while it grew.
        EXPECT_EQ(text()->data(), first) << field << (fast ? " (fast)" : " (parser)");
        // Checks both directions: with spares the delta must sit in the given room, and without
        // them it must not. `rooms` still holds that room in the second case, so the allocator
        // can't hand out the same address by chance.
        EXPECT_EQ(first == given, spare) << field;
      }
    }
  }
}

// A long answer gets its limit's room once it passes 64 KiB, so it never
// moves into a larger buffer; one that ends far short of its limit gives the
// room back, and the reply keeps no more than twice its text.
TEST(ChunkDecoder, ALongTextKeepsNoMoreRoomThanItNeeds) {
  struct Case {
    size_t limit;
    size_t bytes;
  } cases[] = {{1 << 20, 900 << 10}, {4 << 20, 100 << 10}, {4 << 20, 60 << 10}};
  // The cases sit on both sides of the 64 KiB step. 900 KiB under a 1 MiB limit may keep the full
  // room, as that is less than twice the text. 100 KiB under a 4 MiB limit may keep at most 200
  // KiB, so most of the large room has to go. 60 KiB stays below the step.
  for (const Case& c : cases) {
    ChunkDecoder decoder(true, c.limit);
    std::vector<StreamEvent> out;
    std::string want;
    for (size_t i = 0; want.size() < c.bytes; ++i) {
      const std::string piece(1024, static_cast<char>('a' + i % 26));
      want += piece;
      ASSERT_TRUE(decoder.decode(fake::chunk({{"content", piece}}).dump(), &out));
    }
    const Completion done = decoder.finish();
    const std::string& text = std::get<TextPart>(done.message.parts[0]).text;
    EXPECT_EQ(text, want) << c.bytes;
    EXPECT_LE(text.capacity(), 2 * text.size()) << c.bytes;
  }
}

TEST(ChunkDecoder, FragmentsWithoutIndexFollowTheirIds) {
  // Never writes an index, so the decoder has to choose the slot from the id, or from the latest
  // fragment when there is no id.
  auto frag = [](const char* id, const char* name, const char* args) {
    json call = {{"function", {{"arguments", args}}}};
    if (id != nullptr) call["id"] = id;
    if (name != nullptr) call["function"]["name"] = name;
    return fake::chunk({{"tool_calls", json::array({call})}}).dump();
  };
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;  // id:name:arguments of each assembled call, in order
  };
  // In the case with the known id, `a` and `b` each open with `{`, then `a` returns with `"x"`.
  // The bare `}` follows `a`, now the latest call, and not `b`, the newest one. In the last case
  // ids are settled in slot order: slot 1 turns into `a-2`, so slot 2, which really came as `a-2`,
  // has to become `a-2-2`.
  const std::vector<Case> cases = {
      {"two ids stay two calls",
       {frag("a", "read", "{\"p\":1}"), frag("b", "grep", "{\"q\":2}")},
       "a:read:{\"p\":1} b:grep:{\"q\":2} "},
      {"no id continues the last call",
       {frag("a", "read", "{\"p\""), frag(nullptr, nullptr, ":1}"), frag("b", "grep", "{}")},
       "a:read:{\"p\":1} b:grep:{} "},
      {"a known id returns to its call",
       {frag("a", "read", "{"), frag("b", "grep", "{"), frag("a", nullptr, "\"x\""), frag(nullptr, nullptr, "}"),
        frag("b", nullptr, "}")},
       "a:read:{\"x\"} b:grep:{} "},
      {"after indexed calls a new id takes the next slot",
       {fake::chunk({{"tool_calls", json::array({{{"index", 3}, {"id", "x"}, {"function", {{"name", "n"}}}}})}}).dump(),
        frag("y", "m", "{}")},
       "x:n: y:m:{} "},
      {"one id in two slots is made unique, as is an empty one",
       {fake::chunk({{"tool_calls", json::array({{{"index", 0}, {"id", "a"}, {"function", {{"name", "read"}}}},
                                                 {{"index", 1}, {"id", "a"}, {"function", {{"name", "grep"}}}},
                                                 {{"index", 2}, {"id", "a-2"}, {"function", {{"name", "ls"}}}},
                                                 {{"index", 3}, {"function", {{"name", "find"}}}}})}})
            .dump()},
       "a:read: a-2:grep: a-2-2:ls: call-1:find: "},
  };
  for (const Case& c : cases) {
    for (bool fast : {true, false}) {
      ChunkDecoder decoder(fast);
      std::vector<StreamEvent> out;
      for (const std::string& chunk : c.chunks) ASSERT_TRUE(decoder.decode(chunk, &out)) << c.name;
      std::string got;
      for (const Part& p : decoder.finish().message.parts) {
        // Each call ends with a space, the last one too, which is why the wanted strings have one
        // at their end.
        if (const auto* call = std::get_if<ToolCall>(&p)) got += call->id + ":" + call->name + ":" + call->arguments + " ";
      }
      EXPECT_EQ(got, c.want) << c.name << (fast ? " (scanner)" : " (parser)");
    }
  }
}

TEST(ChunkDecoder, ReasoningSpellingsAndWholeParts) {
  struct Case {
    const char* name;
    json delta;
    std::vector<std::string> deltas;
    std::vector<std::string> whole;
  };
  // An empty or null reasoning string must produce no event at all, and two spellings in one chunk
  // must give one delta, or a provider that sends both would have its reasoning doubled.
  const std::vector<Case> cases = {
      {"reasoning_content", {{"reasoning_content", "a"}}, {"a"}, {}},
      {"reasoning", {{"reasoning", "b"}}, {"b"}, {}},
      {"both spellings: one delta", {{"reasoning_content", "c"}, {"reasoning", "c"}}, {"c"}, {}},
      {"empty reasoning", {{"reasoning_content", ""}}, {}, {}},
      {"null reasoning", {{"reasoning", nullptr}}, {}, {}},
      {"thinking blocks",
       {{"thinking_blocks", json::array({{{"type", "thinking"}, {"thinking", "t0"}, {"signature", "s"}},
                                         {{"type", "thinking"}, {"thinking", "t1"}}})}},
       {},
       {"t0", "t1"}},
  };
  for (const Case& c : cases) {
    ChunkDecoder d;
    std::vector<StreamEvent> out;
    ASSERT_TRUE(d.decode(fake::chunk(c.delta).dump(), &out).has_value()) << c.name;
    std::vector<std::string> deltas, whole;
    for (auto& ev : out) {
      if (auto* r = std::get_if<ReasoningDelta>(&ev)) deltas.push_back(r->text);
      if (auto* w = std::get_if<ReasoningWhole>(&ev)) {
        whole.push_back(w->part.text);
        // Whole parts are numbered by their place in the array, so `t0` has index 0 and `t1` index
        // 1. The size is read after the push, hence the minus one.
        EXPECT_EQ(w->part.index, whole.size() - 1) << c.name;
      }
    }
    EXPECT_EQ(deltas, c.deltas) << c.name;
    EXPECT_EQ(whole, c.whole) << c.name;
  }
}

TEST(ChunkDecoder, ErrorsAndUsageSpellings) {
  // One decoder takes the malformed chunk, the error object and then a good chunk: a failed decode
  // must leave it able to read what follows.
  ChunkDecoder d;
  std::vector<StreamEvent> out;
  auto bad = d.decode("{not json", &out);
  ASSERT_FALSE(bad.has_value());
  auto err = d.decode(R"({"error":{"message":"context length exceeded"}})", &out);
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().message().find("context length exceeded"), std::string::npos);
  ASSERT_NE(err.error().find<ApiError>(), nullptr);

  // The line breaks are part of the raw string and fall between JSON tokens, where they are plain
  // whitespace. The cache counts stand at the top level of `usage` here, not in a details object
  // as in the recorded stream.
  ASSERT_TRUE(d.decode(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4,
      "cache_read_input_tokens":7,"cache_creation_input_tokens":2,
      "completion_tokens_details":{"reasoning_tokens":3}}})", &out).has_value());
  Usage u = *d.finish().usage;
  EXPECT_EQ(u.input_tokens, 9u);
  EXPECT_EQ(u.output_tokens, 4u);
  EXPECT_EQ(u.cache_read_tokens, 7u);
  EXPECT_EQ(u.cache_write_tokens, 2u);
  EXPECT_EQ(u.reasoning_tokens, 3u);
}

// The limit counts text, reasoning and arguments together, on every path
// (remembered shape, field scanner, full parser); the chunk that would cross
// it fails and adds nothing, one that reaches it exactly passes.
TEST(ChunkDecoder, AReplyPastItsLimitFails) {
  auto text = [](size_t n) { return fake::chunk({{"content", std::string(n, 't')}}).dump(); };
  auto thought = [](size_t n) { return fake::chunk({{"reasoning_content", std::string(n, 'r')}}).dump(); };
  auto args = [](size_t n) {
    return fake::chunk({{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", std::string(n, 'a')}}}}})}})
        .dump();
  };
  // Builds a fragment with an id or a name and no arguments, to show that those bytes count
  // towards the limit as well.
  auto call = [](const char* field, size_t n) {
    json frag = {{"index", 0}, {"function", json::object()}};
    if (std::string(field) == "id") {
      frag["id"] = std::string(n, 'i');
    } else {
      frag["function"]["name"] = std::string(n, 'n');
    }
    return fake::chunk({{"tool_calls", json::array({frag})}}).dump();
  };
  auto whole = [](size_t n) {
    return fake::chunk({{"thinking_blocks", json::array({{{"type", "thinking"}, {"thinking", std::string(n, 'w')}}})}})
        .dump();
  };
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    size_t passing;  // chunks decoded before the one that fails; all: none fails
  };
  // The limit is 100 bytes of content, without the JSON around it. 40 + 40 + 20 reaches it and
  // passes; 40 + 40 + 21 would make 101, so the third chunk fails after two have passed. The chunk
  // behind it is there but not decoded, as the loop stops at the first failure.
  const std::vector<Case> cases = {
      {"text at the limit", {text(40), text(40), text(20)}, 3},
      {"text past it", {text(40), text(40), text(21), text(1)}, 2},
      {"one chunk past it", {text(101)}, 0},
      {"reasoning and text together", {thought(60), text(41)}, 1},
      {"arguments", {args(50), args(50), args(1)}, 2},
      {"whole reasoning parts", {whole(70), text(31)}, 1},
      {"a call's name", {call("name", 50), call("name", 51)}, 1},
      {"a call's id", {call("id", 60), text(41)}, 1},
      {"empty deltas count nothing", {text(100), fake::usage_chunk(1, 2).dump(), text(0)}, 3},
  };
  for (const Case& c : cases) {
    for (bool fast : {true, false}) {
      ChunkDecoder decoder(fast, 100);
      size_t passed = 0;
      Status failed;
      for (const std::string& chunk : c.chunks) {
        // A new list for each chunk, so that finding it empty after a failure proves the refused
        // chunk added no event.
        std::vector<StreamEvent> out;
        Status st = decoder.decode(chunk, &out);
        if (!st) {
          failed = st;
          EXPECT_TRUE(out.empty()) << c.name;
          break;
        }
        ++passed;
      }
      EXPECT_EQ(passed, c.passing) << c.name << (fast ? " (fast)" : " (full)");
      // Cases in which each chunk passes have no error to inspect, and reading one from a success
      // would be invalid.
      if (c.passing == c.chunks.size()) continue;
      ASSERT_FALSE(failed.has_value()) << c.name;
      EXPECT_EQ(failed.error().message(), kAnswerTooLong);
      ASSERT_NE(failed.error().find<AnswerTooLong>(), nullptr);
      EXPECT_EQ(failed.error().find<AnswerTooLong>()->limit, 100u);
      // What came before the failing chunk is kept.
      size_t kept = 0;
      // An upper bound, not an exact sum: ids count towards the limit but are left out here. In
      // the case with the 60-byte id nothing is added up, though 60 bytes had been counted.
      for (const Part& p : decoder.finish().message.parts) {
        if (const auto* t = std::get_if<TextPart>(&p)) kept += t->text.size();
        if (const auto* r = std::get_if<ReasoningPart>(&p)) kept += r->text.size();
        if (const auto* tc = std::get_if<ToolCall>(&p)) kept += tc->name.size() + tc->arguments.size();
      }
      EXPECT_LE(kept, 100u) << c.name;
    }
  }
}

// One call more than the limit fails the reply, streamed (both paths) or not.
TEST(ChunkDecoder, AReplyWithTooManyCallsFails) {
  auto nth = [](size_t i) {
    return json{{"index", i}, {"id", "c" + std::to_string(i)}, {"function", {{"name", "n"}, {"arguments", "{}"}}}};
  };
  for (bool fast : {true, false}) {
    ChunkDecoder decoder(fast);
    std::vector<StreamEvent> out;
    // Calls 0 to 127 fill the limit and index 128 is the one too many. Each carries at most seven
    // bytes of id, name and arguments, under 1 KiB together, so the byte limit plays no part in
    // the failure.
    for (size_t i = 0; i < kMaxToolCalls; ++i) {
      ASSERT_TRUE(decoder.decode(fake::chunk({{"tool_calls", json::array({nth(i)})}}).dump(), &out)) << i;
    }
    Status more = decoder.decode(fake::chunk({{"tool_calls", json::array({nth(kMaxToolCalls)})}}).dump(), &out);
    ASSERT_FALSE(more.has_value()) << (fast ? "fast" : "full");
    EXPECT_EQ(more.error().message(), kTooManyToolCalls);
    EXPECT_NE(more.error().find<TooManyToolCalls>(), nullptr);
    // A fragment of a call already made still joins it.
    EXPECT_TRUE(decoder.decode(fake::chunk({{"tool_calls", json::array({nth(0)})}}).dump(), &out));
  }
  json calls = json::array();
  // The `<=` is deliberate: it makes 129 calls, one past the limit, in a single body.
  for (size_t i = 0; i <= kMaxToolCalls; ++i) calls.push_back(nth(i));
  json body = {{"choices", json::array({{{"message", {{"role", "assistant"}, {"tool_calls", calls}}}}})}};
  auto c = decode_completion(body.dump());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), kTooManyToolCalls);
}

TEST(DecodeCompletion, NonStreamedReply) {
  auto c = decode_completion(R"({"model":"m","choices":[{"finish_reason":"stop","message":{"role":"assistant",
      "content":"Summary.","reasoning_content":"hmm","tool_calls":[{"id":"t","type":"function",
      "function":{"name":"todo","arguments":"{}"}}]}}],"usage":{"prompt_tokens":5,"completion_tokens":2}})");
  // The streamed part of an assertion runs on failure alone, so error() is not called on a
  // successful result.
  ASSERT_TRUE(c.has_value()) << c.error().chain();
  EXPECT_EQ(c->model, "m");
  EXPECT_EQ(c->finish_reason, "stop");
  // The parts come out as reasoning, text and call, although the body lists the content before the
  // reasoning. The order is that of the streamed completion.
  ASSERT_EQ(c->message.parts.size(), 3u);
  EXPECT_EQ(std::get<ReasoningPart>(c->message.parts[0]).text, "hmm");
  EXPECT_EQ(joined_text(c->message), "Summary.");
  EXPECT_EQ(std::get<ToolCall>(c->message.parts[2]).name, "todo");
  EXPECT_EQ(c->usage->output_tokens, 2u);
  // An empty `choices` is an error for a whole body, while a streamed chunk may have one, as the
  // usage chunks do.
  EXPECT_FALSE(decode_completion(R"({"choices":[]})").has_value());
}

TEST(ApiErrorText, KeepsTheStatus) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // Four forms of error body: an error object with a message, an error that is itself a string, a
  // message at the top level, and text that isn't JSON, which is quoted whole. Each keeps the
  // status both in the message and in the ApiError cause, so callers needn't parse the text.
  const std::vector<Case> cases = {
      {401, R"({"error":{"message":"Invalid API key","type":"auth"}})",
       "model request failed with status 401: Invalid API key"},
      {429, R"({"error":"slow down"})", "model request failed with status 429: slow down"},
      {500, "upstream exploded", "model request failed with status 500: upstream exploded"},
      {400, R"({"message":"bad model"})", "model request failed with status 400: bad model"},
  };
  for (const Case& c : cases) {
    Error e = api_error(c.status, c.body);
    EXPECT_EQ(e.message(), c.want);
    ASSERT_NE(e.find<ApiError>(), nullptr);
    EXPECT_EQ(e.find<ApiError>()->status, c.status);
  }
}

}  // namespace
}  // namespace tolvo::llm
