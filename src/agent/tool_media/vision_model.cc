/*
 * Turns each dispatched model request into the one to send, working on a copy. Control enters at
 * on_dispatch and goes through prepare, which calls rewrite once, or a second time after a new
 * summary was made, and ends at the prefix probe. The tool definitions are serialized once in
 * prepare, and that text serves clearing, the size check and the fingerprints. The summary is kept
 * in the scratch store between requests, while the probe's list and the cleared set sit behind
 * their own locks.
 */
#include "src/agent/tool_media/vision_model.h"

#include <fmt/format.h>

#include "lib/crypto/siphash.h"
#include "lib/json/compact.h"
#include "lib/json/strict.h"
#include "lib/llm/serialize.h"
#include "src/agent/history/clear.h"
#include "src/agent/history/estimate.h"
#include "src/agent/tool_media/vision_expand.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tool_media {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolvo::agent::tool_media::vision_model";
constexpr std::string_view kPrefixChanged = "prompt prefix changed since the previous request (cache miss from here)";
constexpr std::string_view kExtends = "request extends the previous one";
constexpr std::string_view kSummarized =
    "request still over the compaction threshold after clearing; summarized its older part";
constexpr std::string_view kSummaryFailed = "mid-run summary failed; request sent uncompacted";
constexpr std::string_view kPromptCacheKey = "prompt_cache_key";
constexpr std::string_view kSessionIdKey = "session_id";

// with_cache_key and for_session both decide the key here; without one, rewrite skips the routing
// step.
std::optional<std::string> routed_key(std::string_view key, bool routing) {
  if (key.empty() || !routing) return std::nullopt;
  return std::string(key);
}

}  // namespace

std::string tool_definitions_json(const std::vector<llm::ToolDefinition>& tools) {
  // The compact dump of [{"name", "description", "parameters"}, ...], written
  // piece by piece so the schemas are not copied into a new document.
  size_t size = 2;
  // The fixed text around one tool is 42 characters, 43 with its comma, so 48 leaves a little
  // room. Escapes can exceed the estimate; the string then grows.
  for (const llm::ToolDefinition& t : tools) size += t.name.size() + t.description.size() + t.parameters.text().size() + 48;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const llm::ToolDefinition& t : tools) {
    if (out.size() > 1) out += ',';
    out += "{\"name\":\"";
    json::append_string_body(t.name, out);
    out += "\",\"description\":\"";
    json::append_string_body(t.description, out);
    out += "\",\"parameters\":";
    // The schema is JSON text already, so it goes in unescaped and keeps its key order.
    out += t.parameters.text();
    out += '}';
  }
  out += ']';
  return out;
}

uint64_t PrefixProbe::fingerprint(std::string_view json_text) {
  crypto::SipHasher13 h(0, 0);
  h.write(json_text);
  h.write("\xff");
  return h.finish();
}

std::vector<uint64_t> PrefixProbe::fingerprints(const llm::Request& request, std::string_view tools_json) {
  std::vector<uint64_t> out;
  out.reserve(request.messages.size() + 1);
  // The tools take entry 0, so message i is entry i + 1; observe undoes that shift when it names
  // the place.
  out.push_back(fingerprint(tools_json));
  for (const llm::Message& m : request.messages) out.push_back(fingerprint(llm::serialize_message(m)));
  return out;
}

void PrefixProbe::observe(const llm::Request& request, std::string_view tools_json) const {
  // Hashed before the lock is taken, so that the lock covers just the comparison, the log line and
  // the swap.
  std::vector<uint64_t> current = fingerprints(request, tools_json);
  std::lock_guard lock(list_->mu);
  std::vector<uint64_t>& previous = list_->value;
  if (!previous.empty()) {
    // j becomes the length of the common prefix. If two lists of 8 entries first differ at entry
    // 6, the log says message 5.
    size_t j = 0;
    while (j < previous.size() && j < current.size() && previous[j] == current[j]) ++j;
    // This also covers a request that got shorter: 4 entries matching the first 4 of 8 stop at j =
    // 4 and report message 3, the first one gone.
    if (j < previous.size()) {
      const std::string at = j == 0 ? std::string("tools") : fmt::format("message {}", j - 1);
      log::info(kTarget, kPrefixChanged,
                {{"diverged_at", at}, {"previous_len", previous.size()}, {"request_len", current.size()}});
    } else {
      // Here j equals previous.size(), so current is at least as long and the subtraction can't
      // wrap.
      log::debug(kTarget, kExtends, {{"appended", current.size() - previous.size()}});
    }
  }
  // Stored after a change too, so the next request is compared with this one and one change is
  // reported once.
  previous = std::move(current);
}

llm::Request with_cache_routing(llm::Request request, std::string_view key) {
  if (request.extra.is_null()) request.extra = nlohmann::json::object();
  if (!request.extra.is_object()) return request;
  // Each key is checked on its own: a request that brings its own session_id still gets
  // prompt_cache_key.
  if (!request.extra.contains(kPromptCacheKey)) request.extra[std::string(kPromptCacheKey)] = key;
  if (!request.extra.contains(kSessionIdKey)) request.extra[std::string(kSessionIdKey)] = key;
  return request;
}

llm::Request with_summary(llm::Request request, const std::optional<mid_run::MidRunSummary>& summary) {
  if (summary && !summary->text.empty()) request.messages = mid_run::apply(std::move(request.messages), *summary);
  return request;
}

llm::Request VisionRequestHook::rewrite(llm::Request request, std::string_view tools_json) const {
  // Expansion runs first, so that clearing measures the messages in their expanded form.
  request = expand_completion_request_with(std::move(request), supports_vision, seen_results.get());
  if (context_window != 0) {
    std::lock_guard lock(cleared_tool_calls->mu);
    history::clear_request_tool_results(request.messages, tools_json, context_window, clearable,
                                        cleared_tool_calls->value, token_counts.get());
  }
  if (cache_key) request = with_cache_routing(std::move(request), *cache_key);
  return request;
}

asio::awaitable<llm::Request> VisionRequestHook::prepare(llm::Request request, llm::ScratchStore& scratch) const {
  const std::string tools_json = tool_definitions_json(request.tools);
  std::optional<llm::Request> result;
  if (!summary || context_window == 0) {
    result = rewrite(std::move(request), tools_json);
  } else {
    std::optional<mid_run::MidRunSummary> existing = scratch.get<mid_run::MidRunSummary>();
    // `request` is copied, not moved: its original messages are needed below to make a summary and
    // for the second rewrite.
    llm::Request candidate = rewrite(with_summary(request, existing), tools_json);
    const uint64_t budget = history::percent_of(context_window, summary->threshold_pct);
    // A summary marked stopped ends further attempts even when the candidate is over the budget,
    // so a failing summary model costs one call and not one per request.
    if (!history::request_exceeds(candidate.messages, tools_json, budget, token_counts.get()) ||
        (existing && existing->stopped)) {
      result = std::move(candidate);
    } else {
      // The dispatched messages are summarized, not the candidate, because `covered` counts
      // positions in the run's own history and is applied to that history again on later requests.
      std::span<const llm::Message> dispatched(request.messages);
      std::optional<mid_run::MidRunSummary> previous = existing;
      Result<std::optional<mid_run::MidRunSummary>> made =
          co_await mid_run::summarize(dispatched, std::move(previous), *summary->model, context_window,
                                      summary->time_limit);
      // An error is logged, an empty result is not; both stop further summaries.
      if (!made || !*made) {
        if (!made) log::warn(kTarget, kSummaryFailed, {{"error", made.error().chain()}});
        // An earlier summary is kept and just marked stopped, so later requests still have it
        // applied.
        mid_run::MidRunSummary gave_up = existing.value_or(mid_run::MidRunSummary{});
        gave_up.stopped = true;
        scratch.put(std::move(gave_up));
        result = std::move(candidate);
      } else {
        const mid_run::MidRunSummary& s = **made;
        log::info(kTarget, kSummarized,
                  {{"summarized_messages", s.covered},
                   {"kept_messages", request.messages.size() - s.covered},
                   {"summary_len", s.text.size()},
                   {"context_window", context_window}});
        // Starts again from the dispatched messages, because the candidate was built with the
        // earlier summary or none. The result is not measured again.
        result = rewrite(with_summary(request, s), tools_json);
        scratch.put(s);
      }
    }
  }
  prefix_probe.observe(*result, tools_json);  // the rewrites keep the tools
  co_return std::move(*result);
}

asio::awaitable<llm::DispatchAnswer> VisionRequestHook::on_dispatch(const llm::RunContext& ctx,
                                                                    const llm::Effect& effect, llm::EffectId) {
  const auto* m = std::get_if<llm::ModelRequestEffect>(&effect);
  // Without a scratch store a summary couldn't be kept between requests, so the request goes on
  // unchanged.
  if (m == nullptr || ctx.scratch == nullptr) co_return llm::Continue{};
  llm::Request copy = m->request;
  llm::Request prepared = co_await prepare(std::move(copy), *ctx.scratch);
  co_return llm::ReplaceRequest{std::move(prepared)};
}

VisionExpandingModel VisionExpandingModel::with_vision_support(std::shared_ptr<const llm::Client> model,
                                                               bool supports_vision) {
  VisionExpandingModel m;
  m.model = std::move(model);
  m.supports_vision = supports_vision;
  return m;
}

// Set cache_routing before this call: the key is decided here, and a later change of the switch
// does not touch it.
VisionExpandingModel VisionExpandingModel::with_cache_key(std::string_view key) && {
  cache_key = routed_key(key, cache_routing);
  return std::move(*this);
}

// Starts from with_vision_support and not from a copy of *this, which would share the probe, the
// cleared set and the caches through their shared pointers.
VisionExpandingModel VisionExpandingModel::for_session(std::string_view session_id) const {
  VisionExpandingModel m = with_vision_support(model, supports_vision);
  m.context_window = context_window;
  m.clearable = clearable;
  m.summary = summary;
  m.cache_routing = cache_routing;
  m.cache_key = routed_key(session_id, cache_routing);
  return m;
}

// The shared pointers are copied, so hooks made from one wrapper work on the same state.
// cache_routing is not passed on, since it has already decided whether there is a key.
std::shared_ptr<VisionRequestHook> VisionExpandingModel::hook() const {
  auto h = std::make_shared<VisionRequestHook>();
  h->supports_vision = supports_vision;
  h->cache_key = cache_key;
  h->prefix_probe = prefix_probe;
  h->cleared_tool_calls = cleared_tool_calls;
  h->token_counts = token_counts;
  h->seen_results = seen_results;
  h->context_window = context_window;
  h->clearable = clearable;
  h->summary = summary;
  return h;
}

}  // namespace tolvo::agent::tool_media
