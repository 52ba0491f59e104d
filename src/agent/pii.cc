#include "src/agent/pii.h"

#include "lib/json/strict.h"
#include "src/agent/history/history.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::pii {
namespace {

constexpr const char* kTarget = "tolvo::agent::pii";
constexpr const char* kLogRevealFailed = "could not reveal PII placeholders";
constexpr const char* kLogProtectFailed = "could not protect PII in tool result";
constexpr const char* kLogImagePassThrough =
    "tool result with an inline image too large to re-tokenize PII; passing it through";

bool is_word(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The end of a run of word characters starting at `i`.
size_t word_end(std::string_view s, size_t i) {
  while (i < s.size() && is_word(s[i])) ++i;
  return i;
}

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
  for (size_t start = text.find("<<", from); start != std::string_view::npos; start = text.find("<<", start + 1)) {
    size_t kind_end = word_end(text, start + 2);
    if (kind_end == start + 2 || text.substr(kind_end, 2) != "::") continue;
    size_t id_end = word_end(text, kind_end + 2);
    if (id_end == kind_end + 2 || text.substr(id_end, 2) != ">>") continue;
    return std::pair{start, id_end + 2 - start};
  }
  return std::nullopt;
}

bool keeps_placeholders(std::string_view tool, std::string_view arguments) {
  if (tool == "search_memory" || tool == "dispatch_subagents") return true;
  if (tool != "run_tool") return false;
  nlohmann::json args = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) return true;
  auto it = args.find("provider");
  return !(it != args.end() && it->is_string() && it->get_ref<const std::string&>().starts_with("mcp_"));
}

void reveal_strings(nlohmann::ordered_json& value, const std::map<std::string, std::string>& mapping) {
  if (value.is_string()) {
    value = reveal_text(value.get_ref<const std::string&>(), mapping);
  } else if (value.is_array()) {
    for (auto& item : value) reveal_strings(item, mapping);
  } else if (value.is_object()) {
    nlohmann::ordered_json rebuilt = nlohmann::ordered_json::object();
    for (auto& [key, item] : value.items()) {
      reveal_strings(item, mapping);
      rebuilt[reveal_text(key, mapping)] = std::move(item);
    }
    value = std::move(rebuilt);
  }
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
  if (call == nullptr || keeps_placeholders(call->name, call->arguments)) co_return llm::Continue{};
  if (!find_placeholder(call->arguments)) co_return llm::Continue{};
  nlohmann::ordered_json args = nlohmann::ordered_json::parse(call->arguments, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) co_return llm::Continue{};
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
  reveal_strings(args, mapping);
  {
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
    was_revealed = revealed_.erase(id) > 0;
  }
  const auto* call = std::get_if<llm::ToolCallEffect>(&effect);
  const auto* result = std::get_if<llm::ToolOutcome>(&outcome);
  if (!was_revealed || call == nullptr || result == nullptr || result->output == nullptr ||
      result->output->content.size() != 1) {
    co_return llm::Continue{};
  }
  const auto* part = std::get_if<llm::TextPart>(&result->output->content.front());
  if (part == nullptr || part->text.empty()) co_return llm::Continue{};
  const std::string& original = part->text;
  std::string text = original;
  if (text.size() > kMaxProtectBytes) {
    if (carries_inline_image(text)) {
      log::warn(kTarget, kLogImagePassThrough, {{"tool", call->name}, {"bytes", text.size()}});
      co_return llm::Continue{};
    }
    text = history::truncate_tool_result(std::move(text), kProtectCutBytes);
  }
  std::optional<trace::SpanGuard> span;
  if (trace_) {
    span.emplace(trace_->span("pii_protect", call->name));
    span->meta("bytes", static_cast<uint64_t>(text.size()));
  }
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  Result<proto::PiiTextsResponse> protected_texts = co_await client_->protect_pii(std::move(texts));
  if (!protected_texts) {
    std::string error = protected_texts.error().chain();
    if (span) span->set_error(error);
    log::warn(kTarget, kLogProtectFailed, {{"tool", call->name}, {"error", error}});
    co_return llm::ReplaceOutput{kProtectFailedText};
  }
  if (protected_texts->texts().empty() || protected_texts->texts(0) == original) co_return llm::Continue{};
  co_return llm::ReplaceOutput{protected_texts->texts(0)};
}

}  // namespace tolvo::agent::pii
