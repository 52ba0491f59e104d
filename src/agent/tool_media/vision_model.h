// The run's model wrapper and the hook every model request of the run passes
// before it is sent.
//
// VisionExpandingModel carries the per-run settings (the chat client, vision
// flag, prompt-cache key, context window, mid-run summary settings) and the
// pieces of state shared with the warm session: the prefix probe's
// fingerprints, the set of tool results already cleared, the token counts
// of its long texts (the clearing check counts every request) and its seen
// tool results compacted (every request repeats them). Its
// VisionRequestHook answers each model request with a rewritten copy: tool
// images shown to a vision model and tool results compacted
// (vision_expand.h), old tool results cleared towards the context window, the cache routing keys
// added, the mid-run summary applied (and made when the request is still
// over the threshold), then the prefix probe records the result. The agent
// loop's own history is never changed.
//
// Threads: the hook is called on the run's task, one request at a time; the
// shared state is behind its own mutexes.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_VISION_MODEL_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_VISION_MODEL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/llm/client.h"
#include "lib/llm/hook.h"
#include "lib/llm/request.h"
#include "src/agent/compaction.h"
#include "src/agent/history/clear.h"
#include "src/agent/history/count.h"
#include "src/agent/mid_run.h"
#include "src/agent/tool_media/seen_cache.h"
#include "src/session/session.h"

namespace tolvo::agent::tool_media {

using FingerprintList = session::Guarded<std::vector<uint64_t>>;
using ClearedSet = session::Guarded<std::set<std::string>>;

// Logs whether a request only appends to the session's previous request (a
// prompt-cache hit) or where its prefix changed. Never changes a request.
class PrefixProbe {
 public:
  PrefixProbe() : list_(std::make_shared<FingerprintList>()) {}
  explicit PrefixProbe(std::shared_ptr<FingerprintList> list) : list_(std::move(list)) {}

  // Compares with the previous request, logs, and keeps this one's list.
  // `tools_json` is tool_definitions_json(request.tools).
  void observe(const llm::Request& request, std::string_view tools_json) const;

  // SipHash-1-3 (zero key) of `json_text` followed by one 0xFF byte.
  static uint64_t fingerprint(std::string_view json_text);

  // The tool definitions' fingerprint (of `tools_json`, as for observe), then
  // one per message.
  static std::vector<uint64_t> fingerprints(const llm::Request& request, std::string_view tools_json);

  const std::shared_ptr<FingerprintList>& list() const { return list_; }

 private:
  std::shared_ptr<FingerprintList> list_;
};

struct SummarySettings {
  std::shared_ptr<const agent::compaction::SummaryModel> model;
  uint64_t threshold_pct = 0;
  std::chrono::milliseconds time_limit = agent::compaction::kSummaryTimeLimit;  // of one summary call
};

class VisionRequestHook : public llm::Hook {
 public:
  bool supports_vision = false;
  std::optional<std::string> cache_key;
  PrefixProbe prefix_probe;
  std::shared_ptr<ClearedSet> cleared_tool_calls = std::make_shared<ClearedSet>();
  std::shared_ptr<history::TokenCache> token_counts = std::make_shared<history::TokenCache>();
  std::shared_ptr<SeenResultCache> seen_results = std::make_shared<SeenResultCache>();
  uint64_t context_window = 0;  // 0: no clearing and no summary
  history::ClearableTools clearable = nullptr;  // null: no new clears
  std::optional<SummarySettings> summary;

  uint32_t observes() const override { return llm::kModelRequestKind; }
  boost::asio::awaitable<llm::DispatchAnswer> on_dispatch(const llm::RunContext& ctx, const llm::Effect& effect,
                                                          llm::EffectId id) override;

  // The request to send for the dispatched `request`.
  boost::asio::awaitable<llm::Request> prepare(llm::Request request, llm::ScratchStore& scratch) const;

  // Vision expansion (vision_expand.h), clearing towards the context window,
  // then the routing keys.
  llm::Request rewrite(llm::Request request, std::string_view tools_json) const;
};

struct VisionExpandingModel {
  std::shared_ptr<const llm::Client> model;
  bool supports_vision = false;
  std::optional<std::string> cache_key;
  bool cache_routing = true;  // the host's prompt-cache routing switch
  PrefixProbe prefix_probe;
  std::shared_ptr<ClearedSet> cleared_tool_calls = std::make_shared<ClearedSet>();
  std::shared_ptr<history::TokenCache> token_counts = std::make_shared<history::TokenCache>();
  std::shared_ptr<SeenResultCache> seen_results = std::make_shared<SeenResultCache>();
  uint64_t context_window = 0;
  history::ClearableTools clearable = nullptr;
  std::optional<SummarySettings> summary;

  // A wrapper with a new, empty probe, cleared set, counts and seen results, no key, no window and no summary;
  // routing on.
  static VisionExpandingModel with_vision_support(std::shared_ptr<const llm::Client> model, bool supports_vision);

  // The key when it is not empty and `cache_routing` is on; else none.
  VisionExpandingModel with_cache_key(std::string_view key) &&;

  // The same settings for another session: new probe, cleared set, counts and seen results, its key
  // (when routing is on).
  VisionExpandingModel for_session(std::string_view session_id) const;

  std::shared_ptr<VisionRequestHook> hook() const;
};

// The cache routing keys, only where absent, only into an object (absent
// extra parameters become one; any other kind is left alone).
llm::Request with_cache_routing(llm::Request request, std::string_view key);

// The request with `summary` applied to its messages.
llm::Request with_summary(llm::Request request, const std::optional<mid_run::MidRunSummary>& summary);

// The tool definitions as one compact JSON array.
std::string tool_definitions_json(const std::vector<llm::ToolDefinition>& tools);

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_VISION_MODEL_H_
