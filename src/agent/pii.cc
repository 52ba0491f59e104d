/*
 * Swaps placeholders in tool call arguments for real values before the call runs, and has
 * placeholders put back into the text the call returns. on_dispatch asks the manager for the
 * values, fills them in through reveal_strings and records the effect id; on_outcome takes that id
 * out again and acts only if it was there. The two must therefore see the same id, in that order,
 * and a call whose arguments were left alone gets its result left alone too. The lock is not held
 * across a manager call.
 */
#include "src/agent/pii.h"

#include "lib/json/strict.h"
#include "src/agent/history/history.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::pii {
namespace {

constexpr const char* kTarget = "tolvo::agent::pii";
constexpr const char* kLogRevealFailed = "could not reveal PII placeholders";
constexpr const char* kLogProtectFailed = "could not protect PII in tool result";
constexpr const char* kLogRevealCollision = "revealed PII arguments would merge two keys; call not run";
constexpr const char* kLogImagePassThrough =
    "tool result with an inline image too large to re-tokenize PII; passing it through";

// Plain ASCII ranges keep the answer independent of the locale; a byte of a multi-byte character
// ends the run.
bool is_word(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The end of a run of word characters starting at `i`.
size_t word_end(std::string_view s, size_t i) {
  while (i < s.size() && is_word(s[i])) ++i;
  return i;
}

// One pass from left to right: a filled-in value is not scanned again, so a value that itself
// looks like a placeholder stays as it is. A token without a mapping is copied unchanged.
std::string reveal_text(std::string_view text, const std::map<std::string, std::string>& mapping) {
  std::string out;
  size_t at = 0;
  while (auto found = find_placeholder(text, at)) {
    auto [pos, len] = *found;
    out.append(text.substr(at, pos - at));
    std::string token(text.substr(pos, len));
    auto it = mapping.find(token);
    out += it != mapping.end() ? it->second : token;
    at = pos + len;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::optional<std::pair<size_t, size_t>> find_placeholder(std::string_view text, size_t from) {
  // A failed try moves on by one character, not past the "<<", because a match may overlap it: in
  // "<<<a::b>>" the try at 0 finds no kind, the one at 1 matches.
  for (size_t start = text.find("<<", from); start != std::string_view::npos; start = text.find("<<", start + 1)) {
    size_t kind_end = word_end(text, start + 2);
    if (kind_end == start + 2 || text.substr(kind_end, 2) != "::") continue;
    size_t id_end = word_end(text, kind_end + 2);
    // An id followed by anything but ">>" rules the candidate out, so "<<a::b::c>>" is no
    // placeholder.
    if (id_end == kind_end + 2 || text.substr(id_end, 2) != ">>") continue;
    return std::pair{start, id_end + 2 - start};
  }
  return std::nullopt;
}

bool keeps_placeholders(std::string_view tool, std::string_view arguments) {
  if (tool == "search_memory" || tool == "dispatch_subagents") return true;
  if (tool != "run_tool") return false;
  const Result<nlohmann::json> args = json::parse(arguments);
  // Arguments that cannot be read as an object name no provider, so the real values stay out of
  // the call.
  if (!args || !args->is_object()) return true;
  auto it = args->find("provider");
  return !(it != args->end() && it->is_string() && it->get_ref<const std::string&>().starts_with("mcp_"));
}

bool reveal_strings(nlohmann::ordered_json& value, const std::map<std::string, std::string>& mapping) {
  if (value.is_string()) {
    value = reveal_text(value.get_ref<const std::string&>(), mapping);
  } else if (value.is_array()) {
    for (auto& item : value) {
      if (!reveal_strings(item, mapping)) return false;
    }
  } else if (value.is_object()) {
    // Keys cannot be renamed in place, so the object is built anew; the ordered type keeps the
    // members in their original order.
    nlohmann::ordered_json rebuilt = nlohmann::ordered_json::object();
    for (auto& [key, item] : value.items()) {
      // On a false return the members already moved into `rebuilt` are lost from `value`, so the
      // caller has to drop it, as on_dispatch does.
      if (!reveal_strings(item, mapping)) return false;
      std::string revealed = reveal_text(key, mapping);
      if (rebuilt.contains(revealed)) return false;  // two keys become one
      rebuilt[std::move(revealed)] = std::move(item);
    }
    value = std::move(rebuilt);
  }
  return true;
}

bool carries_inline_image(std::string_view text) {
  return text.find("data:image/") != std::string_view::npos || text.find("\"base64\"") != std::string_view::npos ||
         text.find("\"type\":\"image\"") != std::string_view::npos;
}

PiiRevealHook::PiiRevealHook(std::shared_ptr<manager::WorkspaceManagerClient> client,
                             std::optional<trace::RunTrace> trace)
    : client_(std::move(client)), trace_(std::move(trace)) {}

boost::asio::awaitable<llm::DispatchAnswer> PiiRevealHook::on_dispatch(const llm::RunContext&,
                                                                       const llm::Effect& effect, llm::EffectId id) {
  const auto* call = std::get_if<llm::ToolCallEffect>(&effect);
  // These early exits come before the manager is asked and leave the id unrecorded, so on_outcome
  // will not touch the result.
  if (call == nullptr || keeps_placeholders(call->name, call->arguments)) co_return llm::Continue{};
  if (!find_placeholder(call->arguments)) co_return llm::Continue{};
  // The ordered parse keeps the key order the model wrote. Arguments that are not JSON go on
  // unchanged.
  Result<nlohmann::ordered_json> parsed = json::parse_ordered(call->arguments);
  if (!parsed) co_return llm::Continue{};
  nlohmann::ordered_json args = std::move(*parsed);
  std::optional<trace::SpanGuard> span;
  if (trace_) span.emplace(trace_->span("pii_reveal", call->name));
  std::vector<std::string> texts = {call->arguments};  // named: g++ 12 and braced temporaries in co_await
  Result<proto::RevealPiiResponse> revealed = co_await client_->reveal_pii(std::move(texts));
  if (!revealed) {
    std::string error = revealed.error().chain();
    if (span) span->set_error(error);
    log::warn(kTarget, kLogRevealFailed, {{"tool", call->name}, {"error", error}});
    co_return llm::AnswerCall{kRevealFailedText};
  }
  if (span) span->meta("values", static_cast<uint64_t>(revealed->values().size()));
  if (revealed->values().empty()) co_return llm::Continue{};
  std::map<std::string, std::string> mapping(revealed->values().begin(), revealed->values().end());
  if (!reveal_strings(args, mapping)) {
    if (span) span->set_error(kRevealCollisionText);
    // Only the tool is named here, since the clashing key may already hold a real value.
    log::warn(kTarget, kLogRevealCollision, {{"tool", call->name}});
    co_return llm::AnswerCall{kRevealCollisionText};
  }
  {
    // Recorded only once the reveal has fully succeeded, and before the rewritten arguments are
    // handed back, so the id is in place when the outcome arrives.
    std::lock_guard lock(mu_);
    revealed_.insert(id);
  }
  co_return llm::RewriteArguments{json::dump(args)};
}

boost::asio::awaitable<llm::OutcomeAnswer> PiiRevealHook::on_outcome(const llm::RunContext&, const llm::Effect& effect,
                                                                     llm::EffectId id, const llm::Outcome& outcome) {
  bool was_revealed;
  {
    std::lock_guard lock(mu_);
    // Erased before the outcome is examined, so the id leaves the set even when there is no output
    // to protect.
    was_revealed = revealed_.erase(id) > 0;
  }
  const auto* call = std::get_if<llm::ToolCallEffect>(&effect);
  const auto* result = std::get_if<llm::ToolOutcome>(&outcome);
  if (!was_revealed || call == nullptr || result == nullptr || result->output == nullptr) co_return llm::Continue{};
  // Every text part is protected, in order; `sent[i]` is the text part that
  // the i-th text sent comes from. A long part with an inline image passes.
  std::vector<std::string> texts;
  std::vector<size_t> sent;
  size_t parts = 0;
  uint64_t bytes = 0;
  for (const llm::ContentPart& p : result->output->content) {
    const auto* part = std::get_if<llm::TextPart>(&p);
    if (part == nullptr) continue;
    // Counts text parts only, including those skipped below: for "Alice", "", "b" the texts sent
    // are "Alice" and "b", and `sent` is {0, 2}.
    const size_t index = parts++;
    if (part->text.empty()) continue;
    std::string text = part->text;
    if (text.size() > kMaxProtectBytes) {
      if (carries_inline_image(text)) {
        log::warn(kTarget, kLogImagePassThrough, {{"tool", call->name}, {"bytes", text.size()}});
        continue;
      }
      text = history::truncate_tool_result(std::move(text), kProtectCutBytes);
    }
    bytes += text.size();
    texts.push_back(std::move(text));
    sent.push_back(index);
  }
  if (texts.empty()) co_return llm::Continue{};
  std::optional<trace::SpanGuard> span;
  if (trace_) {
    span.emplace(trace_->span("pii_protect", call->name));
    span->meta("bytes", bytes);
  }
  // Taken now because the move below empties `texts`.
  const size_t asked = texts.size();
  Result<proto::PiiTextsResponse> protected_texts = co_await client_->protect_pii(std::move(texts));
  // Answers are matched to parts by position, so a differing count could put a text in the wrong
  // part; it is treated as a failure and the result is withheld.
  if (protected_texts && static_cast<size_t>(protected_texts->texts_size()) != asked) {
    protected_texts = fail("the manager answered a different number of texts");
  }
  if (!protected_texts) {
    std::string error = protected_texts.error().chain();
    if (span) span->set_error(error);
    log::warn(kTarget, kLogProtectFailed, {{"tool", call->name}, {"error", error}});
    co_return llm::ReplaceOutput{kProtectFailedText};
  }
  llm::ReplaceTexts replaced;
  bool changed = false;
  size_t next = 0;
  for (const llm::ContentPart& p : result->output->content) {
    const auto* part = std::get_if<llm::TextPart>(&p);
    if (part == nullptr) continue;
    // Each text part adds exactly one entry, sent or not, so the size so far is this part's index
    // in the count used for `sent`.
    const size_t index = replaced.texts.size();
    if (next < sent.size() && sent[next] == index) {
      const std::string& got = protected_texts->texts(static_cast<int>(next++));
      // Compared with the original part, not with the text sent, so a result that was cut counts
      // as changed even if the manager altered nothing.
      changed = changed || got != part->text;
      replaced.texts.push_back(got);
    } else {
      replaced.texts.push_back(part->text);
    }
  }
  if (!changed) co_return llm::Continue{};
  co_return replaced;
}

}  // namespace tolvo::agent::pii
