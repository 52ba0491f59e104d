// The runner's LLM completions client: the base URL and key it uses, the tag
// header that lets the proxy attribute traffic, the retry policy of the HTTP
// client, and the process-wide cache that gives every run one HTTP client
// (one connection pool) per (tag, base URL).
//
// Callers: model resolution (tag "agent") and session compaction (tag
// "summary"). Builds may run on any thread; the cache lock is never held
// across a suspension point.
#ifndef TOLVO_SRC_RUNNER_LLM_CLIENT_H_
#define TOLVO_SRC_RUNNER_LLM_CLIENT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "lib/base/error.h"
#include "lib/base/spare_texts.h"
#include "lib/http/retry.h"
#include "lib/llm/client.h"
#include "src/config/settings.h"

namespace tolvo::runner::agent_runner {

// Supplies the current LLM key; called on every build.
using LlmKeyProvider = std::function<std::string()>;

// Builds the completions client for `tag` towards the settings' LLM proxy
// (llm_base_url, llm_max_answer_bytes), sharing the cached HTTP client of
// (tag, base URL); a new HTTP client runs on `ex` and goes through the
// settings' proxies (fixed for the process, so not part of the key).
Result<llm::Client> build_litellm_completions_client(std::string_view tag, boost::asio::any_io_executor ex,
                                                     const LlmKeyProvider& current_key,
                                                     const config::Settings& settings);

// The rooms of long streamed texts, one pool for the process: a reply's
// long deltas take theirs here, the drain gives them to the run's publisher
// (StreamArgs::rooms), whose closing event is written into them, and they
// come back for the next run. Their rooms add up to at most
// kStreamedTextRoomBytes, which stay resident between runs.
inline constexpr size_t kStreamedTextRoomBytes = 32 * 1024 * 1024;
std::shared_ptr<SpareTexts> streamed_text_rooms();

// Retry for transport errors and the statuses 408, 500, 502, 503, 504, 529.
http::RetryDecision llm_retry_policy(const http::AttemptOutcome& outcome);

}  // namespace tolvo::runner::agent_runner

#endif  // TOLVO_SRC_RUNNER_LLM_CLIENT_H_
