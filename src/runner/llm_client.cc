/*
 * Builds LLM clients in two layers: a light llm::Client made on each call, carrying the current
 * key and answer limit, over an HTTP client cached by tag and base URL. The HTTP client holds what
 * is fixed at its creation: tag header, proxies and retry rules. The clients also share one pool
 * of text rooms.
 */
#include "src/runner/llm_client.h"

#include <map>
#include <mutex>
#include <utility>

#include "lib/base/fresh_pages.h"
#include "lib/http/client.h"
#include "lib/llm/chunk_decoder.h"
#include "src/manager/channel.h"

namespace tolvo::runner::agent_runner {

namespace {

// Raises the answer limit for measurements of very long answers.
constexpr std::string_view kTagHeader = "x-litellm-tags";
constexpr std::string_view kBuildFailed = "failed to build litellm client";
constexpr int kMaxSends = 3;  // two retries
constexpr double kRetryBudget = 0.2;

struct Cache {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<http::Client>> clients;
};

// Entries live until the process ends, so the cache is never destroyed.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

// The largest room kept: a delta holds one network read at most.
constexpr size_t kMaxStreamedRoom = 4 * 1024 * 1024;
constexpr size_t kMaxStreamedRooms = 256;

// The build stops if the two default limits drift apart, or if the cap exceeds three quarters of
// the manager's largest message.
static_assert(config::kDefaultMaxAnswerBytes == llm::kMaxAnswerBytes);
static_assert(config::kMaxAnswerBytesCap <= uint64_t{manager::client::kMaxMessageBytes} / 4 * 3);

}  // namespace

// The transport error is tested first, since there may be no status then. Statuses not listed,
// such as 429 and 501, go back to the caller at once.
http::RetryDecision llm_retry_policy(const http::AttemptOutcome& outcome) {
  if (outcome.transport_error) return http::RetryDecision::kRetry;
  switch (outcome.status) {
    case 408: case 500: case 502: case 503: case 504: case 529:
      return http::RetryDecision::kRetry;
    default:
      return http::RetryDecision::kDone;
  }
}

std::shared_ptr<SpareTexts> streamed_text_rooms() {
  static const auto rooms =
      std::make_shared<SpareTexts>(kMaxStreamedRooms, kFreshRoom, kMaxStreamedRoom, kStreamedTextRoomBytes);
  return rooms;
}

Result<llm::Client> build_litellm_completions_client(std::string_view tag, boost::asio::any_io_executor ex,
                                                     const LlmKeyProvider& current_key,
                                                     const config::Settings& settings) {
  // Read before the lock is taken and kept out of the cache slot, so a changed key applies at the
  // next build while the connections stay shared.
  std::string key = current_key();
  std::string url = settings.llm_base_url;
  std::shared_ptr<http::Client> client;
  {
    Cache& c = cache();
    // Held through lookup, creation and insertion, so two builds of the same pair can't make two
    // clients.
    std::lock_guard lock(c.mu);
    auto slot = std::make_pair(std::string(tag), url);
    auto it = c.clients.find(slot);
    if (it != c.clients.end()) {
      client = it->second;
    } else {
      http::ClientOptions options;
      options.default_headers.push_back({std::string(kTagHeader), "tolvo:" + std::string(tag)});
      options.proxies = settings.proxies;
      http::RetryOptions retry;
      retry.policy.max_sends = kMaxSends;
      retry.budget_ratio = kRetryBudget;
      retry.host = http::url_host(url);
      retry.classify = llm_retry_policy;
      options.retry = retry;
      auto built = http::Client::create(ex, std::move(options));
      // Returns before the insertion, so a failure is not cached and a later build tries again.
      if (!built) return std::unexpected(std::move(built.error()).context(std::string(kBuildFailed)));
      client = *built;
      c.clients.emplace(std::move(slot), client);
    }
  }
  return llm::Client(std::move(client), std::move(url), std::move(key), settings.llm_max_answer_bytes,
                     streamed_text_rooms());
}

}  // namespace tolvo::runner::agent_runner
