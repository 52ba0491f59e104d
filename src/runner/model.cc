/*
 * Settles which model a run uses, how large its context window is and whether it takes images,
 * then wraps an LLM client with those choices. resolve_run_model is the main path: it parses the
 * stored text, merges the lookup answer into the turn, picks the window, builds the client and
 * fills the wrapper. The merge must come first, because the window and vision steps read the
 * turn's fields after it. prepare_run_model and build_completion_model go through the same client
 * builder with the same kind of source. A failed lookup is logged and the run goes on, while a
 * failed client build is returned as an error.
 */
#include "src/runner/model.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/tools/registry/rows.h"
#include "src/manager/llm_key.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {

namespace {

constexpr std::string_view kTarget = "tolvo::runner::agent_runner";
constexpr std::string_view kAgentTag = "agent";
constexpr std::string_view kRoutingLog = "resolved model routing type";
constexpr std::string_view kInfoFailedLog = "GetModelInfo failed; using message-stamped model fields";
constexpr std::string_view kNotFoundLog = "GetModelInfo: model not found in LiteLLM; using message-stamped fields";
constexpr std::string_view kInfoLog = "resolved model info from workspace manager";
constexpr std::string_view kNoWindowLog =
    "no context window from LiteLLM; falling back to the configured default (check workspace-manager "
    "GetModelInfo and config/model-manifest.json)";
constexpr std::string_view kOverrideLog = "overriding compaction context window from workspace manager (LiteLLM)";
constexpr std::string_view kCompactionLog = "resolved model compaction config";
constexpr std::string_view kKeyLog = "resolved API key and model";
constexpr std::string_view kBuiltLog = "litellm client built successfully";
constexpr std::string_view kBuildFailed = "failed to build litellm client";

// Keeps "not stated" apart from "false" in the logs, since an unset vision flag later counts as
// true.
std::string debug_flag(const std::optional<bool>& flag) {
  if (!flag) return "None";
  return *flag ? "Some(true)" : "Some(false)";
}

// Folds A to Z only, whatever the locale; bytes outside that range must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The turn's fields with a found answer merged in.
void merge_info(SessionTurn& turn, const proto::GetModelInfoResponse& info) {
  // A window of 0 means the answer has none, so the stamped value stays. Any other value replaces
  // the stamp, unlike the two reasoning fields below, where a stamped value wins.
  if (info.context_window() != 0) turn.context_window = static_cast<int64_t>(info.context_window());
  if (turn.reasoning_effort.empty() && !info.reasoning_effort().empty()) {
    turn.reasoning_effort = info.reasoning_effort();
  }
  if (turn.reasoning_param.empty() && !info.reasoning_param().empty()) turn.reasoning_param = info.reasoning_param();
  // Tests presence, not truth: an explicit false from the lookup must override a stamped true,
  // while an absent field changes nothing.
  if (info.has_supports_vision()) turn.supports_vision = info.supports_vision();
}

}  // namespace

std::string_view debug_text(ModelType type) { return type == ModelType::Thinking ? "Thinking" : "Instant"; }

// The colon is what makes a prefix: plain "thinking" is a model name and gives Instant, while "
// THINKING : x" gives Thinking because both the text and the prefix are trimmed.
ModelType model_type_from_stored(std::string_view stored) {
  const std::string_view t = utf8::trim(stored);
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return ModelType::Instant;
  return ascii_iequals(utf8::trim(t.substr(0, colon)), "thinking") ? ModelType::Thinking : ModelType::Instant;
}

std::pair<ModelType, std::string> parse_stored_model(std::string_view stored) {
  const ModelType type = model_type_from_stored(stored);
  if (stored.empty()) return {type, std::string(kDefaultModel)};
  const size_t colon = stored.find(':');
  if (colon == std::string_view::npos) return {type, std::string(utf8::trim(stored))};
  // Splits at the first colon only, so later ones stay in the name: "instant:gpt-4o:tag" gives
  // "gpt-4o:tag". An unknown prefix is dropped in the same way and leaves the type Instant.
  const std::string_view name = utf8::trim(stored.substr(colon + 1));
  return {type, std::string(name.empty() ? kDefaultModel : name)};
}

// The key travels as a function, not as text, so llm_key::current() is read at the time of each
// call and not when the source is made.
ModelSource model_source(const AgentRunner& runner, const boost::asio::any_io_executor& current) {
  return ModelSource{runner.workers() ? runner.workers() : current, [] { return llm_key::current(); },
                     runner.config().settings};
}

// The result is dropped on purpose: resolve_run_model builds with the same tag and source fields
// and reports a failure itself.
void prepare_run_model(const ModelSource& source) {
  (void)agent_runner::build_litellm_completions_client(kAgentTag, source.workers, source.current_key, source.settings);
}

Result<agent::compaction::SummaryModel> build_completion_model(std::string_view name, std::string_view tag,
                                                        const ModelSource& source) {
  auto client = agent_runner::build_litellm_completions_client(tag, source.workers, source.current_key, source.settings);
  // Passes the builder's error on unchanged, whereas resolve_run_model adds its own context to it.
  if (!client) return fail(std::move(client.error()));
  return agent::compaction::SummaryModel{std::move(*client), std::string(name)};
}

Result<ResolvedModel> resolve_run_model(SessionTurn& turn, const Result<proto::GetModelInfoResponse>& info,
                                        const Config& config, const ModelSource& source) {
  auto [type, name] = parse_stored_model(turn.model);
  log::info(kTarget, kRoutingLog,
            {{"model_name", name}, {"model_type", debug_text(type)}, {"thinking_enabled", type == ModelType::Thinking}});

  // None of these three branches ends the run. The first two leave the turn as stamped, so the
  // code below works from the message's own fields.
  if (!info) {
    log::warn(kTarget, kInfoFailedLog,
              {{"model_name", name},
               {"error", info.error().chain()},
               {"supports_vision_from_message", debug_flag(turn.supports_vision)}});
  } else if (!info->found()) {
    log::debug(kTarget, kNotFoundLog,
               {{"model_name", name}, {"supports_vision_from_message", debug_flag(turn.supports_vision)}});
  } else {
    merge_info(turn, *info);
    log::info(kTarget, kInfoLog,
              {{"model_name", name},
               {"context_window", static_cast<long long>(turn.context_window)},
               {"supports_vision", debug_flag(turn.supports_vision)}});
  }

  // Looked up by the parsed name, without the routing prefix. The threshold and the enabled flag
  // from here stay in force even when the window is replaced below.
  ModelCompaction compaction = config.resolve_model_compaction(name);
  // Zero or less means that neither the stamp nor the lookup gave a window. The test also guards
  // the cast to unsigned below, where a negative value would turn into a huge window. Example:
  // gpt-4o stamped with 200000 and a lookup answer of 400000 ends at 400000; with neither, the
  // configured value stands.
  if (turn.context_window <= 0) {
    log::warn(kTarget, kNoWindowLog,
              {{"model_name", name},
               {"fallback_context_window", static_cast<unsigned long long>(compaction.context_window)}});
  } else {
    log::debug(kTarget, kOverrideLog,
               {{"model_name", name},
                {"builtin_context_window", static_cast<unsigned long long>(compaction.context_window)},
                {"litellm_context_window", static_cast<long long>(turn.context_window)}});
    compaction.context_window = static_cast<uint64_t>(turn.context_window);
  }
  turn.session.context_window = compaction.context_window;
  log::info(kTarget, kCompactionLog,
            {{"model_name", name},
             {"context_window", static_cast<unsigned long long>(compaction.context_window)},
             {"threshold_pct", static_cast<unsigned>(compaction.threshold_pct)},
             {"compaction_enabled", compaction.enabled}});
  // Logs whether there is a key, never the key itself.
  log::debug(kTarget, kKeyLog, {{"model_name", name}, {"has_api_key", !source.current_key().empty()}});

  auto client = agent_runner::build_litellm_completions_client(kAgentTag, source.workers, source.current_key,
                                                               source.settings);
  if (!client) return fail(std::move(client.error()).context(std::string(kBuildFailed)));

  // A model nobody described is taken to support images. This is read after the merge, so a
  // lookup's explicit false already counts.
  const bool vision = turn.supports_vision.value_or(true);
  // The client is moved into shared ownership here and must not be used through the local result
  // afterwards; the wrapper and the summary model below both start from this shared one.
  auto shared = std::make_shared<const llm::Client>(std::move(*client));
  auto model = agent::tool_media::VisionExpandingModel::with_vision_support(shared, vision);
  model.prefix_probe = agent::tool_media::PrefixProbe(turn.session.prompt_fingerprints);
  model.cleared_tool_calls = turn.session.cleared_tool_results;
  // Has to follow the override above, so that the wrapper, the session and the returned settings
  // all carry the same window.
  model.context_window = compaction.context_window;
  model.clearable = agent::tools::registry::clearable;
  model.cache_routing = config.settings.prompt_cache_routing;
  model = std::move(model).with_cache_key(turn.session_id);
  // With compaction off the summary stays unset and the wrapper has no summary model. When on, the
  // summary uses the run's own model name and a copy of the same client.
  if (compaction.enabled) {
    agent::tool_media::SummarySettings summary;
    summary.model =
        std::make_shared<const agent::compaction::SummaryModel>(agent::compaction::SummaryModel{*shared, name});
    summary.threshold_pct = compaction.threshold_pct;
    model.summary = std::move(summary);
  }
  log::info(kTarget, kBuiltLog,
            {{"model_name", name}, {"supports_vision", vision}, {"supports_vision_raw", debug_flag(turn.supports_vision)}});
  return ResolvedModel{std::move(model), compaction, type, vision};
}

}  // namespace tolvo::runner
