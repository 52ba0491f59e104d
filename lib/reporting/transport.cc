/*
 * Posts queued envelopes and log records over HTTP from one background thread. Senders append to
 * one of two bounded queues under `mu` and wake the thread, which swaps both queues out, posts
 * with the lock released and then adds the round to `attempted`. flush() compares that counter
 * with `queued`, so it learns that items were tried, not that they arrived. On a stop, `stopping`
 * refuses new items, then `abort` cuts short the request in flight and gives up the rest.
 */
#include "lib/reporting/transport.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace tolvo::reporting {
namespace {

constexpr size_t kLogsPerEnvelope = 100;
constexpr char kContentType[] = "Content-Type: application/x-sentry-envelope";
constexpr char kUserAgent[] = "tolvo-reporting/0.1.0";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Claims every byte, since a smaller count would make curl fail the transfer. Without a callback
// curl would write the response to stdout.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

struct Transport::State {
  TransportOptions options;
  std::mutex mu;
  std::condition_variable wake;      // the sender: work or stop
  std::condition_variable progress;  // flushers: a round finished
  std::deque<std::string> envelopes;
  std::vector<Json> logs;
  uint64_t queued = 0;     // items ever queued
  uint64_t attempted = 0;  // items ever taken and attempted
  bool stopping = false;
  std::atomic<bool> abort{false};
  std::thread thread;

  static int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Non-zero makes curl give up the transfer, so a stop need not wait out request_timeout.
    return static_cast<State*>(p)->abort.load() ? 1 : 0;
  }

  void post(CURL* curl, curl_slist* headers, const std::string& body) {
    curl_easy_setopt(curl, CURLOPT_URL, options.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl keeps this pointer without copying, so `body` must live until curl_easy_perform
    // returns; string options such as the URL are copied.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_PROXY, http::proxy_for(options.proxies, options.url).c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, options.proxies.no_proxy.value_or("").c_str());
    curl_easy_perform(curl);  // a failure loses this report only
  }

  void run() {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, kContentType);
    const std::string auth = "X-Sentry-Auth: " + options.auth_header;
    headers = curl_slist_append(headers, auth.c_str());
    // A header with no value removes curl's own `Expect: 100-continue`, which could make larger
    // posts wait for a go-ahead.
    headers = curl_slist_append(headers, "Expect:");
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !envelopes.empty() || !logs.empty(); });
      if (abort.load() || (stopping && envelopes.empty() && logs.empty())) break;
      std::deque<std::string> batch;
      batch.swap(envelopes);
      std::vector<Json> log_batch;
      log_batch.swap(logs);
      const uint64_t taken = batch.size() + log_batch.size();
      lock.unlock();
      for (const std::string& body : batch) {
        if (abort.load() || !curl) break;
        post(curl, headers, body);
      }
      // 250 records go out as three envelopes: 0-99, 100-199 and 200-249.
      for (size_t i = 0; i < log_batch.size() && curl && !abort.load(); i += kLogsPerEnvelope) {
        const size_t end = std::min(log_batch.size(), i + kLogsPerEnvelope);
        post(curl, headers, logs_envelope(std::vector<Json>(log_batch.begin() + i,
                                                            log_batch.begin() + end)));
      }
      lock.lock();
      // Counts the whole round, including items skipped on abort or without a curl handle, so
      // flush() is not left waiting for them.
      attempted += taken;
      progress.notify_all();
    }
    // `stopping` is set before the loop can end, so `queued` no longer grows and this releases
    // every flusher, even when leftovers were dropped.
    attempted = queued;
    progress.notify_all();
    lock.unlock();
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

Transport::Transport(TransportOptions options) : state_(std::make_shared<State>()) {
  global_init();
  state_->options = std::move(options);
  // The options are in place before the thread starts, so it reads them without the lock. Its own
  // shared_ptr keeps State alive during run().
  state_->thread = std::thread([s = state_] { s->run(); });
}

Transport::~Transport() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->abort = true;
  state_->wake.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

bool Transport::send_envelope(std::string envelope) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping || state_->envelopes.size() >= state_->options.capacity) return false;
  state_->envelopes.push_back(std::move(envelope));
  ++state_->queued;
  state_->wake.notify_one();
  return true;
}

bool Transport::send_log(Json item) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping || state_->logs.size() >= state_->options.max_logs) return false;
  state_->logs.push_back(std::move(item));
  ++state_->queued;
  state_->wake.notify_one();
  return true;
}

bool Transport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // Items queued later don't extend the wait: with 7 queued and 4 attempted, the target stays 7
  // even if `queued` reaches 9.
  const uint64_t target = state_->queued;
  return state_->progress.wait_for(lock, timeout, [&] { return state_->attempted >= target; });
}

void Transport::shutdown(std::chrono::milliseconds timeout) {
  flush(timeout);
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->abort = true;
  state_->wake.notify_all();
  // After shutdown() the destructor finds the thread no longer joinable and skips the join.
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace tolvo::reporting
