// The fingerprint store and the stability wait of ComputerHttpMcpTransport.
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "lib/runtime/notify.h"
#include "lib/runtime/task.h"
#include "src/agent/tools/mcp/computer_http/transport.h"

namespace tolvo::agent::tools::mcp {

namespace asio = boost::asio;
using computer_http::targeting::WindowFingerprint;
using json::OrderedJson;

namespace {

// The age of a stamp; one in the future counts as zero.
runtime::Clock::duration age(const runtime::Clock& clock, runtime::Clock::time_point stamp) {
  // The clock is read once, so the comparison and the subtraction use the same instant and the
  // difference cannot come out negative.
  const runtime::Clock::time_point now = clock.now();
  return now > stamp ? now - stamp : runtime::Clock::duration::zero();
}

double seconds(runtime::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A probe racing its time limit: whichever ends first rings `done`.
struct ProbeRace {
  // Guards `result`, since the probe's task writes it while another coroutine reads it, and the
  // executor may run them on different threads.
  std::mutex mu;
  std::optional<Result<OrderedJson>> result;  // guarded by mu
  runtime::Notify done;
};

// Takes shared ownership of the transport and the race, so both outlive every suspension of this
// task. A failed call is stored like an answer; only an aborted or unfinished one leaves `result`
// empty.
asio::awaitable<void> run_probe(std::shared_ptr<const ComputerHttpMcpTransport> transport,
                                std::shared_ptr<ProbeRace> race, OrderedJson params) {
  std::string method = "tools/call";
  Result<OrderedJson> got = co_await transport->rpc(std::move(method), std::move(params));
  {
    std::lock_guard lock(race->mu);
    race->result = std::move(got);
  }
  // Rung after the result is stored and the lock released, so a waiter woken by this bell finds
  // the answer in place.
  race->done.notify_one();
}

// Rings without touching `result`; an empty result after the bell is how the caller recognises
// that the limit passed.
asio::awaitable<void> ring_after(std::shared_ptr<runtime::Clock> clock, std::chrono::milliseconds limit,
                                 std::shared_ptr<ProbeRace> race) {
  co_await clock->sleep_for(limit);
  race->done.notify_one();
}

}  // namespace

// Asks the host for the window's state without a screenshot and reduces it to a fingerprint. A
// timeout, a failed call, a reply that is no object and a tool error all come back as nullopt, so
// callers cannot tell them apart.
asio::awaitable<std::optional<WindowFingerprint>> ComputerHttpMcpTransport::fetch_fingerprint(WindowKey key) const {
  OrderedJson args = OrderedJson::object();
  args["pid"] = key.first;
  args["window_id"] = key.second;
  args["include_screenshot"] = false;
  OrderedJson params = OrderedJson::object();
  params["name"] = "get_window_state";
  params["arguments"] = std::move(args);
  // The probe and its limit run as tasks of their own and ring one bell,
  // so the loser is aborted, never raced inside this coroutine.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<ProbeRace>();
  // `shared_from_this` needs the transport to be owned by a `shared_ptr` already; on any other
  // object it throws.
  runtime::TaskHandle<void> probe = runtime::spawn(ex, run_probe(shared_from_this(), race, std::move(params)));
  runtime::TaskHandle<void> alarm = runtime::spawn(ex, ring_after(clock_, settings_.effect_timeout, race));
  co_await race->done.wait();
  alarm.abort();
  probe.abort();
  // Both have unwound before the probe's answer is read: no request outlives it.
  (void)co_await probe.join();
  (void)co_await alarm.join();
  std::optional<Result<OrderedJson>> got;
  {
    std::lock_guard lock(race->mu);
    // Read only after both joins, so an answer that lands between the alarm and the abort still
    // counts.
    got = std::move(race->result);
  }
  if (!got) co_return std::nullopt;  // past the probe's limit
  const Result<OrderedJson>& result = *got;
  if (!result || !result->is_object()) co_return std::nullopt;
  if (const auto is_error = result->find("isError"); is_error != result->end() && *is_error == true) {
    co_return std::nullopt;
  }
  const auto structured = result->find("structuredContent");
  co_return computer_http::targeting::fingerprint_from_structured(structured == result->end() ? nullptr
                                                                                               : &*structured);
}

void ComputerHttpMcpTransport::store_fingerprint(const WindowKey& key, WindowFingerprint fingerprint) const {
  state_.store_fingerprint(key, std::move(fingerprint), clock_->now());
}

std::optional<WindowFingerprint> ComputerHttpMcpTransport::stored_fingerprint(const WindowKey& key) const {
  return state_.stored_fingerprint(key, clock_->now(), kFingerprintMaxAge);
}

void ComputerHttpMcpTransport::forget_fingerprint(const WindowKey& key) const { state_.forget_fingerprint(key); }

// Samples the window until two successive fingerprints match. The first sample is compared with
// the stored one, so a single probe can settle the wait if that entry is recent enough. The budget
// is checked only after a probe, so at least one sample is always taken.
asio::awaitable<StabilityOutcome> ComputerHttpMcpTransport::poll_until_stable(
    WindowKey key, std::chrono::steady_clock::duration budget) const {
  const runtime::Clock::time_point start = clock_->now();
  StabilityOutcome out;
  std::optional<WindowFingerprint> previous = stored_fingerprint(key);
  for (;;) {
    std::optional<WindowFingerprint> probe = co_await fetch_fingerprint(key);
    ++out.samples;
    if (probe && previous && *probe == *previous) {
      store_fingerprint(key, *probe);
      out.settled = true;
      out.waited_seconds = seconds(age(*clock_, start));
      co_return out;
    }
    // A failed probe also replaces `previous`, so two equal samples with a failure between them do
    // not count as stable.
    previous = std::move(probe);
    const runtime::Clock::duration elapsed = age(*clock_, start);
    // Gives up when another pause would use up the budget: with a pause of 0.4 s and a budget of 1
    // s, it would stop once 0.6 s have passed.
    if (elapsed + kStabilityInterval >= budget) {
      // Even an unsettled wait leaves its last good sample behind, which the next wait can compare
      // with.
      if (previous) store_fingerprint(key, *previous);
      out.waited_seconds = seconds(elapsed);
      co_return out;
    }
    co_await clock_->sleep_for(kStabilityInterval);
  }
}

}  // namespace tolvo::agent::tools::mcp
