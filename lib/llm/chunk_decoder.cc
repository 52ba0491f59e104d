/*
 * Turns model replies into stream events and finished messages. For a stream, decode() takes one
 * chunk at a time, through a remembered shape, the fast scanner or the full JSON parser, and each
 * route first charges the chunk against the answer limit, then adds it to the collected reasoning,
 * text and calls while pushing events. finish() moves what was collected into a Completion. A
 * reply that comes in one piece goes through decode_completion(), which needs no decoder, and
 * api_error() words the body of a failed request.
 */
#include "lib/llm/chunk_decoder.h"

// GCC 12 reports a false maybe-uninitialized on moves of the event variant
// when the vector reallocates.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/base/fresh_pages.h"
#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "lib/llm/chunk_scan.h"
#include "lib/llm/chunk_shape.h"
#include "lib/llm/streamed_text.h"

namespace tolvo::llm {

namespace {

using nlohmann::json;

// Each template passed to parse() needs exactly one placeholder, since parse() formats it at run
// time, where the compiler cannot check it.
constexpr std::string_view kBadChunk = "invalid chunk in model stream: {}";
constexpr std::string_view kBadBody = "invalid model response: {}";
constexpr std::string_view kStatusError = "model request failed with status {}: {}";
constexpr std::string_view kStreamError = "model stream returned an error: {}";
constexpr std::string_view kNoChoices = "model response has no choices";
constexpr size_t kMaxBodyInError = 1000;

// Reads a token count leniently: a missing, non-numeric or negative value gives 0, and 12.7 gives
// 12. An unsigned value too large for int64_t turns negative in the conversion and gives 0 as
// well.
uint64_t count(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned() || it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  double d = it->get<double>();
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

// nullopt means that there is no usage object, which differs from one full of zeros:
// decode_chunk() then keeps the usage of an earlier chunk.
std::optional<Usage> parse_usage(const json& chunk) {
  auto it = chunk.find("usage");
  if (it == chunk.end() || !it->is_object()) return std::nullopt;
  const json& u = *it;
  Usage usage;
  usage.input_tokens = count(u, "prompt_tokens");
  usage.output_tokens = count(u, "completion_tokens");
  if (auto d = u.find("prompt_tokens_details"); d != u.end() && d->is_object()) {
    usage.cache_read_tokens = count(*d, "cached_tokens");
  }
  // The top-level spelling is a fallback, read when the details are absent or say 0, so the two
  // are never added up.
  if (usage.cache_read_tokens == 0) usage.cache_read_tokens = count(u, "cache_read_input_tokens");
  usage.cache_write_tokens = count(u, "cache_creation_input_tokens");
  if (auto d = u.find("completion_tokens_details"); d != u.end() && d->is_object()) {
    usage.reasoning_tokens = count(*d, "reasoning_tokens");
  }
  return usage;
}

// The pointer refers into `obj` and is good while that value lives unchanged. A missing member and
// one that is not a string both give null.
const std::string* string_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The reasoning text of a delta or message under either spelling.
const std::string* reasoning_text(const json& obj) {
  // An empty `reasoning_content` still wins over `reasoning`, because the test is for a string and
  // not for content. apply() keeps the same rule through `set`.
  if (const std::string* s = string_member(obj, "reasoning_content")) return s;
  return string_member(obj, "reasoning");
}

// Whole reasoning parts: `thinking_blocks` [{type, thinking, signature}].
template <class F>
void each_thinking_block(const json& obj, F&& f) {
  auto it = obj.find("thinking_blocks");
  if (it == obj.end() || !it->is_array()) return;
  // Counts just the blocks that are passed on. In an array of a string, a block "a", an object
  // without `thinking` and a block "b", "a" gets 0 and "b" gets 1.
  uint32_t i = 0;
  for (const json& b : *it) {
    if (!b.is_object()) continue;
    const std::string* text = string_member(b, "thinking");
    if (text == nullptr) continue;
    ReasoningPart part{*text, i, {}};
    if (const std::string* sig = string_member(b, "signature")) part.signature = *sig;
    f(std::move(part));
    ++i;
  }
}

// The id, function name and arguments of a tool call object (whole or a fragment).
void read_call(const json& call, std::string* id, std::string* name, std::string* arguments) {
  // Members that are missing or not strings leave the output as it was, so callers pass in empty
  // strings.
  if (const std::string* s = string_member(call, "id")) *id = *s;
  if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
    if (const std::string* n = string_member(*fn, "name")) *name = *n;
    if (const std::string* a = string_member(*fn, "arguments")) *arguments = *a;
  }
}

// Takes the error itself if it is a string, else its `message`, else the whole value as JSON, so
// {"code":5} is reported as that JSON text.
std::string error_message(const json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    if (const std::string* m = string_member(error, "message")) return *m;
  }
  return ::tolvo::json::dump(error);
}

Result<json> parse(std::string_view text, std::string_view what) {
  // The depth check comes first, so text it refuses never reaches the parser.
  if (Result<void> bounded = ::tolvo::json::check_depth(text); !bounded) {
    return fail(fmt::format(fmt::runtime(what), bounded.error().message()));
  }
  // The third argument turns exceptions off; bad input then comes back as a discarded value.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail(fmt::format(fmt::runtime(what), "not JSON"));
  return j;
}

// The bytes of text, reasoning and tool calls that the choices' deltas carry,
// counted as decode() below takes them.
size_t streamed_bytes(const json& choices) {
  // Has to stay in step with decode_chunk(): a field that is stored there and not counted here
  // would escape the answer limit.
  size_t n = 0;
  for (const json& choice : choices) {
    if (!choice.is_object()) continue;
    auto d = choice.find("delta");
    if (d == choice.end() || !d->is_object()) continue;
    // A delta with both plain reasoning and thinking blocks is counted for both, as both are
    // turned into events.
    if (const std::string* r = reasoning_text(*d)) n += r->size();
    each_thinking_block(*d, [&](const ReasoningPart& part) { n += part.text.size(); });
    if (const std::string* c = string_member(*d, "content")) n += c->size();
    auto tc = d->find("tool_calls");
    if (tc == d->end() || !tc->is_array()) continue;
    for (const json& call : *tc) {
      if (!call.is_object()) continue;
      if (const std::string* id = string_member(call, "id")) n += id->size();
      if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
        if (const std::string* name = string_member(*fn, "name")) n += name->size();
        if (const std::string* a = string_member(*fn, "arguments")) n += a->size();
      }
    }
  }
  return n;
}

// The text of a new delta, with room for a few more to join it (see
// DeltaRooms).
std::string delta_text(std::string_view text, ChunkDecoder::DeltaRooms& rooms) {
  constexpr size_t kRoom = 256;
  // Reserves for the text, the room still expected in `left` or 256 bytes, whichever is largest.
  // With `left` at 1000, a text of 20 bytes gets room for 1000.
  const size_t need = std::max({text.size(), rooms.left, kRoom});
  std::string s;
  if (rooms.spare && need >= kFreshRoom) s = rooms.spare->take();
  // False for the empty string above, whose built-in capacity is far below 256, so it is true just
  // for a spare buffer that is large enough.
  const bool reused = s.capacity() >= need;
  s.reserve(need);
  s.assign(text);
  // The address identifies the reused buffer for join(). A buffer this large is on the heap, so it
  // keeps its address when the string is moved into the event.
  if (reused) rooms.reused = s.data();
  return s;
}

// Appends `text` to a delta, mapping fresh pages ahead of it.
void join(std::string& delta, std::string_view text, const ChunkDecoder::DeltaRooms& rooms) {
  // A reused buffer needs no mapping ahead. Once an append makes it grow, its address changes and
  // the mapping applies again.
  if (delta.data() != rooms.reused) map_ahead(delta, text.size());
  delta += text;
}

// What the scanner's read of `s` says of its text: it checked the UTF-8, and
// a string without escapes is the raw text between its quotes, with no byte
// that needs one.
TextCheck check_of(const ScannedString& s) { return s.in_buf ? TextCheck::kValidUtf8 : TextCheck::kJsonPlain; }

// A delta that continues the last event in `out` joins it.
void push_text(std::string_view text, TextCheck check, ChunkDecoder::DeltaRooms& rooms,
               std::vector<StreamEvent>* out) {
  // Just the last event is looked at, so the order of kinds survives: text, reasoning, text stays
  // three events.
  if (!out->empty()) {
    if (auto* last = std::get_if<TextDelta>(&out->back())) {
      join(last->text, text, rooms);
      // The joined text can claim no more than what holds for both pieces, so the lower check
      // wins.
      last->check = std::min(last->check, check);
      return;
    }
  }
  out->emplace_back(std::in_place_type<TextDelta>, delta_text(text, rooms), check);
}

void push_reasoning(std::string_view text, TextCheck check, ChunkDecoder::DeltaRooms& rooms,
                    std::vector<StreamEvent>* out) {
  if (!out->empty()) {
    // Plain reasoning is collected under index 0, so it joins a delta of that index alone.
    if (auto* last = std::get_if<ReasoningDelta>(&out->back()); last != nullptr && last->index == 0) {
      join(last->text, text, rooms);
      last->check = std::min(last->check, check);
      return;
    }
  }
  out->emplace_back(std::in_place_type<ReasoningDelta>, delta_text(text, rooms), 0u, check);
}

// A fragment without its own id or name continues the last one of its call.
void push_fragment(ToolCallDelta frag, std::vector<StreamEvent>* out) {
  if (!out->empty() && frag.id.empty() && frag.name.empty()) {
    // The index has to be final here, so add_fragment() runs before this. For example, {"a"
    // followed by :1} for the same call becomes one delta with {"a":1}.
    if (auto* last = std::get_if<ToolCallDelta>(&out->back()); last != nullptr && last->index == frag.index) {
      last->arguments += frag.arguments;
      return;
    }
  }
  out->push_back(std::move(frag));
}

// Gives each call of `parts` an id of its own, so that each result answers
// one call: a call whose id is empty or repeats an earlier one's takes the
// first free "<id>-<n>" ("call-<n>" for an empty id).
void unique_call_ids(std::vector<Part>& parts) {
  // Ids "a", "a" and "" become "a", "a-2" and "call-1". Generated ids go into `seen` too, so a
  // later call that brings its own "a-2" becomes "a-2-2".
  std::set<std::string, std::less<>> seen;
  for (Part& p : parts) {
    auto* call = std::get_if<ToolCall>(&p);
    if (call == nullptr) continue;
    if (!call->id.empty() && seen.insert(call->id).second) continue;
    const std::string base = call->id.empty() ? std::string("call") : call->id;
    // A repeated id starts at 2, as the first holder stands for 1. The loop ends because `seen` is
    // finite.
    for (size_t n = call->id.empty() ? 1 : 2;; ++n) {
      std::string id = fmt::format("{}-{}", base, n);
      if (seen.insert(id).second) {
        call->id = std::move(id);
        break;
      }
    }
  }
}

}  // namespace

// `rooms` may be null, in which case delta_text() allocates its strings afresh.
ChunkDecoder::ChunkDecoder(bool fast, size_t max_answer, std::shared_ptr<SpareTexts> rooms)
    : fast_(fast),
      max_answer_(max_answer),
      rooms_{0, std::move(rooms), nullptr},
      scanned_(std::make_unique<ScannedChunk>()),
      shapes_(std::make_unique<ChunkShapes>()) {}
// Defined here, where ScannedChunk and ChunkShapes are complete, as the unique_ptr members need
// that to delete them.
ChunkDecoder::~ChunkDecoder() = default;
ChunkDecoder::ChunkDecoder(ChunkDecoder&&) noexcept = default;
ChunkDecoder& ChunkDecoder::operator=(ChunkDecoder&&) noexcept = default;

// Settles which call a fragment belongs to, writes that index back into `frag` and adds the
// fragment to the call. Without an index, an empty id means the last call touched, a known id
// means its call, and a new id opens a call.
Status ChunkDecoder::add_fragment(ToolCallDelta* frag, bool has_index) {
  if (!has_index) {
    if (frag->id.empty()) {
      frag->index = last_call_;
    } else {
      auto same = std::find_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.second.id == frag->id; });
      if (same != calls_.end()) {
        frag->index = same->first;
      } else {
        // One past the highest index in use: with calls 0 and 2 the new one is 3, so it cannot
        // land on an existing call.
        frag->index = calls_.empty() ? 0 : calls_.rbegin()->first + 1;
      }
    }
  }
  // Checked before calls_[] below would create the entry. At the limit, calls that already exist
  // can still grow.
  if (calls_.size() >= kMaxToolCalls && !calls_.contains(frag->index)) {
    return fail(Error::with_cause(TooManyToolCalls{kMaxToolCalls}, std::string(kTooManyToolCalls)));
  }
  last_call_ = frag->index;
  ToolCall& assembled = calls_[frag->index];
  // An id or name replaces the earlier one when it is not empty, while arguments are pieces and
  // add up.
  if (!frag->id.empty()) assembled.id = frag->id;
  if (!frag->name.empty()) assembled.name = frag->name;
  assembled.arguments += frag->arguments;
  return {};
}

Status ChunkDecoder::take(size_t n) {
  // answer_bytes_ never exceeds max_answer_, so the subtraction cannot wrap, whereas adding n
  // first could. With a limit of 10 and 7 used, 3 more pass and 4 are refused, leaving the count
  // at 7.
  if (n > max_answer_ - answer_bytes_) {
    return fail(Error::with_cause(AnswerTooLong{max_answer_}, std::string(kAnswerTooLong)));
  }
  answer_bytes_ += n;
  return {};
}

// Makes two passes over the choices: the first adds up the bytes, the second stores them. A chunk
// that breaks the answer limit therefore changes neither the collected answer nor `out`.
Status ChunkDecoder::apply(const ScannedChunk& chunk, std::vector<StreamEvent>* out) {
  size_t streamed = 0;
  for (size_t i = 0; i < chunk.choice_count; ++i) {
    const ScannedChoice& choice = chunk.choices[i];
    streamed += (choice.reasoning_content.set ? choice.reasoning_content : choice.reasoning).text().size();
    streamed += choice.content.text().size();
    for (size_t k = 0; k < choice.tool_call_count; ++k) {
      const ScannedCall& call = choice.tool_calls[k];
      streamed += call.id.text().size() + call.name.text().size() + call.arguments.text().size();
    }
  }
  if (Status st = take(streamed); !st) return st;
  // The first model name is kept, while usage and finish_reason take the latest value that
  // arrives.
  if (model_.empty() && chunk.model.set) model_.assign(chunk.model.text());
  if (chunk.usage) usage_ = chunk.usage;
  for (size_t i = 0; i < chunk.choice_count; ++i) {
    const ScannedChoice& choice = chunk.choices[i];
    if (choice.finish_reason.set) finish_reason_.assign(choice.finish_reason.text());
    // The same precedence as the full parser: `reasoning_content` when it is a string.
    const ScannedString& rs = choice.reasoning_content.set ? choice.reasoning_content : choice.reasoning;
    if (std::string_view r = rs.text(); !r.empty()) {
      reasoning_[0].text += r;
      push_reasoning(r, check_of(rs), rooms_, out);
    }
    if (std::string_view t = choice.content.text(); !t.empty()) {
      append_streamed(text_, t, max_answer_);
      text_check_ = std::min(text_check_, check_of(choice.content));
      push_text(t, check_of(choice.content), rooms_, out);
    }
    for (size_t k = 0; k < choice.tool_call_count; ++k) {
      const ScannedCall& call = choice.tool_calls[k];
      ToolCallDelta frag;
      frag.index = call.index;
      frag.id.assign(call.id.text());
      frag.name.assign(call.name.text());
      frag.arguments.assign(call.arguments.text());
      // A refusal here ends the chunk midway; what was pushed to `out` before it stays there.
      if (Status st = add_fragment(&frag, call.has_index); !st) return st;
      push_fragment(std::move(frag), out);
    }
  }
  return {};
}

Status ChunkDecoder::decode(std::string_view data, std::vector<StreamEvent>* out) {
  Status st = decode_chunk(data, out);
  // Done after the chunk, because delta_text() sizes its strings by the room left at that time.
  // The min() stops at zero: with 100 left, a chunk of 130 bytes leaves 0.
  rooms_.left -= std::min(rooms_.left, data.size());
  return st;
}

Status ChunkDecoder::decode_chunk(std::string_view data, std::vector<StreamEvent>* out) {
  if (fast_) {
    // A chunk of a known shape skips the scan and is not remembered again.
    if (const ScannedChunk* same = shapes_->match(data)) return apply(*same, out);
    // A failed scan is no error: nothing has been applied yet, so the full parser below can start
    // over on the same data.
    if (scan_chunk(data, scanned_.get())) {
      if (Status st = apply(*scanned_, out); !st) return st;
      // Remembered after apply() has succeeded, so a refused chunk leaves no shape behind.
      shapes_->remember(data, *scanned_);
      return {};
    }
  }
  // The full parser refuses ill-formed UTF-8, so its strings are valid.
  auto parsed = parse(data, kBadChunk);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json& chunk = *parsed;
  if (!chunk.is_object()) return fail(fmt::format(kBadChunk, "not an object"));
  // A null `error` counts as no error.
  if (auto e = chunk.find("error"); e != chunk.end() && !e->is_null()) {
    std::string msg = error_message(*e);
    return fail(Error::with_cause(ApiError{0, msg}, fmt::format(kStreamError, msg)));
  }
  auto choices = chunk.find("choices");
  if (choices != chunk.end() && choices->is_array()) {
    // Charged before any member is changed, as in apply().
    if (Status st = take(streamed_bytes(*choices)); !st) return st;
  }
  if (model_.empty()) {
    if (const std::string* m = string_member(chunk, "model")) model_ = *m;
  }
  if (auto u = parse_usage(chunk)) usage_ = u;
  // Comes after the usage is read, so a chunk that brings usage and no choices still counts and is
  // not an error.
  if (choices == chunk.end() || !choices->is_array()) return {};
  for (const json& choice : *choices) {
    if (!choice.is_object()) continue;
    if (const std::string* f = string_member(choice, "finish_reason")) finish_reason_ = *f;
    auto d = choice.find("delta");
    if (d == choice.end() || !d->is_object()) continue;
    const json& delta = *d;
    if (const std::string* r = reasoning_text(delta); r != nullptr && !r->empty()) {
      ReasoningPart& part = reasoning_[0];
      part.text += *r;
      push_reasoning(*r, TextCheck::kValidUtf8, rooms_, out);
    }
    each_thinking_block(delta, [&](ReasoningPart part) {
      // A thinking block is whole, so it replaces its slot where plain reasoning appends; a block
      // sent twice is not doubled.
      ReasoningPart& slot = reasoning_[part.index];
      slot.index = part.index;
      slot.text = part.text;
      slot.signature = part.signature;
      out->push_back(ReasoningWhole{std::move(part)});
    });
    if (const std::string* c = string_member(delta, "content"); c != nullptr && !c->empty()) {
      append_streamed(text_, *c, max_answer_);
      text_check_ = std::min(text_check_, TextCheck::kValidUtf8);
      push_text(*c, TextCheck::kValidUtf8, rooms_, out);
    }
    auto tc = delta.find("tool_calls");
    if (tc == delta.end() || !tc->is_array()) continue;
    for (const json& call : *tc) {
      if (!call.is_object()) continue;
      ToolCallDelta frag;
      frag.index = static_cast<uint32_t>(count(call, "index"));
      read_call(call, &frag.id, &frag.name, &frag.arguments);
      // count() gives 0 for a missing index, the same as a real 0, so add_fragment() is told
      // separately whether a number was there.
      if (Status st = add_fragment(&frag, call.contains("index") && call["index"].is_number()); !st) return st;
      push_fragment(std::move(frag), out);
    }
  }
  return {};
}

// Puts the parts in the order reasoning, text, tool calls, with reasoning and calls sorted by
// index. The collected parts are moved out, so a second call returns none of them.
Completion ChunkDecoder::finish() {
  Completion c;
  c.model = model_;
  c.finish_reason = finish_reason_;
  c.usage = usage_;
  c.message.role = Role::kAssistant;
  for (auto& [index, part] : reasoning_) c.message.parts.push_back(std::move(part));
  give_back_room(text_);
  if (!text_.empty()) {
    c.text_check = text_check_;
    c.message.parts.push_back(TextPart{std::move(text_)});
  }
  for (auto& [index, call] : calls_) c.message.parts.push_back(std::move(call));
  // Left until the end because add_fragment() matches fragments by the model's own ids. The events
  // already sent keep those ids, so they can differ from the ones in this message.
  unique_call_ids(c.message.parts);
  reasoning_.clear();
  text_.clear();
  // The starting value for min(), which later pieces can only lower.
  text_check_ = TextCheck::kJsonPlain;
  calls_.clear();
  return c;
}

Result<Completion> decode_completion(std::string_view body) {
  auto parsed = parse(body, kBadBody);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json& j = *parsed;
  if (!j.is_object()) return fail(fmt::format(kBadBody, "not an object"));
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    std::string msg = error_message(*e);
    return fail(Error::with_cause(ApiError{0, msg}, fmt::format(kStreamError, msg)));
  }
  Completion c;
  c.message.role = Role::kAssistant;
  if (const std::string* m = string_member(j, "model")) c.model = *m;
  c.usage = parse_usage(j);
  auto choices = j.find("choices");
  // Just the first choice is used; without it there is no message to build.
  if (choices == j.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return fail(std::string(kNoChoices));
  }
  const json& choice = (*choices)[0];
  if (const std::string* f = string_member(choice, "finish_reason")) c.finish_reason = *f;
  auto m = choice.find("message");
  // A choice without a message is accepted and gives a completion with no parts, still carrying
  // the model, usage and finish reason.
  if (m == choice.end() || !m->is_object()) return c;
  const json& msg = *m;
  bool whole = false;
  each_thinking_block(msg, [&](ReasoningPart part) {
    whole = true;
    c.message.parts.push_back(std::move(part));
  });
  // Plain reasoning is taken only when there were no whole blocks, so the same thinking does not
  // appear twice.
  if (const std::string* r = reasoning_text(msg); r != nullptr && !r->empty() && !whole) {
    c.message.parts.push_back(ReasoningPart{*r, 0, {}});
  }
  if (const std::string* t = string_member(msg, "content"); t != nullptr && !t->empty()) {
    c.message.parts.push_back(TextPart{*t});
  }
  if (auto tc = msg.find("tool_calls"); tc != msg.end() && tc->is_array()) {
    // Measures the array itself, so entries that are not objects and get skipped below count
    // towards the limit too.
    if (tc->size() > kMaxToolCalls) {
      return fail(Error::with_cause(TooManyToolCalls{kMaxToolCalls}, std::string(kTooManyToolCalls)));
    }
    for (const json& call : *tc) {
      if (!call.is_object()) continue;
      ToolCall out;
      read_call(call, &out.id, &out.name, &out.arguments);
      c.message.parts.push_back(std::move(out));
    }
    unique_call_ids(c.message.parts);
  }
  return c;
}

Error api_error(int status, std::string_view body) {
  std::string msg;
  // A body that is not JSON comes back discarded, fails both is_object() tests and is quoted as
  // text. {"error":{"message":"Invalid API key"}} with status 401 gives "model request failed with
  // status 401: Invalid API key".
  json j = json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error")) {
    msg = error_message(j["error"]);
  } else if (j.is_object() && j.contains("message")) {
    msg = error_message(j);
  } else {
    // Cutting at 1000 bytes can split a character, so lossy() runs on the piece that was cut. For
    // a longer body, cut() then applies the limit again to what lossy() returned.
    msg = utf8::lossy(body.substr(0, kMaxBodyInError));
    if (body.size() > kMaxBodyInError) msg = std::string(utf8::cut(msg, kMaxBodyInError));
  }
  // Built before `msg` is moved into the ApiError below.
  std::string text = fmt::format(kStatusError, status, msg);
  return Error::with_cause(ApiError{status, std::move(msg)}, std::move(text));
}

}  // namespace tolvo::llm
