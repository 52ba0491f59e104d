// Model resolution of one run: the routing type and model name of the model
// text stamped on the user message, the GetModelInfo answer merged into the
// turn, the compaction settings, and the run's model wrapper over the cached
// LLM client.
//
// Called by run_session on the run's task after the set-up join; touches only
// the turn it is given (and the LLM client cache, behind its own lock).
#ifndef TOLVO_SRC_RUNNER_MODEL_H_
#define TOLVO_SRC_RUNNER_MODEL_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "lib/base/error.h"
#include "lib/llm/client.h"
#include "proto/proto.h"
#include "src/agent/tool_media/vision_model.h"
#include "src/config/config.h"
#include "src/runner/agent_runner.h"
#include "src/runner/llm_client.h"

namespace tolvo::runner {

inline constexpr std::string_view kDefaultModel = "gpt-5-mini";

enum class ModelType { Instant, Thinking };

// "Instant" or "Thinking".
std::string_view debug_text(ModelType type);

// Thinking when the trimmed text's part before its first colon is
// "thinking" in any ASCII case; else Instant.
ModelType model_type_from_stored(std::string_view stored);

// The routing type and the model name: "gpt-5-mini" for an empty text or a
// blank name after the colon; the whole trimmed text without a colon.
std::pair<ModelType, std::string> parse_stored_model(std::string_view stored);

struct ResolvedModel {
  agent::tool_media::VisionExpandingModel model;
  ModelCompaction compaction;
  ModelType model_type = ModelType::Instant;
  bool supports_vision = true;
};

// Where resolution gets its LLM client from.
struct ModelSource {
  boost::asio::any_io_executor workers;  // runs a newly built HTTP client
  agent_runner::LlmKeyProvider current_key;
  config::Settings settings;  // the LLM proxy
};

// The runner's workers (else `current`), the process's LLM key and the
// runner's settings.
ModelSource model_source(const AgentRunner& runner, const boost::asio::any_io_executor& current);

// Merges `info` into the turn's model fields (a failure or an unknown model
// keeps the stamped ones), records the chosen context window on the turn's
// session, and builds the run's model. Fails only when the LLM client cannot
// be built ("failed to build litellm client").
Result<ResolvedModel> resolve_run_model(SessionTurn& turn, const Result<proto::GetModelInfoResponse>& info,
                                        const Config& config, const ModelSource& source);

// Builds the agent's model client once and drops it: the first run then finds
// its HTTP client cached. Connects nothing; any thread.
void prepare_run_model(const ModelSource& source);

// The completion model `name` over a client built for `tag` (the summary
// model of compaction uses "summary").
Result<agent::compaction::SummaryModel> build_completion_model(std::string_view name, std::string_view tag,
                                                        const ModelSource& source);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_MODEL_H_
